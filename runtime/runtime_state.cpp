/*
 * Defines the runtime's process-wide objects and the small functions that derive values from them.
 * Other parts reach the state through runtime_state, cirro_status and the accessors here, while
 * the slot lock object stays private to this unit. The init data record is the source for the
 * timer thread's copies: refresh_timer_copies moves three of its values into shared words, so it
 * has to run again after the record changes. The clock and runner pointers start on the default
 * seam and can be replaced, which is why log_prefix asks runtime_clock for the time.
 */
#include "runtime/runtime_state.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "records/init_data.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "support/whole_number.h"

RUNTIME_STATUS cirro_status;

namespace {

constexpr const char* kLockFile = "cirro_lockfile";

PATH_LOCK g_slot_lock;

std::mutex g_control_lock;

// The seam of the default instance: that of an application that hands in none
// (cirro_init_default, cirro_init_forked), and of the runtime before start-up.
ENV& default_env() {
  // Built on first use, because fresh_state needs it while runtime_state is being initialised,
  // before main runs.
  static ENV env(system_clock(), system_process_runner());
  return env;
}

RUNTIME_STATE fresh_state() {
  RUNTIME_STATE state;
  state.clock = &default_env().clock();
  state.runner = &default_env().runner();
  return state;
}

INIT_DATA& init_data_storage() {
  static INIT_DATA data;
  return data;
}

}  // namespace

RUNTIME_STATE runtime_state = fresh_state();

ENV& default_runtime_env() { return default_env(); }

RUNTIME_OPTIONS wrapper_runtime_options() {
  RUNTIME_OPTIONS o;
  o.owns_slot = 1;
  o.watch_client = 1;
  o.accept_control = 1;
  return o;
}

RUNTIME_OPTIONS default_runtime_options() {
  RUNTIME_OPTIONS o = wrapper_runtime_options();
  o.auto_status = 1;
  o.act_on_control = 1;
  return o;
}

RUNTIME_OPTIONS forked_runtime_options() {
  RUNTIME_OPTIONS o = default_runtime_options();
  o.fork_worker = 1;
  return o;
}

std::mutex& control_lock() { return g_control_lock; }

INIT_DATA& runtime_init_data() { return init_data_storage(); }

void refresh_timer_copies() {
  const INIT_DATA& d = init_data_storage();
  runtime_state.client_pid = d.client_pid;
  runtime_state.fraction_done_start = d.fraction_done_start;
  runtime_state.fraction_done_end = d.fraction_done_end;
}

CLOCK& runtime_clock() { return *runtime_state.clock; }

int checkpoint_interval(double checkpoint_period, int minimum) {
  // The period comes from the client's file: it may be beyond int, or not a number at all.
  int seconds = whole_number(checkpoint_period);
  // The order of these two steps matters: a period of 0 with a minimum of 60 gives 60, and the 300
  // applies only when raising to the minimum still leaves 0. A period of -5 with a minimum of 0
  // thus ends at 300.
  if (seconds < minimum) seconds = minimum;
  if (seconds == 0) seconds = 300;
  return seconds;
}

char* log_prefix(char* buf, int size) {
  if (!buf || size <= 0) return buf;
  size_t n = static_cast<size_t>(size);
  time_t t = static_cast<time_t>(runtime_clock().now());
  struct tm tm_buf;
  char when[64];
  if (t == static_cast<time_t>(-1)) {
    snprintf(buf, n, "%s", "time() failed");
  } else if (!localtime_r(&t, &tm_buf)) {
    snprintf(buf, n, "%s", "localtime() failed");
  } else if (!strftime(when, sizeof when, "%H:%M:%S", &tm_buf)) {
    snprintf(buf, n, "%s", "strftime() failed");
  } else if (snprintf(buf, n, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
    snprintf(buf, n, "%s", "sprintf() failed");
  }
  buf[n - 1] = 0;
  return buf;
}

int lock_runtime_slot() {
  // Drops an older error, so that errno read after a failure belongs to this attempt.
  errno = 0;
  int rc = g_slot_lock.lock(kLockFile);
  if (rc == 0) runtime_state.slot_locked = true;
  return rc;
}

void release_slot_lock_for_exit() {
  if (!runtime_state.options.owns_slot || !runtime_state.slot_locked) return;
  int rc = g_slot_lock.unlock(kLockFile);
  // Cleared even when the unlock failed, so a second call returns at once.
  runtime_state.slot_locked = false;
  if (rc) {
    char buf[256];
    fprintf(stderr, "%s Can't unlock lockfile (%d)\n", log_prefix(buf, sizeof buf), rc);
    perror("file unlock failed");
  }
}

void sample_cpu_usage() {
  struct rusage ru;
  // A failed call keeps the previous sample.
  if (getrusage(RUSAGE_SELF, &ru)) return;
  runtime_state.cpu_user_seconds =
      static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  runtime_state.cpu_system_seconds =
      static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() {
  if (!runtime_state.cpu_sampled_by_tick) {
    // No interval timer samples it: read it now (the whole process's times, whichever thread
    // asks).
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return 0;
    return static_cast<double>(ru.ru_utime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec) / 1e6 +
           static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  }
  return runtime_state.cpu_user_seconds + runtime_state.cpu_system_seconds;
}

void reset_runtime_state() {
  runtime_state = fresh_state();
  cirro_status = RUNTIME_STATUS();
  INIT_DATA& data = runtime_init_data();
  // Freed and set to null before clear, so the record never carries a dangling pointer; free
  // accepts null, so resetting twice works.
  free(data.project_preferences);
  data.project_preferences = nullptr;
  data.clear();
  // Runs last, so the copies match the cleared record and not the defaults of RUNTIME_STATE.
  refresh_timer_copies();
}
