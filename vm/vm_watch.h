// Watching the VM between state queries, without starting a process.
//
// Every VBoxManage run loads VirtualBox's client libraries and talks to its service: on a
// volunteer's machine that, not keldrun, is what a watched task costs. So the monitoring loop
// looks at the VM process itself every second (PROCESS_WATCH: a pidfd where the kernel has
// them, else kill(pid, 0) and the process's start time in /proc), reads what the VM process
// added to its log (VM_LOG_FOLLOWER, vm/vm_log_follow.h), and asks VirtualBox for the VM's
// state only when STATE_QUERY_CADENCE says so: the process ended or cannot be watched, the
// log showed a change of state, keldrun ran a command on the VM since the last query, or the
// safety period has passed (a short one while the log cannot be followed).
#pragma once

#include <string>

/// Watches one process. Starts no process; every check is a few system calls.
class PROCESS_WATCH {
 public:
  enum STATE {
    NONE,   ///< nothing watched (no pid, or the pid was never seen)
    ALIVE,  ///< the process runs (or is stopped)
    GONE,   ///< the process ended: exited, a zombie, or its pid now belongs to another process
  };

  /// `proc_dir`: the directory laid out like "/proc" that the fallback reads (tests use a
  /// fixture); `use_pidfd`: false keeps to the fallback.
  explicit PROCESS_WATCH(std::string proc_dir = "/proc", bool use_pidfd = true);
  ~PROCESS_WATCH();
  PROCESS_WATCH(const PROCESS_WATCH&) = delete;
  PROCESS_WATCH& operator=(const PROCESS_WATCH&) = delete;

  /// Starts watching `pid` (0 or negative: nothing). A pid that does not exist now gives NONE.
  void watch(int pid);
  int pid() const { return pid_; }
  /// Whether the watch holds a pidfd (otherwise it reads /proc and uses kill(pid, 0)).
  bool has_pidfd() const { return pidfd_ >= 0; }
  /// The process's state now. GONE stays GONE until watch() is called again.
  STATE check();

 private:
  void close_pidfd();
  /// Field 22 of <proc_dir>/<pid>/stat and whether the process is a zombie; false when the
  /// file cannot be read.
  bool read_stat(unsigned long long& start_time, bool& zombie) const;

  std::string proc_dir_;
  bool use_pidfd_;
  int pid_ = 0;
  int pidfd_ = -1;
  bool have_start_time_ = false;
  unsigned long long start_time_ = 0;
  STATE state_ = NONE;
};

/// Between two state queries while the VM's log is followed and shows every change of the
/// VM's state: the queries are only a safety net then.
constexpr double STATE_QUERY_SAFETY_PERIOD = 300;
/// Between two state queries while the VM's log cannot be followed (missing, rotated,
/// truncated, unreadable, or in a form keldrun does not know).
constexpr double STATE_QUERY_FALLBACK_PERIOD = 10;

/// When the monitoring loop asks VirtualBox for the VM's state. Pure logic on the caller's
/// clock readings (seconds).
class STATE_QUERY_CADENCE {
 public:
  /// Between two queries at most `period` seconds pass while the VM process is watched.
  explicit STATE_QUERY_CADENCE(double period = STATE_QUERY_FALLBACK_PERIOD) : period_(period) {}

  /// From `now` on, queries come at most `period` seconds apart (a periodic query due later
  /// than that is brought forward).
  void set_period(double now, double period);

  /// The state was just read at `now`, with the controller's command count `commands_run`
  /// right after it; the next periodic query comes after `first_wait` seconds (0 < first_wait
  /// <= period: a random share of the period spreads the queries of many tasks started
  /// together), later ones a whole period apart. Before start() every pass asks.
  void start(double now, double first_wait, long commands_run);
  /// True when this pass must ask: `process` is not ALIVE (a VM that ended, or one that cannot
  /// be watched, is asked every pass), `commands_run` differs from the count at the last
  /// query (keldrun acted on the VM since), `log_says_changed` (the VM's log showed a change
  /// of its state since the last query), the period is over, or the clock went back.
  bool query_due(double now, PROCESS_WATCH::STATE process, long commands_run,
                 bool log_says_changed = false) const;
  /// A query ran at `now`; `commands_run` is the controller's command count right after it.
  /// A query VirtualBox did not `answer` is asked again in the next pass. The periodic queries
  /// keep their beat: one asked for another reason (an action, an ended process) does not move
  /// the next periodic one, so the random offset keeps many tasks' queries apart.
  void queried(double now, long commands_run, bool answered);

  double period() const { return period_; }
  double next_due() const { return next_due_; }

 private:
  double period_;
  double last_query_ = 0;
  double next_due_ = 0;  // 0: not started, every pass asks
  long commands_at_query_ = 0;
  bool ask_again_ = false;
};
