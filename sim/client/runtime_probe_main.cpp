// A small program on the runtime, for driving the runtime through the client stand-in. It
// prints what it sees on standard output as "probe: ..." lines.
//
//   runtime-probe watch [SECONDS [STATUS]]  wrapper options (the runtime only sets flags):
//       prints every change of the status flags and working-set sizes, reports progress each second, sets a web
//       graphics URL and a remote desktop address; quit -> temporary exit (86400 s), abort ->
//       finish 194, lost client -> temporary exit; after SECONDS (default 600) finish STATUS.
//   runtime-probe default [SECONDS]          default options: the runtime acts on control
//       messages itself and sends the status automatically.
//   runtime-probe descendants [SECONDS]      default options with control_descendants: starts
//       one child process and prints its state (from the timer thread) whenever it changes.
//   runtime-probe trickle                    trickle-up, upload round trip, trickle-down.
//   runtime-probe report-twice               two explicit status reports in a row.
//   runtime-probe crash                      SIGSEGV after start-up.
//   runtime-probe crash-at-exit STATUS       finish STATUS, then SIGSEGV in an exit handler.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/init_data.h"
#include "runtime/finish.h"
#include "runtime/runtime.h"
#include "runtime/status.h"
#include "runtime/trickle.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/process_run.h"
#include "support/errors.h"
#include "support/util.h"

namespace {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("probe: ", stdout);
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
}

int start(const RUNTIME_OPTIONS& options) {
  static ENV env(system_clock(), system_process_runner());
  int rc = cirro_init_runtime(options, env);
  if (rc != 0) {
    say("cirro_init_runtime failed: %d", rc);
    std::exit(1);
  }
  INIT_DATA init;
  cirro_copy_init_data(init);
  say("started, standalone %d, result %s, slot %d", cirro_in_standalone_mode(), init.result_name,
      init.slot);
  return 0;
}

int watch(double seconds, int final_status) {
  start(wrapper_runtime_options());
  cirro_set_web_graphics_url("http://localhost:8080/probe");
  cirro_set_remote_desktop_addr("localhost:5901");
  struct Flag {
    const char* name;
    shared_word<int>* word;
    int last;
  } flags[] = {{"no_heartbeat", &cirro_status.no_heartbeat, 0},
               {"suspended", &cirro_status.suspended, 0},
               {"quit_request", &cirro_status.quit_request, 0},
               {"abort_request", &cirro_status.abort_request, 0},
               {"reread_app_info", &cirro_status.reread_app_info, 0},
               {"network_suspended", &cirro_status.network_suspended, 0}};
  const double started = now_seconds();
  double next_report = started;
  double last_wss = 0, last_max_wss = 0;
  for (;;) {
    // The runtime reads the client's channels only once a second in this mode: an application
    // that acts on the messages reads them itself before it looks at the flags.
    cirro_read_client_messages();
    if (cirro_status.wss != last_wss || cirro_status.max_wss != last_max_wss) {
      last_wss = cirro_status.wss;
      last_max_wss = cirro_status.max_wss;
      say("wss=%.0f max_wss=%.0f", last_wss, last_max_wss);
    }
    for (Flag& f : flags) {
      int v = f.word->load();
      if (v != f.last) say("%s=%d", f.name, v);
      f.last = v;
    }
    if (cirro_status.reread_app_info) {
      int rc = load_init_data();
      INIT_DATA init;
      cirro_copy_init_data(init);
      say("reread init data: %d, cpu_usage_limit %g", rc, init.global_prefs.cpu_usage_limit);
      cirro_status.reread_app_info = 0;
    }
    if (cirro_status.no_heartbeat) {
      say("client lost, temporary exit");
      cirro_temporary_exit(86400, "Client vanished", false);
    }
    if (cirro_status.quit_request) {
      say("quit, temporary exit");
      cirro_temporary_exit(86400, "Quit requested", false);
    }
    if (cirro_status.abort_request) {
      say("abort, finishing with 194");
      cirro_finish(194);
    }
    double now = now_seconds();
    if (now - started >= seconds) {
      say("done, finishing with %d", final_status);
      cirro_finish(final_status);
    }
    if (now >= next_report && !cirro_status.suspended) {
      double fraction = (now - started) / seconds;
      double cpu = 0;
      cirro_current_cpu_time(cpu);
      cirro_report_status(cpu, cpu, fraction, 0, 0, 0);
      next_report = now + 1;
    }
    sleep_seconds(0.1);
  }
}

int run_default(double seconds) {
  start(default_runtime_options());
  const double started = now_seconds();
  for (;;) {
    double now = now_seconds();
    if (now - started >= seconds) cirro_finish(0);
    cirro_set_fraction_done((now - started) / seconds);
    sleep_seconds(0.1);
  }
}

pid_t watched_child = -1;
char last_child_state = 0;

void print_child_state() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", (int)watched_child);
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  char line[1024];
  char state = 0;
  if (std::fgets(line, sizeof line, f)) {
    const char* close = std::strrchr(line, ')');
    if (close && close[1] == ' ') state = close[2];
  }
  std::fclose(f);
  if (state && state != last_child_state) say("child state %c", state);
  last_child_state = state;
}

int descendants(double seconds) {
  RUNTIME_OPTIONS options = default_runtime_options();
  options.auto_status = 0;
  options.control_descendants = 1;
  watched_child = fork();
  if (watched_child == 0) {
    for (;;) pause();
  }
  start(options);
  say("child %d", (int)watched_child);
  cirro_set_timer_callback(print_child_state);
  const double started = now_seconds();
  for (;;) {
    if (now_seconds() - started >= seconds) cirro_finish(0);
    sleep_seconds(0.1);
  }
}

int trickle() {
  start(wrapper_runtime_options());
  say("trickle up: %d", cirro_send_trickle_up("probe", "<value>42</value>\n"));
  say("upload: %d", cirro_upload_file("probe_result.txt"));
  char name[256];
  cirro_take_trickle_down(name, sizeof name);  // starts reading the client's notices
  int status = ERR_NOT_FOUND;
  bool have_trickle_down = false;
  for (int i = 0; i < 150 && (status == ERR_NOT_FOUND || !have_trickle_down); i++) {
    sleep_seconds(0.1);
    status = cirro_upload_status("probe_result.txt");
    if (!have_trickle_down && cirro_take_trickle_down(name, sizeof name)) {
      have_trickle_down = true;
      say("trickle down: %s", name);
    }
  }
  say("upload status: %d", status);
  cirro_finish(status == ERR_NOT_FOUND ? 1 : 0);
}

int report_twice() {
  start(wrapper_runtime_options());
  int first = cirro_report_progress(1.5, 1.0, 0.25);
  int second = cirro_report_progress(2.5, 2.0, 0.5);
  say("reports: %d %d", first, second);
  cirro_finish(0);
}

void crash_now() { raise(SIGSEGV); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "watch";
  if (mode == "watch")
    return watch(argc > 2 ? std::atof(argv[2]) : 600, argc > 3 ? std::atoi(argv[3]) : 0);
  if (mode == "default") return run_default(argc > 2 ? std::atof(argv[2]) : 600);
  if (mode == "descendants") return descendants(argc > 2 ? std::atof(argv[2]) : 600);
  if (mode == "trickle") return trickle();
  if (mode == "report-twice") return report_twice();
  if (mode == "crash") {
    start(wrapper_runtime_options());
    crash_now();
    return 0;
  }
  if (mode == "crash-at-exit") {
    start(wrapper_runtime_options());
    std::atexit(crash_now);
    cirro_finish(argc > 2 ? std::atoi(argv[2]) : 5);
  }
  std::fprintf(stderr, "runtime-probe: unknown mode %s\n", mode.c_str());
  return 2;
}
