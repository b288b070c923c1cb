// For tests: a fresh temporary folder that is the working directory while the object lives
// (the controller works in "the slot directory", which is the working directory), removed
// with everything in it afterwards.
#pragma once

#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class TestDir {
 public:
  TestDir() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) old_ = cwd;
    char tmpl[] = "/tmp/keldrun_vm_test_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
  }
  ~TestDir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) {
    }
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    return 0;
  }
  std::string old_;
  std::string path_;
};
