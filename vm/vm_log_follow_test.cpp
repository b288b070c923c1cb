/*
 * Drives the log parser and the follower against literal lines and a real file on disk. The parser
 * test feeds single lines from a table and compares the kind and the target state. The follower
 * tests write to a log in a test directory, call start() and then read(), change the file, and
 * read again to see what the follower makes of the difference. Order matters there: read() sets
 * the position against which later growth or shrinking is judged, and only start() ends a stopped
 * state.
 */
#include "vm/vm_log_follow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/test_dir.h"

namespace {

TEST(VmStateLine, ReadsTheVmProcessesOwnLinesOnly) {
  struct CASE {
    const char* line;
    VM_STATE_LINE::KIND kind;
    // For an UNKNOWN_FORM line this is what could still be read: text after the closing quote
    // leaves "SUSPENDED" readable, while a missing closing quote leaves it empty.
    const char* to;
  } cases[] = {
      {"00:02:57.105 Changing the VM state from 'RUNNING' to 'SUSPENDED'.",
       VM_STATE_LINE::CHANGE, "SUSPENDED"},
      {"00:00:03.123456 Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'",
       VM_STATE_LINE::CHANGE, "GURU_MEDITATION"},
      {"00:00:03.123456 Changing the VM state from 'SUSPENDED' to 'SAVING'\r",
       VM_STATE_LINE::CHANGE, "SAVING"},
      {"Changing the VM state from 'POWERING_OFF' to 'OFF'", VM_STATE_LINE::CHANGE, "OFF"},
      // Lines that only look alike: a guest's relayed message cannot pass for one.
      {"00:00:22.249 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'",
       VM_STATE_LINE::OTHER, ""},
      {"00:00:01.000 Console: Machine state changed to 'Paused'", VM_STATE_LINE::OTHER, ""},
      {"", VM_STATE_LINE::OTHER, ""},
      // The VM process's line in a form, or with a state, that keldrun does not know.
      {"00:00:01.000 Changing the VM state from 'RUNNING' to 'WARP_SPEED'",
       VM_STATE_LINE::UNKNOWN_FORM, "WARP_SPEED"},
      {"00:00:01.000 Changing the VM state to 'SUSPENDED'", VM_STATE_LINE::UNKNOWN_FORM, ""},
      {"00:00:01.000 Changing the VM state from 'RUNNING' to 'SUSPENDED", VM_STATE_LINE::UNKNOWN_FORM,
       ""},
      {"00:00:01.000 Changing the VM state from 'RUNNING' to 'SUSPENDED' (by the user)",
       VM_STATE_LINE::UNKNOWN_FORM, "SUSPENDED"},
      {"00:00:01.000 Changing the VM state from 'running' to 'suspended'",
       VM_STATE_LINE::UNKNOWN_FORM, "suspended"},
  };
  for (const CASE& c : cases) {
    VM_STATE_LINE got = parse_vm_state_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.to, c.to) << c.line;
  }
}

// GoogleTest builds a new fixture for each test, so no follower state passes from one test to the
// next. The log does not exist until a test first writes to it.
class VmLogFollower : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() + "/VBox.log"; }
  void append(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a read() that follows sees all of the text.
    std::ofstream(path_, std::ios::app | std::ios::binary) << text;
  }
  TEST_DIR dir_;
  std::string path_;
  VM_LOG_FOLLOWER follower_;
};

TEST_F(VmLogFollower, ReadsOnlyWhatWasAddedAndWholeLinesOnly) {
  append("00:00:00.1 VirtualBox VM 6.1.38 r153438 linux.amd64 release log\n"
         "00:00:00.2 Changing the VM state from 'CREATING' to 'CREATED'\n");
  follower_.start(path_);
  ASSERT_TRUE(follower_.following());
  VM_LOG_FOLLOWER::NEWS news = follower_.read();
  EXPECT_EQ(news.lines.substr(0, 11), "00:00:00.1 ");
  EXPECT_TRUE(news.state_changed);
  EXPECT_EQ(news.last_state, "CREATED");

  news = follower_.read();
  EXPECT_EQ(news.lines, "") << "nothing new";
  EXPECT_FALSE(news.state_changed);

  // A line that is still being written counts once it is whole.
  append("00:00:05.0 Changing the VM state from 'RUNNING' ");
  // The half line has no line feed yet, so it is held back but not lost: the next read() must
  // return it joined to its second half.
  news = follower_.read();
  EXPECT_FALSE(news.state_changed);
  EXPECT_EQ(news.lines, "");
  append("to 'SUSPENDING'\n00:00:05.1 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
         "00:00:06.0 VMMDev: Guest Log: hello\n");
  news = follower_.read();
  EXPECT_TRUE(news.state_changed);
  // Two state changes arrive in this one read, to SUSPENDING and then to SUSPENDED; the later one
  // wins.
  EXPECT_EQ(news.last_state, "SUSPENDED");
  EXPECT_EQ(news.lines,
            "00:00:05.0 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
            "00:00:05.1 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
            "00:00:06.0 VMMDev: Guest Log: hello\n");
  EXPECT_TRUE(follower_.following());
}

TEST_F(VmLogFollower, ALongLogIsReadFromItsLastWholeLines) {
  std::string old_lines;
  for (int i = 0; i < 1000; ++i) old_lines += "00:00:00.0 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n";
  append(old_lines + "00:00:01.0 last line\n");
  // Each repeated line is 63 bytes with its line feed and the last line is 21, so the final 100
  // bytes hold 16 bytes of a cut line, then 63 + 21 = 84 bytes of whole lines.
  follower_.start(path_, 100);
  VM_LOG_FOLLOWER::NEWS news = follower_.read();
  EXPECT_LT(news.lines.size(), 100u);
  EXPECT_EQ(news.lines.find("00:00:00.0 "), 0u) << "a cut first line is dropped: " << news.lines;
  EXPECT_NE(news.lines.find("00:00:01.0 last line\n"), std::string::npos);
}

// The log can no longer be trusted to show every change: the follower stops, and says why.
TEST_F(VmLogFollower, StopsWhenTheLogIsGoneReplacedCutOrUnreadable) {
  struct CASE {
    const char* what;
    void (*change)(const std::string& path);
    VM_LOG_FOLLOWER::STATUS status;
  } cases[] = {
      {"deleted", [](const std::string& p) { unlink(p.c_str()); }, VM_LOG_FOLLOWER::MISSING},
      {"rotated",
       [](const std::string& p) {
         // Renaming keeps the old file in existence, so the new log cannot be given its inode
         // number. The new log is also shorter than the 65 bytes already read, so the replacement
         // has to be noticed ahead of the shrinking.
         rename(p.c_str(), (p + ".1").c_str());
         std::ofstream(p) << "00:00:00.0 a new log\n";
       },
       VM_LOG_FOLLOWER::ROTATED},
      {"truncated", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "x\n"; },
       VM_LOG_FOLLOWER::TRUNCATED},
      {"unknown form",
       [](const std::string& p) {
         // Appending keeps the same file and only makes it longer, so the content of the line
         // alone stops the follower.
         std::ofstream(p, std::ios::app) << "00:00:09.0 Changing the VM state from 'RUNNING' "
                                            "to 'HYPERSPACE'\n";
       },
       VM_LOG_FOLLOWER::UNKNOWN_FORM},
  };
  for (const CASE& c : cases) {
    unlink((path_ + ".1").c_str());
    // Creates the log again after the deleted case and empties it after the others, so each case
    // begins with the same single line.
    std::ofstream(path_, std::ios::trunc) << "00:00:00.0 Changing the VM state from 'POWERING_ON' "
                                            "to 'RUNNING'\n";
    // One follower serves all the cases, so start() must also clear the stopped status left by the
    // case before.
    follower_.start(path_);
    // Without this read nothing would count as already read, and the two bytes of the truncated
    // case would not be a shortening.
    follower_.read();
    c.change(path_);
    VM_LOG_FOLLOWER::NEWS news = follower_.read();
    EXPECT_EQ(follower_.status(), c.status) << c.what;
    EXPECT_FALSE(follower_.following()) << c.what;
    if (c.status == VM_LOG_FOLLOWER::UNKNOWN_FORM) {
      EXPECT_TRUE(news.state_changed) << "an unknown state line is a change all the same";
      EXPECT_NE(follower_.unknown_line().find("HYPERSPACE"), std::string::npos);
    }
    // It stays stopped, also when the log looks right again.
    std::ofstream(path_, std::ios::app) << "00:00:10.0 Changing the VM state from 'RUNNING' to "
                                           "'SUSPENDED'\n";
    // The line just appended is a well-formed state change, so reporting nothing shows that the
    // follower has stopped reading.
    EXPECT_FALSE(follower_.read().state_changed) << c.what;
    EXPECT_EQ(follower_.status(), c.status) << c.what;
  }
  unlink(path_.c_str());
  follower_.start(path_);
  // The status is checked with no read() in between: start() itself has to notice the missing
  // file.
  EXPECT_EQ(follower_.status(), VM_LOG_FOLLOWER::MISSING) << "no log when the VM started";
}

}  // namespace
