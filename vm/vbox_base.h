// The VM controller: the one object between keldrun's main line and VirtualBox.
//
// VBOX_BASE reads the job description that the main line parsed and handed in (use_job), and
// holds what keldrun knows in three records: the VirtualBox installation (`install`), the names
// of the VM and its media (`names`) and the VM's last polled state and process (`polled`).
// Every action on the VM is one of its virtual operations. Those that do not depend on how
// VirtualBox is driven are implemented here; the others are pure and implemented by
// vboxmanage::VBOX_VM through VBoxManage commands.
//
// Results of int operations: those of vm/vbox_results.h (0 success, a VirtualBox result
// code, one of keldrun's own from -1000 down) or a negative code of support/errors.h.
// Boolean operations answer false whenever their command fails.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "job/vbox_job.h"
#include "records/init_data.h"
#include "support/env.h"
#include "vm/vbm_runner.h"
#include "vm/vm_log_follow.h"
#include "vm/vbox_results.h"

namespace FloppyIONS {
class FloppyIO;
}

/// The time prefix of a VM execution log line ("HH:MM:SS.fraction"), fraction read as one
/// integer. Later means greater in lexicographic order of the four values.
struct VM_LOG_TIMESTAMP {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
};

bool operator<(const VM_LOG_TIMESTAMP& a, const VM_LOG_TIMESTAMP& b);
bool operator==(const VM_LOG_TIMESTAMP& a, const VM_LOG_TIMESTAMP& b);

/// What prepare_environment found of the VirtualBox installation, and the host folders the VM
/// is given.
struct VBOX_INSTALL {
  std::string vbox_home_dir;        ///< VirtualBox's per-user directory (VBoxSVC.log lives there)
  std::string vbox_install_dir;     ///< always empty on this platform
  std::string vbox_version;         ///< "major.minor.patch" or "Unknown"
  std::string vbox_version_banner;  ///< "VirtualBox VboxManage Interface (Version: ...)"
  std::string guest_additions_iso;  ///< full path of the guest additions ISO, or empty
  std::string scratch_dir;          ///< host path of the "scratch" shared folder
};

/// The names of the task's VM and of its media, chosen by the main line before the VM is made.
struct VM_NAMES {
  std::string vm_task_name;         ///< VM name; also the VM's folder in the slot directory
  std::string vm_task_description;  ///< the VM's description in VirtualBox
  std::string vm_name;              ///< the VM reference used in every VBoxManage command
  std::string disk_image_file;      ///< relative to the slot directory
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
};

/// What the controller last learned of the VM: the state the last poll read (or an action
/// set), its process, and the tail of its execution log.
struct VM_POLLED {
  bool online = false;
  bool suspended = false;
  bool network_suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  std::string vm_state;               ///< what VirtualBox last reported ("running"...), or empty
  std::string current_snapshot_name;  ///< the VM's current snapshot as the last poll read it
  bool vm_pid_known = false;
  int vm_pid = 0;
  double current_cpu_time = 0;        ///< highest CPU time seen for the VM process tree
  std::string vm_log;                 ///< last 8192-byte tail of the VM execution log
  /// A state-change line was read from the VM's log since the last state query began (or
  /// the log stopped being followed): VirtualBox should be asked.
  bool log_state_changed = false;
  /// The VM process's own state as the last state-change line of its log named it
  /// ("RUNNING", ...), or empty.
  std::string log_vm_state;
  VM_LOG_TIMESTAMP last_guest_log_time;  ///< newest guest-log line already reported
};

class VBOX_BASE {
 public:
  VBOX_INSTALL install;
  VM_NAMES names;
  VM_POLLED polled;
  /// The guest floppy channel, owned (the destructor deletes it).
  FloppyIONS::FloppyIO* floppy = nullptr;
  std::string cpu_count_text;       ///< number of virtual CPUs, decimal text
  bool headless = true;
  bool register_only = false;
  int pf_host_port = 0;             ///< host port forwarded to the job's pf_guest_port; 0: none yet
  int remote_desktop_host_port = 0;
  /// The VM's CPU cap (percent) as keldrun made the VM or last set it; 0: not known.
  int cpu_cap = 0;
  long vbm_commands_run = 0;        ///< VBoxManage commands run through vbm_popen so far
  /// The execution log of the VM process this run started, followed as it grows
  /// (follow_vm_log); NOT_STARTED before.
  VM_LOG_FOLLOWER vm_log_follower;

  /// Every VBoxManage run and every wait of the controller goes through `env`. `init_data` is
  /// the client's init data as the caller keeps it (read afresh at each use). Both must
  /// outlive the controller.
  VBOX_BASE(ENV& env, const INIT_DATA& init_data);
  virtual ~VBOX_BASE();

  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  /// The job description the controller reads from now on; `job` was parsed, and the
  /// command line's overrides applied to it, by the main line, and must outlive the controller.
  /// Until it is handed in, job() is a job with every field at its default.
  void use_job(const VBOX_JOB& job) { job_ = &job; }
  const VBOX_JOB& job() const { return *job_; }

  // The virtual operations, in their historical order. "VirtualBox" below means: through
  // vbm_popen, with its retries; a result is 0 or a code of the file comment above.

  // ---- The installation and the host ----------------------------------------------------
  /// Finds VirtualBox: fills `install` (home, version and banner, guest additions ISO, the
  /// scratch folder from the init data), puts VBoxManage's folder first on PATH and sets
  /// VBOX_USER_HOME for a sandboxed client. Fails only when the version query fails.
  virtual int prepare_environment() = 0;

  // ---- The VM's life: make, register, remove --------------------------------------------
  /// Makes and registers the task's VM from job(), `names`, `cpu_count_text` and the host
  /// facts, and sets `names.vm_name`, `floppy`, `pf_host_port` (when 0 and the job forwards a
  /// guest port) and `remote_desktop_host_port`. Needs prepare_environment and the main line's
  /// names. The result of the first required step that failed; no roll-back (create_vm_whole).
  virtual int create_vm() = 0;
  /// Registers the configuration file that the slot's VM folder holds; sets `names.vm_name`.
  virtual int register_vm() = 0;
  /// Removes the VM from VirtualBox as far as it can: snapshots, bandwidth group, controllers,
  /// the machine, then its media, closed (with `delete_media` the machine goes with its
  /// snapshots, settings and hard disks in one command, and the other media are deleted).
  /// Always 0.
  virtual int deregister_vm(bool delete_media) = 0;
  /// A VM of an earlier run that VirtualBox still knows by the task's disk: deregistered. Fails
  /// only when VirtualBox cannot describe the disk.
  virtual int remove_stale_vm() = 0;

  // ---- Run control and the polled state --------------------------------------------------
  /// Asks VirtualBox for the VM's state and snapshot and refreshes `polled` (flags, vm_state,
  /// current_snapshot_name), the log tail and the guest's log entries; `log_state` logs a VM
  /// found off. A state VirtualBox does not give: ERR_EXEC, the flags as they were;
  /// ERR_VBM_INTERRUPTED when the interruption test cut the query short.
  virtual int poll_state(bool log_state) = 0;
  /// After start_vm: the VM's state as its own log shows it when that log, followed since the
  /// start, says the VM runs (startvm's answer and the log decide: no query); otherwise as
  /// poll_state asks it.
  virtual int confirm_started(bool log_state) { return poll_state(log_state); }
  /// Starts the registered VM (headless unless `headless` is false) and waits up to 46 s for
  /// its process id (`polled.vm_pid`, `vm_pid_known`); ERR_TIMEOUT when none came.
  virtual int start_vm() = 0;
  /// Saves the VM's state and stops it; kills its process when it is still on after 300 s.
  virtual int stop_vm() = 0;
  /// Powers the VM off (nothing to do when `polled.online` is false: 0); kills its process
  /// when it is still on after 300 s.
  virtual int poweroff_vm() = 0;
  /// Pauses the VM (its priority reset first); sets `polled.suspended` on success.
  virtual int pause_vm() = 0;
  /// Resumes the VM (its priority lowered first); clears `polled.suspended` on success.
  virtual int resume_vm() = 0;

  // ---- Snapshots ------------------------------------------------------------------------
  /// Takes the snapshot "cirro_<whole seconds of elapsed_time>" and prunes the older ones;
  /// 0 without a command when the job disables automatic checkpoints.
  virtual int take_snapshot(double elapsed_time) = 0;
  /// Deletes every snapshot but the current one (every one, quietly, when `delete_all`); stops
  /// at the first deletion that fails. A VM without snapshots: 0.
  virtual int prune_snapshots(bool delete_all) = 0;
  /// Goes back to the VM's current snapshot (the VM must be off); 0 when it has none, or when
  /// the job disables automatic checkpoints.
  virtual int restore_current_snapshot() = 0;

  // ---- The run sequence (vbox_base_run.cpp) ---------------------------------------------
  /// Brings the task's VM up: removes a VM left half made, registers or creates it, powers off
  /// one left running, goes back to its snapshot (`restore_snapshot` or a snapshot it holds),
  /// then starts it unless the stop test answers true. 0 once started; ERR_FOPEN after the
  /// registration in register-only mode; ERR_VBOX_STOP_REQUESTED; else the failing step's.
  virtual int run_vm(bool restore_snapshot);
  /// Powers the VM off (asking VirtualBox first when it was never seen online) and
  /// deregisters it with its media deleted.
  virtual void cleanup_vm();

  // ---- Logs and diagnosis (vm_logs.cpp) ---------------------------------------------------
  /// Writes to standard error the last 8 KiB of VBoxSVC.log, the VM's log, its start-up log
  /// and the trace log when `include_logs`, and the VM process's exit status when it has one.
  virtual void report_hypervisor_logs(bool include_logs);
  /// Nothing for VBoxManage.
  virtual void report_hypervisor_status() = 0;
  /// Relays the guest's new log lines found in `polled.vm_log` (those after
  /// `polled.last_guest_log_time`) while the VM process is known.
  virtual void report_guest_log_entries();

  // ---- What VirtualBox and the slot hold -------------------------------------------------
  /// 0: VirtualBox knows the task's VM; ERR_NOT_FOUND: it does not; else its failing result
  /// (neither answer: logged).
  virtual int is_vm_registered() = 0;
  /// Whether VirtualBox answers and the host can run a VM ("list hostinfo"); when not,
  /// `message` says why for the client.
  virtual bool check_system_ready(std::string& message) = 0;
  /// Whether the slot's VM folder holds the task's configuration file.
  virtual bool has_machine_configuration();
  /// Whether VirtualBox knows the task's disk (or, with ISO contextualisation, its cache disk).
  virtual bool is_disk_registered() = 0;
  /// Whether the remote-desktop extension pack is installed.
  virtual bool has_vrdp_extpack() = 0;
  /// Whether `polled.vm_log` shows the failure of each name (VT-x or AMD-V disabled, in use,
  /// unsupported; power-up failed; host or guest out of memory). No process is run.
  virtual bool log_shows_vtx_disabled();
  virtual bool log_shows_vtx_in_use();
  virtual bool log_shows_vtx_unsupported();
  virtual bool log_shows_powerup_failure();
  virtual bool log_shows_host_out_of_memory();
  virtual bool log_shows_guest_out_of_memory();
  /// Whether `install.vbox_version` is strictly newer; false when it is no "a.b.c".
  virtual bool is_virtualbox_newer_than(int major, int minor, int patch);
  /// The guest additions ISO that VirtualBox names, when that file exists; else ERR_NOT_FOUND
  /// (`path` emptied when the named file is missing).
  virtual int find_guest_additions(std::string& path) = 0;
  /// The working directory, which is the slot directory; false when it cannot be read.
  virtual bool slot_dir_path(std::string& path);
  /// The host's first bridgeable interface; ERR_NOT_FOUND when VirtualBox lists none.
  virtual int find_default_interface(std::string& name) = 0;

  // ---- Figures of the VM -------------------------------------------------------------------
  /// The bytes the VM's network adapter has sent / received so far (VirtualBox's counters).
  virtual int read_bytes_sent(double& bytes) = 0;
  virtual int read_bytes_received(double& bytes) = 0;
  /// Reads the VM process id from the VM's log into `polled.vm_pid`; ERR_NOT_FOUND without one.
  virtual int read_vm_process_id() = 0;
  /// The VM process's wait status when the system has one (else 0), without blocking; 0.
  virtual int vm_exit_code(int& status) = 0;
  /// The VM process tree's CPU seconds, never less than before (`polled.current_cpu_time`).
  virtual double vm_cpu_time() = 0;
  /// Reads VBoxSVC.log, the VM's log, its trace log or its start-up log into `text`: the
  /// last `max_bytes` with `tail` (from the first whole line), else all of it. 0; a missing
  /// file leaves `text` alone and gives 0, the trace log ERR_NOT_FOUND.
  virtual int read_vboxsvc_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int read_vm_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int read_trace_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int read_startup_log(std::string& text, bool tail, unsigned max_bytes);

  // ---- Throttles, the floppy channel, priority ---------------------------------------------
  /// Connects or disconnects the VM's network cable; `polled.network_suspended` follows the
  /// wish, also when VirtualBox refuses.
  virtual int set_network_access(bool enabled) = 0;
  /// Caps the VM's CPU use at `percent` (1 to 100); nothing is run when `cpu_cap` is that
  /// already.
  virtual int set_cpu_cap(int percent) = 0;
  /// Limits the VM's network to `kilobytes` per second (0: no limit).
  virtual int set_network_throttle(int kilobytes) = 0;
  /// Receives / sends through the guest floppy channel: 0; 1 (nothing done) without the job's
  /// enable_floppyio or without a channel.
  virtual int read_floppy(std::string& data);
  virtual int write_floppy(std::string& data);
  /// Sets the VM process's scheduling priority to 10 / back to 0; nothing without a process id.
  virtual void lower_vm_priority() = 0;
  virtual void reset_vm_priority() = 0;
  /// Not used on this platform (the VM is started through VBoxManage): ERR_EXEC.
  virtual int launch_service_process();
  virtual int launch_vm_process();

  /// create_vm, all or nothing: what a failed step leaves is removed again, and the VM counts
  /// as made (a slot file records it) only once its last step succeeded.
  int create_vm_whole();
  /// Removes a VM left half made (powered off, unregistered, its media closed but kept).
  void remove_half_made_vm();

  /// Runs one VBoxManage command with the retry policy, trace files and error message of
  /// vbm_runner.h, through this controller's process runner and clock, with its deadlines and
  /// interruption test. `command.command_line()` is the complete command line that was run.
  /// The first form gives standard output only.
  int vbm_popen(const VBM_COMMAND& command, std::string& output, const char* item,
                VBM_POLICY policy);
  int vbm_popen(const VBM_COMMAND& command, VBM_OUTPUT& output, const char* item,
                VBM_POLICY policy);

  /// The test that ends a waiting query early: the main line hands in one that answers true
  /// when the client asked to quit or abort, or its heartbeat was lost, and that it has not
  /// acted on yet. Empty: queries run to their end or deadline.
  void set_interruption_test(std::function<bool()> interrupted) {
    options_.interrupted = std::move(interrupted);
  }
  /// The caller's answer to "does the client want keldrun to stop?" (a quit, an abort, or a
  /// lost heartbeat): run_vm asks it once the VM is ready and, when it answers true, starts
  /// nothing and returns ERR_VBOX_STOP_REQUESTED. Empty: the VM is always started.
  void set_stop_test(std::function<bool()> stop_requested) {
    stop_requested_ = std::move(stop_requested);
  }
  /// The client's init data, as the caller last read it.
  const INIT_DATA& init_data() const { return init_data_; }

  /// What the interruption test says now (false without one).
  bool interruption_requested() const { return options_.interrupted && options_.interrupted(); }
  /// The deadlines of VBoxManage runs (vbm_deadlines_from_environment() unless a test sets
  /// others).
  void set_deadlines(const VBM_DEADLINES& deadlines) { options_.deadlines = deadlines; }
  const VBM_DEADLINES& deadlines() const { return options_.deadlines; }
  /// The VM has just stopped (or died): VirtualBox releases its session lock a moment later,
  /// sometimes minutes; commands that need the lock wait it out until `seconds` from now.
  void expect_session_release(double seconds);

  /// What a state poll does besides asking VirtualBox: brings `vm_log` up to date with the VM
  /// execution log and reports the guest's new log entries. While the log is followed only
  /// what was added is read (and a state-change line sets `polled.log_state_changed`);
  /// otherwise its tail is read again. No process is started.
  void refresh_vm_log();
  /// Follows the execution log of the VM process that has just started, from its beginning;
  /// `vm_log` starts again with it.
  void follow_vm_log();
  /// Relays the guest's log lines among `lines` (complete lines of the VM execution log) that
  /// are newer than `polled.last_guest_log_time`.
  void relay_guest_log_lines(const std::string& lines);

  /// The seam the controller was made with: how VBoxManage is started and how waits pass.
  ENV& env() { return env_; }
  CLOCK& clock() { return env_.clock(); }

 private:
  ENV& env_;
  const INIT_DATA& init_data_;
  std::function<bool()> stop_requested_;
  VBM_OPTIONS options_;
  const VBOX_JOB default_job_;
  const VBOX_JOB* job_ = &default_job_;
};

/// How long VirtualBox may keep a stopped VM's session lock before keldrun gives up on
/// reconfiguring, snapshotting or deregistering it (peers needed up to minutes).
constexpr double SESSION_RELEASE_WAIT = 180;
