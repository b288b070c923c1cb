// `keldrun --version` as the release script and an admin run it: one line on standard output,
// status 0, and nothing of a task started (no log, no lock, no marker in the folder).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "keldrun_version.h"
#include "support/test_dir.h"

namespace {

std::string entries_of(const std::string& folder) {
  std::string names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names += name + " ";
    }
    closedir(d);
  }
  return names;
}

TEST(Version, ItIsPrintedAloneAndNoTaskStarts) {
  TEST_DIR dir;
  std::string cmd = "cd '" + dir.path() + "' && '" + std::string(KELDRUN_BINARY_DIR) +
                    "/keldrun' --version 2>&1 </dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string expected = std::string("keldrun ") + KELDRUN_VERSION_TEXT + " (" + KELDRUN_ARCH +
                         "-pc-linux-gnu";
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(entries_of(dir.path()), "") << "the folder was touched";
}

}  // namespace
