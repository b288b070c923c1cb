/*
 * Turns the text and exit status of a finished VBoxManage run into one int result, a one-line
 * summary for the log and a class that tells whether to ask again. The error text is cut into
 * lines, and the program's error prefix marks the lines that count as errors. vbm_read_result
 * first decides whether the run failed and only then looks for a code, so a code in the output of
 * a good run has no effect. The classification works on the int alone. Nothing is kept between
 * calls.
 */
#include "vm/vbm_result.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "support/errors.h"

namespace {

// Lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  // Empty lines are kept as empty strings, but a line end at the very end of the text adds no
  // further line: "a\r\nb\n" gives "a" and "b".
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
    // The prefix must start the line; the same words further in do not count. A line shorter than
    // the prefix compares unequal.
    if (line.compare(0, n, p) == 0) return n;
  }
  return 0;
}

// The hexadecimal value in "(0x...)" at `at` (which points at the "("); false when there is
// none.
bool hex_in_parentheses(const std::string& text, size_t at, unsigned int& value) {
  size_t end = text.find(')', at + 1);
  // Without a closing parenthesis the rest of the text is tried. "%x" accepts the leading "0x" and
  // stops at the first character that is no hexadecimal digit.
  std::string code = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  return std::sscanf(code.c_str(), "%x", &value) == 1;
}

}  // namespace

// ---- reading the result --------------------------------------------------------------------

int vbm_error_code(const std::string& error_text) {
  // Looked for first, so it wins over a number in the same text: "(0x80bb0004)
  // RPC_S_SERVER_UNAVAILABLE" does not give 0x80bb0004.
  if (error_text.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos)
    return VBOX_RPC_S_SERVER_UNAVAILABLE;
  std::vector<std::string> lines = lines_of(error_text);
  // All lines are searched for a Details code before any other code is considered, because the
  // Details line usually follows the message it explains.
  for (const std::string& line : lines) {
    size_t at = line.find("Details: code ");
    if (at == std::string::npos) continue;
    // The search goes on from the Details text, so an earlier parenthesis in the same line is
    // passed over. A value of 0 is skipped too, since 0 would mean success to the caller.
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
      // Codes with the high bit set become negative as int, so compare them with the named
      // constants or cast back to unsigned.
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
  // The success text does not outweigh an error line: a start that prints both has failed.
  if (startvm && !error_line && output.out.find("has been successfully started") != std::string::npos)
    failed = false;
  if (!failed) return 0;
  int code = vbm_error_code(output.err);
  // A failed run must never return 0, so one without a code gets a value of its own.
  return code ? code : ERR_VBM_NO_CODE;
}

std::string vbm_error_summary(const std::string& error_text) {
  std::string summary;
  for (const std::string& line : lines_of(error_text)) {
    size_t n = error_prefix(line);
    if (!n) continue;
    std::string rest = line.substr(n);
    size_t first = rest.find_first_not_of(' ');
    // A prefix with nothing behind it would leave an empty piece between two separators.
    if (first == std::string::npos) continue;
    if (!summary.empty()) summary += " / ";
    summary += rest.substr(first);
  }
  if (!summary.empty()) return summary;
  // No error line held a message, so the whole text is used, with line ends turned into blanks to
  // keep the log entry on one line.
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
  // The timeout has a kind of its own so that vbm_is_busy can leave it out: it counts as
  // transient, but vbm_popen must not start a hung command again.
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
