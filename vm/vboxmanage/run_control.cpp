// Starting, polling, pausing, saving and powering off the VM, and the VM process's priority,
// exit status and CPU time.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/init_data.h"
#include "runtime/procinfo.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/util.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

// The VM's state as last logged, shared by every poll of the process: the first logged poll
// of a running VM reports a change from "poweroff".
std::string& last_logged_state() {
  static std::string state = "poweroff";
  return state;
}

// Reads the VM process id right after "startvm", then this many times more, one second apart.
constexpr int PROCESS_ID_TRIES = 46;
// How long a saving or powering-off VM may take before its process is killed.
constexpr double STOP_TIMEOUT = 300;

struct STATE_FLAGS {
  const char* state;
  bool online, suspended, saving, restoring, crashed;
};

// Every state `showvminfo --machinereadable` prints. The transitional ones count as online: the
// VM (or an operation on it) is still under way, and reading them as "off" would deregister a
// VM that runs. "gurumeditation" is a VM whose guest is stuck: it counts as crashed, but its
// process lives on and holds the session until it is powered off. "aborted-saved" is how
// VirtualBox 7 reports a VM that died with a saved state: a crash like "aborted".
const STATE_FLAGS state_table[] = {
    {"running", true, false, false, false, false},
    {"paused", true, true, false, false, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, false, true, false, false},
    {"restoring", true, false, false, true, false},
    {"livesnapshotting", true, false, false, false, false},
    {"onlinesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"teleporting", true, false, false, false, false},
    {"teleportingpausedvm", true, false, false, false, false},
    {"teleportingin", true, false, false, false, false},
    {"settingup", true, false, false, false, false},
    {"snapshotting", true, false, false, false, false},
    {"restoringsnapshot", true, false, false, false, false},
    {"deletingsnapshot", true, false, false, false, false},
    {"poweroff", false, false, false, false, false},
    {"saved", false, false, false, false, false},
    {"teleported", false, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"aborted-saved", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
};

// The unknown state last logged: each new one is logged once.
std::string& last_unknown_state() {
  static std::string state;
  return state;
}

VBM_COMMAND controlvm(const std::string& vm_name, const char* action) {
  VBM_COMMAND c("controlvm");
  c.quoted(vm_name).words(action);
  return c;
}

// The text between `marker` (which ends in a double quote) and the next double quote of
// `text`; false when the marker is not there, or when the closing quote is missing and a
// value cut short does not count (`cut_short_counts`: it then runs to the end of the text).
bool quoted_value(const std::string& text, const char* marker, std::string& value,
                  bool cut_short_counts) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  at += std::strlen(marker);
  size_t end = text.find('"', at);
  if (end == std::string::npos && !cut_short_counts) return false;
  value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

// What a state read from VirtualBox means for the polled flags, and its log lines.
void take_state(VBOX_VM& vm, const std::string& state, bool log_state) {
  VM_POLLED& polled = vm.polled;
  const STATE_FLAGS* flags = nullptr;
  for (const STATE_FLAGS& entry : state_table) {
    if (state == entry.state) flags = &entry;
  }
  if (flags) {
    bool was_running = polled.online || polled.vm_state == "gurumeditation";
    polled.online = flags->online;
    polled.suspended = flags->suspended;
    polled.saving = flags->saving;
    polled.restoring = flags->restoring;
    polled.crashed = flags->crashed;
    polled.vm_state = state;
    // VirtualBox releases the session of a VM that stopped a moment later.
    if (was_running && !polled.online && state != "gurumeditation") {
      vm.expect_session_release(SESSION_RELEASE_WAIT);
    }
    if (!polled.online && !polled.crashed && log_state) {
      log_message("VM is no longer is a running state. It is in '%s'.", state.c_str());
    }
  } else if (state != last_unknown_state()) {
    // A state this keldrun does not know tells nothing about whether the VM runs: the last
    // known flags stay, and above all it is never taken for "off".
    last_unknown_state() = state;
    log_message("VM state '%s' is unknown to keldrun; the VM is still taken to be in '%s'.",
                state.c_str(), polled.vm_state.empty() ? "poweroff" : polled.vm_state.c_str());
  }
  if (log_state && state != last_logged_state()) {
    log_message("VM state change detected. (old = '%s', new = '%s')",
                last_logged_state().c_str(), state.c_str());
    last_logged_state() = state;
  }
}

}  // namespace

int VBOX_VM::start_vm() {
  std::string output;
  const INIT_DATA& aid = init_data();
  log_message("Starting VM. (%s, slot#%d)", names.vm_name.c_str(), aid.slot);

  VBM_COMMAND c("startvm");
  c.quoted(names.vm_name);
  if (headless) c.words("--type headless");
  int rc = vbm_popen(c, output, "start VM", VBM_REPORTED);
  if (!rc) {
    // startvm returns once the VM process is up, so its id is usually in the log already.
    read_vm_process_id();
    for (int i = 0; i < PROCESS_ID_TRIES && !polled.vm_pid; ++i) {
      clock().sleep(1.0);
      read_vm_process_id();
    }
    if (!polled.vm_pid) rc = ERR_TIMEOUT;
  }

  if (!rc) {
    log_message("Successfully started VM. (PID = '%d')", polled.vm_pid);
    polled.vm_pid_known = true;
    // The new VM process writes a new execution log whose times start again from zero; the
    // guest messages of the earlier process (read by the poll before the start) must not
    // hide the new ones until the new log's clock has caught up with the old one.
    polled.last_guest_log_time = VM_LOG_TIMESTAMP();
    follow_vm_log();
  } else {
    log_message("VM failed to start.");
  }
  return rc;
}

int VBOX_VM::read_vm_process_id() {
  std::string log;
  read_vm_log(log, false, 0);
  static const char marker[] = "Process ID: ";
  size_t at = log.find(marker);
  if (at == std::string::npos) return ERR_NOT_FOUND;
  at += sizeof marker - 1;
  size_t end = log.find('\n', at);
  std::string pid_text = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  trim_whitespace(pid_text);
  if (pid_text.empty()) return ERR_NOT_FOUND;
  polled.vm_pid = (int)atol(pid_text.c_str());
  return 0;
}

int VBOX_VM::confirm_started(bool log_state) {
  // startvm answered that the VM started, and the VM process has written that it runs: a
  // query would only say so again. A log that shows a failed power-up, or no running state
  // yet, is left to VirtualBox's answer.
  refresh_vm_log();
  bool runs = vm_log_follower.following() && polled.vm_pid_known &&
              polled.log_vm_state == "RUNNING" &&
              polled.vm_log.find("Power up failed") == std::string::npos;
  if (!runs) return poll_state(log_state);
  polled.log_state_changed = false;
  take_state(*this, "running", log_state);
  return 0;
}

int VBOX_VM::poll_state(bool log_state) {
  if (polled.vm_pid_known && polled.vm_pid && !pid_alive(polled.vm_pid)) {
    log_message("Status Report: virtualbox/vboxheadless is no longer running.");
  }

  // What the log shows up to now is covered by this query; a change it shows later is not.
  if (vm_log_follower.following()) refresh_vm_log();
  polled.log_state_changed = false;

  VBM_COMMAND c("showvminfo");
  c.quoted(names.vm_name).words("--machinereadable").blank_at_end();
  VBM_OUTPUT answer;
  int run_rc = 0;
  // The registration check has just asked the very same, and nothing was done since.
  if (!known_vm_info_.empty() && known_vm_info_at_ == vbm_commands_run &&
      names.vm_name == names.vm_task_name) {
    answer.out = known_vm_info_;
  } else {
    run_rc = vbm_popen(c, answer, "VM state", VBM_POLL);
  }
  known_vm_info_.clear();
  std::string state;
  int rc = ERR_EXEC;
  if (run_rc == 0 && quoted_value(answer.out, "VMState=\"", state, true)) {
    take_state(*this, state, log_state);
    // The newest checkpoint's snapshot, also when the checkpoint file did not get to record it.
    polled.current_snapshot_name.clear();
    quoted_value("\n" + answer.out, "\nCurrentSnapshotName=\"", polled.current_snapshot_name,
                 false);
    rc = 0;
  } else if (log_state && run_rc != ERR_TIMEOUT && run_rc != ERR_VBM_INTERRUPTED) {
    // (A timeout or an interruption has its own line already.)
    std::string what = run_rc == 0                      ? std::string("no VMState line")
                       : run_rc == ERR_VBM_EMPTY_ANSWER ? std::string("an empty answer")
                                                        : vbm_error_summary(answer.err);
    log_message("Could not read the VM's state: VirtualBox answered %s (%d).", what.c_str(),
                run_rc);
  }
  if (rc != 0 && run_rc == ERR_VBM_INTERRUPTED) rc = ERR_VBM_INTERRUPTED;

  refresh_vm_log();
  return rc;
}

int VBOX_VM::pause_vm() {
  std::string output;
  reset_vm_priority();
  VBM_COMMAND c = controlvm(names.vm_name, "pause");
  int rc = vbm_popen(c, output, "pause VM", VBM_REQUIRED);
  if (!rc) polled.suspended = true;
  return rc;
}

int VBOX_VM::resume_vm() {
  std::string output;
  lower_vm_priority();
  VBM_COMMAND c = controlvm(names.vm_name, "resume");
  int rc = vbm_popen(c, output, "resume VM", VBM_REQUIRED);
  if (!rc) polled.suspended = false;
  return rc;
}

namespace {

struct STOP_TEXTS {
  const char* first_line;
  const char* action;
  const char* item;
  const char* still_on;
};

// The VM process has ended: no such process, or a child of keldrun that has exited and waits
// to be reaped. It is looked at without being reaped, so that vm_exit_code still gets its status.
bool vm_process_gone(int pid) {
  if (pid <= 0) return false;
  if (!pid_alive(pid)) return true;
  // A zombie that its parent (VirtualBox's service) has not reaped yet has ended too.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (FILE* f = std::fopen(path, "r")) {
    char stat[512];
    size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    stat[n] = '\0';
    const char* end = std::strrchr(stat, ')');
    if (end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X')) return true;
  }
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The VM needs a stop: VirtualBox shows it on (or stuck in guru meditation, whose process
// holds the session), or its process is still alive whatever VirtualBox last said.
bool needs_stop(VBOX_VM& vm) {
  return vm.polled.online || vm.polled.vm_state == "gurumeditation" ||
         (vm.polled.vm_pid_known && vm.polled.vm_pid > 0 && !vm_process_gone(vm.polled.vm_pid));
}

bool shows_off(const VBOX_VM& vm) {
  return !vm.polled.online && !vm.polled.saving && vm.polled.vm_state != "gurumeditation";
}

// Saving the state and powering off end the same way: wait until VirtualBox reports the VM
// off, and kill its process when it is still on after the wait (or at once when the command
// failed and the VM still shows on).
int stop_and_wait(VBOX_VM& vm, const STOP_TEXTS& texts) {
  log_message("%s", texts.first_line);
  if (!needs_stop(vm)) return 0;

  // A VM stuck in guru meditation has no state worth saving, and cannot save it: only a
  // power-off ends it.
  bool stuck = vm.polled.vm_state == "gurumeditation";
  std::string output;
  VBM_COMMAND c = controlvm(vm.names.vm_name, stuck ? "poweroff" : texts.action);
  int rc = vm.vbm_popen(c, output, stuck ? "poweroff VM" : texts.item, VBM_REPORTED);
  if (!rc) {
    CLOCK& clock = vm.clock();
    double deadline = clock.deadline_after(STOP_TIMEOUT);
    bool first = true;
    do {
      // A VM whose process has ended is off, whatever a poll would say (or not say: a poll
      // VirtualBox does not answer keeps the old state, and waiting on would only end in a
      // kill of a stale pid). A known process is given a second to end before VirtualBox is
      // asked, and is looked at every tenth of a second.
      if (!first || vm.polled.vm_pid > 0) {
        for (int i = 0; i < 10 && !vm_process_gone(vm.polled.vm_pid); ++i) {
          clock.sleep(vm.polled.vm_pid > 0 ? 0.1 : 1.0);
          if (vm.polled.vm_pid <= 0) break;
        }
      }
      first = false;
      if (vm_process_gone(vm.polled.vm_pid)) break;
      vm.poll_state(false);
      if (shows_off(vm)) break;
    } while (clock.monotonic() <= deadline);
  } else {
    // The VM may have stopped by itself in the meantime ("not currently running").
    vm.poll_state(false);
  }
  if (!shows_off(vm) && vm_process_gone(vm.polled.vm_pid)) {
    vm.polled.online = false;
    vm.polled.saving = false;
    if (vm.polled.vm_state == "gurumeditation") vm.polled.vm_state = "aborted";
  }
  // Its session is released a moment after the stop.
  vm.expect_session_release(SESSION_RELEASE_WAIT);

  if (shows_off(vm)) {
    log_message("Successfully stopped VM.");
    return 0;
  }
  log_message("%s", texts.still_on);
  // kill(0) or kill(-1) would hit keldrun's own process group or every process of the user.
  rc = vm.polled.vm_pid > 0 ? kill_process(vm.polled.vm_pid) : ERR_KILL;
  if (rc) {
    log_message("VM was NOT successfully terminated.");
    return rc;
  }
  log_message("VM was successfully terminated.");
  vm.polled.online = false;
  vm.polled.saving = false;
  vm.polled.vm_state = "aborted";
  return 0;
}

}  // namespace

int VBOX_VM::stop_vm() {
  static const STOP_TEXTS texts = {"Stopping VM.", "savestate", "stop VM",
                                   "VM did not stop when requested."};
  return stop_and_wait(*this, texts);
}

int VBOX_VM::poweroff_vm() {
  static const STOP_TEXTS texts = {"Powering off VM.", "poweroff", "poweroff VM",
                                   "VM did not power off when requested."};
  return stop_and_wait(*this, texts);
}

void VBOX_VM::lower_vm_priority() {
  if (polled.vm_pid > 0) setpriority(PRIO_PROCESS, (id_t)polled.vm_pid, 10);
}

void VBOX_VM::reset_vm_priority() {
  if (polled.vm_pid > 0) setpriority(PRIO_PROCESS, (id_t)polled.vm_pid, 0);
}

int VBOX_VM::vm_exit_code(int& status) {
  status = 0;
  // waitpid(0) would collect any child of keldrun, such as a VBoxManage run in progress.
  if (polled.vm_pid <= 0) return 0;
  int raw = 0;
  if (waitpid(polled.vm_pid, &raw, WNOHANG) == polled.vm_pid) status = raw;
  return 0;
}

double VBOX_VM::vm_cpu_time() {
  double t = polled.vm_pid > 0 ? process_tree_cpu_time(polled.vm_pid) : 0.0;
  if (t > polled.current_cpu_time) polled.current_cpu_time = t;
  return polled.current_cpu_time;
}

void VBOX_VM::report_hypervisor_status() {}

}  // namespace vboxmanage
