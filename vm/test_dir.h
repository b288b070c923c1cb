// For tests: a fresh temporary folder that is the working directory while the object lives
// (the controller works in "the slot directory", which is the working directory), removed
// with everything in it afterwards.
#pragma once

#include <string>

#include "support/test_dir.h"

class TestDir {
 public:
  TestDir() : enter_(dir_.path()) {}
  const std::string& path() const { return dir_.path(); }

 private:
  TEST_DIR dir_;     // made first, removed last
  CHANGE_DIR enter_;  // left before the folder is removed
};
