// The VM controller: the one object between keldrun's main line and VirtualBox.
//
// VBOX_BASE reads the job description that the main line parsed and handed in (use_job), and
// holds what keldrun knows about the VirtualBox installation, the names of the VM and its
// media, the VM's last polled state and the VM process id. Every action on the VM is one of its
// virtual operations. Those that do not depend on how VirtualBox is driven are implemented here; the
// others are pure and implemented by vboxmanage::VBOX_VM through VBoxManage commands.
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
  long vbm_commands_run = 0;        ///< VBoxManage commands run through vbm_popen so far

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

  // The virtual operations, in slot order (slots 0 and 1 are the destructor).
  virtual int prepare_environment() = 0;                             // 2
  virtual int create_vm() = 0;                                       // 3
  virtual int register_vm() = 0;                                     // 4
  virtual int deregister_vm(bool delete_media) = 0;                  // 5
  virtual int remove_stale_vm() = 0;                                 // 6
  virtual int poll_state(bool log_state) = 0;                        // 7
  virtual int start_vm() = 0;                                        // 8
  virtual int stop_vm() = 0;                                         // 9  (saves the state)
  virtual int poweroff_vm() = 0;                                     // 10
  virtual int pause_vm() = 0;                                        // 11
  virtual int resume_vm() = 0;                                       // 12
  virtual int take_snapshot(double elapsed_time) = 0;                // 13
  virtual int prune_snapshots(bool delete_all) = 0;                  // 14
  virtual int restore_current_snapshot() = 0;                        // 15
  virtual int run_vm(bool restore_snapshot);                         // 16
  virtual void cleanup_vm();                                         // 17
  virtual void report_hypervisor_logs(bool include_logs);            // 18
  virtual void report_hypervisor_status() = 0;                       // 19
  virtual void report_guest_log_entries();                           // 20
  virtual int is_vm_registered() = 0;                                // 21
  virtual bool check_system_ready(std::string& message) = 0;         // 22
  virtual bool has_machine_configuration();                          // 23
  virtual bool is_disk_registered() = 0;                             // 24
  virtual bool has_vrdp_extpack() = 0;                               // 25
  virtual bool log_shows_vtx_disabled();                             // 26
  virtual bool log_shows_vtx_in_use();                               // 27
  virtual bool log_shows_vtx_unsupported();                          // 28
  virtual bool log_shows_powerup_failure();                          // 29
  virtual bool log_shows_host_out_of_memory();                       // 30
  virtual bool log_shows_guest_out_of_memory();                      // 31
  virtual bool is_virtualbox_newer_than(int major, int minor, int patch);  // 32
  virtual int find_guest_additions(std::string& path) = 0;           // 33
  virtual bool slot_dir_path(std::string& path);                     // 34
  virtual int find_default_interface(std::string& name) = 0;         // 35
  virtual int read_bytes_sent(double& bytes) = 0;                    // 36
  virtual int read_bytes_received(double& bytes) = 0;                // 37
  virtual int read_vm_process_id() = 0;                              // 38
  virtual int vm_exit_code(int& status) = 0;                         // 39
  virtual double vm_cpu_time() = 0;                                  // 40
  virtual int read_vboxsvc_log(std::string& text, bool tail, unsigned max_bytes);  // 41
  virtual int read_vm_log(std::string& text, bool tail, unsigned max_bytes);       // 42
  virtual int read_trace_log(std::string& text, bool tail, unsigned max_bytes);    // 43
  virtual int read_startup_log(std::string& text, bool tail, unsigned max_bytes);  // 44
  virtual int set_network_access(bool enabled) = 0;                  // 45
  virtual int set_cpu_cap(int percent) = 0;                          // 46
  virtual int set_network_throttle(int kilobytes) = 0;               // 47
  virtual int read_floppy(std::string& data);                        // 48
  virtual int write_floppy(std::string& data);                       // 49
  virtual void lower_vm_priority() = 0;                              // 50
  virtual void reset_vm_priority() = 0;                              // 51
  virtual int launch_service_process();                              // 52
  virtual int launch_vm_process();                                   // 53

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

  /// What a state poll does besides asking VirtualBox: reads the tail of the VM execution log
  /// into `vm_log` and reports the guest's new log entries. No process is started.
  void refresh_vm_log();

  /// The seam the controller was made with: how VBoxManage is started and how waits pass.
  ENV& env() { return env_; }
  Clock& clock() { return env_.clock(); }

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
