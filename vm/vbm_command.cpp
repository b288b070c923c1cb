#include "vm/vbm_command.h"

#include <cstdlib>
#include <cstring>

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

bool VBM_COMMAND::interruptible() const {
  if (kind() == VBM_KIND::QUERY) return true;
  std::vector<std::string> args = arguments();
  return args.size() > 4 && args[2] == "controlvm" && (args[4] == "pause" || args[4] == "resume");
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
