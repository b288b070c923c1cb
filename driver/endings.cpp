#include "driver/endings.h"

#include <climits>

#include "support/errors.h"
#include "vm/vbox_results.h"

namespace {

// Notes written to the log before an ending of the start-up (each starts with blanks and ends
// with a line feed).
const char* const NOTE_ENVIRONMENT_CLEANUP =
    "    CIRRO will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_VM_ALREADY_RUNNING =
    "   NOTE: VM was already running.\n"
    "    CIRRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_VBOXSVC_CRASHED =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const NOTE_SESSION_LOCK =
    "   NOTE: VM session lock error encountered.\n"
    "    CIRRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_VTX_DISABLED =
    "   NOTE: CIRRO has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization"
    "\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char* const NOTE_VTX_UNSUPPORTED =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const NOTE_VTX_IN_USE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const NOTE_HOST_OUT_OF_MEMORY =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_ONLINE_TIMEOUT =
    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
const char* const CLEANUP_NEEDED = "VM environment needed to be cleaned up.";

// A value the row takes from its step: a status (facts.number), or the guest's delay.
constexpr int GIVEN = INT_MIN;
// The reason or message the row takes from its step, with its notice.
const char GIVEN_TEXT[] = "(given)";

enum class VM_AFTER { KEPT, REMOVED, AS_RECORDED };

struct ROW {
  END why;
  std::vector<const char*> lines;  // log lines; a %d takes facts.number
  const char* note;
  std::vector<ACT> acts;           // what is done before the exit, in this order
  EXIT exit;
  int value;                       // delay or status
  const char* text;                // reason or message; null: none
  bool notice;
  VM_AFTER vm;                     // what a finish does with the VM
};

using A = ACT;
constexpr EXIT TEMPORARY = EXIT::TEMPORARY;
constexpr EXIT FINISH = EXIT::FINISH;
constexpr VM_AFTER KEPT = VM_AFTER::KEPT;
constexpr VM_AFTER REMOVED = VM_AFTER::REMOVED;

// Every way a task ends. A temporary exit keeps the VM registered for the next run; a finish
// that removes the VM records the outcome first, so that a run killed during the removal is
// followed by one that finishes it (EARLIER_OUTCOME), and dumps VirtualBox's logs before the
// removal deletes them with the VM's folder.
const ROW ROWS[] = {
    // ---- start-up, before the VM is started
    // Every path given to VirtualBox is built from it: nothing is asked of VirtualBox.
    {END::SLOT_PATH_UNREADABLE,
     {"ERROR: The slot directory's path cannot be read (errno %d); VirtualBox is not touched."},
     nullptr,
     {A::LOG},
     FINISH, STATUS_SLOT_PATH_UNREADABLE, nullptr, false, KEPT},
    {END::NO_HYPERVISOR,
     {"Could not detect VM Hypervisor. Rescheduling execution for a later date."}, nullptr,
     {A::LOG, A::DUMP_LOGS},
     TEMPORARY, RETRY_DELAY, "Detection of VM Hypervisor failed.", false, KEPT},
    {END::CONFLICTING_CONFIGURATION,
     {"Invalid configuration detected.",
      "NOTE: CIRRO cannot be installed as a service and run VirtualBox in headfull mode at the "
      "same time."}, nullptr,
     {A::LOG},
     TEMPORARY, RETRY_DELAY, "Incompatible configuration detected.", false, KEPT},
    // The only start-up ending that asks the client to show its reason to the user.
    {END::OLD_VIRTUALBOX,
     {"Incompatible version of VirtualBox detected. Please upgrade to a later version."}, nullptr,
     {A::LOG},
     TEMPORARY, RETRY_DELAY, "Incompatible version of VirtualBox detected; please upgrade.", true,
     KEPT},
    // The reason is check_system_ready's explanation.
    {END::VIRTUALBOX_SILENT,
     {"Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
     nullptr,
     {A::LOG},
     TEMPORARY, RETRY_DELAY, GIVEN_TEXT, false, KEPT},
    // The status is the parse result: -108 (missing) or -112 (malformed).
    {END::JOB_FILE_UNREADABLE,
     {"ERROR: Cannot parse job file: %d"}, nullptr,
     {A::LOG},
     FINISH, GIVEN, nullptr, false, KEPT},
    {END::EARLIER_OUTCOME,
     {"The task ended before with status %d; finishing its clean-up."}, nullptr,
     {A::LOG},
     FINISH, GIVEN, GIVEN_TEXT, false, VM_AFTER::AS_RECORDED},
    // The task is over: a VM that an earlier run left (it was killed, or exited temporarily,
    // after its last checkpoint passed the job duration) would stay in VirtualBox for good.
    {END::JOB_TIME_USED,
     {"The job's time is used up; removing whatever is left of its VM."}, nullptr,
     {A::REPORT_FINAL_TIMES, A::LOG, A::REMOVE_VM},
     EXIT::RETURN, STATUS_JOB_TIME_USED, nullptr, false, REMOVED},

    // ---- run_vm failed (launch_end)
    {END::LAUNCH_NEEDS_CLEAN_ENVIRONMENT, {}, NOTE_ENVIRONMENT_CLEANUP,
     {A::REPORT_VM_PROCESS, A::PAUSE, A::NOTE},
     TEMPORARY, RETRY_DELAY, CLEANUP_NEEDED, false, KEPT},
    {END::LAUNCH_VM_ALREADY_RUNNING, {}, NOTE_VM_ALREADY_RUNNING,
     {A::REPORT_VM_PROCESS, A::PAUSE, A::NOTE},
     TEMPORARY, RETRY_DELAY, CLEANUP_NEEDED, false, KEPT},
    {END::LAUNCH_CANNOT_RUN_HERE, {}, nullptr,
     {A::REPORT_VM_PROCESS, A::PAUSE},
     TEMPORARY, RETRY_DELAY, "Please upgrade CIRRO to the latest version.", false, KEPT},
    // The one error ending that keeps the VM registered.
    {END::LAUNCH_VBOXSVC_CRASHED, {}, NOTE_VBOXSVC_CRASHED,
     {A::RECORD_OUTCOME, A::NOTE, A::WRITE_CHECKPOINT},
     FINISH, STATUS_VBOXSVC_CRASHED, nullptr, false, KEPT},
    {END::LAUNCH_SESSION_LOCKED, {}, NOTE_SESSION_LOCK,
     {A::REPORT_VM_PROCESS, A::PAUSE, A::NOTE},
     TEMPORARY, RETRY_DELAY, CLEANUP_NEEDED, false, KEPT},
    // For example -108 in register-only mode, -182 when the VM's process never showed, or a
    // creation error. The status is run_vm's result.
    {END::LAUNCH_FAILED, {}, nullptr,
     {A::RECORD_OUTCOME, A::DUMP_LOGS, A::WRITE_CHECKPOINT},
     FINISH, GIVEN, nullptr, false, REMOVED},

    // ---- the client asked to stop before the VM was started (start_up_stop_end): what the
    // loop does for the same request, with a line that names it; there is no VM to stop.
    {END::START_UP_QUIT,
     {"The client asked to quit during start-up; the VM is kept for the next run."}, nullptr,
     {A::LOG},
     TEMPORARY, RETRY_DELAY, nullptr, false, KEPT},
    {END::START_UP_HEARTBEAT_LOST,
     {"The client's heartbeat was lost during start-up; the VM is kept for the next run."},
     nullptr,
     {A::LOG},
     TEMPORARY, RETRY_DELAY, nullptr, false, KEPT},
    {END::START_UP_ABORT,
     {"The client asked to abort during start-up; removing the VM."}, nullptr,
     {A::LOG, A::RECORD_OUTCOME, A::DUMP_LOGS},
     FINISH, STATUS_ABORTED, nullptr, false, REMOVED},

    // ---- the VM is not online after the wait (online_end)
    {END::ONLINE_VTX_DISABLED, {}, NOTE_VTX_DISABLED,
     {A::RECORD_OUTCOME, A::NOTE, A::WRITE_CHECKPOINT},
     FINISH, STATUS_VTX_DISABLED, nullptr, false, REMOVED},
    {END::ONLINE_VTX_UNSUPPORTED, {}, NOTE_VTX_UNSUPPORTED,
     {A::RECORD_OUTCOME, A::NOTE, A::WRITE_CHECKPOINT},
     FINISH, STATUS_VTX_UNSUPPORTED, nullptr, false, REMOVED},
    {END::ONLINE_VTX_IN_USE, {}, NOTE_VTX_IN_USE,
     {A::REPORT_VM_PROCESS, A::PAUSE, A::NOTE},
     TEMPORARY, RETRY_DELAY, "Forign VM Hypervisor locked hardware acceleration features.", false,
     KEPT},
    {END::ONLINE_HOST_OUT_OF_MEMORY, {}, NOTE_HOST_OUT_OF_MEMORY,
     {A::REPORT_VM_PROCESS, A::PAUSE, A::NOTE},
     TEMPORARY, RETRY_DELAY, "VM Hypervisor was unable to allocate enough memory to start VM.",
     false, KEPT},
    {END::ONLINE_TIMEOUT, {}, NOTE_ONLINE_TIMEOUT,
     {A::REPORT_VM_PROCESS, A::PAUSE, A::NOTE, A::DUMP_LOGS},
     TEMPORARY, RETRY_DELAY, "VM Hypervisor failed to enter an online state in a timely fashion.",
     false, KEPT},
    {END::ONLINE_VM_WENT_OFF, {}, nullptr,
     {A::RECORD_OUTCOME, A::WRITE_CHECKPOINT},
     FINISH, STATUS_VM_DID_NOT_COME_UP, nullptr, false, REMOVED},

    // ---- the monitoring loop
    {END::VIRTUALBOX_LOST,
     {"ERROR: Keldrun lost communication with VirtualBox, rescheduling task for a later time."},
     nullptr,
     {A::SAMPLE_CPU_TIME, A::LOG, A::RESET_PRIORITY, A::POWER_OFF},
     TEMPORARY, RETRY_DELAY, UNMANAGEABLE, false, KEPT},
    {END::QUIT, {}, nullptr,
     {A::SAMPLE_CPU_TIME, A::RESET_PRIORITY, A::POWER_OFF},
     TEMPORARY, RETRY_DELAY, nullptr, false, KEPT},
    {END::QUIT_SAVING_STATE, {}, nullptr,
     {A::SAMPLE_CPU_TIME, A::RESET_PRIORITY, A::CHECKPOINT, A::SAVE_STATE},
     TEMPORARY, RETRY_DELAY, nullptr, false, KEPT},
    {END::ABORT, {}, nullptr,
     {A::SAMPLE_CPU_TIME, A::RESET_PRIORITY, A::RECORD_OUTCOME, A::DUMP_LOGS},
     FINISH, STATUS_ABORTED, nullptr, false, REMOVED},
    // The guest's status, and its message when it asks for the notice.
    {END::GUEST_COMPLETED, {}, nullptr,
     {A::SAMPLE_CPU_TIME, A::RESET_PRIORITY, A::RECORD_OUTCOME},
     FINISH, GIVEN, GIVEN_TEXT, false, REMOVED},
    // The guest's delay, and its message when it asks for the notice.
    {END::GUEST_TEMPORARY_EXIT, {}, nullptr,
     {A::SAMPLE_CPU_TIME, A::RESET_PRIORITY, A::CHECKPOINT, A::POWER_OFF},
     TEMPORARY, GIVEN, GIVEN_TEXT, false, KEPT},
    {END::HOST_OUT_OF_MEMORY,
     {"NOTE: VirtualBox has failed to allocate enough memory to continue.",
      "  This might be a temporary problem and so this job will be rescheduled for another "
      "time."}, nullptr,
     {A::LOG, A::RESET_PRIORITY, A::POWER_OFF},
     TEMPORARY, RETRY_DELAY, "VM Hypervisor was unable to allocate enough memory.", false, KEPT},
    // The status is the VM process's, or STATUS_ABORTED when it left none.
    {END::PREMATURE_SHUTDOWN, {"VM Premature Shutdown Detected."}, nullptr,
     {A::LOG, A::RECORD_OUTCOME, A::DUMP_LOGS},
     FINISH, GIVEN, nullptr, false, REMOVED},
    {END::VM_EXITED, {"Virtual machine exited."}, nullptr,
     {A::RECORD_OUTCOME, A::LOG, A::DUMP_LOG_SUMMARY},
     FINISH, STATUS_DONE, nullptr, false, REMOVED},
    {END::GUEST_OUT_OF_MEMORY,
     {"ERROR: VM reports there is not enough memory to finish the task."}, nullptr,
     {A::SAMPLE_CPU_TIME, A::LOG, A::RESET_PRIORITY, A::RECORD_OUTCOME, A::DUMP_LOGS,
      A::POWER_OFF},
     FINISH, STATUS_GUEST_OUT_OF_MEMORY, nullptr, false, REMOVED},
    {END::PAUSE_REFUSED,
     {"ERROR: VM task failed to pause, rescheduling task for a later time."}, nullptr,
     {A::SAMPLE_CPU_TIME, A::LOG, A::POWER_OFF},
     TEMPORARY, RETRY_DELAY, UNMANAGEABLE, false, KEPT},
    {END::RESUME_REFUSED,
     {"ERROR: VM task failed to resume, rescheduling task for a later time."}, nullptr,
     {A::SAMPLE_CPU_TIME, A::LOG, A::POWER_OFF},
     TEMPORARY, RETRY_DELAY, UNMANAGEABLE, false, KEPT},
    // The %d is the snapshot's result.
    {END::CHECKPOINT_FAILED,
     {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)"}, nullptr,
     {A::SAMPLE_CPU_TIME, A::LOG, A::POWER_OFF},
     TEMPORARY, RETRY_DELAY, UNMANAGEABLE, false, KEPT},
    {END::JOB_DONE, {}, nullptr,
     {A::SAMPLE_CPU_TIME, A::RECORD_OUTCOME},
     FINISH, STATUS_DONE, nullptr, false, REMOVED},
};

std::string with_number(const char* line, int number) {
  std::string s = line;
  size_t at = s.find("%d");
  if (at != std::string::npos) s.replace(at, 2, std::to_string(number));
  return s;
}

}  // namespace

ENDING ending(END why, const ENDING_FACTS& facts) {
  const ROW* row = ROWS;
  while (row->why != why) ++row;  // every END has its row (endings_test)
  ENDING e;
  e.why = why;
  e.acts = row->acts;
  for (const char* line : row->lines) e.lines.push_back(with_number(line, facts.number));
  if (row->note) e.note = row->note;
  e.exit = row->exit;
  e.value = row->value;
  if (row->value == GIVEN) e.value = row->exit == EXIT::TEMPORARY ? facts.delay : facts.number;
  if (row->text == GIVEN_TEXT) {
    e.has_text = facts.has_text;
    e.text = facts.text;
    e.notice = facts.notice;
  } else if (row->text) {
    e.has_text = true;
    e.text = row->text;
    e.notice = row->notice;
  }
  e.remove_vm = row->vm == VM_AFTER::AS_RECORDED ? facts.remove_vm : row->vm == VM_AFTER::REMOVED;
  return e;
}

END launch_end(int r) {
  switch (r) {
    case ERR_VBOX_RETRY_LATER:
      return END::LAUNCH_NEEDS_CLEAN_ENVIRONMENT;
    case ERR_NOT_EXITED:
      return END::LAUNCH_VM_ALREADY_RUNNING;
    case ERR_INVALID_PARAM:
      return END::LAUNCH_CANNOT_RUN_HERE;
    case VBOX_RPC_S_SERVER_UNAVAILABLE:
      return END::LAUNCH_VBOXSVC_CRASHED;
    case VBOX_E_INVALID_OBJECT_STATE_BUSY:
      return END::LAUNCH_SESSION_LOCKED;
    default:
      return END::LAUNCH_FAILED;
  }
}

ENDING launch_ending(int r) {
  ENDING_FACTS facts;
  facts.number = r;
  return ending(launch_end(r), facts);
}

END start_up_stop_end(bool quit, bool heartbeat_lost) {
  if (quit) return END::START_UP_QUIT;
  if (heartbeat_lost) return END::START_UP_HEARTBEAT_LOST;
  return END::START_UP_ABORT;
}

END online_end(const ONLINE_FACTS& f) {
  if (f.vtx_disabled) return END::ONLINE_VTX_DISABLED;
  if (f.vtx_unsupported) return END::ONLINE_VTX_UNSUPPORTED;
  if (f.vtx_in_use) return END::ONLINE_VTX_IN_USE;
  if (f.host_out_of_memory) return END::ONLINE_HOST_OUT_OF_MEMORY;
  if (f.deadline_passed) return END::ONLINE_TIMEOUT;
  return END::ONLINE_VM_WENT_OFF;
}

END vm_off_end(bool host_out_of_memory, bool crashed, bool ended_early) {
  if (host_out_of_memory) return END::HOST_OUT_OF_MEMORY;
  if (crashed || ended_early) return END::PREMATURE_SHUTDOWN;
  return END::VM_EXITED;
}
