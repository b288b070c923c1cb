/*
 * Checks how VBoxManage commands are run, retried, logged and traced, first against a scripted
 * fake runner and a fake clock, then against a shell script installed as VBoxManage on the PATH.
 * The fake gives queued replies in order, repeats the last one and records each call; the clock
 * records the sleeps, so long retry schedules can be compared number by number. vbm_run_once is
 * examined for a single run, vbm_popen for the retries, notes and report around it. A LOG_SINK is
 * created before the call whose log text is read. The fixtures enter a test directory because
 * trace files land in the working directory.
 */
#include "vm/vbm_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/errors.h"
#include "support/fake_env.h"
#include "support/log.h"
#include "support/test_dir.h"
#include "support/util.h"

namespace {


// Replaces each "%Y-%m-%d %H:%M:%S" time stamp in front of " (<pid>): " by "<time>"; a stamp
// of the wrong shape is left alone, so the comparison after this fails.
std::string mask_time_stamps(std::string text) {
  // The tail holds this process's own id, so a stamp written by another process stays as it is.
  const std::string tail = " (" + std::to_string(getpid()) + "): ";
  const char* shape = "dddd-dd-dd dd:dd:dd";
  size_t at = 0;
  while ((at = text.find(tail, at)) != std::string::npos) {
    // A tail closer than 19 characters to the start has no room for a stamp; without this test the
    // unsigned subtraction below would wrap around.
    if (at >= 19) {
      bool ok = true;
      for (size_t i = 0; i < 19; ++i) {
        char c = text[at - 19 + i];
        ok = ok && (shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i]);
      }
      if (ok) {
        text.replace(at - 19, 19, "<time>");
        // The text shrinks by 13 (19 characters become the 6 of "<time>"), so the position moves
        // back to stay on the tail. With a stamp at offset 0, the tail was found at 19 and is now
        // at 6.
        at -= 13;
      }
    }
    // Stepping over the tail, masked or not, keeps the search from finding the same one for ever.
    at += tail.size();
  }
  return text;
}

// Records the length of each sleep on top of the fake clock's own behaviour. The base class is
// still called, because the interruption test reads now() and needs the time to move on while
// vbm_popen sleeps.
class RecordingClock : public FAKE_CLOCK {
 public:
  void sleep(double s) override {
    FAKE_CLOCK::sleep(s);
    slept.push_back(s);
  }
  std::vector<double> slept;
};

// ---- one run: empty answers, deadlines, interruption ---------------------------------------

// `<subcommand> "vm" <words> `, as keldrun writes its commands on the VM.
VBM_COMMAND on_vm(const char* subcommand, const char* words = "") {
  // The closing blank is part of the expected text: on_vm("modifyvm") is logged as `modifyvm "vm"
  // ` with one blank, so empty words add nothing of their own.
  return VBM_COMMAND(subcommand).quoted("vm").words(words).blank_at_end();
}

// Separates an empty answer that is an error from one that is fine. showvminfo and "list hostinfo"
// must print something and blanks do not count, while "list bridgedifs" and modifyvm may stay
// silent. The two hanging cases differ only in the flag given to hangs(), which turns a missed
// deadline into an interruption.
TEST(VbmRunOnce, EmptyAnswersDeadlinesAndInterruptions) {
  struct Case {
    const char* what;
    VBM_COMMAND command;
    std::function<void(FAKE_PROCESS_RUNNER&)> reply;
    int result;
    const char* logged;  // a piece of the one line logged, or ""
  } cases[] = {
      {"a read that prints nothing", on_vm("showvminfo", "--machinereadable"),
       [](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); }, ERR_VBM_EMPTY_ANSWER, ""},
      {"blanks are nothing too", VBM_COMMAND("list hostinfo").blank_at_end(),
       [](FAKE_PROCESS_RUNNER& r) { r.answers(" \n\n", "", 0); }, ERR_VBM_EMPTY_ANSWER, ""},
      {"a list that may be empty", VBM_COMMAND("list bridgedifs"),
       [](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); }, 0, ""},
      {"a configuration that prints nothing", on_vm("modifyvm", "--memory 256"),
       [](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); }, 0, ""},
      {"a run past its deadline", on_vm("showvminfo", "--machinereadable"),
       [](FAKE_PROCESS_RUNNER& r) { r.hangs(); }, ERR_TIMEOUT,
       "VBoxManage did not end within 90 seconds and was stopped: VBoxManage -q showvminfo \"vm\" "
       "--machinereadable \n"},
      {"an interrupted query", VBM_COMMAND("list hostinfo").blank_at_end(),
       [](FAKE_PROCESS_RUNNER& r) { r.hangs(true); }, ERR_VBM_INTERRUPTED,
       "VBoxManage was stopped after 0.0 seconds to act on the client's request: VBoxManage -q "
       "list hostinfo \n"},
  };
  for (const Case& c : cases) {
    // A fresh runner for each case keeps a repeating reply from answering the next case's command.
    FAKE_PROCESS_RUNNER runner;
    c.reply(runner);
    VBM_OUTPUT output;
    LOG_SINK log_sink;
    int rc = vbm_run_once(runner, VBM_OPTIONS(), c.command, output);
    std::string log = log_sink.text();
    EXPECT_EQ(rc, c.result) << c.what;
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
      // The first line break has to be the last character of the log, which proves that exactly
      // one line was written.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    } else {
      EXPECT_EQ(log, "") << c.what;
    }
  }
}

// The three deadlines get different values, so the recorded numbers show which kind each command
// was taken for. startvm and "snapshot ... take" both count as long operations and get 9.
TEST(VbmRunOnce, EachKindGetsItsDeadlineAndOnlyQueriesTheInterruptionTest) {
  FAKE_PROCESS_RUNNER runner;
  VBM_OPTIONS options;
  options.deadlines.query = 7;
  options.deadlines.configuration = 8;
  options.deadlines.long_operation = 9;
  // The callback never asks for a stop; it is set so that the runner can record whether it was
  // handed on. Only the query, showvminfo, gets it.
  options.interrupted = [] { return false; };
  VBM_OUTPUT output;
  // The kind of a snapshot command depends on its action: "take" is a long operation here, while
  // the session lock test below treats "snapshot vm list" as a query.
  for (const char* c : {"showvminfo vm", "modifyvm vm --cpus 2", "startvm vm",
                        "snapshot vm take cirro_1"}) {
    vbm_run_once(runner, options, VBM_COMMAND(c), output);
  }
  EXPECT_EQ(runner.deadlines, (std::vector<double>{7, 8, 9, 9}));
  EXPECT_EQ(runner.interruptible, (std::vector<bool>{true, false, false, false}));
}

// ---- retries, notes and the error message --------------------------------------------------

class VbmPopenTest : public ::testing::Test {
 protected:
  TEST_DIR dir_{TEST_DIR::ENTER};  // the trace files land in the working directory
  FAKE_PROCESS_RUNNER runner_;
  RecordingClock clock_;
};

const char* kBusy = "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
const char* kNoServer = "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005)\n";
const char* kNoServerLinux =
    "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
    "registered\n";
// The first line has no code; the result comes from the second, 0x80070005, and the schedule test
// expects it to be retried like a session lock.
const char* kNotReady =
    "VBoxManage: error: The object is not ready\n"
    "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005), component SessionMachine\n";
const char* kFileError = "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n";

// Pins the retry rules: at most six runs, with delays that double after a busy code or an empty
// answer to a read. Other failures are retried only with retry_all, and a timeout or an
// interruption ends the retries at once whatever the policy.
TEST_F(VbmPopenTest, RetryScheduleFollowsTheResultCodes) {
  struct Case {
    const char* what;
    std::vector<std::function<void(FAKE_PROCESS_RUNNER&)>> replies;  // the last one repeats
    bool retry_all;
    unsigned int result;
    // The expected sleeps also fix the number of runs. For "busy, then other codes" they are 1 and
    // 2 after the two busy runs, then 2 after each file error, since another code neither doubles
    // the delay nor resets it to 1.
    std::vector<double> sleeps;
  } cases[] = {
      {"session lock: doubling delays", {[](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); }}, false,
       0x80BB0007u, {1, 2, 4, 8, 16}},
      {"no server: doubling delays", {[](FAKE_PROCESS_RUNNER& r) { r.prints(kNoServer); }},
       false, 0x80080005u, {1, 2, 4, 8, 16}},
      {"no server, Linux form: the same",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kNoServerLinux); }}, false, 0x80040154u,
       {1, 2, 4, 8, 16}},
      {"the object is not ready: like busy", {[](FAKE_PROCESS_RUNNER& r) { r.prints(kNotReady); }},
       false, 0x80070005u, {1, 2, 4, 8, 16}},
      {"an empty answer to a read: like busy, then it answers",
       {[](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); },
        [](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints("VMState=\"running\"\n"); }},
       false, 0, {1, 2}},
      {"two busy codes share one delay",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints(kNoServer); }},
       false, 0x80080005u, {1, 2, 4, 8, 16}},
      {"other code, no retry_all: one run", {[](FAKE_PROCESS_RUNNER& r) { r.prints(kFileError); }},
       false, 0x80BB0004u, {}},
      {"other code with retry_all: one second apart",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kFileError); }}, true, 0x80BB0004u, {1, 1, 1, 1, 1}},
      {"busy then success",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints("ok\n"); }},
       false, 0, {1}},
      {"busy twice then another code stops",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints(kFileError); }},
       false, 0x80BB0004u, {1, 2}},
      {"busy, then other codes keep the doubled delay",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.prints(kFileError); }},
       true, 0x80BB0004u, {1, 2, 2, 2, 2}},
      {"a failure without a code is a failure",
       {[](FAKE_PROCESS_RUNNER& r) { r.answers("", "VBoxManage: error: odd\n", 1); }}, true,
       (unsigned)ERR_VBM_NO_CODE, {1, 1, 1, 1, 1}},
      {"a run past its deadline is not run again, even with retry_all",
       {[](FAKE_PROCESS_RUNNER& r) { r.hangs(); }}, true, (unsigned)ERR_TIMEOUT, {}},
      {"busy, then past its deadline: over",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(kBusy); },
        [](FAKE_PROCESS_RUNNER& r) { r.hangs(); }},
       false, (unsigned)ERR_TIMEOUT, {1}},
      {"an interrupted run is not run again", {[](FAKE_PROCESS_RUNNER& r) { r.hangs(true); }},
       true, (unsigned)ERR_VBM_INTERRUPTED, {}},
  };
  for (const Case& c : cases) {
    FAKE_PROCESS_RUNNER runner;
    for (const auto& reply : c.replies) reply(runner);
    RecordingClock clock;
    std::string output;
    LOG_SINK log_sink;
    // showvminfo is a query that must print something, so one command serves the empty answer, the
    // deadline and the interruption cases alike. Both policies leave the failure unreported, and
    // the two differ here in whether codes other than busy ones are retried.
    int rc = vbm_popen(runner, clock, VBM_COMMAND("showvminfo").quoted("vm"), output,
                       "VM state", c.retry_all ? VBM_REQUIRED.quiet().untraced() : VBM_POLL);
    // The codes have their top bit set and are negative as an int, so they are compared as
    // unsigned, the way they are written in hexadecimal.
    EXPECT_EQ((unsigned int)rc, c.result) << c.what;
    EXPECT_EQ(clock.slept, c.sleeps) << c.what;
    // There is one run more than there are sleeps, because nothing is slept after the last run.
    EXPECT_EQ(runner.calls.size(), c.sleeps.size() + 1) << c.what;
  }
}

// The three replies serve six runs: runs 3 to 6 all get the last one. The lock code is thus met
// five times and the unreachable service once, yet each note appears once, in the order in which
// its code was first met.
TEST_F(VbmPopenTest, FinalFailureIsReportedOnceWithTheLastErrorTextAndEachNoteOnce) {
  runner_.prints("VBoxManage: error: run 1 (0x80bb0007)\n")
      .prints("VBoxManage: error: run 2 (0x80040154)\n")
      .answers("progress on standard output\n", "VBoxManage: error: run 3 (0x80bb0007)\n", 1);
  VBM_OUTPUT output;
  LOG_SINK log_sink;
  int rc = vbm_popen(runner_, clock_, VBM_OPTIONS(),
                     VBM_COMMAND("startvm").quoted("cirro_1"), output, "start VM",
                     VBM_REPORTED);
  std::string log = log_sink.text();
  EXPECT_EQ((unsigned int)rc, 0x80BB0007u);
  EXPECT_EQ(runner_.calls.size(), 6u);

  // The note on an unreachable service is given for the Linux form too.
  const std::string notes =
      "Another VirtualBox management application has locked the session for\n"
      "this VM. CIRRO cannot properly monitor this VM\n"
      "and so this job will be aborted.\n\n"
      "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
      "be reinstalled.\n\n";
  EXPECT_EQ(output.notes, notes);
  // Only the last run's standard output is kept; nothing piles up over the retries.
  EXPECT_EQ(output.out, "progress on standard output\n");
  // -2135228409 is 0x80BB0007 read as a signed 32-bit number. The report quotes standard error
  // alone, although the same run also printed to standard output.
  const std::string message =
      "Error in start VM for VM: -2135228409\nCommand:\nVBoxManage -q startvm \"cirro_1\"\n"
      "Output:\nVBoxManage: error: run 3 (0x80bb0007)\n\nNotes:\n\n" + notes;
  size_t at = log.find(message);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching again from just behind the first match finds a second report of any of the six runs.
  EXPECT_EQ(log.find("Error in", at + 1), std::string::npos) << "reported more than once";
}

// With nothing on standard error, the report falls back to standard output, so the user still sees
// why the command failed. The exit status 1 without a code in the text gives ERR_VBM_NO_CODE,
// which the report prints as -1001.
TEST_F(VbmPopenTest, FailureOnStandardOutputOnlyShowsThatText) {
  runner_.answers("This machine does not have any snapshots\n", "", 1);
  std::string output;
  LOG_SINK log_sink;
  int rc = vbm_popen(runner_, clock_, on_vm("snapshot", "list"), output, "list",
                     VBM_REPORTED.untraced());
  std::string log = log_sink.text();
  EXPECT_EQ(rc, ERR_VBM_NO_CODE);
  EXPECT_EQ(output, "This machine does not have any snapshots\n");
  EXPECT_NE(log.find("Error in list for VM: -1001\nCommand:\nVBoxManage -q snapshot \"vm\" list "
                     "\nOutput:\nThis machine does not have any snapshots\n"),
            std::string::npos)
      << log;
}

TEST_F(VbmPopenTest, NothingIsReportedOnSuccessOrWithoutReportFailure) {
  runner_.prints(kFileError);
  std::string output;
  LOG_SINK log_sink;
  vbm_popen(runner_, clock_, VBM_COMMAND("list vms"), output, "x", VBM_POLL);
  // The last queued reply repeats, so it is removed here; otherwise the second call would meet the
  // file error as well.
  runner_.replies.clear();
  vbm_popen(runner_, clock_, VBM_COMMAND("list vms"), output, "x", VBM_REQUIRED.untraced());
  EXPECT_EQ(log_sink.text(), "");
  EXPECT_EQ(output, "");
}

// A program that cannot be started gives -108, with the system's error number in the log: ENOENT
// is the 2 in "failed! (2)". The output starts out as "stale" to show that a failed start clears
// it instead of leaving an earlier answer for the caller to use.
TEST_F(VbmPopenTest, ProgramThatCannotStartGivesFopenError) {
  runner_.fails_to_start(ENOENT);
  std::string output = "stale";
  LOG_SINK log_sink;
  const VBM_COMMAND version = VBM_COMMAND("--version").blank_at_end();
  int rc = vbm_popen(runner_, clock_, version, output, "version check",
                     VBM_REPORTED.untraced());
  std::string log = log_sink.text();
  EXPECT_EQ(rc, -108);
  // VBM_REPORTED does run busy codes again, as the six runs in the test on the final report show,
  // but a failed start is not one of them.
  EXPECT_EQ(runner_.calls.size(), 1u);
  EXPECT_NE(log.find("vbm_popen popen failed! (2)."), std::string::npos) << log;
  EXPECT_NE(log.find("Error in version check for VM: -108\n"), std::string::npos) << log;
  EXPECT_EQ(output, "");

  FAKE_PROCESS_RUNNER again;
  again.fails_to_start(EMFILE);
  log_sink.clear();
  EXPECT_EQ(vbm_popen(again, clock_, VBM_COMMAND("--version").blank_at_end(), output, "v",
                      VBM_REQUIRED.quiet().untraced()),
            -108);
  EXPECT_EQ(again.calls.size(), 6u);  // retry_all retries it like any failure
}

// A command that needs the session lock keeps trying after the usual six runs until
// lock_wait_until has passed. In the case that is never free, the 15th run comes at 175 s, still
// inside the 180, so one more sleep of 16 s is taken; the 16th run at 191 s is the last.
TEST_F(VbmPopenTest, SessionLockIsWaitedOutUntilTheReleaseTimeForCommandsThatNeedIt) {
  struct Case {
    const char* command;
    double wait;       // lock_wait_until - monotonic time
    size_t free_after; // runs that meet the lock before it is free (0: never free)
    unsigned int result;
    size_t runs;
  } cases[] = {
      // 31 s of doubling delays, then 16 s apart: free at the 9th run (after 79 s).
      {"unregistervm vm --delete", 180, 8, 0, 9},
      // Never free: retried until the wait is over (1+2+4+8+16 = 31, then 16 s steps to 191).
      {"storagectl vm --name Floppy --remove", 180, 0, 0x80BB0007u, 16},
      // No wait asked for: the usual six runs.
      {"modifyvm vm --cpus 2", 0, 0, 0x80BB0007u, 6},
      // A query never waits for a lock.
      {"snapshot vm list", 180, 0, 0x80BB0007u, 6},
  };
  for (const Case& c : cases) {
    FAKE_PROCESS_RUNNER runner;
    // A count of 0 stands for a lock that is never released: 100 busy replies are more than the
    // longest case uses up, so the "ok" behind them is not reached.
    size_t busy_runs = c.free_after ? c.free_after : 100;
    for (size_t i = 0; i < busy_runs; ++i) runner.prints(kBusy);
    runner.prints("ok\n");
    RecordingClock clock;
    VBM_OPTIONS options;
    // Without a wait the option keeps its default, which has to mean the ordinary schedule.
    if (c.wait > 0) options.lock_wait_until = clock.deadline_after(c.wait);
    VBM_OUTPUT output;
    LOG_SINK log_sink;
    int rc = vbm_popen(runner, clock, options, VBM_COMMAND(c.command), output, "x", VBM_POLL);
    std::string log = log_sink.text();
    EXPECT_EQ((unsigned int)rc, c.result) << c.command;
    EXPECT_EQ(runner.calls.size(), c.runs) << c.command;
    for (double s : clock.slept) EXPECT_LE(s, 16) << c.command;
    // The waiting message belongs to the extra tries alone, so it must be missing wherever the
    // usual six runs were enough.
    bool waited = c.runs > 6;
    EXPECT_EQ(log.find("The VM's session is still locked; waiting up to") != std::string::npos,
              waited)
        << c.command << "\n" << log;
  }
}

// Follows the fake clock through the retries: the first run is at 0 s, the second at 1 s, and the
// next delay of 2 s would last until 3 s. The quit comes at 2 s, inside that delay, so the sleep
// must be cut into short pieces with the callback asked between them.
TEST_F(VbmPopenTest, InterruptionEndsTheWaitBetweenTriesOfAQuery) {
  runner_.prints(kBusy);
  int asked = 0;
  VBM_OPTIONS options;
  // The client's quit arrives two seconds into the retries.
  double start = clock_.now();
  options.interrupted = [&] {
    ++asked;
    return clock_.now() - start >= 2.0;
  };
  VBM_OUTPUT output;
  int rc = vbm_popen(runner_, clock_, options, VBM_COMMAND("showvminfo vm"), output, "x",
                     VBM_POLL);
  EXPECT_EQ(rc, ERR_VBM_INTERRUPTED);
  EXPECT_LE(clock_.now() - start, 2.25);  // noticed within a quarter of a second
  EXPECT_EQ(runner_.calls.size(), 2u);    // the run after 1 s, none after the quit
  EXPECT_GT(asked, 0);

  // A configuration command's retries are not cut short.
  FAKE_PROCESS_RUNNER config;
  config.prints(kBusy).prints(kBusy).prints("ok\n");
  RecordingClock clock;
  // The callback now asks for a stop from the start, yet the configuration command still makes its
  // three runs with the full delays of 1 and 2 seconds.
  options.interrupted = [] { return true; };
  EXPECT_EQ(vbm_popen(config, clock, options, VBM_COMMAND("modifyvm vm --cpus 2"), output,
                      "x", VBM_POLL),
            0);
  EXPECT_EQ(clock.slept, (std::vector<double>{1, 2}));
}

// Each run is traced, not just each call: the busy run and its successful retry both appear in
// both files. The "list hostinfo" call must leave no entry, because VBM_POLL is not traced.
TEST_F(VbmPopenTest, TraceFilesRecordEveryTracedRunWithBothStreams) {
  runner_.prints(kBusy).answers("to stdout\n", "0%...10%...100%\n", 0);
  std::string output;
  VBM_COMMAND command = VBM_COMMAND("controlvm").quoted("cirro_1").words("pause");
  ASSERT_EQ(vbm_popen(runner_, clock_, command, output, "pause VM", VBM_REQUIRED.quiet()), 0);
  EXPECT_EQ(output, "to stdout\n");
  vbm_popen(runner_, clock_, VBM_COMMAND("list hostinfo").blank_at_end(), output, "host info",
            VBM_POLL);

  EXPECT_EQ(slurp("vbox_replay.txt"),
            "VBoxManage -q controlvm \"cirro_1\" pause\n"
            "VBoxManage -q controlvm \"cirro_1\" pause\n");
  const std::string entry = "<time> (" + std::to_string(getpid()) +
                            "): \nCommand: VBoxManage -q controlvm \"cirro_1\" pause\n";
  // The trace shows the result code as the exit code, and standard output followed by standard
  // error. The caller's string above got standard output only.
  EXPECT_EQ(mask_time_stamps(slurp("vbox_trace.txt")),
            entry + "Exit Code: -2135228409\nOutput:\n" + kBusy + "\n" +  //
                entry + "Exit Code: 0\nOutput:\nto stdout\n0%...10%...100%\n\n");
}

// ---- the real runner -----------------------------------------------------------------------

class RealRunnerTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the PATH is saved here and put back in
  // TearDown; otherwise later tests would still find this test's tool.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    bin_ = dir_.path() + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ARGS_FILE");
  }
  // The folder goes in front of the old PATH, so the script is found before an installed
  // VBoxManage and can still use programs such as sleep. The temporary stream is closed at the end
  // of its statement, so the script is complete before it is run.
  void install_tool(const std::string& script) {
    std::string tool = bin_ + "/VBoxManage";
    std::ofstream(tool) << script;
    chmod(tool.c_str(), 0755);
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  // The process id the tool wrote to "pid.txt", once it is there.
  int written_pid() {
    for (int i = 0; i < 200; ++i) {
      std::string text = slurp(dir_.path() + "/pid.txt");
      // The closing line break shows that the whole number has been written; without this test a
      // half-written id could be read. The loop looks again every 10 ms, for about two seconds.
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      usleep(10000);
    }
    return 0;
  }
  TEST_DIR dir_{TEST_DIR::ENTER};
  std::string old_path_;
  std::string bin_;
};

// Proves that the command reaches the tool as separate arguments, with no shell reading it on the
// way. The brackets in the arguments file show where each argument starts and ends, so a split at
// a blank or a quote would be seen, and so would an empty argument made from the blank at the end.
TEST_F(RealRunnerTest, HostileNameReachesTheToolAsOneArgumentAndRunsNothing) {
  // A tool that records its arguments one per line, reads its standard input and writes to
  // both output streams.
  install_tool(
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$ARGS_FILE\"\n"
      "read line && echo \"stdin had: $line\"\n"
      "echo to-stdout\n"
      "echo to-stderr >&2\n");
  std::string args_file = dir_.path() + "/args.txt";
  setenv("ARGS_FILE", args_file.c_str(), 1);

  // A shell would run each of the three touch commands, and as the test directory is the working
  // directory, the files would show up there.
  const std::string hostile = "desc \"quoted\" $(touch pwned) `touch pwned2` ; touch pwned3";
  VBM_COMMAND command = VBM_COMMAND("modifyvm").quoted("cirro_1");
  command.words("--description").quoted(hostile).blank_at_end();
  FAKE_CLOCK clock;
  VBM_OUTPUT output;
  int rc = vbm_popen(system_process_runner(), clock, VBM_OPTIONS(), command, output,
                     "modifydescription", VBM_QUIET);
  EXPECT_EQ(rc, 0);
  // The tool would print "stdin had" first if it could read a line, so this also checks that its
  // standard input is empty.
  EXPECT_EQ(output.out, "to-stdout\n");
  EXPECT_EQ(output.err, "to-stderr\n");
  EXPECT_EQ(slurp(args_file), "[-q]\n[modifyvm]\n[cirro_1]\n[--description]\n[" + hostile +
                                      "]\n");
  for (const char* f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_NE(access((dir_.path() + "/" + f).c_str(), F_OK), 0) << f;
  }
  EXPECT_EQ(slurp("vbox_replay.txt"),
            "VBoxManage -q modifyvm \"cirro_1\" --description \"" + hostile + "\" \n");
}

TEST_F(RealRunnerTest, MissingToolIsAnFopenError) {
  // The old PATH is left out here, so that a VBoxManage installed on the machine cannot be found.
  setenv("PATH", bin_.c_str(), 1);  // an empty folder
  FAKE_CLOCK clock;
  std::string output;
  LOG_SINK log_sink;
  int rc = vbm_popen(system_process_runner(), clock, VBM_COMMAND("--version"), output, "v",
                     VBM_POLL);
  std::string log = log_sink.text();
  EXPECT_EQ(rc, -108);
  EXPECT_NE(log.find("vbm_popen popen failed! (2)."), std::string::npos) << log;
}

// The exit status comes first: "described" prints a lock code but exits with 0, so it is a
// success, as a VM's description may hold any text. After a failing status the code is taken from
// the error text, and without one the result is ERR_VBM_NO_CODE. The script looks at its second
// argument because the first is "-q".
TEST_F(RealRunnerTest, ExitStatusAndStandardErrorDecideTheResult) {
  install_tool(
      "#!/bin/sh\n"
      "case \"$2\" in\n"
      "  fail) echo 'VBoxManage: error: Details: code X (0x80bb0001)' >&2; exit 1;;\n"
      "  syntax) echo 'VBoxManage: error: Unknown option' >&2; exit 2;;\n"
      "  described) echo 'description=\"(0x80bb0007)\"'; exit 0;;\n"
      "  silent) exit 1;;\n"
      "esac\n");
  struct Case {
    const char* command;
    int result;
  } cases[] = {{"fail", (int)0x80BB0001u},
               {"syntax", ERR_VBM_NO_CODE},
               {"described", 0},
               {"silent", ERR_VBM_NO_CODE}};
  for (const Case& c : cases) {
    FAKE_CLOCK clock;
    std::string output;
    EXPECT_EQ(vbm_popen(system_process_runner(), clock, VBM_COMMAND(c.command), output, "q",
                        VBM_POLL),
              c.result)
        << c.command;
  }
}

// The child gets its own LC_ALL and no LANGUAGE, while LANG passes through and this process keeps
// all three values. GNU gettext can let LANGUAGE choose the language of messages, so setting
// LC_ALL alone might not be enough. The script's ${NAME-unset} prints "unset" only for a variable
// that is missing, not for an empty one.
TEST_F(RealRunnerTest, RunsWithTheCLocaleWithoutLanguageAndLeavesKeldrunsEnvironment) {
  install_tool(
      "#!/bin/sh\n"
      "echo \"LC_ALL=${LC_ALL-unset} LANGUAGE=${LANGUAGE-unset} LANG=${LANG-unset}\"\n");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de:en", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  VBM_OUTPUT output;
  EXPECT_EQ(vbm_run_once(system_process_runner(), VBM_OPTIONS(), VBM_COMMAND("x"), output), 0);
  EXPECT_EQ(output.out, "LC_ALL=" + vbm_locale() + " LANGUAGE=unset LANG=de_DE.UTF-8\n");
  EXPECT_TRUE(vbm_locale() == "C.UTF-8" || vbm_locale() == "C") << vbm_locale();
  EXPECT_STREQ(std::getenv("LC_ALL"), "de_DE.UTF-8");
  EXPECT_STREQ(std::getenv("LANGUAGE"), "de:en");
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  unsetenv("LANG");

  char* environment[] = {(char*)"A=1", (char*)"LANGUAGE=fr", (char*)"LC_ALL=fr_FR",
                         (char*)"LC_MESSAGES=fr_FR", nullptr};
  // The old LC_ALL is dropped and the new one is added at the end, so the name appears once.
  // LC_MESSAGES may stay, because LC_ALL outranks it.
  EXPECT_EQ(vbm_child_environment(environment, "C"),
            (std::vector<std::string>{"A=1", "LC_MESSAGES=fr_FR", "LC_ALL=C"}));
}

// The script starts a sleep of 60 seconds and waits for it, far beyond the deadline. That sleep
// inherits the tool's output streams and can hold them open after the shell has gone. VBM_REQUIRED
// retries other failures, but not a timeout.
TEST_F(RealRunnerTest, ARunPastItsDeadlineIsOneLogLineNamingTheCommandAndTheTime) {
  install_tool(
      "#!/bin/sh\n"
      "sleep 60 &\n"
      "echo $! > \"$PWD/pid.txt\"\n"
      "echo started\n"
      "wait\n");
  // And through vbm_popen: one log line naming the command and the time, then -182.
  FAKE_CLOCK clock;
  VBM_OPTIONS options;
  // modifyvm counts as a configuration command, so this is the deadline that applies. The tool is
  // a real process, so the 0.3 seconds pass in real time although the clock passed in is a fake
  // one.
  options.deadlines.configuration = 0.3;
  VBM_OUTPUT output;
  LOG_SINK log_sink;
  int rc = vbm_popen(system_process_runner(), clock, options, on_vm("modifyvm"),
                     output, "x", VBM_REQUIRED.quiet().untraced());
  std::string log = log_sink.text();
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_NE(log.find("VBoxManage did not end within 0.3 seconds and was stopped: VBoxManage -q "
                     "modifyvm \"vm\" \n"),
            std::string::npos)
      << log;
  kill(written_pid(), SIGKILL);
}

}  // namespace
