// The wrapper log line: every message of the main line, the VM controller and the floppy
// channel goes to standard error as one line,
//   "<local time %Y-%m-%d %H:%M:%S> (<pid>): <message>\n".
// Multi-line notes are one such line whose message starts with "\n". A null format writes
// nothing.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_message_v(const char* format, va_list args);

/// For tests: while a LOG_SINK lives, every line of log_message() in this process is kept in
/// it instead of being written to standard error, so that a test reads the lines its code logged
/// (and only those: other writers to standard error are not caught). Sinks nest: the newest one
/// takes the lines, and the one before it takes them again once it is gone. Lines may come from
/// any thread.
class LOG_SINK {
 public:
  LOG_SINK();
  ~LOG_SINK();
  LOG_SINK(const LOG_SINK&) = delete;
  LOG_SINK& operator=(const LOG_SINK&) = delete;

  /// Every line kept so far as it would have been written, time stamp and process id included.
  std::string text() const;
  /// The messages kept so far, one per line, without the "<time stamp> (<pid>): " head.
  std::vector<std::string> messages() const;
  /// True when a kept line holds `part`.
  bool contains(const std::string& part) const;
  /// Forgets the lines kept so far.
  void clear();

  /// Called by log_message() for each line (`head` the stamp and pid, `message` the rest).
  void keep(const std::string& head, const std::string& message);

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::vector<std::string> messages_;
  LOG_SINK* previous_;
};
