// A whole main line against stand-ins: slot directory, fake clock, fake controller, fake
// runtime. Shared by the main line's test files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/test_fakes.h"
#include "driver/wrapper.h"
#include "support/log.h"

struct HARNESS {
  LOG_SINK log;  // every log line of the main line, from the harness's start to its end
  TEST_DIR slot{TEST_DIR::ENTER};
  FAKE_ENV env;
  FAKE_CLOCK& clock = env.fake_clock;
  INIT_DATA init_data;  // the main line's record of the client's init data
  FAKE_VM vm{env, init_data};
  FAKE_RUNTIME runtime{clock};
  WRAPPER wrapper{vm, init_data, runtime, env};

  HARNESS() {
    runtime.init_data.checkpoint_period = 300;
    snprintf(runtime.init_data.result_name, sizeof(runtime.init_data.result_name), "%s",
             "task_1_0");
    snprintf(runtime.init_data.project_dir, sizeof(runtime.init_data.project_dir), "%s/project",
             slot.path().c_str());
    runtime.init_data.slot = 3;
    runtime.init_data.ncpus = 1;
    vm.install.vbox_version = "6.1.50";
    vm.install.vbox_version_banner = "VirtualBox VboxManage Interface (Version: 6.1.50)";
  }
  ~HARNESS() {
    if (::testing::Test::HasFailure()) {
      fprintf(stderr, "--- main line log ---\n%s", log.text().c_str());
    }
  }

  /// Everything logged so far.
  std::string logged() const { return log.text(); }
  bool logged(const std::string& line) const { return log.contains(line); }

  void job(const std::string& body) {
    write_text_file("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
  }

  WRAPPER::START start(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"keldrun"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return wrapper.start_up(static_cast<int>(all.size()), argv.data());
  }

  /// Runs iterations until an exit is taken or `max` have run; the number run.
  int run(int max) {
    int n = 0;
    while (n < max) {
      ++n;
      if (!wrapper.loop_iteration()) break;
    }
    return n;
  }

  bool ended() const { return !runtime.exits.empty(); }

  /// Checks that exactly one exit was taken (a fatal failure when not, so call it inside
  /// ASSERT_NO_FATAL_FAILURE) and that it is `kind` with `value`, with `text` as its reason or
  /// message (null: none) and with the notice flag `notice`.
  void expect_single_exit(EXIT_CALL::KIND kind, int value, const char* text, bool notice) {
    ASSERT_EQ(runtime.exits.size(), 1u);
    EXIT_CALL e = runtime.last_exit();
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.value, value);
    EXPECT_EQ(e.has_text, text != nullptr);
    if (text) {
      EXPECT_EQ(e.text, text);
    }
    EXPECT_EQ(e.notice, notice);
  }
};
