/*
 * Checks the form of a log line, that lines of two processes stay whole, and how sinks take lines
 * over from standard error and from each other. Standard error is captured at the descriptor, so
 * the output of a forked child is caught too. The expected sizes rest on a head of 19 characters
 * for the time stamp plus the process id part.
 */
#include "support/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

TEST(LogMessage, OneStampedLinePerMessage) {
  testing::internal::CaptureStderr();
  log_message("Create VM. (%s, slot#%d)", "cirro_0123", 7);
  // The newlines inside the message get no stamp of their own: three lines of output, but one
  // head.
  log_message("\n%s", "line one\nline two");
  log_message(nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  std::string tail = " (" + std::to_string(getpid()) + "): ";
  // "YYYY-MM-DD HH:MM:SS" at the start of each line, digits where the pattern has 9.
  auto stamped = [&](size_t at) {
    const char* pattern = "9999-99-99 99:99:99";
    for (size_t i = 0; pattern[i]; ++i) {
      // A position past the end reads as NUL, which is neither a digit nor a separator, so a short
      // text fails here.
      char c = at + i < out.size() ? out[at + i] : '\0';
      if (pattern[i] == '9' ? !isdigit((unsigned char)c) : c != pattern[i]) return false;
    }
    // Reached after 19 characters have matched, so at + 19 is at most out.size() and compare()
    // does not throw.
    return out.compare(at + 19, tail.size(), tail) == 0;
  };
  std::string first = "Create VM. (cirro_0123, slot#7)\n";
  std::string second = "\nline one\nline two\n";
  size_t head = 19 + tail.size();
  ASSERT_EQ(out.size(), 2 * head + first.size() + second.size()) << out;
  EXPECT_TRUE(stamped(0)) << out;
  EXPECT_EQ(out.substr(head, first.size()), first);
  EXPECT_TRUE(stamped(head + first.size())) << out;
  EXPECT_EQ(out.substr(2 * head + first.size()), second);
}

TEST(LogMessage, LongMessagesOfTwoProcessesDoNotInterleave) {
  std::string a(3000, 'a'), b(3000, 'b');
  testing::internal::CaptureStderr();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  const std::string& mine = child == 0 ? b : a;
  for (int i = 0; i < 50; ++i) log_message("%s", mine.c_str());
  // The child must not go on to read the capture and check it a second time.
  if (child == 0) _exit(0);
  int status;
  // The child has written its 50 lines by the time it ends, so the capture is read after this.
  waitpid(child, &status, 0);
  std::string out = testing::internal::GetCapturedStderr();
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // The body starts 3 characters after the first "): " of the line and runs up to the newline.
    std::string body = out.substr(out.find("): ", start) + 3, end - out.find("): ", start) - 3);
    EXPECT_TRUE(body == a || body == b) << "mixed line " << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 100u);
}

TEST(LogSink, KeepsTheLinesInPlaceOfStandardErrorAndNestsNewestFirst) {
  testing::internal::CaptureStderr();  // what still reaches standard error
  std::string head = " (" + std::to_string(getpid()) + "): ";
  {
    LOG_SINK outer;
    log_message("Create VM. (%s, slot#%d)", "cirro_0123", 7);
    {
      LOG_SINK inner;
      log_message("\n%s", "line one\nline two");
      log_message(nullptr);
      EXPECT_EQ(inner.messages(), (std::vector<std::string>{"\nline one\nline two"}));
      EXPECT_TRUE(inner.contains("line one\nline two\n"));
      EXPECT_FALSE(inner.contains("Create VM."));
    }
    // Joined at once, so the line is in the sink before the checks below.
    std::thread([] { log_message("from another thread"); }).join();
    EXPECT_EQ(outer.messages(),
              (std::vector<std::string>{"Create VM. (cirro_0123, slot#7)", "from another thread"}));
    std::string text = outer.text();
    // Two heads, then 31 and 19 characters of message, each with its newline: 32 + 20.
    ASSERT_EQ(text.size(), 2 * (19 + head.size()) + 32 + 20) << text;
    EXPECT_EQ(text.substr(19, head.size()), head);
    EXPECT_EQ(text.substr(19 + head.size(), 32), "Create VM. (cirro_0123, slot#7)\n");
    outer.clear();
    EXPECT_TRUE(outer.messages().empty());
    EXPECT_EQ(outer.text(), "");
  }
  log_message("after the sinks");
  std::string out = testing::internal::GetCapturedStderr();
  // Equality up to the end of the capture also shows that no line kept by a sink came through
  // after it.
  EXPECT_EQ(out.substr(out.find("): ") + 3), "after the sinks\n") << out;
}

TEST(LogSink, ASinkThatEndsOutOfTurnLeavesTheOthersInPlace) {
  LOG_SINK first;
  {
    auto second = std::make_unique<LOG_SINK>();
    LOG_SINK third;
    // `second` is in the middle of the chain here. Its destructor links `third` to `first`, so
    // that the end of `third` makes `first` current and not a sink that is gone.
    second.reset();
    log_message("to the third");
    EXPECT_EQ(third.messages(), std::vector<std::string>{"to the third"});
  }
  log_message("to the first");
  EXPECT_EQ(first.messages(), std::vector<std::string>{"to the first"});
}
