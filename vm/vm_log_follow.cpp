#include "vm/vm_log_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// The VM process's own states, as its log names them (VirtualBox 3 to 7).
const char* const VM_PROCESS_STATES[] = {
    "CREATING",          "CREATED",         "LOADING",           "POWERING_ON",
    "RESUMING",          "RUNNING",         "RUNNING_LS",        "RUNNING_FT",
    "RESETTING",         "RESETTING_LS",    "SOFT_RESETTING",    "SOFT_RESETTING_LS",
    "SUSPENDED",         "SUSPENDED_LS",    "SUSPENDED_EXT_LS",  "SUSPENDING",
    "SUSPENDING_LS",     "SUSPENDING_EXT_LS", "SAVING",          "DEBUGGING",
    "DEBUGGING_LS",      "POWERING_OFF",    "POWERING_OFF_LS",   "OFF",
    "OFF_LS",            "FATAL_ERROR",     "FATAL_ERROR_LS",    "GURU_MEDITATION",
    "GURU_MEDITATION_LS", "LOAD_FAILURE",   "TERMINATED",        "DESTROYING",
};

const char MARKER[] = "Changing the VM state";
const char FROM[] = " from '";
const char TO[] = "' to '";

// Reads a quoted state name ending at the next "'" from `at`; npos when there is none.
size_t quoted_end(const std::string& line, size_t at) { return line.find('\'', at); }

// A line longer than this without a line feed is not a log line keldrun reads: it is dropped
// rather than kept growing.
constexpr size_t LONGEST_LINE = 65536;
// The most one look reads; the rest waits for the next look.
constexpr long long MOST_PER_READ = 1 << 20;

}  // namespace

bool is_vm_process_state(const std::string& name) {
  for (const char* state : VM_PROCESS_STATES) {
    if (name == state) return true;
  }
  return false;
}

VM_STATE_LINE parse_vm_state_line(const std::string& line) {
  VM_STATE_LINE result;
  // The VM process's own lines begin right after the time prefix; a guest's relayed line
  // ("VMMDev: Guest Log: ...") never does, so a guest cannot write one.
  size_t at = 0;
  while (at < line.size() && (isdigit((unsigned char)line[at]) || line[at] == ':' ||
                              line[at] == '.')) {
    ++at;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.compare(at, sizeof MARKER - 1, MARKER) != 0) return result;
  result.kind = VM_STATE_LINE::UNKNOWN_FORM;
  at += sizeof MARKER - 1;
  if (line.compare(at, sizeof FROM - 1, FROM) != 0) return result;
  at += sizeof FROM - 1;
  size_t from_end = quoted_end(line, at);
  if (from_end == std::string::npos) return result;
  result.from = line.substr(at, from_end - at);
  if (line.compare(from_end, sizeof TO - 1, TO) != 0) return result;
  at = from_end + sizeof TO - 1;
  size_t to_end = quoted_end(line, at);
  if (to_end == std::string::npos) return result;
  result.to = line.substr(at, to_end - at);
  // Old versions end the line with a full stop; a log copied from Windows has carriage returns.
  std::string rest = line.substr(to_end + 1);
  if (rest != "" && rest != "." && rest != "\r" && rest != ".\r") return result;
  if (is_vm_process_state(result.from) && is_vm_process_state(result.to)) {
    result.kind = VM_STATE_LINE::CHANGE;
  }
  return result;
}

const char* VM_LOG_FOLLOWER::describe(STATUS status) {
  switch (status) {
    case NOT_STARTED: return "is not followed";
    case FOLLOWING: return "is followed";
    case MISSING: return "is missing";
    case ROTATED: return "was rotated";
    case TRUNCATED: return "was truncated";
    case UNREADABLE: return "cannot be read";
    case UNKNOWN_FORM: return "shows a state line keldrun does not know";
  }
  return "is not followed";
}

void VM_LOG_FOLLOWER::start(const std::string& path, long long first_read_limit) {
  path_ = path;
  partial_.clear();
  offset_ = 0;
  skip_first_line_ = false;
  unknown_line_.clear();
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    status_ = errno == ENOENT ? MISSING : UNREADABLE;
    return;
  }
  status_ = FOLLOWING;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (first_read_limit > 0 && (long long)st.st_size > first_read_limit) {
    offset_ = (long long)st.st_size - first_read_limit;
    skip_first_line_ = true;  // the read begins inside a line
  }
}

void VM_LOG_FOLLOWER::take(const std::string& chunk, NEWS& news) {
  partial_ += chunk;
  size_t line_start = 0;
  size_t line_end;
  while ((line_end = partial_.find('\n', line_start)) != std::string::npos) {
    size_t length = line_end - line_start;
    if (skip_first_line_) {
      skip_first_line_ = false;
    } else {
      news.lines.append(partial_, line_start, length + 1);
      VM_STATE_LINE state = parse_vm_state_line(partial_.substr(line_start, length));
      if (state.kind != VM_STATE_LINE::OTHER) news.state_changed = true;
      if (state.kind == VM_STATE_LINE::CHANGE) news.last_state = state.to;
      if (state.kind == VM_STATE_LINE::UNKNOWN_FORM && status_ == FOLLOWING) {
        status_ = UNKNOWN_FORM;
        news.unknown_line = partial_.substr(line_start, length);
        unknown_line_ = news.unknown_line;
      }
    }
    line_start = line_end + 1;
  }
  partial_.erase(0, line_start);
  if (partial_.size() > LONGEST_LINE) {
    partial_.clear();
    skip_first_line_ = true;  // the rest of that line, when its line feed comes
  }
}

VM_LOG_FOLLOWER::NEWS VM_LOG_FOLLOWER::read() {
  NEWS news;
  if (status_ != FOLLOWING) return news;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    status_ = errno == ENOENT ? MISSING : UNREADABLE;
    return news;
  }
  if (st.st_dev != device_ || st.st_ino != inode_) {
    status_ = ROTATED;
    return news;
  }
  long long size = (long long)st.st_size;
  if (size < offset_) {
    status_ = TRUNCATED;
    return news;
  }
  if (size == offset_) return news;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status_ = errno == ENOENT ? MISSING : UNREADABLE;
    return news;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != device_ || opened.st_ino != inode_) {
    close(fd);
    status_ = ROTATED;  // replaced between the look and the open
    return news;
  }
  long long wanted = size - offset_ < MOST_PER_READ ? size - offset_ : MOST_PER_READ;
  std::string chunk((size_t)wanted, '\0');
  ssize_t got = pread(fd, &chunk[0], chunk.size(), (off_t)offset_);
  close(fd);
  if (got < 0) {
    status_ = UNREADABLE;
    return news;
  }
  chunk.resize((size_t)got);
  offset_ += got;
  take(chunk, news);
  return news;
}
