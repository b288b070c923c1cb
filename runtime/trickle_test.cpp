/*
 * Drives the application calls and the timer-thread functions of the trickle module from one
 * thread and checks their effect on real files in the current directory. A test plays the client
 * by passing messages to handle_trickle_in_message and a lambda as the channel to
 * send_trickle_notices. The notice flags and the status list are static and outlive a test, so the
 * fixture resets them before and after it.
 */
#include "runtime/trickle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/test_dir.h"

namespace {

// Each test runs in a fresh slot directory of its own.
class TrickleTest : public testing::Test {
 protected:
  void SetUp() override { reset_trickle_state(); }
  void TearDown() override { reset_trickle_state(); }
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Constructed before SetUp and destroyed after TearDown, so both resets run while it exists.
  TEST_DIR dir_{TEST_DIR::ENTER};
};

TEST_F(TrickleTest, TrickleUpWritesVarietyAndMessageAndRaisesOneNotice) {
  struct Case {
    const char* variety;
    const char* message;
    const char* expected;
  } cases[] = {
      {"progress", "<p>0.5</p>\n", "<variety>progress</variety>\n<p>0.5</p>\n"},
      {"empty", "", "<variety>empty</variety>\n"},
      {"raw", "no line end\r\n\x01", "<variety>raw</variety>\nno line end\r\n\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variety);
    EXPECT_EQ(0, cirro_send_trickle_up(c.variety, c.message));
    EXPECT_EQ(c.expected, slurp("trickle_up.xml"));
  }
  // Three trickles before the timer thread's next second: the last file, one notice.
  std::vector<std::string> sent;
  auto send = [&](const char* text) {
    sent.push_back(text);
    return true;
  };
  send_trickle_notices(send);
  // The first call cleared the flag, so this one returns without calling send.
  send_trickle_notices(send);
  EXPECT_EQ((std::vector<std::string>{"<have_new_trickle_up/>\n"}), sent);
}

TEST_F(TrickleTest, TrickleUpThatCannotCreateItsFileRaisesNoNotice) {
  // A directory of the same name makes fopen for writing fail, whatever permissions the test runs
  // with.
  ASSERT_EQ(0, mkdir("trickle_up.xml", 0755));
  EXPECT_EQ(ERR_FOPEN, cirro_send_trickle_up("v", "m"));
  EXPECT_FALSE(trickle_up_notice_pending());
}

TEST_F(TrickleTest, UploadRequestFiles) {
  EXPECT_EQ(ERR_NULL_POINTER, cirro_upload_file(nullptr));
  EXPECT_FALSE(trickle_in_reading_enabled());
  EXPECT_FALSE(upload_notice_pending());

  EXPECT_EQ(0, cirro_upload_file("result_1.out"));
  struct stat st;
  ASSERT_EQ(0, stat("cirro_ufr_result_1.out", &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_TRUE(upload_notice_pending());
  EXPECT_TRUE(trickle_in_reading_enabled());

  // 245 characters still fit the 256-byte request name; a longer one is refused rather than
  // cut into a request for another file.
  EXPECT_EQ(0, cirro_upload_file(std::string(245, 'a').c_str()));
  EXPECT_EQ(ERR_FOPEN, cirro_upload_file(std::string(246, 'b').c_str()));
  // The 10-character prefix and 245 more make 255, which with the terminator fills the 256-byte
  // buffer. With 246 the name would be cut to the prefix and 245 letters, so that is the file that
  // must not exist.
  EXPECT_NE(0, access(("cirro_ufr_" + std::string(245, 'b')).c_str(), F_OK));
  ASSERT_EQ(0, mkdir("cirro_ufr_taken", 0755));
  EXPECT_EQ(ERR_FOPEN, cirro_upload_file("taken"));
}

TEST_F(TrickleTest, NoticesShareOneMessageAndWaitForAFreeChannel) {
  ASSERT_EQ(0, cirro_send_trickle_up("v", "m"));
  ASSERT_EQ(0, cirro_upload_file("f"));
  std::vector<std::string> sent;
  bool channel_free = false;
  auto send = [&](const char* text) {
    sent.push_back(text);
    return channel_free;
  };
  send_trickle_notices(send);  // channel still full: both notices kept
  EXPECT_TRUE(trickle_up_notice_pending());
  EXPECT_TRUE(upload_notice_pending());
  channel_free = true;
  send_trickle_notices(send);
  send_trickle_notices(send);  // nothing left
  // The lambda records refused texts too, so the same text is there twice, once refused and once
  // accepted. The third call found no flag set.
  const std::string both = "<have_new_trickle_up/>\n<have_new_upload_file/>\n";
  EXPECT_EQ((std::vector<std::string>{both, both}), sent);
  EXPECT_FALSE(trickle_up_notice_pending());
  EXPECT_FALSE(upload_notice_pending());

  // A trickle written while a notice is on its way gets a notice of its own.
  ASSERT_EQ(0, cirro_send_trickle_up("v", "first"));
  // The lambda runs after the flag has been cleared, so the flag raised by the second trickle
  // survives a successful send. Clearing after the send would lose that notice.
  send_trickle_notices([](const char*) {
    EXPECT_EQ(0, cirro_send_trickle_up("v", "second"));
    return true;
  });
  EXPECT_TRUE(trickle_up_notice_pending());
}

TEST_F(TrickleTest, UploadStatusFiles) {
  // The number is read with base 0, hence 16 for 0x10 and 8 for 010, and text without digits
  // counts as 0. Only the first line is looked at, so later_line fails. The two out-of-range
  // values fit a long long but not an int.
  struct Case {
    const char* name;
    const char* content;
    bool taken;
    int status;  // when taken
  } cases[] = {
      {"zero", "<status>0</status>\n", true, 0},
      {"failed", "<status>-161</status>\n", true, -161},
      {"hex", "<status>0x10</status>\n", true, 16},
      {"octal", "<status>010</status>\n", true, 8},
      {"letters", "<status>abc</status>\n", true, 0},
      {"later_line", "<file_upload>\n<status>3</status>\n", false, 0},
      {"empty", "", false, 0},
      {"too_big", "<status>99999999999</status>\n", false, 0},
      {"too_small", "<status>-99999999999</status>\n", false, 0},
  };
  for (const Case& c : cases) write(std::string("cirro_ufs_") + c.name, c.content);
  // A dangling link is listed in the directory but cannot be opened, which reaches the "can't
  // open" branch.
  ASSERT_EQ(0, symlink("/nonexistent/file", "cirro_ufs_gone"));
  write(".cirro_ufs_hidden", "<status>1</status>\n");
  write("other_file", "<status>1</status>\n");

  testing::internal::CaptureStderr();
  handle_trickle_in_message("<upload_file_status/>\n");
  std::string err = testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case "failed" carries -161, the same value as ERR_NOT_FOUND, so the status alone cannot
    // show that it was collected. The check for a complaint below tells the two apart.
    EXPECT_EQ(c.taken ? c.status : ERR_NOT_FOUND, cirro_upload_status(c.name));
    const bool complained =
        err.find(std::string("handle_upload_file_status: can't parse cirro_ufs_") + c.name +
                 "\n") != std::string::npos;
    EXPECT_EQ(!c.taken, complained) << err;
  }
  EXPECT_NE(std::string::npos, err.find("handle_file_upload_status: can't open cirro_ufs_gone\n"));
  EXPECT_EQ(ERR_NOT_FOUND, cirro_upload_status("gone"));
  EXPECT_EQ(ERR_NOT_FOUND, cirro_upload_status("hidden"));
  EXPECT_EQ(ERR_NOT_FOUND, cirro_upload_status("never_uploaded"));
  EXPECT_EQ(ERR_NOT_FOUND, cirro_upload_status("zer"));  // exact names only

  // The list keeps growing; the entry found first keeps answering.
  write("cirro_ufs_zero", "<status>7</status>\n");
  // The second scan meets the bad files again; capturing keeps its complaints out of the test
  // output.
  testing::internal::CaptureStderr();
  handle_upload_file_status();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, cirro_upload_status("zero"));
  // Status files are left alone.
  EXPECT_EQ("<status>7</status>\n", slurp("cirro_ufs_zero"));
}

TEST_F(TrickleTest, TrickleDownScansUntilNoneIsLeftThenWaitsForTheClient) {
  char name[64] = "untouched";
  write(".trickle_down_hidden", "<msg/>\n");  // names starting with a dot are passed over
  EXPECT_FALSE(cirro_take_trickle_down(name, sizeof name));  // scans, finds nothing
  EXPECT_STREQ("untouched", name);
  EXPECT_TRUE(trickle_in_reading_enabled());

  write("x_trickle_down_1", "<msg/>\n");
  // The empty scan above switched scanning off, so the new file stays unnoticed until the client's
  // message switches it on again.
  EXPECT_FALSE(cirro_take_trickle_down(name, sizeof name));  // no scan until announced
  handle_trickle_in_message("<have_trickle_down/>\n");
  EXPECT_TRUE(cirro_take_trickle_down(name, sizeof name));
  EXPECT_STREQ("x_trickle_down_1", name);
  EXPECT_TRUE(cirro_take_trickle_down(name, sizeof name));  // the file is still there

  // A short buffer takes the first bytes only, without a terminator.
  char short_buf[8];
  // The filler shows which bytes were written: with a length of 4, "x_tr" is copied and the other
  // four stay '#'.
  std::memset(short_buf, '#', sizeof short_buf);
  EXPECT_TRUE(cirro_take_trickle_down(short_buf, 4));
  EXPECT_EQ(std::string("x_tr####"), std::string(short_buf, 8));

  ASSERT_EQ(0, unlink("x_trickle_down_1"));
  EXPECT_FALSE(cirro_take_trickle_down(name, sizeof name));
}

}  // namespace
