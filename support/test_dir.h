// The temporary folder of every test (header only, so that no test code lands in a library):
// a fresh folder, made the working directory while it lives when asked (the slot directory of
// keldrun, the runtime and the controller is the working directory), removed with everything in
// it afterwards; and reading a whole file.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

/// Whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TEST_DIR {
 public:
  /// STAY leaves the working directory alone; ENTER makes the folder the working directory
  /// until the object goes, when the one before is taken back (before the folder is removed).
  enum WORKING_DIR { STAY, ENTER };

  /// A fresh folder "keldrun_test_XXXXXX" in $TMPDIR (or /tmp).
  explicit TEST_DIR(WORKING_DIR working_dir = STAY) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/keldrun_test_XXXXXX";
    char* p = mkdtemp(&templ[0]);
    path_ = p ? p : "";
    if (path_.empty()) perror("mkdtemp");
    if (working_dir == ENTER && !path_.empty()) {
      char buf[4096];
      if (getcwd(buf, sizeof buf)) old_dir_ = buf;
      if (chdir(path_.c_str()) != 0) perror("chdir");
    }
  }
  ~TEST_DIR() {
    if (!old_dir_.empty() && chdir(old_dir_.c_str()) != 0) perror("chdir");
    if (path_.empty() || kept_) return;
    nftw(path_.c_str(), make_writable, 16, FTW_PHYS);
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TEST_DIR(const TEST_DIR&) = delete;
  TEST_DIR& operator=(const TEST_DIR&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  /// Writes `content` to the file `name` inside the folder; returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }
  /// Whole content of the file `name` inside the folder, "<missing>" when there is none.
  std::string read(const std::string& name) const {
    return exists(name) ? slurp(file(name)) : "<missing>";
  }
  bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }
  /// Leaves the folder in place at the end, for a look at what a failed test left there.
  void keep() { kept_ = true; }

 private:
  static int make_writable(const char* p, const struct stat* sb, int type, struct FTW*) {
    if (type == FTW_D) chmod(p, (sb->st_mode & 07777) | 0700);
    return 0;
  }
  static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    return 0;
  }
  std::string path_;
  std::string old_dir_;
  bool kept_ = false;
};
