/*
 * Turns scenario text into a GuestScenario in one pass. Each line is split at blanks and its first
 * word picks the branch: settings overwrite a field of the result, while events are checked
 * against a table of actions and appended. The events are put in time order only after the last
 * line has passed. The first bad line ends the parse, so after -1 the result holds whatever was
 * read up to there, with its events still unsorted.
 */
#include "sim/vbox/guest_scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vboxsim {

std::string unescape_scenario_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash before any other character, or at the very end, is kept as it stands. Consuming
    // both characters of a pair matters: two backslashes followed by "n" give one backslash and an
    // "n", not a line feed.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

static bool parse_number(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = strtod(s.c_str(), &end);
  // The whole word must be consumed, so "5x" fails. v may be overwritten even when the result is
  // false.
  return end && *end == '\0' && std::isfinite(v);  // "nan" and "inf" are no times or rates
}

/// The text after the first `skip` words of `line`.
static std::string rest_after(const std::string& line, int skip) {
  // p moves from the start of a word to the blank behind it, once per skipped word. For "at 3
  // guestlog 50% of the work" and skip 3 it stops at index 13, and the text from "50%" on is
  // returned with its inner blanks intact.
  size_t p = 0;
  for (int i = 0; i < skip; ++i) {
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos) return "";
    p = line.find_first_of(" \t", p);
    if (p == std::string::npos) return "";
  }
  p = line.find_first_not_of(" \t", p);
  return p == std::string::npos ? "" : line.substr(p);
}

int parse_guest_scenario(const std::string& text, GuestScenario& out, std::string& error) {
  out = GuestScenario();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto bad = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return -1;
  };
  while (std::getline(in, line)) {
    ++number;
    // The word split would drop a carriage return, but rest_after() only knows blanks and tabs and
    // would leave it in the event's text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "file") {
      if (w.size() != 3) return bad("file needs a kind and a name");
      if (w[1] == "progress") out.progress_file = w[2];
      else if (w[1] == "completion") out.completion_file = w[2];
      else if (w[1] == "temporary_exit") out.temporary_exit_file = w[2];
      else return bad("unknown file kind '" + w[1] + "'");
    } else if (w[0] == "net_rate") {
      if (w.size() != 3 || !parse_number(w[1], out.tx_rate) || !parse_number(w[2], out.rx_rate) ||
          out.tx_rate < 0 || out.rx_rate < 0)
        return bad("net_rate needs two numbers of zero or more");
    } else if (w[0] == "cpu_load") {
      if (w.size() != 2 || !parse_number(w[1], out.cpu_load) || out.cpu_load < 0 || out.cpu_load > 1)
        return bad("cpu_load needs a fraction from 0 to 1");
    } else if (w[0] == "at") {
      GuestEvent e;
      if (w.size() < 3 || !parse_number(w[1], e.at) || e.at < 0) return bad("at needs a time and an action");
      e.action = w[2];
      e.words.assign(w.begin() + 3, w.end());
      // Taken from the raw line because joining the words would lose repeated blanks. Escapes are
      // resolved here only; e.words keeps them as written.
      e.text = unescape_scenario_text(rest_after(line, 3));
      struct Need { const char* action; size_t min_words; };
      static const Need needs[] = {{"progress", 1}, {"trickle", 1}, {"upload", 1}, {"write", 1},
                                   {"complete", 1}, {"temporary_exit", 1}, {"guestlog", 0},
                                   {"startup_copy", 1}, {"net", 2}, {"oom", 0}, {"symlink", 2},
                                   {"poweroff", 0}, {"crash", 0}};
      const Need* need = nullptr;
      for (const auto& n : needs)
        if (e.action == n.action) need = &n;
      if (!need) return bad("unknown action '" + e.action + "'");
      // This check must come before the number checks, which index e.words[0] and, for "net",
      // e.words[1].
      if (e.words.size() < need->min_words) return bad("too few words for '" + e.action + "'");
      double num = 0;
      // The parsed value is thrown away: the event keeps its words as strings, and this only
      // rejects a bad one while the line number is known.
      if ((e.action == "progress" || e.action == "net") && !parse_number(e.words[0], num))
        return bad("'" + e.action + "' needs a number");
      if (e.action == "net" && !parse_number(e.words[1], num)) return bad("'net' needs two numbers");
      out.events.push_back(e);
    } else {
      return bad("unknown directive '" + w[0] + "'");
    }
  }
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const GuestEvent& a, const GuestEvent& b) { return a.at < b.at; });
  return 0;
}

}  // namespace vboxsim
