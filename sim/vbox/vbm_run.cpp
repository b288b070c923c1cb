// Run control: startvm, controlvm, debugvm. The VM process is started detached (its own
// session, not a child of the caller) and is told what to do with signals:
//   SIGSTOP / SIGCONT  pause and resume
//   SIGTERM            power off
//   SIGUSR1            save the state and end
//   SIGHUP             ACPI power button (the guest shuts down)
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/vbox/call_record.h"
#include "sim/vbox/machine_states.h"
#include "sim/vbox/vbm_commands.h"

namespace vboxsim {

// Writes one key and value per line, the form decode_guest_state reads back. Progress gets 17
// significant digits so that the double survives the round trip exactly; guest time keeps
// microseconds and the byte counters are whole numbers. The startup line is written only when
// there is such data, which is how the decoder tells the two cases apart.
std::string encode_guest_state(const GuestState& g) {
  char buf[64];
  std::string out;
  snprintf(buf, sizeof buf, "%.6f", g.guest_time);
  out += encode_call({"guest_time", buf}) + "\n";
  out += encode_call({"next_event", std::to_string(g.next_event)}) + "\n";
  snprintf(buf, sizeof buf, "%.17g", g.progress);
  out += encode_call({"progress", buf}) + "\n";
  if (g.has_startup_data) out += encode_call({"startup", g.startup_data}) + "\n";
  snprintf(buf, sizeof buf, "%.0f", g.tx);
  out += encode_call({"tx", buf}) + "\n";
  snprintf(buf, sizeof buf, "%.0f", g.rx);
  out += encode_call({"rx", buf}) + "\n";
  return out;
}

// Lines may come in any order. Broken lines, lines with fewer than two fields and unknown keys are
// skipped, and a missing key keeps its default, so an empty text gives a default GuestState. When
// a key is repeated, the last one counts.
GuestState decode_guest_state(const std::string& text) {
  GuestState g;
  for (const auto& line : split_lines(text)) {
    std::vector<std::string> f;
    if (!decode_call(line, f) || f.size() < 2) continue;
    if (f[0] == "guest_time") g.guest_time = atof(f[1].c_str());
    else if (f[0] == "next_event") g.next_event = (size_t)atol(f[1].c_str());
    else if (f[0] == "progress") g.progress = atof(f[1].c_str());
    else if (f[0] == "startup") { g.startup_data = f[1]; g.has_startup_data = true; }
    else if (f[0] == "tx") g.tx = atof(f[1].c_str());
    else if (f[0] == "rx") g.rx = atof(f[1].c_str());
  }
  return g;
}

static std::string saved_state_path(const Machine& m) { return m.folder() + "/Snapshots/current.sav"; }

/// Starts the VM process in its own session; the intermediate child reports its pid.
static long spawn_detached(const std::string& exe, const std::vector<std::string>& args) {
  // Forks twice: the first child opens a new session, starts the VM process and exits, so the
  // caller has only that short-lived child to wait for. The pid of the second fork is known only
  // in the child, hence the pipe.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (child == 0) {
    close(fds[0]);
    // Comes before the second fork so that the VM process inherits a session without a terminal. A
    // Ctrl+C or hangup at the caller's terminal then does not reach it.
    setsid();
    pid_t vm = fork();
    if (vm == 0) {
      // If the VM process kept the caller's streams, a program reading this tool's output through
      // a pipe would see no end of file until the VM ended.
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      long maxfd = sysconf(_SC_OPEN_MAX);
      // sysconf gives -1 for "no limit" and can give very large numbers; the cap keeps the closing
      // loop short.
      if (maxfd < 0 || maxfd > 4096) maxfd = 4096;
      for (long fd = 3; fd < maxfd; ++fd) close((int)fd);
      // An ignored signal stays ignored across execv, as under nohup. SIGHUP is the VM's power
      // button, so its default handling is restored first.
      signal(SIGHUP, SIG_DFL);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(exe.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      // Reached only when execv fails. _exit leaves the stdio buffers copied from the caller
      // unflushed, so their text is not printed twice. The caller already holds a valid pid by
      // then, and cmd_startvm notices the failure as a process that ended without reporting.
      _exit(127);
    }
    // A failed second fork sends -1 through the pipe, which cmd_startvm treats like any pid that
    // is not positive.
    long p = vm;
    ssize_t n = write(fds[1], &p, sizeof p);
    (void)n;
    _exit(0);
  }
  // The caller's write end must be closed before the read. Otherwise a child that died without
  // writing would leave the read waiting for good instead of returning 0 bytes, which becomes -1.
  close(fds[1]);
  long pid = -1;
  if (read(fds[0], &pid, sizeof pid) != (ssize_t)sizeof pid) pid = -1;
  close(fds[0]);
  int status;
  // Collects the intermediate child so that no zombie stays; a signal that interrupts the wait
  // only repeats it.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

static void sleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

int cmd_startvm(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  OptionReader r(c.args, 2);
  while (!r.done()) {
    std::string o = r.next(), v;
    if (o != "--type" && o != "-E" && o != "--putenv")
      return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    if (o == "--type" && v != "headless" && v != "gui" && v != "sdl" && v != "separate")
      return syntax_error(c, "Invalid session type '" + v + "'");
  }
  Machine* m = c.st->find_machine(c.arg(1));
  if (!m)
    return com_error(c, "Could not find a registered machine named '" + c.arg(1) + "'",
                     VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                     "FindMachine(Bstr(pszVM).raw(), machine.asOutParam())", 595,
                     "VBoxManageMisc.cpp");
  c.st->refresh_runtime(*m);
  // This also refuses a start shortly after a power-off, until the lock release delay set by
  // stop_process has passed.
  if (session_locked(*m))
    return com_error(c, "The machine '" + m->name +
                            "' is already locked by a session (or being locked or unlocked)",
                     VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                     "LaunchVMProcess(a->session, sessionType.raw(), "
                     "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                     881, "VBoxManageMisc.cpp");
  // A non-empty `restore` decides three things below: the --restore argument, the state
  // "restoring" instead of "starting", and the removal of the file after a successful start.
  std::string restore = m->state == "saved" || m->state == "aborted-saved" ? m->state_file : "";
  // Old "started" or "failed" files would be taken for the answer of the new process, so the
  // folder is emptied. This must follow the lock check, because a live VM uses the same folder.
  remove_tree(m->run_dir());
  make_dirs(m->run_dir());
  make_dirs(m->folder() + "/Logs");
  std::vector<std::string> args = {"--home", c.home, "--machine", m->settings_file};
  if (!restore.empty()) {
    args.push_back("--restore");
    args.push_back(restore);
  }
  // A test run names itself here, so that its VMs end with it even when it is killed.
  const char* watch = getenv("VBOX_SIM_WATCH_PID");
  // Only a plain number of at most 11 digits is passed on: "12345" is accepted, while "-1" and
  // "12a" are ignored without an error.
  if (watch && *watch && strspn(watch, "0123456789") == strlen(watch) && strlen(watch) < 12) {
    args.push_back("--watch");
    args.push_back(watch);
  }
  long pid = spawn_detached(c.tool_dir + "/vbox-sim-vm", args);
  if (pid <= 0)
    return com_error(c, "Failed to start the VM process", NS_ERROR_FAILURE, "MachineWrap",
                     "IMachine", "LaunchVMProcess(a->session, sessionType.raw(), "
                     "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                     881, "VBoxManageMisc.cpp");
  std::string uuid = m->uuid, name = m->name;
  svc_log(c.home, "", "Launched VM: " + std::to_string(pid) + " for machine '" + name + "' {" + uuid + "}");
  m->state = restore.empty() ? "starting" : "restoring";
  m->pid = pid;
  m->start_wall = wall_seconds();
  m->state_time = utc_time_text();
  // Saved with the pid before the lock is dropped, so that other runs see a machine that is
  // starting and refuse a second start.
  save_machine(*m);
  print_out_line(c, "Waiting for VM \"" + name + "\" to power on...");
  // Shows the line while the wait goes on, even when the output is a buffered pipe.
  fflush(c.out);
  std::string started = m->run_dir() + "/started", failed = m->run_dir() + "/failed";
  c.lock->unlock();
  // A loaded machine can take a while to start the process; one that has not reported within
  // 30 s (and the stretch of its start) is ended, so that no VM runs on that nobody knows of.
  bool ok = false;
  double stretch = stretch_seconds(c.rules, m->state);
  // 1500 rounds of 20 ms are the 30 s; each second of stretch adds 50 rounds. A stretch of 2 s
  // gives 1600 rounds, or 32 s.
  for (long i = 0; i < 1500 + (long)(stretch * 50); ++i) {
    if (file_exists(started)) { ok = true; break; }
    if (!process_alive(pid) || file_exists(failed)) break;
    sleep_ms(20);
  }
  // The process may write its report and end between the two tests of one round, so the file is
  // looked for once more before the start counts as failed.
  ok = ok || file_exists(started);
  if (!ok && process_alive(pid)) {
    kill((pid_t)pid, SIGKILL);
    kill((pid_t)pid, SIGCONT);
  }
  m = reload_machine(c, uuid);
  if (!m) return machine_not_found(c, name, "VBoxManageMisc.cpp", 881);
  if (ok) {
    std::string text;
    read_file(started, text);
    double wall = 0;
    long reported = 0;
    // The VM process reports its pid and its own start time. That time replaces the estimate made
    // above, since the VBox.log stamps count from it; a report that cannot be read leaves the
    // estimate.
    if (sscanf(text.c_str(), "%ld %lf", &reported, &wall) == 2 && wall > 0) m->start_wall = wall;
    // The lock was free during the wait, so another command may have moved the machine on. Only a
    // state that is still transitional is changed.
    if (m->state == "starting" || m->state == "restoring") {
      m->state = "running";
      m->state_time = utc_time_text();
    }
    if (!restore.empty()) {
      // The saved state is used up only once the VM runs. A failed restore keeps the file and
      // state_file, so it can be tried again.
      unlink(restore.c_str());
      m->state_file.clear();
    }
    save_machine(*m);
    print_out_line(c, "VM \"" + name + "\" has been successfully started.");
    return EXIT_OK;
  }
  std::string why;
  // The "failed" file separates a VM process that refused to power up and said why from one that
  // just died. The first goes back to "saved" or "poweroff", the second is left to mark_vm_died.
  bool power_up_failed = read_file(failed, why);
  if (m->state == "starting" || m->state == "restoring") {
    if (power_up_failed) {
      m->state = m->state == "restoring" ? "saved" : "poweroff";
      m->pid = 0;
      m->state_time = utc_time_text();
    } else {
      mark_vm_died(*m, c.rules);
    }
    save_machine(*m);
  }
  if (power_up_failed) {
    for (const auto& line : split_lines(why)) print_error_line(c, line);
    fprintf(c.err, "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                   "ConsoleWrap, interface IConsole\n");
    return EXIT_FAIL;
  }
  // The VM process is not a child of this run, so its real exit status cannot be collected; the
  // report names 1.
  return launch_failed(c, name, 1);
}

/// Ends the VM process with `sig` and waits (without the lock) until it is gone.
static Machine* stop_process(Ctx& c, Machine* m, int sig, const char* transient) {
  // Both values are copied because the record is read anew after the wait, when m no longer
  // serves.
  long pid = m->pid;
  std::string uuid = m->uuid;
  m->state = transient;
  m->state_time = utc_time_text();
  save_machine(*m);
  c.lock->unlock();
  // The VM process itself lets the stop take its stretch: the stop goes on when this run is
  // killed, as a real one belongs to VirtualBox's service.
  kill((pid_t)pid, sig);
  // A paused VM is held by SIGSTOP and would not act on `sig` until continued. Sending `sig` first
  // means it is already pending when the process wakes up.
  kill((pid_t)pid, SIGCONT);
  double stretch = stretch_seconds(c.rules, transient);
  // Waits 10 s plus the stretch in steps of 10 ms, so a stretch of 1.5 s gives 1150 rounds. A
  // process still alive after that is killed and gets up to 2 s more to vanish.
  for (long i = 0; i < 1000 + (long)(stretch * 100) && process_alive(pid); ++i) sleep_ms(10);
  if (process_alive(pid)) {
    kill((pid_t)pid, SIGKILL);
    for (int i = 0; i < 200 && process_alive(pid); ++i) sleep_ms(10);
  }
  char reaped[128];
  snprintf(reaped, sizeof reaped, "Reaper: Pid %ld (%lx) exited normally: 0 (0x0)", pid,
           (unsigned long)pid);
  svc_log(c.home, "Watcher", reaped);
  svc_log(c.home, "", "Saving settings file \"" + m->settings_file + "\" with version \"1.16-linux\"");
  // The record comes back with the home lock held but not saved: unlock_wall is set only in
  // memory, and the caller must still fill in the final state and pid and save. Null means the
  // machine was removed meanwhile.
  Machine* after = reload_machine(c, uuid);
  // The session is unlocked a moment after the process is gone.
  if (after) after->unlock_wall = wall_seconds() + lock_release_seconds(c.rules);
  return after;
}

int cmd_controlvm(Ctx& c) {
  if (c.arg(1).empty() || c.arg(2).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageControlVM.cpp", 240);
  if (!m) return EXIT_FAIL;
  const std::string& action = c.arg(2);
  static const char* known[] = {"pause", "resume", "poweroff", "savestate", "acpipowerbutton",
                                "cpuexecutioncap", "setlinkstate1", "natpf1", "reset"};
  // The action is checked before the machine's state, so a mistyped action is a usage error
  // (status 2) even for a machine that is off, while a known one gives "not currently running"
  // (status 1). A new action needs an entry in this list as well as a branch below.
  bool is_known = false;
  for (const char* k : known) is_known = is_known || action == k;
  if (!is_known) return syntax_error(c, "Invalid parameter '" + action + "'");
  if (!machine_is_live(*m)) return not_running(c, *m, false);
  if (action == "pause") {
    if (m->state != "running") return invalid_vm_state(c, m->state, "Running, Teleporting or LiveSnapshotting", "Pause()", 470);
    vm_state_lines(*m, {"RUNNING", "SUSPENDING", "SUSPENDED"});
    vm_log_line(*m, "Console: Machine state changed to 'Paused'");
    // The process is only frozen and keeps its pid, so a paused machine still counts as live and
    // can be resumed, saved or powered off.
    kill((pid_t)m->pid, SIGSTOP);
    m->state = "paused";
    m->state_time = utc_time_text();
  } else if (action == "resume") {
    if (m->state != "paused") return invalid_vm_state(c, m->state, "Paused", "Resume()", 478);
    kill((pid_t)m->pid, SIGCONT);
    vm_state_lines(*m, {"SUSPENDED", "RESUMING", "RUNNING"});
    vm_log_line(*m, "Console: Machine state changed to 'Running'");
    m->state = "running";
    m->state_time = utc_time_text();
  } else if (action == "poweroff" || action == "savestate") {
    bool save = action == "savestate";
    // Saving needs a running or paused machine; a power-off is taken in any live state.
    if (save && m->state != "running" && m->state != "paused")
      return com_error(c, "Cannot save the execution state as the machine is not running or paused "
                          "(machine state: " + std::string(find_machine_state(m->state)->log_name) + ")",
                       VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole",
                       "SaveState(progress.asOutParam())", 566, "VBoxManageControlVM.cpp");
    std::string sav = saved_state_path(*m);
    // Whether the file exists after the stop is the only sign that the save worked, so an older
    // one must go first. If none was written, the machine ends as "aborted" instead of "saved".
    if (save) unlink(sav.c_str());
    m = stop_process(c, m, save ? SIGUSR1 : SIGTERM, save ? "saving" : "stopping");
    if (!m) return EXIT_FAIL;
    m->pid = 0;
    m->state_time = utc_time_text();
    if (save && file_exists(sav)) {
      m->state = "saved";
      m->state_file = sav;
    } else {
      m->state = save ? "aborted" : "poweroff";
    }
    print_progress(c);
  } else if (action == "acpipowerbutton") {
    if (m->state == "gurumeditation")
      return invalid_vm_state(c, m->state, "Running, Teleporting or LiveSnapshotting", "PowerButton()", 523);
    // The button only asks the guest to shut down, so the command returns at once and leaves the
    // record as it is.
    kill((pid_t)m->pid, SIGHUP);
    return EXIT_OK;
  } else if (action == "reset") {
    if (m->state == "running") vm_state_lines(*m, {"RUNNING", "RESETTING", "RUNNING"});
    return EXIT_OK;
  } else if (action == "cpuexecutioncap") {
    char* end = nullptr;
    // The test of *end refuses trailing text: "50" is accepted, "50%" is not, and neither are 0
    // and 101.
    long n = strtol(c.arg(3).c_str(), &end, 10);
    if (c.arg(3).empty() || *end || n < 1 || n > 100)
      return syntax_error(c, "Invalid CPU execution cap value '" + c.arg(3) + "'");
    m->settings.props["cpuexecutioncap"] = std::to_string(n);
  } else if (action == "setlinkstate1") {
    if (c.arg(3) != "on" && c.arg(3) != "off")
      return syntax_error(c, "Invalid link state '" + c.arg(3) + "'");
    m->settings.props["cableconnected1"] = c.arg(3);
  } else if (action == "natpf1") {
    auto& rules = m->settings.natpf;
    if (c.arg(3) == "delete") {
      std::string name = c.arg(4);
      // A rule's name is the text before its first comma, so "delete ssh" removes
      // "ssh,tcp,,2222,,22". A name that matches nothing changes nothing and is no error.
      rules.erase(std::remove_if(rules.begin(), rules.end(),
                                 [&](const std::string& x) { return x.substr(0, x.find(',')) == name; }),
                  rules.end());
    } else {
      if (c.arg(3).empty()) return syntax_error(c, "Missing argument to 'natpf1'");
      rules.push_back(c.arg(3));
    }
  }
  save_machine(*m);
  return EXIT_OK;
}

int cmd_debugvm(Ctx& c) {
  if (c.arg(1).empty() || c.arg(2).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageDebugVM.cpp", 1107);
  if (!m) return EXIT_FAIL;
  if (c.arg(2) != "statistics") return syntax_error(c, "Invalid parameter '" + c.arg(2) + "'");
  std::string pattern;
  OptionReader r(c.args, 3);
  while (!r.done()) {
    std::string o = r.next(), v;
    if (o == "--reset" || o == "--descriptions" || o == "-r" || o == "-d") continue;
    if (o != "--pattern" && o != "-p") return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    pattern = v;
  }
  if (!machine_is_live(*m)) return not_running(c, *m, true);
  std::string text;
  // live.state has the form written by encode_guest_state. When nothing can be read, the counters
  // show GuestState's defaults.
  read_file(m->run_dir() + "/live.state", text);
  GuestState g = decode_guest_state(text);
  struct Counter { const char* name; double value; };
  std::vector<Counter> counters;
  // Each byte count appears under two names, one of the device and one of the adapter. Without a
  // first network card the Statistics element stays empty.
  if (m->settings.prop("nic1", "nat") != "none") {
    counters = {{"/Devices/e1000#0/ReceiveBytes", g.rx}, {"/Devices/e1000#0/TransmitBytes", g.tx},
                {"/Public/NetAdapter/0/BytesReceived", g.rx},
                {"/Public/NetAdapter/0/BytesTransmitted", g.tx}};
  }
  fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n", c.out);
  for (const auto& k : counters) {
    if (!pattern.empty() && fnmatch(pattern.c_str(), k.name, 0) != 0) continue;
    fprintf(c.out, "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", k.value, k.name);
  }
  fputs("</Statistics>\n", c.out);
  return EXIT_OK;
}

}  // namespace vboxsim
