#include "vm/vbm_command.h"

#include <cstdlib>
#include <cstring>

// ---- commands ----------------------------------------------------------------------------

VBM_COMMAND& VBM_COMMAND::words(const char* fixed) {
  const char* p = fixed;
  while (*p) {
    while (*p == ' ') ++p;
    const char* begin = p;
    while (*p && *p != ' ') ++p;
    if (p > begin) args_.push_back(VBM_ARG{std::string(begin, p), false});
  }
  return *this;
}

VBM_COMMAND& VBM_COMMAND::arg(const std::string& text) {
  args_.push_back(VBM_ARG{text, false});
  return *this;
}

VBM_COMMAND& VBM_COMMAND::quoted(const std::string& text) {
  args_.push_back(VBM_ARG{text, true});
  return *this;
}

VBM_COMMAND& VBM_COMMAND::append(const VBM_COMMAND& more) {
  args_.insert(args_.end(), more.args_.begin(), more.args_.end());
  blank_at_end_ = more.blank_at_end_;
  return *this;
}

std::string VBM_COMMAND::command_line() const {
  std::string line = "VBoxManage -q";
  for (const VBM_ARG& a : args_) {
    line += ' ';
    if (a.quoted) line += '"';
    line += a.text;
    if (a.quoted) line += '"';
  }
  if (blank_at_end_) line += ' ';
  return line;
}

std::vector<std::string> VBM_COMMAND::arguments() const {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  for (const VBM_ARG& a : args_) argv.push_back(a.text);
  return argv;
}

std::string VBM_COMMAND::word(size_t index) const {
  return index < args_.size() ? args_[index].text : std::string();
}

bool VBM_COMMAND::interruptible() const {
  if (kind() == VBM_KIND::QUERY) return true;
  return word(0) == "controlvm" && (word(2) == "pause" || word(2) == "resume");
}

VBM_KIND VBM_COMMAND::kind() const {
  const std::string sub = word(0);
  // "snapshot <vm> <action>", "controlvm <vm> <action>"
  const std::string action = word(2);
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
  // A restore always says what it restores (and shows its progress): one that prints nothing
  // did nothing.
  if (word(0) == "snapshot" && (word(2) == "restore" || word(2) == "restorecurrent")) {
    return true;
  }
  if (kind() != VBM_KIND::QUERY) return false;
  if (word(0) == "list") {
    // Lists of VMs, media or interfaces may be empty; these three always print something.
    const std::string what = word(1);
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
