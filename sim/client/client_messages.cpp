/*
 * Turns the program's messages into single terminal lines and plays the client's part in the slot
 * directory's file exchange. The display functions build on flatten_message for text and
 * message_number for values, and progress_bar falls back to status_line when there is no fraction.
 * The file functions build their paths from slot_dir, so they do not depend on the current
 * directory. Nothing is kept between calls.
 */
#include "sim/client/client_messages.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/files.h"

std::string flatten_message(const char* message) {
  // Text exactly as sent, apart from the line ends: blanks are not merged (a reason with two
  // blanks shows two), and control characters, which could drive the terminal, show as \xNN.
  std::string s = message ? message : "";
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and get escaped
    // as control characters.
    unsigned char c = (unsigned char)s[i];
    // Of a CR LF pair only the LF counts, so "a\r\nb" becomes "a b" with one blank; a lone CR
    // still becomes a blank.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", (unsigned)c);
      out += hex;
    } else {
      out += (char)c;
    }
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

// Only the opening tag is searched for, as strtod stops by itself at the closing one. On false,
// value keeps what the caller put there.
bool message_number(const char* message, const char* tag, double& value) {
  if (!message) return false;
  std::string open = std::string("<") + tag + ">";
  const char* p = std::strstr(message, open.c_str());
  if (!p) return false;
  char* end = nullptr;
  double v = std::strtod(p + open.size(), &end);
  if (end == p + open.size()) return false;
  value = v;
  return true;
}

std::string status_line(const char* message) { return "status: " + flatten_message(message); }

std::string progress_bar(const char* message, int width) {
  double fraction = 0;
  if (!message_number(message, "fraction_done", fraction)) return status_line(message);
  // Written as a negation to catch NaN as well, which strtod accepts and which must not reach the
  // conversion to int.
  if (!(fraction >= 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  // Rounds to the nearest cell: with width 30, 0.51 gives 15.3 and 15 cells, 0.52 gives 15.6 and
  // 16.
  int filled = (int)std::floor(fraction * width + 0.5);
  std::string bar = "[" + std::string((size_t)filled, '#') + std::string((size_t)(width - filled), '-') + "]";
  char tail[96];
  double cpu = 0;
  if (message_number(message, "current_cpu_time", cpu))
    std::snprintf(tail, sizeof tail, " %5.1f%%  cpu %.1f s", fraction * 100, cpu);
  else
    std::snprintf(tail, sizeof tail, " %5.1f%%", fraction * 100);
  return bar + tail;
}

std::string graphics_line(const char* message) {
  struct Kind {
    const char* tag;
    const char* label;
  } kinds[] = {{"web_graphics_url", "web graphics at "},
               {"remote_desktop_addr", "remote desktop at "}};
  std::string m = message ? message : "";
  // The first kind found wins, so a message with both elements shows the web address. Without a
  // closing tag the rest of the message is taken.
  for (const Kind& k : kinds) {
    std::string open = std::string("<") + k.tag + ">", close = std::string("</") + k.tag + ">";
    size_t b = m.find(open);
    if (b == std::string::npos) continue;
    b += open.size();
    size_t e = m.find(close, b);
    return k.label +
           flatten_message(m.substr(b, e == std::string::npos ? std::string::npos : e - b).c_str());
  }
  return "graphics: " + flatten_message(message);
}

bool read_slot_file(const std::string& slot_dir, const char* name, std::string& content) {
  std::ifstream f(slot_dir + "/" + name, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  // An empty file sets the fail state of ss, not of f; content is then empty and the result still
  // true.
  ss << f.rdbuf();
  content = ss.str();
  return true;
}

bool take_trickle_up(const std::string& slot_dir, std::string& content) {
  if (!read_slot_file(slot_dir, "trickle_up.xml", content)) return false;
  unlink((slot_dir + "/trickle_up.xml").c_str());
  return true;
}

std::vector<std::string> answer_upload_requests(const std::string& slot_dir, int status) {
  static const char prefix[] = "cirro_ufr_";
  std::vector<std::string> names;
  DIRREF dir = open_directory(slot_dir.c_str());
  if (!dir) return names;
  std::string entry;
  while (next_directory_entry(dir, entry))
    if (entry.compare(0, sizeof prefix - 1, prefix) == 0 && entry.size() > sizeof prefix - 1)
      names.push_back(entry.substr(sizeof prefix - 1));
  close_directory(dir);
  // Files are removed and created only after the listing is closed, because changes during a
  // directory scan may or may not show up in it.
  for (const std::string& name : names) {
    unlink((slot_dir + "/" + prefix + name).c_str());
    std::ofstream(slot_dir + "/cirro_ufs_" + name) << "<status>" << status << "</status>\n";
  }
  return names;
}

std::string write_trickle_down(const std::string& slot_dir, int n) {
  std::string name = "trickle_down_" + std::to_string(n);
  std::ofstream(slot_dir + "/" + name) << "<trickle_down>\n<n>" << n << "</n>\n</trickle_down>\n";
  return name;
}

// strtol stops at the first character after the digits, so "30\nreason" gives 30.
int temporary_exit_delay(const std::string& content) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(content.c_str(), &end, 10);
  if (end == content.c_str() || errno != 0) return -1;
  return (int)v;
}
