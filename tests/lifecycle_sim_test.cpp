// The VM life cycle against the VirtualBox stand-in (build/sim/bin): real VBoxManage runs,
// a real detached VM process, and the stand-in's record of every argument vector.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/vbox/call_record.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

// Time moves as asked, but each wait also passes a little real time, so that the stand-in's
// VM process gets to write its log while start_vm waits for the process id.
class QUICK_CLOCK : public CLOCK {
 public:
  double now() override { return now_; }
  double monotonic() override { return now_ - 1990000.0; }
  void sleep(double seconds) override {
    if (seconds <= 0) return;
    now_ += seconds;
    usleep((useconds_t)(std::min(seconds, 0.2) * 1e6));
  }

 private:
  double now_ = 2000000.0;
};

class LifecycleSimTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    sim_bin_ = string(KELDRUN_BINARY_DIR) + "/sim/bin";
    if (!file_exists((sim_bin_ + "/VBoxManage").c_str()) ||
        !file_exists((sim_bin_ + "/vbox-sim-vm").c_str())) {
      GTEST_SKIP() << "the VirtualBox stand-in is not built";
    }
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    const char* home = getenv("VBOX_USER_HOME");
    had_home_ = home != nullptr;
    old_home_ = home ? home : "";
    setenv("PATH", (sim_bin_ + ":" + old_path_).c_str(), 1);
    home_ = slot_ + "/virtualbox";
    mkdir(home_.c_str(), 0700);
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    // The stand-in's VMs end with this test program, even when CTest kills it on a timeout.
    setenv("VBOX_SIM_WATCH_PID", std::to_string(getpid()).c_str(), 1);

    write_file("vm_image.vdi", string(4096, '\0'));
    mkdir("shared", 0771);
    configure(vm_);
  }

  void TearDown() override {
    if (!sim_bin_.empty() && file_exists((sim_bin_ + "/VBoxManage").c_str())) {
      // Never leave a VM process behind, whatever the test did.
      for (int pid : started_pids_) {
        if (pid > 0) kill(pid, SIGKILL);
      }
      setenv("PATH", old_path_.c_str(), 1);
      if (had_home_) {
        setenv("VBOX_USER_HOME", old_home_.c_str(), 1);
      } else {
        unsetenv("VBOX_USER_HOME");
      }
    }
    VmTest::TearDown();
  }

  void configure(vboxmanage::VBOX_VM& vm) {
    env_.use_runner(system_process_runner());
    env_.use_clock(clock_);  // waits pass quickly on the test's own clock
    vm.install.vbox_home_dir = home_;
    vm.install.vbox_version = "7.2.20";
    vm.names.vm_task_name = vm_.names.vm_task_name;
    vm.names.vm_task_description = "task description";
    vm.cpu_count_text = "1";
    vm.names.disk_image_file = "vm_image.vdi";
    // Every controller of the test reads the fixture's job.
    job_.os_name = "Linux26";
    job_.memory_size_mb = 256;
    job_.enable_network = true;
    job_.enable_shared_directory = true;
    job_.pf_guest_port = 80;
    vm.use_job(job_);
  }

  void remember_pid(const vboxmanage::VBOX_VM& vm) { started_pids_.push_back(vm.polled.vm_pid); }

  vector<vector<string>> recorded_calls() {
    return vboxsim::read_call_record(vboxsim::call_record_path(home_));
  }

  QUICK_CLOCK clock_;
  string sim_bin_, home_, old_path_, old_home_;
  bool had_home_ = false;
  vector<int> started_pids_;
};

TEST_F(LifecycleSimTest, CreateRunCheckpointThrottleAndRemove) {
  ASSERT_EQ(vm_.run_vm(false), 0);
  remember_pid(vm_);
  ASSERT_GT(vm_.polled.vm_pid, 0);

  ASSERT_EQ(vm_.poll_state(true), 0);
  EXPECT_TRUE(vm_.polled.online);
  EXPECT_FALSE(vm_.polled.suspended);

  // While the VM runs its session is locked: the cable goes through the VM process.
  EXPECT_EQ(vm_.set_network_access(false), 0);
  EXPECT_TRUE(vm_.polled.network_suspended);
  EXPECT_EQ(vm_.set_network_access(true), 0);
  EXPECT_EQ(vm_.set_cpu_cap(50), 0);
  EXPECT_EQ(vm_.set_network_throttle(512), 0);
  EXPECT_EQ(vm_.set_network_throttle(0), 0);
  double sent = -1, received = -1;
  EXPECT_EQ(vm_.read_bytes_sent(sent), 0);
  EXPECT_EQ(vm_.read_bytes_received(received), 0);
  EXPECT_GE(sent, 0);
  EXPECT_GE(received, 0);

  // Two checkpoints: only the newer snapshot is kept.
  EXPECT_EQ(vm_.take_snapshot(600.5), 0);
  EXPECT_EQ(vm_.take_snapshot(1200), 0);
  EXPECT_TRUE(vm_.polled.online);
  EXPECT_FALSE(vm_.polled.suspended);
  std::string output;
  VBM_COMMAND list("snapshot");
  list.quoted(vm_.names.vm_name).words("list");
  ASSERT_EQ(vm_.vbm_popen(list, output, "test", VBM_POLL), 0);
  EXPECT_EQ(output.find("cirro_600"), string::npos) << output;
  EXPECT_NE(output.find("cirro_1200"), string::npos) << output;

  EXPECT_EQ(vm_.pause_vm(), 0);
  vm_.poll_state(false);
  EXPECT_TRUE(vm_.polled.suspended);
  EXPECT_EQ(vm_.resume_vm(), 0);

  vm_.cleanup_vm();
  EXPECT_FALSE(vm_.polled.online);
  EXPECT_EQ(vm_.is_vm_registered(), ERR_NOT_FOUND);
  EXPECT_FALSE(vm_.is_disk_registered());

  // The remote end saw each name and path as one argument, and no modifyvm on a running VM.
  bool saw_link_state = false;
  for (const auto& call : recorded_calls()) {
    if (call.size() > 3 && call[1] == "controlvm" && call[3] == "setlinkstate1") {
      saw_link_state = true;
    }
    if (call.size() > 2 && call[1] == "createvm") {
      EXPECT_EQ(call, (vector<string>{"-q", "createvm", "--name", vm_.names.vm_task_name,
                                      "--basefolder", slot_, "--ostype", "Linux26",
                                      "--register"}));
    }
  }
  EXPECT_TRUE(saw_link_state);
}

TEST_F(LifecycleSimTest, SavedVmIsFoundAgainAndResumesFromItsSnapshot) {
  ASSERT_EQ(vm_.run_vm(false), 0);
  remember_pid(vm_);
  ASSERT_EQ(vm_.poll_state(false), 0);
  ASSERT_EQ(vm_.take_snapshot(700), 0);
  EXPECT_EQ(vm_.stop_vm(), 0);
  EXPECT_FALSE(vm_.polled.online);

  // The next run of the task: a new controller finds the VM registered and restores it.
  vboxmanage::VBOX_VM next(env_, init_data_);
  configure(next);
  ASSERT_EQ(next.run_vm(true), 0);
  remember_pid(next);
  EXPECT_GT(next.polled.vm_pid, 0);
  ASSERT_EQ(next.poll_state(false), 0);
  EXPECT_TRUE(next.polled.online);

  int creations = 0;
  bool restored = false;
  for (const auto& call : recorded_calls()) {
    if (call.size() > 1 && call[1] == "createvm") ++creations;
    if (call.size() > 3 && call[1] == "snapshot" && call[3] == "restorecurrent") restored = true;
  }
  EXPECT_EQ(creations, 1);
  EXPECT_TRUE(restored);

  next.cleanup_vm();
  EXPECT_EQ(next.is_vm_registered(), ERR_NOT_FOUND);
}

TEST_F(LifecycleSimTest, RegisterOnlyThenAConfigurationLeftWithoutRegistration) {
  vm_.register_only = true;
  ASSERT_EQ(vm_.run_vm(false), ERR_FOPEN);
  EXPECT_EQ(vm_.is_vm_registered(), 0);
  EXPECT_TRUE(vm_.has_machine_configuration());

  // VirtualBox forgot the machine, its configuration file is still in the slot.
  std::string output;
  VBM_COMMAND unregister("unregistervm");
  unregister.quoted(vm_.names.vm_name);
  ASSERT_EQ(vm_.vbm_popen(unregister, output, "test", VBM_POLL), 0);
  ASSERT_EQ(vm_.is_vm_registered(), ERR_NOT_FOUND);

  vboxmanage::VBOX_VM next(env_, init_data_);
  configure(next);
  next.register_only = true;
  EXPECT_EQ(next.run_vm(false), ERR_FOPEN);
  EXPECT_EQ(next.is_vm_registered(), 0);
  next.cleanup_vm();
}

}  // namespace

namespace {

// The machine's settings in one modifyvm, and the same settings one by one after VirtualBox
// refused that one call: the same VM and the same log lines either way.
TEST_F(LifecycleSimTest, OneModifyvmAndTheStepsOneByOneMakeTheSameVm) {
  string info[2];
  vector<string> logs[2];
  size_t modifyvm_runs[2] = {0, 0};
  for (int refused = 0; refused < 2; ++refused) {
    SCOPED_TRACE(refused ? "the one call refused" : "the one call");
    unlink(vboxsim::call_record_path(home_).c_str());
    write_file(home_ + "/vbox-sim-faults.txt", refused ? "fail modifyvm 1 0x80004005\n" : "");
    write_file("vm_image.vdi", string(4096, '\0'));
    {
      LOG_SINK log_sink;
      ASSERT_EQ(vm_.create_vm(), 0);
      logs[refused] = logged_messages(log_sink.text());
    }
    VBM_COMMAND show("showvminfo");
    show.quoted(vm_.names.vm_name).words("--machinereadable");
    string output;
    ASSERT_EQ(vm_.vbm_popen(show, output, "test", VBM_POLL), 0);
    // Identities (and the moment it was made) differ from one VM to the next; every setting
    // must not.
    for (size_t at = 0, end; (end = output.find('\n', at)) != string::npos; at = end + 1) {
      string line = output.substr(at, end - at);
      if (line.find("UUID") == string::npos && line.find("uuid") == string::npos &&
          line.rfind("macaddress", 0) != 0 && line.rfind("VMStateChangeTime=", 0) != 0) {
        info[refused] += line + "\n";
      }
    }
    for (const auto& call : recorded_calls()) {
      if (call.size() > 1 && call[1] == "modifyvm") ++modifyvm_runs[refused];
    }
    vm_.deregister_vm(true);
    ASSERT_EQ(vm_.is_vm_registered(), ERR_NOT_FOUND);
  }
  EXPECT_EQ(info[1], info[0]);
  EXPECT_EQ(logs[1], logs[0]);
  // One call for the settings and one for the web application's forward; refused, the one
  // call and then each of the fourteen settings (the last attaches the network adapter to the
  // throttle group).
  EXPECT_EQ(modifyvm_runs[0], 2u);
  EXPECT_EQ(modifyvm_runs[1], 1u + 14u + 1u);
}

}  // namespace
