/*
 * Runs real programs, mostly shell scripts, through the system runner, so the checks meet actual
 * pipes, signals and exit statuses. run_script() fills a PROCESS_RUN, blocks in run() and hands
 * the same object back, from which a test reads the outcome, the output and the time taken. Where
 * a script leaves a background child, it writes the child's process id to a file in a TEST_DIR;
 * written_pid() waits for that file, and the test then ends the child or watches it with gone().
 */
#include "support/process_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.h"
#include "support/util.h"

namespace {

// Runs a shell script through the real runner.
PROCESS_RUN run_script(const std::string& script, double deadline = 20,
                       std::function<bool()> interrupted = {}) {
  PROCESS_RUN run;
  run.argv = {"/bin/sh", "-c", script};
  run.deadline = deadline;
  run.interrupted = std::move(interrupted);
  system_process_runner().run(run);
  return run;
}

// The process id a script wrote to `file`, once it is there.
int written_pid(const std::string& file) {
  // Polls for up to 200 * 10 ms = 2 s. The closing newline shows that the number was written in
  // full; 0 means it never came, which callers must rule out before kill(), where 0 would address
  // their own process group.
  for (int i = 0; i < 200; ++i) {
    std::string text = slurp(file);
    if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
    usleep(10000);
  }
  return 0;
}

// A killed process still answers kill(pid, 0) until its parent collects it, so the state letter
// after the name in /proc/<pid>/stat is read as well.
bool gone(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  return stat.find(") Z") != std::string::npos;  // a zombie awaiting its new parent
}

TEST(SystemProcessRunner, KeepsTheStreamsApartAndReadsHowTheProgramEnded) {
  // The second script fails to read because standard input is /dev/null. The third shell ends
  // itself by a signal, which the runner reports as 128 + 15 = 143.
  struct Case {
    const char* script;
    int exit_status;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2; exit 0", 0, "out\n", "err\n"},
      {"read line || echo \"stdin is empty\"; exit 3", 3, "stdin is empty\n", ""},
      {"echo before; kill -TERM $$", 128 + SIGTERM, "before\n", ""},
  };
  for (const Case& c : cases) {
    PROCESS_RUN run = run_script(c.script);
    EXPECT_EQ(run.outcome, PROCESS_RUN::EXITED) << c.script;
    EXPECT_EQ(run.output.exit_status, c.exit_status) << c.script;
    EXPECT_EQ(run.output.out, c.out) << c.script;
    EXPECT_EQ(run.output.err, c.err) << c.script;
  }
}

TEST(SystemProcessRunner, AProgramThatCannotStartGivesItsErrno) {
  PROCESS_RUN run;
  run.argv = {"/no/such/program"};
  system_process_runner().run(run);
  EXPECT_EQ(run.outcome, PROCESS_RUN::NOT_STARTED);
  EXPECT_EQ(run.error_number, ENOENT);
  EXPECT_EQ(run.output.exit_status, -1);

  // An empty argv is refused before any pipe or process is made.
  PROCESS_RUN empty;
  system_process_runner().run(empty);
  EXPECT_EQ(empty.outcome, PROCESS_RUN::NOT_STARTED);
  EXPECT_EQ(empty.error_number, EINVAL);
}

TEST(SystemProcessRunner, AGivenEnvironmentIsTheWholeOneAndKeldrunsOwnStaysAsItIs) {
  // The variable is set in this process, so a run without an environment inherits it and a run
  // with one must not. The shell prints "unset" only for a variable that does not exist.
  setenv("KELDRUN_RUNNER_TEST", "own", 1);
  const char* script = "echo \"${KELDRUN_RUNNER_TEST-unset} ${GIVEN-unset}\"";
  EXPECT_EQ(run_script(script).output.out, "own unset\n");
  PROCESS_RUN run;
  run.argv = {"/bin/sh", "-c", script};
  run.environment = std::vector<std::string>{"GIVEN=yes", "PATH=/usr/bin:/bin"};
  system_process_runner().run(run);
  EXPECT_EQ(run.output.out, "unset yes\n");
  EXPECT_STREQ(std::getenv("KELDRUN_RUNNER_TEST"), "own");
  unsetenv("KELDRUN_RUNNER_TEST");
}

// The pipes (their "pipe:[inode]" names) among the descriptors above 2 of /proc/<pid>/fd
// listed by `ls -l`, or of this process when `listing` is empty.
std::set<std::string> pipes_above_2(const std::string& listing) {
  std::set<std::string> pipes;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> pipe:");
    if (arrow == std::string::npos) continue;
    // For "... 5 -> pipe:[123]" the last space before the arrow precedes the 5, atoi() stops after
    // it, and arrow + 4 skips " -> " to leave "pipe:[123]".
    size_t number = line.rfind(' ', arrow - 1) + 1;
    if (std::atoi(line.c_str() + number) > 2) pipes.insert(line.substr(arrow + 4));
  }
  return pipes;
}

TEST(SystemProcessRunner, TheProgramInheritsNoPipeOfTheRunner) {
  // Pipes this test process had before the run (from whoever started it) may be inherited;
  // any other pipe above 2 in the program is one of the runner's own.
  PROCESS_RUN before = run_script("ls -l /proc/$PPID/fd");
  // $PPID is this test process. The listing also shows the reading ends of that first run, but
  // they are closed when it returns, and the second run opens pipes of its own.
  std::set<std::string> outside = pipes_above_2(before.output.out);
  PROCESS_RUN run = run_script("ls -l /proc/$$/fd");
  // Proves that the listing worked; with an empty one the loop below would check nothing.
  ASSERT_NE(run.output.out.find(" 1 -> pipe:"), std::string::npos) << run.output.out;
  for (const std::string& pipe : pipes_above_2(run.output.out)) {
    EXPECT_TRUE(outside.count(pipe)) << pipe << " leaked into the program:\n" << run.output.out;
  }
}

TEST(SystemProcessRunner, AChildLeftHoldingThePipesDoesNotHoldTheRun) {
  TEST_DIR dir;
  const std::string pid_file = dir.path() + "/pid.txt";
  double start = monotonic_seconds();
  // The background sleep inherits the output pipes, so a runner that waited for their end would
  // take 30 s.
  PROCESS_RUN run = run_script("sleep 30 & echo $! > " + pid_file + "; echo answered; exit 0");
  EXPECT_LT(monotonic_seconds() - start, 10.0);  // far from the child's 30 s and the deadline
  EXPECT_EQ(run.outcome, PROCESS_RUN::EXITED);
  EXPECT_EQ(run.output.out, "answered\n");
  EXPECT_EQ(run.output.exit_status, 0);
  // The shell exited by itself, so the runner did not kill its group and the sleep has to be ended
  // here.
  int child = written_pid(pid_file);
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
}

TEST(SystemProcessRunner, ARunPastItsDeadlineIsEndedWithItsProcessGroup) {
  TEST_DIR dir;
  const std::string pid_file = dir.path() + "/pid.txt";
  double start = monotonic_seconds();
  // The final wait keeps the shell alive past the 0.5 s deadline, so both it and the sleep are
  // running when the group is killed.
  PROCESS_RUN run = run_script("sleep 60 & echo $! > " + pid_file + "; echo started; wait", 0.5);
  EXPECT_LT(monotonic_seconds() - start, 10.0);
  EXPECT_EQ(run.outcome, PROCESS_RUN::TIMED_OUT);
  EXPECT_GE(run.seconds, 0.5);
  EXPECT_EQ(run.output.out, "started\n");  // what came before the deadline is kept
  EXPECT_EQ(run.output.exit_status, -1);
  int child = written_pid(pid_file);
  ASSERT_GT(child, 0);
  // The sleep has lost its parent and may take a moment to disappear, hence up to 100 looks 20 ms
  // apart.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = gone(child);
    if (!ended) usleep(20000);
  }
  EXPECT_TRUE(ended) << "the program's own child was not ended";
  if (!ended) kill(child, SIGKILL);
}

TEST(SystemProcessRunner, AnInterruptionEndsAWaitingRunWithinASecond) {
  std::atomic<bool> quit(false);
  std::atomic<double> quit_at(0);
  // quit_at is stored before quit, so once the run has seen quit the time is set too. The runner
  // asks between waits of at most 100 ms, which leaves ample room below the 1 s limit.
  std::thread client([&] {
    usleep(300000);
    quit_at = monotonic_seconds();
    quit = true;
  });
  PROCESS_RUN run = run_script("exec sleep 60", 30, [&] { return quit.load(); });
  double ended_at = monotonic_seconds();
  client.join();
  EXPECT_EQ(run.outcome, PROCESS_RUN::INTERRUPTED);
  EXPECT_LT(ended_at - quit_at.load(), 1.0);
}

}  // namespace
