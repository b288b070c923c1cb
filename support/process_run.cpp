// The real runner of the seam: posix_spawnp with one pipe for each output stream, a wait that
// follows the program's exit (not its pipes), its deadline and the interruption test, and a
// reap that ends the program's whole process group when it has to.
#include "support/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/util.h"

extern char** environ;

namespace {

// The reading ends of a running program's two output pipes, and the program.
struct CHILD {
  pid_t pid = 0;
  int fds[2] = {-1, -1};  // standard output, standard error
  bool open[2] = {false, false};
};

// Reads what is there without waiting; false once the pipe is at its end (or broken).
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// A null-terminated vector of pointers into `texts`, as exec wants it.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Standard input /dev/null, the two pipes' writing ends as standard output and error; a
// process group of its own, so that a run past its deadline is ended with everything it
// started; signals as a fresh program expects them.
int spawn_with_pipes(const PROCESS_RUN& r, int out_w, int err_w, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGALRM, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args = c_strings(r.argv);
  std::vector<char*> own_env;
  if (r.environment) own_env = c_strings(*r.environment);
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(),
                        r.environment ? own_env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

// Starts the program; the pipes are opened close-on-exec, so that no other program keldrun
// starts inherits them. 0 or the errno of what failed.
int spawn(const PROCESS_RUN& r, CHILD& child) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return errno;
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return e;
  }
  int rc = spawn_with_pipes(r, out[1], err[1], child.pid);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return rc;
  }
  for (int i = 0; i < 2; ++i) {
    child.fds[i] = i == 0 ? out[0] : err[0];
    child.open[i] = true;
    fcntl(child.fds[i], F_SETFL, fcntl(child.fds[i], F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

// Waits up to `wait_ms` for output and reads what came.
void read_for_a_while(CHILD& child, PROCESS_OUTPUT& output, int wait_ms) {
  struct pollfd p[2];
  int n = 0;
  for (int i = 0; i < 2; ++i) {
    if (!child.open[i]) continue;
    p[n].fd = child.fds[i];
    p[n].events = POLLIN;
    p[n].revents = 0;
    ++n;
  }
  // With both pipes at their end the program is exiting: look again shortly.
  if (n == 0 && wait_ms > 2) wait_ms = 2;
  if (poll(n ? p : nullptr, (nfds_t)n, wait_ms) <= 0) return;  // time passed, or a signal
  std::string* into[2] = {&output.out, &output.err};
  for (int i = 0; i < 2; ++i) {
    if (child.open[i]) child.open[i] = drain(child.fds[i], *into[i]);
  }
}

// Reads the program's output until it exits (EXITED, its wait status in `status`), its
// deadline passes or the interruption test answers true. The program's exit ends the wait,
// whoever else still holds its pipes.
PROCESS_RUN::OUTCOME wait_for_exit(PROCESS_RUN& r, CHILD& child, double start, int& status) {
  for (;;) {
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) return PROCESS_RUN::EXITED;
    double elapsed = monotonic_seconds() - start;
    if (r.deadline > 0 && elapsed >= r.deadline) return PROCESS_RUN::TIMED_OUT;
    if (r.interrupted && r.interrupted()) return PROCESS_RUN::INTERRUPTED;
    int wait_ms = 100;
    if (r.deadline > 0) {
      int left = (int)((r.deadline - elapsed) * 1000) + 1;
      if (left < wait_ms) wait_ms = left;
    }
    read_for_a_while(child, r.output, wait_ms);
  }
}

// Ends the program's process group and collects the program.
void reap(CHILD& child, int& status) {
  kill(-child.pid, SIGKILL);
  kill(child.pid, SIGKILL);
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// What the program wrote before it ended is in the pipes already.
void collect(CHILD& child, PROCESS_OUTPUT& output) {
  std::string* into[2] = {&output.out, &output.err};
  for (int i = 0; i < 2; ++i) {
    if (child.open[i]) drain(child.fds[i], *into[i]);
    close(child.fds[i]);
  }
}

class SYSTEM_PROCESS_RUNNER : public PROCESS_RUNNER {
 public:
  int fork_process() override { return fork(); }

  void run(PROCESS_RUN& r) override {
    r.output = PROCESS_OUTPUT();
    r.outcome = PROCESS_RUN::NOT_STARTED;
    r.error_number = r.argv.empty() ? EINVAL : 0;
    r.seconds = 0;
    if (r.argv.empty()) return;
    double start = monotonic_seconds();
    CHILD child;
    r.error_number = spawn(r, child);
    if (r.error_number != 0) return;
    int status = 0;
    PROCESS_RUN::OUTCOME outcome = wait_for_exit(r, child, start, status);
    if (outcome != PROCESS_RUN::EXITED) reap(child, status);
    collect(child, r.output);
    r.seconds = monotonic_seconds() - start;
    r.outcome = outcome;
    if (outcome != PROCESS_RUN::EXITED) return;
    r.output.exit_status = WIFEXITED(status)
                               ? WEXITSTATUS(status)
                               : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
};

}  // namespace

// Never destroyed, as the real clock is: a thread may still run a program while exit() runs.
PROCESS_RUNNER& system_process_runner() {
  static SYSTEM_PROCESS_RUNNER& runner = *new SYSTEM_PROCESS_RUNNER;
  return runner;
}
