#include "runtime/stop_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "runtime/child_run_test_util.h"
#include "runtime/runtime_state.h"
#include "runtime/status.h"
#include "runtime/ticker.h"

namespace {

using ::testing::HasSubstr;

// Each signal in a child that watches them: what it logs and whether the client's quit
// follows. The process goes on in every case; only the next reading acts.
TEST(StopSignals, TermAndIntAreTheClientsQuitAndHupIsOnlyLogged) {
  struct {
    int signal;
    const char* line;
    int quit;
  } const cases[] = {
      {SIGTERM, "Received SIGTERM; taken as the client's quit.\n", 1},
      {SIGINT, "Received SIGINT; taken as the client's quit.\n", 1},
      {SIGHUP, "Received SIGHUP; ignored, the task goes on.\n", 0},
  };
  for (const auto& c : cases) {
    TEST_DIR dir;
    int rc = run_in_child(dir.path(), [&]() -> int {
      if (!freopen("err.txt", "w", stderr)) return 97;
      reset_runtime_state();
      if (cirro_watch_stop_signals()) return 96;
      raise(c.signal);
      if (cirro_status.quit_request) return 95;  // the handler only notes it
      if (!apply_stop_signals()) return 94;
      if (!apply_stop_signals()) return 93;  // once
      return 10 + cirro_status.quit_request;
    });
    EXPECT_EQ(rc, 10 + c.quit) << c.line;
    std::string err = dir.read("err.txt");
    EXPECT_THAT(err, HasSubstr(c.line));
    EXPECT_EQ(err.find(c.line), err.rfind(c.line)) << "logged once";
  }
}

// With act_on_control the runtime ends the process itself on the quit, as for the client's.
TEST(StopSignals, ARuntimeThatActsOnControlEndsOnTheSignal) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [&]() -> int {
    reset_runtime_state();
    runtime_state.options.act_on_control = 1;
    if (cirro_watch_stop_signals()) return 96;
    raise(SIGTERM);
    return apply_stop_signals() ? 20 : 21;
  });
  EXPECT_EQ(rc, 21);
}

}  // namespace
