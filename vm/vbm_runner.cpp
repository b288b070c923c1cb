#include "vm/vbm_runner.h"

#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/clock.h"
#include "support/errors.h"
#include "support/log.h"

extern char** environ;

// ---- commands ----------------------------------------------------------------------------

VBM_COMMAND& VBM_COMMAND::text(const std::string& literal) {
  pieces_.push_back(PIECE{true, literal});
  return *this;
}

VBM_COMMAND& VBM_COMMAND::value(const std::string& v) {
  pieces_.push_back(PIECE{false, v});
  return *this;
}

VBM_COMMAND& VBM_COMMAND::value(int v) { return value(std::to_string(v)); }

std::string VBM_COMMAND::command_line() const {
  std::string line = "VBoxManage -q ";
  for (const PIECE& p : pieces_) line += p.text;
  return line;
}

std::vector<std::string> VBM_COMMAND::arguments() const {
  std::vector<std::string> args = {"VBoxManage", "-q"};
  std::string current;
  bool started = false;  // "" in the text is an (empty) argument of its own
  bool quoted = false;
  for (const PIECE& p : pieces_) {
    if (!p.literal) {
      // An empty value outside quotes adds nothing to the line, so it makes no argument.
      current += p.text;
      if (!p.text.empty()) started = true;
      continue;
    }
    for (char c : p.text) {
      if (c == '"') {
        quoted = !quoted;
        started = true;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
        if (started) args.push_back(current);
        current.clear();
        started = false;
      } else {
        current += c;
        started = true;
      }
    }
  }
  if (started) args.push_back(current);
  return args;
}

std::string VBM_COMMAND::subcommand() const {
  std::vector<std::string> args = arguments();
  return args.size() > 2 ? args[2] : std::string();
}

VBM_KIND VBM_COMMAND::kind() const {
  std::vector<std::string> args = arguments();
  const std::string sub = args.size() > 2 ? args[2] : std::string();
  // "snapshot <vm> <action>", "controlvm <vm> <action>"
  const std::string action = args.size() > 4 ? args[4] : std::string();
  if (sub == "--version" || sub == "list" || sub == "showvminfo" || sub == "showhdinfo" ||
      sub == "showmediuminfo" || sub == "debugvm") {
    return VBM_KIND::QUERY;
  }
  if (sub == "snapshot") {
    if (action == "list" || action == "showvminfo") return VBM_KIND::QUERY;
    if (action == "take" || action == "delete" || action == "restore" ||
        action == "restorecurrent") {
      return VBM_KIND::LONG;
    }
    return VBM_KIND::CONFIGURATION;
  }
  if (sub == "startvm" || sub == "clonehd" || sub == "clonemedium" || sub == "clonevm") {
    return VBM_KIND::LONG;
  }
  if (sub == "controlvm" && (action == "savestate" || action == "poweroff")) {
    return VBM_KIND::LONG;
  }
  return VBM_KIND::CONFIGURATION;
}

bool VBM_COMMAND::expects_output() const {
  std::vector<std::string> args = arguments();
  // A restore always says what it restores (and shows its progress): one that prints nothing
  // did nothing.
  if (args.size() > 4 && args[2] == "snapshot" &&
      (args[4] == "restore" || args[4] == "restorecurrent")) {
    return true;
  }
  if (kind() != VBM_KIND::QUERY) return false;
  if (args.size() > 2 && args[2] == "list") {
    // Lists of VMs, media or interfaces may be empty; these three always print something.
    const std::string what = args.size() > 3 ? args[3] : std::string();
    return what == "hostinfo" || what == "systemproperties" || what == "extpacks";
  }
  return true;
}

// ---- deadlines -----------------------------------------------------------------------------

double VBM_DEADLINES::for_kind(VBM_KIND kind) const {
  switch (kind) {
    case VBM_KIND::QUERY:
      return query;
    case VBM_KIND::CONFIGURATION:
      return configuration;
    case VBM_KIND::LONG:
      return long_operation;
  }
  return long_operation;
}

VBM_DEADLINES vbm_deadlines_from_environment() {
  VBM_DEADLINES d;
  const char* text = std::getenv("KELDRUN_VBM_DEADLINES");
  if (!text) return d;
  double* fields[] = {&d.query, &d.configuration, &d.long_operation};
  const char* p = text;
  for (double* field : fields) {
    char* end = nullptr;
    double v = std::strtod(p, &end);
    if (end != p && v > 0 && v < 1e9) *field = v;
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return d;
}

// ---- the child's environment ---------------------------------------------------------------

std::vector<std::string> vbm_child_environment(char** environment, const std::string& locale) {
  std::vector<std::string> env;
  for (char** e = environment; e && *e; ++e) {
    if (std::strncmp(*e, "LANGUAGE=", 9) == 0 || std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.push_back(*e);
  }
  env.push_back("LC_ALL=" + locale);
  return env;
}

const std::string& vbm_locale() {
  static const std::string locale = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
    if (!l) return std::string("C");
    freelocale(l);
    return std::string("C.UTF-8");
  }();
  return locale;
}

namespace {

// Lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// "VBoxManage: error: " (or the Windows program name's form) in front of `line`: the length
// of that prefix, 0 when it has none.
size_t error_prefix(const std::string& line) {
  static const char* const prefixes[] = {"VBoxManage: error:", "VBoxManage.exe: error:"};
  for (const char* p : prefixes) {
    size_t n = std::strlen(p);
    if (line.compare(0, n, p) == 0) return n;
  }
  return 0;
}

// The hexadecimal value in "(0x...)" at `at` (which points at the "("); false when there is
// none.
bool hex_in_parentheses(const std::string& text, size_t at, unsigned int& value) {
  size_t end = text.find(')', at + 1);
  std::string code = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  return std::sscanf(code.c_str(), "%x", &value) == 1;
}

bool only_blanks(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// ---- reading the result --------------------------------------------------------------------

int vbm_error_code(const std::string& error_text) {
  if (error_text.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos)
    return VBOX_RPC_S_SERVER_UNAVAILABLE;
  std::vector<std::string> lines = lines_of(error_text);
  for (const std::string& line : lines) {
    size_t at = line.find("Details: code ");
    if (at == std::string::npos) continue;
    at = line.find("(0x", at);
    unsigned int value = 0;
    if (at != std::string::npos && hex_in_parentheses(line, at, value) && value != 0)
      return (int)value;
  }
  // Other "(0x...)" can come first: "terminated unexpectedly during startup with exit code 0
  // (0x0)" is the VM process's own status. Only a failure code (high bit set) counts.
  for (const std::string& line : lines) {
    if (!error_prefix(line)) continue;
    for (size_t at = line.find("(0x"); at != std::string::npos; at = line.find("(0x", at + 1)) {
      unsigned int value = 0;
      if (hex_in_parentheses(line, at, value) && value >= 0x80000000u) return (int)value;
    }
  }
  return 0;
}

int vbm_read_result(const VBM_OUTPUT& output, bool startvm) {
  bool error_line = false;
  for (const std::string& line : lines_of(output.err)) {
    if (error_prefix(line)) error_line = true;
  }
  bool failed = output.exit_status != 0 || error_line;
  if (startvm && !error_line && output.out.find("has been successfully started") != std::string::npos)
    failed = false;
  if (!failed) return 0;
  int code = vbm_error_code(output.err);
  return code ? code : ERR_VBM_NO_CODE;
}

std::string vbm_error_summary(const std::string& error_text) {
  std::string summary;
  for (const std::string& line : lines_of(error_text)) {
    size_t n = error_prefix(line);
    if (!n) continue;
    std::string rest = line.substr(n);
    size_t first = rest.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    if (!summary.empty()) summary += " / ";
    summary += rest.substr(first);
  }
  if (!summary.empty()) return summary;
  std::string text = error_text;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// ---- classification ------------------------------------------------------------------------

bool vbm_is_service_down(int result) {
  return result == VBOX_CO_E_SERVER_EXEC_FAILURE ||
         result == VBOX_NS_ERROR_FACTORY_NOT_REGISTERED || result == VBOX_NS_ERROR_CALL_FAILED;
}

VBM_TRANSIENT vbm_transient_kind(int result) {
  if (result == VBOX_E_INVALID_OBJECT_STATE_BUSY) return VBM_TRANSIENT::SESSION_LOCK;
  if (vbm_is_service_down(result)) return VBM_TRANSIENT::SERVICE_DOWN;
  if (result == VBOX_E_ACCESSDENIED) return VBM_TRANSIENT::NOT_READY;
  if (result == ERR_VBM_EMPTY_ANSWER) return VBM_TRANSIENT::EMPTY_ANSWER;
  if (result == ERR_TIMEOUT) return VBM_TRANSIENT::TIMED_OUT;
  return VBM_TRANSIENT::NONE;
}

bool vbm_is_busy(int result) {
  VBM_TRANSIENT kind = vbm_transient_kind(result);
  return kind != VBM_TRANSIENT::NONE && kind != VBM_TRANSIENT::TIMED_OUT;
}

// ---- one run, trace, retries ---------------------------------------------------------------

int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_OPTIONS& options,
                 const VBM_COMMAND& command, VBM_OUTPUT& output) {
  VBM_PROCESS_RUN run;
  run.argv = command.arguments();
  run.environment = vbm_child_environment(environ, vbm_locale());
  VBM_KIND kind = command.kind();
  run.deadline = options.deadlines.for_kind(kind);
  if (kind == VBM_KIND::QUERY) run.interrupted = options.interrupted;
  runner.run(run);
  output = run.output;

  switch (run.outcome) {
    case VBM_PROCESS_RUN::NOT_STARTED:
      log_message("vbm_popen popen failed! (%d).", run.error_number);
      output = VBM_OUTPUT();
      return ERR_FOPEN;
    case VBM_PROCESS_RUN::TIMED_OUT:
      log_message("VBoxManage did not end within %g seconds and was stopped: %s", run.deadline,
                  command.command_line().c_str());
      return ERR_TIMEOUT;
    case VBM_PROCESS_RUN::INTERRUPTED:
      log_message("VBoxManage was stopped after %.1f seconds to act on the client's request: %s",
                  run.seconds, command.command_line().c_str());
      return ERR_VBM_INTERRUPTED;
    case VBM_PROCESS_RUN::EXITED:
      break;
  }
  int result = vbm_read_result(output, command.subcommand() == "startvm");
  // A read answers on standard output; an operation may print only its progress.
  if (result == 0 && command.expects_output() &&
      only_blanks(command.kind() == VBM_KIND::QUERY ? output.out : output.both())) {
    result = ERR_VBM_EMPTY_ANSWER;
  }
  return result;
}

int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_COMMAND& command, std::string& output) {
  VBM_OUTPUT full;
  int rc = vbm_run_once(runner, VBM_OPTIONS(), command, full);
  output = full.out;
  return rc;
}

void vbm_write_trace(const std::string& command_line, const std::string& output, int result) {
  FILE* replay = std::fopen("vbox_replay.txt", "a");
  if (replay) {
    std::fprintf(replay, "%s\n", command_line.c_str());
    std::fclose(replay);
  }

  char stamp[256];
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  FILE* trace = std::fopen("vbox_trace.txt", "a");
  if (!trace) return;
  std::fprintf(trace, "%s (%d): ", stamp, (int)getpid());
  std::fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n", command_line.c_str(), result);
  std::fwrite(output.data(), 1, output.size(), trace);
  std::fputc('\n', trace);
  std::fclose(trace);
}

namespace {

// Sleeps `seconds`; a query's wait ends early (false) when the interruption test says so.
bool wait_before_retry(Clock& clock, double seconds, const std::function<bool()>* interrupted) {
  if (!interrupted || !*interrupted) {
    clock.sleep(seconds);
    return true;
  }
  double until = clock.deadline_after(seconds);
  for (;;) {
    if ((*interrupted)()) return false;
    double left = clock.seconds_left(until);
    if (left <= 0) return true;
    clock.sleep(left < 0.25 ? left : 0.25);
  }
}

}  // namespace

int vbm_popen(VBM_PROCESS_RUNNER& runner, Clock& clock, const VBM_OPTIONS& options,
              const VBM_COMMAND& command, VBM_OUTPUT& output, const char* item,
              VBM_POLICY policy) {
  int result = 0;
  int retry_count = 0;
  double retry_delay = 1.0;
  std::string notes;
  bool lock_wait_logged = false;
  const std::string line = command.command_line();
  const bool query = command.kind() == VBM_KIND::QUERY;

  for (;;) {
    result = vbm_run_once(runner, options, command, output);
    if (policy.trace) vbm_write_trace(line, output.both(), result);
    if (result == 0) break;
    // One deadline per call: a hung VBoxManage is not started again and again. An interrupted
    // query leaves at once, so that keldrun can act on what the client asked.
    if (result == ERR_TIMEOUT || result == ERR_VBM_INTERRUPTED) break;

    bool busy = vbm_is_busy(result);
    if (result == VBOX_E_INVALID_OBJECT_STATE_BUSY) {
      if (notes.find("Another VirtualBox management") == std::string::npos) {
        notes += "Another VirtualBox management application has locked the session for\n";
        notes += "this VM. CIRRO cannot properly monitor this VM\n";
        notes += "and so this job will be aborted.\n\n";
      }
    }
    if (vbm_is_service_down(result)) {
      if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
        notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
        notes += "be reinstalled.\n\n";
      }
    }
    if (busy && retry_count) retry_delay *= 2;
    if (!policy.retry_all && !busy) break;

    // Right after a stop VirtualBox may keep the VM's session lock for a while: a command that
    // needs the lock waits it out.
    bool lock_wait = result == VBOX_E_INVALID_OBJECT_STATE_BUSY && !query &&
                     options.lock_wait_until > 0 && !clock.deadline_passed(options.lock_wait_until);
    if (retry_count > 4 && !lock_wait) break;
    if (retry_count > 4 && !lock_wait_logged) {
      log_message("The VM's session is still locked; waiting up to %d more seconds for "
                  "VirtualBox to release it.",
                  (int)(clock.seconds_left(options.lock_wait_until) + 0.5));
      lock_wait_logged = true;
    }
    if (retry_delay > 16) retry_delay = 16;
    ++retry_count;
    if (!wait_before_retry(clock, retry_delay, query ? &options.interrupted : nullptr)) {
      result = ERR_VBM_INTERRUPTED;
      break;
    }
  }

  output.notes = notes;
  if (result != 0 && policy.report_failure) vbm_log_failure(item, result, command, output);
  return result;
}

void vbm_log_failure(const char* item, int result, const VBM_COMMAND& command,
                     const VBM_OUTPUT& output) {
  std::string shown = output.err.empty() ? output.out : output.err;
  if (!output.notes.empty()) {
    shown += "\nNotes:\n\n";
    shown += output.notes;
  }
  log_message("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
              command.command_line().c_str(), shown.c_str());
}

int vbm_popen(VBM_PROCESS_RUNNER& runner, Clock& clock, const VBM_COMMAND& command,
              std::string& output, const char* item, VBM_POLICY policy) {
  VBM_OUTPUT full;
  int rc = vbm_popen(runner, clock, VBM_OPTIONS(), command, full, item, policy);
  output = full.out;
  return rc;
}
