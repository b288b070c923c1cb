#include "runtime/status.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "records/init_data.h"
#include "runtime/app_segment.h"
#include "runtime/exit_statuses.h"
#include "runtime/finish.h"
#include "runtime/runtime_state.h"
#include "runtime/ticker.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text_stream.h"
#include "support/util.h"
#include "support/xml_reader.h"

namespace {

constexpr const char* kGraphicsStatusFile = "graphics_status.xml";

// The control lock as the application's thread takes it: with the tick blocked. A tick that
// holds the suspended thread while that thread owns the lock would keep the timer thread from
// ever handling the resume.
class APP_CONTROL_LOCK {
 public:
  // SIGALRM is blocked before the lock is taken and restored after it is released, so there is no
  // moment when a tick can stop this thread while it owns the lock. The thread's earlier mask is
  // saved, so a caller that had the signal blocked keeps it blocked.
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
    // Makes a second call harmless: the destructor runs after an early unlock() too, and must not
    // release the mutex twice.
    if (!locked_) return;
    locked_ = false;
    control_lock().unlock();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

 private:
  sigset_t saved_mask_;
  bool locked_ = true;
};

// Stores a text for send_graphics_messages to pick up. The field must have room for 256 bytes;
// longer text is cut, and null is stored as an empty string. The flag is raised after the copy, so
// the timer thread is told of the text once it is complete.
void set_graphics_text(char* field, shared_word<bool>& pending, const char* text) {
  if (runtime_state.standalone) return;
  APP_CONTROL_LOCK lock;
  copy_string_bounded(field, text ? text : "", 256);
  pending = true;
}

}  // namespace

void cirro_read_client_messages() {
  // Does nothing when the runtime acts on messages itself, since the timer thread then handles
  // them, or once the final tick has run.
  if (runtime_state.options.act_on_control || runtime_state.timer_done) return;
  // With the tick blocked, as the control lock is taken in this thread (APP_CONTROL_LOCK).
  sigset_t tick, saved;
  sigemptyset(&tick);
  sigaddset(&tick, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &tick, &saved);
  // Trickle-in is left to the timer thread. The result can be ignored: handle_control_message
  // returns false only with act_on_control set, and that case has already returned.
  read_client_channels(false);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// ---- status reports ----

int cirro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received) {
  APP_SEGMENT* seg = runtime_state.segment;
  if (runtime_state.standalone || !seg) return 0;
  char msg[STATUS_BUFFER_SIZE];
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
  if (bytes_sent != 0) append_status_piece(msg, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received != 0) {
    append_status_piece(msg, "<bytes_received>%f</bytes_received>\n", bytes_received);
  }
  return seg->status_out.send(msg) ? 0 : ERR_WRITE;
}

int cirro_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return cirro_report_status(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int cirro_set_fraction_done(double fraction) {
  // Stored as given, with no range check; send_auto_status scales it when it next sends.
  runtime_state.fraction_done = fraction;
  return 0;
}

double cirro_get_fraction_done() { return runtime_state.fraction_done; }

void cirro_set_bytes_transferred(double sent, double received) {
  runtime_state.bytes_sent = sent;
  runtime_state.bytes_received = received;
}

int cirro_current_cpu_time(double& cpu_time) {
  // The value from the last status tick or checkpoint, not a new measurement.
  cpu_time = runtime_state.current_cpu_time;
  return 0;
}

// Ticks are tenths of a second: 250 ticks spent unsuspended give 25 seconds.
double cirro_running_seconds() { return runtime_state.running_tick_count * 0.1; }

int cirro_copy_status(RUNTIME_STATUS& out) {
  // No lock is taken, so a message handled during the copy may show in some fields and not in
  // others.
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
  // Can lengthen the current countdown but not shorten it: with 60 seconds left, a minimum of 300
  // makes it 300, while 400 left stays 400.
  if (runtime_state.seconds_to_checkpoint < seconds) runtime_state.seconds_to_checkpoint = seconds;
  return 0;
}

// Sections nest by count, so each enter needs its own leave.
void cirro_enter_critical_section() { runtime_state.critical_depth.add(1); }

void cirro_leave_critical_section() {
  int depth = runtime_state.critical_depth - 1;
  // An extra leave stops at 0; a negative depth would make the next section look like no section
  // at all.
  if (depth < 0) depth = 0;
  runtime_state.critical_depth = depth;
  // Only the outermost leave acts on what was put off, and only when the runtime handles messages
  // itself.
  if (depth != 0 || !runtime_state.options.act_on_control) return;
  if (cirro_status.no_heartbeat || cirro_status.quit_request) exit_runtime(0);
  if (cirro_status.abort_request) exit_runtime(STATUS_ABORTED);
  APP_CONTROL_LOCK lock;
  if (runtime_state.suspend_pending) {
    runtime_state.suspend_pending = false;
    cirro_status.suspended = 1;
    // The lock must go before the wait: the timer thread needs it to handle the resume that ends
    // the wait.
    lock.unlock();
    suspend_worker(true);
  }
}

// ---- network and graphics ----

void cirro_want_network() {
  runtime_state.want_network = 1;
  // Clears an earlier answer, so cirro_network_check returns 1 until a new network_available
  // message arrives.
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

// Reads tags until the closing graphics_status tag, which is required: a file that ends early
// gives ERR_XML_PARSE, with the values read so far left in the outputs. Unknown tags are passed
// over.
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
      // Inside the cirro_status block, tags are matched against the flags alone and do not reach
      // the number fields below.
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
  // The outputs are cleared before the file is opened, so a missing file or a missing tag leaves
  // zeros rather than the caller's old values.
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
