// The fixture of keldrun's whole tasks: keldrun under the client stand-in (cirro-client)
// against the VirtualBox stand-in, each task in a slot and VirtualBox home of its own; the
// exit status, the marker files, keldrun's log and the calls the stand-in received.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/test_fakes.h"
#include "sim/vbox/call_record.h"
#include "support/test_dir.h"
#include "support/util.h"

namespace {

const std::string BIN_DIR = std::string(KELDRUN_BINARY_DIR) + "/sim/bin";
const std::string KELDRUN = std::string(KELDRUN_BINARY_DIR) + "/keldrun";

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

class TaskScenario : public ::testing::Test {
 protected:
  // A fresh folder each time: a test that runs several tasks calls TearDown and SetUp between.
  void SetUp() override {
    root_dir_ = std::make_unique<TEST_DIR>();
    root_ = root_dir_->path();
    ASSERT_FALSE(root_.empty());
    slot_ = root_ + "/slot";
    home_ = root_ + "/vbox";
    ASSERT_EQ(mkdir(slot_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    write_text_file(slot_ + "/vm_image.vdi", std::string(4096, '\0'));
  }
  void TearDown() override {
    if (HasFailure()) {
      fprintf(stderr, "--- client ---\n%s--- keldrun log ---\n%s", client_.c_str(),
              log().c_str());
      fprintf(stderr, "(kept %s)\n", root_.c_str());
      if (root_dir_) root_dir_->keep();
    }
    root_dir_.reset();
  }

  // The job description; every scenario's VM is small and short-lived.
  void job(const std::string& body) {
    write_text_file(
        slot_ + "/vbox_job.xml",
        "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>256</memory_size_mb>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n" +
            body + "</vbox_job>\n");
  }
  void guest(const std::string& scenario) {
    write_text_file(home_ + "/guest-scenario.txt", scenario);
  }
  void faults(const std::string& rules) { write_text_file(home_ + "/vbox-sim-faults.txt", rules); }

  // Runs one task: the client stand-in with `client_args`, keldrun with `keldrun_args`.
  // The stand-in's VMs end with this test program, even when CTest kills it on a timeout.
  // Returns the stand-in's exit code (keldrun's last exit status, 8 bits).
  int run(const std::string& client_args, const std::string& keldrun_args = "") {
    int status = system(task_command(client_args, keldrun_args).c_str());
    client_ = slurp(root_ + "/client.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same task started in the background, for a test that acts on it while it runs;
  // wait_task() then waits for its end and answers as run() does.
  pid_t start_task(const std::string& client_args, const std::string& keldrun_args = "") {
    std::string cmd = task_command(client_args, keldrun_args);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  int wait_task(pid_t task) {
    int status = 0;
    if (task <= 0 || waitpid(task, &status, 0) != task) return -1;
    client_ = slurp(root_ + "/client.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits up to `seconds` for `line` in keldrun's log.
  bool wait_logged(const std::string& line, double seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (logged(line)) return true;
      usleep(50000);
    }
    return logged(line);
  }
  // The process id of the keldrun that started last in the slot (from its start line).
  pid_t keldrun_pid() {
    std::string text = log();
    size_t at = text.rfind("): keldrun (");
    if (at == std::string::npos) return 0;
    size_t open = text.rfind('(', at);
    return open == std::string::npos ? 0 : atoi(text.c_str() + open + 1);
  }
  std::string task_command(const std::string& client_args, const std::string& keldrun_args) {
    return "cd '" + root_ + "' && env PATH='" + BIN_DIR + ":/usr/bin:/bin' HOME='" + root_ +
           "' VBOX_USER_HOME='" + home_ + "' VBOX_SIM_WATCH_PID=" + std::to_string(getpid()) +
           " " + env_ + " '" + BIN_DIR + "/cirro-client' --no-stdin --timeout 120 --slot-dir '" +
           slot_ + "' --checkpoint-period 1 " + client_args + " -- '" + KELDRUN + "' " +
           keldrun_args + " > client.txt 2>&1 < /dev/null";
  }

  std::string log() { return slurp(slot_ + "/stderr.txt"); }
  bool logged(const std::string& line) { return log().find(line) != std::string::npos; }
  std::string slot_file(const std::string& name) { return slurp(slot_ + "/" + name); }
  // The VM's execution log as the dump of VirtualBox's logs showed it.
  std::string dumped_vm_log() {
    std::string text = log();
    static const std::string head = "    VM Execution Log:\n\n";
    size_t at = text.find(head);
    if (at == std::string::npos) return "";
    at += head.size();
    return text.substr(at, text.find("\n    VM Startup Log:", at) - at);
  }

  std::vector<std::vector<std::string>> calls() {
    return vboxsim::read_call_record(vboxsim::call_record_path(home_));
  }
  int calls_of(const std::string& subcommand) {
    return static_cast<int>(vboxsim::calls_of(calls(), subcommand).size());
  }
  // Calls of a subcommand whose arguments include `word` ("controlvm" "pause").
  int calls_with(const std::string& subcommand, const std::string& word) {
    int n = 0;
    for (const auto& c : vboxsim::calls_of(calls(), subcommand)) {
      for (const std::string& a : c) {
        if (a == word) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
  // What the stand-in still has registered (asked after the task, so not in the checks above).
  std::string registered_vms() { return list("vms"); }
  // The VMs whose process still runs.
  std::string running_vms() { return list("runningvms"); }
  // `with_errors`: VBoxManage's standard error too, so that a complaint is not taken for "none".
  std::string list(const std::string& what, bool with_errors = false) {
    std::string cmd = "env VBOX_USER_HOME='" + home_ + "' '" + BIN_DIR + "/VBoxManage' -q list " +
                      what + (with_errors ? " 2>&1" : "");
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  std::unique_ptr<TEST_DIR> root_dir_;
  std::string root_, slot_, home_, client_;
  std::string env_;  // more NAME=value settings for the client and keldrun
};

}  // namespace
