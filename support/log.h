// The wrapper log line: every message of the main line, the VM controller and the floppy
// channel goes to standard error as one line,
//   "<local time %Y-%m-%d %H:%M:%S> (<pid>): <message>\n".
// Multi-line notes are one such line whose message starts with "\n". A null format writes
// nothing.
#pragma once

#include <cstdarg>

void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_message_v(const char* format, va_list args);
