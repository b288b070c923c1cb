// How a failed VM start ends the task: the launch result of run_vm and, when the VM started
// but never came online, what VirtualBox's logs show. Passing trouble of the host or of
// VirtualBox gives a temporary ending (the task is retried a day later); faults that a retry
// cannot cure give an error ending with an exit status.
#pragma once

#include <string>

class VBOX_BASE;

/// Notes written to the log before an ending (each starts with blanks, ends with a line feed).
extern const char* const NOTE_ENVIRONMENT_CLEANUP;  // A: the environment needs cleaning
extern const char* const NOTE_VM_ALREADY_RUNNING;   // B
extern const char* const NOTE_VBOXSVC_CRASHED;      // C
extern const char* const NOTE_SESSION_LOCK;         // D
extern const char* const NOTE_VTX_DISABLED;         // E
extern const char* const NOTE_VTX_UNSUPPORTED;      // F
extern const char* const NOTE_VTX_IN_USE;           // G
extern const char* const NOTE_HOST_OUT_OF_MEMORY;   // H
extern const char* const NOTE_ONLINE_TIMEOUT;       // I

/// Reference page on processor virtualisation support given in the hardware-acceleration note.
extern const char* const VIRTUALIZATION_HELP_URL;

/// Exit status when the VM needs hardware acceleration that the processor lacks (the VM's
/// configuration cannot run on this host).
constexpr int STATUS_VTX_UNSUPPORTED = -178;
/// Exit status when the VM went off before coming online without a recognised cause.
constexpr int STATUS_VM_DID_NOT_COME_UP = -148;

struct ENDING {
  bool unrecoverable = true;  // error ending (finish with `status`) rather than temporary
  bool skip_cleanup = false;  // keep the VM registered before an error ending
  bool dump_logs = false;     // write VirtualBox's logs to the log before ending
  std::string note;           // explanation written to the log before ending
  std::string reason;         // reason of a temporary ending
  int status = 0;             // exit status of an error ending
  bool reset_delay = false;   // the temporary ending uses one day, whatever was set before
};

/// The ending for run_vm's result `r` (not 0); `last_result` is the main line's last result.
ENDING classify_launch_result(int r, int last_result);

/// The ending for a VM that is not online after the wait. The log scans answer from the VM
/// log that the last poll read; `deadline_passed` tells whether the wait ran out its time.
ENDING classify_online_failure(VBOX_BASE& vm, bool deadline_passed, int last_result);
