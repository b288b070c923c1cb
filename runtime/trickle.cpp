#include "runtime/trickle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime_state.h"
#include "runtime/shared_word.h"
#include "support/errors.h"
#include "support/files.h"

namespace {

// Set by the application's thread, sent and cleared by the timer thread.
struct TRICKLE_STATE {
  shared_word<bool> have_new_trickle_up{false};
  shared_word<bool> have_new_upload_file{false};
  shared_word<bool> trickle_in_enabled{false};
  shared_word<bool> have_trickle_down{true};
} trickle_state;

constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr const char* UPLOAD_REQUEST_PREFIX = "cirro_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "cirro_ufs_";

// The timer thread appends while the application searches; the lock keeps the list whole.
// Both are never destroyed: the timer thread may still be running while exit() runs the
// destructors of statics.
std::mutex& upload_status_lock = *new std::mutex;
std::vector<std::pair<std::string, int>>& upload_statuses =
    *new std::vector<std::pair<std::string, int>>;

// Reads the integer right after "<status>" on the first line: 0 and the value, or -1 when the
// line has no "<status>" or the number does not fit an int.
int parse_status_line(const char* line, int& status) {
  const char* p = std::strstr(line, "<status>");
  if (!p) return -1;
  errno = 0;
  long long v = std::strtoll(p + std::strlen("<status>"), nullptr, 0);
  if (errno != 0 || v < INT_MIN || v > INT_MAX) return -1;
  status = (int)v;
  return 0;
}

}  // namespace

int cirro_send_trickle_up(const char* variety, const char* message) {
  FILE* f = std::fopen(TRICKLE_UP_FILE, "wb");
  if (!f) return ERR_FOPEN;
  std::fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
  size_t len = message ? std::strlen(message) : 0;
  size_t written = len ? std::fwrite(message, 1, len, f) : 0;
  // A short write may only show when the buffered data is flushed on close.
  bool closed = std::fclose(f) == 0;
  if (written != len || !closed) return ERR_WRITE;
  trickle_state.have_new_trickle_up = true;
  return 0;
}

int cirro_upload_file(const char* name) {
  if (!name) return ERR_NULL_POINTER;
  char path[256];
  int n = std::snprintf(path, sizeof path, "%s%s", UPLOAD_REQUEST_PREFIX, name);
  if (n < 0 || n >= (int)sizeof path) return ERR_FOPEN;  // a cut name would request another file
  FILE* f = std::fopen(path, "w");
  if (!f) return ERR_FOPEN;
  trickle_state.have_new_upload_file = true;
  std::fclose(f);
  trickle_state.trickle_in_enabled = true;
  return 0;
}

int cirro_upload_status(const char* name) {
  if (!name) return ERR_NOT_FOUND;
  std::lock_guard<std::mutex> lock(upload_status_lock);
  for (const auto& entry : upload_statuses)
    if (entry.first == name) return entry.second;
  return ERR_NOT_FOUND;
}

void handle_upload_file_status() {
  char dir_path[4096];
  if (absolute_path("", dir_path) != 0) return;
  DIRREF dir = open_directory(dir_path);
  if (!dir) return;
  const size_t prefix_len = std::strlen(UPLOAD_STATUS_PREFIX);
  std::string entry;
  char prefix[64];
  while (next_directory_entry(dir, entry)) {
    if (entry.compare(0, prefix_len, UPLOAD_STATUS_PREFIX) != 0) continue;
    std::string logical = entry.substr(prefix_len, 255);
    FILE* f = std::fopen(entry.c_str(), "r");
    if (!f) {
      std::fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                   log_prefix(prefix, sizeof prefix), entry.c_str());
      continue;
    }
    char line[256];
    bool have_line = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    int status = 0;
    if (have_line && parse_status_line(line, status) == 0) {
      std::lock_guard<std::mutex> lock(upload_status_lock);
      upload_statuses.emplace_back(logical, status);
      continue;
    }
    std::fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                 log_prefix(prefix, sizeof prefix), entry.c_str());
  }
  close_directory(dir);
}

bool cirro_take_trickle_down(char* buf, int len) {
  trickle_state.trickle_in_enabled = true;
  if (!trickle_state.have_trickle_down) return false;
  char dir_path[4096];
  if (absolute_path("", dir_path) == 0) {
    if (DIRREF dir = open_directory(dir_path)) {
      std::string entry;
      while (next_directory_entry(dir, entry)) {
        if (entry.find("trickle_down") == std::string::npos) continue;
        if (buf && len > 0) std::strncpy(buf, entry.c_str(), (size_t)len);
        close_directory(dir);
        return true;
      }
      close_directory(dir);
    }
  }
  trickle_state.have_trickle_down = false;
  return false;
}

bool trickle_in_reading_enabled() { return trickle_state.trickle_in_enabled; }

void handle_trickle_in_message(const char* message) {
  if (!message) return;
  if (std::strstr(message, "<have_trickle_down/>")) trickle_state.have_trickle_down = true;
  if (std::strstr(message, "<upload_file_status/>")) handle_upload_file_status();
}

void send_trickle_notices(const std::function<bool(const char*)>& send) {
  // The flags are cleared before the notice goes out: a file the application writes from here
  // on raises its flag again and gets a notice of its own, while one written before is covered
  // by this notice. A full channel puts the flags back for the next second.
  const bool up = trickle_state.have_new_trickle_up;
  const bool upload = trickle_state.have_new_upload_file;
  if (!up && !upload) return;
  if (up) trickle_state.have_new_trickle_up = false;
  if (upload) trickle_state.have_new_upload_file = false;
  std::string text;
  if (up) text += "<have_new_trickle_up/>\n";
  if (upload) text += "<have_new_upload_file/>\n";
  if (send(text.c_str())) return;
  if (up) trickle_state.have_new_trickle_up = true;
  if (upload) trickle_state.have_new_upload_file = true;
}

bool trickle_up_notice_pending() { return trickle_state.have_new_trickle_up; }
bool upload_notice_pending() { return trickle_state.have_new_upload_file; }

void reset_trickle_state() {
  trickle_state.have_new_trickle_up = false;
  trickle_state.have_new_upload_file = false;
  trickle_state.trickle_in_enabled = false;
  trickle_state.have_trickle_down = true;
  std::lock_guard<std::mutex> lock(upload_status_lock);
  upload_statuses.clear();
}
