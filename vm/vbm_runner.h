// Running VBoxManage (commands: vm/vbm_command.h; what a run's result means: vm/vbm_result.h).
//
// One run of VBoxManage:
//   - standard output and standard error are kept apart: parsers read standard output, the
//     result code and the error message come from standard error, the trace files keep both;
//   - it runs with LC_ALL=C.UTF-8 (plain C where that locale does not exist) and without
//     LANGUAGE, so that VirtualBox 7 prints its texts untranslated; keldrun's own environment
//     is left as it is;
//   - keldrun waits for VBoxManage to exit, not for its pipes to close: a process it leaves
//     behind holding them does not hold keldrun;
//   - every run has a deadline by kind of command (VBM_DEADLINES). When it passes, the
//     process group of the run is killed and reaped, one line names the command and the time
//     waited ("VBoxManage did not end within 90 seconds and was stopped: <command line>"), and
//     the run gives ERR_TIMEOUT. A run that timed out is not run again by vbm_popen;
//   - while a query waits (and while vbm_popen sleeps between runs of a query), the
//     interruption test handed down by the main line is asked about ten times a second; when
//     it answers true (the client asked to quit or abort, or its heartbeat was lost) the run
//     is ended at once and gives ERR_VBM_INTERRUPTED. Configuration commands and the long
//     operations are never interrupted: once started they are waited for up to their deadline.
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
#include "vm/vbm_command.h"
#include "vm/vbm_result.h"
#include "vm/vbox_results.h"

class CLOCK;

/// The run of a program as VBoxManage's runs use it (support/process_run.h).
using VBM_PROCESS_RUN = PROCESS_RUN;
/// The runner of VBoxManage; vbm_run_once hands it the environment of vbm_child_environment
/// (LC_ALL=C.UTF-8 or C, no LANGUAGE).
using VBM_PROCESS_RUNNER = PROCESS_RUNNER;

/// The environment a VBoxManage run gets: `environment` without LANGUAGE and LC_ALL, then
/// "LC_ALL=<locale>".
std::vector<std::string> vbm_child_environment(char** environment, const std::string& locale);
/// "C.UTF-8" when this system has that locale, else "C".
const std::string& vbm_locale();

/// How vbm_popen runs: deadlines, the interruption test and how long a session lock is
/// waited out.
struct VBM_OPTIONS {
  VBM_DEADLINES deadlines;
  /// Asked while a query runs or waits for its next try; true ends it (ERR_VBM_INTERRUPTED).
  std::function<bool()> interrupted;
  /// Monotonic time (CLOCK::deadline_after) until which a session lock
  /// (VBOX_E_INVALID_OBJECT_STATE_BUSY) of a command other than a query is retried beyond the
  /// usual six runs, at most 16 s apart: VirtualBox releases the lock of a VM a moment after
  /// it stopped, sometimes minutes. 0: no such wait.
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
/// ERR_FOPEN when the program could not be started ("vbm_popen popen failed! (errno)." is logged).
int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_OPTIONS& options,
                 const VBM_COMMAND& command, VBM_OUTPUT& output);
/// The same with the built-in deadlines and no interruption; `output` gets standard output.
int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_COMMAND& command, std::string& output);

/// Appends one traced run to "vbox_replay.txt" and "vbox_trace.txt" in the working directory
/// (the trace's output part holds standard output, then standard error), stamped with `now`
/// (wall-clock seconds) in local time. Files that cannot be opened are skipped silently.
void vbm_write_trace(double now, const std::string& command_line, const std::string& output,
                     int result);

/// Logs "Error in <item> for VM: <result>\nCommand:\n<line>\nOutput:\n<error text>": standard
/// error (standard output when standard error is empty), then "\nNotes:\n\n" and the notes
/// when there are any. What vbm_popen writes under a reporting policy, for callers that decide
/// after the run whether a failure is one.
void vbm_log_failure(const char* item, int result, const VBM_COMMAND& command,
                     const VBM_OUTPUT& output);

/// Runs `command` until it succeeds or the retries of `policy` are used up (see the top
/// comment). `output` is that of the last run. Under a reporting policy a final failure is
/// logged once as "Error in <item> for VM: <result>\nCommand:\n<line>\nOutput:\n<error text>"
/// (standard error, or standard output when standard error is empty, with the notes of the busy
/// codes). Returns 0 or the last run's result code.
int vbm_popen(VBM_PROCESS_RUNNER& runner, CLOCK& clock, const VBM_OPTIONS& options,
              const VBM_COMMAND& command, VBM_OUTPUT& output, const char* item,
              VBM_POLICY policy);
/// The same with the built-in deadlines and no interruption; `output` gets standard output.
int vbm_popen(VBM_PROCESS_RUNNER& runner, CLOCK& clock, const VBM_COMMAND& command,
              std::string& output, const char* item, VBM_POLICY policy);
