// Discovery and the runner against the VirtualBox stand-in (build/sim/bin/VBoxManage): real
// processes, real pipes, the stand-in's call record and its fault rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/vbox/call_record.h"
#include "support/clock.h"
#include "support/fake_env.h"
#include "support/files.h"
#include "support/log.h"
#include "support/test_dir.h"
#include "vm/vboxmanage/vbox_vm.h"

using namespace vboxmanage;

namespace {

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = std::string(KELDRUN_BINARY_DIR) + "/sim/bin";
    if (access((bin_ + "/VBoxManage").c_str(), X_OK) != 0)
      GTEST_SKIP() << "VirtualBox stand-in not built";
    // PATH has to be saved first, because saved_[0] is read below as the old PATH. Both saves come
    // before any setenv, so TearDown can restore the environment even if the mkdir assertion ends
    // SetUp early. After a skip saved_ is empty and TearDown changes nothing.
    save("PATH");
    save("VBOX_USER_HOME");
    home_ = dir_.path() + "/vbox-home";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    setenv("PATH", (bin_ + ":" + saved_[0].second).c_str(), 1);
    env_.use_runner(system_process_runner());  // retry waits pass at once on the fake clock
    vm_.names.vm_task_name = "cirro_00112233aabbccdd";
  }
  void TearDown() override {
    for (auto& s : saved_) {
      if (s.second.empty()) {
        unsetenv(s.first.c_str());
      } else {
        setenv(s.first.c_str(), s.second.c_str(), 1);
      }
    }
  }
  // An unset variable is stored as an empty string, which TearDown takes as the sign to unset it
  // again.
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? v : ""});
  }
  // Replaces any earlier rules, since the stream truncates the file. The temporary stream closes
  // at the end of the statement, so the rules are on disk before the next VBoxManage starts.
  void faults(const std::string& rules) {
    std::ofstream(home_ + "/vbox-sim-faults.txt") << rules;
  }
  std::vector<std::vector<std::string>> calls() {
    return vboxsim::read_call_record(vboxsim::call_record_path(home_));
  }

  TEST_DIR dir_{TEST_DIR::ENTER};
  std::string bin_;
  std::string home_;
  std::vector<std::pair<std::string, std::string>> saved_;
  FAKE_ENV env_;
  // Bound to a member of env_, so it must stay declared after env_; vm_ likewise needs env_ and
  // init_data_ constructed before it.
  FAKE_CLOCK& clock_ = env_.fake_clock;
  INIT_DATA init_data_;
  VBOX_VM vm_{env_, init_data_};
};

TEST_F(StandInTest, HostileDescriptionIsOneArgumentAndNothingRuns) {
  std::string slot;
  ASSERT_TRUE(vm_.slot_dir_path(slot));
  const std::string hostile = "task \"x\" $(touch pwned1) `touch pwned2`; touch pwned3 | cat";
  std::string output;
  VBM_COMMAND create = VBM_COMMAND("createvm --name")
                           .quoted(vm_.names.vm_task_name)
                           .words("--basefolder")
                           .quoted(slot)
                           .words("--ostype Linux26 --register");
  ASSERT_EQ(vm_.vbm_popen(create, output, "create", VBM_REQUIRED), 0) << output;
  VBM_COMMAND describe = VBM_COMMAND("modifyvm")
                             .quoted(vm_.names.vm_task_name)
                             .words("--description")
                             .quoted(hostile);
  ASSERT_EQ(vm_.vbm_popen(describe, output, "modifydescription", VBM_QUIET), 0) << output;

  std::vector<std::vector<std::string>> recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  // Index 1 is the modifyvm call, after createvm. Quotes, backticks, semicolon and pipe must all
  // arrive inside one argument, with no shell splitting or expanding them.
  EXPECT_EQ(recorded[1], (std::vector<std::string>{"-q", "modifyvm", vm_.names.vm_task_name,
                                                   "--description", hostile}));
  for (const char* f : {"pwned1", "pwned2", "pwned3"}) {
    EXPECT_FALSE(file_exists((slot + "/" + f).c_str())) << f;
  }
  EXPECT_TRUE(vm_.has_machine_configuration());
}

TEST_F(StandInTest, DiscoveryAnswersFromTheStandIn) {
  std::string raw, display;
  ASSERT_EQ(vm_.query_vbox_version(raw, display), 0);
  EXPECT_NE(raw, "Unknown");
  EXPECT_EQ(display, "VirtualBox VboxManage Interface (Version: " + raw + ")");

  std::string message;
  EXPECT_TRUE(vm_.check_system_ready(message)) << message;
  EXPECT_TRUE(vm_.has_vrdp_extpack());

  std::string name;
  EXPECT_EQ(vm_.find_default_interface(name), 0);
  EXPECT_FALSE(name.empty());

  std::string iso;
  int rc = vm_.find_guest_additions(iso);
  // Passes with or without an ISO on the machine: a zero result must come with an existing file, a
  // nonzero one without.
  EXPECT_EQ(rc == 0, !iso.empty() && file_exists(iso.c_str())) << iso;

  LOG_SINK log_sink;
  EXPECT_EQ(vm_.is_vm_registered(), -161);
  std::string slot, output;
  ASSERT_TRUE(vm_.slot_dir_path(slot));
  VBM_COMMAND create = VBM_COMMAND("createvm --name")
                           .quoted(vm_.names.vm_task_name)
                           .words("--basefolder")
                           .quoted(slot)
                           .words("--ostype Linux26 --register");
  ASSERT_EQ(vm_.vbm_popen(create, output, "create", VBM_REQUIRED), 0) << output;
  EXPECT_EQ(vm_.is_vm_registered(), 0);

  vm_.names.disk_image_file = "vm_image.vdi";
  EXPECT_FALSE(vm_.is_disk_registered());
}

TEST_F(StandInTest, InjectedFaultsReachTheDiscoveryTests) {
  // The doubled backslashes keep the two-line version answer inside one rule line; the real
  // newlines separate the rules. The warning and the r93733 suffix must both be dropped, leaving
  // 4.3.12.
  faults(
      "version WARNING: The environment variable LOGNAME is not set.\\n4.3.12r93733\\n\n"
      "hostinfo empty\n"
      "no_extpack\n"
      "no_bridgedifs\n");
  std::string raw, display;
  ASSERT_EQ(vm_.query_vbox_version(raw, display), 0);
  EXPECT_EQ(raw, "4.3.12");
  vm_.install.vbox_version = raw;
  EXPECT_TRUE(vm_.is_virtualbox_newer_than(4, 2, 0));
  // The comparison is strict: 4.3.12 is newer than 4.2.0 but not newer than itself.
  EXPECT_FALSE(vm_.is_virtualbox_newer_than(4, 3, 12));

  std::string message;
  LOG_SINK log_sink;
  EXPECT_FALSE(vm_.check_system_ready(message));
  EXPECT_EQ(message, "Communication with VM Hypervisor failed.");
  EXPECT_FALSE(vm_.has_vrdp_extpack());
  std::string name;
  log_sink.clear();
  EXPECT_EQ(vm_.find_default_interface(name), -161);
  EXPECT_EQ(name, "");
}

TEST_F(StandInTest, BusyVirtualBoxIsRetriedUntilItAnswers) {
  faults("fail list.hostinfo 2 0x80BB0007\n");
  std::string message;
  EXPECT_TRUE(vm_.check_system_ready(message)) << message;
  // Two failures and then an answer make three list calls, with fake waits of 1 s and 2 s between
  // them.
  EXPECT_EQ(vboxsim::calls_of(calls(), "list").size(), 3u);
  EXPECT_EQ(clock_.total_slept(), 1.0 + 2.0);

  faults("hostinfo kernel_warning\n");
  LOG_SINK log_sink;
  EXPECT_FALSE(vm_.check_system_ready(message));
  EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
}

}  // namespace
