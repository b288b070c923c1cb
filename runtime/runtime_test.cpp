/*
 * Checks start-up, the slot lock, the forked worker and the running runtime from outside, by what
 * a child process leaves behind. The runtime's state is process-wide and some paths end the
 * process, so the bodies that start it run in a child whose working directory plays the slot. The
 * child reports through its exit status, with small numbers naming the check that failed and 90
 * usually meaning that start-up itself went wrong. The parent then reads the files and stderr text
 * left in the directory. In the LiveRuntime tests the parent also plays the client, talking to the
 * child through a mapped segment.
 */
#include "runtime/runtime.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "records/init_data.h"
#include "runtime/app_segment.h"
#include "runtime/child_run_test_util.h"
#include "runtime/finish.h"
#include "runtime/runtime_state.h"
#include "runtime/status.h"
#include "support/clock.h"
#include "support/fake_env.h"
#include "support/errors.h"
#include "support/util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(LogPrefix, IsTimeAndPidWithoutTrailingBlank) {
  char buf[64];
  std::string prefix = log_prefix(buf, sizeof buf);
  EXPECT_THAT(prefix, MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) +
                                   "\\):"));
  char small[6];
  // Filled with a non-zero byte, so that a length of 5 proves the terminator was written: six
  // bytes hold "HH:MM" and the final 0.
  memset(small, 'x', sizeof small);
  log_prefix(small, sizeof small);
  EXPECT_EQ(strlen(small), 5u);
}

TEST(RuntimeOptions, TheThreeSets) {
  struct {
    RUNTIME_OPTIONS o;
    const char* expected;
  } const cases[] = {{wrapper_runtime_options(), "1110000"},
                     {default_runtime_options(), "1111100"},
                     {forked_runtime_options(), "1111110"}};
  for (const auto& c : cases) {
    const RUNTIME_OPTIONS& o = c.o;
    std::string flags;
    // Listed in the order of the struct's fields, so each digit of the expected text stands for
    // one flag.
    for (int v : {o.owns_slot, o.watch_client, o.accept_control, o.auto_status, o.act_on_control,
                  o.fork_worker, o.control_descendants}) {
      flags += v ? '1' : '0';
    }
    EXPECT_EQ(flags, c.expected);
  }
  EXPECT_STREQ(cirro_api_version, "API_VERSION_7.7.0");
}

// Start-up results, as the child reports them through its exit status.
constexpr int kStandalone = 1;
// The two results differ from 0 and from the codes 90 to 92, so neither a plain exit nor a failed
// check can pass for one of them.
constexpr int kAttached = 2;

struct StartUpCase {
  const char* name;
  std::string init_data;  // empty: no file
  int mapped_file_size;   // -1: no "cirro_mmap_file"
  int expected;
  // Null means that stderr must not mention standalone mode at all.
  const char* message;
};

TEST(PrepareRuntime, ChoosesBetweenTheSegmentAndStandalone) {
  const StartUpCase cases[] = {
      {"no init data", "", -1, kStandalone,
       " Can't open init data file - running in standalone mode\n"},
      {"unparsable", "<not_init_data/>\n", 8192, kStandalone,
       " Can't parse init data file - running in standalone mode\n"},
      {"no mapped file", init_data_xml("<shm_key>-1</shm_key>\n"), -1, kStandalone,
       " Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"empty mapped file", init_data_xml("<shm_key>-1</shm_key>\n"), 0, kStandalone,
       " Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"short mapped file", init_data_xml("<shm_key>-1</shm_key>\n"), 4000, kStandalone,
       " Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"mapped file", init_data_xml("<shm_key>-1</shm_key>\n"), 8192, kAttached, nullptr},
  };
  for (const StartUpCase& c : cases) {
    TEST_DIR dir;
    if (!c.init_data.empty()) dir.write("init_data.xml", c.init_data);
    // A size of 0 creates an empty file, which is a different case from -1, where the file is
    // absent.
    if (c.mapped_file_size >= 0) dir.write("cirro_mmap_file", std::string(c.mapped_file_size, '\0'));
    int rc = run_in_child(dir.path(), [] {
      reset_runtime_state();
      if (prepare_runtime(wrapper_runtime_options(), real_env())) return 90;
      if (cirro_in_standalone_mode()) {
        // Standalone must also switch off the client watch that the wrapper set turned on, since
        // there is no client whose heartbeats could arrive.
        if (runtime_state.options.watch_client || runtime_segment()) return 91;
        return kStandalone;
      }
      if (!runtime_segment() || !runtime_state.options.watch_client) return 92;
      return kAttached;
    });
    EXPECT_EQ(rc, c.expected) << c.name;
    std::string err = dir.read("stderr.txt");
    if (c.message) {
      EXPECT_THAT(err, HasSubstr(c.message)) << c.name;
    } else {
      EXPECT_THAT(err, Not(HasSubstr("standalone"))) << c.name;
    }
  }
}

TEST(PrepareRuntime, AttachesASystemVSegmentOnlyWhenItHoldsAllChannels) {
  struct {
    int size;
    int expected;
  } const cases[] = {{APP_SEGMENT_SIZE, kAttached}, {1024, kStandalone}};
  for (const auto& c : cases) {
    // The pid in the low 16 bits keeps test processes running at the same time from sharing a key.
    key_t key = static_cast<key_t>(0x4b450000 + (getpid() & 0xffff));
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key, c.size, 0, &p), 0);
    // Only this process's mapping goes; a System V segment stays in the system until it is
    // removed, so the child can still attach it by key.
    detach_shmem(p);
    TEST_DIR dir;
    dir.write("init_data.xml",
              init_data_xml("<shm_key>" + std::to_string(static_cast<int>(key)) + "</shm_key>\n"));
    int rc = run_in_child(dir.path(), [] {
      reset_runtime_state();
      if (prepare_runtime(wrapper_runtime_options(), real_env())) return 90;
      // With 1024 bytes the key exists but the segment is smaller than APP_SEGMENT, so start-up
      // must refuse it and leave no pointer behind.
      if (cirro_in_standalone_mode()) return runtime_segment() ? 91 : kStandalone;
      // Every channel of an attached segment can be used.
      if (!runtime_segment()->trickle_in.send("<have_trickle_down/>")) return 92;
      return kAttached;
    });
    // Has to wait until the child has ended, and cannot be left out, as the segment would outlive
    // the test process.
    destroy_shmem(key);
    EXPECT_EQ(rc, c.expected) << c.size;
  }
}

TEST(PrepareRuntime, SetsTheCountersFromTheInitData) {
  TEST_DIR dir;
  dir.write("init_data.xml", init_data_xml("<checkpoint_period>59.9</checkpoint_period>\n"
                                           "<wu_cpu_time>12.5</wu_cpu_time>\n"
                                           "<fraction_done_start>0.25</fraction_done_start>\n"
                                           "<client_pid>4242</client_pid>\n"
                                           "<shm_key>-1</shm_key>\n"));
  dir.write("cirro_mmap_file", std::string(8192, '\0'));
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    // A count other than 0 shows that the heartbeat deadline is set relative to it: 40 + 300 gives
    // the 340 checked below.
    runtime_state.tick_count = 40;
    // Both flags are set beforehand to tell them apart: start-up clears quit_request but must keep
    // reread_app_info.
    cirro_status.reread_app_info = 1;
    cirro_status.quit_request = 1;
    if (prepare_runtime(wrapper_runtime_options(), real_env())) return 90;
    // The period of 59.9 is truncated, not rounded.
    if (runtime_state.seconds_to_checkpoint != 59) return 1;
    if (runtime_state.initial_cpu_time != 12.5 || runtime_state.checkpoint_cpu_time != 12.5 ||
        runtime_state.current_cpu_time != 12.5)
      return 2;
    // -1 is the value before any progress has been reported; the 0.25 of the init data goes into
    // fraction_done_start instead.
    if (runtime_state.fraction_done != -1.0) return 3;
    if (runtime_state.heartbeat_deadline != 340) return 4;
    if (cirro_status.quit_request != 0 || cirro_status.reread_app_info != 1) return 5;
    if (runtime_state.client_pid != 4242 || runtime_state.fraction_done_start != 0.25) return 6;
    INIT_DATA copy;
    cirro_copy_init_data(copy);
    if (copy.wu_cpu_time != 12.5 || copy.client_pid != 4242) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(PrepareRuntime, ALaterLoadDoesNotLeaveStandaloneMode) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [&] {
    reset_runtime_state();
    RUNTIME_OPTIONS o = wrapper_runtime_options();
    // Leaves the lock file out of a test that prepares the runtime twice in one process.
    o.owns_slot = 0;
    if (prepare_runtime(o, real_env()) || !cirro_in_standalone_mode()) return 1;
    FILE* f = fopen("init_data.xml", "w");
    fputs("<app_init_data>\n<shm_key>-1</shm_key>\n<slot>3</slot>\n</app_init_data>\n", f);
    fclose(f);
    // Slot 3 proves that the new file was really read, so the standalone mode seen next is kept in
    // spite of good init data.
    if (load_init_data() != 0 || runtime_init_data().slot != 3) return 2;
    if (!cirro_in_standalone_mode()) return 3;
    // This directory has no "cirro_mmap_file", so a missing segment alone would prove little. The
    // message expected on stderr shows that the second start-up did not even try the shared
    // memory.
    if (prepare_runtime(o, real_env()) || !cirro_in_standalone_mode() || runtime_segment()) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(dir.read("stderr.txt"), HasSubstr(" Standalone mode, so not using shared memory.\n"));
}

// A clock that notes every sleep in a file, so the parent can see what the child waited.
class NotingClock : public FAKE_CLOCK {
 public:
  void sleep(double seconds) override {
    FAKE_CLOCK::sleep(seconds);
    // Opened and closed for each sleep, because the child may end inside prepare_runtime without
    // flushing its streams. The relative name puts the file into the test's directory.
    if (FILE* f = fopen("sleeps.txt", "a")) {
      fprintf(f, "%g\n", seconds);
      fclose(f);
    }
  }
};

// A child that prepares the runtime as keldrun does and ends before the program would run.
int prepare_with_noted_sleeps() {
  reset_runtime_state();
  NotingClock clock;
  CLOCK_ENV env(clock);
  prepare_runtime(wrapper_runtime_options(), env);
  // Reached only when prepare_runtime returns. The tests using this function expect another
  // status, which shows that the process ended inside the call.
  return 90;
}

TEST(SlotLock, ASecondInstanceWaitsOnceThenLeavesTheSlotAlone) {
  TEST_DIR dir;
  // This process plays the first instance holding the slot.
  int fd = open(dir.file("cirro_lockfile").c_str(), O_CREAT | O_WRONLY, 0664);
  ASSERT_GE(fd, 0);
  struct flock fl;
  // Zero start and length make the lock cover the whole file.
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Record locks belong to a process and are not inherited by fork, so the child meets this one as
  // a stranger's.
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);

  int rc = run_in_child(dir.path(), prepare_with_noted_sleeps);
  // Closing the descriptor drops the lock, so it must not happen before the child has ended.
  close(fd);
  EXPECT_EQ(rc, 0);
  // A single line means one pause of 35 s and one more attempt; the noting clock records it.
  EXPECT_EQ(dir.read("sleeps.txt"), "35\n");
  // The marker files are the holder's: one written here would end the running task.
  EXPECT_FALSE(dir.exists(CIRRO_TEMPORARY_EXIT_FILE));
  EXPECT_FALSE(dir.exists(CIRRO_FINISH_CALLED_FILE));
  std::string err = dir.read("stderr.txt");
  EXPECT_THAT(err, HasSubstr(" Can't acquire lockfile (-154) - waiting 35s\n"));
  EXPECT_THAT(err, HasSubstr(" Can't acquire lockfile (-154) - exiting\n"));
  EXPECT_THAT(err, HasSubstr(" Another instance holds the slot; nothing of it was changed\n"));
  EXPECT_TRUE(dir.exists("cirro_lockfile")) << "the holder's lock file stays";
}

TEST(SlotLock, ASlotThatCannotBeWrittenIsReportedAndFails) {
  TEST_DIR dir;
  // The lock file cannot be opened for writing (a directory in its place fails for root too,
  // where a read-only slot directory would not).
  ASSERT_EQ(mkdir(dir.file("cirro_lockfile").c_str(), 0755), 0);
  int rc = run_in_child(dir.path(), prepare_with_noted_sleeps);
  // An exit status keeps only 8 bits, so -121 arrives as 256 - 121 = 135.
  EXPECT_EQ(rc, 256 + ERR_OPEN);  // the low 8 bits of -121
  EXPECT_FALSE(dir.exists("sleeps.txt")) << "no wait for a lock that can never be had";
  EXPECT_FALSE(dir.exists(CIRRO_TEMPORARY_EXIT_FILE));
  EXPECT_FALSE(dir.exists(CIRRO_FINISH_CALLED_FILE));
  EXPECT_THAT(dir.read("stderr.txt"),
              HasSubstr(" Can't open lockfile cirro_lockfile (Is a directory) - the slot "
                        "directory cannot be written; exiting\n"));
}

TEST(SlotLock, AFreeSlotIsLockedAtOnce) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    NotingClock clock;
    CLOCK_ENV env(clock);
    if (prepare_runtime(wrapper_runtime_options(), env)) return 1;
    // Another process now finds the slot taken.
    pid_t pid = fork();
    // A separate process is needed: record locks of one process never conflict with each other,
    // and closing a second descriptor of the file would drop the lock under test.
    if (pid == 0) {
      int fd = open("cirro_lockfile", O_WRONLY);
      struct flock fl;
      memset(&fl, 0, sizeof fl);
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // Exits with 0 when the lock is refused, which is the result wanted here. _exit keeps the
      // copy from flushing inherited streams or running exit handlers.
      _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(dir.exists("sleeps.txt"));
}

TEST(ForkedWorker, SupervisorFinishesWithTheWorkersStatus) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    // The seam outlives the worker's return: its timer thread keeps using it until the end.
    static FAKE_CLOCK clock;
    static CLOCK_ENV env(clock);
    if (cirro_init_runtime(forked_runtime_options(), env)) return 90;
    // Only the worker gets here; the supervisor never returns.
    if (runtime_state.options.owns_slot || !runtime_state.options.auto_status) return 91;
    // The worker's result. run_in_child waits for the supervisor, so the 3 expected below has
    // passed from the worker through the supervisor's own finish.
    return 3;
  });
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(dir.read(CIRRO_FINISH_CALLED_FILE), "3\n");
  EXPECT_FALSE(dir.exists("cirro_lockfile"));
}

TEST(ForkedWorker, AForkThatFailsStartsNothingAndSaysSo) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    FAKE_ENV env;  // its runner starts no copy of the process
    if (cirro_init_runtime(forked_runtime_options(), env) != ERR_FORK) return 1;
    // One attempt and no second try, and the slot lock is not left held although the forked set
    // asks for it.
    if (env.script.forks != 1 || runtime_state.slot_locked) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(dir.exists("cirro_lockfile"));
}

// The whole runtime in a child process: timer thread, SIGALRM tick and a real mapped segment
// that this process, playing the client, reads and writes.
class LiveRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own pid serves as the client's, so the runtime watches a process that exists for
    // as long as the test runs.
    std::string body = "<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(getpid()) +
                       "</client_pid>\n";
    dir_.write("init_data.xml", init_data_xml(body));
    void* p = nullptr;
    ASSERT_EQ(create_mapped_file(dir_.file("cirro_mmap_file").c_str(), APP_SEGMENT_SIZE, &p), 0);
    seg_ = static_cast<APP_SEGMENT*>(p);
  }
  void TearDown() override {
    // Null when SetUp failed before mapping the file.
    if (seg_) detach_mapped_file(seg_, APP_SEGMENT_SIZE);
  }

  // Starts `body` in a child in the slot directory; returns its pid.
  pid_t start(int (*body)()) {
    // Empties the stream buffers first; otherwise text waiting in them would exist in both
    // processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str())) _exit(98);
      // _exit ends the copy without running the test program's exit handlers. The body is a plain
      // function pointer, so it can only be a lambda without captures.
      _exit(body());
    }
    return pid;
  }
  int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return child_result(status);
  }
  // Waits up to 10 s for a message on a channel the child writes.
  std::string receive(MESSAGE_CHANNEL& ch) {
    char out[MSG_CHANNEL_RECEIVE_SIZE];
    for (int i = 0; i < 1000; ++i) {
      // The text becomes a std::string on return, so it does not depend on the local buffer.
      if (ch.receive(out)) return out;
      usleep(10000);
    }
    // Ordinary text that no expectation matches, so a silent child fails the test instead of
    // blocking it.
    return "<nothing>";
  }

  TEST_DIR dir_;
  APP_SEGMENT* seg_ = nullptr;
};

// Waits up to 10 s for a flag of the status record.
bool wait_for_flag(const shared_word<int>& flag, int value) {
  for (int i = 0; i < 1000; ++i) {
    // The flag is a relaxed atomic written by the timer thread, so each pass reads it anew.
    if (flag == value) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(LiveRuntime, WrapperSeesControlMessagesAndReportsStatus) {
  // The child answers each state it saw with a progress report, so both sides go in step.
  pid_t pid = start([] {
    if (cirro_init_runtime(wrapper_runtime_options(), real_env())) return 90;
    if (cirro_in_standalone_mode()) return 91;
    // The report of 0.1 tells the parent that the suspension was seen. Without it, <resume/> could
    // follow so quickly that this poll would miss the state and wait in vain.
    if (!wait_for_flag(cirro_status.suspended, 1) || cirro_report_progress(1, 0, 0.1)) return 1;
    if (!wait_for_flag(cirro_status.suspended, 0) || cirro_report_progress(2, 0, 0.2)) return 2;
    if (!wait_for_flag(cirro_status.quit_request, 1)) return 3;
    if (cirro_report_status(5, 4, 0.5, 321, 0, 0)) return 4;
    FAKE_CLOCK clock;
    // Replaces the real clock just before the finish, so that the pause in cirro_finish passes on
    // the fake one.
    runtime_state.clock = &clock;
    cirro_finish(0);
  });
  seg_->control_in.send("<suspend/>");
  EXPECT_THAT(receive(seg_->status_out), HasSubstr("<fraction_done>1.000000e-01</fraction_done>"));
  seg_->control_in.send("<resume/>");
  EXPECT_THAT(receive(seg_->status_out), HasSubstr("<fraction_done>2.000000e-01</fraction_done>"));
  seg_->control_in.send("<quit/>");
  // Received before waiting for the child, which sends this last report only after it has seen the
  // quit flag.
  std::string status = receive(seg_->status_out);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_THAT(status, HasSubstr("<fraction_done>5.000000e-01</fraction_done>\n"
                                "<other_pid>321</other_pid>\n"));
  EXPECT_EQ(dir_.read(CIRRO_FINISH_CALLED_FILE), "0\n");
  EXPECT_FALSE(dir_.exists("cirro_lockfile"));
}

// Only a runtime that acts on control messages itself interrupts the application ten times a
// second; keldrun's runtime leaves its sleep alone and reads the CPU time when asked.
TEST_F(LiveRuntime, TheIntervalTimerRunsOnlyWhenTheRuntimeActsOnControl) {
  struct CASE {
    int (*body)();
    int expected;
  } cases[] = {
      {[] {
         if (cirro_init_runtime(wrapper_runtime_options(), real_env())) return 90;
         struct itimerval v;
         getitimer(ITIMER_REAL, &v);
         volatile double sink = 0;
         // Uses some CPU time so that the reading below cannot be 0; volatile keeps the loop from
         // being optimised away.
         for (int i = 0; i < 3000000; ++i) sink = sink + i * 0.5;
         // Without the interval timer nothing samples the CPU time, so this takes the path of
         // process_cpu_seconds that calls getrusage directly.
         if (process_cpu_seconds() <= 0) return 2;
         // An interval of zero means that no repeating timer is set.
         return v.it_interval.tv_sec == 0 && v.it_interval.tv_usec == 0 ? 10 : 1;
       },
       10},
      {[] {
         if (cirro_init_runtime(default_runtime_options(), real_env())) return 90;
         struct itimerval v;
         getitimer(ITIMER_REAL, &v);
         // 100000 microseconds are the 0.1 s of the tick.
         return v.it_interval.tv_sec == 0 && v.it_interval.tv_usec == 100000 ? 20 : 1;
       },
       20},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(wait_for(start(c.body)), c.expected);
    // These bodies leave through _exit without cirro_finish, so a lock file may remain; the next
    // case starts without it.
    unlink((dir_.path() + "/cirro_lockfile").c_str());
  }
}

TEST_F(LiveRuntime, ActingOnControlTheRuntimeEndsTheProcessOnAbort) {
  pid_t pid = start([] {
    RUNTIME_OPTIONS o = default_runtime_options();
    if (cirro_init_runtime(o, real_env())) return 90;
    // SIGALRM can cut a sleep short, so the loop lasts 10 s at most. Reaching 50 means that the
    // abort had no effect.
    for (int i = 0; i < 1000; ++i) usleep(10000);  // the tick handler ends us first
    return 50;
  });
  // Waiting for a first message makes sure that the runtime is running before the abort is sent.
  std::string status = receive(seg_->status_out);  // automatic, once a second
  seg_->control_in.send("<abort/>");
  EXPECT_EQ(wait_for(pid), 194);
  EXPECT_THAT(status, HasSubstr("<current_cpu_time>"));
  EXPECT_FALSE(dir_.exists(CIRRO_FINISH_CALLED_FILE));
  EXPECT_FALSE(dir_.exists("cirro_lockfile"));
}

// The state letter of a process in /proc ('T' stopped, 'Z' ended), or 0 when it is gone.
char process_state(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[512] = {0};
  char* got = fgets(line, sizeof line, f);
  fclose(f);
  // The program name stands in parentheses and may itself contain a closing one, so the last is
  // taken: in "42 (a) b) S 1" the state is the S two characters after it. Testing the first
  // character after it keeps the second within the terminated text.
  const char* close_paren = got ? strrchr(line, ')') : nullptr;
  return close_paren && close_paren[1] ? close_paren[2] : 0;
}

// Waits up to 5 s until `test` holds for the process's state.
template <typename TEST_FN>
bool wait_for_state(int pid, TEST_FN test) {
  for (int i = 0; i < 500; ++i) {
    if (test(process_state(pid))) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(LiveRuntime, SupervisorRelaysSuspendResumeAndAbortToTheWorker) {
  pid_t pid = start([] {
    reset_runtime_state();
    if (cirro_init_forked()) return 90;
    // The worker: report our pid, then idle until the supervisor ends us.
    if (FILE* f = fopen("worker.pid", "w")) {
      fprintf(f, "%d\n", static_cast<int>(getpid()));
      fclose(f);
    }
    // pause returns after every handled signal, so a single call would let the worker end by
    // itself.
    for (;;) pause();
  });
  int worker = 0;
  for (int i = 0; i < 500 && worker == 0; ++i) {
    // The file exists for a moment before the pid is in it; empty text gives 0, and the loop tries
    // again.
    worker = atoi(dir_.read("worker.pid").c_str());
    if (worker == 0) usleep(10000);
  }
  ASSERT_GT(worker, 0);
  seg_->control_in.send("<suspend/>");
  // The stop is read from /proc, since a worker stopped as a process cannot report it itself.
  EXPECT_TRUE(wait_for_state(worker, [](char s) { return s == 'T'; }));
  seg_->control_in.send("<resume/>");
  EXPECT_TRUE(wait_for_state(worker, [](char s) { return s != 'T'; }));
  seg_->control_in.send("<abort/>");
  // The same status as when a runtime without a forked worker is aborted.
  EXPECT_EQ(wait_for(pid), 194);
  // Both outcomes count as ended: the worker is not this process's child, so it may remain as a
  // zombie until its new parent collects it.
  EXPECT_TRUE(wait_for_state(worker, [](char s) { return s == 0 || s == 'Z'; }))
      << "the worker is killed with its supervisor";
  EXPECT_FALSE(dir_.exists(CIRRO_FINISH_CALLED_FILE)) << "an abort skips the exit path";
}

}  // namespace
