// keldrun's main line: the start-up sequence that builds and starts the task's VM and the
// monitoring loop that runs once a second until the task ends, each a short sequence of named
// steps. A step that finds a reason to end the task returns its ENDING (driver/endings.h);
// take_ending carries it out. The VM controller, the client runtime and the seam
// (support/env.h) are handed in, so that the whole main line also runs against stand-ins (a
// simulated day of a task takes milliseconds).
#pragma once

#include <optional>
#include <string>

#include "driver/endings.h"
#include "driver/guest_reports.h"
#include "job/vbox_checkpoint.h"
#include "job/vbox_job.h"
#include "keldrun_version.h"
#include "records/init_data.h"
#include "vm/vm_watch.h"

class CLOCK;
class ENV;
class RUNTIME_PORT;
class VBOX_BASE;

/// How long the monitoring loop bears with state polls that VirtualBox does not answer (at
/// least two in a row) before it ends the task as unmanageable.
constexpr double POLL_FAILURE_TOLERANCE = 3;

/// A share in (0, 1], different for each keldrun even when many start in the same second from
/// the same files (the process id, `clock`'s monotonic time and the entropy source seed it).
double random_share(CLOCK& clock);

class WRAPPER {
 public:
  enum class START {
    MONITOR,        // the VM is online: go on with monitor()
    ENDED,          // an exit of the runtime was taken (only seen with a test runtime)
    JOB_TIME_USED,  // return STATUS_JOB_TIME_USED from main at once
  };

  /// Every wait of the main line passes on `env`, the seam that main made. `init_data` is the
  /// record the main line reads the client's init data into; the controller was made with
  /// the same record. The main line hands the controller its answer to "does the client want
  /// keldrun to stop?".
  WRAPPER(VBOX_BASE& vm, INIT_DATA& init_data, RUNTIME_PORT& runtime, ENV& env);

  /// Everything from the start banner until the VM is online and the guest has its data.
  /// The runtime must already be started (diagnostics, cirro_init_runtime).
  START start_up(int argc, char** argv);
  /// One pass of the monitoring loop, paced to one second. False once an exit was taken.
  bool loop_iteration();
  /// Runs the loop until an exit is taken.
  void monitor();

  // The main line's values, kept for the life of the process.
  /// The job description: parsed by read_job, which applies the command line's overrides to it
  /// and hands it to the controller. After that only the upload flags of this run change.
  VBOX_JOB job;
  INIT_DATA& init_data;
  VBOX_CHECKPOINT checkpoint;
  double elapsed_time = 0;
  double current_cpu_time = 0;
  double earlier_runs_cpu_time = 0;
  double checkpoint_elapsed_time = 0;
  double checkpoint_cpu_time = 0;
  double status_report_elapsed = 0;
  double checkpoint_interval = 0;
  double checkpoint_offset = 0;
  double trickle_interval = 0;
  double nthreads = 0;
  double memory_size_override = 0;
  int image_number = 0;
  double fraction_done = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  double network_poll_countdown = 600;
  bool status_report_pending = false;
  int temporary_exit_delay = RETRY_DELAY;
  int trigger_exit_code = 0;
  bool trigger_notice = false;
  std::string trigger_message;
  std::string scratch_directory_path;
  int loop_count = 0;
  int last_result = 0;
  /// The loop's offset within its second (0 to 1 s, drawn when the VM came online), so that
  /// many tasks on one host do not call VirtualBox in the same instant.
  double loop_phase = 0;
  int failed_polls = 0;             ///< consecutive state polls VirtualBox did not answer
  double first_failed_poll_at = 0;  ///< when the first of them began

  GUEST_REPORTS reports;

 private:
  using STEP_ENDING = std::optional<ENDING>;

  /// The one place that takes an ending: its acts in order, then its exit. True when the task
  /// ended (a test runtime returns from its exits; the real one never does). Every exit first
  /// reports the final elapsed and CPU time. An ending that cannot be carried out (its outcome
  /// record or its marker file cannot be written) never becomes another one: see
  /// end_failed_run.
  bool take_ending(const ENDING& ending);
  /// Takes the ending a step returned, if it returned one; true when the task ended.
  bool ended_by(const STEP_ENDING& ending) { return ending && take_ending(*ending); }
  /// One act of an ending; false when the ending cannot go on (the outcome not recorded).
  bool act(ACT what, const ENDING& ending);
  /// The ending could not be written into the slot (a full disk, a read-only slot): nothing
  /// more is done that would remove the VM or its files. A running VM is powered off and kept,
  /// a saved or stopped one stays so, and the run ends with STATUS_RUN_FAILED and no marker;
  /// a later run meets the same ending again. True (the task's run ended).
  bool end_failed_run(const ENDING& ending);
  /// The VM's CPU time now, while its process still lives; the loop samples it only every
  /// ten passes, so each ending takes it before the VM is stopped.
  void sample_cpu_time();
  /// Logs the elapsed and CPU time and sends them to the client in a last status report.
  void report_final_times();
  /// A task that ends for good records its outcome before anything of it is destroyed.
  bool record_outcome(const ENDING& ending);

  // Snapshot and checkpoint: the snapshot named after the elapsed time, then the checkpoint
  // file and the client told. Returns the snapshot's result (0: taken).
  int checkpoint_now();
  // Before a stop: no snapshot of a VM that no longer runs (it would hold none of the guest's
  // work, and as the newest one it would replace the last good checkpoint).
  void checkpoint_before_stop();
  int write_checkpoint();

  // The start-up's steps, in their order.
  void announce_start();
  STEP_ENDING check_slot_path();
  STEP_ENDING find_virtualbox();
  void read_command_line(int argc, char** argv);
  void draw_checkpoint_offset();
  void announce_features();
  STEP_ENDING check_configuration();
  STEP_ENDING check_virtualbox_version();
  STEP_ENDING check_virtualbox_answers();
  STEP_ENDING read_job();
  void prepare_directories();
  void choose_names();
  void restore_checkpoint();
  STEP_ENDING finish_earlier_outcome();
  void choose_processors_and_memory();
  STEP_ENDING check_job_time();
  STEP_ENDING launch_vm();
  /// What the client asked when run_vm found it wanting keldrun to stop.
  STEP_ENDING stop_before_start();
  START bring_vm_online();
  void adopt_snapshot_time();
  void resume_progress();
  void report_vm_process();
  /// False when a query was cut short for the client's sake.
  bool wait_until_online(double deadline);
  STEP_ENDING check_online(double deadline);
  void inform_guest();
  void save_ports_in_checkpoint();

  // The loop's steps, in their order.
  double begin_pass();
  STEP_ENDING follow_vm_state(double pass_start);
  void report_graphics_status();
  STEP_ENDING follow_quit();
  STEP_ENDING follow_abort();
  STEP_ENDING follow_completion_file();
  STEP_ENDING follow_temporary_exit_file();
  STEP_ENDING check_vm_runs();
  STEP_ENDING check_guest_memory();
  STEP_ENDING follow_suspension();
  /// The pass's work while the client lets the task run; true once the task ended.
  bool run_task_pass();
  STEP_ENDING follow_resumption();
  void refresh_every_tenth_pass();
  void report_progress();
  void log_status_report_when_due();
  STEP_ENDING checkpoint_when_due();
  void send_periodic_trickle();
  void follow_preferences();
  void apply_throttles();
  STEP_ENDING finish_when_job_done();
  void follow_network();
  void end_pass(double pass_start);

  // The VM's state between VirtualBox's answers (vm/vm_watch.h).
  void start_watching_vm();
  bool vm_state_current();
  int query_vm_state();
  /// Logs, once, that the VM's log is not followed and VirtualBox is asked more often.
  void announce_log_fallback();

  // While the loop waits for a query, a quit, an abort or a lost client that the loop has not
  // yet begun to act on ends the wait (VBOX_BASE::set_interruption_test).
  bool client_needs_us();
  /// A quit, an abort or a lost client, whether or not the loop acts on it already.
  bool client_wants_to_stop();
  void install_interruption_test();
  void act_on_client_request() { acting_on_request_ = true; }

  VBOX_BASE& vm_;
  RUNTIME_PORT& runtime_;
  CLOCK& clock_;
  PROCESS_WATCH vm_process_;
  STATE_QUERY_CADENCE state_queries_;
  bool log_followed_ = false;
  bool acting_on_request_ = false;
  bool interruption_installed_ = false;
};
