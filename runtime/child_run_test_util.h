// Test helpers: most of the runtime is process-wide state and ends the process, so tests run
// it in a forked child inside a scratch slot directory (a TEST_DIR) and look at what the child
// leaves.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/clock.h"
#include "support/env.h"
#include "support/process_run.h"
#include "support/test_dir.h"

/// The real seam, for the tests that start the runtime's timer thread or its forked worker.
inline ENV& real_env() {
  static ENV env(system_clock(), system_process_runner());
  return env;
}

/// A seam of `clock` and the real runner (which forks for real).
struct CLOCK_ENV : ENV {
  explicit CLOCK_ENV(CLOCK& clock) : ENV(clock, system_process_runner()) {}
};

/// How a child ended: its exit status, or 1000 + the signal that killed it.
inline int child_result(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 1000 + WTERMSIG(wait_status);
  return -1;
}

/// Runs `body` in a forked child whose working directory is `dir`; the child ends with the
/// body's result unless the body ends it first. Returns child_result of its end.
inline int run_in_child(const std::string& dir, const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    if (chdir(dir.c_str()) == 0) rc = body();
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return child_result(status);
}

/// A minimal init data file.
inline std::string init_data_xml(const std::string& body) {
  return "<app_init_data>\n" + body + "</app_init_data>\n";
}
