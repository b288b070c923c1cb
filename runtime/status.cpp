#include "runtime/status.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "records/init_data.h"
#include "runtime/app_segment.h"
#include "runtime/exit_statuses.h"
#include "runtime/finish.h"
#include "runtime/procinfo.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/stop_signals.h"
#include "runtime/trickle.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text_stream.h"
#include "support/util.h"
#include "support/xml_reader.h"

namespace {

constexpr int kHeartbeatTicks = 300;
constexpr int kStatusBufferSize = 1024;
constexpr const char* kGraphicsStatusFile = "graphics_status.xml";

// The timer thread's stack. Sanitizer builds need far deeper frames than the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kTimerStackSize = 1024 * 1024;
#else
constexpr size_t kTimerStackSize = 32 * 1024;
#endif

// Appends a formatted piece to a status text, cut at the buffer's end.
void append_piece(char* buf, const char* format, double value) {
  char piece[256];
  snprintf(piece, sizeof piece, format, value);
  append_string_bounded(buf, piece, kStatusBufferSize);
}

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
  Clock& on = *static_cast<Clock*>(clock);
  TICK_SCHEDULE schedule(on.monotonic(), runtime_state.options.act_on_control ? 1 : 10);
  while (timer_wake(schedule, on)) {
  }
  return nullptr;
}

// The heartbeat and control channels (and trickle-in for the timer thread). False when a
// control message asked the worker to exit.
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

void send_graphics_messages(APP_SEGMENT* seg) {
  char msg[kStatusBufferSize];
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

// The control lock as the application's thread takes it: with the tick blocked. A tick that
// holds the suspended thread while that thread owns the lock would keep the timer thread from
// ever handling the resume.
class APP_CONTROL_LOCK {
 public:
  APP_CONTROL_LOCK() {
    sigset_t tick;
    sigemptyset(&tick);
    sigaddset(&tick, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &tick, &saved_mask_);
    control_lock().lock();
  }
  ~APP_CONTROL_LOCK() { unlock(); }
  APP_CONTROL_LOCK(const APP_CONTROL_LOCK&) = delete;
  APP_CONTROL_LOCK& operator=(const APP_CONTROL_LOCK&) = delete;
  void unlock() {
    if (!locked_) return;
    locked_ = false;
    control_lock().unlock();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

 private:
  sigset_t saved_mask_;
  bool locked_ = true;
};

void set_graphics_text(char* field, shared_word<bool>& pending, const char* text) {
  if (runtime_state.standalone) return;
  APP_CONTROL_LOCK lock;
  copy_string_bounded(field, text ? text : "", 256);
  pending = true;
}

}  // namespace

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

void cirro_read_client_messages() {
  if (runtime_state.options.act_on_control || runtime_state.timer_done) return;
  // With the tick blocked, as the control lock is taken in this thread (APP_CONTROL_LOCK).
  sigset_t tick, saved;
  sigemptyset(&tick);
  sigaddset(&tick, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &tick, &saved);
  read_client_channels(false);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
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

bool timer_wake(TICK_SCHEDULE& schedule, Clock& clock) {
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
  char msg[kStatusBufferSize];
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
    append_piece(msg, "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
  }
  if (double sent = runtime_state.bytes_sent) {
    append_piece(msg, "<bytes_sent>%f</bytes_sent>\n", sent);
  }
  if (double received = runtime_state.bytes_received) {
    append_piece(msg, "<bytes_received>%f</bytes_received>\n", received);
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

// ---- status reports ----

int cirro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received) {
  APP_SEGMENT* seg = runtime_state.segment;
  if (runtime_state.standalone || !seg) return 0;
  char msg[kStatusBufferSize];
  snprintf(msg, sizeof msg,
           "<current_cpu_time>%e</current_cpu_time>\n"
           "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           cpu_time, checkpoint_cpu_time, fraction_done);
  if (other_pid) {
    char piece[64];
    snprintf(piece, sizeof piece, "<other_pid>%d</other_pid>\n", other_pid);
    append_string_bounded(msg, piece, sizeof msg);
  }
  if (bytes_sent != 0) append_piece(msg, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received != 0) {
    append_piece(msg, "<bytes_received>%f</bytes_received>\n", bytes_received);
  }
  return seg->status_out.send(msg) ? 0 : ERR_WRITE;
}

int cirro_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return cirro_report_status(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int cirro_set_fraction_done(double fraction) {
  runtime_state.fraction_done = fraction;
  return 0;
}

double cirro_get_fraction_done() { return runtime_state.fraction_done; }

void cirro_set_bytes_transferred(double sent, double received) {
  runtime_state.bytes_sent = sent;
  runtime_state.bytes_received = received;
}

int cirro_current_cpu_time(double& cpu_time) {
  cpu_time = runtime_state.current_cpu_time;
  return 0;
}

double cirro_running_seconds() { return runtime_state.running_tick_count * 0.1; }

int cirro_copy_status(RUNTIME_STATUS& out) {
  out = cirro_status;
  return 0;
}

// ---- checkpoints and critical sections ----

int cirro_checkpoint_due() { return runtime_state.checkpoint_due ? 1 : 0; }

int cirro_begin_checkpoint() {
  if (runtime_state.checkpoint_in_progress) return 0;
  runtime_state.checkpoint_in_progress = true;
  cirro_enter_critical_section();
  return 0;
}

int cirro_checkpoint_done() {
  const INIT_DATA& data = runtime_init_data();
  double cpu = process_cpu_seconds() + data.wu_cpu_time;
  runtime_state.current_cpu_time = cpu;
  runtime_state.checkpoint_cpu_time = cpu;
  runtime_state.seconds_to_checkpoint =
      checkpoint_interval(data.checkpoint_period, runtime_state.min_checkpoint_interval);
  runtime_state.checkpoint_due = false;
  if (runtime_state.checkpoint_in_progress) {
    runtime_state.checkpoint_in_progress = false;
    cirro_leave_critical_section();
  }
  return 0;
}

int cirro_set_min_checkpoint_interval(int seconds) {
  runtime_state.min_checkpoint_interval = seconds;
  if (runtime_state.seconds_to_checkpoint < seconds) runtime_state.seconds_to_checkpoint = seconds;
  return 0;
}

void cirro_enter_critical_section() { runtime_state.critical_depth.add(1); }

void cirro_leave_critical_section() {
  int depth = runtime_state.critical_depth - 1;
  if (depth < 0) depth = 0;
  runtime_state.critical_depth = depth;
  if (depth != 0 || !runtime_state.options.act_on_control) return;
  if (cirro_status.no_heartbeat || cirro_status.quit_request) exit_runtime(0);
  if (cirro_status.abort_request) exit_runtime(STATUS_ABORTED);
  APP_CONTROL_LOCK lock;
  if (runtime_state.suspend_pending) {
    runtime_state.suspend_pending = false;
    cirro_status.suspended = 1;
    lock.unlock();
    suspend_worker(true);
  }
}

// ---- network and graphics ----

void cirro_want_network() {
  runtime_state.want_network = 1;
  runtime_state.network_available = 0;
}

int cirro_network_check() { return runtime_state.network_available ? 0 : 1; }

void cirro_network_finished() { runtime_state.want_network = 0; }

void cirro_set_web_graphics_url(const char* url) {
  set_graphics_text(runtime_state.web_graphics_url, runtime_state.web_graphics_url_pending, url);
}

void cirro_set_remote_desktop_addr(const char* addr) {
  set_graphics_text(runtime_state.remote_desktop_addr, runtime_state.remote_desktop_addr_pending,
                    addr);
}

void cirro_set_timer_callback(void (*callback)()) { runtime_state.timer_callback = callback; }

int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  FILE* f = fopen(kGraphicsStatusFile, "w");
  if (!f) return 0;
  fprintf(f,
          "<graphics_status>\n"
          "    <updated_time>%f</updated_time>\n"
          "    <cpu_time>%f</cpu_time>\n"
          "    <elapsed_time>%f</elapsed_time>\n"
          "    <fraction_done>%f</fraction_done>\n"
          "    <cirro_status>\n"
          "        <no_heartbeat>%d</no_heartbeat>\n"
          "        <suspended>%d</suspended>\n"
          "        <quit_request>%d</quit_request>\n"
          "        <abort_request>%d</abort_request>\n"
          "        <network_suspended>%d</network_suspended>\n"
          "    </cirro_status>\n"
          "</graphics_status>\n",
          runtime_clock().now(), cpu_time, elapsed_time, fraction_done, cirro_status.no_heartbeat.load(),
          cirro_status.suspended.load(), cirro_status.quit_request.load(),
          cirro_status.abort_request.load(), cirro_status.network_suspended.load());
  fclose(f);
  return 0;
}

namespace {

int parse_graphics_status(XML_READER& xp, double& updated_time, double& cpu_time,
                          double& elapsed_time, double& fraction_done, RUNTIME_STATUS& status) {
  if (!xp.expect_root("graphics_status")) return ERR_XML_PARSE;
  bool in_status = false;
  int value = 0;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/graphics_status")) return 0;
    if (in_status) {
      if (xp.tag_is("/cirro_status")) {
        in_status = false;
      } else if (xp.read_int("no_heartbeat", value)) {
        status.no_heartbeat = value;
      } else if (xp.read_int("suspended", value)) {
        status.suspended = value;
      } else if (xp.read_int("quit_request", value)) {
        status.quit_request = value;
      } else if (xp.read_int("abort_request", value)) {
        status.abort_request = value;
      } else if (xp.read_int("network_suspended", value)) {
        status.network_suspended = value;
      }
      continue;
    }
    if (xp.tag_is("cirro_status")) {
      in_status = true;
    } else if (xp.read_double("updated_time", updated_time)) {
    } else if (xp.read_double("cpu_time", cpu_time)) {
    } else if (xp.read_double("elapsed_time", elapsed_time)) {
    } else if (xp.read_double("fraction_done", fraction_done)) {
    }
  }
  return ERR_XML_PARSE;
}

}  // namespace

int read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                         double& fraction_done, RUNTIME_STATUS& status) {
  updated_time = cpu_time = elapsed_time = fraction_done = 0;
  status = RUNTIME_STATUS();
  FILE* f = open_file(kGraphicsStatusFile, "r");
  if (!f) return ERR_FOPEN;
  TEXT_STREAM stream;
  stream.init_file(f);
  XML_READER xp(&stream);
  int rc = parse_graphics_status(xp, updated_time, cpu_time, elapsed_time, fraction_done, status);
  fclose(f);
  return rc;
}
