/*
 * Checks the process table code in two ways: against invented status lines, whose totals can be
 * worked out by hand, and against real forked children. The invented lines go straight to the
 * parser or into a directory laid out like /proc, which is loaded into a table and walked. Walks
 * leave marks in the table, so it is reloaded before a walk that must start unmarked. The live
 * tests signal the descendants of the test process itself, so a child left over from one test
 * would show up in the next.
 */
#include "runtime/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "support/fake_env.h"
#include "support/test_dir.h"

namespace {

// A status line with the given fields and defaults elsewhere; utime/stime in ticks.
std::string stat_line(int pid, const std::string& comm, int ppid, long long utime,
                      long long stime, int priority = 20, long long vsize = 1000,
                      long long rss = 2) {
  // The parser needs 37 values after the name and ignores what follows them. Only the priority
  // argument can make a process niced; the nice field stays 0.
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "%d (%s) S %d %d %d 0 -1 4194560 7 0 3 0 %lld %lld 0 0 %d 0 1 0 12345 %lld "
                "%lld 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n",
                pid, comm.c_str(), ppid, pid, pid, utime, stime, priority, vsize, rss);
  return buf;
}

// Holds only stat files, no task directories, so it serves the table functions but not the walk
// through children lists.
struct FakeProc {
  TEST_DIR dir;
  // Must stay declared after `dir`: members are initialised in declaration order, and this one
  // reads `dir`.
  std::string root = dir.path();
  void add(int pid, const std::string& line) {
    std::string dir = root + "/" + std::to_string(pid);
    mkdir(dir.c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the whole line is on disk before
    // a test reads it. Adding a pid again replaces its line.
    std::ofstream(dir + "/stat") << line;
  }
};

TEST(ProcStatLine, ReadsFieldsAndCommandNames) {
  struct Case {
    std::string line;
    bool ok;
    std::string comm;
    bool platform;
    bool niced;
  } cases[] = {
      {stat_line(42, "VBoxHeadless", 7, 150, 50), true, "VBoxHeadless", false, false},
      // names may hold blanks and parentheses: the last ")" ends the name
      {stat_line(42, "(sd-pam)", 1, 0, 0), true, "(sd-pam)", false, false},
      {stat_line(42, "a) (b", 1, 0, 0), true, "a) (b", false, false},
      {stat_line(42, "CIRRO-client", 1, 0, 0), true, "CIRRO-client", true, false},
      {stat_line(42, "nice-job", 1, 0, 0, 39), true, "nice-job", false, true},
      {stat_line(99, "me", 1, 0, 0), true, "me", true, false},  // this process
      {"42 (short) S 7 42 42 0 -1 4194560 7 0 3\n", false, "", false, false},
      {"garbage\n", false, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PROCINFO p;
    // 99 is passed as this process's own pid, so "me" is marked by pid while "CIRRO-client" is
    // marked by name.
    ASSERT_EQ(c.ok, parse_proc_stat_line(c.line.c_str(), 99, 4096, p));
    // A rejected line leaves `p` at its defaults, so there are no fields to compare.
    if (!c.ok) continue;
    EXPECT_EQ(c.comm, p.command_name);
    EXPECT_EQ(c.platform, p.is_platform_process);
    EXPECT_EQ(c.niced, p.is_niced);
  }
  PROCINFO p;
  ASSERT_TRUE(parse_proc_stat_line(stat_line(42, "x", 7, 150, 50, 20, 123456789012LL, 3).c_str(),
                                   1, 4096, p));
  EXPECT_EQ(42, p.pid);
  EXPECT_EQ(7, p.parent_pid);
  // Ticks are divided by 100: 150 become 1.5 s and 50 become 0.5 s.
  EXPECT_DOUBLE_EQ(1.5, p.user_seconds);
  EXPECT_DOUBLE_EQ(0.5, p.system_seconds);
  EXPECT_DOUBLE_EQ(123456789012.0, p.virtual_size);  // above 32 bits
  EXPECT_DOUBLE_EQ(3 * 4096.0, p.resident_size);
  EXPECT_EQ(10, p.fault_count);  // minor 7 + major 3
}

TEST(ProcTable, TreeTotalsAndDescendantOrder) {
  FakeProc proc;
  proc.add(10, stat_line(10, "VBoxHeadless", 1, 100, 10));
  proc.add(30, stat_line(30, "worker b", 10, 200, 20));
  proc.add(20, stat_line(20, "worker a", 10, 300, 30));
  proc.add(40, stat_line(40, "grandchild", 20, 400, 40));
  proc.add(50, stat_line(50, "unrelated", 1, 5000, 500));
  // Too few values after the name: the entry is skipped without failing the load, so six
  // directories give five processes.
  proc.add(60, "60 (broken) S 1\n");
  PROC_MAP table;
  ASSERT_EQ(0, procinfo_setup_from(proc.root.c_str(), 1, table));
  EXPECT_EQ(5u, table.size());
  // Ascending although 30 was added before 20: children are linked while iterating a map ordered
  // by pid, whatever order the directory was read in.
  EXPECT_EQ((std::vector<int>{20, 30}), table[10].child_pids);

  // 110 + 220 + 330 + 440 = 1100 ticks for pids 10, 30, 20 and 40; pid 50 hangs under another
  // parent.
  EXPECT_DOUBLE_EQ(11.0, process_tree_cpu_time_in(table, 10));
  EXPECT_TRUE(table[40].visited);
  EXPECT_TRUE(table[40].is_platform_process);
  EXPECT_FALSE(table[50].visited);

  // The walk above marked 20 and 40 as visited, and a marked child ends the walk of its siblings,
  // so a second sum needs its own table.
  PROC_MAP fresh;
  procinfo_setup_from(proc.root.c_str(), 1, fresh);
  EXPECT_DOUBLE_EQ(7.7, process_tree_cpu_time_in(fresh, 20));
  EXPECT_DOUBLE_EQ(0.0, process_tree_cpu_time_in(fresh, 12345));

  // The stray 777 shows that the output vector is cleared, not appended to.
  std::vector<int> desc{777};
  // Without this reload 20 would still be marked from the 7.7 s sum, its subtree would be skipped,
  // and the result would be 20, 30 without 40.
  procinfo_setup_from(proc.root.c_str(), 1, fresh);
  descendants_in(fresh, 10, desc);
  EXPECT_EQ((std::vector<int>{20, 40, 30}), desc);  // children before their own children
  procinfo_setup_from(proc.root.c_str(), 1, fresh);
  descendants_in(fresh, 12345, desc);
  EXPECT_TRUE(desc.empty());
}

// Only "editor" and "shell" count: 100 + 200 user ticks, 50 + 0 system ticks, 1000 + 3000 bytes
// and 1 + 2 pages. Each excluded process carries 10 s of both times, so one slipping through would
// be plain in the totals.
TEST(ProcTable, OtherProcessesLeaveOutPlatformNicedAndServiceProcesses) {
  FakeProc proc;
  proc.add(10, stat_line(10, "editor", 1, 100, 50, 20, 1000, 1));
  proc.add(11, stat_line(11, "cirro_client", 1, 1000, 1000));
  proc.add(12, stat_line(12, "VBoxSVC", 1, 1000, 1000));
  proc.add(13, stat_line(13, "VBoxXPCOMIPCD", 1, 1000, 1000));
  proc.add(14, stat_line(14, "screensaver", 1, 1000, 1000, 39));
  proc.add(15, stat_line(15, "shell", 1, 200, 0, 20, 3000, 2));
  proc.add(99, stat_line(99, "me", 1, 1000, 1000));
  PROC_MAP table;
  procinfo_setup_from(proc.root.c_str(), 99, table);
  PROCINFO total;
  other_processes_usage(table, total);
  EXPECT_DOUBLE_EQ(3.0, total.user_seconds);
  EXPECT_DOUBLE_EQ(0.5, total.system_seconds);
  EXPECT_DOUBLE_EQ(4000.0, total.virtual_size);
  EXPECT_DOUBLE_EQ(3 * 4096.0, total.resident_size);
}

TEST(ProcTable, UnreadableProcGivesEmptyTable) {
  PROC_MAP table;
  // Seeded so that the final check proves old entries are dropped even when the directory cannot
  // be opened.
  table[1] = PROCINFO();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, procinfo_setup_from("/nonexistent/proc", 1, table));
  EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(table.empty());
}

TEST(ProcTable, PriorityClassesToNiceValues) {
  const int expected[][2] = {{0, 0}, {1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {6, 0}, {-1, 0}};
  for (const auto& e : expected) EXPECT_EQ(e[1], priority_to_nice(e[0])) << "class " << e[0];
}

// The child never returns into the test framework and ends only by a signal, so the caller must
// signal and collect it. A failed fork gives -1, which callers check.
pid_t spawn_busy_child() {
  pid_t pid = fork();
  if (pid == 0) {
    // volatile keeps the compiler from dropping the loop, which has to burn CPU time.
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  }
  return pid;
}

char process_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  // The state letter follows the last ")" and one blank, as in "42 (x) S". A vanished process
  // gives an empty line and so '?'.
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(LiveProcesses, TreeCpuTimeCountsTwoBusyChildren) {
  pid_t a = spawn_busy_child();
  pid_t b = spawn_busy_child();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const int self = (int)getpid();
  // Wait (at most 10 s) until each child has used at least 0.2 s of CPU.
  PROC_MAP table;
  for (int i = 0; i < 200; i++) {
    procinfo_setup(table);
    auto cpu = [&](int pid) {
      // The count check keeps operator[] from inserting an empty entry for a pid that is not in
      // the table.
      return table.count(pid) ? table[pid].user_seconds + table[pid].system_seconds : 0.0;
    };
    if (cpu(a) >= 0.2 && cpu(b) >= 0.2) break;
    usleep(50 * 1000);
  }
  ASSERT_TRUE(table.count(a) && table.count(b) && table.count(self));
  const double sum = table[self].user_seconds + table[self].system_seconds +
                     table[a].user_seconds + table[a].system_seconds +
                     table[b].user_seconds + table[b].system_seconds;
  EXPECT_GE(sum - (table[self].user_seconds + table[self].system_seconds), 0.4);
  // Both sides use the same snapshot, so they agree however much CPU time the children have used
  // since.
  EXPECT_DOUBLE_EQ(sum, process_tree_cpu_time_in(table, self));
  // A later reading is never less; the sums add in another order, so allow for rounding.
  EXPECT_GE(process_tree_cpu_time(self), sum - 1e-9);

  std::vector<int> desc;
  descendants_of(self, desc);
  EXPECT_EQ((std::vector<int>{a, b}), desc);

  suspend_descendants(false);
  // Signals take effect asynchronously, so the state is polled, for at most 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && (process_state(a) != 'T' || process_state(b) != 'T'); i++)
    usleep(10 * 1000);
  EXPECT_EQ('T', process_state(a));
  EXPECT_EQ('T', process_state(b));
  suspend_descendants(true);
  for (int i = 0; i < 500 && (process_state(a) == 'T' || process_state(b) == 'T'); i++)
    usleep(10 * 1000);
  EXPECT_NE('T', process_state(a));

  // With 0 the call returns right after signalling, without waiting, which leaves both children
  // for the blocking waits below.
  terminate_descendants(0, system_clock());
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
  }
}

TEST(LiveProcesses, TerminatingOneChildWaitsForItsEnd) {
  pid_t child = spawn_busy_child();
  ASSERT_GT(child, 0);
  // Real short steps: the child needs a moment to die after SIGTERM.
  struct ShortClock : CLOCK {
    int sleeps = 0;
    double now() override { return 0; }
    double monotonic() override { return 0; }
    // The only clock method terminate_descendants calls; ten steps last about half a second
    // instead of ten.
    void sleep(double) override { ++sleeps; usleep(50 * 1000); }
  } clock;
  terminate_descendants(child, clock);
  // The child ended on SIGTERM and was collected by the wait (or still is a zombie).
  int status = 0;
  // -1 means the wait inside terminate_descendants already collected the child.
  pid_t r = waitpid(child, &status, WNOHANG);
  EXPECT_TRUE(r == -1 || r == child);
  EXPECT_LT(clock.sleeps, 10) << "stops waiting once the child has ended";
  // Signal 0 only probes for existence; a zombie would still be found, so this must follow the
  // wait above.
  EXPECT_EQ(-1, kill(child, 0));
}

TEST(LiveProcesses, TerminatingOneChildEndsTheOthersAfterTenSeconds) {
  // `target` is signalled at once; `sibling` keeps running through the ten one-second waits
  // and is signalled with every other descendant afterwards.
  pid_t target = spawn_busy_child();
  pid_t sibling = spawn_busy_child();
  ASSERT_GT(target, 0);
  ASSERT_GT(sibling, 0);
  FAKE_CLOCK clock;
  terminate_descendants(target, clock);
  // The sibling is still running in each round, so all ten rounds sleep, 1.0 s apiece on the fake
  // clock.
  EXPECT_EQ(10, clock.sleeps());
  EXPECT_DOUBLE_EQ(10.0, clock.total_slept());
  int status = 0;
  pid_t r = 0;
  // The loop ends with 0 in `r` only if the sibling outlived about 2 s of polling.
  for (int i = 0; i < 200 && (r = waitpid(sibling, &status, WNOHANG)) == 0; i++) usleep(10 * 1000);
  if (r == 0) {  // never signalled: do not leave it spinning
    kill(sibling, SIGKILL);
    waitpid(sibling, &status, 0);
  }
  // Fails after the SIGKILL fallback too, since `r` is still 0 there.
  EXPECT_EQ(sibling, r);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The target had its SIGTERM first: ended, and collected by a wait there or here.
  pid_t t = 0;
  for (int i = 0; i < 200 && (t = waitpid(target, nullptr, WNOHANG)) == 0; i++) usleep(10 * 1000);
  EXPECT_NE(0, t);  // collected here unless one of the waits already did
  EXPECT_EQ(-1, kill(target, 0));
}

}  // namespace
