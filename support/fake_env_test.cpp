#include "support/fake_env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `argv` through the seam and gives back what the runner put into the run.
PROCESS_RUN run_through(ENV& env, std::vector<std::string> argv, double deadline = 0) {
  PROCESS_RUN run;
  run.argv = std::move(argv);
  run.deadline = deadline;
  env.run(run);
  return run;
}

TEST(FakeEnv, TimeMovesOnlyWhenSomethingSleepsOrTheTestAdvancesIt) {
  FAKE_ENV env;
  double start = env.now();
  EXPECT_EQ(env.now(), start) << "reading the clock does not move it";
  env.sleep(2.5);
  env.sleep(-1);  // a negative wait passes at once and moves nothing
  env.fake_clock.advance(10);
  // 2.5 slept plus 10 advanced; the negative sleep adds no time but still counts as one of the two
  // sleeps below.
  EXPECT_DOUBLE_EQ(env.now(), start + 12.5);
  EXPECT_DOUBLE_EQ(env.fake_clock.total_slept(), 2.5);
  EXPECT_EQ(env.fake_clock.sleeps(), 2);
  EXPECT_EQ(&env.clock(), &env.fake_clock) << "ENV's clock part is the fake one";
}

TEST(FakeEnv, TheMonotonicClockMovesWithTheWallClockButNotWhenItIsSet) {
  FAKE_ENV env;
  ENV& seam = env;
  double wall = seam.now(), mono = seam.monotonic();
  EXPECT_GT(wall - mono, 1000) << "the two clocks start apart, so a mix-up shows";
  seam.sleep(3);
  env.fake_clock.advance(2);
  EXPECT_DOUBLE_EQ(seam.now() - wall, 5);
  EXPECT_DOUBLE_EQ(seam.monotonic() - mono, 5);

  env.fake_clock.step_wall(-3600);  // the wall clock set back an hour
  env.fake_clock.step_wall(7200);   // and forward two
  EXPECT_DOUBLE_EQ(seam.now() - wall, 3605);
  EXPECT_DOUBLE_EQ(seam.monotonic() - mono, 5) << "setting the wall clock passes no time";
  EXPECT_EQ(env.fake_clock.sleeps(), 1);
}

TEST(FakeEnv, DeadlinesAndSleepUntilRunOnTheMonotonicClock) {
  FAKE_ENV env;
  CLOCK& clock = env.clock();
  double deadline = clock.deadline_after(10);
  EXPECT_DOUBLE_EQ(clock.seconds_left(deadline), 10);
  env.fake_clock.step_wall(-86400);
  env.fake_clock.step_wall(2 * 86400);
  EXPECT_FALSE(clock.deadline_passed(deadline)) << "a wall step neither ends nor stretches it";
  EXPECT_DOUBLE_EQ(clock.seconds_left(deadline), 10);

  env.sleep_until(deadline);
  EXPECT_TRUE(clock.deadline_passed(deadline));
  EXPECT_DOUBLE_EQ(env.fake_clock.total_slept(), 10) << "it sleeps what is left, no more";
  env.sleep_until(deadline - 5);  // passed: returns at once
  EXPECT_EQ(env.fake_clock.sleeps(), 1);
  EXPECT_DOUBLE_EQ(clock.seconds_left(deadline), 0);
}

TEST(SystemClock, TheMonotonicClockMovesOnWhileTheProcessSleeps) {
  CLOCK& clock = system_clock();
  double before = clock.monotonic();
  double deadline = clock.deadline_after(0.05);
  clock.sleep_until(deadline);
  EXPECT_TRUE(clock.deadline_passed(deadline));
  EXPECT_GE(clock.monotonic() - before, 0.05 - 1e-6);
  EXPECT_LT(clock.monotonic() - before, 1.0);
}

// The runtime's timer thread is detached and goes on ticking on the real clock and runner while
// the main thread runs exit() after the finish: both must still be whole then, or a task that
// finished well ends on a call into a destroyed object.
TEST(SystemClock, TheRealPartsOutliveTheExitOfAProcessWhoseThreadStillUsesThem) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::thread([] {
        for (;;) {
          system_clock().sleep(system_clock().monotonic() * 0);
          (void)system_process_runner();
        }
      }).detach();
      system_clock().sleep(0.002);
      exit(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "attempt " << attempt << ": ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 7) << "attempt " << attempt;
  }
}

TEST(FakeEnv, RunsTakeTheScriptedRepliesInTurnAndTheLastRepeats) {
  FAKE_ENV env;
  PROCESS_RUN unscripted = run_through(env, {"VBoxManage", "-q", "list", "vms"});
  EXPECT_EQ(unscripted.outcome, PROCESS_RUN::EXITED) << "an empty script answers success";
  EXPECT_EQ(unscripted.output.exit_status, 0);

  env.script.replies.clear();
  // The unscripted run already moved next to 1, so without this reset the first scripted reply
  // would be skipped.
  env.script.next = 0;
  env.script.prints("one\nVBoxManage: error: bad\n").answers("two", "", 0).hangs();
  PROCESS_RUN first = run_through(env, {"VBoxManage", "-q", "showvminfo", "vm"}, 90);
  EXPECT_EQ(first.output.out, "one\n");
  EXPECT_EQ(first.output.err, "VBoxManage: error: bad\n") << "error lines go to standard error";
  EXPECT_EQ(first.output.exit_status, 1);
  EXPECT_EQ(run_through(env, {"VBoxManage", "-q", "a"}).output.out, "two");
  // The first pass takes the third and last reply; the second finds next at 3, past the end, and
  // gets that reply again.
  for (int i = 0; i < 2; ++i) {
    PROCESS_RUN hung = run_through(env, {"VBoxManage", "-q", "b"}, 300);
    EXPECT_EQ(hung.outcome, PROCESS_RUN::TIMED_OUT);
    EXPECT_EQ(hung.output.exit_status, -1);
    EXPECT_EQ(hung.seconds, 300) << "a run that hangs lasts its deadline";
  }
  // Resetting the script keeps the recorded calls: one unscripted run plus four scripted ones, so
  // index 1 is showvminfo.
  EXPECT_EQ(env.script.calls.size(), 5u);
  EXPECT_EQ(env.script.call_text(1), "showvminfo vm") << "the runs are recorded";
  EXPECT_EQ(env.script.deadlines[1], 90);
}

TEST(FakeEnv, AProgramThatCannotStartPrintsNothing) {
  FAKE_ENV env;
  env.script.fails_to_start(2);
  PROCESS_RUN run = run_through(env, {"VBoxManage"});
  EXPECT_EQ(run.outcome, PROCESS_RUN::NOT_STARTED);
  EXPECT_EQ(run.error_number, 2);
  EXPECT_EQ(run.output.out, "");
  EXPECT_EQ(run.output.exit_status, -1);
}

// A runner of a test's own, and a clock that notes its waits.
class ECHO_RUNNER : public PROCESS_RUNNER {
 public:
  void run(PROCESS_RUN& run) override {
    run.outcome = PROCESS_RUN::EXITED;
    // Needs a non-empty argv, as back() on an empty vector is undefined.
    run.output.out = run.argv.back();
    run.output.exit_status = 0;
  }
};

class NOTING_CLOCK : public FAKE_CLOCK {
 public:
  void sleep(double seconds) override {
    waits.push_back(seconds);
    FAKE_CLOCK::sleep(seconds);
  }
  std::vector<double> waits;
};

TEST(FakeEnv, PartsOfATestsOwnReplaceTheFakeOnesForEveryUserOfTheSeam) {
  FAKE_ENV env;
  // The swaps below change pointers held in the ENV base, so a reference taken beforehand sees the
  // new parts too.
  ENV& seam = env;  // what the controller and the main line hold
  ECHO_RUNNER echo;
  NOTING_CLOCK noting;
  env.use_runner(echo);
  env.use_clock(noting);
  EXPECT_EQ(run_through(seam, {"VBoxManage", "hello"}).output.out, "hello");
  seam.sleep(3);
  EXPECT_EQ(noting.waits, std::vector<double>{3});
  EXPECT_TRUE(env.script.calls.empty()) << "the script is no longer asked";
  EXPECT_EQ(env.fake_clock.sleeps(), 0);
}

}  // namespace
