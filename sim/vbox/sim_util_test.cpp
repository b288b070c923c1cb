// File helpers of the stand-in: what its state and the guest's files rely on.
#include "sim/vbox/sim_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

TEST(SimUtil, AtomicWriteNeverWritesThroughAnEntryUnderItsTemporaryName) {
  // The guest may leave symbolic links in the shared folder; one that sits where the temporary
  // file goes must not carry the write outside.
  SimHome h;
  std::string outside = h.home() + "/outside.txt", target = h.slot() + "/shared/progress";
  write_file_atomic(outside, "keep\n");
  std::string tmp = target + ".tmp" + std::to_string((long)getpid());
  ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
  EXPECT_TRUE(write_file_atomic(target, "0.5\n"));
  std::string text;
  EXPECT_TRUE(read_file(outside, text));
  EXPECT_EQ(text, "keep\n");
  EXPECT_TRUE(read_file(target, text));
  EXPECT_EQ(text, "0.5\n");
  EXPECT_FALSE(file_exists(tmp));
}

}  // namespace
}  // namespace vboxsim
