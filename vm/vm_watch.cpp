#include "vm/vm_watch.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// pidfd_open has the same number on every architecture that got it with Linux 5.3; older C
// libraries lack the name.
#if !defined(SYS_pidfd_open) && (defined(__i386__) || defined(__x86_64__))
#define SYS_pidfd_open 434
#endif

// A pidfd (close-on-exec, so the VBoxManage runs do not inherit it), or -1 where the kernel
// has none.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : (int)fd;
#else
  (void)pid;
  return -1;
#endif
}

// kill(pid, 0): the pid is in use (EPERM: by a process of another user, still in use).
bool pid_in_use(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

PROCESS_WATCH::PROCESS_WATCH(std::string proc_dir, bool use_pidfd)
    : proc_dir_(std::move(proc_dir)), use_pidfd_(use_pidfd) {}

PROCESS_WATCH::~PROCESS_WATCH() { close_pidfd(); }

void PROCESS_WATCH::close_pidfd() {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

bool PROCESS_WATCH::read_stat(unsigned long long& start_time, bool& zombie) const {
  char path[64 + 4096];
  snprintf(path, sizeof path, "%s/%d/stat", proc_dir_.c_str(), pid_);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[1024];
  bool have = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!have) return false;
  // The command name may hold blanks and parentheses: the fields count from the last ")".
  const char* close_paren = strrchr(line, ')');
  if (!close_paren) return false;
  char state = 0;
  // Fields 3 (state) to 22 (start time in clock ticks since boot).
  int n = sscanf(close_paren + 1,
                 " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                 &state, &start_time);
  if (n != 2) return false;
  zombie = state == 'Z' || state == 'X';
  return true;
}

void PROCESS_WATCH::watch(int pid) {
  close_pidfd();
  pid_ = pid > 0 ? pid : 0;
  have_start_time_ = false;
  state_ = NONE;
  if (!pid_) return;
  bool zombie = false;
  have_start_time_ = read_stat(start_time_, zombie);
  if (use_pidfd_) pidfd_ = open_pidfd(pid_);
  if (pidfd_ >= 0 || have_start_time_ || pid_in_use(pid_)) {
    state_ = zombie ? GONE : ALIVE;
  } else {
    pid_ = 0;  // no such process: nothing to watch
  }
}

PROCESS_WATCH::STATE PROCESS_WATCH::check() {
  if (state_ != ALIVE) return state_;
  if (pidfd_ >= 0) {
    // A pidfd turns readable once its process has ended (a zombie included), and it names
    // that one process even when its pid is given to another one later.
    struct pollfd p;
    p.fd = pidfd_;
    p.events = POLLIN;
    p.revents = 0;
    int n = poll(&p, 1, 0);
    if (n > 0) state_ = GONE;
    return state_;
  }
  unsigned long long start_time = 0;
  bool zombie = false;
  if (read_stat(start_time, zombie)) {
    if (zombie || (have_start_time_ && start_time != start_time_)) state_ = GONE;
    return state_;
  }
  // No status file: the process is gone, unless /proc cannot show it at all (not mounted,
  // or hidden), in which case the pid's use decides.
  struct stat st;
  bool proc_readable = stat(proc_dir_.c_str(), &st) == 0 && have_start_time_;
  if (proc_readable || !pid_in_use(pid_)) state_ = GONE;
  return state_;
}

void STATE_QUERY_CADENCE::start(double now, double first_wait, long commands_run) {
  if (!(first_wait > 0) || first_wait > period_) first_wait = period_;
  last_query_ = now;
  next_due_ = now + first_wait;
  commands_at_query_ = commands_run;
}

void STATE_QUERY_CADENCE::set_period(double now, double period) {
  period_ = period;
  if (next_due_ != 0 && next_due_ - now > period_) next_due_ = now + period_;
}

bool STATE_QUERY_CADENCE::query_due(double now, PROCESS_WATCH::STATE process,
                                    long commands_run, bool log_says_changed) const {
  if (next_due_ == 0 || ask_again_ || log_says_changed) return true;
  if (process != PROCESS_WATCH::ALIVE) return true;
  if (commands_run != commands_at_query_) return true;
  return now >= next_due_ || now < last_query_;
}

void STATE_QUERY_CADENCE::queried(double now, long commands_run, bool answered) {
  last_query_ = now;
  commands_at_query_ = commands_run;
  ask_again_ = !answered;
  if (next_due_ == 0) return;
  // The periodic queries keep their own beat (and so the random offset of start()): a query
  // asked for another reason does not move it.
  if (now >= next_due_) {
    next_due_ += period_ * (std::floor((now - next_due_) / period_) + 1);
  } else if (next_due_ - now > period_) {
    next_due_ = now + period_;  // the clock went back
  }
}
