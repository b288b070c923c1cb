/*
 * Plays the life of one virtual machine as a process of its own: it writes the log, walks through
 * the machine states and replays a scripted guest. vm_process_main reads the arguments, installs
 * the signal handlers and hands over to VmProcess::run, which starts the machine and then loops in
 * short turns. Handlers just set flags, and the loop acts on them. Each turn advances guest time,
 * and that time decides which scenario events are due. Other processes follow along through files
 * in the machine's folder; changes to the machine record are made under HomeLock on a freshly
 * loaded copy.
 */
#include "sim/vbox/vm_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "floppy/floppyio.h"
#include "support/clock.h"
#include "sim/vbox/faults.h"
#include "sim/vbox/guest_scenario.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_util.h"
#include "sim/vbox/vbm_commands.h"
#include "sim/vbox/vbm_output.h"

namespace vboxsim {

namespace {

// Set by the handler and polled by the main loop. volatile sig_atomic_t is what the language
// allows a handler to write, so no lock is needed.
volatile sig_atomic_t g_term = 0, g_save = 0, g_acpi = 0, g_cont = 0;

// Does nothing but assign a flag, because logging or file work is not allowed in a signal handler.
// A signal that arrives during start-up stays pending in its flag until the first turn of the
// loop.
void on_signal(int sig) {
  if (sig == SIGTERM) g_term = 1;
  else if (sig == SIGUSR1) g_save = 1;
  else if (sig == SIGHUP) g_acpi = 1;
  else if (sig == SIGCONT) g_cont = 1;
}

// Seconds that do not jump when the wall clock is set. Log stamps, guest time and the limits in
// run() are differences of two such values; a single value means nothing outside this host's
// uptime.
double mono() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/// VirtualBox's message for a power-up failure.
std::string power_failure_text(const std::string& code) {
  struct Text { const char* code; const char* text; };
  static const Text texts[] = {
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
      {"VERR_VMX_MSR_VMX_DISABLED", "VT-x is disabled in the BIOS"},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR."},
      {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
      {"VERR_VMX_NO_VMX", "VT-x is not available"},
      {"VERR_SVM_NO_SVM", "AMD-V is not available"},
      {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
      {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
      {"VERR_NO_MEMORY", "Failed to allocate memory for the virtual machine"},
      {"VERR_EM_NO_MEMORY", "Unable to allocate and lock memory. The virtual machine will be paused"},
  };
  for (const auto& t : texts)
    if (code == t.code) return t.text;
  // A code that is not in the table still gets a usable message; run() appends the code itself in
  // parentheses.
  return "The virtual machine failed to power up";
}

// poll_floppy accepts an image of exactly this many bytes. The control byte below is then the last
// but one: 28672 - 28670 = 2.
constexpr int kImageSize = 28672;
constexpr int kHostControl = 28670;  // host -> guest control byte

class VmProcess {
 public:
  // An empty `restore` means a fresh start, and a `watch` of 0 or less means that no process is
  // watched.
  VmProcess(std::string home, std::string settings_file, std::string restore, long watch)
      : home_(std::move(home)), settings_file_(std::move(settings_file)), restore_(std::move(restore)),
        watch_(watch) {}

  int run();

 private:
  // Needs start_ set and machine_ loaded, since the stamp and the path come from them; run() does
  // both before its first log line.
  void log(const std::string& text) {
    append_file(machine_.log_path(), vm_log_stamp(mono() - start_) + text + "\n");
  }
  /// The state-change lines of a walk through the VM's own states.
  void states(std::initializer_list<const char*> walk) {
    // The first name is just the starting point, so {"A", "B", "C"} logs two changes, A to B and B
    // to C. A walk that continues an earlier one must therefore repeat that one's last state as
    // its first.
    const char* from = nullptr;
    for (const char* to : walk) {
      if (from) log(vm_state_line(from, to));
      from = to;
    }
  }
  /// A power-off seen through to the end of the process.
  void power_off_lines(const char* from) {
    states({from, "POWERING_OFF", "OFF", "DESTROYING", "TERMINATED"});
  }
  void rotate_logs();
  void write_header();
  void load_scenario();
  /// False when the machine is gone (its folder removed) or run by another process.
  bool reload_settings();
  void poll_floppy();
  /// False when the event must be run again: its write into the shared folder failed.
  bool run_event(const GuestEvent& e);
  std::string shared_path(const std::string& name) const;
  /// False when the host refused the write (a full or read-only slot); a name that would
  /// leave the shared folder is refused for good (logged, true).
  bool write_shared(const std::string& name, const std::string& data);
  size_t refused_write_logged_ = SIZE_MAX;  // the event whose refused write was logged
  void write_live() { write_file_atomic(machine_.run_dir() + "/live.state", encode_guest_state(guest_)); }
  [[noreturn]] void guest_poweroff();
  /// The guest meets a fatal error: the VM stops in "gurumeditation", its process lives on.
  void guru_meditation();

  std::string home_, settings_file_, restore_;
  long watch_ = 0;  // the VM ends when this process (a test run) is gone
  // Loaded once at the start; afterwards reload_settings refreshes its settings part alone. It is
  // never saved: state changes go into a fresh copy, so that what other processes wrote meanwhile
  // is not overwritten with old values.
  Machine machine_;
  // The rules as they were at the start. The stopping and saving delays read the rules file again,
  // so those two can still be changed while the VM runs.
  FaultRules rules_;
  GuestScenario scenario_;
  GuestState guest_;
  // Monotonic, the base for log stamps, the abort time and the longest lifetime. The wall time
  // below is what gets reported to other processes.
  double start_ = 0;
  double start_wall_ = 0;
  // Set by guru_meditation and never cleared; from then on guest time stands still and no events
  // run.
  bool stuck_ = false;
};

void VmProcess::rotate_logs() {
  std::string base = machine_.log_path();
  // Goes from the oldest to the newest: .2 becomes .3 (replacing the old .3), .1 becomes .2, the
  // current log becomes .1. In the other order one file would be carried through all the names and
  // overwrite the rest.
  for (int i = 2; i >= 0; --i) {
    std::string from = i == 0 ? base : base + "." + std::to_string(i);
    std::string to = base + "." + std::to_string(i + 1);
    if (file_exists(from)) rename(from.c_str(), to.c_str());
  }
}

void VmProcess::write_header() {
  struct utsname u;
  uname(&u);
  std::string v = "6.1.38";
  std::string vt;
  if (rules_.find("version", vt)) {
    int a, b, c;
    // All three numbers must be there: "7.0.12-x" gives 7.0.12, while "7.0" leaves the default.
    // Rebuilding the text from the numbers drops whatever follows them.
    if (sscanf(vt.c_str(), "%d.%d.%d", &a, &b, &c) == 3) v = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink does not end the text with a zero byte, so the length has to come from its result; -1
  // on failure leads to the fixed name.
  std::string exe_path = n > 0 ? std::string(exe, (size_t)n) : "vbox-sim-vm";
  log("VirtualBox VM " + v + " r153438 linux.amd64 (Sep  1 2022 12:00:00) release log");
  log("Log opened " + utc_time_text());
  log("Build Type: release");
  log("OS Product: Linux");
  log(std::string("OS Release: ") + u.release);
  log(std::string("OS Version: ") + u.version);
  log("Host RAM: 16384MB (16.0GB) total, 8192MB (8.0GB) available");
  log("Executable: " + exe_path);
  if (!rules_.has("no_process_id")) log("Process ID: " + std::to_string((long)getpid()));
  log("Package type: LINUX_64BITS_GENERIC");
  log("Installed Extension Packs:");
  if (rules_.has("no_extpack"))
    log("  None installed!");
  else
    log("  Oracle VM VirtualBox Extension Pack (Version: " + v + " r153438; VRDE Module: VBoxVRDP)");
  log("Console: Machine state changed to 'Starting'");
  // Extra lines from the rules land at this fixed place, after the 'Starting' line and before the
  // guest type.
  for (const auto& line : rules_.all("vmlog")) log(line);
  log("Guest OS type: '" + machine_.settings.prop("ostype") + "'");
}

void VmProcess::load_scenario() {
  std::string text;
  // A file for this machine wins over the common one: a machine named "web" reads
  // guest-scenario-web.txt first. With neither file the default scenario stays.
  if (!read_file(home_ + "/guest-scenario-" + machine_.name + ".txt", text) &&
      !read_file(home_ + "/guest-scenario.txt", text))
    return;
  std::string error;
  if (parse_guest_scenario(text, scenario_, error) != 0) {
    log("VMMDev: Guest Log: scenario error: " + error);
    // Drops whatever the parser had filled in before the error, so that a broken script does not
    // run halfway.
    scenario_ = GuestScenario();
  }
}

bool VmProcess::reload_settings() {
  Machine fresh;
  if (!load_machine(settings_file_, fresh)) return false;
  // Another VM process owns the machine now: this one was left behind.
  if (fresh.pid != 0 && fresh.pid != (long)getpid()) return false;
  machine_.settings = fresh.settings;
  return true;
}

std::string VmProcess::shared_path(const std::string& name) const {
  // Only the folder named "shared" counts, and without it the result is empty. The name is joined
  // unchecked, so callers test it with inside_folder and no_link_on_the_way before they use the
  // path.
  for (const auto& f : machine_.settings.shared_folders)
    if (f.name == "shared") return f.hostpath + "/" + name;
  return "";
}

/// A name inside the shared folder: relative, without ".." components.
static bool inside_folder(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::string part;
  // Runs one step past the end so that the last component is compared too: "a/.." is refused just
  // as "a/../b" is. Whole components are compared, so "a..b" passes.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (part == "..") return false;
      part.clear();
    } else {
      part += name[i];
    }
  }
  return true;
}

/// True when no folder on the way from `root` to `root`/`name` is a symbolic link (a guest's
/// link to a folder elsewhere must not carry a write out of the shared folder).
static bool no_link_on_the_way(const std::string& root, const std::string& name) {
  // Tests each prefix that ends before a slash: for "a/b/c" these are root/a and root/a/b, not c
  // itself. lstat looks at the link, where stat would follow it. A folder that does not exist yet
  // is no obstacle.
  for (size_t p = name.find('/'); p != std::string::npos; p = name.find('/', p + 1)) {
    struct stat st;
    if (lstat((root + "/" + name.substr(0, p)).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

bool VmProcess::write_shared(const std::string& name, const std::string& data) {
  std::string path = shared_path(name);
  // The empty test must come first, as the subtraction below relies on a path of the form
  // root/name: "/h/s/a/b" with the name "a/b" gives 8 - 3 - 1 = 4 characters, "/h/s".
  if (path.empty() || !inside_folder(name) ||
      !no_link_on_the_way(path.substr(0, path.size() - name.size() - 1), name)) {
    log("VMMDev: Guest Log: cannot write '" + name + "' to the shared folder");
    return true;
  }
  if (write_file_atomic(path, data)) return true;
  // run() has already moved next_event past the event and moves it back after a refusal, so every
  // retry arrives here with the same value. That keeps a write retried on each turn down to one
  // log line.
  if (refused_write_logged_ != guest_.next_event) {
    log("VMMDev: Guest Log: cannot write '" + name + "' to the shared folder (" +
        strerror(errno) + "); trying again");
    refused_write_logged_ = guest_.next_event;
  }
  return false;
}

void VmProcess::poll_floppy() {
  std::string image;
  for (const auto& a : machine_.settings.attachments)
    if (a.type == "fdd") image = a.location;
  // With several floppy drives the last one attached is used.
  if (image.empty() || !file_exists(image)) return;
  FILE* f = fopen(image.c_str(), "rb");
  if (!f) return;
  int control = -1;
  // Stays -1 when the seek or the read fails, which the test for 1 below rejects.
  if (fseek(f, kHostControl, SEEK_SET) == 0) control = fgetc(f);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  // A cheap look with plain file calls comes first, so the channel is opened only for an image of
  // full size whose control byte is 1.
  if (control != 1 || size != kImageSize) return;
  FloppyIONS::FloppyIO channel(image.c_str(), FloppyIONS::F_GUEST | FloppyIONS::F_NOCREATE |
                                                  FloppyIONS::F_NORESET,
                                 system_clock());
  std::string data;
  // A failed attempt keeps the earlier start-up data, and the next poll simply tries again.
  if (!channel.ready() || channel.receive(data) < 0) return;
  guest_.startup_data = data;
  guest_.has_startup_data = true;
  log("VMMDev: Guest Log: floppy: received " + std::to_string(data.size()) + " bytes of start-up data");
}

// Reached from a "poweroff" event and from SIGHUP. It writes the "poweroff" state into the machine
// record itself, whereas the SIGTERM and SIGUSR1 paths in run() leave the record alone. The inner
// block releases the lock before _exit, which runs no destructors.
void VmProcess::guest_poweroff() {
  log("Console: Machine state changed to 'Stopping'");
  power_off_lines("RUNNING");
  write_live();
  {
    HomeLock lock(home_);
    Machine m;
    // The record is changed only while it still names this process; otherwise a successor's state
    // and pid would be wiped.
    if (load_machine(settings_file_, m) && m.pid == (long)getpid()) {
      m.state = "poweroff";
      m.pid = 0;
      m.state_time = utc_time_text();
      // A wall-clock time that lies as far ahead as the rules ask for.
      m.unlock_wall = wall_seconds() + lock_release_seconds(rules_);
      save_machine(m);
    }
  }
  log("Console: Machine state changed to 'PoweredOff'");
  _exit(0);
}

void VmProcess::guru_meditation() {
  stuck_ = true;
  write_live();
  log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  log("!!");
  log("!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
  log("!!");
  states({"RUNNING", "GURU_MEDITATION"});
  log("Console: Machine state changed to 'GuruMeditation'");
  HomeLock lock(home_);
  Machine m;
  // A state other than "running" was set by someone else in the meantime and is kept. The pid
  // stays in the record because the process lives on.
  if (load_machine(settings_file_, m) && m.pid == (long)getpid() && m.state == "running") {
    m.state = "gurumeditation";
    m.state_time = utc_time_text();
    save_machine(m);
  }
}

bool VmProcess::run_event(const GuestEvent& e) {
  const auto& w = e.words;
  // Drops the first `skip` words with the blanks around them and keeps the remainder exactly,
  // inner blanks included: rest(1) of "out.txt  hello  world" is "hello  world". With too few
  // words the result is empty.
  auto rest = [&](size_t skip) {
    std::string t = e.text;
    for (size_t i = 0; i < skip; ++i) {
      size_t p = t.find_first_not_of(" \t");
      p = p == std::string::npos ? std::string::npos : t.find_first_of(" \t", p);
      if (p == std::string::npos) return std::string();
      size_t b = t.find_first_not_of(" \t", p);
      t = b == std::string::npos ? std::string() : t.substr(b);
    }
    return t;
  };
  if (e.action == "progress") {
    guest_.progress = atof(w[0].c_str());
    // Writes the word as the script has it, not the parsed number, so "0.50" stays "0.50" in the
    // file.
    return write_shared(scenario_.progress_file, w[0] + "\n");
  } else if (e.action == "trickle" || e.action == "write") {
    return write_shared(w[0], rest(1));
  } else if (e.action == "upload") {
    std::string t = rest(1);
    // An upload without text still gets content: "upload", the name and a newline.
    return write_shared(w[0], t.empty() ? "upload " + w[0] + "\n" : t);
  } else if (e.action == "complete" || e.action == "temporary_exit") {
    // First line the first word, second line the second word or 0, then the message if there is
    // one. "3 1 disk full" becomes the lines "3", "1" and "disk full"; "0" alone becomes "0" and
    // "0".
    std::string body = w[0] + "\n" + (w.size() > 1 ? w[1] : "0") + "\n";
    std::string msg = rest(2);
    if (!msg.empty()) body += msg + (msg.back() == '\n' ? "" : "\n");
    return write_shared(
        e.action == "complete" ? scenario_.completion_file : scenario_.temporary_exit_file, body);
  } else if (e.action == "symlink") {
    std::string path = shared_path(w[0]);
    if (!path.empty() && inside_folder(w[0]) &&
        no_link_on_the_way(path.substr(0, path.size() - w[0].size() - 1), w[0])) {
      // symlink() fails when the name exists, so an earlier file or link is removed first. A
      // failure is logged and not retried, as the event counts as done.
      unlink(path.c_str());
      if (symlink(w[1].c_str(), path.c_str()) != 0) log("VMMDev: Guest Log: symlink failed");
    }
  } else if (e.action == "guestlog") {
    log("VMMDev: Guest Log: " + e.text);
  } else if (e.action == "startup_copy") {
    return write_shared(w[0], guest_.startup_data);
  } else if (e.action == "net") {
    // A one-time amount on top of what the loop adds from the scenario's rates.
    guest_.tx += atof(w[0].c_str());
    guest_.rx += atof(w[1].c_str());
  } else if (e.action == "oom") {
    log("VMMDev: Guest Log: EXIT_OUT_OF_MEMORY: the guest ran out of memory");
  } else if (e.action == "poweroff") {
    guest_poweroff();
  } else if (e.action == "crash") {
    // Ends like a killed process: the live state is current, but there is no closing log line and
    // the machine record still shows the old state.
    write_live();
    _exit(1);
  }
  return true;
}

int VmProcess::run() {
  start_ = mono();
  start_wall_ = wall_seconds();
  // From here on relative paths resolve against the root folder, so the home and settings paths
  // have to be absolute.
  if (chdir("/") != 0) return 1;
  if (!load_machine(settings_file_, machine_)) return 1;
  rules_ = load_fault_rules(home_);
  // The folders must exist before the first log line and status file are written, and the old log
  // has to be moved away before write_header starts the new one.
  make_dirs(machine_.folder() + "/Logs");
  make_dirs(machine_.run_dir());
  rotate_logs();
  write_header();
  char started[128];
  snprintf(started, sizeof started, "%ld %.6f\n", (long)getpid(), start_wall_);
  // A power-up failure: by default only in the log of a VM that aborts right after its start;
  // with the "startvm" form of the rule reported to startvm as well.
  std::string power_fail, missing_disk;
  for (const auto& a : machine_.settings.attachments)
    if (a.type == "hdd" && !file_exists(a.location)) missing_disk = a.location;
  if (!missing_disk.empty()) {
    log("Power up failed (vrc=VERR_FILE_NOT_FOUND, rc=NS_ERROR_FAILURE (0X80004005))");
    write_file_atomic(machine_.run_dir() + "/failed",
                      "Could not open the medium '" + missing_disk + "'.\nVD: error VERR_FILE_NOT_FOUND "
                      "opening image file '" + missing_disk + "' (VERR_FILE_NOT_FOUND)\n");
    return 1;
  }
  if (rules_.find("powerup_fail", power_fail)) {
    // For "VERR_NO_MEMORY startvm" the code is the part before the blank and after_start is false,
    // so the text goes into the "failed" file. For "VERR_NO_MEMORY" alone find gives npos, substr
    // takes it all, and the start is reported as successful before the process ends.
    std::string code = power_fail.substr(0, power_fail.find(' '));
    bool after_start = power_fail.find(" startvm") == std::string::npos;
    log("Power up failed (vrc=" + code + ", rc=NS_ERROR_FAILURE (0X80004005))");
    if (after_start) {
      write_file_atomic(machine_.run_dir() + "/started", started);
      usleep(200000);
    } else {
      write_file_atomic(machine_.run_dir() + "/failed", power_failure_text(code) + " (" + code + ")\n");
    }
    return 1;
  }
  if (!restore_.empty()) {
    std::string text;
    // An unreadable file leaves guest_ at its defaults, and the restore goes on.
    if (read_file(restore_, text)) guest_ = decode_guest_state(text);
    states({"CREATING", "CREATED", "LOADING"});
    log("Console: Machine state changed to 'Restoring'");
    if (rules_.has("restore_crash")) {
      sleep_seconds(stretch_seconds(rules_, "restoring"));
      log("VMSetError: Failed to restore the saved state");
      _exit(1);
    }
  }
  // A start (or a restore) that takes a while: startvm waits, showvminfo shows the state.
  sleep_seconds(stretch_seconds(rules_, restore_.empty() ? "starting" : "restoring"));
  load_scenario();
  if (restore_.empty()) states({"CREATING", "CREATED", "POWERING_ON", "RUNNING"});
  else states({"LOADING", "SUSPENDED", "RESUMING", "RUNNING"});
  log("Console: Machine state changed to 'Running'");
  // Comes before "started", so whoever waits for that file already finds a live state.
  write_live();
  write_file_atomic(machine_.run_dir() + "/started", started);
  {
    // Running now, also when the startvm that launched this process was killed meanwhile.
    HomeLock lock(home_);
    Machine m;
    // Moves on only from the two start states; a record that changed hands or state during the
    // start is left as it is.
    if (load_machine(settings_file_, m) && m.pid == (long)getpid() &&
        (m.state == "starting" || m.state == "restoring")) {
      m.state = "running";
      m.state_time = utc_time_text();
      m.start_wall = start_wall_;
      if (!restore_.empty()) {
        // The saved state is used up only now that the machine runs. A restore that failed earlier
        // leaves both the file and its entry in place.
        unlink(restore_.c_str());
        m.state_file.clear();
      }
      save_machine(m);
    }
  }

  // Negative means switched off. guru_at is compared with guest time, which stands still during
  // pauses, while abort_after counts real time since the start.
  double abort_after = -1, guru_at = -1;
  std::string t;
  if (rules_.find("guru_at", t)) guru_at = rule_seconds(t, -1);
  if (rules_.find("vm_abort_after", t)) abort_after = rule_seconds(t, -1);
  double max_lifetime = 7200;  // a forgotten VM does not run for ever
  if (rules_.find("vm_max_lifetime", t)) max_lifetime = rule_seconds(t, max_lifetime);
  double last = mono(), last_settings = last, last_floppy = 0;
  for (;;) {
    // A signal cuts this sleep short, so its flag is acted on without waiting out the turn.
    usleep(50000);
    if (stuck_) {
      // A VM in guru meditation runs no guest code and only a power-off ends it.
      g_save = g_acpi = g_cont = 0;
    }
    // Power-off is tested first and wins when a save or the power button is pending as well.
    if (g_term) {
      write_live();
      log("Console: Machine state changed to 'Stopping'");
      states({stuck_ ? "GURU_MEDITATION" : "RUNNING", "POWERING_OFF"});
      sleep_seconds(stretch_seconds(load_fault_rules(home_), "stopping"));
      states({"POWERING_OFF", "OFF", "DESTROYING", "TERMINATED"});
      log("Console: Machine state changed to 'PoweredOff'");
      return 0;
    }
    if (g_save) {
      log("Console: Machine state changed to 'Saving'");
      states({"RUNNING", "SUSPENDING", "SUSPENDED", "SAVING"});
      sleep_seconds(stretch_seconds(load_fault_rules(home_), "saving"));  // the guest stands still
      make_dirs(machine_.folder() + "/Snapshots");
      write_file_atomic(machine_.folder() + "/Snapshots/current.sav", encode_guest_state(guest_));
      write_live();
      states({"SAVING", "SUSPENDED"});
      power_off_lines("SUSPENDED");
      log("Console: Machine state changed to 'Saved'");
      return 0;
    }
    if (g_acpi) guest_poweroff();
    double now = mono();
    double dt = now - last;
    last = now;
    if (g_cont) {
      g_cont = 0;
      // Without this the first turn after a pause would count up to a second of it as guest time.
      dt = 0;  // the process was stopped: paused time is not guest time
    }
    // Limits the jump after a turn that was held up: a gap of 5 seconds counts as 1, so events do
    // not come due in one burst.
    if (dt > 1.0) dt = 1.0;
    if (dt < 0) dt = 0;
    if (stuck_) dt = 0;
    guest_.guest_time += dt;
    if (!stuck_ && guru_at >= 0 && guest_.guest_time >= guru_at) guru_meditation();
    // Ends without a log line or a change to the record, as an aborted VM would.
    if (abort_after >= 0 && now - start_ >= abort_after) _exit(1);
    if (now - last_settings >= 1.0) {
      if (!reload_settings()) _exit(1);
      if (watch_ > 0 && !process_alive(watch_)) _exit(1);
      last_settings = now;
    }
    if (now - start_ >= max_lifetime) {
      power_off_lines("RUNNING");
      log("Console: Machine state changed to 'PoweredOff'");
      _exit(1);
    }
    // The live state is still refreshed, but network, processor load, floppy and events are
    // skipped.
    if (stuck_) {
      write_live();
      continue;
    }
    if (machine_.settings.prop("cableconnected1", "on") == "on" &&
        machine_.settings.prop("nic1", "nat") != "none") {
      double tx = scenario_.tx_rate, rx = scenario_.rx_rate;
      // Only the group the adapter is attached to limits it.
      const std::string group = machine_.settings.prop("nicbandwidthgroup1");
      // A limit of 0 means none. With a rate of 500, a limit of 200 and a turn of 0.05 seconds the
      // counter grows by 200 * 0.05 = 10.
      for (const auto& g : machine_.settings.bandwidth_groups)
        if (g.type == "network" && g.limit > 0 && g.name == group) {
          if (tx > (double)g.limit) tx = (double)g.limit;
          if (rx > (double)g.limit) rx = (double)g.limit;
        }
      guest_.tx += tx * dt;
      guest_.rx += rx * dt;
    }
    if (scenario_.cpu_load > 0) {
      // Spins for a share of the 50 ms turn: a load of 0.5 burns 25 ms. The next turn's dt
      // includes this time.
      double until = mono() + scenario_.cpu_load * 0.05;
      volatile double sink = 0;
      while (mono() < until) sink = sink + 1;
    }
    if (now - last_floppy >= 0.25) {
      poll_floppy();
      last_floppy = now;
    }
    // A write the host refused is tried again on the next turn, and the later events wait
    // for it, as the guest's own script would.
    while (guest_.next_event < scenario_.events.size() &&
           scenario_.events[guest_.next_event].at <= guest_.guest_time) {
      // Moves on before the event runs, so that guest_ already counts it as done when a poweroff
      // or crash writes the live state from inside run_event. A refused write takes the step back.
      const GuestEvent e = scenario_.events[guest_.next_event++];
      if (!run_event(e)) {
        --guest_.next_event;
        break;
      }
    }
    write_live();
  }
}

}  // namespace

int vm_process_main(int argc, char** argv) {
  std::string home, settings, restore;
  long watch = 0;
  // Arguments come in pairs. An unknown key is skipped with its value, a last key without a value
  // is ignored, and of repeated keys the last one counts.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--home") home = argv[i + 1];
    else if (k == "--machine") settings = argv[i + 1];
    else if (k == "--restore") restore = argv[i + 1];
    else if (k == "--watch") watch = atol(argv[i + 1]);
  }
  if (home.empty() || settings.empty()) {
    fprintf(stderr, "usage: vbox-sim-vm --home DIR --machine SETTINGS [--restore STATE] [--watch PID]\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Installed before run(), because the default action of SIGTERM, SIGUSR1 and SIGHUP would end
  // the process during its start.
  for (int s : {SIGTERM, SIGUSR1, SIGHUP, SIGCONT}) sigaction(s, &sa, nullptr);
  // A write to a closed pipe then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  VmProcess vm(home, settings, restore, watch);
  return vm.run();
}

}  // namespace vboxsim
