#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "sim/vbox/call_record.h"
#include "sim/vbox/vbm_commands.h"
#include "sim/vbox/vbm_locale.h"

extern char** environ;

namespace vboxsim {

/// The word that fault rules may name after the subcommand ("controlvm.pause").
static std::string action_of(const std::vector<std::string>& a) {
  if (a.empty()) return "";
  const std::string& cmd = a[0];
  if (cmd == "list" || cmd == "closemedium" || cmd == "sharedfolder")
    return a.size() > 1 ? cmd + "." + a[1] : cmd;
  if (cmd == "controlvm" || cmd == "snapshot" || cmd == "bandwidthctl" || cmd == "debugvm")
    return a.size() > 2 ? cmd + "." + a[2] : cmd;
  return cmd;
}

/// The environment as the call record keeps it: values only of the variables that say how
/// VirtualBox speaks and where it lives, the bare name of every other.
static std::vector<std::string> recorded_environment(const std::vector<std::string>& env) {
  static const char* kept[] = {"LANG", "LANGUAGE", "PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "TZ"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    bool keep = name.rfind("LC_", 0) == 0 || name.rfind("VBOX_", 0) == 0;
    for (const char* k : kept) keep = keep || name == k;
    out.push_back(keep ? e : name);
  }
  return out;
}

/// Sleeps `seconds`, or less when the test run named by VBOX_SIM_WATCH_PID is gone (so that no
/// stand-in outlives the tests that made it wait).
static void sleep_watching(double seconds) {
  const char* w = getenv("VBOX_SIM_WATCH_PID");
  long watch = w && *w ? atol(w) : 0;
  double end = wall_seconds() + seconds;
  for (;;) {
    double left = end - wall_seconds();
    if (left <= 0) return;
    if (watch > 0 && !process_alive(watch)) return;
    sleep_seconds(left < 0.2 ? left : 0.2);
  }
}

/// A call that never answers: it waits until it is killed (at most two hours, and not longer
/// than the test run that watches it).
[[noreturn]] static void hang_until_killed(Ctx& c) {
  fflush(c.out);
  fflush(c.err);
  sleep_watching(7200);
  _exit(EXIT_FAIL);
}

/// A child that keeps the standard output and error of this call open for `seconds` after the
/// call itself has ended (as a service started by the first call can).
static void leave_child_holding_output(Ctx& c, double seconds) {
  fflush(c.out);
  fflush(c.err);
  pid_t child = fork();
  if (child != 0) return;
  setsid();
  long maxfd = sysconf(_SC_OPEN_MAX);
  if (maxfd < 0 || maxfd > 4096) maxfd = 4096;
  for (long fd = 3; fd < maxfd; ++fd) close((int)fd);
  sleep_watching(seconds);
  _exit(0);
}

static int dispatch(Ctx& c, bool quiet, bool home_usable, HomeLock& lock) {
  std::string cmd = c.arg(0);
  if (cmd == "-v" || cmd == "-version" || cmd == "--version") cmd = "--version";
  // The version is printed before VirtualBox's service is reached; everything else needs it.
  if (!home_usable && cmd != "--version") {
    fprintf(c.err, "VBoxManage: error: Failed to initialize COM because the global settings "
                   "directory '%s' is not accessible!\n", c.home.c_str());
    return EXIT_FAIL;
  }
  if (home_usable) c.faults = take_run_faults(c.home, cmd, action_of(c.args));
  if (c.faults.delay > 0 || c.faults.hang) {
    lock.unlock();
    if (c.faults.hang) hang_until_killed(c);
    sleep_watching(c.faults.delay);
    lock.relock();
  }
  bool ok_exit_1 = c.faults.fail && c.faults.failure.code == "ok_exit_1";
  if (c.faults.fail && !ok_exit_1) return print_injected_failure(c, c.faults.failure);

  if (cmd == "--version") {
    std::string v = version_text(c);
    fputs(v.c_str(), c.out);
    if (v.empty() || v.back() != '\n') fputs("\n", c.out);
    return ok_exit_1 ? EXIT_FAIL : EXIT_OK;
  }
  if (!quiet)
    fprintf(c.out,
            "Oracle VM VirtualBox Command Line Management Interface Version %s\n"
            "(C) 2005-2022 Oracle Corporation\nAll rights reserved.\n\n",
            version_numbers(c).c_str());
  if (cmd.empty()) return syntax_error(c, "No command given");
  // VirtualBox 7.0.8 under the C locale answered some queries with nothing at all.
  if (version_numbers(c) == "7.0.8" && is_c_locale(message_locale(c.env)) &&
      (cmd == "showvminfo" || action_of(c.args) == "list.systemproperties"))
    return EXIT_OK;

  State st(c.home);
  st.load();
  c.st = &st;
  static const std::map<std::string, int (*)(Ctx&)> handlers = {
      {"list", cmd_list},           {"showvminfo", cmd_showvminfo},
      {"showhdinfo", cmd_showhdinfo}, {"showmediuminfo", cmd_showhdinfo},
      {"createvm", cmd_createvm},   {"registervm", cmd_registervm},
      {"unregistervm", cmd_unregistervm}, {"closemedium", cmd_closemedium},
      {"createmedium", cmd_createmedium},
      {"modifyvm", cmd_modifyvm},   {"storagectl", cmd_storagectl},
      {"storageattach", cmd_storageattach}, {"bandwidthctl", cmd_bandwidthctl},
      {"sharedfolder", cmd_sharedfolder}, {"startvm", cmd_startvm},
      {"controlvm", cmd_controlvm}, {"debugvm", cmd_debugvm},
      {"snapshot", cmd_snapshot}};
  auto it = handlers.find(cmd);
  if (it == handlers.end()) return syntax_error(c, "Invalid command '" + cmd + "'");
  int rc = it->second(c);
  return ok_exit_1 ? EXIT_FAIL : rc;
}

// The "call_cost CPU_MS WALL_MS" rule: CPU spent first (without the home lock, as a real
// run's client start-up is its own), then a wait until the run has lasted WALL_MS.
static void spend_call_cost(const FaultRules& rules) {
  std::string value;
  if (!rules.find("call_cost", value)) return;
  double cpu_ms = 0, wall_ms = 0;
  if (sscanf(value.c_str(), "%lf %lf", &cpu_ms, &wall_ms) < 1) return;
  auto seconds = [](clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
  };
  double wall_start = seconds(CLOCK_MONOTONIC);
  double cpu_start = seconds(CLOCK_PROCESS_CPUTIME_ID);
  volatile unsigned long spin = 0;
  while (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start < cpu_ms / 1000) {
    for (int i = 0; i < 10000; ++i) spin = spin + (unsigned long)i;
  }
  double left = wall_ms / 1000 - (seconds(CLOCK_MONOTONIC) - wall_start);
  if (left > 0) usleep((useconds_t)(left * 1e6));
}

int run_vboxmanage(const std::vector<std::string>& argv, const std::string& tool_dir, FILE* out,
                   FILE* err) {
  Ctx c;
  c.home = absolute_path(vbox_home());
  c.tool_dir = tool_dir;
  c.out = out;
  c.err = err;
  for (char** e = environ; e && *e; ++e) c.env.push_back(*e);
  make_dirs(c.home);
  bool home_usable = is_directory(c.home) && access(c.home.c_str(), W_OK | X_OK) == 0;
  if (home_usable) {
    append_file(call_record_path(c.home), encode_call(argv) + "\n");
    std::vector<std::string> line = {std::to_string(argv.size())};
    line.insert(line.end(), argv.begin(), argv.end());
    for (const auto& e : recorded_environment(c.env)) line.push_back(e);
    append_file(call_environment_path(c.home), encode_call(line) + "\n");
  }

  bool quiet = false;
  size_t i = 0;
  while (i < argv.size() && (argv[i] == "-q" || argv[i] == "--nologo" || argv[i] == "-nologo")) {
    quiet = true;
    ++i;
  }
  c.args.assign(argv.begin() + (long)i, argv.end());
  c.rules = load_fault_rules(c.home);
  spend_call_cost(c.rules);
  if (version_major(c) >= 7) c.lang = message_language(c.env);
  if (c.rules.has("kernel_warning")) fputs(kernel_module_warning().c_str(), c.out);

  HomeLock lock(c.home);
  c.lock = &lock;
  int rc = dispatch(c, quiet, home_usable, lock);
  lock.unlock();
  if (c.faults.hang_after_work) hang_until_killed(c);
  if (c.faults.child_seconds >= 0) leave_child_holding_output(c, c.faults.child_seconds);
  return rc;
}

}  // namespace vboxsim
