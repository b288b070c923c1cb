// Every way a task ends, at start-up and in the monitoring loop, is one row of the table in
// endings.cpp: what is logged, what is done to the VM and in which order, and the exit that
// follows. A step of the main line that finds a reason to end returns the ENDING of its row
// (`ending`, with the facts that only the step knows); WRAPPER::take_ending carries it out.
// Passing trouble of the host or of VirtualBox gives a temporary exit (the task is retried,
// the VM stays registered); faults that a retry cannot cure finish with an exit status.
#pragma once

#include <string>
#include <vector>

#include "runtime/exit_statuses.h"

/// Delay of keldrun's own temporary exits: the client retries the task a day later.
constexpr int RETRY_DELAY = 86400;

/// The ways a task ends, in the order in which the main line can meet them.
enum class END {
  // Start-up, before the VM is started.
  SLOT_PATH_UNREADABLE,       // the working directory's path cannot be read
  NO_HYPERVISOR,              // VirtualBox not found
  CONFLICTING_CONFIGURATION,  // a service install that asks for a VM window
  OLD_VIRTUALBOX,             // a VirtualBox version that keldrun cannot use
  VIRTUALBOX_SILENT,          // VirtualBox does not answer
  JOB_FILE_UNREADABLE,        // vbox_job.xml missing or malformed
  EARLIER_OUTCOME,            // an earlier run recorded how the task ended
  JOB_TIME_USED,              // the checkpoint shows the job's time used up
  // What run_vm answered (launch_end).
  LAUNCH_NEEDS_CLEAN_ENVIRONMENT,
  LAUNCH_VM_ALREADY_RUNNING,
  LAUNCH_CANNOT_RUN_HERE,
  LAUNCH_VBOXSVC_CRASHED,
  LAUNCH_SESSION_LOCKED,
  LAUNCH_FAILED,  // any other result: finish with it
  // run_vm found the client asking keldrun to stop before the VM was started
  // (start_up_stop_end): as the loop ends for the same request, but no VM runs yet.
  START_UP_QUIT,
  START_UP_HEARTBEAT_LOST,
  START_UP_ABORT,
  // The VM not online after the wait (online_end).
  ONLINE_VTX_DISABLED,
  ONLINE_VTX_UNSUPPORTED,
  ONLINE_VTX_IN_USE,
  ONLINE_HOST_OUT_OF_MEMORY,
  ONLINE_TIMEOUT,
  ONLINE_VM_WENT_OFF,
  // The monitoring loop.
  VIRTUALBOX_LOST,       // state queries unanswered for too long
  QUIT,                  // quit or lost client: the VM is powered off
  QUIT_SAVING_STATE,     // the same with the job's saved-state option: snapshot, then save
  ABORT,
  GUEST_COMPLETED,       // the guest's completion file
  GUEST_TEMPORARY_EXIT,  // the guest's temporary-exit file
  HOST_OUT_OF_MEMORY,    // the VM is off: VirtualBox found too little memory (vm_off_end)
  PREMATURE_SHUTDOWN,    // the VM is off before its time, or crashed (vm_off_end)
  VM_EXITED,             // the guest shut the VM down when its work was done (vm_off_end)
  GUEST_OUT_OF_MEMORY,
  PAUSE_REFUSED,
  RESUME_REFUSED,
  CHECKPOINT_FAILED,
  JOB_DONE,  // the elapsed time passed the job duration (keep it last)
};
constexpr int END_COUNT = static_cast<int>(END::JOB_DONE) + 1;

/// What an ending does before its exit, in the row's order.
enum class ACT {
  SAMPLE_CPU_TIME,     // the VM's CPU time, while its process still shows it
  LOG,                 // the ending's log lines
  NOTE,                // "\n" and the ending's note
  RESET_PRIORITY,      // reset_vm_priority
  CHECKPOINT,          // snapshot and checkpoint (none of a VM that no longer runs)
  SAVE_STATE,          // stop_vm: VirtualBox saves the VM's state
  POWER_OFF,           // poweroff_vm
  RECORD_OUTCOME,      // the outcome on disk before anything of the task is destroyed
  DUMP_LOGS,           // VirtualBox's logs into the log (report_hypervisor_logs true)
  DUMP_LOG_SUMMARY,    // the same without the VM's logs (report_hypervisor_logs false)
  WRITE_CHECKPOINT,    // the checkpoint file, without a snapshot
  REPORT_VM_PROCESS,   // the client learns the VM's process, when there is one
  PAUSE,               // 5 seconds
  REPORT_FINAL_TIMES,  // an ending without an exit of the runtime reports them itself
  REMOVE_VM,           // cleanup_vm, before an ending without an exit of the runtime
};

enum class EXIT {
  TEMPORARY,  // the client runs the task again after `value` seconds; the VM stays registered
  FINISH,     // the task ends for good with status `value`
  RETURN,     // main returns `value` at once, without the runtime's finish
};

/// An ending, ready to be taken.
struct ENDING {
  END why;
  std::vector<ACT> acts;
  std::vector<std::string> lines;  // logged by ACT::LOG, each as a line of its own
  std::string note;                // logged by ACT::NOTE
  EXIT exit;
  int value;               // the delay of a temporary exit; the status of the others
  bool has_text = false;   // a reason for the temporary exit, a message for the finish
  std::string text;
  bool notice = false;     // the client shows the text to the user
  bool remove_vm = false;  // a finish removes the VM from VirtualBox first
};

/// What only the step that ends the task knows.
struct ENDING_FACTS {
  int number = 0;           // a status the row takes as given, and the %d of its log line
  int delay = RETRY_DELAY;  // GUEST_TEMPORARY_EXIT: the guest's delay
  bool has_text = false;    // the reason or message the row takes as given
  std::string text;
  bool notice = false;      // the guest's (or the earlier run's) notice
  bool remove_vm = true;    // EARLIER_OUTCOME: whether the recorded outcome removes the VM
};

/// The ending of `why` with the facts the row takes from its step.
ENDING ending(END why, const ENDING_FACTS& facts = {});

/// How run_vm's result `r` (not 0) ends the task.
END launch_end(int r);
/// The ending for run_vm's result `r` (not 0).
ENDING launch_ending(int r);

/// How the client's request to stop, met before the VM was started, ends the task: a quit
/// first, then a lost client, else an abort (the loop's order).
END start_up_stop_end(bool quit, bool heartbeat_lost);

/// What VirtualBox's logs show of a VM that is not online after the wait (the log that the
/// last poll read), and whether the wait ran out its time.
struct ONLINE_FACTS {
  bool vtx_disabled = false;
  bool vtx_unsupported = false;
  bool vtx_in_use = false;
  bool host_out_of_memory = false;
  bool deadline_passed = false;
};
/// How a VM that is not online after the wait ends the task: the first that holds of the VM
/// log's findings, then the deadline.
END online_end(const ONLINE_FACTS& facts);

/// How a VM that the loop finds off ends the task. `ended_early`: the job has a duration
/// that the elapsed time has not reached.
END vm_off_end(bool host_out_of_memory, bool crashed, bool ended_early);
