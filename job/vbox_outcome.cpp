/*
 * Saves how a task ended as a small text file and reads it back. write() and read() must agree on
 * the order of the lines, and the message comes last because it alone may contain line breaks.
 */
#include "job/vbox_outcome.h"

#include <cstdlib>

#include "support/errors.h"
#include "support/files.h"

const char* const OUTCOME_FILE = "vbox_outcome.txt";

// One item a line: the task, the status, "notice" or nothing, "cleanup" or "keep"; the
// message takes the rest of the file.
int VBOX_OUTCOME::write() const {
  std::string text = task + "\n" + std::to_string(status) + "\n" + (notice ? "notice" : "") +
                     "\n" + (cleanup ? "cleanup" : "keep") + "\n" + message;
  return replace_file_durably(OUTCOME_FILE, text);
}

int VBOX_OUTCOME::read(const std::string& task_name) {
  std::string text;
  if (read_file_to_string(OUTCOME_FILE, text) != 0) return ERR_NOT_FOUND;
  std::string lines[4];
  size_t at = 0;
  for (std::string& line : lines) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return ERR_XML_PARSE;
    line = text.substr(at, end - at);
    at = end + 1;
  }
  // Another task's record is turned away before its status and flags are looked at.
  if (lines[0] != task_name) return ERR_NOT_FOUND;
  char* end = nullptr;
  long value = strtol(lines[1].c_str(), &end, 10);
  // A long may be wider than an int, so the range is checked before the cast below.
  if (lines[1].empty() || *end != '\0' || value < -2147483647L - 1 || value > 2147483647L ||
      (lines[2] != "" && lines[2] != "notice") || (lines[3] != "cleanup" && lines[3] != "keep")) {
    return ERR_XML_PARSE;
  }
  // The fields are set only after every check has passed, so a failed read leaves them as they
  // were.
  task = lines[0];
  status = static_cast<int>(value);
  notice = lines[2] == "notice";
  cleanup = lines[3] == "cleanup";
  message = text.substr(at);
  return 0;
}
