// Stand-ins for the VM controller and the client runtime, and write_text_file, for the main
// line's unit tests (the task scenarios write their files with it too). The slot directory of a
// test is a TEST_DIR that it enters, and files are read with slurp (support/test_dir.h).
// Header-only: included by the *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/runtime_port.h"
#include "support/clock.h"
#include "support/fake_env.h"
#include "support/test_dir.h"
#include "vm/vbox_base.h"

// Records every VM operation by name (with its argument where it has one); results and
// state changes are set by the test.
class FAKE_VM : public VBOX_BASE {
 public:
  FAKE_VM(ENV& env, const INIT_DATA& init_data) : VBOX_BASE(env, init_data) {}
  // Entries stand in call order as the operation's name, followed by a blank and the argument if
  // one is recorded. Operations that merely return a fixed value, such as create_vm or start_vm,
  // leave no entry, so called() cannot tell whether they ran.
  std::vector<std::string> calls;
  int prepare_result = 0;
  bool system_ready = true;
  std::string not_ready_message = "VBoxManage does not answer";
  int run_result = 0;
  // Set to false, this lets run_vm succeed and set the process id while the VM does not come
  // online.
  bool online_after_run = true;
  int poll_result = 0;
  // Called after the poll is recorded and before poll_result is returned, so the hook can change
  // `polled` or the result of this very poll. An empty function is skipped.
  std::function<void()> on_poll;     // runs inside every poll_state
  // Runs while polled.online still has its value from before the clean-up, and before the check
  // for the outcome file.
  std::function<void()> on_cleanup;  // runs inside cleanup_vm
  int pause_result = 0;
  int resume_result = 0;
  int snapshot_result = 0;
  double cpu_time = 0;
  double sent_total = 0, received_total = 0;
  int exit_status = 0;
  bool vtx_disabled = false, vtx_unsupported = false, vtx_in_use = false;
  bool host_oom = false, guest_oom = false;
  std::string floppy_data;
  // Stays true once set; a test that needs to see a second write has to reset it.
  bool floppy_written = false;

  // Matching by prefix lets a test choose how closely it looks: "poll_state" counts both forms of
  // the call, "poll_state true" only one. The comparison with 0 yields 0 or 1, which is added to
  // n.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool called(const std::string& prefix) const { return count(prefix) > 0; }
  /// Index of the first call that starts with `prefix`, -1 when there is none.
  int position(const std::string& prefix) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  /// True unless VirtualBox's logs were dumped after the clean-up had deleted them.
  bool logs_dumped_before_cleanup() const {
    // Compares the first dump with the first clean-up. With the dump at index 3 and the clean-up
    // at 5 the result is true, the other way round false; if either never happened there is
    // nothing to violate.
    int dump = position("report_hypervisor_logs true"), cleanup = position("cleanup_vm");
    return dump < 0 || cleanup < 0 || dump < cleanup;
  }

  int prepare_environment() override {
    calls.push_back("prepare_environment");
    return prepare_result;
  }
  int create_vm() override { return 0; }
  int register_vm() override { return 0; }
  int deregister_vm(bool) override { return 0; }
  int remove_stale_vm() override { return 0; }
  int poll_state(bool log_state) override {
    calls.push_back(log_state ? "poll_state true" : "poll_state false");
    if (on_poll) on_poll();
    return poll_result;
  }
  int start_vm() override { return 0; }
  int stop_vm() override {
    calls.push_back("stop_vm");
    polled.online = false;
    return 0;
  }
  int poweroff_vm() override {
    calls.push_back("poweroff_vm");
    polled.online = false;
    return 0;
  }
  // The state changes only when the call succeeds. With an error code in pause_result the VM stays
  // as it was, as after a real failure, and the caller can be tested for trying again. resume_vm
  // works the same way.
  int pause_vm() override {
    calls.push_back("pause_vm");
    if (pause_result == 0) polled.suspended = true;
    return pause_result;
  }
  int resume_vm() override {
    calls.push_back("resume_vm");
    if (resume_result == 0) polled.suspended = false;
    return resume_result;
  }
  // The elapsed time is cut to whole seconds in the entry: 299.9 is recorded as "take_snapshot
  // 299".
  int take_snapshot(double elapsed) override {
    calls.push_back("take_snapshot " + std::to_string(static_cast<long long>(elapsed)));
    return snapshot_result;
  }
  int prune_snapshots(bool) override { return 0; }
  int restore_current_snapshot() override { return 0; }
  // A failed run leaves `polled` untouched, so neither the online flag nor the process id suggests
  // a VM that was started.
  int run_vm(bool restore) override {
    calls.push_back(restore ? "run_vm true" : "run_vm false");
    if (run_result == 0 && online_after_run) polled.online = true;
    if (run_result == 0) polled.vm_pid = 4242;
    return run_result;
  }
  // The file name is relative, so the test must have entered its slot directory. The extra entry
  // follows "cleanup_vm" directly unless on_cleanup adds entries of its own, and it is absent when
  // no outcome was written in time.
  void cleanup_vm() override {
    calls.push_back("cleanup_vm");
    if (on_cleanup) on_cleanup();
    // The outcome of a task that ends for good is on disk before its VM is destroyed.
    if (access("vbox_outcome.txt", F_OK) == 0) calls.push_back("outcome recorded before cleanup");
    polled.online = false;
  }
  void report_hypervisor_logs(bool include) override {
    calls.push_back(include ? "report_hypervisor_logs true" : "report_hypervisor_logs false");
  }
  void report_hypervisor_status() override { calls.push_back("report_hypervisor_status"); }
  int is_vm_registered() override { return 0; }
  // `message` is written only on failure; on success the caller's text stays as it was.
  bool check_system_ready(std::string& message) override {
    if (!system_ready) message = not_ready_message;
    return system_ready;
  }
  bool is_disk_registered() override { return false; }
  bool has_vrdp_extpack() override { return false; }
  bool log_shows_vtx_disabled() override { return vtx_disabled; }
  bool log_shows_vtx_in_use() override { return vtx_in_use; }
  bool log_shows_vtx_unsupported() override { return vtx_unsupported; }
  bool log_shows_host_out_of_memory() override { return host_oom; }
  bool log_shows_guest_out_of_memory() override { return guest_oom; }
  int find_guest_additions(std::string&) override { return 0; }
  int find_default_interface(std::string&) override { return 0; }
  int read_bytes_sent(double& bytes) override {
    calls.push_back("read_bytes_sent");
    bytes = sent_total;
    return 0;
  }
  int read_bytes_received(double& bytes) override {
    calls.push_back("read_bytes_received");
    bytes = received_total;
    return 0;
  }
  int read_vm_process_id() override { return 0; }
  int vm_exit_code(int& status) override {
    status = exit_status;
    return 0;
  }
  double vm_cpu_time() override { return cpu_time; }
  // The polled flag has the opposite sense of the argument: enabling access clears
  // network_suspended.
  int set_network_access(bool enabled) override {
    calls.push_back(enabled ? "set_network_access true" : "set_network_access false");
    polled.network_suspended = !enabled;
    return 0;
  }
  int set_cpu_cap(int percent) override {
    calls.push_back("set_cpu_cap " + std::to_string(percent));
    return 0;
  }
  int set_network_throttle(int kb) override {
    calls.push_back("set_network_throttle " + std::to_string(kb));
    return 0;
  }
  int write_floppy(std::string& data) override {
    floppy_written = true;
    floppy_data = data;
    return 0;
  }
  void lower_vm_priority() override { calls.push_back("lower_vm_priority"); }
  void reset_vm_priority() override { calls.push_back("reset_vm_priority"); }
};

// One record for the three ways a run can end. `has_text` keeps a null message apart from an empty
// one, which `text` alone could not show.
struct EXIT_CALL {
  enum KIND { NONE, FINISH, TEMPORARY, FAILED_RUN } kind = NONE;
  int value = 0;  // status or delay
  std::string text;
  bool has_text = false;
  bool notice = false;
};

// Serves both kinds of report; entries in FAKE_RUNTIME::progress leave the process id and the byte
// counts at 0.
struct STATUS_REPORT {
  double cpu_time, checkpoint_cpu_time, fraction_done;
  int other_pid;
  double bytes_sent, bytes_received;
};

// Records what the main line asks of the client. The checkpoint period is kept as the real
// runtime keeps it: due again `checkpoint_period` seconds of time passed after the last one.
class FAKE_RUNTIME : public RUNTIME_PORT {
 public:
  // The first checkpoint falls due 300 seconds after construction whatever init_data says, since a
  // test can set checkpoint_period only later. That period takes effect from the first
  // checkpoint_done().
  explicit FAKE_RUNTIME(CLOCK& clock) : clock_(clock) {
    next_checkpoint_ = clock.monotonic() + 300;
  }

  RUNTIME_STATUS state;
  INIT_DATA init_data;
  bool standalone = false;
  int temporary_exit_result = 0;
  int report_result = 0;
  std::vector<EXIT_CALL> exits;
  std::vector<STATUS_REPORT> reports, progress;
  std::vector<std::pair<std::string, std::string>> trickles;
  int trickle_result = 0;
  std::vector<std::string> uploads;
  int upload_result = 0;
  // The default stands for a client that has not answered yet. The one value answers for all file
  // names, so files with different results need separate passes.
  int upload_status_result = -161;
  std::string web_url, desktop_addr;
  int checkpoints_done = 0;
  int graphics_writes = 0;

  // Returns a record of kind NONE when nothing has ended the run, so a test can check `kind`
  // without looking at `exits` first.
  EXIT_CALL last_exit() const { return exits.empty() ? EXIT_CALL() : exits.back(); }

  RUNTIME_STATUS& status() override { return state; }
  int load_init_data() override { return 0; }
  int copy_init_data(INIT_DATA& out) override {
    out = init_data;
    return 0;
  }
  bool in_standalone_mode() override { return standalone; }
  int report_status(double c, double cc, double f, int pid, double s, double r) override {
    reports.push_back({c, cc, f, pid, s, r});
    return report_result;
  }
  int report_progress(double c, double cc, double f) override {
    progress.push_back({c, cc, f, 0, 0, 0});
    return 0;
  }
  // Example: built at 1000, it is due from 1300 on. If checkpoint_done() comes at 1310 with a
  // period of 60, the next is due at 1370, counted from the call and not from 1300.
  int checkpoint_due() override { return clock_.monotonic() >= next_checkpoint_ ? 1 : 0; }
  int checkpoint_done() override {
    ++checkpoints_done;
    // A period of zero or less counts as not set and gives 300 seconds.
    double period = init_data.checkpoint_period > 0 ? init_data.checkpoint_period : 300;
    next_checkpoint_ = clock_.monotonic() + period;
    return 0;
  }
  int write_graphics_status(double, double, double) override {
    ++graphics_writes;
    return 0;
  }
  int send_trickle_up(const char* variety, const char* message) override {
    // Recorded before the result is returned, so a refused trickle-up is in the list as well;
    // upload_file does the same.
    trickles.emplace_back(variety, message);
    return trickle_result;
  }
  int upload_file(const char* name) override {
    uploads.push_back(name);
    return upload_result;
  }
  int upload_status(const char*) override { return upload_status_result; }
  void set_web_graphics_url(const char* url) override { web_url = url; }
  void set_remote_desktop_addr(const char* addr) override { desktop_addr = addr; }
  // Returns to the caller, unlike the real runtime, so the code behind the call goes on running
  // and `exits` can collect more than one entry.
  void finish(int status, const char* message, bool notice) override {
    record_exit(EXIT_CALL::FINISH, status, message, notice);
  }
  int temporary_exit(int delay, const char* reason, bool notice) override {
    record_exit(EXIT_CALL::TEMPORARY, delay, reason, notice);
    return temporary_exit_result;
  }
  void end_failed_run(int status) override {
    record_exit(EXIT_CALL::FAILED_RUN, status, nullptr, false);
  }

 private:
  void record_exit(EXIT_CALL::KIND kind, int value, const char* text, bool notice) {
    EXIT_CALL e;
    e.kind = kind;
    e.value = value;
    e.has_text = text != nullptr;
    // The guard is needed because a std::string must not be assigned from a null pointer.
    if (text) e.text = text;
    e.notice = notice;
    exits.push_back(e);
  }

  CLOCK& clock_;
  double next_checkpoint_;
};

// Replaces an existing file, and fails if the folder is missing. ASSERT_NE leaves only this helper
// on failure, not the test that called it, and requires a function returning void. fputs stops at
// the first null byte, so the helper suits text only.
inline void write_text_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

