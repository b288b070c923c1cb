#include "support/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

void log_message_v(const char* format, va_list args) {
  if (!format) return;
  char stamp[64];
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  char head[128];
  int head_len = snprintf(head, sizeof head, "%s (%d): ", stamp, (int)getpid());
  if (head_len < 0) return;
  if (head_len >= (int)sizeof head) head_len = (int)sizeof head - 1;

  va_list copy;
  va_copy(copy, args);
  int body_len = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (body_len < 0) return;

  // The whole line goes out in one write(): lines of two processes sharing the file (both
  // append) never interleave.
  std::string line(head, (size_t)head_len);
  line.resize((size_t)head_len + (size_t)body_len + 1);
  vsnprintf(&line[(size_t)head_len], (size_t)body_len + 1, format, args);
  line[line.size() - 1] = '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= (size_t)n;
  }
}

void log_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message_v(format, args);
  va_end(args);
}
