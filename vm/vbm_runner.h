// Running VBoxManage.
//
// A command is built once, as the same pieces that make up its command line: literal text
// (subcommands, options, and the double quotes around names and paths) and values (names,
// paths, descriptions, numbers). From that one list come both
//   - the command line that is shown in the trace, replay and error texts, e.g.
//       VBoxManage -q showvminfo "cirro_0123" --machinereadable
//     (all pieces joined, "VBoxManage -q " in front), and
//   - the argument vector that VBoxManage is actually started with. No shell is involved:
//     blanks in literal text separate arguments, a double quote in literal text opens or
//     closes a quoted stretch, and a value is always copied into its argument unchanged, so a
//     name holding a blank, a double quote, "$(...)" or a backtick reaches VBoxManage as part
//     of one argument and is never run.
//
// One run of VBoxManage:
//   - standard output and standard error are kept apart: parsers read standard output, the
//     result code and the error message come from standard error, the trace files keep both;
//   - it runs with LC_ALL=C.UTF-8 (plain C where that locale does not exist) and without
//     LANGUAGE, so that VirtualBox 7 prints its texts untranslated; keldrun's own environment
//     is left as it is;
//   - it fails when it exits with a status other than 0, or exits 0 but prints a
//     "VBoxManage: error:" line (some versions exit 0 on VERR_VMX_NO_VMX). The one tolerance:
//     a startvm that says the VM "has been successfully started" succeeds whatever its exit
//     status (some versions exit 1 there);
//   - the result code of a failure is read from the error text only: the code of the
//     "Details: code NAME (0x...)" line, or else the first "(0x...)" of a "VBoxManage: error:"
//     line that is a failure code (0x80000000 and up; "exit code 0 (0x0)" is the VM process's
//     own status, not a result). "RPC_S_SERVER_UNAVAILABLE" in the error text gives
//     0x800706BA. A failure without any code gets ERR_VBM_NO_CODE (-1001). A successful run
//     has result 0 whatever its output holds;
//   - keldrun waits for VBoxManage to exit, not for its pipes to close: a process it leaves
//     behind holding them does not hold keldrun;
//   - every run has a deadline by kind of command (VBM_DEADLINES). When it passes, the
//     process group of the run is killed and reaped, one line names the command and the time
//     waited ("VBoxManage did not end within 90 seconds and was stopped: <command line>"), and
//     the run gives ERR_TIMEOUT (-182). A run that timed out is not run again by vbm_popen;
//   - while a query waits (and while vbm_popen sleeps between runs of a query), the
//     interruption test handed down by the main line is asked about ten times a second; when
//     it answers true (the client asked to quit or abort, or its heartbeat was lost) the run
//     is ended at once and gives ERR_VBM_INTERRUPTED. Configuration commands and the long
//     operations are never interrupted: once started they are waited for up to their deadline.
//
// Deadlines (seconds; KELDRUN_VBM_DEADLINES="query,configuration,long", which only tests
// set, replaces them):
//   query          90   --version, list, showvminfo, showhdinfo, debugvm, snapshot list
//   configuration 300   createvm, modifyvm, storagectl, storageattach, controlvm (other than
//                       the two below), unregistervm, closemedium, sharedfolder, bandwidthctl...
//   long         1800   startvm, controlvm savestate and poweroff, snapshot take, delete,
//                       restore and restorecurrent (minutes on a slow disk)
//
// vbm_popen runs a command with the retry policy, keeps the trace files "vbox_trace.txt" and
// "vbox_replay.txt" in the working directory and writes one error message when the command
// finally fails. Retries: the transient answers (VBM_TRANSIENT: a session lock, VirtualBox's
// service unreachable in its Windows or Linux forms, "The object is not ready", an empty
// answer to a read) are retried after 1, 2, 4, 8 and 16 s (31 s in all), every other failure
// only under a policy that retries all (VBM_REQUIRED), one second apart. A session lock can be
// retried for longer (VBM_OPTIONS::lock_wait_until), which the controller does right after the
// VM stopped.
// Process running and the retry sleeps sit behind the seam's runner and clock (the real runner
// is system_process_runner() of support/process_run.h), so that tests can script both.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process_run.h"
#include "vm/vbox_results.h"

class Clock;

/// How long a command may take depends on what it does.
enum class VBM_KIND { QUERY, CONFIGURATION, LONG };

struct VBM_DEADLINES {
  double query = 90;
  double configuration = 300;
  double long_operation = 1800;
  double for_kind(VBM_KIND kind) const;
};

/// The built-in deadlines, or those of KELDRUN_VBM_DEADLINES ("Q,C,L" in seconds; a value
/// that is not a positive number keeps the built-in one).
VBM_DEADLINES vbm_deadlines_from_environment();

class VBM_COMMAND {
 public:
  VBM_COMMAND() = default;
  /// Starts the command with literal text.
  explicit VBM_COMMAND(const std::string& literal) { text(literal); }

  /// Appends literal text: blanks separate arguments, '"' opens or closes a quoted stretch.
  VBM_COMMAND& text(const std::string& literal);
  /// Appends a value (name, path, number...): copied unchanged into the current argument.
  VBM_COMMAND& value(const std::string& v);
  VBM_COMMAND& value(int v);

  /// "VBoxManage -q " followed by every piece as written.
  std::string command_line() const;
  /// {"VBoxManage", "-q", ...}: the arguments the command line means.
  std::vector<std::string> arguments() const;
  bool empty() const { return pieces_.empty(); }

  /// The kind of command, read from its subcommand (and its action where that decides).
  VBM_KIND kind() const;
  /// A read that always prints something when it works (or a snapshot restore, which always
  /// prints what it restores): an empty answer is a failure.
  bool expects_output() const;
  /// The subcommand ("showvminfo", "--version"...), empty when there is none.
  std::string subcommand() const;

 private:
  struct PIECE {
    bool literal;
    std::string text;
  };
  std::vector<PIECE> pieces_;
};

/// The run of a program as VBoxManage's runs use it (support/process_run.h).
using VBM_OUTPUT = PROCESS_OUTPUT;
using VBM_PROCESS_RUN = PROCESS_RUN;
/// The runner of VBoxManage; vbm_run_once hands it the environment of vbm_child_environment
/// (LC_ALL=C.UTF-8 or C, no LANGUAGE).
using VBM_PROCESS_RUNNER = PROCESS_RUNNER;

/// The environment a VBoxManage run gets: `environment` without LANGUAGE and LC_ALL, then
/// "LC_ALL=<locale>".
std::vector<std::string> vbm_child_environment(char** environment, const std::string& locale);
/// "C.UTF-8" when this system has that locale, else "C".
const std::string& vbm_locale();

/// The result of a finished run (see the header comment): 0, a VirtualBox code, or
/// ERR_VBM_NO_CODE. `startvm` turns on the tolerance for a start that says it worked.
int vbm_read_result(const VBM_OUTPUT& output, bool startvm);
/// The result code of error text, as vbm_read_result reads it from standard error of a failed
/// run: 0 when it holds none.
int vbm_error_code(const std::string& error_text);
/// The "VBoxManage: error:" lines of `error_text` without their prefix, joined by " / "; or
/// the text itself, trimmed, when it has no such line. For one-line log messages.
std::string vbm_error_summary(const std::string& error_text);

/// Transient answers of VirtualBox: worth asking again after a moment.
enum class VBM_TRANSIENT {
  NONE,          ///< success, or a failure that asking again will not mend
  SESSION_LOCK,  ///< 0x80BB0007: another session holds the VM (also right after a stop)
  SERVICE_DOWN,  ///< VirtualBox's service unreachable (0x80080005, 0x80040154, 0x800706BE)
  NOT_READY,     ///< 0x80070005 E_ACCESSDENIED "The object is not ready"
  EMPTY_ANSWER,  ///< ERR_VBM_EMPTY_ANSWER
  TIMED_OUT,     ///< ERR_TIMEOUT: VBoxManage did not end within its deadline
};

/// Classifies a result of vbm_run_once / vbm_popen.
VBM_TRANSIENT vbm_transient_kind(int result);
/// True for every kind but NONE: a failure that may pass.
inline bool vbm_is_transient(int result) { return vbm_transient_kind(result) != VBM_TRANSIENT::NONE; }
/// True for the answers vbm_popen retries with doubling delays (all transient kinds but a
/// timeout).
bool vbm_is_busy(int result);
/// True for the codes of an unreachable VirtualBox service (Windows and Linux forms).
bool vbm_is_service_down(int result);

/// How vbm_popen runs: deadlines, the interruption test and how long a session lock is
/// waited out.
struct VBM_OPTIONS {
  VBM_DEADLINES deadlines;
  /// Asked while a query runs or waits for its next try; true ends it (ERR_VBM_INTERRUPTED).
  std::function<bool()> interrupted;
  /// Monotonic time (Clock::deadline_after) until which a session lock (0x80BB0007) of a
  /// command other than a query is retried beyond the usual six runs, at most 16 s apart:
  /// VirtualBox releases the lock of a VM a moment after it stopped, sometimes minutes. 0: no
  /// such wait.
  double lock_wait_until = 0;
};

/// How vbm_popen treats one command: which failures it runs again, whether a final failure is
/// logged, whether the runs go to the trace files. Use one of the named policies below.
struct VBM_POLICY {
  /// A final failure is logged once: "Error in <item> for VM: <result>\nCommand:\n...".
  bool report_failure;
  /// Every failure is run again, one second apart (the transient answers always are).
  bool retry_all;
  /// Each run is appended to "vbox_trace.txt" and "vbox_replay.txt".
  bool trace;

  /// The same without the error message: the caller weighs the failure itself.
  constexpr VBM_POLICY quiet() const { return VBM_POLICY{false, retry_all, trace}; }
  /// The same without the trace files.
  constexpr VBM_POLICY untraced() const { return VBM_POLICY{report_failure, retry_all, false}; }
};

/// A command that must work: every failure is retried, the final one is logged; traced.
constexpr VBM_POLICY VBM_REQUIRED{true, true, true};
/// A command whose failure is logged but not worth repeating (starting or stopping the VM, a
/// snapshot listing): only the transient answers are retried; traced.
constexpr VBM_POLICY VBM_REPORTED{true, false, true};
/// A command whose failure the caller weighs itself, or one that may fail: only the transient
/// answers are retried, nothing is logged; traced.
constexpr VBM_POLICY VBM_QUIET{false, false, true};
/// The state poll, run every second: as VBM_QUIET, and not traced.
constexpr VBM_POLICY VBM_POLL{false, false, false};

/// One run of `command`: its output and result code (0, a VirtualBox code, ERR_VBM_NO_CODE,
/// ERR_VBM_EMPTY_ANSWER for an empty answer to a read, ERR_TIMEOUT, ERR_VBM_INTERRUPTED), or
/// -108 when the program could not be started ("vbm_popen popen failed! (errno)." is logged).
int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_OPTIONS& options,
                 const VBM_COMMAND& command, VBM_OUTPUT& output);
/// The same with the built-in deadlines and no interruption; `output` gets standard output.
int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_COMMAND& command, std::string& output);

/// Appends one traced run to "vbox_replay.txt" and "vbox_trace.txt" in the working directory
/// (the trace's output part holds standard output, then standard error). Files that cannot be
/// opened are skipped silently.
void vbm_write_trace(const std::string& command_line, const std::string& output, int result);

/// Logs "Error in <item> for VM: <result>\nCommand:\n<line>\nOutput:\n<error text>": standard
/// error (standard output when standard error is empty), then "\nNotes:\n\n" and the notes
/// when there are any. What vbm_popen writes under a reporting policy, for callers that decide
/// after the run whether a failure is one.
void vbm_log_failure(const char* item, int result, const VBM_COMMAND& command,
                     const VBM_OUTPUT& output);

/// Runs `command` until it succeeds or the retries of `policy` are used up (see the header
/// comment). `output` is that of the last run. Under a reporting policy a final failure is
/// logged once as "Error in <item> for VM: <result>\nCommand:\n<line>\nOutput:\n<error text>"
/// (standard error, or standard output when standard error is empty, with the notes of the busy
/// codes). Returns 0 or the last run's result code.
int vbm_popen(VBM_PROCESS_RUNNER& runner, Clock& clock, const VBM_OPTIONS& options,
              const VBM_COMMAND& command, VBM_OUTPUT& output, const char* item,
              VBM_POLICY policy);
/// The same with the built-in deadlines and no interruption; `output` gets standard output.
int vbm_popen(VBM_PROCESS_RUNNER& runner, Clock& clock, const VBM_COMMAND& command,
              std::string& output, const char* item, VBM_POLICY policy);
