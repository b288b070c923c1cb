// The status record the application reads, the timer thread that keeps it, and the status,
// checkpoint, critical-section, network and graphics operations.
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

// ---- status reports (return at once when standalone) ----

/// Explicit status message on status_out. 0 when sent or standalone; -103 while the channel
/// still holds an unread message.
int cirro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received);
/// cirro_report_status with other_pid 0 and no byte counts.
int cirro_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done);
/// For the automatic status message only.
int cirro_set_fraction_done(double fraction);
double cirro_get_fraction_done();
void cirro_set_bytes_transferred(double sent, double received);
/// The current CPU time as last computed. Always 0.
int cirro_current_cpu_time(double& cpu_time);
/// Running (not suspended) ticks times 0.1.
double cirro_running_seconds();
int cirro_copy_status(RUNTIME_STATUS& out);

/// Reads the client's heartbeat and control channels now, in the caller's thread, and applies
/// what waits there as the timer thread would. Only without act_on_control (with it, the
/// runtime acts on the messages itself); does nothing once the timer thread has finished.
void cirro_read_client_messages();

// ---- checkpoints and critical sections (application thread) ----

// An application asks cirro_checkpoint_due as often as it likes; asking changes nothing. When
// it takes a checkpoint, it calls cirro_begin_checkpoint first and cirro_checkpoint_done
// after: in between the checkpoint is one critical section, so that a suspension or an exit
// the runtime acts on itself waits for it. A due that is not acted on leaves nothing behind.

/// 1 when a checkpoint is due (the client's period has passed since the last
/// cirro_checkpoint_done), else 0.
int cirro_checkpoint_due();
/// A checkpoint starts: enters its critical section (once, however often called before
/// cirro_checkpoint_done). Always 0.
int cirro_begin_checkpoint();
/// Records the checkpoint CPU time, restarts the countdown, and leaves the checkpoint's
/// critical section when cirro_begin_checkpoint entered one.
int cirro_checkpoint_done();
int cirro_set_min_checkpoint_interval(int seconds);
void cirro_enter_critical_section();
/// Back at depth 0 with act_on_control: ends the process on quit/abort/dead client, carries out
/// a suspension that arrived inside the section.
void cirro_leave_critical_section();

// ---- network and graphics ----

void cirro_want_network();
/// 0 when the network is available, else 1.
int cirro_network_check();
void cirro_network_finished();
/// Stored (at most 255 characters) and sent on graphics_out when that channel is free.
void cirro_set_web_graphics_url(const char* url);
void cirro_set_remote_desktop_addr(const char* addr);
/// Called once a second in the timer thread.
void cirro_set_timer_callback(void (*callback)());

/// Writes "graphics_status.xml" in the slot directory. Always 0.
int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
/// Reads it back: 0, -108 (missing), -112 (not a graphics status or cut short).
int read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                         double& fraction_done, RUNTIME_STATUS& status);

// ---- the runtime's own machinery (start-up, exit path, tests) ----

class Clock;
class TICK_SCHEDULE;

/// Starts the timer thread (32 KiB stack) on the runtime's clock. 0 or the pthread_create
/// error.
int start_timer_thread();
/// One wake of the timer thread, the whole of its loop: sleeps on `clock` until the
/// schedule's next wake, then runs the ticks that have passed. False once the thread must
/// stop for good.
bool timer_wake(TICK_SCHEDULE& schedule, Clock& clock);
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
/// User + system seconds of the whole process from the last CPU sample.
double process_cpu_seconds();
/// Takes a CPU sample now (the tick handler does this every 0.1 s).
void sample_cpu_usage();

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
