/*
 * Runs the exit paths, crash handler and diagnostics set-up in forked children, because they
 * change process-wide state and mostly end the process. Each test gives the child a scratch
 * directory as its working directory, lets it finish, return or crash there, and then judges it
 * from the parent by its exit status and the files left behind. Inside a child a check that fails
 * returns its own small number, so the status the parent sees names the step that went wrong.
 * Gtest expectations stay in the parent, which reads the files after the child has ended.
 */
#include "runtime/finish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "runtime/child_run_test_util.h"
#include "runtime/exit_statuses.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/status.h"
#include "support/clock.h"
#include "support/fake_env.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The notice line depends on the reason: with a null reason the flag is dropped, so 300 with
// notice set still gives just "300\n".
TEST(TemporaryExit, WritesTheDelayReasonAndNoticeThenEndsWithZero) {
  struct {
    int delay;
    const char* reason;
    bool notice;
    const char* file;
  } const cases[] = {
      {86400, "VM job unmanageable, restarting later.", true,
       "86400\nVM job unmanageable, restarting later.\nnotice\n"},
      {600, "Waiting.", false, "600\nWaiting.\n"},
      {300, nullptr, true, "300\n"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that a marker left by the case before cannot satisfy
    // this one.
    TEST_DIR dir;
    int rc = run_in_child(dir.path(), [&] {
      reset_runtime_state();
      cirro_temporary_exit(c.delay, c.reason, c.notice);
      // Reached only if the temporary exit returns, which it does when its marker cannot be
      // written; 55 then shows up in place of the expected 0.
      return 55;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dir.read(CIRRO_TEMPORARY_EXIT_FILE), c.file);
  }
}

TEST(TemporaryExit, ReturnsWhenTheMarkerCannotBeWritten) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    if (chdir("/proc")) return 98;  // no file can be created here
    // The error code is negated because an exit status keeps just the low eight bits: ERR_FOPEN is
    // -108, so the child ends with 108, while 98 means that the chdir failed.
    return -cirro_temporary_exit(600, "x", false);
  });
  EXPECT_EQ(rc, 108);
}

// Unlike the temporary exit, a finish with a message writes a third line even without a notice,
// hence the empty line after "Guest failed.". Without owns_slot no marker is written at all, but
// the process still ends with the task's status.
TEST(Finish, WritesTheFinishMarkerWhenOwningTheSlot) {
  struct {
    int status;
    const char* message;
    bool notice;
    int owns_slot;
    const char* file;
  } const cases[] = {
      {0, nullptr, false, 1, "0\n"},
      {1, "Guest failed.", false, 1, "1\nGuest failed.\n\n"},
      {206, "Read this.", true, 1, "206\nRead this.\nnotice\n"},
      {3, "ignored", true, 0, "<missing>"},
  };
  for (const auto& c : cases) {
    TEST_DIR dir;
    int rc = run_in_child(dir.path(), [&]() -> int {
      reset_runtime_state();
      FAKE_CLOCK clock;
      // The finish sleeps two seconds on the runtime's clock before it writes the marker, so the
      // fake clock has to be in place before the call.
      runtime_state.clock = &clock;
      // The default flags append standard error to stderr.txt, which is where the parent looks for
      // the "called cirro_finish" line.
      cirro_setup_diagnostics(CIRRO_DIAG_DEFAULTS);
      runtime_state.options.owns_slot = c.owns_slot;
      cirro_finish_with_message(c.status, c.message, c.notice);
    });
    EXPECT_EQ(rc, c.status);
    EXPECT_EQ(dir.read(CIRRO_FINISH_CALLED_FILE), c.file);
    std::string err = dir.read("stderr.txt");
    EXPECT_THAT(err, HasSubstr(" called cirro_finish(" + std::to_string(c.status) + ")\n"));
  }
}

TEST(Finish, PausesForTheLastStatusAndReleasesTheSlotLock) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), []() -> int {
    reset_runtime_state();
    FAKE_CLOCK clock;
    CLOCK_ENV env(clock);
    if (prepare_runtime(wrapper_runtime_options(), env)) return 90;  // standalone: no init data
    // The lock has to be seen here first; otherwise its absence after the exit would prove nothing
    // about the release.
    if (access("cirro_lockfile", F_OK)) return 91;
    // exit_runtime ends through exit(), so this handler runs after the exit steps and can look at
    // the final state. Its _exit(92) replaces the status 0 that the parent expects.
    atexit([] {
      // The exit path ran: the timer thread was told to stop after its last status.
      if (!runtime_state.timer_done || cirro_get_fraction_done() != 1.0) _exit(92);
    });
    cirro_finish(0);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(dir.exists("cirro_lockfile"));
  EXPECT_EQ(dir.read(CIRRO_FINISH_CALLED_FILE), "0\n");
}

// A finish whose marker cannot be written leaves none (never a torn one) and ends as a failed
// run, not with the task's status, which the client would otherwise take for the task's.
TEST(Finish, AMarkerThatCannotBeWrittenEndsTheRunAsFailed) {
  for (int status : {0, 1, 194}) {
    TEST_DIR dir;
    int rc = run_in_child(dir.path(), [&]() -> int {
      reset_runtime_state();
      FAKE_CLOCK clock;
      runtime_state.clock = &clock;
      runtime_state.options.owns_slot = 1;
      if (chdir("/proc")) return 98;  // no file can be created here
      cirro_finish(status);
    });
    // The parent sees the low eight bits of the status: -121 & 0xff is 135, which differs from all
    // three statuses tried.
    EXPECT_EQ(rc, STATUS_RUN_FAILED & 0xff) << status;
  }
}

// A redirection that cannot be opened leaves standard error where it was.
TEST(Diagnostics, AFailedRedirectionKeepsStandardError) {
  TEST_DIR dir;
  dir.write("err.txt", "");
  int rc = run_in_child(dir.path(), [&]() -> int {
    // Standard error goes to a known file first, so that the parent can tell whether the failed
    // set-up moved it.
    if (!freopen("err.txt", "w", stderr)) return 97;
    // A directory cannot be opened for writing, so the open in reopen_stderr fails before dup2
    // touches the descriptor, and set-up returns ERR_FOPEN (-108).
    if (mkdir("stderr.txt", 0755)) return 98;  // the log file cannot be opened
    reset_runtime_state();
    if (cirro_setup_diagnostics(CIRRO_DIAG_DEFAULTS) != -108) return 96;
    fprintf(stderr, "still here\n");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dir.read("err.txt"), "still here\n");
}

// What a crash looks like on standard error.
const char* const kTrace = "(.|\n)*Stack trace \\([0-9]+ frames\\):\n(.|\n)*\nExiting\\.\\.\\.\n";

// Until a status reaches the exit path the handler ends with 193. SIGPIPE and SIGHUP make it
// return without a trace, so those children go on to their own 7 and 8.
TEST(CrashSignal, PrintsItsTextATraceAndEndsWithTheLastStatus) {
  struct {
    const char* name;
    int expected;
    const char* text;
    bool trace;
  } const cases[] = {
      {"segv", 193, "SIGSEGV: segmentation violation\n", true},
      {"abort", 193, "SIGABRT: abort called\n", true},
      {"segv-during-exit", 5, "SIGSEGV: segmentation violation\n", true},
      {"pipe", 7, "SIGPIPE: write on a pipe with no reader\n", false},
      {"hup", 8, "SIGHUP: terminal line hangup\n", false},
      {"unknown", 193, "unknown signal 10\n", true},
      {"ill", 193, "SIGILL: illegal instruction\n", true},
      {"bus", 193, "SIGBUS: bus error\n", true},
      {"sys", 193, "SIGSYS: system call given invalid argument\n", true},
      {"int", 193, "SIGINT: interrupt program\n", true},
  };
  for (const auto& c : cases) {
    TEST_DIR dir;
    std::string name = c.name;
    int rc = run_in_child(dir.path(), [&] {
      reset_runtime_state();
      if (cirro_setup_diagnostics(CIRRO_DIAG_DEFAULTS)) return 90;
      if (name == "segv") raise(SIGSEGV);
      if (name == "abort") abort();
      if (name == "segv-during-exit") {
        // exit_runtime stores 5 before it calls exit(), which then runs this handler; the crash
        // therefore ends with 5 and not 193.
        atexit([] { raise(SIGSEGV); });
        exit_runtime(5);
      }
      if (name == "pipe") {
        // Set-up installed the handler for SIGPIPE, so raise() returns here; the default action
        // would kill the child and give 1013.
        raise(SIGPIPE);
        return 7;
      }
      if (name == "hup") {
        // Called directly, since install_signal_handlers does not cover SIGHUP.
        cirro_catch_signal(SIGHUP);
        return 8;
      }
      if (name == "ill") cirro_catch_signal(SIGILL);
      if (name == "bus") cirro_catch_signal(SIGBUS);
      if (name == "sys") cirro_catch_signal(SIGSYS);
      if (name == "int") cirro_catch_signal(SIGINT);
      // The "unknown" case falls through to here: signal 10 has no text of its own, so its number
      // is printed in decimal. The 91 below would mean that the handler returned.
      cirro_catch_signal(10);
      return 91;
    });
    EXPECT_EQ(rc, c.expected) << c.name;
    std::string err = dir.read("stderr.txt");
    EXPECT_THAT(err, HasSubstr(c.text)) << c.name;
    if (c.trace) {
      // MatchesRegex must match the whole text, so "Exiting..." has to be the last thing written.
      EXPECT_THAT(err, MatchesRegex(kTrace)) << c.name;
    } else {
      EXPECT_THAT(err, Not(HasSubstr("Stack trace"))) << c.name;
    }
  }
}

TEST(CrashSignal, IgnoredSignalsStayIgnored) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    // Must come before the installation, which reads the current action and skips a signal that is
    // already ignored.
    signal(SIGPIPE, SIG_IGN);
    install_signal_handlers();
    struct sigaction pipe_action, segv_action;
    sigaction(SIGPIPE, nullptr, &pipe_action);
    sigaction(SIGSEGV, nullptr, &segv_action);
    if (pipe_action.sa_handler != SIG_IGN) return 1;
    if (segv_action.sa_handler != cirro_catch_signal) return 2;
    // The crash signals get the handler; the others keep theirs.
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSYS}) {
      struct sigaction action;
      sigaction(sig, nullptr, &action);
      if (action.sa_handler != cirro_catch_signal) return 3;
    }
    // The handler has texts for SIGHUP and SIGINT, but installation leaves both signals alone.
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
      struct sigaction action;
      sigaction(sig, nullptr, &action);
      if (action.sa_handler == cirro_catch_signal) return 4;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Diagnostics, RefusesConflictingFlagsAndASecondSetUp) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    if (diagnostics_setup(0x020 | 0x080, "stdout", "stderr") != -178) return 1;
    // A refused set-up still counts as set up, because the flag is raised before the conflict is
    // checked. The next call is thus refused although its flags are valid, and diagnostics_close
    // is needed before another attempt.
    if (!diagnostics_is_set_up()) return 2;
    if (diagnostics_setup(0x020, "stdout", "stderr") != -178) return 3;
    diagnostics_close();
    if (diagnostics_setup(0x040 | 0x100, "stdout", "stderr") != -178) return 4;
    diagnostics_close();
    if (cirro_setup_diagnostics(0x227) != 0) return 5;
    if (cirro_setup_diagnostics(0x227) != -178) return 6;
    // cirro_setup_diagnostics adds 0x1000 to the 0x227 passed in, and the refused second call
    // leaves the stored flags as they were.
    if (diagnostics_flags(0x1000) != 0x1000) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Diagnostics, AppendsStandardErrorAndArchivesTheOldFile) {
  TEST_DIR dir;
  dir.write("stderr.txt", "earlier run\n");
  int rc = run_in_child(dir.path(), [] {
    // The archive copy is made before the redirection, so stderr.old holds the earlier run's line
    // alone while stderr.txt keeps it and grows.
    if (diagnostics_setup(0x020 | 0x008 | 0x200, "stdout", "stderr")) return 1;
    fprintf(stderr, "this run\n");
    trace_msg("value %d", 42);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dir.read("stderr.old"), "earlier run\n");
  EXPECT_THAT(dir.read("stderr.txt"),
              MatchesRegex("earlier run\nthis run\n\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} "
                           "[0-9:]{8} [0-9]{4}\\] TRACE: value 42\n"));
  EXPECT_FALSE(dir.exists("stdout.txt")) << "standard output is left alone";
}

TEST(Diagnostics, OverwriteFlagsTruncateAndStdoutIsRedirectedToo) {
  TEST_DIR dir;
  dir.write("stderr.txt", "old\n");
  dir.write("stdout.txt", "old out\n");
  int rc = run_in_child(dir.path(), [] {
    if (diagnostics_setup(0x080 | 0x040 | 0x400, "stdout", "stderr")) return 1;
    fprintf(stderr, "new\n");
    // Output to a file is buffered; this reaches stdout.txt through the fflush in run_in_child, as
    // _exit would not flush it.
    printf("more out\n");
    trace_msg("to stdout");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dir.read("stderr.txt"), "new\n");
  EXPECT_THAT(dir.read("stdout.txt"), MatchesRegex("old out\nmore out\n\\[.*\\] TRACE: to stdout\n"));
}

TEST(Diagnostics, TracesAreOffWithoutTheTraceFlags) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    if (diagnostics_setup(0x020, "stdout", "stderr")) return 1;
    return trace_msg("hidden");
  });
  ASSERT_EQ(rc, 0);
  // The redirection has created the file, so it reads as empty and not as missing.
  EXPECT_EQ(dir.read("stderr.txt"), "");
}

TEST(Diagnostics, PerUserDirectoryUnderHome) {
  TEST_DIR slot, home;
  std::string home_path = home.path();
  int rc = run_in_child(slot.path(), [&] {
    // Changes the child's environment alone; the parent's HOME stays as it was.
    setenv("HOME", home_path.c_str(), 1);
    if (diagnostics_setup(0x2000 | 0x020, "stdout", "stderr")) return 1;
    fprintf(stderr, "in home\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(home.file(".CIRRO").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(home.read(".CIRRO/stderr.txt"), "in home\n");
  EXPECT_FALSE(slot.exists("stderr.txt"));
}

TEST(Diagnostics, CyclesStandardErrorPastItsLimit) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    // The limits survive the reset inside diagnostics_setup, so they can be set first. The 0
    // leaves the limit for standard output unchanged.
    set_output_size_limits(0, 40);
    if (diagnostics_setup(0x020 | 0x200, "stdout", "stderr")) return 1;
    // This line is exactly 40 bytes: 26 for the bracketed time, 8 for " TRACE: ", 5 for the word
    // and 1 for the newline. Rotation needs more than the limit, so the file stays.
    trace_msg("short");
    if (cycle_output_files()) return 2;
    if (access("stderr.old", F_OK) == 0) return 3;  // still under the limit
    // Adds 81 bytes, which makes 121. The whole file moves to stderr.old, the short line included,
    // and a new stderr.txt is opened.
    trace_msg("a longer line that passes the forty byte limit");
    if (cycle_output_files()) return 4;
    fprintf(stderr, "after\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_THAT(dir.read("stderr.old"), HasSubstr("TRACE: a longer line"));
  EXPECT_EQ(dir.read("stderr.txt"), "after\n");
}

TEST(Diagnostics, ReadsClientDirectorySymbolStoreAndProxy) {
  TEST_DIR dir;
  dir.write("init_data.xml",
            "<app_init_data>\n"
            "<cirro_dir>/var/lib/cirro</cirro_dir>\n"
            "<symstore>http://symbols.example/</symstore>\n"
            "<proxy_info>\n"
            "    <use_http_proxy/>\n"
            "    <http_server_name>proxy.example</http_server_name>\n"
            "    <http_server_port>0x1F90</http_server_port>\n"
            "</proxy_info>\n"
            "</app_init_data>\n"
            "<cirro_dir>/after/the/end</cirro_dir>\n");
  int rc = run_in_child(dir.path(), [] {
    // Even with flags 0 the client data is read, because the wrapper adds CIRRO_DIAG_CLIENT_INFO.
    // Reading stops at the closing tag, so the second cirro_dir does not replace the first.
    if (cirro_setup_diagnostics(0)) return 1;
    if (std::string(diagnostics_cirro_dir()) != "/var/lib/cirro") return 2;
    if (std::string(diagnostics_symstore()) != "http://symbols.example/") return 3;
    if (!diagnostics_proxy_in_use()) return 4;
    // The port is parsed with base 0, which accepts the hexadecimal form: 0x1F90 is 8080.
    if (std::string(diagnostics_proxy()) != "proxy.example:8080") return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
