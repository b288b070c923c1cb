/*
 * Turns a failed VM start into an ENDING value, which the caller then has to act on; the functions
 * here print nothing and exit nowhere themselves. There is one entry point for each stage:
 * classify_launch_result() judges by the result code alone, while classify_online_failure() asks
 * the VM's log scans in a fixed order. Both start from temporary() or error() and then set further
 * flags for single cases. No state is kept between calls.
 */
#include "driver/exit_paths.h"

#include "vm/vbox_base.h"

// NOTE_VTX_DISABLED spells out the same address in its own text, so a change here has to be made
// there too.
#define HELP_URL "https://en.wikipedia.org/wiki/X86_virtualization"

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// is otherwise local to its source file and other files could not link to it. The same holds for
// the notes below.
const char* const VIRTUALIZATION_HELP_URL = HELP_URL;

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

// `note` may be null and then leaves the note empty, but `reason` must not be: it is assigned to a
// std::string unchecked. The status stays 0.
static ENDING temporary(const char* note, const char* reason) {
  ENDING e;
  // ENDING starts out as an error ending, so a temporary one has to clear this.
  e.unrecoverable = false;
  if (note) e.note = note;
  e.reason = reason;
  return e;
}

// Relies on ENDING's default of unrecoverable = true; the reason stays empty.
static ENDING error(const char* note, int status) {
  ENDING e;
  if (note) e.note = note;
  e.status = status;
  return e;
}

ENDING classify_launch_result(int r, int last_result) {
  (void)last_result;
  const char* cleanup = "VM environment needed to be cleaned up.";
  // Compared as unsigned because codes such as 0x800706BA do not fit a positive int: r arrives as
  // -2147023174 and the cast restores 0x800706BA. The small negative codes get the same cast, so
  // -149 matches as 0xFFFFFF6B.
  switch (static_cast<unsigned>(r)) {
    case static_cast<unsigned>(-1000):
      return temporary(NOTE_ENVIRONMENT_CLEANUP, cleanup);
    case static_cast<unsigned>(-149):
      return temporary(NOTE_VM_ALREADY_RUNNING, cleanup);
    case static_cast<unsigned>(-178): {
      ENDING e = temporary(nullptr, "Please upgrade CIRRO to the latest version.");
      e.reset_delay = true;
      return e;
    }
    case 0x800706BAu: {
      // The status is the fixed -148, not r, and skip_cleanup keeps the VM registered.
      ENDING e = error(NOTE_VBOXSVC_CRASHED, -148);
      e.skip_cleanup = true;
      return e;
    }
    case 0x80BB0007u:
      return temporary(NOTE_SESSION_LOCK, cleanup);
    default: {
      // An unlisted code becomes the exit status itself: -182 ends with status -182 and a log
      // dump. A result of 0 would land here too, hence the rule that r is not 0.
      ENDING e = error(nullptr, r);
      e.dump_logs = true;
      return e;
    }
  }
}

// The first match wins, and the log findings come before the deadline. If the log shows VT-x
// disabled and the time has also run out, the result is the error ending with -148, not a retry.
ENDING classify_online_failure(VBOX_BASE& vm, bool deadline_passed, int last_result) {
  (void)last_result;
  if (vm.log_shows_vtx_disabled()) return error(NOTE_VTX_DISABLED, -148);
  if (vm.log_shows_vtx_unsupported()) return error(NOTE_VTX_UNSUPPORTED, STATUS_VTX_UNSUPPORTED);
  if (vm.log_shows_vtx_in_use()) {
    ENDING e =
        temporary(NOTE_VTX_IN_USE, "Forign VM Hypervisor locked hardware acceleration features.");
    e.reset_delay = true;
    return e;
  }
  if (vm.log_shows_host_out_of_memory()) {
    return temporary(NOTE_HOST_OUT_OF_MEMORY,
                     "VM Hypervisor was unable to allocate enough memory to start VM.");
  }
  if (deadline_passed) {
    ENDING e = temporary(NOTE_ONLINE_TIMEOUT,
                         "VM Hypervisor failed to enter an online state in a timely fashion.");
    e.dump_logs = true;
    e.reset_delay = true;
    return e;
  }
  // Reached when no scan matched and time was left. The status equals that of the VT-x disabled
  // case; only the empty note tells the two apart.
  return error(nullptr, STATUS_VM_DID_NOT_COME_UP);
}
