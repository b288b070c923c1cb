// For the stand-in's tests: a fresh VirtualBox home and slot folder per test, a runner for the
// built VBoxManage, and waits that poll instead of sleeping a fixed time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/vbox/call_record.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_util.h"
#include "support/test_dir.h"

extern char** environ;

namespace vboxsim {

/// A captured or source-taken VirtualBox output of testdata/vbox-samples.
inline std::string sample(const std::string& name) {
  std::string t;
  EXPECT_TRUE(read_file(std::string(KELDRUN_SAMPLES_DIR) + "/" + name, t)) << name;
  return t;
}

struct ToolResult {
  int status = -1;
  std::string out, err;
  std::string all() const { return out + err; }
};

/// The environment of a tool run: this process's, with VBOX_USER_HOME `home` and the test run
/// watched; each entry "NAME=value" of `changes` sets a variable, each bare "NAME" removes it.
inline std::vector<std::string> tool_environment(const std::string& home,
                                                 const std::vector<std::string>& changes = {}) {
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e, name = name_of(entry);
    bool changed = name == "VBOX_USER_HOME";
    for (const auto& c : changes) changed = changed || name_of(c) == name;
    if (!changed) env.push_back(entry);
  }
  for (const auto& c : changes)
    if (c.find('=') != std::string::npos) env.push_back(c);
  env.push_back("VBOX_USER_HOME=" + home);
  // The VMs of a test run end with it, also when the run is killed.
  if (!getenv("VBOX_SIM_WATCH_PID")) env.push_back("VBOX_SIM_WATCH_PID=" + std::to_string((long)getpid()));
  return env;
}

/// The locale variables of a run: every one of them removed, then `set` ("LANG=de_DE.UTF-8").
inline std::vector<std::string> locale_changes(const std::vector<std::string>& set) {
  std::vector<std::string> c = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
  c.insert(c.end(), set.begin(), set.end());
  return c;
}

/// Runs the stand-in VBoxManage with `args` (after the program name) in VBOX_USER_HOME `home`.
inline ToolResult run_tool(const std::string& home, const std::vector<std::string>& args,
                           const std::vector<std::string>& env_changes = {}) {
  ToolResult r;
  char out_tmpl[] = "/tmp/vboxsim_out_XXXXXX", err_tmpl[] = "/tmp/vboxsim_err_XXXXXX";
  int out_fd = mkstemp(out_tmpl), err_fd = mkstemp(err_tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::string exe = std::string(SIM_BIN_DIR) + "/VBoxManage";
  std::vector<std::string> env_store = tool_environment(home, env_changes);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  argv.push_back(&exe[0]);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  read_file(out_tmpl, r.out);
  read_file(err_tmpl, r.err);
  unlink(out_tmpl);
  unlink(err_tmpl);
  return r;
}

/// Polls `cond` every 20 ms for up to `seconds`.
inline bool wait_until(const std::function<bool()>& cond, double seconds = 5.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

/// A temporary folder holding a VirtualBox home ("home") and a slot ("slot" with "shared").
/// On destruction every VM process started there is killed and the folder removed.
class SimHome {
 public:
  SimHome() {
    home_ = root_ + "/home";
    slot_ = root_ + "/slot";
    make_dirs(home_);
    make_dirs(slot_ + "/shared");
  }
  ~SimHome() {
    State st(home_);
    st.load();
    for (auto& m : st.machines())
      if (m.pid > 0 && process_alive(m.pid)) {
        kill((pid_t)m.pid, SIGKILL);
        kill((pid_t)m.pid, SIGCONT);
      }
  }
  SimHome(const SimHome&) = delete;
  SimHome& operator=(const SimHome&) = delete;

  const std::string& home() const { return home_; }
  const std::string& slot() const { return slot_; }
  ToolResult tool(const std::vector<std::string>& args,
                  const std::vector<std::string>& env_changes = {}) const {
    std::vector<std::string> a = {"-q"};
    a.insert(a.end(), args.begin(), args.end());
    return run_tool(home_, a, env_changes);
  }
  void write_home_file(const std::string& name, const std::string& text) const {
    write_file_atomic(home_ + "/" + name, text);
  }
  /// A value of "showvminfo --machinereadable" (without the quotes), or "" when absent.
  std::string vm_info(const std::string& vm, const std::string& key) const {
    ToolResult r = tool({"showvminfo", vm, "--machinereadable"});
    for (const auto& line : split_lines(r.out)) {
      if (line.rfind(key + "=", 0) != 0) continue;
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    return "";
  }
  std::string vm_state(const std::string& vm) const { return vm_info(vm, "VMState"); }
  /// Creates and registers a VM "name" in the slot with a disk, a shared folder and (when
  /// asked) a floppy drive, the way the wrapper builds one.
  void create_vm(const std::string& name, bool floppy = false) const {
    tool({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26", "--register"});
    write_file_atomic(slot_ + "/" + name + ".vdi", std::string(4096, 'x'));
    tool({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"});
    tool({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
          "0", "--type", "hdd", "--setuuid", "", "--medium", slot_ + "/" + name + ".vdi"});
    tool({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"});
    if (floppy) {
      write_file_atomic(slot_ + "/floppy.img", std::string(28672, '\0'));
      tool({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
      tool({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0", "--device",
            "0", "--medium", slot_ + "/floppy.img"});
    }
  }
  /// Waits out the session lock that VirtualBox keeps for a moment after a VM stopped.
  void wait_unlocked(const std::string& vm) const {
    State st(home_);
    st.load();
    Machine* m = st.find_machine(vm);
    if (m) sleep_seconds(m->unlock_wall - wall_seconds() + 0.01);
  }
  std::string vm_folder(const std::string& name) const { return slot_ + "/" + name; }
  std::string vm_log(const std::string& name) const {
    std::string t;
    read_file(vm_folder(name) + "/Logs/VBox.log", t);
    return t;
  }
  long vm_pid(const std::string& name) const {
    std::string log = vm_log(name);
    size_t p = log.find("Process ID: ");
    return p == std::string::npos ? 0 : atol(log.c_str() + p + 12);
  }
  std::string live_value(const std::string& name, const std::string& key) const {
    std::string t;
    read_file(vm_folder(name) + "/vbox-sim/live.state", t);
    for (const auto& line : split_lines(t)) {
      std::vector<std::string> f;
      if (decode_call(line, f) && f.size() >= 2 && f[0] == key) return f[1];
    }
    return "";
  }
  std::string shared_file(const std::string& name) const {
    std::string t;
    read_file(slot_ + "/shared/" + name, t);
    return t;
  }

 private:
  TEST_DIR dir_;  // removed after the VM processes were killed
  std::string root_ = dir_.path(), home_, slot_;
};

/// A tool run in the background (VBoxManage -q ARGS) with its standard output and error on a
/// pipe; killed on destruction unless it has ended.
struct BackgroundTool {
  pid_t pid = -1;
  int out = -1;
  int status = -1;
  double exited_at = -1, eof_at = -1;

  BackgroundTool(const SimHome& h, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string exe = std::string(SIM_BIN_DIR) + "/VBoxManage";
    std::vector<std::string> env = tool_environment(h.home()), all = {exe, "-q"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out = fds[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~BackgroundTool() {
    if (pid > 0 && exited_at < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  /// Watches the process and its output for up to `seconds`; true once both are done.
  bool watch(double seconds) {
    double end = wall_seconds() + seconds;
    while (wall_seconds() < end && (exited_at < 0 || eof_at < 0)) {
      int st;
      if (exited_at < 0 && waitpid(pid, &st, WNOHANG) == pid) {
        exited_at = wall_seconds();
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      char buf[512];
      ssize_t n = eof_at < 0 ? read(out, buf, sizeof buf) : -1;
      if (n == 0) eof_at = wall_seconds();
      if (n <= 0) usleep(20000);
    }
    return exited_at >= 0 && eof_at >= 0;
  }
};


}  // namespace vboxsim
