// The runtime driven by the client stand-in over a real segment: runtime-probe (a small
// program on the runtime) runs under cirro-client, and the tests read what both print, the
// slot's marker files and the runtime's stderr.txt. Each takes a few seconds of real time;
// the two that wait out the 30 s heartbeat deadline and the 35 s slot lock retry run only
// with KELDRUN_LONG_TESTS set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_dir.h"
#include "support/util.h"

namespace {

// The exit code stays -1 when the pipe could not be opened or the shell did not exit normally.
struct RUN_RESULT {
  int exit_code = -1;
  std::string output;  // stand-in and probe, in order
  double seconds = 0;
};

class ClientE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    slot_ = dir_ + "/slot";
  }
  void TearDown() override {
    if (HasFailure()) folder_.keep();
  }

  // `typed`: a shell command whose output the stand-in reads as typed commands.
  RUN_RESULT run(const std::string& client_args, const std::string& probe_args,
                 const std::string& typed = "") {
    std::string cmd = (typed.empty() ? "" : "(" + typed + ") | ") + SIM_BIN_DIR +
                      "/cirro-client --timeout 40 " + "--slot-dir " + slot_ + " " +
                      client_args + " -- " + SIM_BIN_DIR + "/runtime-probe " + probe_args +
                      (typed.empty() ? " </dev/null" : "") + " 2>&1";
    RUN_RESULT r;
    double start = now_seconds();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // The loop above reads until every process holding the write end has closed it, so the output
    // is complete before pclose() collects the status.
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.seconds = now_seconds() - start;
    return r;
  }

  std::string slot_file(const char* name) {
    std::ifstream f(slot_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  }

  // The lines appear in this order in the output.
  static void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (const std::string& l : lines) {
      // The search resumes after the last match. When a line is not found the position stays, so
      // the lines after it are still checked and reported on their own.
      size_t found = out.find(l, pos);
      EXPECT_NE(std::string::npos, found) << "missing (in order): " << l << "\n" << out;
      if (found != std::string::npos) pos = found + l.size();
    }
  }

  TEST_DIR folder_;  // kept when the test fails
  // Has to follow folder_, whose path it takes during construction; slot_ is filled in later by
  // SetUp().
  std::string dir_ = folder_.path(), slot_;
};

TEST_F(ClientE2E, ControlMessagesReachTheStatusRecordAndQuitEndsWithATemporaryExit) {
  RUN_RESULT r = run(
      "--at 1:suspend --at 2:resume --at 2.5:'<suspend/><resume/>' --at 3:cpu_usage_limit=40 "
      // The network switch travels with the once-a-second heartbeat: the quit comes more than
      // a heartbeat after it, so the two reach the program in this order even on a busy host.
      "--at 3.5:suspend-network --at 4.5:resume-network --at 7:quit",
      "watch 30");
  EXPECT_EQ(0, r.exit_code) << r.output;
  expect_in_order(r.output, {"probe: started, standalone 0, result keldrun_test_result_0",
                             "probe: suspended=1", "probe: suspended=0",
                             "client: preference cpu_usage_limit = 40, sending <reread_app_info/>",
                             "probe: reread init data: 0, cpu_usage_limit 40",
                             "probe: network_suspended=1",
                             "probe: network_suspended=0", "probe: quit_request=1",
                             "client: program exited with status 0",
                             "client: cirro_temporary_exit: 86400 Quit requested"});
  // The message holding both suspend and resume leaves the task running.
  EXPECT_EQ(1u, count(r.output, "probe: suspended=1")) << r.output;
  // A quit leaves the task unfinished although the exit status is 0: the temporary-exit marker is
  // what tells the two apart, with the delay in seconds on its first line and the reason on its
  // second.
  EXPECT_EQ(0u, count(r.output, "cirro_finish_called")) << r.output;
  EXPECT_EQ("86400\nQuit requested\n", slot_file("cirro_temporary_exit"));
}

TEST_F(ClientE2E, TypedCommandsAreSentLikeScheduledOnes) {
  RUN_RESULT r = run("", "watch 30",
                     "sleep 1; echo suspend; sleep 1; echo '<resume/>'; echo bogus; echo cpu_usage_limit=x; sleep 1; "
                     "printf quit; sleep 1");  // the last one without its line feed
  EXPECT_EQ(0, r.exit_code) << r.output;
  expect_in_order(r.output, {"client: sending <suspend/>", "probe: suspended=1",
                             "client: sending <resume/>", "probe: suspended=0",
                             "client: sending <quit/>",
                             "probe: quit_request=1", "client: program exited with status 0"});
  EXPECT_NE(std::string::npos, r.output.find("client: unknown command: bogus\n"));
  EXPECT_NE(std::string::npos, r.output.find("client: unknown command: cpu_usage_limit=x\n"));
}

TEST_F(ClientE2E, StatusProgressAndGraphicsAsTheClientReadsThem) {
  RUN_RESULT r = run("--wss 1.5e9 --max-wss 2e9", "watch 3 3");
  EXPECT_NE(std::string::npos, r.output.find("probe: wss=1500000000 max_wss=2000000000\n"))
      << r.output;
  EXPECT_EQ(3, r.exit_code) << r.output;
  // Explicit reports: both CPU times and the caller's fraction done, unmapped.
  EXPECT_NE(std::string::npos,
            r.output.find("client: status: <current_cpu_time>0.000000e+00</current_cpu_time> "
                          "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time> "
                          "<fraction_done>"))
      << r.output;
  EXPECT_GE(count(r.output, "client: status: "), 2u) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("client: web graphics at http://localhost:8080/probe"));
  EXPECT_NE(std::string::npos, r.output.find("client: remote desktop at localhost:5901"));
  expect_in_order(r.output, {"probe: done, finishing with 3", "client: program exited with status 3",
                             "client: cirro_finish_called: 3"});
  EXPECT_EQ("3\n", slot_file("cirro_finish_called"));
  EXPECT_NE(std::string::npos, slot_file("stderr.txt").find("called cirro_finish(3)"));
}

TEST_F(ClientE2E, AutomaticStatusAndTheRuntimeActingOnQuitItself) {
  RUN_RESULT r = run("--at 2.5:quit", "default 30");
  EXPECT_EQ(0, r.exit_code) << r.output;
  // The automatic message carries the fraction done the application set.
  EXPECT_NE(std::string::npos, r.output.find("</checkpoint_cpu_time> <fraction_done>")) << r.output;
  expect_in_order(r.output, {"client: sending <quit/>", "client: program exited with status 0"});
  EXPECT_EQ(0u, count(r.output, "cirro_finish_called")) << r.output;
  EXPECT_LT(r.seconds, 10);
}

TEST_F(ClientE2E, SuspendAndResumeReachDescendantsAndTheExitEndsThem) {
  RUN_RESULT r = run("--at 1.5:suspend --at 3:resume --at 4.5:quit", "descendants 30");
  EXPECT_EQ(0, r.exit_code) << r.output;
  // In /proc terms S is sleeping and T is stopped, so the child is seen to stop with the suspend
  // and go on with the resume.
  expect_in_order(r.output, {"probe: child state S", "client: sending <suspend/>",
                             "probe: child state T", "client: sending <resume/>",
                             "probe: child state S", "client: program exited with status 0"});
  int child = 0;
  size_t at = r.output.find("probe: child ");
  ASSERT_NE(std::string::npos, at);
  ASSERT_EQ(1, std::sscanf(r.output.c_str() + at, "probe: child %d", &child)) << r.output;
  // The exit path sent SIGTERM to the child: gone, or a zombie waiting for its new parent.
  std::string state;
  for (int i = 0; i < 50; i++) {
    std::ifstream f("/proc/" + std::to_string(child) + "/stat");
    std::getline(f, state);
    // The stat line holds the command name in parentheses and then the state letter. Searching for
    // ") Z" keeps a Z inside the name from matching.
    if (state.empty() || state.find(") Z") != std::string::npos) break;
    usleep(20 * 1000);
  }
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST_F(ClientE2E, AbortFinishesWith194) {
  // Unlike a quit, an abort counts as finished: 194 is both the exit status and the value reported
  // through the finish marker.
  RUN_RESULT r = run("--at 1:abort", "watch 30");
  EXPECT_EQ(194, r.exit_code) << r.output;
  expect_in_order(r.output, {"probe: abort_request=1", "client: program exited with status 194",
                             "client: cirro_finish_called: 194"});
}

TEST_F(ClientE2E, SecondStatusReportFindsTheChannelFull) {
  RUN_RESULT r = run("--ignore-status", "report-twice");
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("probe: reports: 0 -103")) << r.output;
}

TEST_F(ClientE2E, TrickleUpUploadAndTrickleDownRoundTrips) {
  RUN_RESULT r = run("--upload-status -127 --at 1:trickle-down", "trickle");
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("client: trickle up: <variety>probe</variety> <value>42</value>"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("client: upload probe_result.txt done, status -127"));
  EXPECT_NE(std::string::npos, r.output.find("probe: trickle down: trickle_down_1"));
  EXPECT_NE(std::string::npos, r.output.find("probe: upload status: -127"));
  EXPECT_EQ("<status>-127</status>\n", slot_file("cirro_ufs_probe_result.txt"));
}

TEST_F(ClientE2E, CrashSignalPrintsATraceAndEndsWithTheLastStatus) {
  struct Case {
    const char* probe;
    int status;
  } cases[] = {{"crash", 193}, {"crash-at-exit 5", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    // Both cases run in the same slot, so the log of the first must go or its trace could pass for
    // the second's. On the first round there is no file yet, and the failed removal doesn't
    // matter.
    std::remove((slot_ + "/stderr.txt").c_str());
    RUN_RESULT r = run("", c.probe);
    EXPECT_EQ(c.status, r.exit_code) << r.output;
    std::string err = slot_file("stderr.txt");
    size_t sig = err.find("SIGSEGV: segmentation violation\n");
    // Each search starts where the one before matched, which also checks the order. Starting at
    // npos finds nothing, so one absent part makes the later checks fail as well.
    size_t trace = err.find("Stack trace (", sig);
    size_t exiting = err.find("\nExiting...\n", trace);
    EXPECT_NE(std::string::npos, sig) << err;
    EXPECT_NE(std::string::npos, trace) << err;
    EXPECT_NE(std::string::npos, exiting) << err;
  }
}

TEST_F(ClientE2E, TemporaryExitIsRetriedWithAShortDelayOverSystemVSegment) {
  // The low 16 bits of the process id go into the key, so test processes running side by side get
  // different segments unless their ids agree in those bits. Process id 4660 (0x1234) gives
  // 0x4b521234.
  const int key = 0x4b520000 + (int)(getpid() & 0xffff);
  // The quit at 1 s ends the first start. The second has to run its 2.5 s out and finish, so the
  // quit must not be sent again after the restart.
  RUN_RESULT r = run("--shm-key " + std::to_string(key) +
                         " --restarts 1 --retry-delay 0.3 --at 1:quit",
                     "watch 2.5 0");
  EXPECT_EQ(0, r.exit_code) << r.output;
  expect_in_order(r.output, {"probe: quit_request=1", "client: cirro_temporary_exit: 86400",
                             "client: restarting in 0.3 s (asked for 86400 s)",
                             "probe: started, standalone 0", "probe: done, finishing with 0",
                             "client: cirro_finish_called: 0"});
  EXPECT_EQ(2u, count(r.output, "client: started ")) << r.output;
}

TEST_F(ClientE2E, StopDuringTheRetryDelayEndsTheStandInWithoutARestart) {
  std::string cmd = std::string(SIM_BIN_DIR) + "/cirro-client --no-stdin --timeout 40 " +
                    "--slot-dir " + slot_ + " --restarts 3 --retry-delay 100 --at 1:quit -- " +
                    SIM_BIN_DIR + "/runtime-probe watch 30 > " + dir_ + "/out.txt 2>&1 & " +
                    "pid=$!; sleep 4; kill -TERM $pid; wait $pid";
  double start = now_seconds();
  int status = std::system(cmd.c_str());
  double took = now_seconds() - start;
  std::ifstream f(dir_ + "/out.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string out = ss.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  EXPECT_LT(took, 9) << out;
  expect_in_order(out, {"client: cirro_temporary_exit: 86400",
                        "client: restarting in 100.0 s (asked for 86400 s)"});
  EXPECT_EQ(1u, count(out, "client: started ")) << out;
}

TEST_F(ClientE2E, VanishedClientSetsNoHeartbeatAndTheProgramEnds) {
  // The runtime looks for the client's process every 10 s.
  RUN_RESULT r = run("--client-pid-helper --at 0.5:client-exit", "watch 60");
  EXPECT_EQ(0, r.exit_code) << r.output;
  expect_in_order(r.output, {"probe: no_heartbeat=1", "probe: client lost, temporary exit",
                             "client: cirro_temporary_exit: 86400 Client vanished"});
  // The client's process goes at 0.5 s and is looked for every 10 s, so the end comes well before
  // 20 s, too early for the 30 s heartbeat deadline to be the cause.
  EXPECT_LT(r.seconds, 20);
  std::string err = slot_file("stderr.txt");
  expect_in_order(err, {" CIRRO client no longer exists - exiting\n",
                        " timer handler: client dead, exiting\n"});
}

TEST_F(ClientE2E, SecondInstanceInTheSlotWaitsForTheLockThenLeavesTheSlotAlone) {
  if (!std::getenv("KELDRUN_LONG_TESTS")) GTEST_SKIP() << "takes 35 s; set KELDRUN_LONG_TESTS";
  // The first instance holds the slot for 60 s; a second one started in the same slot by hand
  // (with the same init data and segment) must give up after its second try.
  std::string first = std::string(SIM_BIN_DIR) + "/cirro-client --no-stdin --timeout 60 " +
                      "--slot-dir " + slot_ + " -- " + SIM_BIN_DIR +
                      "/runtime-probe watch 60 >/dev/null 2>&1 & echo $!";
  FILE* p = popen(first.c_str(), "r");
  ASSERT_NE(nullptr, p);
  int client = 0;
  ASSERT_EQ(1, std::fscanf(p, "%d", &client));
  pclose(p);
  // Waits up to about 5 s (100 times 50 ms) for the lock file. Started earlier, the second
  // instance might take the lock itself.
  for (int i = 0; i < 100 && access((slot_ + "/cirro_lockfile").c_str(), F_OK) != 0; i++)
    usleep(50 * 1000);
  std::string second = "cd " + slot_ + " && " + SIM_BIN_DIR + "/runtime-probe watch 60 2>&1";
  // Its length marks the end of the log so far; what lies beyond it afterwards was added while the
  // second instance ran.
  std::string err_before = slot_file("stderr.txt");
  double start = now_seconds();
  int status = std::system(second.c_str());
  double took = now_seconds() - start;
  // Has to be looked up before the kill below: quitting the first instance can write this same
  // marker, and the check could no longer tell whose it is.
  bool marker = access((slot_ + "/cirro_temporary_exit").c_str(), F_OK) == 0;
  kill(client, SIGTERM);  // the stand-in quits the first instance and ends
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(took, 34.0);
  std::string err = slot_file("stderr.txt").substr(err_before.size());
  expect_in_order(err, {" Can't acquire lockfile (-154) - waiting 35s\n",
                        " Can't acquire lockfile (-154) - exiting\n"});
  // The first instance's slot: the second writes no marker file into it.
  EXPECT_FALSE(marker);
}

TEST_F(ClientE2E, MissingHeartbeatsEndTheProgramAfter30Seconds) {
  if (!std::getenv("KELDRUN_LONG_TESTS")) GTEST_SKIP() << "takes 30 s; set KELDRUN_LONG_TESTS";
  // Without a client process id the 10 s check for the process can't end the program first, so the
  // heartbeat deadline is what ends it.
  RUN_RESULT r = run("--no-client-pid --no-heartbeat", "watch 60");
  EXPECT_EQ(0, r.exit_code) << r.output;
  expect_in_order(r.output, {"probe: no_heartbeat=1", "client: cirro_temporary_exit: 86400"});
  EXPECT_NE(std::string::npos,
            slot_file("stderr.txt").find(" No heartbeat from client for 30 sec - exiting\n"));
}

}  // namespace
