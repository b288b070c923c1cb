// Small file, text and process helpers of the VirtualBox stand-in.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
/// Reads the whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string& out);
/// Writes through a temporary file and a rename, so readers never see half a file.
bool write_file_atomic(const std::string& path, const std::string& data);
/// Appends with one write(2) call (lines of concurrent writers do not mix).
bool append_file(const std::string& path, const std::string& data);
/// Creates the directory and its parents.
bool make_dirs(const std::string& path);
/// Removes a file or a directory tree (no symbolic link is followed).
void remove_tree(const std::string& path);
bool copy_file(const std::string& from, const std::string& to);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
/// A new random UUID in lower-case text form.
std::string random_uuid();
/// A UUID derived from a text (stable for the same text).
std::string derived_uuid(const std::string& text);
/// UUID text without braces, lower case; empty when `s` is not a UUID.
std::string normalize_uuid(const std::string& s);
/// The current UTC time as "YYYY-MM-DDTHH:MM:SS.fffffffffZ" (VirtualBox's style, 9 digits).
std::string utc_time_text();
double wall_seconds();
/// Sleeps `seconds` (nothing for zero or less).
void sleep_seconds(double seconds);
/// True when process `pid` exists and is not a zombie.
bool process_alive(long pid);
std::vector<std::string> split_lines(const std::string& text);
std::string lower(std::string s);
/// "HH:MM:SS.ffffff " for `seconds` since the VM process started.
std::string vm_log_stamp(double seconds);

/// Appends a line to the service log "<home>/VBoxSVC.log": a run-time stamp, an 8-column thread
/// name and the text, as VirtualBox's service writes it.
void svc_log(const std::string& home, const char* thread, const std::string& text);

/// The VirtualBox home of this process (VBOX_USER_HOME, else HOME "/.VirtualBox").
std::string vbox_home();

/// Holds the stand-in's global lock (an fcntl lock on "<home>/vbox-sim.lock") while alive.
class HomeLock {
 public:
  explicit HomeLock(const std::string& home);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  void unlock();
  void relock();

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace vboxsim
