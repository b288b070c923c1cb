/*
 * Turns the outcome of a command into VBoxManage's printed words and keeps the machine record in
 * step while a command waits. Errors pass through print_error_line, which translates the message;
 * com_error adds untranslated detail lines and gives the exit status that callers return directly.
 * Injected failures are sorted by their code and end in the same helpers as real ones. hold_state
 * drops the home lock for its wait and reload_machine takes it again and reads the state anew, so
 * callers must go on with the Machine pointer they get back. The VBox.log helpers append the state
 * changes that belong to such transitions.
 */
#include "sim/vbox/vbm_output.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "sim/vbox/machine_states.h"
#include "sim/vbox/vbm_locale.h"

namespace vboxsim {

// A code that is not listed gets the name NS_ERROR_FAILURE, while com_error still prints its own
// number: 0x80BB00FF comes out as "NS_ERROR_FAILURE (0x80bb00ff)". The cases written as bare
// numbers have no constant in the header.
const char* result_code_name(unsigned code) {
  switch (code) {
    case VBOX_E_OBJECT_NOT_FOUND: return "VBOX_E_OBJECT_NOT_FOUND";
    case VBOX_E_INVALID_VM_STATE: return "VBOX_E_INVALID_VM_STATE";
    case 0x80BB0003u: return "VBOX_E_VM_ERROR";
    case VBOX_E_FILE_ERROR: return "VBOX_E_FILE_ERROR";
    case 0x80BB0005u: return "VBOX_E_IPRT_ERROR";
    case 0x80BB0006u: return "VBOX_E_PDM_ERROR";
    case VBOX_E_INVALID_OBJECT_STATE: return "VBOX_E_INVALID_OBJECT_STATE";
    case 0x80BB0008u: return "VBOX_E_HOST_ERROR";
    case 0x80BB0009u: return "VBOX_E_NOT_SUPPORTED";
    case 0x80BB000Au: return "VBOX_E_XML_ERROR";
    case 0x80BB000Bu: return "VBOX_E_INVALID_SESSION_STATE";
    case VBOX_E_OBJECT_IN_USE: return "VBOX_E_OBJECT_IN_USE";
    case E_INVALIDARG: return "E_INVALIDARG";
    case NS_ERROR_FAILURE: return "NS_ERROR_FAILURE";
    case 0x80004001u: return "NS_ERROR_NOT_IMPLEMENTED";
    case 0x8000ffffu: return "NS_ERROR_UNEXPECTED";
    case 0x80070005u: return "E_ACCESSDENIED";
    case 0x8007000Eu: return "E_OUTOFMEMORY";
    case CO_E_SERVER_EXEC_FAILURE: return "CO_E_SERVER_EXEC_FAILURE";
    case 0x800706BAu: return "RPC_S_SERVER_UNAVAILABLE";
    default: return "NS_ERROR_FAILURE";
  }
}

std::string tr(const Ctx& c, const std::string& english) { return translate(c.lang, english); }

void print_out_line(Ctx& c, const std::string& text) {
  fprintf(c.out, "%s\n", tr(c, text).c_str());
}

// The prefix stays English and only the text after it is looked up. Pass the whole message with
// its names filled in, because the translation table matches complete sentences with "%s" for the
// variable parts.
void print_error_line(Ctx& c, const std::string& text) {
  fprintf(c.err, "VBoxManage: error: %s\n", tr(c, text).c_str());
}

// `context`, `line` and `file` are only printed: they name the place in VBoxManage's own source
// that the Context line shows, not a place in this program. The code is printed in lower-case hex,
// so 0x80BB0001 appears as 0x80bb0001. The fixed result lets a command end with `return
// com_error(...)`.
int com_error(Ctx& c, const std::string& message, unsigned code, const char* component,
              const char* interface, const char* context, int line, const char* file) {
  print_error_line(c, message);
  fprintf(c.err,
          "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s, callee "
          "nsISupports\n",
          result_code_name(code), code, component, interface);
  fprintf(c.err, "VBoxManage: error: Context: \"%s\" at line %d of file %s\n", context, line,
          file);
  return EXIT_FAIL;
}

int syntax_error(Ctx& c, const std::string& message) {
  print_error_line(c, message);
  return EXIT_SYNTAX;
}

// The bar is written complete and in one go, so it belongs after the work: cmd_controlvm prints it
// once the VM process has been stopped.
void print_progress(Ctx& c) {
  fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", c.err);
}

/// The machine a command names (its first argument after the subcommand, the second for
/// "sharedfolder add|remove"); "" for commands of no machine.
static std::string machine_argument(const Ctx& c) {
  // A subcommand missing from this list yields "", and an injected failure then falls back to
  // wording without a machine name. For "snapshot web take" the result is "web"; for "sharedfolder
  // add web" it comes from the third argument.
  static const char* vm_commands[] = {"showvminfo", "modifyvm", "storagectl", "storageattach",
                                      "startvm", "controlvm", "snapshot", "unregistervm",
                                      "bandwidthctl", "debugvm"};
  for (const char* cmd : vm_commands)
    if (c.arg(0) == cmd) return c.arg(1);
  if (c.arg(0) == "sharedfolder") return c.arg(2);
  return "";
}

/// VBoxManage cannot reach VirtualBox's service: "Failed to create the VirtualBox object!",
/// the code with its description and, when the service gave no error information, the hint.
static int service_unreachable(Ctx& c, const char* code_line) {
  print_error_line(c, "Failed to create the VirtualBox object!");
  // Written directly, not through print_error_line, so that the code line is never translated,
  // unlike the sentences before and after it.
  fprintf(c.err, "VBoxManage: error: %s\n", code_line);
  print_error_line(c, "Most likely, the VirtualBox COM server is not running or failed to start.");
  return EXIT_FAIL;
}

// The named codes are tested first, because the strtoul further down would read a word such as
// "syntax" as 0. The status depends on the code: "empty" prints nothing and gives EXIT_OK,
// "error_exit_0" prints an error and also gives EXIT_OK, "syntax" gives EXIT_SYNTAX, and the rest
// give EXIT_FAIL.
int print_injected_failure(Ctx& c, const InjectedFailure& f) {
  std::string msg = f.message;
  std::string vm = machine_argument(c);
  if (f.code == "empty") return EXIT_OK;
  if (f.code == "syntax") {
    // The first option of the call is the one refused (else its last argument).
    std::string refused = c.args.empty() ? "" : c.args.back();
    // The search starts at 1 to pass over the subcommand. For "modifyvm web --cpus 2" the refused
    // parameter is "--cpus"; for "startvm web", which has no option, it stays "web".
    for (size_t i = 1; i < c.args.size(); ++i)
      if (c.args[i].rfind("-", 0) == 0) {
        refused = c.args[i];
        break;
      }
    return syntax_error(c, msg.empty() ? "Invalid parameter '" + refused + "'" : msg);
  }
  if (f.code == "nocode") {
    print_error_line(c, msg.empty() ? "The operation failed" : msg);
    return EXIT_FAIL;
  }
  if (f.code == "unknown_ostype") {
    print_error_line(c, "Unknown or invalid guest OS type given.");
    return EXIT_FAIL;
  }
  // The prefix "launch_exit_" is 12 characters long, so the number starts at offset 12:
  // "launch_exit_1" reports exit code 1. Without digits atoi gives 0.
  if (f.code.rfind("launch_exit_", 0) == 0)
    return launch_failed(c, vm, atoi(f.code.c_str() + 12));
  if (f.code == "RPC_S_SERVER_UNAVAILABLE") {
    print_error_line(c, "Failed to create the VirtualBox object!");
    print_error_line(c, "Code RPC_S_SERVER_UNAVAILABLE - The RPC server is unavailable.");
    return EXIT_FAIL;
  }
  // "error_exit_0" prints a full NS_ERROR_FAILURE report and still ends with status 0. That code
  // matches none of the special branches below, so control reaches the last return, which ignores
  // com_error's result for this reason.
  bool exit_0 = f.code == "error_exit_0";
  // Whatever is not one of these words is read as a hex number, with or without "0x": "80BB0007"
  // and "0x80bb0007" both mean VBOX_E_INVALID_OBJECT_STATE.
  unsigned code = f.code == "not_ready"     ? E_ACCESSDENIED
                  : f.code == "unreachable" ? NS_ERROR_FACTORY_NOT_REGISTERED
                  : exit_0                  ? NS_ERROR_FAILURE
                                            : (unsigned)strtoul(f.code.c_str(), nullptr, 16);
  // Windows (COM) and Linux (XPCOM) say in their own codes that the service is not there.
  if (code == CO_E_SERVER_EXEC_FAILURE)
    return service_unreachable(
        c, "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)");
  if (code == NS_ERROR_FACTORY_NOT_REGISTERED)
    return service_unreachable(
        c, "Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not registered (extended info not available)");
  if (code == VBOX_E_INVALID_OBJECT_STATE && c.arg(0) == "startvm" && !c.arg(1).empty())
    // A locked machine refuses a start in the words of the session launch.
    return com_error(c, msg.empty() ? "The machine '" + c.arg(1) +
                                          "' is already locked by a session (or being locked or unlocked)"
                                    : msg,
                     code, "MachineWrap", "IMachine",
                     "LaunchVMProcess(a->session, sessionType.raw(), "
                     "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                     881, "VBoxManageMisc.cpp");
  if (code == E_ACCESSDENIED) {
    // A machine object that is being set up or taken down refuses every call.
    if (c.arg(0) == "showvminfo")
      return com_error(c, msg.empty() ? "The object is not ready" : msg, code, "MachineWrap",
                       "IMachine", "COMGETTER(State)(&machineState)", 767, "VBoxManageInfo.cpp");
    return com_error(c, msg.empty() ? "The object is not ready" : msg, code, "MachineWrap", "IMachine",
                     "LockMachine(a->session, LockType_Write)", 532, "VBoxManageMisc.cpp");
  }
  // A message that came with the failure goes before these defaults. The lock wording needs a
  // machine name, so commands that name no machine get the "not ready" text.
  if (msg.empty()) {
    if (code == VBOX_E_INVALID_OBJECT_STATE)
      msg = vm.empty() ? "The object is not ready"
                       : "The machine '" + vm + "' is already locked for a session (or being unlocked)";
    else
      msg = "The operation failed";
  }
  com_error(c, msg, code, "SessionMachine", "IMachine", "LockMachine(a->session, LockType_Write)",
            532, "VBoxManageMisc.cpp");
  return exit_0 ? EXIT_OK : EXIT_FAIL;
}

// File and line come from the caller, since each command looks the machine up at another place in
// VBoxManage's source and the Context line shows that place.
int machine_not_found(Ctx& c, const std::string& name, const char* file, int line) {
  return com_error(c, "Could not find a registered machine named '" + name + "'",
                   VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                   "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", line, file);
}

int machine_locked(Ctx& c, const Machine& m, const char* file, int line) {
  return com_error(c, "The machine '" + m.name + "' is already locked for a session (or being unlocked)",
                   VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                   "LockMachine(a->session, LockType_Write)", line, file);
}

int medium_file_not_found(Ctx& c, const std::string& path) {
  return com_error(c, "Could not find file for the medium '" + absolute_path(path) +
                          "' (VERR_FILE_NOT_FOUND)",
                   VBOX_E_FILE_ERROR, "MediumWrap", "IMedium",
                   "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                   "fForceNewUuidOnOpen, pMedium.asOutParam())",
                   191, "VBoxManageDisk.cpp");
}

int launch_failed(Ctx& c, const std::string& vm, int exit_code) {
  // The progress of the launch carries the error: no callee and no Context line.
  print_error_line(c, "The virtual machine '" + vm +
                          "' has terminated unexpectedly during startup with exit code " +
                          std::to_string(exit_code) + " (0x" + [&] {
                            // The exit code is shown in decimal and hex: 255 becomes "255 (0xff)".
                            // The cast shows a negative code as its 32-bit pattern, so -1 gives
                            // "ffffffff", which fits the buffer.
                            char hex[16];
                            snprintf(hex, sizeof hex, "%x", (unsigned)exit_code);
                            return std::string(hex);
                          }() + ")");
  fprintf(c.err, "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                 "MachineWrap, interface IMachine\n");
  return EXIT_FAIL;
}

// `state` is the internal name and is shown by its log_name, or as it stands when the table does
// not know it. `must` may be "" to leave out the bracket but not null, as its first character is
// read; "Paused" adds " (must be Paused)".
int invalid_vm_state(Ctx& c, const std::string& state, const char* must, const char* ctx, int line) {
  const MachineStateName* n = find_machine_state(state);
  std::string shown = n ? n->log_name : state;
  return com_error(c, "Invalid machine state: " + shown + (*must ? std::string(" (must be ") + must + ")" : ""),
                   VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole", ctx, line,
                   "VBoxManageControlVM.cpp");
}

// The final full stop depends on the command: controlvm passes false, debugvm true.
int not_running(Ctx& c, const Machine& m, bool with_point) {
  print_error_line(c, "Machine '" + m.name + "' is not currently running" + (with_point ? "." : ""));
  return EXIT_FAIL;
}

// The record is refreshed before it is handed out, because callers test m->state at once and a
// killed run may have left a transitional state that still has to be settled. On null the error is
// already printed, so the caller just returns.
Machine* find_machine_or_error(Ctx& c, const std::string& name, const char* file, int line) {
  Machine* m = c.st->find_machine(name);
  if (!m) {
    machine_not_found(c, name, file, line);
    return nullptr;
  }
  c.st->refresh_runtime(*m);
  return m;
}

bool machine_is_live(const Machine& m) { return state_has_process(m.state); }

// unlock_wall is a wall-clock deadline that stop_process sets; 0 means none. With a deadline of
// 100.5, a stopped machine is still locked at 100.2 and free from 100.5 on.
bool session_locked(const Machine& m) {
  return machine_is_live(m) || (m.unlock_wall > 0 && wall_seconds() < m.unlock_wall);
}

// The lock is taken before the load so that the state read is the one this run goes on to change.
// The lookup uses the uuid, which still finds the machine if its name was changed during the wait.
Machine* reload_machine(Ctx& c, const std::string& uuid) {
  c.lock->relock();
  c.st->load();
  return c.st->find_machine(uuid);
}

// The VM process's own states while a snapshot is taken of a running VM: VirtualBox pauses
// it for the snapshot, unless the snapshot is live.
static void snapshot_state_lines(const Machine& m, const std::string& state, bool begin) {
  // Called in pairs, once with begin true on the way in and once with false on the way back. An
  // online snapshot writes two lines each time, a live one a single line; any other state writes
  // nothing.
  if (state == "onlinesnapshotting") {
    if (begin) vm_state_lines(m, {"RUNNING", "SUSPENDING", "SUSPENDED"});
    else vm_state_lines(m, {"SUSPENDED", "RESUMING", "RUNNING"});
  } else if (state == "livesnapshotting") {
    if (begin) vm_state_lines(m, {"RUNNING", "RUNNING_LS"});
    else vm_state_lines(m, {"RUNNING_LS", "RUNNING"});
  }
}

Machine* hold_state(Ctx& c, Machine* m, const std::string& state, const std::string& then) {
  // Copied now, because m is replaced by a fresh lookup after the wait.
  std::string uuid = m->uuid;
  bool was_running = m->state == "running" && then == "running";
  if (was_running) snapshot_state_lines(*m, state, true);
  m->state = state;
  m->state_time = utc_time_text();
  // The pid marks this run as the one that will end the transition, and hold_then records how.
  // Both must be saved before the lock is dropped, or a run that finds the holder dead could not
  // finish the transition.
  m->hold_pid = (long)getpid();
  m->hold_then = then;
  save_machine(*m);
  double seconds = stretch_seconds(c.rules, state);
  c.lock->unlock();
  sleep_seconds(seconds);
  m = reload_machine(c, uuid);
  if (!m) return nullptr;
  // If the pid is no longer ours, somebody else has settled or taken over the record, and its
  // state is left alone. The same holds for a state that changed during the wait: only the hold
  // marks are cleared then.
  if (m->hold_pid == (long)getpid()) {
    if (m->state == state) m->state = then;
    m->hold_pid = 0;
    m->hold_then.clear();
    m->state_time = utc_time_text();
  }
  // The VM process may have ended during the wait, so the state just set is checked against it
  // before the closing log lines are written. Without this the log could report RUNNING for a VM
  // that is gone.
  c.st->refresh_runtime(*m);
  if (was_running && m->state == "running") snapshot_state_lines(*m, state, false);
  save_machine(*m);
  return m;
}

void vm_log_line(const Machine& m, const std::string& text) {
  // Stamps count from the start of the VM process. Without a start time the stamp is 0; the plain
  // difference would be the whole wall-clock time.
  double t = m.start_wall > 0 ? wall_seconds() - m.start_wall : 0;
  append_file(m.log_path(), vm_log_stamp(t) + text + "\n");
}

std::string vm_state_line(const char* from, const char* to) {
  return std::string("Changing the VM state from '") + from + "' to '" + to + "'";
}

// The first name only sets the starting point, so N states give N-1 lines, and a list of one or
// none writes nothing.
void vm_state_lines(const Machine& m, std::initializer_list<const char*> states) {
  const char* from = nullptr;
  for (const char* to : states) {
    if (from) vm_log_line(m, vm_state_line(from, to));
    from = to;
  }
}

std::string kernel_module_warning() {
  struct utsname u;
  std::string release = uname(&u) == 0 ? u.release : "unknown";
  return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (" + release + ") or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n"
         "\n"
         "           sudo /sbin/vboxconfig\n"
         "\n"
         "         You will not be able to start VMs until this problem is fixed.\n";
}

std::string version_text(const Ctx& c) { return played_version_text(c.rules); }

// Takes the first line that begins with three numbers, so "6.1.38r153438" gives "6.1.38" without
// the revision. Other lines in front of it are passed over, and the fixed version at the end is
// used when no line fits.
std::string version_numbers(const Ctx& c) {
  std::string v = version_text(c);
  int a = 0, b = 0, d = 0;
  for (const auto& line : split_lines(v))
    if (sscanf(line.c_str(), "%d.%d.%d", &a, &b, &d) == 3) {
      char buf[64];
      snprintf(buf, sizeof buf, "%d.%d.%d", a, b, d);
      return buf;
    }
  return "6.1.38";
}

int version_major(const Ctx& c) { return played_version_major(c.rules); }
int version_minor(const Ctx& c) { return played_version_minor(c.rules); }

}  // namespace vboxsim
