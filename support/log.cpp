#include "support/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
std::mutex sink_mutex;
LOG_SINK* current_sink = nullptr;       // guarded by sink_mutex
std::atomic<bool> any_sink{false};      // lets log_message pass without the lock when none lives
}  // namespace

LOG_SINK::LOG_SINK() {
  std::lock_guard<std::mutex> lock(sink_mutex);
  previous_ = current_sink;
  current_sink = this;
  any_sink = true;
}

LOG_SINK::~LOG_SINK() {
  std::lock_guard<std::mutex> lock(sink_mutex);
  // Sinks end in the reverse order of their start; one that ends out of turn is taken out of
  // the chain all the same.
  if (current_sink == this) {
    current_sink = previous_;
  } else {
    for (LOG_SINK* s = current_sink; s; s = s->previous_) {
      if (s->previous_ == this) {
        s->previous_ = previous_;
        break;
      }
    }
  }
  any_sink = current_sink != nullptr;
}

void LOG_SINK::keep(const std::string& head, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += head + message + "\n";
  messages_.push_back(message);
}

std::string LOG_SINK::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::vector<std::string> LOG_SINK::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool LOG_SINK::contains(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.find(part) != std::string::npos;
}

void LOG_SINK::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
  messages_.clear();
}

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
  if (any_sink) {
    std::lock_guard<std::mutex> lock(sink_mutex);
    if (current_sink) {
      current_sink->keep(line.substr(0, (size_t)head_len),
                         line.substr((size_t)head_len, (size_t)body_len));
      return;
    }
  }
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
