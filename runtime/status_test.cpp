#include "runtime/status.h"
#include "runtime/ticker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "records/init_data.h"
#include "runtime/app_segment.h"
#include "runtime/child_run_test_util.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/trickle.h"
#include "support/clock.h"
#include "support/fake_env.h"
#include "support/util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the timer thread's work tick by tick against a segment in plain memory.
class TimerTest : public ::testing::Test {
 protected:
  // The reset comes first because it would undo the segment pointer and the deadline set after it.
  // Some tests call SetUp() again halfway to start their next case from a fresh state. The
  // deadline of 300 ticks gives the client 30 s to send its first heartbeat.
  void SetUp() override {
    reset_runtime_state();
    reset_trickle_state();
    // A zeroed channel holds no message, so each test starts with empty channels.
    memset(&seg_, 0, sizeof seg_);
    runtime_state.segment = &seg_;
    runtime_state.heartbeat_deadline = 300;
  }
  // seg_ dies with the fixture, so the global state must not keep pointing at it.
  void TearDown() override { reset_runtime_state(); }

  // Ten ticks make one second, so ticks(10) from a whole second runs the once-a-second work
  // exactly once. The result of timer_tick() is dropped here; tests that care whether the thread
  // ends call it themselves.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) timer_tick();
  }
  // Receiving empties the channel, so a second take() shows whether anything new was sent in
  // between.
  std::string take(MESSAGE_CHANNEL& ch) {
    char out[MSG_CHANNEL_RECEIVE_SIZE];
    return ch.receive(out) ? std::string(out) : std::string("<empty>");
  }

  APP_SEGMENT seg_;
};

// The last four numbers are the flags expected after one tick; suspended_before is the flag's
// value going in.
struct ControlCase {
  const char* message;
  int suspended_before;
  int suspended, quit, abort, reread;
};

// When one message holds both suspend and resume, resume wins in either order. An abort leaves an
// earlier suspension in place, and an unknown tag changes nothing.
TEST_F(TimerTest, ControlMessagesOnlySetTheFlagsWithoutActOnControl) {
  const ControlCase cases[] = {
      {"<suspend/>", 0, 1, 0, 0, 0},
      {"<resume/>", 1, 0, 0, 0, 0},
      {"<suspend/><resume/>", 0, 0, 0, 0, 0},
      {"<resume/>\n<suspend/>", 0, 0, 0, 0, 0},
      {"<quit/>", 0, 0, 1, 0, 0},
      {"<abort/>", 1, 1, 0, 1, 0},
      {"<reread_app_info/>", 0, 0, 0, 0, 1},
      {"<network_available/>", 0, 0, 0, 0, 0},
      {"<unknown/>", 1, 1, 0, 0, 0},
  };
  runtime_state.options = wrapper_runtime_options();
  for (const ControlCase& c : cases) {
    // Clears the flags of the previous case; otherwise the quit_request set by "<quit/>" would
    // still be 1 when "<abort/>" is checked.
    cirro_status = RUNTIME_STATUS();
    cirro_status.suspended = c.suspended_before;
    ASSERT_TRUE(seg_.control_in.send(c.message));
    EXPECT_TRUE(timer_tick());
    EXPECT_EQ(cirro_status.suspended, c.suspended) << c.message;
    EXPECT_EQ(cirro_status.quit_request, c.quit) << c.message;
    EXPECT_EQ(cirro_status.abort_request, c.abort) << c.message;
    EXPECT_EQ(cirro_status.reread_app_info, c.reread) << c.message;
    EXPECT_FALSE(seg_.control_in.has_message()) << "each tick takes the message";
    EXPECT_FALSE(runtime_state.worker_exit_requested);
  }
}

// The application's own read (keldrun's loop, once a second) applies the control and heartbeat
// messages as a tick would, without ticking; with act_on_control the runtime keeps them.
TEST_F(TimerTest, TheApplicationReadsControlAndHeartbeatMessagesWithoutActOnControl) {
  runtime_state.options = wrapper_runtime_options();
  // A start other than zero shows that the new deadline counts from the current tick: 50 + 300 =
  // 350.
  runtime_state.tick_count = 50;
  seg_.control_in.send("<suspend/>");
  seg_.heartbeat_in.send("<heartbeat/>\n<suspend_network/>");
  seg_.trickle_in.send("<have_trickle_down/>");
  cirro_read_client_messages();
  EXPECT_EQ(cirro_status.suspended, 1);
  EXPECT_EQ(cirro_status.network_suspended, 1);
  EXPECT_EQ(runtime_state.heartbeat_deadline, 350);
  EXPECT_EQ(runtime_state.tick_count, 50) << "no tick";
  EXPECT_TRUE(seg_.trickle_in.has_message()) << "trickle-down stays with the timer thread";

  // Starts again with empty channels and the starting deadline before the options are switched.
  SetUp();
  runtime_state.options = default_runtime_options();
  seg_.control_in.send("<quit/>");
  cirro_read_client_messages();
  EXPECT_TRUE(seg_.control_in.has_message());
  EXPECT_EQ(cirro_status.quit_request, 0);
  EXPECT_FALSE(runtime_state.worker_exit_requested);
}

// Due ticks are those passed since the start, less those already run.
TEST(TickSchedule, WakesEachWholeSecondAndCatchesUpTheTicksThatPassed) {
  TICK_SCHEDULE s(500.0, 10);
  EXPECT_DOUBLE_EQ(s.next_wake(), 501.0);
  // Half a tick has passed, and only whole ticks count.
  EXPECT_EQ(s.ticks_due(500.05), 0);
  EXPECT_EQ(s.ticks_due(501.0), 10) << "a wake at the whole second runs its ten ticks";
  EXPECT_DOUBLE_EQ(s.next_wake(), 502.0);
  EXPECT_EQ(s.ticks_due(501.0), 0) << "ticks run once";
  // 2.34 s after the start 23 ticks have passed and 10 have run, which leaves 13. The next wake
  // stays on the whole second, 503.0, and does not move to 503.34.
  EXPECT_EQ(s.ticks_due(502.34), 13) << "a late wake runs the ticks that passed";
  EXPECT_DOUBLE_EQ(s.next_wake(), 503.0);
  // The earlier reading must not lower the count of ticks run: the next call still finds 30 - 23 =
  // 7.
  EXPECT_EQ(s.ticks_due(499.0), 0) << "a clock reading before the start runs none";
  EXPECT_EQ(s.ticks_due(503.0), 7);
  // An hour is 36000 ticks, of which 600 run. The others count as run too, so the next wake is one
  // second after this reading and the backlog does not come back.
  EXPECT_EQ(s.ticks_due(503.0 + 3600), TICK_SCHEDULE::kMaxCatchUp) << "a stall is not replayed";
  EXPECT_DOUBLE_EQ(s.next_wake(), 503.0 + 3600 + 1);

  TICK_SCHEDULE every_tick(500.0, 1);  // a runtime that acts on control messages itself
  EXPECT_DOUBLE_EQ(every_tick.next_wake(), 500.1);
  EXPECT_EQ(every_tick.ticks_due(500.1), 1);
  EXPECT_DOUBLE_EQ(every_tick.next_wake(), 500.2);
  // Four ticks have passed and one has run, so three are due.
  EXPECT_EQ(every_tick.ticks_due(500.45), 3);
  EXPECT_DOUBLE_EQ(every_tick.next_wake(), 500.5);
}

// The timer thread's whole loop is timer_wake on its clock; here on a fake one.
TEST_F(TimerTest, EachWakeRunsTheTicksThatPassedOnTheMonotonicClock) {
  FAKE_CLOCK clock;
  TICK_SCHEDULE schedule(clock.monotonic(), 10);  // without act_on_control: once a second
  EXPECT_TRUE(timer_wake(schedule, clock));
  EXPECT_DOUBLE_EQ(clock.total_slept(), 1);
  EXPECT_EQ(runtime_state.tick_count, 10);
  clock.step_wall(-7200);  // the wall clock set back two hours changes nothing
  EXPECT_TRUE(timer_wake(schedule, clock));
  EXPECT_DOUBLE_EQ(clock.total_slept(), 2);
  EXPECT_EQ(runtime_state.tick_count, 20);
  clock.advance(4.5);  // the process stood still (a stopped VM host, a debugger)
  EXPECT_TRUE(timer_wake(schedule, clock));
  EXPECT_DOUBLE_EQ(clock.total_slept(), 2) << "past due: no sleep";
  EXPECT_EQ(runtime_state.tick_count, 65) << "the ticks that passed are caught up";
  EXPECT_TRUE(timer_wake(schedule, clock));
  EXPECT_DOUBLE_EQ(clock.total_slept(), 2.5) << "back in step with whole seconds";
  EXPECT_EQ(runtime_state.tick_count, 70);

  runtime_state.options = default_runtime_options();  // acts itself: ends on quit
  seg_.control_in.send("<quit/>");
  EXPECT_FALSE(timer_wake(schedule, clock)) << "a requested exit ends the thread";
  EXPECT_TRUE(runtime_state.worker_exit_requested);
}

// Watching the client does not by itself make a tick read control_in; the message stays there
// untouched.
TEST_F(TimerTest, ControlChannelIsLeftAloneWithoutAcceptControl) {
  runtime_state.options.watch_client = 1;
  seg_.control_in.send("<quit/>");
  ticks(3);
  EXPECT_TRUE(seg_.control_in.has_message());
  EXPECT_EQ(cirro_status.quit_request, 0);
}

// cirro_want_network() starts the wait, and the check returns 1 until the client's message has
// been applied by a tick.
TEST_F(TimerTest, NetworkAvailableMessageEndsTheWaitForNetwork) {
  runtime_state.options = wrapper_runtime_options();
  cirro_want_network();
  EXPECT_EQ(cirro_network_check(), 1);
  seg_.control_in.send("<network_available/>");
  timer_tick();
  EXPECT_EQ(cirro_network_check(), 0);
}

// The tick only records the exit and its status and returns false; the process itself is ended
// later, by on_worker_tick in the application's thread.
TEST_F(TimerTest, QuitAndAbortWithActOnControlRequestTheWorkerExit) {
  struct {
    const char* message;
    int status;
  } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
  for (const auto& c : cases) {
    // Without a fresh state the exit request left by the quit case would already satisfy the abort
    // case's check.
    SetUp();
    runtime_state.options = default_runtime_options();
    seg_.control_in.send(c.message);
    EXPECT_FALSE(timer_tick()) << "the timer thread ends itself";
    EXPECT_TRUE(runtime_state.worker_exit_requested);
    EXPECT_EQ(runtime_state.worker_exit_status, c.status);
  }
}

TEST_F(TimerTest, QuitInsideACriticalSectionWaitsAndRepeatsOnLaterMessages) {
  runtime_state.options = default_runtime_options();
  cirro_enter_critical_section();
  seg_.control_in.send("<quit/>");
  // The quit is remembered in quit_request, but the tick goes on, since the section must be
  // allowed to finish.
  EXPECT_TRUE(timer_tick());
  EXPECT_EQ(cirro_status.quit_request, 1);
  EXPECT_FALSE(runtime_state.worker_exit_requested);

  // Any later message repeats the quit handling; at depth 0 it ends the worker.
  runtime_state.critical_depth = 0;
  // This message asks for no exit itself; the quit_request still set from before is what ends the
  // worker.
  seg_.control_in.send("<reread_app_info/>");
  EXPECT_FALSE(timer_tick());
  EXPECT_TRUE(runtime_state.worker_exit_requested);
  EXPECT_EQ(runtime_state.worker_exit_status, 0);
}

// Inside a section the request goes to suspend_pending and suspended stays 0, so the application
// keeps running. A resume that arrives before the section ends cancels the request, and nothing is
// left to hold.
TEST_F(TimerTest, SuspendInsideACriticalSectionIsPendingUntilResumed) {
  runtime_state.options = default_runtime_options();
  cirro_enter_critical_section();
  seg_.control_in.send("<suspend/>");
  timer_tick();
  EXPECT_EQ(cirro_status.suspended, 0);
  EXPECT_TRUE(runtime_state.suspend_pending);
  seg_.control_in.send("<resume/>");
  timer_tick();
  EXPECT_FALSE(runtime_state.suspend_pending);
  EXPECT_EQ(cirro_status.suspended, 0);
}

// A clock whose sleeping stands for the client's resume arriving after a few seconds.
class ResumingClock : public FAKE_CLOCK {
 public:
  void sleep(double seconds) override {
    FAKE_CLOCK::sleep(seconds);
    if (sleeps() >= 3) cirro_status.suspended = 0;
  }
};

// Leaving the section turns the pending request into a real hold in the calling thread, and the
// call returns only once suspended is 0 again.
TEST_F(TimerTest, PendingSuspendHoldsTheApplicationWhenTheSectionEnds) {
  runtime_state.options = default_runtime_options();
  ResumingClock clock;
  runtime_state.clock = &clock;
  cirro_enter_critical_section();
  seg_.control_in.send("<suspend/>");
  timer_tick();
  cirro_leave_critical_section();
  EXPECT_FALSE(runtime_state.suspend_pending);
  EXPECT_EQ(clock.sleeps(), 3) << "held, one second at a time, until resumed";
  EXPECT_EQ(cirro_status.suspended, 0);
}

// Each case needs its own child because the call under test does not return. The status is 194 for
// an abort and 0 for a quit or a lost client.
TEST_F(TimerTest, LeavingTheLastSectionEndsTheProcessOnQuitAbortOrLostClient) {
  struct {
    const char* what;
    int expected;
  } const cases[] = {{"quit", 0}, {"abort", 194}, {"heartbeat", 0}};
  for (const auto& c : cases) {
    TEST_DIR dir;
    std::string what = c.what;
    int rc = run_in_child(dir.path(), [&] {
      reset_runtime_state();
      runtime_state.options = default_runtime_options();
      runtime_state.options.owns_slot = 0;
      if (what == "quit") cirro_status.quit_request = 1;
      if (what == "abort") cirro_status.abort_request = 1;
      if (what == "heartbeat") cirro_status.no_heartbeat = 1;
      cirro_enter_critical_section();
      cirro_enter_critical_section();
      cirro_leave_critical_section();  // still inside the outer section
      cirro_leave_critical_section();
      // Reached only if neither leave ended the process; 77 matches none of the expected codes.
      return 77;
    });
    EXPECT_EQ(rc, c.expected) << c.what;
  }
}

// handle_control_message() is called here as the timer thread would call it, so it must stop the
// descendants and return without holding its caller. The exit code names the step that failed: 1
// no stop, 2 no continue, 3 flag still set.
TEST_F(TimerTest, SuspendAndResumeReachDescendantProcesses) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [this] {
    runtime_state.options = default_runtime_options();
    runtime_state.options.control_descendants = 1;
    pid_t worker = fork();
    if (worker == 0) {
      // The loop keeps the worker from running on into the test's code should pause() ever return.
      for (;;) pause();
    }
    int status = 0, result = 0;
    // Waits up to 5 s for the worker to report a stop or a continue.
    auto changed = [&](int flag) {
      for (int i = 0; i < 500; ++i) {
        // WNOHANG turns a signal that never arrives into a failed result instead of a hang. The
        // extra flag is needed because waitpid() otherwise reports only a process that has ended.
        if (waitpid(worker, &status, WNOHANG | flag) == worker) return true;
        usleep(10000);
      }
      return false;
    };
    handle_control_message("<suspend/>");
    if (!changed(WUNTRACED) || !WIFSTOPPED(status)) result = 1;
    handle_control_message("<resume/>");
    if (!result && (!changed(WCONTINUED) || !WIFCONTINUED(status))) result = 2;
    if (cirro_status.suspended) result = 3;
    // SIGKILL also ends a worker that is still stopped, so the wait below cannot hang after a
    // failed resume.
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
    return result;
  });
  EXPECT_EQ(rc, 0);
}

// Sleeps a millisecond for each second asked, so a held thread is released quickly.
class QuickClock : public FAKE_CLOCK {
 public:
  void sleep(double seconds) override {
    FAKE_CLOCK::sleep(seconds);
    usleep(1000);
  }
};

// If a tick held the application's thread while that thread owned the control lock, the client
// thread would block on the lock in handle_control_message() and its resume could never be
// applied. The scenario runs in a forked process so that such a deadlock can be killed and
// reported.
TEST_F(TimerTest, ATickNeverHoldsTheApplicationWhileItOwnsTheControlLock) {
  // A client suspending and resuming quickly, a fast tick, and an application thread that
  // keeps taking the control lock: the resume must always get through.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    runtime_state.options = default_runtime_options();
    static QuickClock clock;
    runtime_state.clock = &clock;
    std::atomic<bool> stop{false};
    sigset_t tick, old;
    sigemptyset(&tick);
    sigaddset(&tick, SIGALRM);
    // A new thread inherits the signal mask, so blocking SIGALRM while the client thread is
    // created keeps it blocked there for good. The mask is restored afterwards in this thread
    // alone, so the handler holds the application's thread and not the one that sends the resume.
    pthread_sigmask(SIG_BLOCK, &tick, &old);
    std::thread client([&stop] {
      while (!stop) {
        handle_control_message("<suspend/>");
        usleep(300);
        handle_control_message("<resume/>");
        usleep(300);
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_worker_tick;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval timer;
    timer.it_value.tv_sec = 0;
    // A tick every 0.5 ms instead of every 0.1 s makes it likely that many of them land while the
    // lock is taken.
    timer.it_value.tv_usec = 500;
    timer.it_interval = timer.it_value;
    setitimer(ITIMER_REAL, &timer, nullptr);
    for (double end = now_seconds() + 0.3; now_seconds() < end;) {
      // The inner loop keeps the thread busy with the lock, with a clock reading only once per
      // 1000 calls.
      for (int i = 0; i < 1000; ++i) cirro_set_web_graphics_url("http://localhost:80/");
    }
    // Zero times switch the timer off. The client ends each round with a resume, so nothing stays
    // suspended once it has been joined.
    memset(&timer, 0, sizeof timer);
    setitimer(ITIMER_REAL, &timer, nullptr);
    stop = true;
    client.join();
    // Leaves without the exit handlers and buffered output that this process copied from the test
    // runner.
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  // Polls for up to 10 s, while the child needs about 0.3 s, so only a stuck child reaches the
  // kill below.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the application's thread and the timer thread deadlocked";
  EXPECT_EQ(child_result(status), 0);
}

// A leave without an enter is ignored. If the depth fell to -2, the next enter would give -1 and
// the runtime would not see that a section is open.
TEST_F(TimerTest, CriticalSectionDepthNeverGoesNegative) {
  cirro_leave_critical_section();
  cirro_leave_critical_section();
  EXPECT_EQ(runtime_state.critical_depth, 0);
  cirro_enter_critical_section();
  EXPECT_EQ(runtime_state.critical_depth, 1);
}

// The numbers are the values expected afterwards; a 7 means the message left the preset value
// alone.
struct HeartbeatCase {
  const char* message;
  double wss, max_wss;
  int network_suspended;
};

// Text that is no number is stored as 0, while an overflowing, infinite or NaN value is dropped
// and the old one kept. The network flag starts at 1, so a 0 shows that the message reset it; the
// tag sets it in each of its forms unless its value is 0.
TEST_F(TimerTest, HeartbeatValues) {
  const HeartbeatCase cases[] = {
      {"<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>", 1.5e9, 2e9, 0},
      {"<wss>abc</wss>", 0, 7, 0},
      {"<wss>1e999</wss>", 7, 7, 0},
      {"<wss>inf</wss><max_wss>nan</max_wss>", 7, 7, 0},
      {"<heartbeat/>\n<suspend_network/>", 7, 7, 1},
      {"<suspend_network />", 7, 7, 1},
      {"<suspend_network>1</suspend_network>", 7, 7, 1},
      {"<suspend_network>0</suspend_network>", 7, 7, 0},
      {"<heartbeat/>", 7, 7, 0},
  };
  for (const HeartbeatCase& c : cases) {
    cirro_status.wss = 7;
    cirro_status.max_wss = 7;
    cirro_status.network_suspended = 1;
    handle_heartbeat_message(c.message);
    EXPECT_EQ(cirro_status.wss, c.wss) << c.message;
    EXPECT_EQ(cirro_status.max_wss, c.max_wss) << c.message;
    EXPECT_EQ(cirro_status.network_suspended, c.network_suspended) << c.message;
  }
}

TEST_F(TimerTest, LostHeartbeatSetsNoHeartbeatWithoutActOnControl) {
  runtime_state.options = wrapper_runtime_options();
  ticks(200);
  seg_.heartbeat_in.send("<heartbeat/>");  // deadline moves to tick 501
  testing::internal::CaptureStderr();
  // Ends at tick 500, just short of the deadline: the heartbeat was read in tick 201, and 201 +
  // 300 = 501.
  ticks(300);
  EXPECT_EQ(cirro_status.no_heartbeat, 0);
  // The client is checked at whole seconds, so the first check past the deadline of 501 comes at
  // tick 510.
  ticks(10);
  EXPECT_EQ(cirro_status.no_heartbeat, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(" No heartbeat from client for 30 sec - exiting\n"));
  EXPECT_THAT(err, HasSubstr(" timer handler: client dead, exiting\n"));
  EXPECT_FALSE(runtime_state.worker_exit_requested);
}

// The deadline is 300, and the check at tick 300 does not yet count it as missed, so the worker is
// told to exit at tick 310. The no_heartbeat flag stays 0 because here the runtime may end the
// process itself.
TEST_F(TimerTest, LostHeartbeatEndsTheWorkerWithActOnControl) {
  runtime_state.options = default_runtime_options();
  testing::internal::CaptureStderr();
  bool running = true;
  int n = 0;
  while (running && n < 400) running = timer_tick(), ++n;
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(running);
  EXPECT_EQ(n, 310);
  EXPECT_TRUE(runtime_state.worker_exit_requested);
  EXPECT_EQ(runtime_state.worker_exit_status, 0);
  EXPECT_EQ(cirro_status.no_heartbeat, 0);
}

TEST_F(TimerTest, ClientPidReplacesTheHeartbeatTest) {
  runtime_state.options = wrapper_runtime_options();
  runtime_state.client_pid = getpid();  // alive, never sends heartbeats
  // Runs far past the heartbeat deadline of 300, which does not matter while a client pid is
  // known.
  ticks(1000);
  EXPECT_EQ(cirro_status.no_heartbeat, 0);

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // The pid must be reaped first: an ended child that nobody has waited for still exists as a
  // process.
  waitpid(gone, nullptr, 0);
  runtime_state.client_pid = gone;
  testing::internal::CaptureStderr();
  // Stops at tick 1099. The pid test falls on multiples of 100 ticks, so the next one is at tick
  // 1100.
  ticks(99);
  EXPECT_EQ(cirro_status.no_heartbeat, 0) << "the client pid is tested every 10 s";
  ticks(1);
  EXPECT_EQ(cirro_status.no_heartbeat, 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr(" CIRRO client no longer exists - exiting\n"));
}

TEST_F(TimerTest, StandaloneNeverWatchesTheClient) {
  // prepare_runtime switches watch_client off when standalone; the timer then ignores it.
  runtime_state.options = wrapper_runtime_options();
  runtime_state.options.watch_client = 0;
  ticks(1000);
  EXPECT_EQ(cirro_status.no_heartbeat, 0);
}

// The reported fraction is placed between start and end: 0.2 + 0.5 * (0.6 - 0.2) = 0.4. The CPU
// time is the initial 100 plus a sample that is still zero.
TEST_F(TimerTest, AutomaticStatusMapsFractionDoneIntoTheTaskRange) {
  runtime_state.options = default_runtime_options();
  // The test's own pid passes for a living client, so no heartbeats are needed.
  runtime_state.client_pid = getpid();
  runtime_state.fraction_done_start = 0.2;
  runtime_state.fraction_done_end = 0.6;
  runtime_state.initial_cpu_time = 100;
  runtime_state.checkpoint_cpu_time = 50;
  runtime_state.cpu_sampled_by_tick = true;  // as with these options; no sample taken yet
  ticks(10);
  std::string msg = take(seg_.status_out);
  EXPECT_THAT(msg, HasSubstr("<checkpoint_cpu_time>5.000000e+01</checkpoint_cpu_time>\n"));
  EXPECT_THAT(msg, HasSubstr("<current_cpu_time>1.000000e+02</current_cpu_time>\n"));
  EXPECT_THAT(msg, Not(HasSubstr("fraction_done"))) << "none reported yet";

  cirro_set_fraction_done(0.5);
  cirro_set_bytes_transferred(10, 20.5);
  cirro_want_network();
  ticks(10);
  EXPECT_EQ(take(seg_.status_out),
            "<current_cpu_time>1.000000e+02</current_cpu_time>\n"
            "<checkpoint_cpu_time>5.000000e+01</checkpoint_cpu_time>\n"
            "<want_network>1</want_network>\n"
            "<fraction_done>4.000000e-01</fraction_done>\n"
            "<bytes_sent>10.000000</bytes_sent>\n"
            "<bytes_received>20.500000</bytes_received>\n");
}

// A status that finds the channel full is not kept for later: after "unread" is taken, the
// suspended second that follows sends nothing.
TEST_F(TimerTest, AutomaticStatusIsDroppedWhileTheChannelIsFullOrSuspended) {
  runtime_state.options = default_runtime_options();
  runtime_state.client_pid = getpid();
  seg_.status_out.send("unread");
  ticks(10);
  EXPECT_EQ(take(seg_.status_out), "unread");
  cirro_status.suspended = 1;
  ticks(10);
  EXPECT_EQ(take(seg_.status_out), "<empty>");
}

TEST_F(TimerTest, NoAutomaticStatusWithoutAutoStatus) {
  runtime_state.options = wrapper_runtime_options();
  runtime_state.client_pid = getpid();
  ticks(30);
  EXPECT_EQ(take(seg_.status_out), "<empty>");
}

// The caller's fraction goes out as given, 0.5, and is not mapped into the 0.2 to 0.6 range as the
// automatic status would be. A byte count of zero is left out of the message.
TEST_F(TimerTest, ExplicitStatusReportsTheCallersValues) {
  runtime_state.fraction_done_start = 0.2;
  runtime_state.fraction_done_end = 0.6;
  EXPECT_EQ(cirro_report_status(12.5, 10, 0.5, 4711, 0, 3), 0);
  EXPECT_EQ(take(seg_.status_out),
            "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n"
            "<other_pid>4711</other_pid>\n"
            "<bytes_received>3.000000</bytes_received>\n");
  EXPECT_EQ(cirro_report_progress(1, 0, 0.25), 0);
  EXPECT_EQ(cirro_report_progress(2, 0, 0.5), -103) << "the first is not taken yet";
  EXPECT_EQ(take(seg_.status_out),
            "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n");
  runtime_state.standalone = true;
  // The channel is full, so the 0 below shows that a standalone call returns before it tries to
  // send.
  seg_.status_out.send("unread");
  EXPECT_EQ(cirro_report_progress(2, 0, 0.5), 0);
}

TEST_F(TimerTest, CheckpointFallsDueAfterTheIntervalAndStaysDueUntilDone) {
  runtime_state.seconds_to_checkpoint = 60;
  runtime_init_data().checkpoint_period = 60;
  ticks(590);
  EXPECT_EQ(cirro_checkpoint_due(), 0);
  ticks(10);
  EXPECT_EQ(cirro_checkpoint_due(), 1);
  ticks(50);
  EXPECT_EQ(cirro_checkpoint_due(), 1);
  EXPECT_EQ(runtime_state.critical_depth, 0) << "asking enters no critical section";
  runtime_init_data().wu_cpu_time = 1000;
  cirro_begin_checkpoint();
  EXPECT_EQ(runtime_state.critical_depth, 1) << "the checkpoint itself is one";
  cirro_checkpoint_done();
  EXPECT_EQ(runtime_state.critical_depth, 0);
  EXPECT_EQ(cirro_checkpoint_due(), 0);
  EXPECT_EQ(runtime_state.seconds_to_checkpoint, 60);
  EXPECT_GE(runtime_state.checkpoint_cpu_time, 1000);
  EXPECT_EQ(runtime_state.current_cpu_time, runtime_state.checkpoint_cpu_time);
}

// An application that asks every second but checkpoints only when its own interval has
// passed (as keldrun does: every 600 s here, the client's period being 60 s).
TEST_F(TimerTest, ADayOfDeclinedCheckpointsLeavesNoCriticalSectionEntered) {
  for (const RUNTIME_OPTIONS& options : {wrapper_runtime_options(), default_runtime_options()}) {
    reset_runtime_state();
    runtime_state.segment = &seg_;
    runtime_state.options = options;
    runtime_state.options.watch_client = 0;
    runtime_init_data().checkpoint_period = 60;
    runtime_state.seconds_to_checkpoint = 60;
    int declined = 0, taken = 0, deepest = 0;
    for (int second = 1; second <= 86400; ++second) {
      ticks(10);
      if (!cirro_checkpoint_due()) continue;
      if (second % 600 != 0) {
        ++declined;
      } else {
        cirro_begin_checkpoint();
        cirro_checkpoint_done();
        ++taken;
      }
      if (runtime_state.critical_depth > deepest) deepest = runtime_state.critical_depth;
    }
    EXPECT_EQ(declined, 144 * 540) << "due from 60 s after each checkpoint";
    EXPECT_EQ(taken, 144);
    EXPECT_EQ(deepest, 0) << "a declined checkpoint entered a section";
    EXPECT_EQ(runtime_state.critical_depth, 0);
    // And so a suspension acts at once, as at any moment outside a section.
    seg_.control_in.send("<suspend/>");
    timer_tick();
    EXPECT_EQ(cirro_status.suspended, 1) << options.act_on_control;
    EXPECT_FALSE(runtime_state.suspend_pending);
  }
}

TEST_F(TimerTest, ASuspensionWaitsForTheCheckpointInProgress) {
  runtime_state.options = default_runtime_options();
  ResumingClock clock;
  runtime_state.clock = &clock;
  runtime_state.checkpoint_due = true;
  ASSERT_EQ(cirro_checkpoint_due(), 1);
  cirro_begin_checkpoint();
  cirro_begin_checkpoint();  // one checkpoint is one section, however often begun
  seg_.control_in.send("<suspend/>");
  timer_tick();
  EXPECT_EQ(cirro_status.suspended, 0) << "not while the checkpoint is taken";
  EXPECT_TRUE(runtime_state.suspend_pending);
  cirro_checkpoint_done();
  EXPECT_EQ(runtime_state.critical_depth, 0);
  EXPECT_FALSE(runtime_state.suspend_pending);
  EXPECT_EQ(clock.sleeps(), 3) << "held once the checkpoint was done, until resumed";
  cirro_checkpoint_done();  // a done without a begin leaves no one else's section
  cirro_enter_critical_section();
  cirro_checkpoint_done();
  EXPECT_EQ(runtime_state.critical_depth, 1);
}

// The countdown is only ever raised to the minimum: 30 becomes 120, and a later minimum of 10 does
// not shorten it.
TEST_F(TimerTest, MinimumCheckpointIntervalRaisesTheCountdown) {
  runtime_state.seconds_to_checkpoint = 30;
  cirro_set_min_checkpoint_interval(120);
  EXPECT_EQ(runtime_state.seconds_to_checkpoint, 120);
  cirro_set_min_checkpoint_interval(10);
  EXPECT_EQ(runtime_state.seconds_to_checkpoint, 120);
}

// The period is cut to whole seconds first, so 0.5 becomes 0 and takes the default of 300, as NaN
// and negative periods do; the minimum then raises the result. Huge periods must be capped before
// the conversion, because converting a double outside int's range is undefined.
TEST(CheckpointInterval, TruncatesRaisesAndDefaults) {
  struct {
    double period;
    int minimum, expected;
  } const cases[] = {{59.9, 0, 59}, {0, 0, 300}, {60, 120, 120}, {0.5, 0, 300}, {3600, 60, 3600},
                     // Hostile periods from the client's file stay within int.
                     {1e300, 0, INT_MAX}, {-1e300, 0, 300}, {NAN, 0, 300}, {-5, 0, 300},
                     {INFINITY, 0, INT_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(checkpoint_interval(c.period, c.minimum), c.expected) << c.period;
  }
}

// Only the 50 + 10 ticks outside the suspension count, which makes 6.0 s.
TEST_F(TimerTest, RunningSecondsStopWhileSuspended) {
  ticks(50);
  cirro_status.suspended = 1;
  ticks(30);
  cirro_status.suspended = 0;
  ticks(10);
  EXPECT_DOUBLE_EQ(cirro_running_seconds(), 6.0);
}

// The web address goes first and the desktop address waits for the next whole second, tick 20.
// Each is sent once and then no longer pending.
TEST_F(TimerTest, GraphicsAddressesGoOutOneASecondWhenTheChannelIsFree) {
  cirro_set_web_graphics_url("http://localhost:8080/");
  cirro_set_remote_desktop_addr("localhost:3389");
  ticks(10);
  EXPECT_EQ(take(seg_.graphics_out), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
  ticks(9);
  EXPECT_EQ(take(seg_.graphics_out), "<empty>");
  ticks(1);
  EXPECT_EQ(take(seg_.graphics_out), "<remote_desktop_addr>localhost:3389</remote_desktop_addr>");
  ticks(10);
  EXPECT_EQ(take(seg_.graphics_out), "<empty>");

  runtime_state.standalone = true;
  cirro_set_remote_desktop_addr("ignored");
  EXPECT_FALSE(runtime_state.remote_desktop_addr_pending);
}

// Unlike the automatic status, notices that find the channel full are kept: both go out together
// in the first second after it is free. The child's exit code tells which step failed.
TEST_F(TimerTest, TrickleNoticesTravelAsOneMessageAndWaitForAFreeChannel) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [this] {
    if (cirro_send_trickle_up("progress", "<x>1</x>") || cirro_upload_file("result.dat")) return 1;
    seg_.trickle_out.send("unread");
    ticks(10);
    if (take(seg_.trickle_out) != "unread") return 2;
    ticks(10);
    if (take(seg_.trickle_out) != "<have_new_trickle_up/>\n<have_new_upload_file/>\n") return 3;
    ticks(10);
    if (take(seg_.trickle_out) != "<empty>") return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

void count_call();
// The callback takes no argument, so its count has to be a global.
int g_calls = 0;
void count_call() { ++g_calls; }

TEST_F(TimerTest, TimerCallbackRunsOnceASecond) {
  g_calls = 0;
  cirro_set_timer_callback(count_call);
  // The callback runs at ticks 10, 20 and 30; the last five ticks do not complete a second.
  ticks(35);
  EXPECT_EQ(g_calls, 3);
}

// With finishing set, the very next tick sends the status without waiting for a whole second and
// sets timer_done. After that a tick neither counts nor reads channels, so the quit message stays
// where it is.
TEST_F(TimerTest, FinishingSendsOneLastStatusThenIdles) {
  runtime_state.options = default_runtime_options();
  runtime_state.client_pid = getpid();
  runtime_state.finishing = true;
  timer_tick();
  EXPECT_TRUE(runtime_state.timer_done);
  EXPECT_THAT(take(seg_.status_out), HasSubstr("<current_cpu_time>"));
  int before = runtime_state.tick_count;
  seg_.control_in.send("<quit/>");
  ticks(20);
  EXPECT_EQ(runtime_state.tick_count, before);
  EXPECT_TRUE(seg_.control_in.has_message());
}

TEST_F(TimerTest, WorkerTickSamplesCpuAndCarriesOutARequestedExit) {
  // volatile keeps the compiler from removing the loop, which is there to use up measurable CPU
  // time.
  volatile double sink = 0;
  for (int i = 0; i < 3000000; ++i) sink = sink + i * 0.5;
  on_worker_tick(0);
  EXPECT_GT(process_cpu_seconds(), 0);

  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    request_worker_exit(194);
    // The request alone ends nothing; this tick in the application's thread does, so the return
    // below is reached only on failure.
    on_worker_tick(0);
    return 1;
  });
  EXPECT_EQ(rc, 194);
}

// Plays the client quitting a suspended task after a few seconds; gives up after a minute.
class QuitWhileHeldClock : public FAKE_CLOCK {
 public:
  void sleep(double seconds) override {
    FAKE_CLOCK::sleep(seconds);
    if (sleeps() == 3) request_worker_exit(194);
    if (sleeps() > 60) _exit(3);  // still held
  }
};

// Nothing clears suspended here, so only the requested exit can end the hold.
TEST_F(TimerTest, AnExitRequestedWhileHeldEndsTheProcess) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    runtime_state.options = default_runtime_options();
    runtime_state.options.owns_slot = 0;
    static QuitWhileHeldClock clock;
    runtime_state.clock = &clock;
    cirro_status.suspended = 1;
    on_worker_tick(0);
    return 1;
  });
  EXPECT_EQ(rc, 194);
}

// One child writes the file and a second reads it, so the values can only travel through the file.
// The status block leaves out reread_app_info and the two memory sizes.
TEST(GraphicsStatus, WritesTheFileAndReadsItBack) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    cirro_status.suspended = 1;
    cirro_status.network_suspended = 1;
    return write_graphics_status(12.5, 30.25, 0.75);
  });
  ASSERT_EQ(rc, 0);
  std::string text = dir.read("graphics_status.xml");
  EXPECT_THAT(text, testing::MatchesRegex(
                        "<graphics_status>\n"
                        "    <updated_time>[0-9]+\\.[0-9]{6}</updated_time>\n"
                        "    <cpu_time>12\\.500000</cpu_time>\n"
                        "    <elapsed_time>30\\.250000</elapsed_time>\n"
                        "    <fraction_done>0\\.750000</fraction_done>\n"
                        "    <cirro_status>\n"
                        "        <no_heartbeat>0</no_heartbeat>\n"
                        "        <suspended>1</suspended>\n"
                        "        <quit_request>0</quit_request>\n"
                        "        <abort_request>0</abort_request>\n"
                        "        <network_suspended>1</network_suspended>\n"
                        "    </cirro_status>\n"
                        "</graphics_status>\n"));
  rc = run_in_child(dir.path(), [] {
    double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
    RUNTIME_STATUS st;
    if (read_graphics_status(updated, cpu, elapsed, fraction, st)) return 1;
    if (updated <= 0 || cpu != 12.5 || elapsed != 30.25 || fraction != 0.75) return 2;
    if (st.suspended != 1 || st.network_suspended != 1 || st.quit_request != 0) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A missing end tag marks a file as cut short even when its values can be read, and an unknown tag
// in a complete file is skipped.
TEST(GraphicsStatus, ReadingRejectsMissingForeignAndCutFiles) {
  struct {
    const char* content;
    int expected;
  } const cases[] = {
      {nullptr, -108},
      {"<other>\n</other>\n", -112},
      {"<graphics_status>\n    <cpu_time>1.0</cpu_time>\n", -112},
      {"<graphics_status>\n<extra>5</extra>\n<cpu_time>2</cpu_time>\n</graphics_status>\n", 0},
  };
  for (const auto& c : cases) {
    TEST_DIR dir;
    if (c.content) dir.write("graphics_status.xml", c.content);
    int rc = run_in_child(dir.path(), [] {
      // The odd starting values show that the outputs are reset even when reading fails; 50
      // reports that they were not.
      double updated = 9, cpu = 9, elapsed = 9, fraction = 9;
      RUNTIME_STATUS st;
      st.suspended = 1;
      int result = read_graphics_status(updated, cpu, elapsed, fraction, st);
      if (st.suspended != 0 || updated != 0) return 50;
      // An exit code cannot be negative, so -108 travels as 108.
      return -result;
    });
    EXPECT_EQ(rc, -c.expected) << (c.content ? c.content : "missing");
  }
}

}  // namespace
