#include "sim/vbox/sim_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "sim/vbox/call_record.h"

namespace vboxsim {

// lstat looks at the entry itself, so a dangling symbolic link counts as existing, whereas
// is_directory follows links.
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_file(const std::string& path, std::string& out) {
  // Cleared before the open, so callers that ignore the result see an empty text when the file is
  // missing.
  out.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

bool write_file_atomic(const std::string& path, const std::string& data) {
  char suffix[64];
  // The temporary file sits beside the target, which keeps the rename within one file system; the
  // pid keeps concurrent processes off each other's file.
  snprintf(suffix, sizeof suffix, ".tmp%ld", (long)getpid());
  std::string tmp = path + suffix;
  // A fresh file of our own: an entry left under the temporary name (a guest's symbolic link
  // in the shared folder, say) is removed, never written through.
  unlink(tmp.c_str());
  // O_EXCL makes the open fail if an entry reappears under this name after the unlink.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose flushes the buffer, so a full disk may show only here; it comes first in the expression
  // so that the file is closed even after a short fwrite.
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool append_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = write(fd, data.data(), data.size());
  close(fd);
  return n == (ssize_t)data.size();
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (is_directory(path)) return true;
  std::string parent = dir_name(path);
  if (parent != path && !parent.empty() && parent != "/" && parent != ".") make_dirs(parent);
  // When another process creates the directory first, mkdir fails but the second check still
  // yields true.
  return mkdir(path.c_str(), 0755) == 0 || is_directory(path);
}

void remove_tree(const std::string& path) {
  struct stat st;
  // With lstat a link to a directory takes the unlink branch, so its target's contents stay.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d) {
      while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool copy_file(const std::string& from, const std::string& to) {
  std::string data;
  return read_file(from, data) && write_file_atomic(to, data);
}

// "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".".
std::string dir_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string base_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

static std::string format_uuid(const unsigned char b[16]) {
  char s[40];
  snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
           b[13], b[14], b[15]);
  return s;
}

std::string random_uuid() {
  static std::mt19937_64 rng([] {
    std::random_device rd;
    return ((unsigned long long)rd() << 32) ^ rd() ^ (unsigned long long)getpid() ^
           (unsigned long long)time(nullptr);
  }());
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = (unsigned char)(rng() & 0xff);
  // Sets the version digit to 4 and the variant bits to binary 10: 0xab in byte 6 becomes 0x4b,
  // 0xff in byte 8 becomes 0xbf.
  b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

std::string derived_uuid(const std::string& text) {
  unsigned char b[16];
  // Two running 64-bit hashes of the same bytes fill one half of the id each. Changing a constant
  // here changes the id that a given text yields.
  unsigned long long h1 = 1469598103934665603ULL, h2 = 1099511628211ULL ^ 0x9e3779b97f4a7c15ULL;
  for (unsigned char c : text) {
    h1 = (h1 ^ c) * 1099511628211ULL;
    h2 = (h2 ^ c) * 0x100000001b3ULL + 0x632be59bd9b4e019ULL;
  }
  for (int i = 0; i < 8; ++i) {
    b[i] = (unsigned char)(h1 >> (8 * i));
    b[8 + i] = (unsigned char)(h2 >> (8 * i));
  }
  b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

std::string normalize_uuid(const std::string& in) {
  std::string s = in;
  // 38 is the 36 characters of a UUID plus two braces; a brace on one side only fails the length
  // check below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return "";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return "";
    } else if (!isxdigit((unsigned char)c)) {
      return "";
    }
  }
  return lower(s);
}

void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  struct timespec ts;
  ts.tv_sec = (time_t)seconds;
  ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
  // An interrupted nanosleep stores the remaining time in ts, so the loop sleeps just the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

std::string utc_time_text() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[96];
  // The clock gives microseconds, and the literal 000 pads them to nine digits: 1500 becomes
  // ".001500000Z".
  snprintf(out, sizeof out, "%s.%06ld000Z", buf, (long)tv.tv_usec);
  return out;
}

bool process_alive(long pid) {
  // To kill(), zero and negative numbers mean process groups, so they must not reach the fallback
  // below.
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::string stat;
  // Without a readable /proc entry, signal 0 probes the pid; EPERM still proves that the process
  // exists.
  if (!read_file(path, stat)) return kill((pid_t)pid, 0) == 0 || errno == EPERM;
  // The program name in parentheses may itself contain ")", so the last one is sought; the state
  // letter follows after one space.
  size_t p = stat.rfind(')');
  if (p == std::string::npos || p + 2 >= stat.size()) return true;
  char state = stat[p + 2];
  return state != 'Z' && state != 'X';
}

// A final newline adds no empty entry, but blank lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string lower(std::string s) {
  for (auto& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

std::string vm_log_stamp(double seconds) {
  // Hours do not wrap at 24, and a negative time, as after a clock set back, counts as zero.
  // 3661.5 gives "01:01:01.500000 ".
  if (seconds < 0) seconds = 0;
  long long us = (long long)(seconds * 1e6);
  long long h = us / 3600000000LL;
  long long m = (us / 60000000LL) % 60;
  long long s = (us / 1000000LL) % 60;
  long long f = us % 1000000LL;
  char buf[64];
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld ", h, m, s, f);
  return buf;
}

void svc_log(const std::string& home, const char* thread, const std::string& text) {
  std::string start_file = home + "/vbox-sim-svc.start", t;
  double start = 0;
  if (read_file(start_file, t)) start = atof(t.c_str());
  // A missing, empty or non-numeric start file reads as 0, so this call becomes the new start of
  // the log's clock.
  if (start <= 0) {
    start = wall_seconds();
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f\n", start);
    write_file_atomic(start_file, buf);
  }
  char col[16];
  snprintf(col, sizeof col, "%-8.8s ", thread);
  append_file(home + "/VBoxSVC.log", vm_log_stamp(wall_seconds() - start) + col + text + "\n");
}

std::string vbox_home() { return vbox_home_from_environment(); }

HomeLock::HomeLock(const std::string& home) {
  make_dirs(home);
  std::string path = home + "/vbox-sim.lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  relock();
}

HomeLock::~HomeLock() {
  unlock();
  if (fd_ >= 0) close(fd_);
}

// fcntl locks belong to the process: this waits for other processes, but not for a second HomeLock
// in the same one. The zeroed start and length cover the whole file.
void HomeLock::relock() {
  if (fd_ < 0 || held_) return;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (fcntl(fd_, F_SETLKW, &fl) != 0 && errno == EINTR) {
  }
  held_ = true;
}

void HomeLock::unlock() {
  if (fd_ < 0 || !held_) return;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fcntl(fd_, F_SETLK, &fl);
  held_ = false;
}

}  // namespace vboxsim
