// Calls that answer late, never, or leave their output open after they ended.
#include <gtest/gtest.h>

#include <signal.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

// Makes chosen tool calls slow, endless or slow to close their output, and measures what the
// caller notices. Each fault is a rule in the home's fault file that names a command and how it
// misbehaves. Plain calls are timed from outside, while a background call is watched so that its
// exit and the end of its output can be told apart.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(TimeFaults, ACallAnswersAfterItsDelayThenTheNextAtOnce) {
  SimHome h;
  // The 1 limits the rule to the first matching call and 1.5 is the delay in seconds, so the
  // second call below answers at normal speed.
  h.write_home_file("vbox-sim-faults.txt", "delay list.hostinfo 1 1.5\n");
  double t0 = wall_seconds();
  ToolResult r = h.tool({"list", "hostinfo"});
  EXPECT_GE(wall_seconds() - t0, 1.5);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Processor count:"));
  t0 = wall_seconds();
  EXPECT_EQ(h.tool({"list", "hostinfo"}).status, 0);
  EXPECT_LT(wall_seconds() - t0, 1.0);
}

TEST(TimeFaults, AHungCallAnswersNeverUntilKilledAndHoldsNoLock) {
  // Without "done" the call hangs before it does its work, with it afterwards. The caller sees the
  // same silence either way, and only the snapshot list shows the difference.
  for (const char* form : {"", " done"}) {
    SimHome h;
    h.create_vm("vm");
    h.write_home_file("vbox-sim-faults.txt", std::string("hang snapshot.take 1") + form + "\n");
    double t0 = wall_seconds();
    BackgroundTool hung(h, {"snapshot", "vm", "take", "s1"});
    EXPECT_FALSE(hung.watch(1.5)) << form;
    // A negative time means that the exit has not been seen yet.
    EXPECT_LT(hung.exited_at, 0) << form;
    // Other calls go on meanwhile; with "done" the snapshot was taken before the hang.
    ToolResult list = h.tool({"snapshot", "vm", "list"});
    // The watch above has used 1.5 s of this. A list call that waited for a lock held by the hung
    // call would run past the limit.
    EXPECT_LT(wall_seconds() - t0, 5.0);
    EXPECT_EQ(contains(list.out, "Name: s1 "), std::string(form) == " done") << form << list.out;
    kill(hung.pid, SIGTERM);
    EXPECT_TRUE(hung.watch(3)) << form;
    // The next call answers.
    EXPECT_EQ(h.tool({"snapshot", "vm", "take", "s2"}).status, 0) << form;
  }
}

TEST(TimeFaults, ACallThatLeavesAChildEndsAtOnceButItsOutputStaysOpen) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("vbox-sim-faults.txt", "leave_child list.vms 1 3\n");
  double t0 = wall_seconds();
  BackgroundTool call(h, {"list", "vms"});
  ASSERT_TRUE(call.watch(10));
  EXPECT_EQ(call.status, 0);
  EXPECT_LT(call.exited_at - t0, 2.0);
  // The left-behind child keeps the output open for 3 s. A caller that reads until end of file
  // therefore waits longer than one that only waits for the exit.
  EXPECT_GE(call.eof_at - t0, 3.0);
}

}  // namespace
}  // namespace vboxsim
