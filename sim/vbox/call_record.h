// The VirtualBox stand-in's call record: every run of the stand-in VBoxManage appends one line
// to the file "vbox-sim-calls.txt" in the VirtualBox home (VBOX_USER_HOME, else
// HOME/.VirtualBox), so that tests can check the exact argument vector they caused.
//
// Line format (fixed):
//   - one line per call, written with a single append, ended by "\n";
//   - the arguments after the program name (argv[1] ... argv[argc-1], so usually "-q" first),
//     each enclosed in double quotes, separated by one TAB;
//   - inside the quotes: backslash is written "\\", double quote "\"", TAB "\t", line feed "\n",
//     carriage return "\r", any other byte below 0x20 and 0x7f as "\xHH" (two lower-case hex
//     digits); every other byte (including bytes >= 0x80) as it is;
//   - a call without arguments is an empty line.
// Example: VBoxManage -q showvminfo "a b" --machinereadable  ->
//   "-q"<TAB>"showvminfo"<TAB>"a b"<TAB>"--machinereadable"
//
// Header-only so that any test can use it without linking the stand-in.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vboxsim {

/// Name of the call record file inside the VirtualBox home.
inline const char* call_record_file_name() { return "vbox-sim-calls.txt"; }

/// The VirtualBox home as the stand-in uses it: VBOX_USER_HOME, else HOME "/.VirtualBox".
inline std::string vbox_home_from_environment() {
  const char* h = getenv("VBOX_USER_HOME");
  if (h && *h) return h;
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.VirtualBox";
}

/// Path of the call record of the VirtualBox home `vbox_home`.
inline std::string call_record_path(const std::string& vbox_home) {
  return vbox_home + "/" + call_record_file_name();
}

/// One argument in its quoted, escaped form.
inline std::string encode_call_argument(const std::string& arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\x%02x", (unsigned)c);
          out += buf;
        } else {
          out += (char)c;
        }
    }
  }
  out += '"';
  return out;
}

/// One call as a record line (without the final line feed).
inline std::string encode_call(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += '\t';
    line += encode_call_argument(args[i]);
  }
  return line;
}

/// Parses one record line (with or without its line feed). Returns false on a malformed line.
inline bool decode_call(const std::string& line_in, std::vector<std::string>& args) {
  args.clear();
  std::string line = line_in;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  size_t i = 0, n = line.size();
  if (n == 0) return true;
  for (;;) {
    if (i >= n || line[i] != '"') return false;
    ++i;
    std::string arg;
    bool closed = false;
    while (i < n) {
      char c = line[i++];
      if (c == '"') { closed = true; break; }
      if (c != '\\') { arg += c; continue; }
      if (i >= n) return false;
      char e = line[i++];
      switch (e) {
        case '\\': arg += '\\'; break;
        case '"': arg += '"'; break;
        case 't': arg += '\t'; break;
        case 'n': arg += '\n'; break;
        case 'r': arg += '\r'; break;
        case 'x': {
          if (i + 2 > n || !isxdigit((unsigned char)line[i]) ||
              !isxdigit((unsigned char)line[i + 1]))
            return false;
          arg += (char)strtol(line.substr(i, 2).c_str(), nullptr, 16);
          i += 2;
          break;
        }
        default: return false;
      }
    }
    if (!closed) return false;
    args.push_back(arg);
    if (i == n) return true;
    if (line[i] != '\t') return false;
    ++i;
  }
}

/// Every call recorded in the file `path`, oldest first; malformed lines are skipped.
/// A missing file gives an empty list.
inline std::vector<std::vector<std::string>> read_call_record(const std::string& path) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    if (decode_call(line, args)) calls.push_back(args);
  }
  return calls;
}

/// Name of the file beside the call record that holds each call's environment.
inline const char* call_environment_file_name() { return "vbox-sim-call-env.txt"; }

inline std::string call_environment_path(const std::string& vbox_home) {
  return vbox_home + "/" + call_environment_file_name();
}

/// One call with the environment it ran with. Each line of the environment file holds, in the
/// call record's quoting, the number of arguments, the arguments and then one "NAME=value"
/// per variable. Only variables that say how VirtualBox speaks and where it lives keep their
/// value (LANG, LANGUAGE, LC_*, VBOX_*, PATH, HOME, USER, LOGNAME, TMPDIR, TZ); every other
/// variable is written as its bare NAME, so that no secret of the caller lands in a file.
struct RecordedCall {
  std::vector<std::string> args;
  std::vector<std::string> env;
  /// The value of variable `name`; false when the call did not have it. A variable recorded
  /// without its value gives true and an empty value.
  bool env_value(const std::string& name, std::string& value) const {
    for (const auto& e : env) {
      if (e == name) {
        value.clear();
        return true;
      }
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        value = e.substr(name.size() + 1);
        return true;
      }
    }
    return false;
  }
};

/// Every call of the environment file `path`, oldest first; malformed lines are skipped.
inline std::vector<RecordedCall> read_call_environments(const std::string& path) {
  std::vector<RecordedCall> calls;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    if (!decode_call(line, f) || f.empty()) continue;
    char* end = nullptr;
    unsigned long n = strtoul(f[0].c_str(), &end, 10);
    if (end == f[0].c_str() || *end || n > f.size() - 1) continue;
    RecordedCall c;
    c.args.assign(f.begin() + 1, f.begin() + 1 + (long)n);
    c.env.assign(f.begin() + 1 + (long)n, f.end());
    calls.push_back(c);
  }
  return calls;
}

/// The recorded calls whose first argument after the options ("-q", "--nologo") is
/// `subcommand` (for example "startvm" or "controlvm").
inline std::vector<std::vector<std::string>> calls_of(
    const std::vector<std::vector<std::string>>& calls, const std::string& subcommand) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) {
    size_t k = 0;
    while (k < c.size() && (c[k] == "-q" || c[k] == "--nologo")) ++k;
    if (k < c.size() && c[k] == subcommand) out.push_back(c);
  }
  return out;
}

}  // namespace vboxsim
