/*
 * Drives the VM object's start, pause, stop, poll and clean-up calls against scripted VBoxManage
 * answers and checks the commands, log text, return codes and flags that come out. A test scripts
 * `runner_` by command word, acts on `vm_`, then reads back `runner_` calls, `vm_.polled` and the
 * text a `LOG_SINK` took. `vm_.polled` is the shared state: polls write it and later calls decide
 * from it, so tests set its fields by hand to choose a path. Waiting runs on a fake clock, so a
 * 300-second wait costs no real time. Where a process id matters, real forked children are used,
 * and these have to be reaped.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

// Builds a `--machinereadable` answer cut down to four lines. The last key, `VMStateChangeTime`,
// begins with the same letters as `VMState`, so a poll has to match the whole key to pick up the
// right value.
string state_output(const string& state) {
  return "name=\"cirro_0123456789abcdef\"\nostype=\"Linux 2.6\"\nVMState=\"" + state +
         "\"\nVMStateChangeTime=\"2026-12-22T10:00:00.000000000\"\n";
}

// A child process standing in for the VM process; it waits until it is killed.
int start_fake_vm_process() {
  // The child must not return from here, or it would run the rest of the tests as a second copy.
  // `pause()` returns after a handled signal, hence the endless loop. The caller owns the child
  // and has to see that it is killed and reaped.
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return (int)pid;
}

class RunControlTest : public VmTest {};

// The cases fill these fields by position, so the order of the five flags matters: `{"paused",
// true, true, false, false, false}` means online and suspended.
struct STATE_CASE {
  const char* state;
  bool online, suspended, saving, restoring, crashed;
};

// GoogleTest finds this by argument lookup and prints the state word for a failing case; without
// it the struct would be shown as raw bytes.
void PrintTo(const STATE_CASE& c, std::ostream* os) { *os << '"' << c.state << '"'; }

class PollStateTest : public RunControlTest, public ::testing::WithParamInterface<STATE_CASE> {};

// Each flag starts as the opposite of what is expected, so a poll that leaves one untouched fails.
// For "paused", online and suspended start false and the other three start true.
TEST_P(PollStateTest, SetsTheFlagsOfTheState) {
  const STATE_CASE& c = GetParam();
  vm_.polled.online = !c.online;
  vm_.polled.suspended = !c.suspended;
  vm_.polled.saving = !c.saving;
  vm_.polled.restoring = !c.restoring;
  vm_.polled.crashed = !c.crashed;
  runner_.on("showvminfo", state_output(c.state));

  EXPECT_EQ(vm_.poll_state(false), 0);
  EXPECT_EQ(vm_.polled.online, c.online);
  EXPECT_EQ(vm_.polled.suspended, c.suspended);
  EXPECT_EQ(vm_.polled.saving, c.saving);
  EXPECT_EQ(vm_.polled.restoring, c.restoring);
  EXPECT_EQ(vm_.polled.crashed, c.crashed);
}

// Some words look alike but set different flags: "restoring" sets the restoring flag while
// "restoringsnapshot" is merely online, and "deletingsnapshotlivepaused" and "teleportingpausedvm"
// do not count as suspended. A crashed state is never online here.
INSTANTIATE_TEST_SUITE_P(
    States, PollStateTest,
    ::testing::Values(STATE_CASE{"running", true, false, false, false, false},
                      STATE_CASE{"paused", true, true, false, false, false},
                      STATE_CASE{"starting", true, false, false, false, false},
                      STATE_CASE{"stopping", true, false, false, false, false},
                      STATE_CASE{"saving", true, false, true, false, false},
                      STATE_CASE{"restoring", true, false, false, true, false},
                      STATE_CASE{"livesnapshotting", true, false, false, false, false},
                      STATE_CASE{"deletingsnapshotlive", true, false, false, false, false},
                      STATE_CASE{"deletingsnapshotlivepaused", true, false, false, false, false},
                      // Transitional states: the VM, or an operation on it, is under way.
                      STATE_CASE{"onlinesnapshotting", true, false, false, false, false},
                      STATE_CASE{"teleporting", true, false, false, false, false},
                      STATE_CASE{"teleportingpausedvm", true, false, false, false, false},
                      STATE_CASE{"teleportingin", true, false, false, false, false},
                      STATE_CASE{"settingup", true, false, false, false, false},
                      STATE_CASE{"snapshotting", true, false, false, false, false},
                      STATE_CASE{"restoringsnapshot", true, false, false, false, false},
                      STATE_CASE{"deletingsnapshot", true, false, false, false, false},
                      STATE_CASE{"aborted", false, false, false, false, true},
                      // VirtualBox 7's word for a VM that died with a saved state.
                      STATE_CASE{"aborted-saved", false, false, false, false, true},
                      STATE_CASE{"gurumeditation", false, false, false, false, true},
                      STATE_CASE{"poweroff", false, false, false, false, false},
                      STATE_CASE{"saved", false, false, false, false, false},
                      STATE_CASE{"teleported", false, false, false, false, false}),
    [](const ::testing::TestParamInfo<STATE_CASE>& info) {
      // GoogleTest accepts only letters, digits and underscores in a case name, and names must be
      // unique, so "aborted-saved" becomes "aborted_saved". The cast is needed because `isalnum`
      // is undefined for negative `char` values.
      string name;
      for (const char* p = info.param.state; *p; ++p) name += isalnum((unsigned char)*p) ? *p : '_';
      return name + (isupper((unsigned char)info.param.state[0]) ? "Capital" : "");
    });

// Two kinds of bad answer are scripted, a VirtualBox error and a text without a VMState line, and
// both must give `ERR_EXEC`. The flags are set to true beforehand so that a poll which cleared
// them on failure would show.
TEST_F(RunControlTest, PollIsNeitherTracedNorRetriedOnFailure) {
  vm_.polled.online = true;
  vm_.polled.suspended = true;
  runner_.on("showvminfo", vector<string>{vbox_error(), "no state here\n"});
  write_file(vm_log_path(), "00:00:01.000001 Guest Log: still relayed\n");
  vm_.polled.vm_pid_known = true;  // the log is that of the VM this run started

  LOG_SINK log_sink;
  EXPECT_EQ(vm_.poll_state(true), ERR_EXEC);
  // The log tail and the guest's messages are read whatever VirtualBox answered.
  EXPECT_EQ(vm_.polled.vm_log, "00:00:01.000001 Guest Log: still relayed\n");
  EXPECT_NE(log_sink.text().find("Guest Log: still relayed"),
            string::npos);
  EXPECT_EQ(vm_.poll_state(true), ERR_EXEC);
  // Two polls and two calls: a failed poll did not ask a second time by itself.
  EXPECT_EQ(runner_.calls.size(), 2u);
  EXPECT_TRUE(vm_.polled.online);  // the flags keep what the last good poll said
  EXPECT_TRUE(vm_.polled.suspended);
  EXPECT_FALSE(file_exists("vbox_trace.txt"));
  EXPECT_EQ(runner_.argument_lists()[0], "showvminfo|cirro_0123456789abcdef|--machinereadable");
}

TEST_F(RunControlTest, LoggedPollsReportEachStateChangeOnce) {
  // The four answers are used up one per poll. The first sets the old state, the second is a
  // change to "restoring", the third repeats it and must stay silent, and the fourth leaves the
  // running states.
  runner_.on("showvminfo", vector<string>{state_output("livesnapshotting"),
                                          state_output("restoring"), state_output("restoring"),
                                          state_output("saved")});
  vm_.poll_state(true);

  LOG_SINK log_sink;
  vm_.poll_state(true);
  vm_.poll_state(true);
  vm_.poll_state(true);
  string log = log_sink.text();

  const char* change = "VM state change detected. (old = 'livesnapshotting', new = 'restoring')";
  ASSERT_NE(log.find(change), string::npos) << log;
  // The first and the last match are at the same place, so the message occurs exactly once in
  // spite of two polls that answered "restoring".
  EXPECT_EQ(log.find(change), log.rfind(change));
  EXPECT_NE(log.find("VM is no longer is a running state. It is in 'saved'."), string::npos);
  EXPECT_NE(log.find("VM state change detected. (old = 'restoring', new = 'saved')"),
            string::npos);
}

// Taking an unknown word for "off" would make a live VM look stopped. The poll therefore keeps
// `vm_state`, online and crashed as they were until a word it knows arrives.
TEST_F(RunControlTest, UnknownStateKeepsTheLastFlagsIsLoggedOnceAndIsNeverOff) {
  // A later VirtualBox's new word, or one in capitals: nothing is known from it.
  runner_.on("showvminfo", vector<string>{state_output("running"), state_output("Running"),
                                          state_output("Running"), state_output("newstate"),
                                          state_output("paused")});
  vm_.poll_state(true);
  LOG_SINK log_sink;
  // The three rounds take "Running", "Running" and "newstate"; the poll after the loop takes
  // "paused".
  for (int i = 0; i < 3; ++i) {
    vm_.poll_state(true);
    EXPECT_TRUE(vm_.polled.online) << i;
    EXPECT_FALSE(vm_.polled.crashed) << i;
    EXPECT_EQ(vm_.polled.vm_state, "running") << i;
  }
  vm_.poll_state(true);
  string log = log_sink.text();
  EXPECT_TRUE(vm_.polled.suspended);  // a known state counts again
  const char* unknown = "VM state 'Running' is unknown to keldrun; the VM is still taken to be in "
                        "'running'.";
  ASSERT_NE(log.find(unknown), string::npos) << log;
  EXPECT_EQ(log.find(unknown), log.rfind(unknown));
  EXPECT_NE(log.find("VM state 'newstate' is unknown to keldrun"), string::npos) << log;
  EXPECT_EQ(log.find("VM is no longer is a running state"), string::npos) << log;
}

TEST_F(RunControlTest, PollReadsTheLogTailAndNoticesAVanishedVmProcess) {
  write_file(vm_log_path(), "00:00:01.000001 first line\n00:00:02.000002 second line\n");
  // The child exits at once and is reaped here, which leaves a process id that no longer belongs
  // to a child of the test, as when the VM process has vanished.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  vm_.polled.vm_pid = (int)child;
  vm_.polled.vm_pid_known = true;
  runner_.on("showvminfo", state_output("running"));

  LOG_SINK log_sink;
  EXPECT_EQ(vm_.poll_state(false), 0);
  string log = log_sink.text();

  EXPECT_EQ(vm_.polled.vm_log, "00:00:01.000001 first line\n00:00:02.000002 second line\n");
  EXPECT_NE(log.find("Status Report: virtualbox/vboxheadless is no longer running."),
            string::npos);
  // The missing process is reported, but online still follows VirtualBox's answer of "running".
  EXPECT_TRUE(vm_.polled.online);
}

// The id is taken from the VM's own log and not from the output of `startvm`; 8384 is the id the
// sample log has to contain.
TEST_F(RunControlTest, StartLearnsTheProcessIdFromTheVmLog) {
  write_file(vm_log_path(), sample("vboxlog-header-windows-headless-5.1.txt"));

  EXPECT_EQ(vm_.start_vm(), 0);
  EXPECT_EQ(runner_.argument_lists(),
            vector<string>{"startvm|cirro_0123456789abcdef|--type|headless"});
  EXPECT_EQ(vm_.polled.vm_pid, 8384);
  EXPECT_TRUE(vm_.polled.vm_pid_known);
  EXPECT_EQ(clock_.sleeps(), 0) << "startvm returns with the VM process up: no wait";

  // Without headless the `--type headless` words are left out altogether, not replaced by another
  // type.
  vm_.headless = false;
  vm_.start_vm();
  EXPECT_EQ(runner_.argument_lists().back(), "startvm|cirro_0123456789abcdef");
}

// The old message is stamped 05:00:00 and the new one 00:00:10. If the last relayed time were
// carried over the start, the new message would look older than what was already shown and would
// be dropped.
TEST_F(RunControlTest, GuestMessagesOfANewVmProcessAreNotHiddenByTheOldLog) {
  // The execution log left by the previous run of the task, read by the poll before the start.
  write_file(vm_log_path(), "05:00:00.000001 VMMDev: Guest Log: old run\n");
  runner_.on("showvminfo", state_output("poweroff"));
  LOG_SINK log_sink;
  vm_.poll_state(false);

  // The new VM process starts a new log, its times from zero again.
  write_file(vm_log_path(),
             "00:00:00.500000 Process ID: 4321\n00:00:10.000001 VMMDev: Guest Log: new run\n");
  // The first poll may relay "old run" rightly; clearing the sink makes the last check cover only
  // what is logged from the start onwards.
  log_sink.clear();
  ASSERT_EQ(vm_.start_vm(), 0);
  // 4321 is a made-up id, so it is cleared before the poll can look for a process of that number
  // on the test machine.
  vm_.polled.vm_pid = 0;
  vm_.poll_state(false);
  string log = log_sink.text();
  EXPECT_NE(log.find("Guest Log: new run"), string::npos) << log;
  EXPECT_EQ(log.find("old run"), string::npos);
}

// A clock on which the VM process writes its id into the log after `late` seconds.
class LATE_PID_CLOCK : public FAKE_CLOCK {
 public:
  LATE_PID_CLOCK(std::string log_path, int late) : log_path_(std::move(log_path)), late_(late) {}
  void sleep(double seconds) override {
    FAKE_CLOCK::sleep(seconds);
    // The base class has to count the sleep first: with `late` 1 the id is written during the
    // first sleep. Opening the stream replaces the old log text, and the temporary closes at the
    // end of the statement, so the line is in the file before the caller reads again.
    if (sleeps() == late_) std::ofstream(log_path_) << "00:00:00.500000 Process ID: 4321\n";
  }

 private:
  std::string log_path_;
  int late_;
};

TEST_F(RunControlTest, StartReadsTheProcessIdAtOnceThenOnceASecondUpToTheLimit) {
  // 46 is the edge: an id that appears during the last permitted wait is still found, which shows
  // that a read follows that wait too.
  for (int late : {1, 3, 46}) {
    write_file(vm_log_path(), "00:00:00.100000 Log opened\n");
    LATE_PID_CLOCK clock(vm_log_path(), late);
    env_.use_clock(clock);
    // Clears the id found in the round before, so that 4321 has to be read from the log again.
    vm_.polled.vm_pid = 0;
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.start_vm(), 0) << late;
    EXPECT_EQ(vm_.polled.vm_pid, 4321) << late;
    EXPECT_EQ(clock.sleeps(), late) << "one read after each one-second wait";
    // `clock` ends with this round, so the fixture's clock is put back before `env_` could be left
    // with a dead one.
    env_.use_clock(clock_);
  }
}

TEST_F(RunControlTest, StartWithoutProcessIdTimesOutAfter46Seconds) {
  write_file(vm_log_path(), "00:00:01.000001 Log opened\n");
  LOG_SINK log_sink;
  // The log exists but holds no process id, so the start command itself succeeds and only the wait
  // fails. The id must then stay marked as not known.
  EXPECT_EQ(vm_.start_vm(), ERR_TIMEOUT);
  string log = log_sink.text();
  EXPECT_EQ(clock_.sleeps(), 46);
  EXPECT_FALSE(vm_.polled.vm_pid_known);
  EXPECT_NE(log.find("VM failed to start."), string::npos);
}

TEST_F(RunControlTest, FailedStartCommandIsNotRetriedAndDoesNotWait) {
  runner_.on("startvm", vbox_error("0x80004005"));
  // The result code is passed through unchanged as a signed number: 0x80004005 becomes
  // -2147467259, so callers cannot test for failure with `rc > 0`.
  EXPECT_EQ(vm_.start_vm(), (int)0x80004005u);
  EXPECT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(RunControlTest, PauseAndResumeSetSuspendedOnlyOnSuccess) {
  EXPECT_EQ(vm_.pause_vm(), 0);
  EXPECT_TRUE(vm_.polled.suspended);
  EXPECT_EQ(vm_.resume_vm(), 0);
  EXPECT_FALSE(vm_.polled.suspended);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(runner_.argument_lists(),
            (vector<string>{"controlvm|cirro_0123456789abcdef|pause",
                            "controlvm|cirro_0123456789abcdef|resume"}));

  // The VM is not suspended at this point, so a flag set before the command's result is known
  // would be caught.
  runner_.on("pause", vbox_error());
  EXPECT_NE(vm_.pause_vm(), 0);
  EXPECT_FALSE(vm_.polled.suspended);
}

// The log line is written even when there is nothing to do; only the command is skipped.
TEST_F(RunControlTest, PoweroffOfAVmThatIsNotOnlineRunsNothing) {
  vm_.polled.online = false;
  LOG_SINK log_sink;
  EXPECT_EQ(vm_.poweroff_vm(), 0);
  string log = log_sink.text();
  EXPECT_NE(log.find("Powering off VM."), string::npos);
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(RunControlTest, PoweroffWaitsUntilTheVmIsOff) {
  vm_.polled.online = true;
  runner_.on("showvminfo", vector<string>{state_output("stopping"), state_output("stopping"),
                                          state_output("poweroff")});
  EXPECT_EQ(vm_.poweroff_vm(), 0);
  EXPECT_FALSE(vm_.polled.online);
  EXPECT_EQ(runner_.argument_lists()[0], "controlvm|cirro_0123456789abcdef|poweroff");
  EXPECT_EQ(runner_.matching("showvminfo").size(), 3u);
  // Three polls with two sleeps: the state is asked for first, and there is no sleep after the
  // answer that ends the wait.
  EXPECT_EQ(clock_.sleeps(), 2);
}

TEST_F(RunControlTest, StopOfAVmStuckInSavingKillsItAfterTheWait) {
  vm_.polled.online = true;
  vm_.polled.vm_pid = start_fake_vm_process();
  // One single answer serves all the polls, so the VM never leaves "saving" and the wait has to
  // run out.
  runner_.on("showvminfo", state_output("saving"));

  LOG_SINK log_sink;
  int rc = vm_.stop_vm();
  string log = log_sink.text();

  int status = 0;
  bool reaped = false;
  // SIGKILL takes effect a little later, so the child is given up to 5 real seconds (500 times 10
  // ms). `waitpid` with `WNOHANG` returns 0 while it still lives.
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = waitpid(vm_.polled.vm_pid, &status, WNOHANG) == vm_.polled.vm_pid;
    if (!reaped) usleep(10000);
  }
  if (!reaped) {  // never leave the stand-in process behind
    kill(vm_.polled.vm_pid, SIGKILL);
    waitpid(vm_.polled.vm_pid, nullptr, 0);
  }
  // The assertion comes after the clean-up because a failed ASSERT returns from the test at once
  // and would leave the child running.
  ASSERT_TRUE(reaped);
  EXPECT_EQ(rc, 0);
  // The child only pauses, so a death by SIGKILL recorded in `status` comes from `stop_vm`; the
  // clean-up above does not store its status.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(runner_.argument_lists()[0], "controlvm|cirro_0123456789abcdef|savestate");
  // Adding 0.1 three thousand times in floating point need not give exactly 300, hence the small
  // tolerance.
  EXPECT_GE(clock_.total_slept(), 300.0 - 1e-6);  // 3000 sleeps of 0.1 s
  EXPECT_LE(clock_.total_slept(), 302.0);
  EXPECT_NE(log.find("VM did not stop when requested."), string::npos);
  EXPECT_NE(log.find("VM was successfully terminated."), string::npos);
}

// VirtualBox fails every state query here, so the process itself is the only evidence that the VM
// is off. An exited child that is not reaped still has an entry under its id and must count as
// ended as well.
TEST_F(RunControlTest, VmProcessThatHasEndedCountsAsOffWhenVirtualBoxDoesNotAnswer) {
  struct CASE {
    const char* label;
    bool zombie;  // an exited child not reaped yet, rather than no process at all
    bool save_state;
  } cases[] = {{"no process, poweroff", false, false},
               {"exited child, poweroff", true, false},
               {"no process, savestate", false, true}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    RULE_RUNNER runner;
    // A fresh runner drops the rules and recorded calls of the case before.
    runner_ = runner;
    runner_.on("showvminfo", vbox_error());
    FAKE_CLOCK clock;
    env_.use_clock(clock);
    vm_.polled.online = true;
    pid_t child = fork();
    if (child == 0) _exit(3);
    ASSERT_GT(child, 0);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // Waits until the child has really exited, so the case does not depend on timing. `WNOWAIT`
    // reads the exit but leaves the child unreaped; without it the child is reaped here and its id
    // is gone.
    ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | (c.zombie ? WNOWAIT : 0)), 0);
    vm_.polled.vm_pid = (int)child;

    LOG_SINK log_sink;
    int rc = c.save_state ? vm_.stop_vm() : vm_.poweroff_vm();
    string log = log_sink.text();

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(vm_.polled.online);
    EXPECT_LT(clock.total_slept(), 60.0);  // not the full 300 s
    EXPECT_NE(log.find("Successfully stopped VM."), string::npos) << log;
    EXPECT_EQ(log.find("when requested."), string::npos) << log;
    EXPECT_EQ(log.find("terminated."), string::npos) << log;
    // The exit status of a child is left for vm_exit_code.
    int status = 0;
    EXPECT_EQ(vm_.vm_exit_code(status), 0);
    if (c.zombie) {
      // The 3 comes from the child's `_exit(3)`. Had the stop call reaped the child and dropped
      // its status, this would fail.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    }
    // Reaps the child if it is still waiting; `WNOHANG` keeps this from blocking, and for a child
    // already reaped the call just fails.
    waitpid(child, nullptr, WNOHANG);
    env_.use_clock(clock_);
  }
}

TEST_F(RunControlTest, FailedStopCommandKillsAtOnceButNeverAnUnknownProcess) {
  vm_.polled.online = true;
  vm_.polled.vm_pid = 0;  // kill(0) would hit the test's own process group
  runner_.on("poweroff", vbox_error());
  runner_.on("showvminfo", state_output("running"));  // still on after the failed command

  LOG_SINK log_sink;
  // The command fails, the VM is still on and no process id is known, so the kill cannot be
  // carried out and `ERR_KILL` is returned without any wait.
  EXPECT_EQ(vm_.poweroff_vm(), ERR_KILL);
  string log = log_sink.text();
  EXPECT_EQ(clock_.sleeps(), 0);
  EXPECT_NE(log.find("VM did not power off when requested."), string::npos);
  EXPECT_NE(log.find("VM was NOT successfully terminated."), string::npos);
}

TEST_F(RunControlTest, ProcessPriorityExitCodeAndCpuTime) {
  int pid = start_fake_vm_process();
  vm_.polled.vm_pid = pid;
  vm_.lower_vm_priority();
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)pid), 10);

  // Starting from -1 shows that `vm_exit_code` wrote the 0 that stands for a process still
  // running.
  int status = -1;
  EXPECT_EQ(vm_.vm_exit_code(status), 0);
  EXPECT_EQ(status, 0);  // still running
  kill(pid, SIGKILL);
  // A status of 0 means "not ended yet", so the loop polls until the signal shows up, for at most
  // 5 real seconds.
  for (int i = 0; i < 500 && status == 0; ++i) {
    usleep(10000);
    EXPECT_EQ(vm_.vm_exit_code(status), 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status));

  // The CPU time never goes down, also once the process is gone.
  vm_.polled.current_cpu_time = 50;
  EXPECT_EQ(vm_.vm_cpu_time(), 50);
  vm_.polled.vm_pid = 0;
  EXPECT_EQ(vm_.vm_cpu_time(), 50);
  EXPECT_EQ(vm_.vm_exit_code(status), 0);
  // `status` still held the killed child's value before the call, so the 0 shows that it is reset
  // when there is no process id.
  EXPECT_EQ(status, 0);
}

TEST_F(RunControlTest, CommandLinesAndLogLinesAreExact) {
  write_file(vm_log_path(), "00:00:01.000001 Process ID: 4321\n");
  runner_.on("showvminfo", state_output("poweroff"));
  LOG_SINK log_sink;
  ASSERT_EQ(vm_.start_vm(), 0);
  vm_.polled.vm_pid = 0;  // nothing of the test may be killed or reniced
  ASSERT_EQ(vm_.pause_vm(), 0);
  ASSERT_EQ(vm_.resume_vm(), 0);
  // Stopping clears online, and `poweroff_vm` sends nothing for a VM that is not online, so the
  // flag is set again before each of the two calls.
  vm_.polled.online = true;
  ASSERT_EQ(vm_.stop_vm(), 0);
  vm_.polled.online = true;
  ASSERT_EQ(vm_.poweroff_vm(), 0);
  vector<string> log = logged_messages(log_sink.text());

  // "N" stands where the VM's name goes; `with_names` turns each line into the form that
  // `replayed_commands` gives back.
  const char* lines[] = {
      "startvm \"N\" --type headless", "controlvm \"N\" pause",    "controlvm \"N\" resume",
      "controlvm \"N\" savestate",     "controlvm \"N\" poweroff",
  };
  vector<string> want;
  for (const char* line : lines) {
    want.push_back(with_names(string("VBoxManage -q ") + line, vm_.names.vm_task_name, slot_));
  }
  EXPECT_EQ(replayed_commands(), want);  // the state polls leave no trace

  // Five commands but six log lines: start, stop and power-off log a beginning and an end each,
  // while pause and resume log nothing.
  EXPECT_EQ(log, (vector<string>{"Starting VM. (cirro_0123456789abcdef, slot#3)",
                                 "Successfully started VM. (PID = '4321')", "Stopping VM.",
                                 "Successfully stopped VM.", "Powering off VM.",
                                 "Successfully stopped VM."}));
}

}  // namespace

namespace {

// A VM stuck in guru meditation, or whose process lives on while VirtualBox calls it off, is
// powered off (never saved) and waited for; one that will not go off is never deregistered.
TEST_F(RunControlTest, StuckOrLiveVmsArePoweredOffAndARunningVmIsNeverRemoved) {
  {
    // A crashed VM is not online, yet it still has to be powered off; online alone must not decide
    // that there is nothing to do.
    vm_.polled.online = false;
    vm_.polled.crashed = true;
    vm_.polled.vm_state = "gurumeditation";
    runner_.on("showvminfo", state_output("poweroff"));
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.stop_vm(), 0);  // a save is asked for: the stuck VM can only be powered off
    string log = log_sink.text();
    EXPECT_TRUE(runner_.ran("controlvm " + vm_.names.vm_name + " poweroff"));
    EXPECT_FALSE(runner_.ran("savestate"));
    EXPECT_NE(log.find("Successfully stopped VM."), string::npos) << log;
  }
  {
    RULE_RUNNER runner;
    runner_ = runner;
    int pid = start_fake_vm_process();
    vm_.polled.vm_pid = pid;
    vm_.polled.vm_pid_known = true;
    // Offline by flag and by VirtualBox's word, but with a live process under a known id. That
    // process is what makes the power-off command go out, where an offline VM without one gets no
    // command.
    vm_.polled.online = false;
    vm_.polled.vm_state = "poweroff";
    runner_.on("showvminfo", state_output("poweroff"));
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.poweroff_vm(), 0);
    EXPECT_TRUE(runner_.ran("controlvm " + vm_.names.vm_name + " poweroff"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    vm_.polled.vm_pid = 0;
    vm_.polled.vm_pid_known = false;
  }
  {
    RULE_RUNNER runner;
    runner_ = runner;
    vm_.polled.online = true;
    vm_.polled.vm_state = "running";
    // VirtualBox goes on answering "running" and no process id is known, so neither the command
    // nor a kill can bring the VM down.
    runner_.on("showvminfo", state_output("running"));
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.deregister_vm(true), 0);
    string log = log_sink.text();
    EXPECT_NE(log.find("VM did not power off when requested."), string::npos) << log;
    EXPECT_NE(log.find("VM is still running; it is not removed from VirtualBox."), string::npos)
        << log;
    // Both the registration and the disk have to stay while the VM may still be using them, even
    // though `deregister_vm` returns 0.
    EXPECT_FALSE(runner_.ran("unregistervm"));
    EXPECT_FALSE(runner_.ran("closemedium"));
  }
}

}  // namespace
