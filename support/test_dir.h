// Test helpers (header only, so that no test code lands in a library): a fresh temporary
// directory removed with its contents afterwards, a scoped change of the current directory,
// and reading a whole file.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class TEST_DIR {
 public:
  TEST_DIR() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/keldrun_test_XXXXXX";
    char* p = mkdtemp(&templ[0]);
    path_ = p ? p : "";
  }
  ~TEST_DIR() {
    if (path_.empty()) return;
    nftw(path_.c_str(), make_writable, 16, FTW_PHYS);
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TEST_DIR(const TEST_DIR&) = delete;
  TEST_DIR& operator=(const TEST_DIR&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  /// Writes `content` to the file `name` inside the directory; returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }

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
};

/// Makes `dir` the current directory for the life of the object.
class CHANGE_DIR {
 public:
  explicit CHANGE_DIR(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    if (chdir(dir.c_str()) != 0) perror("chdir");
  }
  ~CHANGE_DIR() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) perror("chdir");
  }

 private:
  std::string old_;
};

/// Whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
