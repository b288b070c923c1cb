/*
 * Runs one task from slot preparation to the final exit code by polling, in a single thread. Setup
 * happens once in run(); then each pass of its loop rewrites the init data, clears the segment,
 * forks the program and hands over to supervise(), which alternates tick() with a non-blocking
 * wait. Commands from the schedule and from standard input both end in perform(), which changes a
 * flag or queues a message, and tick() moves queued messages into the segment as its channels
 * become free. The signal handler shares one flag with these loops.
 */
#include "sim/client/client_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/app_segment.h"
#include "sim/client/client_messages.h"
#include "support/util.h"

namespace {

// Seconds slept between two polls, both while the program runs and while a restart is awaited, so
// a stop request is noticed within about this time.
constexpr double TICK = 0.1;
// Seconds between queueing the quit message and SIGKILL.
constexpr double STOP_GRACE = 5.0;

// Written by the signal handler and polled by the loops, hence the type that a handler may write.
// It is not reset here, so one request also rules out later restarts.
volatile sig_atomic_t stop_requested = 0;

// The child changes into the slot directory before exec, which would break a relative path. With
// the working directory /work, "bin/prog" becomes "/work/bin/prog". A name without a slash stays
// as it is, because execvp looks it up in PATH.
std::string absolute_program(const std::string& program) {
  if (program.find('/') == std::string::npos || program[0] == '/') return program;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return program;
  return std::string(cwd) + "/" + program;
}

}  // namespace

// Only sets the flag; supervise() does the printing and queueing, which a signal handler must not
// do.
void client_request_stop(int) { stop_requested = 1; }

CLIENT_SESSION::CLIENT_SESSION(const CLIENT_OPTIONS& options, FILE* out)
    : options_(options), out_(out) {
  // tick() stops at the first action that is not yet due, so the list has to be in time order. The
  // stable sort keeps actions with equal times in the order given.
  std::stable_sort(options_.actions.begin(), options_.actions.end(),
                   [](const CLIENT_ACTION& a, const CLIENT_ACTION& b) {
                     return a.at_seconds < b.at_seconds;
                   });
  heartbeat_on_ = options_.heartbeat;
  // A program that exits temporarily before reporting any checkpoint is restarted with the CPU
  // time it was first given.
  last_checkpoint_cpu_ = options_.wu_cpu_time;
  stdin_open_ = options_.read_stdin;
}

// Both calls do nothing when run() returned before the helper or the segment existed.
CLIENT_SESSION::~CLIENT_SESSION() {
  stop_client_pid_helper();
  segment_.destroy();
}

// A progress bar leaves the cursor on its own line, so that line is ended first and the message
// does not run into it.
void CLIENT_SESSION::show(const std::string& line) {
  if (bar_shown_) std::fputc('\n', out_);
  bar_shown_ = false;
  std::fprintf(out_, "client: %s\n", line.c_str());
  std::fflush(out_);
}

// The carriage return makes each bar overwrite the one before; bar_shown_ tells show() that the
// line is still open.
void CLIENT_SESSION::show_bar(const std::string& line) {
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  bar_shown_ = true;
}

void CLIENT_SESSION::start_client_pid_helper() {
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  helper_ = fork();
  if (helper_ == 0) {
    // It dies with the stand-in, and holds none of its output open (a reader waiting for the
    // end of that output would otherwise wait for good).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the stand-in ended before the line above
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      for (int fd = 0; fd <= 2; fd++) dup2(devnull, fd);
      if (devnull > 2) close(devnull);
    }
    // The child must never return from here, or a second copy of the session would carry on in
    // run().
    for (;;) pause();
  }
}

void CLIENT_SESSION::stop_client_pid_helper() {
  // Besides skipping a missing helper, this keeps -1 away from kill(), where it would address
  // every process the user may signal.
  if (helper_ <= 0) return;
  kill(helper_, SIGKILL);
  // Until it is reaped, a killed child remains a zombie whose pid still exists, and a check of
  // client_pid would still find it.
  waitpid(helper_, nullptr, 0);
  helper_ = -1;
}

bool CLIENT_SESSION::start_program() {
  std::vector<std::string> args = options_.program;
  args[0] = absolute_program(args[0]);
  // The pointers refer to the strings in args, which therefore has to stay unchanged until exec.
  // The list ends with the null pointer execvp requires.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  child_ = fork();
  if (child_ < 0) {
    show(std::string("cannot start the program: ") + std::strerror(errno));
    return false;
  }
  if (child_ == 0) {
    // A group of its own: Ctrl-C on the terminal reaches the stand-in, which quits the
    // program the way a client does, instead of killing the program directly.
    setpgid(0, 0);
    // Status 127, as shells use for a command that cannot be run. The parent has already forked
    // successfully, so it sees this as an ordinary exit of the program.
    if (chdir(options_.slot_dir.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, 0);
      close(devnull);
    }
    // Returns only on failure.
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "client: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit leaves the stdio buffers inherited from the parent unflushed, so its pending output is
    // not written twice.
    _exit(127);
  }
  show("started " + options_.program[0] + " (pid " + std::to_string(child_) + ") in " +
       options_.slot_dir);
  return true;
}

void CLIENT_SESSION::perform(const std::string& command) {
  // Control messages are tried first, so text in angle brackets is sent as it is even when it
  // contains an equals sign. An empty line matches no branch and is ignored.
  std::string message = control_message_for(command);
  if (!message.empty()) {
    show("sending " + message);
    // Only queued here; tick() sends it once the channel accepts it.
    control_queue_.push_back(message);
  } else if (command == "stop-heartbeat") {
    show("heartbeats stopped");
    heartbeat_on_ = false;
  } else if (command == "start-heartbeat") {
    show("heartbeats started");
    heartbeat_on_ = true;
  } else if (command == "suspend-network") {
    show("network suspended");
    // Carried as an extra tag in the heartbeats, so the program learns of it with the next one,
    // and not at all while heartbeats are stopped.
    network_suspended_ = true;
  } else if (command == "resume-network") {
    show("network resumed");
    network_suspended_ = false;
  } else if (command == "trickle-down") {
    std::string name = write_trickle_down(options_.slot_dir, ++trickle_downs_);
    show("trickle down " + name);
    trickle_in_queue_.push_back("<have_trickle_down/>");
  } else if (command.find('=') != std::string::npos) {
    change_preference(command);
  } else if (command == "client-exit") {
    if (helper_ > 0) {
      show("client process " + std::to_string(helper_) + " ends");
      stop_client_pid_helper();
    } else {
      show("client-exit needs --client-pid-helper");
    }
  } else if (!command.empty()) {
    show("unknown command: " + command);
  }
}

void CLIENT_SESSION::change_preference(const std::string& command) {
  const size_t eq = command.find('=');
  const std::string name = command.substr(0, eq), text = command.substr(eq + 1);
  // Each name is paired with its field in init_, so a changed value also goes into the init data
  // written for later restarts.
  struct Pref {
    const char* name;
    double* field;
  } prefs[] = {{"cpu_usage_limit", &init_.global_prefs.cpu_usage_limit},
               {"max_bytes_sec_up", &init_.global_prefs.max_bytes_sec_up},
               {"max_bytes_sec_down", &init_.global_prefs.max_bytes_sec_down},
               {"daily_xfer_limit_mb", &init_.global_prefs.daily_xfer_limit_mb}};
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  for (const Pref& p : prefs) {
    if (name != p.name) continue;
    // The whole text must be a finite number: "50" passes, while "", "50x" and "nan" end the
    // search and are reported as an unknown command.
    if (text.empty() || *end != 0 || !std::isfinite(value)) break;
    *p.field = value;
    // As a client does: the new preferences go into init_data.xml, then the program is told.
    if (write_slot_init_data(options_.slot_dir, init_) != 0) {
      show("cannot write " + options_.slot_dir + "/init_data.xml");
      return;
    }
    show("preference " + name + " = " + text + ", sending <reread_app_info/>");
    control_queue_.push_back("<reread_app_info/>");
    return;
  }
  show("unknown command: " + command);
}

void CLIENT_SESSION::read_commands_from_stdin() {
  if (!stdin_open_) return;
  struct pollfd p = {0, POLLIN, 0};
  // A zero timeout keeps this from blocking, since heartbeats depend on the same loop.
  if (poll(&p, 1, 0) <= 0) return;
  char buf[512];
  ssize_t n = read(0, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    // No further polling after the end of input: a closed descriptor reports ready each time.
    stdin_open_ = false;  // end of input (or none at all, as under CI)
    // A last command without its line feed still counts.
    trim_whitespace(stdin_buffer_);
    if (!stdin_buffer_.empty()) perform(stdin_buffer_);
    stdin_buffer_.clear();
    return;
  }
  stdin_buffer_.append(buf, (size_t)n);
  size_t nl;
  // One read may bring several lines or part of one. After "suspend\nres" the first command runs
  // and "res" waits in the buffer for the rest.
  while ((nl = stdin_buffer_.find('\n')) != std::string::npos) {
    std::string line = stdin_buffer_.substr(0, nl);
    stdin_buffer_.erase(0, nl + 1);
    trim_whitespace(line);
    perform(line);
  }
}

void CLIENT_SESSION::handle_trickle_out(const char* message) {
  if (std::strstr(message, "<have_new_trickle_up/>")) {
    std::string content;
    if (take_trickle_up(options_.slot_dir, content))
      show("trickle up: " + flatten_message(content.c_str()));
    else
      show("trickle up notice, but no trickle_up.xml");
  }
  // Not an else branch, because one message may carry both notices.
  if (std::strstr(message, "<have_new_upload_file/>")) {
    std::vector<std::string> names = answer_upload_requests(options_.slot_dir, options_.upload_status);
    for (const std::string& name : names)
      show("upload " + flatten_message(name.c_str()) + " done, status " +
           std::to_string(options_.upload_status));
    // One notice covers all the answers just written, and none is sent when no request was found.
    if (!names.empty()) trickle_in_queue_.push_back("<upload_file_status/>");
  }
}

void CLIENT_SESSION::tick(double elapsed) {
  APP_SEGMENT* seg = segment_.segment;
  // The schedule runs on the session's clock and next_action_ is not reset, so actions go on
  // across restarts without repeating. The heartbeat uses elapsed, which starts again with each
  // run.
  const double session_elapsed = now_seconds() - session_start_;
  while (next_action_ < options_.actions.size() &&
         options_.actions[next_action_].at_seconds <= session_elapsed)
    perform(options_.actions[next_action_++].command);
  read_commands_from_stdin();

  if (heartbeat_on_ && elapsed >= next_heartbeat_) {
    std::string hb = "<heartbeat/>\n";
    char number[64];
    if (options_.wss != 0) {
      std::snprintf(number, sizeof number, "<wss>%f</wss>\n", options_.wss);
      hb += number;
    }
    if (options_.max_wss != 0) {
      std::snprintf(number, sizeof number, "<max_wss>%f</max_wss>\n", options_.max_wss);
      hb += number;
    }
    if (network_suspended_) hb += "<suspend_network/>\n";
    seg->heartbeat_in.send(hb.c_str());  // a heartbeat not yet taken stays; the next follows
    next_heartbeat_ = elapsed + 1.0;
  }
  // At most one message per tick, and it leaves the queue only when send() accepted it. While the
  // channel is occupied it is tried again on the next tick, which keeps the order.
  if (!control_queue_.empty() && seg->control_in.send(control_queue_.front().c_str()))
    control_queue_.pop_front();
  if (!trickle_in_queue_.empty() && seg->trickle_in.send(trickle_in_queue_.front().c_str()))
    trickle_in_queue_.pop_front();

  // Shared by the three receives below; each message is used up before the next one overwrites it.
  char msg[MSG_CHANNEL_RECEIVE_SIZE];
  if (options_.read_status && seg->status_out.receive(msg)) {
    double cpu;
    // Kept for run(), which hands it to the next start as the CPU time already spent. A message
    // without this number leaves the earlier value in place.
    if (message_number(msg, "checkpoint_cpu_time", cpu)) last_checkpoint_cpu_ = cpu;
    if (options_.progress_bar)
      show_bar(progress_bar(msg));
    else
      show(status_line(msg));
  }
  if (seg->graphics_out.receive(msg)) show(graphics_line(msg));
  if (seg->trickle_out.receive(msg)) handle_trickle_out(msg);
}

int CLIENT_SESSION::supervise() {
  const double start = now_seconds();
  // Due at once, so a restarted program does not wait for its first heartbeat.
  next_heartbeat_ = 0;
  stop_started_ = -1;
  // Messages the previous run did not take are dropped rather than delivered to the new one.
  control_queue_.clear();
  trickle_in_queue_.clear();
  for (;;) {
    double elapsed = now_seconds() - start;
    tick(elapsed);
    int status = 0;
    // WNOHANG returns 0 while the program is running, which keeps the loop going.
    pid_t r = waitpid(child_, &status, WNOHANG);
    if (r == child_) {
      tick(elapsed);  // what the program sent last
      child_ = -1;
      return status;
    }
    if (stop_requested && stop_started_ < 0) {
      show("stopping: sending <quit/>");
      // Placed ahead of waiting messages, so that they do not use up the grace period.
      control_queue_.push_front("<quit/>");
      stop_started_ = elapsed;
    }
    const bool stop_overdue = stop_started_ >= 0 && elapsed - stop_started_ > STOP_GRACE;
    if (stop_overdue) {
      show("the program did not quit, killing it");
      kill(-child_, SIGKILL);  // its whole group, helpers included
      waitpid(child_, nullptr, 0);
      child_ = -1;
      return -1;
    }
    if (elapsed > options_.timeout) {
      show("timeout after " + std::to_string((int)options_.timeout) + " s, killing the program");
      kill(-child_, SIGKILL);  // its whole group, helpers included
      waitpid(child_, nullptr, 0);
      child_ = -1;
      // Tested by run() before the wait macros are applied, since it is not a real wait status.
      return -1;
    }
    sleep_seconds(TICK);
  }
}

int CLIENT_SESSION::run() {
  std::string error;
  if (make_slot_dir(options_.slot_dir, error) != 0) {
    show(error);
    return 1;
  }
  if (copy_files_into_slot(options_.slot_dir, options_.files, error) != 0) {
    show(error);
    return 1;
  }
  if (options_.client_pid_helper) start_client_pid_helper();
  int client_pid = options_.no_client_pid ? 0 : (helper_ > 0 ? (int)helper_ : (int)getpid());
  init_data_from_options(options_, client_pid, init_);
  // One segment serves all runs and is only cleared between them; the destructor releases it.
  if (segment_.create(options_.slot_dir, options_.shm_key) != 0) {
    show("cannot create the shared segment");
    return 1;
  }
  session_start_ = now_seconds();
  for (int run = 0;; run++) {
    // Written for each run, since the CPU time changes after a temporary exit and preferences may
    // have changed as well.
    if (write_slot_init_data(options_.slot_dir, init_) != 0) {
      show("cannot write " + options_.slot_dir + "/init_data.xml");
      return 1;
    }
    // Markers left by an earlier run would be taken for this run's result, and an old temporary
    // exit would cause another restart.
    unlink((options_.slot_dir + "/cirro_finish_called").c_str());
    unlink((options_.slot_dir + "/cirro_temporary_exit").c_str());
    clear_segment(segment_.segment);
    if (!start_program()) return 1;
    int status = supervise();
    int code;
    if (status == -1) {
      code = 124;
    } else if (WIFEXITED(status)) {
      code = WEXITSTATUS(status);
      show("program exited with status " + std::to_string(code));
    } else if (WIFSIGNALED(status)) {
      // The shell convention: SIGKILL, signal 9, gives 137.
      code = 128 + WTERMSIG(status);
      show("program killed by signal " + std::to_string(WTERMSIG(status)));
    } else {
      code = 1;
    }
    std::string finish, temporary;
    if (read_slot_file(options_.slot_dir, "cirro_finish_called", finish))
      show("cirro_finish_called: " + flatten_message(finish.c_str()));
    bool temporary_exit = read_slot_file(options_.slot_dir, "cirro_temporary_exit", temporary);
    if (temporary_exit)
      show("cirro_temporary_exit: " + flatten_message(temporary.c_str()));
    // With restarts = 2 the runs are numbered 0, 1 and 2, and the third returns here even after
    // another temporary exit. A run that had to be killed is not repeated, whatever marker it
    // left.
    if (!temporary_exit || status == -1 || stop_requested || run >= options_.restarts) return code;
    char line[160];
    std::snprintf(line, sizeof line, "restarting in %.1f s (asked for %d s)",
                  options_.retry_delay, temporary_exit_delay(temporary));
    show(line);
    // The next run starts with the CPU time of the last checkpoint, as a client passes it on.
    init_.wu_cpu_time = last_checkpoint_cpu_;
    // In steps, so that Ctrl-C ends a long delay instead of starting the program again.
    const double restart_at = now_seconds() + options_.retry_delay;
    while (!stop_requested && now_seconds() < restart_at) sleep_seconds(TICK);
    if (stop_requested) return code;
  }
}
