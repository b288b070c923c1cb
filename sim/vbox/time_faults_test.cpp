// Calls that answer late, never, or leave their output open after they ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

/// A tool run in the background with its standard output on a pipe.
struct Background {
  pid_t pid = -1;
  int out = -1;
  int status = -1;
  // Negative means not seen yet. Both are wall-clock times that outlast a watch, so a later watch
  // carries on from them.
  double exited_at = -1, eof_at = -1;

  Background(const SimHome& h, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string exe = std::string(SIM_BIN_DIR) + "/VBoxManage";
    std::vector<std::string> env = tool_environment(h.home()), all = {exe, "-q"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go, or read would never report the end of the output.
    close(fds[1]);
    out = fds[0];
    // An empty pipe must not block watch, which also has to notice the exit.
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~Background() {
    // Once watch has reaped the process its pid may be reused, so it is signalled only before
    // that.
    if (pid > 0 && exited_at < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  /// Watches the process and its output for up to `seconds`; true once both are done.
  bool watch(double seconds) {
    double end = wall_seconds() + seconds;
    while (wall_seconds() < end && (exited_at < 0 || eof_at < 0)) {
      int st;
      if (exited_at < 0 && waitpid(pid, &st, WNOHANG) == pid) {
        exited_at = wall_seconds();
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      char buf[512];
      ssize_t n = eof_at < 0 ? read(out, buf, sizeof buf) : -1;
      // read returns 0 only when every copy of the write end is closed, including one inherited by
      // a child of the tool.
      if (n == 0) eof_at = wall_seconds();
      // Sleeps only when nothing was read, so a long output is drained without pauses.
      if (n <= 0) usleep(20000);
    }
    return exited_at >= 0 && eof_at >= 0;
  }
};

TEST(TimeFaults, ACallAnswersAfterItsDelayThenTheNextAtOnce) {
  SimHome h;
  h.write_home_file("vbox-sim-faults.txt", "delay list.hostinfo 1 1.5\n");
  double t0 = wall_seconds();
  ToolResult r = h.tool({"list", "hostinfo"});
  EXPECT_GE(wall_seconds() - t0, 1.5);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Processor count:"));
  t0 = wall_seconds();
  // The rule is still in the file, yet this call must stay under a second: the delay was spent on
  // the first one.
  EXPECT_EQ(h.tool({"list", "hostinfo"}).status, 0);
  EXPECT_LT(wall_seconds() - t0, 1.0);
}

TEST(TimeFaults, AHungCallAnswersNeverUntilKilledAndHoldsNoLock) {
  for (const char* form : {"", " done"}) {
    SimHome h;
    // The VM is built before the rule is written, so the set-up calls run without it.
    h.create_vm("vm");
    h.write_home_file("vbox-sim-faults.txt", std::string("hang snapshot.take 1") + form + "\n");
    double t0 = wall_seconds();
    // Runs in the background because h.tool would wait for the exit. Declared after h, it is
    // killed and reaped before the home is torn down.
    Background hung(h, {"snapshot", "vm", "take", "s1"});
    EXPECT_FALSE(hung.watch(1.5)) << form;
    EXPECT_LT(hung.exited_at, 0) << form;
    // Other calls go on meanwhile; with "done" the snapshot was taken before the hang.
    ToolResult list = h.tool({"snapshot", "vm", "list"});
    // About 1.5 seconds went into the watch above, which leaves the listing another 1.5; waiting
    // for a lock held by the hung call would exceed that.
    EXPECT_LT(wall_seconds() - t0, 3.0);
    EXPECT_EQ(contains(list.out, "Name: s1 "), std::string(form) == " done") << form << list.out;
    kill(hung.pid, SIGTERM);
    // This watch sees the end of both process and pipe, so the destructor has nothing left to
    // kill.
    EXPECT_TRUE(hung.watch(3)) << form;
    // The next call answers.
    EXPECT_EQ(h.tool({"snapshot", "vm", "take", "s2"}).status, 0) << form;
  }
}

TEST(TimeFaults, ACallThatLeavesAChildEndsAtOnceButItsOutputStaysOpen) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("vbox-sim-faults.txt", "leave_child list.vms 1 2\n");
  double t0 = wall_seconds();
  Background call(h, {"list", "vms"});
  ASSERT_TRUE(call.watch(10));
  EXPECT_EQ(call.status, 0);
  EXPECT_LT(call.exited_at - t0, 1.0);
  // The exit came within a second, so an end of output at two seconds or later shows that the
  // child kept the pipe open.
  EXPECT_GE(call.eof_at - t0, 2.0);
}

}  // namespace
}  // namespace vboxsim
