#include "runtime/ticker.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/app_segment.h"
#include "runtime/exit_statuses.h"
#include "runtime/finish.h"
#include "runtime/procinfo.h"
#include "runtime/runtime_state.h"
#include "runtime/stop_signals.h"
#include "runtime/trickle.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/util.h"
#include "support/xml_reader.h"

namespace {

constexpr int kHeartbeatTicks = 300;

// The timer thread's stack. Sanitizer builds need far deeper frames than the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kTimerStackSize = 1024 * 1024;
#else
constexpr size_t kTimerStackSize = 32 * 1024;
#endif

// Reads the number right after `tag` into `field` when it is a finite, representable value.
void read_heartbeat_number(const char* message, const char* tag, shared_word<double>& field) {
  const char* p = strstr(message, tag);
  if (!p) return;
  errno = 0;
  double value = strtod(p + strlen(tag), nullptr);
  if (errno == 0 && is_finite(value)) field = value;
}

// One reader of the client's channels at a time: the timer thread, or an application that
// reads them itself before it looks at the status record (cirro_read_client_messages).
std::mutex g_channel_lock;

// Without act_on_control it wakes once a second, not ten times: the ticks that passed
// meanwhile are run together, so every count in ticks (the heartbeat limit, running seconds,
// the once-a-second work) keeps its meaning while the process is woken nine times a second
// less. A runtime that acts on the messages itself keeps its tenth of a second.
// The thread's clock is handed to it at its start: a test may change the runtime's clock
// for the application's thread afterwards.
void* timer_thread_main(void* clock) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  CLOCK& on = *static_cast<CLOCK*>(clock);
  TICK_SCHEDULE schedule(on.monotonic(), runtime_state.options.act_on_control ? 1 : 10);
  while (timer_wake(schedule, on)) {
  }
  return nullptr;
}

void send_graphics_messages(APP_SEGMENT* seg) {
  char msg[STATUS_BUFFER_SIZE];
  if (runtime_state.web_graphics_url_pending && !seg->graphics_out.has_message()) {
    {
      std::lock_guard<std::mutex> lock(control_lock());
      snprintf(msg, sizeof msg, "<web_graphics_url>%s</web_graphics_url>",
               runtime_state.web_graphics_url);
    }
    seg->graphics_out.send(msg);
    runtime_state.web_graphics_url_pending = false;
  }
  if (runtime_state.remote_desktop_addr_pending && !seg->graphics_out.has_message()) {
    {
      std::lock_guard<std::mutex> lock(control_lock());
      snprintf(msg, sizeof msg, "<remote_desktop_addr>%s</remote_desktop_addr>",
               runtime_state.remote_desktop_addr);
    }
    seg->graphics_out.send(msg);
    runtime_state.remote_desktop_addr_pending = false;
  }
}

}  // namespace

bool apply_stop_signals() { return take_stop_signals() ? handle_control_message("<quit/>") : true; }

bool read_client_channels(bool trickle_in) {
  // A stop signal is a quit of the client's, in standalone mode too.
  if (!apply_stop_signals()) return false;
  APP_SEGMENT* seg = runtime_state.segment;
  if (!seg) return true;
  const RUNTIME_OPTIONS& opt = runtime_state.options;
  std::lock_guard<std::mutex> lock(g_channel_lock);
  char msg[MSG_CHANNEL_RECEIVE_SIZE];
  if (opt.watch_client) read_heartbeat_channel();
  if (trickle_in && trickle_in_reading_enabled() && seg->trickle_in.receive(msg)) {
    handle_trickle_in_message(msg);
  }
  if (opt.accept_control && seg->control_in.receive(msg)) {
    if (!handle_control_message(msg)) return false;
  }
  return true;
}

void append_status_piece(char* buf, const char* format, double value) {
  char piece[256];
  snprintf(piece, sizeof piece, format, value);
  append_string_bounded(buf, piece, STATUS_BUFFER_SIZE);
}

// ---- when the timer thread wakes ----

double TICK_SCHEDULE::next_wake() const {
  return start_ + static_cast<double>((ticks_done_ / ticks_per_wake_ + 1) * ticks_per_wake_) / 10;
}

int TICK_SCHEDULE::ticks_due(double now) {
  double passed_seconds = now - start_;
  if (!(passed_seconds > 0)) return 0;
  // A hair over the rounding error, so that a wake at exactly a whole second counts it.
  long passed = static_cast<long>(passed_seconds * 10 + 1e-6);
  long n = passed - ticks_done_;
  if (n <= 0) return 0;
  ticks_done_ = passed;
  return n > kMaxCatchUp ? kMaxCatchUp : static_cast<int>(n);
}

// ---- timer thread ----

int start_timer_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = kTimerStackSize;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  // The thread starts with SIGALRM blocked, so the tick never lands in it, not even before it
  // has set its own mask.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, timer_thread_main, &runtime_clock());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc) {
    char buf[256];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", log_prefix(buf, sizeof buf),
            rc);
    return rc;
  }
  pthread_detach(thread);
  return 0;
}

bool timer_wake(TICK_SCHEDULE& schedule, CLOCK& clock) {
  clock.sleep_until(schedule.next_wake());
  for (int n = schedule.ticks_due(clock.monotonic()); n > 0; --n) {
    if (!timer_tick()) return false;
  }
  return true;
}

bool timer_tick() {
  if (runtime_state.timer_done) return true;
  const RUNTIME_OPTIONS& opt = runtime_state.options;
  if (runtime_state.finishing) {
    if (opt.auto_status) {
      runtime_state.current_cpu_time = process_cpu_seconds() + runtime_state.initial_cpu_time;
      send_auto_status();
    }
    runtime_state.timer_done = true;
    return true;
  }

  int tick = runtime_state.tick_count.add(1);
  if (!cirro_status.suspended) runtime_state.running_tick_count.add(1);

  APP_SEGMENT* seg = runtime_state.segment;
  if (!read_client_channels(true)) return false;

  if (tick % 10) return true;

  // Once a second.
  cycle_output_files();  // stderr.txt past its 2 MiB moves to stderr.old
  if (!runtime_state.checkpoint_due) {
    if (runtime_state.seconds_to_checkpoint.add(-1) <= 0) runtime_state.checkpoint_due = true;
  }
  if (opt.watch_client && client_is_dead()) {
    char buf[256];
    fprintf(stderr, "%s timer handler: client dead, exiting\n", log_prefix(buf, sizeof buf));
    if (opt.act_on_control && runtime_state.critical_depth == 0) {
      request_worker_exit(0);
      return false;
    }
    cirro_status.no_heartbeat = 1;
  }
  if (opt.auto_status && !cirro_status.suspended) {
    runtime_state.current_cpu_time = process_cpu_seconds() + runtime_state.initial_cpu_time;
    send_auto_status();
  }
  if (!runtime_state.standalone && seg) {
    send_trickle_notices([seg](const char* text) { return seg->trickle_out.send(text); });
  }
  if (void (*callback)() = runtime_state.timer_callback) callback();
  if (seg) send_graphics_messages(seg);
  return true;
}

bool handle_control_message(const char* msg) {
  const RUNTIME_OPTIONS& opt = runtime_state.options;
  const bool act = opt.act_on_control != 0;
  std::unique_lock<std::mutex> lock(control_lock());
  if (strstr(msg, "<suspend/>")) {
    if (act) {
      if (runtime_state.critical_depth > 0) {
        runtime_state.suspend_pending = true;
      } else {
        cirro_status.suspended = 1;
        runtime_state.suspend_pending = false;
        if (opt.control_descendants) suspend_worker(false);
      }
    } else {
      cirro_status.suspended = 1;
    }
  }
  if (strstr(msg, "<resume/>")) {
    if (act) {
      if (cirro_status.suspended) {
        if (opt.control_descendants) suspend_descendants(true);
      } else if (runtime_state.suspend_pending) {
        runtime_state.suspend_pending = false;
      }
    }
    cirro_status.suspended = 0;
  }
  if (cirro_status.quit_request || strstr(msg, "<quit/>")) {
    cirro_status.quit_request = 1;
    if (runtime_state.critical_depth == 0 && act) {
      lock.unlock();
      request_worker_exit(0);
      return false;
    }
  }
  if (cirro_status.abort_request || strstr(msg, "<abort/>")) {
    cirro_status.abort_request = 1;
    if (runtime_state.critical_depth == 0 && act) {
      lock.unlock();
      request_worker_exit(STATUS_ABORTED);
      return false;
    }
  }
  if (strstr(msg, "<reread_app_info/>")) cirro_status.reread_app_info = 1;
  if (strstr(msg, "<network_available/>")) runtime_state.network_available = 1;
  return true;
}

void read_heartbeat_channel() {
  APP_SEGMENT* seg = runtime_state.segment;
  char msg[MSG_CHANNEL_RECEIVE_SIZE];
  if (seg && seg->heartbeat_in.receive(msg)) handle_heartbeat_message(msg);
}

void handle_heartbeat_message(const char* msg) {
  cirro_status.network_suspended = 0;
  if (strstr(msg, "<heartbeat/>")) {
    runtime_state.heartbeat_deadline = runtime_state.tick_count + kHeartbeatTicks;
  }
  read_heartbeat_number(msg, "<wss>", cirro_status.wss);
  read_heartbeat_number(msg, "<max_wss>", cirro_status.max_wss);
  bool suspend_network = false;
  if (parse_line_bool(msg, "suspend_network", suspend_network)) {
    cirro_status.network_suspended = suspend_network ? 1 : 0;
  }
}

bool client_is_dead() {
  char buf[256];
  int tick = runtime_state.tick_count;
  if (int pid = runtime_state.client_pid) {
    if (tick % 100 == 0 && kill(pid, 0) == -1 && errno == ESRCH) {
      fprintf(stderr, "%s CIRRO client no longer exists - exiting\n", log_prefix(buf, sizeof buf));
      return true;
    }
    return false;
  }
  if (tick > runtime_state.heartbeat_deadline) {
    fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
            log_prefix(buf, sizeof buf));
    return true;
  }
  return false;
}

void send_auto_status() {
  APP_SEGMENT* seg = runtime_state.segment;
  if (!seg) return;
  char msg[STATUS_BUFFER_SIZE];
  snprintf(msg, sizeof msg,
           "<current_cpu_time>%e</current_cpu_time>\n"
           "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
           runtime_state.current_cpu_time.load(), runtime_state.checkpoint_cpu_time.load());
  if (runtime_state.want_network) {
    append_string_bounded(msg, "<want_network>1</want_network>\n", sizeof msg);
  }
  double fd = runtime_state.fraction_done;
  if (fd >= 0) {
    double start = runtime_state.fraction_done_start;
    double end = runtime_state.fraction_done_end;
    append_status_piece(msg, "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
  }
  if (double sent = runtime_state.bytes_sent) {
    append_status_piece(msg, "<bytes_sent>%f</bytes_sent>\n", sent);
  }
  if (double received = runtime_state.bytes_received) {
    append_status_piece(msg, "<bytes_received>%f</bytes_received>\n", received);
  }
  seg->status_out.send(msg);  // a full channel drops it; the next follows a second later
}

void request_worker_exit(int status) {
  runtime_state.worker_exit_status = status;
  runtime_state.worker_exit_requested = true;
}

void suspend_worker(bool wait) {
  if (runtime_state.options.control_descendants) suspend_descendants(false);
  if (!wait) return;
  while (cirro_status.suspended) runtime_clock().sleep(1);
}

void on_worker_tick(int) {
  sample_cpu_usage();
  if (runtime_state.worker_exit_requested) {
    exit_runtime_from_tick(runtime_state.worker_exit_status);
  }
  if (runtime_state.options.act_on_control) {
    // A quit, abort or lost client while held ends the process: no resume will come first.
    while (cirro_status.suspended && runtime_state.critical_depth == 0) {
      runtime_clock().sleep(1);
      if (runtime_state.worker_exit_requested) {
        exit_runtime_from_tick(runtime_state.worker_exit_status);
      }
    }
  }
}
