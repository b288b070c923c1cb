// Running a program: what to run, and once it has run, how it went. The interface of the
// seam's third part (support/env.h) and its real runner, system_process_runner().
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/// What one run of a program printed and how it ended.
struct PROCESS_OUTPUT {
  std::string out;       ///< standard output: what parsers read
  std::string err;       ///< standard error: the error text
  int exit_status = -1;  ///< the exit status; -1 when it did not exit by itself or never ran
  std::string notes;     ///< vbm_popen's notes on the busy codes met (empty: none)
  /// Standard output followed by standard error, as the trace files keep them.
  std::string both() const { return out + err; }
};

/// One run of a program: what to run and, once run() returns, how it went.
struct PROCESS_RUN {
  enum OUTCOME { EXITED, NOT_STARTED, TIMED_OUT, INTERRUPTED };

  std::vector<std::string> argv;
  /// The program's whole environment ("NAME=value"); none: keldrun's own.
  std::optional<std::vector<std::string>> environment;
  double deadline = 0;                ///< seconds; 0 means none
  std::function<bool()> interrupted;  ///< asked about ten times a second; empty: never

  OUTCOME outcome = NOT_STARTED;
  PROCESS_OUTPUT output;
  int error_number = 0;  ///< errno when the program could not be started
  double seconds = 0;    ///< how long the run took
};

/// Starts a program and collects what it prints.
class PROCESS_RUNNER {
 public:
  virtual ~PROCESS_RUNNER() = default;
  /// Runs run.argv[0], looked up on PATH, in a process group of its own, with standard input
  /// /dev/null; returns once it has exited (its output read up to then), or once it was
  /// killed and reaped at its deadline or on an interruption.
  virtual void run(PROCESS_RUN& run) = 0;
  /// Starts a copy of this process (fork): 0 in the copy, the copy's process id here, -1 (and
  /// errno) when none could be started. A runner of a test's own starts none (ENOSYS).
  virtual int fork_process() {
    errno = ENOSYS;
    return -1;
  }
};

/// The real runner: posix_spawnp, one pipe for each output stream (opened close-on-exec), a
/// wait on the monotonic clock. A run past its deadline or interrupted has its process group
/// killed and is reaped before run() returns.
PROCESS_RUNNER& system_process_runner();
