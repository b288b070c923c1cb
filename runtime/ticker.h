// The ticker, the runtime's floor above the exit path: the timer thread that keeps the status
// record, and what it does with the client's channels and messages.
//
// The timer thread keeps time in ticks of 0.1 s: it reads the heartbeat, trickle-in and control
// channels, and once a second counts down to the next checkpoint, watches for a dead client,
// sends the automatic status (when on), trickle/upload notices and graphics addresses, and
// calls the timer callback. With act_on_control the runtime acts on the client's messages
// itself: the thread wakes every tick, and SIGALRM every 0.1 s runs on_worker_tick in the
// application's thread (to hold or end it). Without, the application acts (keldrun): the
// thread wakes once a second and runs the ticks that passed, no signal interrupts the
// application, and the CPU time is read when asked; an application that reads the status
// record once a second calls cirro_read_client_messages first, so that it acts on every
// message within that second.
#pragma once

#include "runtime/status_record.h"

class CLOCK;
class TICK_SCHEDULE;

/// The size of a status message's text.
constexpr int STATUS_BUFFER_SIZE = 1024;
/// Appends a formatted piece to a status text, cut at STATUS_BUFFER_SIZE.
void append_status_piece(char* buf, const char* format, double value);

/// Reads the heartbeat and control channels (and trickle-in when `trickle_in`), after the
/// noted stop signals. False when a message asked the worker to exit.
bool read_client_channels(bool trickle_in);
/// The noted stop signals (take_stop_signals), a SIGTERM or SIGINT handled as the client's
/// <quit/>. False when that quit asked the process to end (the runtime acts on control
/// messages itself).
bool apply_stop_signals();

/// Starts the timer thread (32 KiB stack) on the runtime's clock. 0 or the pthread_create
/// error.
int start_timer_thread();
/// One wake of the timer thread, the whole of its loop: sleeps on `clock` until the
/// schedule's next wake, then runs the ticks that have passed. False once the thread must
/// stop for good.
bool timer_wake(TICK_SCHEDULE& schedule, CLOCK& clock);
/// One 0.1 s pass of the timer thread (everything but the sleep). False once the thread must
/// stop for good (a requested worker exit).
bool timer_tick();
/// The SIGALRM handler: CPU sample, requested exits, holding a suspended application thread.
void on_worker_tick(int signal_number);
/// Reads one heartbeat message if one is waiting and applies it.
void read_heartbeat_channel();
void handle_heartbeat_message(const char* message);
/// Applies one control message (takes the control lock).
/// False when it asked the worker to exit (the timer thread then ends).
bool handle_control_message(const char* message);
/// True when the client is gone (client pid test every 10 s, else the heartbeat deadline).
bool client_is_dead();
void send_auto_status();
/// Asks the application's thread to exit with `status` at its next tick.
void request_worker_exit(int status);
/// Stops descendants (control_descendants); with `wait`, holds until resumed.
void suspend_worker(bool wait);

/// When the timer thread wakes and how many ticks it then runs, on the monotonic clock: it wakes every `ticks_per_wake` ticks after `start` (10: each whole
/// second) and catches up every tick that has passed (at most kMaxCatchUp at once: after a
/// longer stall the rest are dropped).
class TICK_SCHEDULE {
 public:
  static constexpr int kMaxCatchUp = 600;
  TICK_SCHEDULE(double start, int ticks_per_wake)
      : start_(start), ticks_per_wake_(ticks_per_wake > 0 ? ticks_per_wake : 1) {}
  /// The time of the next wake: the first wake time after the ticks already run.
  double next_wake() const;
  /// The number of ticks to run now (0 when none has passed); they count as run.
  int ticks_due(double now);

 private:
  double start_;
  int ticks_per_wake_;
  long ticks_done_ = 0;
};
