// The runtime's lowest floor: its process-wide state as one object, the default instance
// (runtime_state), with what every floor above reads from it: the clock, the control lock,
// the init data, the message prefix, the checkpoint interval, the slot lock, the CPU time.
// The floors above, each including only what lies below it: the exit path (finish.h), the
// ticker (ticker.h: timer thread, channels, control messages), and on top the application's
// calls (status.h, trickle.h) and the start-up (runtime.h). The trickle and upload notices
// keep their own state (runtime/trickle.h).
//
// Words touched by both the timer thread and the application's thread are shared_word
// (relaxed atomics); the texts and the suspend decisions are guarded by the control lock.
#pragma once

#include <mutex>

#include "runtime/runtime_options.h"
#include "runtime/shared_word.h"
#include "runtime/status_record.h"

class CLOCK;
class ENV;
class PROCESS_RUNNER;
struct APP_SEGMENT;
struct INIT_DATA;

struct RUNTIME_STATE {
  RUNTIME_OPTIONS options;
  shared_word<bool> standalone{false};
  APP_SEGMENT* segment = nullptr;
  bool slot_locked = false;

  // Counters of the timer thread.
  shared_word<int> tick_count{0};
  shared_word<int> running_tick_count{0};
  shared_word<int> heartbeat_deadline{0};
  shared_word<int> seconds_to_checkpoint{0};
  shared_word<bool> checkpoint_due{false};
  bool checkpoint_in_progress = false;  // the application's thread only
  shared_word<int> min_checkpoint_interval{0};
  shared_word<int> critical_depth{0};
  shared_word<bool> suspend_pending{false};  // written under the control lock

  // CPU times (seconds) and progress.
  shared_word<double> initial_cpu_time{0};
  shared_word<double> current_cpu_time{0};
  shared_word<double> checkpoint_cpu_time{0};
  shared_word<double> fraction_done{-1};
  shared_word<double> bytes_sent{0};
  shared_word<double> bytes_received{0};
  shared_word<double> cpu_user_seconds{0};    // last sample, whole process
  shared_word<double> cpu_system_seconds{0};
  shared_word<bool> cpu_sampled_by_tick{false};  // the interval timer runs and samples them

  // Init data values the timer thread needs, refreshed by every load_init_data (the record
  // itself belongs to the application's thread).
  shared_word<int> client_pid{0};
  shared_word<double> fraction_done_start{0};
  shared_word<double> fraction_done_end{1};

  // Network.
  shared_word<int> want_network{0};
  shared_word<int> network_available{1};

  // Graphics addresses (texts under the control lock).
  char web_graphics_url[256] = {0};
  char remote_desktop_addr[256] = {0};
  shared_word<bool> web_graphics_url_pending{false};
  shared_word<bool> remote_desktop_addr_pending{false};

  shared_word<void (*)()> timer_callback{nullptr};

  // Finish sequence and requested exits.
  shared_word<bool> finishing{false};
  shared_word<bool> timer_done{false};
  shared_word<bool> worker_exit_requested{false};
  shared_word<int> worker_exit_status{0};

  /// The seam's parts behind the runtime's own waits, time stamps and forked worker: those
  /// handed in at start-up, before it those of the default instance (the real ones). Tests
  /// that drive the runtime's parts without starting it set a clock of their own here.
  CLOCK* clock = nullptr;
  PROCESS_RUNNER* runner = nullptr;
};

extern RUNTIME_STATE runtime_state;

/// The control lock: guards suspended / quit / abort / suspend-pending decisions and the
/// graphics texts between the timer thread and the application's thread.
std::mutex& control_lock();

/// The clock behind the runtime's own waits (slot lock retry, finish pause, held suspension),
/// the timer thread and the time stamps of its messages.
CLOCK& runtime_clock();

/// The runtime's own INIT_DATA.
INIT_DATA& runtime_init_data();

/// Releases "cirro_lockfile" when this process holds it (the exit path).
void release_slot_lock_for_exit();

/// Puts the state back as before start-up (a fresh RUNTIME_STATE on the default instance's
/// seam, status cleared, no init data). For tests that drive the runtime without starting it.
void reset_runtime_state();

/// The seam of the default instance (the real clock and runner): the runtime's before
/// start-up, and that of an application that hands in none (cirro_init_default).
ENV& default_runtime_env();

/// Copies what the timer thread needs of the runtime's INIT_DATA into the state.
void refresh_timer_copies();

/// Writes "HH:MM:SS (pid):" (no trailing blank) into buf, always terminated; returns buf.
char* log_prefix(char* buf, int size);

/// Whole seconds between checkpoints: the period truncated, raised to `minimum`, 300 if 0.
int checkpoint_interval(double checkpoint_period, int minimum);

/// Takes "cirro_lockfile" of the working directory for this process (slot_locked on
/// success). 0 or the lock's error (ERR_OPEN when the file cannot be opened; errno says why).
int lock_runtime_slot();

/// User + system seconds of the whole process from the last CPU sample.
double process_cpu_seconds();
/// Takes a CPU sample now (the tick handler does this every 0.1 s).
void sample_cpu_usage();
