// keldrun's main line: the start-up sequence that builds and starts the task's VM, the
// monitoring loop that runs once a second until the task ends, and the endings of a failed
// VM start. The VM controller, the client runtime and the clock are handed in, so that the
// whole main line also runs against stand-ins (a simulated day of a task takes milliseconds).
#pragma once

#include <string>

#include "driver/exit_paths.h"
#include "driver/guest_reports.h"
#include "job/vbox_checkpoint.h"
#include "job/vbox_outcome.h"
#include "records/init_data.h"
#include "vm/vm_watch.h"

class Clock;
class RUNTIME_PORT;
class VBOX_BASE;

constexpr int KELDRUN_VERSION_MAJOR = 7;
constexpr int KELDRUN_VERSION_MINOR = 7;
constexpr int KELDRUN_VERSION_RELEASE = 26180;

/// Delay of keldrun's own temporary exits: the client retries the task a day later.
constexpr int RETRY_DELAY = 86400;
/// Exit status when a checkpoint shows that the task has already used its job duration.
constexpr int STATUS_JOB_TIME_USED = 197;
/// How long the monitoring loop bears with state polls that VirtualBox does not answer (at
/// least two in a row) before it ends the task as unmanageable.
constexpr double POLL_FAILURE_TOLERANCE = 3;

class WRAPPER {
 public:
  enum class START {
    MONITOR,        // the VM is online: go on with monitor()
    ENDED,          // an exit of the runtime was taken (only seen with a test runtime)
    JOB_TIME_USED,  // return STATUS_JOB_TIME_USED from main at once
  };

  WRAPPER(VBOX_BASE& vm, RUNTIME_PORT& runtime, Clock& clock);

  /// Everything from the start banner until the VM is online and the guest has its data.
  /// The runtime must already be started (diagnostics, cirro_init_runtime).
  START start_up(int argc, char** argv);
  /// One pass of the monitoring loop, paced to one second. False once an exit was taken.
  bool loop_iteration();
  /// Runs the loop until an exit is taken.
  void monitor();

  // The main line's values, kept for the life of the process.
  INIT_DATA init_data;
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
  // Each returns true when the process ended (a test runtime returns from its exits; the real
  // one returns only from a temporary exit whose marker file could not be written).
  // Every ending first reports the final elapsed and CPU time (report_final_times).
  bool temporary_exit(int delay, const char* reason, bool notice);
  bool finish(int status);
  /// The VM's CPU time now, while its process still lives; the loop samples it only every
  /// ten passes, so each ending takes it before the VM is stopped.
  void sample_cpu_time();
  /// Logs the elapsed and CPU time and sends them to the client in a last status report.
  void report_final_times();
  bool take_ending(const ENDING& ending);
  // A task that ends for good records its outcome before anything of it is destroyed, then
  // removes the VM (when the outcome asks for it) and finishes with the recorded outcome.
  void record_outcome(int status, const char* message, bool notice, bool cleanup);
  bool finish_recorded();
  // A run that finds the outcome of an earlier run finishes that run's ending instead.
  bool finish_earlier_outcome();

  void read_command_line(int argc, char** argv);
  void prepare_directories();
  void choose_names();
  void write_checkpoint();
  void adopt_snapshot_time();
  void checkpoint_before_stop();
  void apply_throttles();
  void follow_network();
  // The VM's state between VirtualBox's answers (vm/vm_watch.h).
  void start_watching_vm();
  bool vm_state_current();
  int query_vm_state();

  // While the loop waits for a query, a quit, an abort or a lost client that the loop has not
  // yet begun to act on ends the wait (VBOX_BASE::set_interruption_test).
  bool client_needs_us();
  void install_interruption_test();
  void act_on_client_request() { acting_on_request_ = true; }

  VBOX_OUTCOME outcome_;
  VBOX_BASE& vm_;
  RUNTIME_PORT& runtime_;
  Clock& clock_;
  PROCESS_WATCH vm_process_;
  STATE_QUERY_CADENCE state_queries_;
  bool acting_on_request_ = false;
  bool interruption_installed_ = false;
};
