/*
 * Runs VBoxManage through the runner it is given, turns each run into one result code and repeats
 * the runs that are worth it. vbm_run_once prepares arguments, environment, deadline and
 * interruption test, then maps the outcome to a code. vbm_popen loops around it: it traces the
 * run, notes the busy codes, decides whether to go on and waits by the given clock. Output is
 * replaced by each run, so notes are gathered separately and attached at the end. The trace files
 * are opened and closed for every run.
 */
#include "vm/vbm_runner.h"

#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/clock.h"
#include "support/errors.h"
#include "support/log.h"

// The process's own environment; it is read to build the child's copy and is not changed.
extern char** environ;

// ---- the child's environment ---------------------------------------------------------------

std::vector<std::string> vbm_child_environment(char** environment, const std::string& locale) {
  std::vector<std::string> env;
  for (char** e = environment; e && *e; ++e) {
    // The "=" is part of the comparison, so a variable whose name merely begins with LANGUAGE or
    // LC_ALL is kept. Both are taken out because LC_ALL is set anew below and LANGUAGE could still
    // select translated messages.
    if (std::strncmp(*e, "LANGUAGE=", 9) == 0 || std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.push_back(*e);
  }
  env.push_back("LC_ALL=" + locale);
  return env;
}

const std::string& vbm_locale() {
  // Worked out once per process. newlocale only tries whether the locale can be loaded; it does
  // not switch the locale of keldrun itself.
  static const std::string locale = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
    if (!l) return std::string("C");
    freelocale(l);
    return std::string("C.UTF-8");
  }();
  return locale;
}

namespace {

bool only_blanks(const std::string& text) {
  // True for an empty string as well, so no output at all and mere line ends are treated alike.
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// ---- one run, trace, retries ---------------------------------------------------------------

int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_OPTIONS& options,
                 const VBM_COMMAND& command, VBM_OUTPUT& output) {
  VBM_PROCESS_RUN run;
  run.argv = command.arguments();
  run.environment = vbm_child_environment(environ, vbm_locale());
  VBM_KIND kind = command.kind();
  run.deadline = options.deadlines.for_kind(kind);
  // For any other command the test stays unset, so a client's stop cannot cut it off halfway.
  if (command.interruptible()) run.interrupted = options.interrupted;
  runner.run(run);
  // Copied before the outcome is examined, so a run that timed out or was interrupted still hands
  // over what it had printed.
  output = run.output;

  switch (run.outcome) {
    case VBM_PROCESS_RUN::NOT_STARTED:
      log_message("vbm_popen popen failed! (%d).", run.error_number);
      output = VBM_OUTPUT();
      return ERR_FOPEN;
    case VBM_PROCESS_RUN::TIMED_OUT:
      log_message("VBoxManage did not end within %g seconds and was stopped: %s", run.deadline,
                  command.command_line().c_str());
      return ERR_TIMEOUT;
    case VBM_PROCESS_RUN::INTERRUPTED:
      log_message("VBoxManage was stopped after %.1f seconds to act on the client's request: %s",
                  run.seconds, command.command_line().c_str());
      return ERR_VBM_INTERRUPTED;
    case VBM_PROCESS_RUN::EXITED:
      break;
  }
  // Only a run that ended by itself gets here; the other outcomes have no exit status to judge.
  int result = vbm_read_result(output, command.subcommand() == "startvm");
  // A read answers on standard output; an operation may print only its progress.
  if (result == 0 && command.expects_output() &&
      only_blanks(command.kind() == VBM_KIND::QUERY ? output.out : output.both())) {
    // Success without the expected text becomes a busy code, which makes vbm_popen ask again. For
    // a query, text on standard error does not count as an answer.
    result = ERR_VBM_EMPTY_ANSWER;
  }
  return result;
}

int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_COMMAND& command, std::string& output) {
  VBM_OUTPUT full;
  // The default options carry no interruption test. Standard error is dropped, so the caller has
  // only the code to explain a failure.
  int rc = vbm_run_once(runner, VBM_OPTIONS(), command, full);
  output = full.out;
  return rc;
}

void vbm_write_trace(double now, const std::string& command_line, const std::string& output,
                     int result) {
  // The two files are independent: if this one cannot be opened, the trace is still written.
  FILE* replay = std::fopen("vbox_replay.txt", "a");
  if (replay) {
    std::fprintf(replay, "%s\n", command_line.c_str());
    std::fclose(replay);
  }

  char stamp[256];
  time_t when = static_cast<time_t>(now);
  struct tm local;
  localtime_r(&when, &local);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  FILE* trace = std::fopen("vbox_trace.txt", "a");
  if (!trace) return;
  std::fprintf(trace, "%s (%d): ", stamp, (int)getpid());
  std::fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n", command_line.c_str(), result);
  // Written by length and not as a format, so percent signs and zero bytes in the output come
  // through unchanged.
  std::fwrite(output.data(), 1, output.size(), trace);
  std::fputc('\n', trace);
  std::fclose(trace);
}

namespace {

// Sleeps `seconds`; a query's wait ends early (false) when the interruption test says so.
bool wait_before_retry(CLOCK& clock, double seconds, const std::function<bool()>* interrupted) {
  // An empty std::function must not be called, so it is treated like a missing test and the wait
  // is a single sleep.
  if (!interrupted || !*interrupted) {
    clock.sleep(seconds);
    return true;
  }
  double until = clock.deadline_after(seconds);
  for (;;) {
    // Asked before the time left is looked at, so a stop that arrives during the last slice still
    // counts. A wait of 1 s is cut into slices of at most 0.25 s, which bounds how long a stop
    // goes unnoticed.
    if ((*interrupted)()) return false;
    double left = clock.seconds_left(until);
    if (left <= 0) return true;
    clock.sleep(left < 0.25 ? left : 0.25);
  }
}

// Adds the note of a session lock or an unreachable service to `notes`, once each.
void note_busy_code(int result, std::string& notes) {
  // Called after each failed run with the same notes, so the search for the opening words keeps
  // six locked runs from adding six copies.
  if (result == VBOX_E_INVALID_OBJECT_STATE_BUSY &&
      notes.find("Another VirtualBox management") == std::string::npos) {
    notes += "Another VirtualBox management application has locked the session for\n";
    notes += "this VM. CIRRO cannot properly monitor this VM\n";
    notes += "and so this job will be aborted.\n\n";
  }
  if (vbm_is_service_down(result) &&
      notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
    notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
    notes += "be reinstalled.\n\n";
  }
}

}  // namespace

int vbm_popen(VBM_PROCESS_RUNNER& runner, CLOCK& clock, const VBM_OPTIONS& options,
              const VBM_COMMAND& command, VBM_OUTPUT& output, const char* item,
              VBM_POLICY policy) {
  int result = 0;
  int retry_count = 0;
  // With busy answers only, the waits are 1, 2, 4, 8 and 16 s, which makes six runs. Only a busy
  // answer after the first retry doubles the delay; other failures reuse the present one.
  double retry_delay = 1.0;
  std::string notes;
  bool lock_wait_logged = false;
  const std::string line = command.command_line();
  const bool query = command.kind() == VBM_KIND::QUERY;

  for (;;) {
    result = vbm_run_once(runner, options, command, output);
    // Before any exit from the loop, so the last run and the failed ones are traced as well.
    if (policy.trace) vbm_write_trace(clock.now(), line, output.both(), result);
    if (result == 0) break;
    // One deadline per call: a hung VBoxManage is not started again and again. An interrupted
    // query leaves at once, so that keldrun can act on what the client asked.
    if (result == ERR_TIMEOUT || result == ERR_VBM_INTERRUPTED) break;

    bool busy = vbm_is_busy(result);
    // Before the decision to stop, so that the final failure's note is included.
    note_busy_code(result, notes);
    if (busy && retry_count) retry_delay *= 2;
    if (!policy.retry_all && !busy) break;

    // Right after a stop VirtualBox may keep the VM's session lock for a while: a command that
    // needs the lock waits it out.
    bool lock_wait = result == VBOX_E_INVALID_OBJECT_STATE_BUSY && !query &&
                     options.lock_wait_until > 0 && !clock.deadline_passed(options.lock_wait_until);
    if (retry_count > 4 && !lock_wait) break;
    if (retry_count > 4 && !lock_wait_logged) {
      log_message("The VM's session is still locked; waiting up to %d more seconds for "
                  "VirtualBox to release it.",
                  (int)(clock.seconds_left(options.lock_wait_until) + 0.5));
      lock_wait_logged = true;
    }
    // Matters for the long lock wait, where the delay would otherwise go on doubling to 32 s and
    // more.
    if (retry_delay > 16) retry_delay = 16;
    ++retry_count;
    if (!wait_before_retry(clock, retry_delay,
                           command.interruptible() ? &options.interrupted : nullptr)) {
      // The stop came between two runs, so it replaces the code of the last run while that run's
      // output is kept.
      result = ERR_VBM_INTERRUPTED;
      break;
    }
  }

  // Done on success too, so a caller can see that a command got through only after a lock or a
  // lost service.
  output.notes = notes;
  if (result != 0 && policy.report_failure) vbm_log_failure(item, result, command, output);
  return result;
}

void vbm_log_failure(const char* item, int result, const VBM_COMMAND& command,
                     const VBM_OUTPUT& output) {
  // One stream is shown, not both; standard output is used when the error text is empty, as with a
  // listing that fails with its message there.
  std::string shown = output.err.empty() ? output.out : output.err;
  if (!output.notes.empty()) {
    shown += "\nNotes:\n\n";
    shown += output.notes;
  }
  log_message("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
              command.command_line().c_str(), shown.c_str());
}

int vbm_popen(VBM_PROCESS_RUNNER& runner, CLOCK& clock, const VBM_COMMAND& command,
              std::string& output, const char* item, VBM_POLICY policy) {
  VBM_OUTPUT full;
  // The default options leave lock_wait_until at 0, so a session lock ends after the usual six
  // runs. Any failure message is logged inside this call, before standard error and the notes are
  // dropped.
  int rc = vbm_popen(runner, clock, VBM_OPTIONS(), command, full, item, policy);
  output = full.out;
  return rc;
}
