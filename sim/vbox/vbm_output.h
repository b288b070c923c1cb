// What the stand-in VBoxManage prints, in VirtualBox's words and on VirtualBox's streams:
// results on standard output, errors and progress on standard error.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/vbox/faults.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_util.h"

namespace vboxsim {

constexpr unsigned VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001u;
constexpr unsigned VBOX_E_INVALID_VM_STATE = 0x80BB0002u;
constexpr unsigned VBOX_E_FILE_ERROR = 0x80BB0004u;
constexpr unsigned VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007u;
constexpr unsigned VBOX_E_OBJECT_IN_USE = 0x80BB000Cu;
constexpr unsigned E_INVALIDARG = 0x80070057u;
constexpr unsigned NS_ERROR_FAILURE = 0x80004005u;
constexpr unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005u;
constexpr unsigned E_ACCESSDENIED = 0x80070005u;
constexpr unsigned NS_ERROR_FACTORY_NOT_REGISTERED = 0x80040154u;

/// Exit statuses of VBoxManage.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_SYNTAX = 2;

/// One run of the stand-in tool.
struct Ctx {
  std::string home;
  std::string tool_dir;           // folder of the VBoxManage executable
  std::vector<std::string> args;  // the subcommand and its arguments (global options removed)
  FILE* out = stdout;
  FILE* err = stderr;
  State* st = nullptr;
  HomeLock* lock = nullptr;
  FaultRules rules;
  RunFaults faults;               // what the counted fault rules do to this run
  std::vector<std::string> env;   // the environment the tool runs with
  std::string lang;               // "de" when the output is translated, else "" (English)

  const std::string& arg(size_t i) const {
    static const std::string none;
    return i < args.size() ? args[i] : none;
  }
};

const char* result_code_name(unsigned code);

/// `english` in the language of this run (VirtualBox 7 translates, 6.1 does not).
std::string tr(const Ctx& c, const std::string& english);
/// A line of human-readable text on standard output, translated.
void print_out_line(Ctx& c, const std::string& text);
/// "VBoxManage: error: <text>" lines (the text translated).
void print_error_line(Ctx& c, const std::string& text);
/// A failed API call as VBoxManage reports it: message, "Details: code NAME (0x...)" and
/// "Context:" lines. Returns EXIT_FAIL.
int com_error(Ctx& c, const std::string& message, unsigned code, const char* component,
              const char* interface, const char* context, int line, const char* file);
/// A usage error. Returns EXIT_SYNTAX.
int syntax_error(Ctx& c, const std::string& message);
/// "0%...10%...100%" on standard error.
void print_progress(Ctx& c);
/// Prints an injected failure. Returns EXIT_FAIL.
int print_injected_failure(Ctx& c, const InjectedFailure& f);

int machine_not_found(Ctx& c, const std::string& name, const char* file, int line);
int machine_locked(Ctx& c, const Machine& m, const char* file, int line);
int medium_file_not_found(Ctx& c, const std::string& path);
int not_running(Ctx& c, const Machine& m, bool with_point);
/// A VM process that ended during start-up: startvm's report with the process's exit code.
int launch_failed(Ctx& c, const std::string& vm, int exit_code);
/// VirtualBox's "Invalid machine state" refusal of a console operation.
int invalid_vm_state(Ctx& c, const std::string& state, const char* must, const char* ctx, int line);

/// Finds a registered machine or prints the not-found error (returns null).
Machine* find_machine_or_error(Ctx& c, const std::string& name, const char* file, int line);
/// True while a VM process runs the machine (running, paused and the transient states).
bool machine_is_live(const Machine& m);
/// True while the machine's session is locked: a VM process runs it, or it stopped less than
/// the lock release delay ago.
bool session_locked(const Machine& m);

/// Re-takes the home lock and re-reads the state after a wait without it; null when the
/// machine disappeared meanwhile.
Machine* reload_machine(Ctx& c, const std::string& uuid);
/// Shows the transitional `state` for its stretch (see stretch_seconds) without the home lock,
/// so that a concurrent showvminfo sees it, then puts the machine into `then` and saves it.
/// The operation's work is done before: a run killed meanwhile leaves `then` to the next look
/// at the machine (State::refresh_runtime). Returns the machine re-read afterwards (the home
/// lock held again), or null when it disappeared.
Machine* hold_state(Ctx& c, Machine* m, const std::string& state, const std::string& then);
/// Appends a line to the machine's VBox.log, stamped with the VM process's run time.
void vm_log_line(const Machine& m, const std::string& text);
/// Appends the VM process's state-change lines for the walk through `states` ("RUNNING",
/// "SUSPENDING", "SUSPENDED": two lines), as the VM process writes them into VBox.log.
void vm_state_lines(const Machine& m, std::initializer_list<const char*> states);
/// The state-change line of one step, without its time stamp.
std::string vm_state_line(const char* from, const char* to);

/// The kernel module warning that VBoxManage prints when the host driver is not loaded.
std::string kernel_module_warning();
/// The version the stand-in reports ("6.1.38r153438" unless a fault rule says otherwise).
std::string version_text(const Ctx& c);
std::string version_numbers(const Ctx& c);
/// Major and minor number of the version the stand-in plays (6 and 1 by default).
int version_major(const Ctx& c);
int version_minor(const Ctx& c);

}  // namespace vboxsim
