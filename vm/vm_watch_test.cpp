#include "vm/vm_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

#include "support/test_dir.h"

namespace {

using STATE = PROCESS_WATCH::STATE;

// ---- cadence ----

TEST(StateQueryCadence, AShorterPeriodBringsTheNextQueryForward) {
  STATE_QUERY_CADENCE c(STATE_QUERY_SAFETY_PERIOD);
  c.start(100, 250, 0);
  EXPECT_FALSE(c.query_due(200, PROCESS_WATCH::ALIVE, 0));
  c.set_period(200, STATE_QUERY_FALLBACK_PERIOD);  // the log can no longer be followed
  EXPECT_FALSE(c.query_due(209.9, PROCESS_WATCH::ALIVE, 0));
  EXPECT_TRUE(c.query_due(210, PROCESS_WATCH::ALIVE, 0));
  c.queried(210, 0, true);
  EXPECT_DOUBLE_EQ(c.next_due(), 220);
}

TEST(StateQueryCadence, AsksOnlyWhenSomethingMayHaveChanged) {
  STATE_QUERY_CADENCE c(10);
  EXPECT_TRUE(c.query_due(100, PROCESS_WATCH::ALIVE, 0)) << "not started: every pass asks";

  c.start(100, 3, 7);  // the start-up's own query, a random 3 s to the first periodic one
  struct STEP {
    double now;
    STATE process;
    long commands;
    bool due;
    const char* why;
  } steps[] = {
      {100.0, PROCESS_WATCH::ALIVE, 7, false, "the first pass reuses the start-up's state"},
      {102.9, PROCESS_WATCH::ALIVE, 7, false, "within the first, shorter wait"},
      {103.0, PROCESS_WATCH::ALIVE, 7, true, "the first wait is over"},
      {101.0, PROCESS_WATCH::GONE, 7, true, "the VM process ended"},
      {101.0, PROCESS_WATCH::NONE, 7, true, "nothing to watch"},
      {101.0, PROCESS_WATCH::ALIVE, 8, true, "keldrun ran a command on the VM since"},
      {99.0, PROCESS_WATCH::ALIVE, 7, true, "the clock went back"},
  };
  for (const STEP& s : steps) {
    EXPECT_EQ(c.query_due(s.now, s.process, s.commands), s.due) << s.why << " at " << s.now;
  }
  EXPECT_TRUE(c.query_due(101, PROCESS_WATCH::ALIVE, 7, true)) << "the VM's log showed a change";

  c.queried(103, 8, true);  // counted after the query: the query itself is no action
  EXPECT_FALSE(c.query_due(104, PROCESS_WATCH::ALIVE, 8));
  EXPECT_FALSE(c.query_due(112.9, PROCESS_WATCH::ALIVE, 8));
  EXPECT_TRUE(c.query_due(113, PROCESS_WATCH::ALIVE, 8)) << "then a whole period apart";
  EXPECT_DOUBLE_EQ(c.next_due(), 113);

  c.queried(106, 9, true);  // after an action
  EXPECT_DOUBLE_EQ(c.next_due(), 113) << "a query for an action keeps the periodic beat";
  c.queried(113.4, 9, true);  // the periodic one, in a pass a little late
  EXPECT_DOUBLE_EQ(c.next_due(), 123);

  c.queried(114, 9, false);
  EXPECT_TRUE(c.query_due(115, PROCESS_WATCH::ALIVE, 9)) << "an unanswered query is asked again";
  c.queried(115, 9, true);
  EXPECT_FALSE(c.query_due(116, PROCESS_WATCH::ALIVE, 9));
  EXPECT_DOUBLE_EQ(c.next_due(), 123);

  c.queried(60, 9, true);  // the clock went back a minute
  EXPECT_DOUBLE_EQ(c.next_due(), 70) << "at most a period to the next periodic query";
}

TEST(StateQueryCadence, AFirstWaitOutsideThePeriodIsTheWholePeriod) {
  for (double wait : {0.0, -1.0, 11.0, 1.0 / 0.0}) {
    STATE_QUERY_CADENCE c(10);
    c.start(50, wait, 0);
    EXPECT_DOUBLE_EQ(c.next_due(), 60) << wait;
  }
}

// ---- process watch ----

pid_t start_child() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// The same checks with a pidfd and with the /proc and kill(pid, 0) fallback.
class ProcessWatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessWatchTest, SeesTheProcessRunStopAndEnd) {
  pid_t child = start_child();
  ASSERT_GT(child, 0);
  PROCESS_WATCH w("/proc", GetParam());
  w.watch((int)child);
  if (!GetParam()) {
    EXPECT_FALSE(w.has_pidfd());
  }
  EXPECT_EQ(w.check(), PROCESS_WATCH::ALIVE);
  kill(child, SIGSTOP);
  EXPECT_EQ(w.check(), PROCESS_WATCH::ALIVE) << "a stopped (paused) process still runs";
  kill(child, SIGKILL);
  // Not reaped yet: a zombie has ended all the same.
  siginfo_t info;
  waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT);
  EXPECT_EQ(w.check(), PROCESS_WATCH::GONE);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(w.check(), PROCESS_WATCH::GONE);
}

TEST_P(ProcessWatchTest, NoPidOrAPidNotInUseIsNothingToWatch) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  PROCESS_WATCH w("/proc", GetParam());
  for (int pid : {0, -1, (int)child}) {
    w.watch(pid);
    EXPECT_EQ(w.check(), PROCESS_WATCH::NONE) << pid;
    EXPECT_EQ(w.pid(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(PidfdAndFallback, ProcessWatchTest, ::testing::Bool());

// The fallback on a directory laid out like /proc: a pid given to another process (another
// start time), a zombie and a vanished entry all count as the end of the watched process.
TEST(ProcessWatchFallback, ReadsStartTimeAndStateFromProc) {
  TEST_DIR proc;
  const int pid = 4242;
  auto stat_line = [](char state, unsigned long long start) {
    return "4242 (VBox Headless) " + std::string(1, state) +
           " 1 4242 4242 0 -1 4194560 100 0 0 0 250 30 0 0 20 0 3 0 " + std::to_string(start) +
           " 1000000 250 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
  };
  auto write_stat = [&](const std::string& text) {
    mkdir((proc.path() + "/4242").c_str(), 0755);
    std::ofstream(proc.path() + "/4242/stat") << text;
  };
  struct CASE {
    const char* what;
    std::string later;  // the stat file at the check; empty: removed
    STATE expected;
  } cases[] = {
      {"the same process", stat_line('S', 555), PROCESS_WATCH::ALIVE},
      {"stopped", stat_line('T', 555), PROCESS_WATCH::ALIVE},
      {"another process under the pid", stat_line('S', 777), PROCESS_WATCH::GONE},
      {"a zombie", stat_line('Z', 555), PROCESS_WATCH::GONE},
      {"gone from /proc", "", PROCESS_WATCH::GONE},
  };
  for (const CASE& c : cases) {
    write_stat(stat_line('S', 555));
    PROCESS_WATCH w(proc.path(), false);
    w.watch(pid);
    ASSERT_EQ(w.check(), PROCESS_WATCH::ALIVE) << c.what;
    if (c.later.empty()) {
      unlink((proc.path() + "/4242/stat").c_str());
    } else {
      write_stat(c.later);
    }
    EXPECT_EQ(w.check(), c.expected) << c.what;
  }
}

}  // namespace
