#include "sim/vbox/faults.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "sim/vbox/sim_util.h"

namespace vboxsim {

static std::string rules_path(const std::string& home) { return home + "/vbox-sim-faults.txt"; }
static std::string used_path(const std::string& home) { return home + "/vbox-sim-faults.used"; }

// Splits a line at the first blank after its first word: "  version 7.0.1 " gives key "version"
// and rest "7.0.1". Blank lines and comments return false and leave both outputs untouched.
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

// Text after the number is ignored, so "5s" gives 5. A negative, infinite or NaN value gives the
// fallback, as does text that starts with no number.
double rule_seconds(const std::string& text, double fallback) {
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(v) || v < 0) return fallback;
  return v;
}

// A rule fills just one line, so this is how a version text gets several. Backslashes before other
// characters stay as they are.
static std::string unescape_newlines(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string played_version_text(const FaultRules& rules) {
  std::string v;
  if (rules.find("version", v)) return unescape_newlines(v);
  return "6.1.38r153438";
}

/// The first "A.B.C" of the version text (a warning line may come before it).
static bool version_parts(const FaultRules& rules, int& a, int& b, int& c) {
  for (const auto& line : split_lines(played_version_text(rules)))
    if (sscanf(line.c_str(), "%d.%d.%d", &a, &b, &c) == 3) return true;
  // A partial match such as "7.1" has already overwritten a and b, so all three are set again. The
  // callers ignore the result and rely on these values.
  a = 6, b = 1, c = 38;
  return false;
}

int played_version_major(const FaultRules& rules) {
  int a, b, c;
  version_parts(rules, a, b, c);
  return a;
}

int played_version_minor(const FaultRules& rules) {
  int a, b, c;
  version_parts(rules, a, b, c);
  return b;
}

double lock_release_seconds(const FaultRules& rules) {
  std::string v;
  // The fallback is in milliseconds like the rule's value, so the division fits both: "500" gives
  // 0.5, unreadable text 0.3.
  if (rules.find("lock_release", v)) return rule_seconds(v, kDefaultLockReleaseMs) / 1000;
  return kDefaultLockReleaseMs / 1000;
}

double stretch_seconds(const FaultRules& rules, const std::string& state) {
  double longest = 0;
  for (const auto& v : rules.all("stretch")) {
    std::istringstream in(v);
    std::string name, secs;
    // Several rules for one state do not add up; the longest wins.
    if (in >> name >> secs && name == state) longest = std::max(longest, rule_seconds(secs, 0));
  }
  return longest;
}

/// A counted rule taken apart: "[after K] VERB COMMAND N REST" ("fail_after K ..." is
/// "after K fail ...", "show_state N STATE" counts runs of showvminfo).
struct CountedRule {
  // The count stays text because it may be "*". What rest means depends on the verb: code and
  // message, seconds, "done" or a state.
  std::string verb, command, count, rest;
  long skip = 0;
};

// "after 2 fail startvm 1 0x80BB0007 busy" gives skip 2, verb "fail", command "startvm", count "1"
// and rest "0x80BB0007 busy". Uncounted rules such as "version" return false, so the caller passes
// over them.
static bool parse_counted(const std::string& line, CountedRule& r) {
  std::string k, rest;
  if (!split_key(line, k, rest)) return false;
  std::istringstream in(rest);
  if (k == "after") {
    if (!(in >> r.skip >> k)) return false;
  } else if (k == "fail_after") {
    if (!(in >> r.skip)) return false;
    k = "fail";
  }
  static const char* verbs[] = {"fail", "delay", "hang", "leave_child", "show_state"};
  bool known = false;
  for (const char* v : verbs) known = known || k == v;
  if (!known) return false;
  r.verb = k;
  if (k == "show_state") {
    r.command = "showvminfo";
    if (!(in >> r.count)) return false;
  } else if (!(in >> r.command >> r.count)) {
    return false;
  }
  if (r.count != "*" && r.count.find_first_not_of("0123456789") != std::string::npos) return false;
  std::getline(in, r.rest);
  size_t b = r.rest.find_first_not_of(" \t");
  r.rest = b == std::string::npos ? "" : r.rest.substr(b);
  return true;
}

// Rules apply in file order and can combine: delays add up, the first failure and the first shown
// state win, and the last leave_child wins.
RunFaults take_run_faults(const std::string& home, const std::string& command,
                          const std::string& command_action) {
  RunFaults out;
  FaultRules rules = load_fault_rules(home);
  // The counts belong to one version of the rules: rewriting the rules file starts afresh.
  std::string rules_text;
  read_file(rules_path(home), rules_text);
  std::string version = "rules " + derived_uuid(rules_text);
  // The key is the rule's index in the file, which identifies a rule only while the text stays the
  // same.
  std::map<size_t, long> used;
  std::string used_text;
  if (read_file(used_path(home), used_text) && used_text.rfind(version + "\n", 0) == 0) {
    for (const auto& l : split_lines(used_text.substr(version.size() + 1))) {
      size_t idx = 0;
      long n = 0;
      if (sscanf(l.c_str(), "%zu %ld", &idx, &n) == 2) used[idx] = n;
    }
  }
  bool changed = false;
  for (size_t i = 0; i < rules.lines.size(); ++i) {
    CountedRule r;
    if (!parse_counted(rules.lines[i], r)) continue;
    if (r.command != "*" && r.command != command && r.command != command_action) continue;
    bool always = r.count == "*";
    long limit = atol(r.count.c_str());
    long seen = used[i];
    // With skip 2 and count 1, runs seen 0 and 1 pass, 2 takes effect, and from 3 on the rule is
    // spent.
    if (!always && seen >= r.skip + limit) continue;  // spent: no longer counted
    used[i] = seen + 1;
    changed = true;
    if (seen < r.skip) continue;
    std::istringstream words(r.rest);
    std::string first;
    words >> first;
    if (r.verb == "fail") {
      // The run was counted above, so a later fail rule is used up even when an earlier one has
      // already won.
      if (out.fail || first.empty()) continue;
      std::string msg;
      std::getline(words, msg);
      size_t b = msg.find_first_not_of(" \t");
      out.failure.code = first;
      out.failure.message = b == std::string::npos ? "" : msg.substr(b);
      out.fail = true;
    } else if (r.verb == "delay") {
      out.delay += rule_seconds(first, 0);
    } else if (r.verb == "hang") {
      if (first == "done") out.hang_after_work = true;
      else out.hang = true;
    } else if (r.verb == "leave_child") {
      out.child_seconds = rule_seconds(first, 60);
    } else if (r.verb == "show_state") {
      if (out.shown_state.empty()) out.shown_state = first;
    }
  }
  // Saved before the caller acts on the result, so a run that then hangs or is killed still
  // counts.
  if (changed) {
    std::string text = version + "\n";
    for (const auto& u : used) text += std::to_string(u.first) + " " + std::to_string(u.second) + "\n";
    write_file_atomic(used_path(home), text);
  }
  return out;
}

bool take_injected_failure(const std::string& home, const std::string& command,
                           const std::string& command_action, InjectedFailure& out) {
  // This also uses up a run of matching delay, hang and other counted rules and drops their
  // effects. Calling both functions for one run would count it twice.
  RunFaults f = take_run_faults(home, command, command_action);
  if (f.fail) out = f.failure;
  return f.fail;
}

}  // namespace vboxsim
