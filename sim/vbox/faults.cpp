#include "sim/vbox/faults.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "sim/vbox/sim_util.h"

namespace vboxsim {

static std::string rules_path(const std::string& home) { return home + "/vbox-sim-faults.txt"; }
static std::string used_path(const std::string& home) { return home + "/vbox-sim-faults.used"; }

static bool split_key(const std::string& line, std::string& key, std::string& rest) {
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos || line[b] == '#') return false;
  size_t e = line.find_first_of(" \t", b);
  key = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  rest.clear();
  if (e != std::string::npos) {
    size_t r = line.find_first_not_of(" \t", e);
    if (r != std::string::npos) rest = line.substr(r);
  }
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
  return true;
}

bool FaultRules::find(const std::string& key, std::string& value) const {
  for (const auto& l : lines) {
    std::string k, rest;
    if (split_key(l, k, rest) && k == key) {
      value = rest;
      return true;
    }
  }
  return false;
}

std::vector<std::string> FaultRules::all(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string k, rest;
    if (split_key(l, k, rest) && k == key) out.push_back(rest);
  }
  return out;
}

FaultRules load_fault_rules(const std::string& home) {
  FaultRules r;
  std::string text;
  if (read_file(rules_path(home), text)) r.lines = split_lines(text);
  return r;
}

bool take_injected_failure(const std::string& home, const std::string& command,
                           const std::string& command_action, InjectedFailure& out) {
  FaultRules rules = load_fault_rules(home);
  // The counts belong to one version of the rules: rewriting the rules file starts afresh.
  std::string rules_text;
  read_file(rules_path(home), rules_text);
  std::string version = "rules " + derived_uuid(rules_text);
  std::map<size_t, long> used;
  std::string used_text;
  if (read_file(used_path(home), used_text) && used_text.rfind(version + "\n", 0) == 0) {
    for (const auto& l : split_lines(used_text.substr(version.size() + 1))) {
      size_t idx = 0;
      long n = 0;
      if (sscanf(l.c_str(), "%zu %ld", &idx, &n) == 2) used[idx] = n;
    }
  }
  bool fail = false, changed = false;
  for (size_t i = 0; i < rules.lines.size(); ++i) {
    std::string k, rest;
    if (!split_key(rules.lines[i], k, rest) || (k != "fail" && k != "fail_after")) continue;
    std::istringstream in(rest);
    std::string cmd, count, code;
    long skip = 0;
    if (k == "fail_after" && !(in >> skip)) continue;
    if (!(in >> cmd >> count >> code)) continue;
    if (cmd != command && cmd != command_action) continue;
    bool always = count == "*";
    long limit = atol(count.c_str());
    long seen = used[i];
    if (!always && seen >= skip + limit) continue;  // spent: no longer counted
    used[i] = seen + 1;
    changed = true;
    if (fail || seen < skip) continue;
    std::string msg;
    std::getline(in, msg);
    size_t b = msg.find_first_not_of(" \t");
    out.code = code;
    out.message = b == std::string::npos ? "" : msg.substr(b);
    fail = true;
  }
  if (changed) {
    std::string text = version + "\n";
    for (const auto& u : used) text += std::to_string(u.first) + " " + std::to_string(u.second) + "\n";
    write_file_atomic(used_path(home), text);
  }
  return fail;
}

}  // namespace vboxsim
