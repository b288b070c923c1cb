#include "driver/guest_reports.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/guest_file.h"
#include "driver/runtime_port.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "vm/vbox_base.h"

// The path is relative to the working directory: "done" gives "shared/done". The buffer holds 4095
// characters, and anything beyond is cut.
std::string shared_path(const std::string& name) {
  char path[4096];
  snprintf(path, sizeof(path), "shared/%s", name.c_str());
  return path;
}

// Skips leading blanks, takes one sign and stops at the first non-digit: " -12.9s" gives -12,
// "abc" gives 0. `nonzero` is set by any digit other than 0, so it stays right even where the
// value is capped.
long long leading_whole_number(const char* text, bool& nonzero) {
  nonzero = false;
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long value = 0;
  bool saturated = false;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    int digit = *p - '0';
    if (digit) nonzero = true;
    if (saturated) continue;
    // Tested before the multiplication because signed overflow is undefined. With value
    // 922337203685477580 a next digit 7 still fits and gives exactly LLONG_MAX; a next digit 8
    // saturates.
    if (value > (LLONG_MAX - digit) / 10) {
      saturated = true;
      value = LLONG_MAX;
      continue;
    }
    value = value * 10 + digit;
  }
  // -LLONG_MAX is one short of LLONG_MIN; that end is close enough for a saturated value.
  return negative ? -value : value;
}

// The next line of `text` from `at` (without its line feed); `at` moves past it. A line longer
// than 1023 bytes ends there, and the rest is the next line, as the file has always been read.
static std::string next_line(const std::string& text, size_t& at) {
  constexpr size_t kMaxLine = 1023;
  size_t end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  if (end - at > kMaxLine) {
    std::string line = text.substr(at, kMaxLine);
    at += kMaxLine;
    return line;
  }
  std::string line = text.substr(at, end - at);
  at = end < text.size() ? end + 1 : end;
  return line;
}

// Both trigger files: a number on line 1, the notice flag on line 2, the message after that.
// Missing lines (or a file that cannot be opened) leave 0, false and an empty message. At most
// MAX_GUEST_FILE_SIZE bytes are read, counted as bytes, whatever they hold: the guest writes
// the file and may never stop, or leave a sparse file of zeros. The message is text: it ends
// at a NUL byte.
static void read_trigger(const std::string& path, long long& number, bool& nonzero,
                         bool& notice, std::string& message) {
  number = 0;
  nonzero = false;
  notice = false;
  message.clear();
  FILE* f = open_guest_file(path);
  if (!f) return;
  std::string text(static_cast<size_t>(MAX_GUEST_FILE_SIZE) + 1, '\0');
  text.resize(fread(&text[0], 1, text.size(), f));
  fclose(f);
  if (text.size() > static_cast<size_t>(MAX_GUEST_FILE_SIZE)) {
    log_message("WARNING: %s holds more than %ld bytes; the rest of it is ignored.", path.c_str(),
                MAX_GUEST_FILE_SIZE);
    text.resize(static_cast<size_t>(MAX_GUEST_FILE_SIZE));
  }
  size_t at = 0;
  if (at == text.size()) return;
  number = leading_whole_number(next_line(text, at).c_str(), nonzero);
  if (at == text.size()) return;
  leading_whole_number(next_line(text, at).c_str(), notice);
  message = text.substr(at);
  message.resize(strnlen(message.c_str(), message.size()));
}

// The status is only ever 0 or 1: "3" and "-5" both give 1. An absent file gives 0 like a success,
// so completion_file_present() has to be asked first.
void read_completion_trigger(const std::string& path, int& status, bool& notice,
                             std::string& message) {
  long long number;
  bool nonzero;
  read_trigger(path, number, nonzero, notice, message);
  // Any figure other than 0 is a failure, also one that no int can hold: a cut one could
  // read as 0, a failure taken for success.
  status = nonzero ? 1 : 0;
}

void read_temporary_exit_trigger(const std::string& path, int& delay, bool& notice,
                                 std::string& message) {
  long long number;
  bool nonzero;
  read_trigger(path, number, nonzero, notice, message);
  // Clamped as long long before the cast to int, so that a saturated number ends at the maximum
  // instead of being cut to some other value. A missing number counts as 0 and is clamped in the
  // same way.
  long long clamped = number;
  if (clamped < MIN_TEMPORARY_EXIT_DELAY) clamped = MIN_TEMPORARY_EXIT_DELAY;
  if (clamped > MAX_TEMPORARY_EXIT_DELAY) clamped = MAX_TEMPORARY_EXIT_DELAY;
  if (clamped != number) {
    log_message("WARNING: temporary exit delay %lld is out of range (%d to %d seconds); using %lld.",
                number, MIN_TEMPORARY_EXIT_DELAY, MAX_TEMPORARY_EXIT_DELAY, clamped);
  }
  delay = static_cast<int>(clamped);
}

// The last line that holds a number wins: "0.25" followed by "0.50" gives 0.5. An opened file
// without any number gives 0 and true; when the file cannot be opened, `fraction` is left alone.
bool read_progress_file(const std::string& path, double& fraction) {
  FILE* f = open_guest_file(path);
  if (!f) return false;
  double value = 0;
  // Only the last 32 bytes are read, so a file that keeps growing costs no more. In a shorter file
  // the seek fails and reading starts at the beginning. The seek may land inside a line, but a
  // later number replaces what that fragment gave.
  if (fseek(f, -32, SEEK_END) != 0) fseek(f, 0, SEEK_SET);
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    double v;
    // A "nan" would survive the clamp below; only real numbers count as progress.
    if (sscanf(line, "%lf", &v) == 1 && !std::isnan(v)) value = v;
  }
  fclose(f);
  if (value < 0) value = 0;
  if (value > 1) value = 1;
  fraction = value;
  return true;
}

std::string startup_data_lines(const INIT_DATA& d) {
  char buf[1024];
  std::string s;
  snprintf(buf, sizeof(buf), "CIRRO_USERNAME=%s\n", d.user_name);
  s += buf;
  snprintf(buf, sizeof(buf), "CIRRO_AUTHENTICATOR=%s\n", d.authenticator);
  s += buf;
  snprintf(buf, sizeof(buf), "CIRRO_USERID=%d\n", d.userid);
  s += buf;
  snprintf(buf, sizeof(buf), "CIRRO_HOSTID=%d\n", d.hostid);
  s += buf;
  // 17 significant digits let the guest read back exactly the same double.
  snprintf(buf, sizeof(buf), "CIRRO_USER_TOTAL_CREDIT=%.17g\n", d.user_total_credit);
  s += buf;
  snprintf(buf, sizeof(buf), "CIRRO_HOST_TOTAL_CREDIT=%.17g\n", d.host_total_credit);
  s += buf;
  return s;
}

// An empty name means that the job has no such file; it is tested first because the path would
// otherwise be the folder itself.
bool GUEST_REPORTS::completion_file_present() {
  return !job_.completion_trigger_file.empty() &&
         guest_file_present(shared_path(job_.completion_trigger_file));
}

void GUEST_REPORTS::read_completion_file(int& status, bool& notice, std::string& message) {
  read_completion_trigger(shared_path(job_.completion_trigger_file), status, notice, message);
}

bool GUEST_REPORTS::temporary_exit_file_present() {
  return !job_.temporary_exit_trigger_file.empty() &&
         guest_file_present(shared_path(job_.temporary_exit_trigger_file));
}

void GUEST_REPORTS::read_temporary_exit_file(int& delay, bool& notice, std::string& message) {
  read_temporary_exit_trigger(shared_path(job_.temporary_exit_trigger_file), delay, notice,
                              message);
}

// While the file stays, temporary_exit_file_present() goes on answering true.
void GUEST_REPORTS::delete_temporary_exit_file() {
  // unlink() removes a link itself, never what it points to.
  delete_file(shared_path(job_.temporary_exit_trigger_file).c_str());
}

void GUEST_REPORTS::send_trickle_files() {
  for (const std::string& name : job_.trickle_trigger_files) {
    std::string path = shared_path(name);
    if (!guest_file_present(path)) continue;
    log_message("Reporting a trickle. (%s)", name.c_str());
    std::string text;
    int rc = read_guest_file(path, text);
    if (rc == ERR_FILE_TOO_BIG) {
      log_message("ERROR: trickle trigger file %s is larger than %ld bytes; not sent",
                  name.c_str(), MAX_GUEST_FILE_SIZE);
    } else if (rc != 0) {
      log_message("ERROR: can't read trickle trigger file %s", name.c_str());
    } else {
      int r = runtime_.send_trickle_up(name.c_str(), text.c_str());
      if (r) log_message("cirro_send_trickle_up() failed: %s (%d)", error_text(r), r);
    }
    // Deleted whether or not it was sent: a file left here would be reported again on the next
    // call. A failed or oversized trickle is therefore not retried.
    delete_file(path.c_str());
  }
}

// Moves each upload one step per call: the first call requests it, later calls ask for its status.
// ERR_NOT_FOUND means no answer yet and leaves it pending; every other answer finishes it.
void GUEST_REPORTS::send_intermediate_uploads() {
  // Taken by reference because the flags set below must still be there at the next call.
  for (VBOX_UPLOAD_ENTRY& u : job_.intermediate_upload_files) {
    // A link in the shared folder could point at any of the volunteer's files; only a
    // regular file the guest wrote is handed to the client for upload.
    if (!guest_file_present(shared_path(u.file_name))) continue;
    if (!u.requested && !u.finished) {
      log_message("Reporting an intermediate file. (%s)", u.file_name.c_str());
      int r = runtime_.upload_file(u.file_name.c_str());
      if (r) {
        log_message("cirro_upload_file() failed: %s", error_text(r));
        // Finished without requested: neither branch takes the entry again.
        u.finished = true;
      } else {
        u.requested = true;
      }
    } else if (u.requested && !u.finished) {
      int r = runtime_.upload_status(u.file_name.c_str());
      if (r == 0) {
        log_message("Intermediate file uploaded. (%s)", u.file_name.c_str());
        u.finished = true;
      } else if (r != ERR_NOT_FOUND) {
        // The client answered with a failure; the request is not repeated in this run.
        log_message("Intermediate file upload failed. (%s) %s (%d)", u.file_name.c_str(),
                    error_text(r), r);
        u.finished = true;
      }
    }
  }
}

// With the last trickle at 100 and a period of 60, a call at 159 returns and one at 160 sends. A
// period of 0 sends at every call whose time has not gone back.
void GUEST_REPORTS::send_periodic_trickle(double elapsed_time, double period) {
  if (period > elapsed_time - last_periodic_trickle_) return;
  // Set before sending, so a failed trickle also waits a full period. The next period counts from
  // this call: one made late, at 175, moves the next to 235.
  last_periodic_trickle_ = elapsed_time;
  log_message("Status Report: Trickle-Up Event.");
  char msg[256];
  snprintf(msg, sizeof(msg), "<cpu_time>%f</cpu_time>", last_periodic_trickle_);
  int r = runtime_.send_trickle_up("cpu_time", msg);
  if (r) log_message("Sending Trickle-Up Event failed (%d).", r);
}

// Without a file name the path is the folder, which is not a regular file, so the result is false.
bool GUEST_REPORTS::read_fraction_done(double& fraction) {
  return read_progress_file(shared_path(job_.fraction_done_filename), fraction);
}

void GUEST_REPORTS::report_web_application() {
  // Port 0 means that there is nothing to report. A graphics_app file in the working directory
  // takes precedence over the web address.
  if (vm_.pf_host_port == 0 || file_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof(url), "http://localhost:%d", vm_.pf_host_port);
  log_message("Detected: Web Application Enabled (%s)", url);
  runtime_.set_web_graphics_url(url);
}

void GUEST_REPORTS::report_remote_desktop() {
  if (vm_.remote_desktop_host_port == 0) return;
  char addr[256];
  snprintf(addr, sizeof(addr), "localhost:%d", vm_.remote_desktop_host_port);
  log_message("Detected: Remote Desktop Enabled (%s)", addr);
  runtime_.set_remote_desktop_addr(addr);
}

// `init_data` is used only for the line format; otherwise init_data.xml is copied from the working
// directory as it is.
void GUEST_REPORTS::write_init_data_to_floppy(const INIT_DATA& init_data) {
  if (!job_.enable_floppyio) return;
  std::string data;
  if (job_.enable_dede_dataformat) {
    data = startup_data_lines(init_data);
  } else if (read_file_to_string("init_data.xml", data) != 0) {
    log_message("WARNING: Cannot write init_data.xml to floppy abstration device");
    // The floppy is still written after a failed read, with empty data.
    data.clear();
  }
  vm_.write_floppy(data);
}
