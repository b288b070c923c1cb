/*
 * Checks FloppyIO, a two-way mailbox between host and guest kept in one image file, by comparing
 * its return values and public fields with the raw bytes on disk. A send fills the sender's
 * outgoing area and raises its control byte; the receiver, opened on the same path with the areas
 * swapped, reads the text and lowers that byte. The fixture supplies a scratch path and a fake
 * clock, so the waiting tests measure simulated time. Error tests cover both styles of reporting:
 * codes with chained texts, and exceptions under F_THROW.
 */
#include "floppy/floppyio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/fake_env.h"
#include "support/test_dir.h"

using namespace FloppyIONS;

namespace {

class FloppyTest : public ::testing::Test {
 protected:
  // Reads the file afresh on each call, so a test sees what has reached the disk and not what a
  // FloppyIO holds in memory. A file that can't be opened gives an empty vector, hence the size
  // assertions before bytes are indexed.
  std::vector<unsigned char> image() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole file; the stream closes on return, so the bytes are there for the next
  // open.
  void write_image(const std::vector<unsigned char>& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  }

  TEST_DIR dir_;
  // Must stay declared after dir_: members initialize in declaration order, and this initializer
  // calls dir_.
  std::string path_ = dir_.file("floppy.img");
  FAKE_CLOCK clock_;
};

TEST_F(FloppyTest, NewImageIsZeroedAndHostLayoutIsSet) {
  FloppyIO io(path_.c_str(), 0, clock_);
  EXPECT_TRUE(io.ready());
  EXPECT_EQ(io.error_code, 0);
  // Two areas of 14335 bytes plus two control bytes: 2 * 14335 + 2 = 28672. The control bytes come
  // last, at 28670 and 28671.
  EXPECT_EQ(io.image_size, 28672);
  EXPECT_EQ(io.offset_out, 0);
  EXPECT_EQ(io.offset_in, 14335);
  EXPECT_EQ(io.size_in, 14335);
  EXPECT_EQ(io.size_out, 14335);
  EXPECT_EQ(io.ctrl_out, 28670);
  EXPECT_EQ(io.ctrl_in, 28671);
  EXPECT_FALSE(io.synchronized);
  EXPECT_EQ(io.timeout, 5);
  std::vector<unsigned char> bytes = image();
  ASSERT_EQ(bytes.size(), 28672u);
  for (unsigned char b : bytes) ASSERT_EQ(b, 0);
}

TEST_F(FloppyTest, GuestModeSwapsAreasAndControlBytes) {
  FloppyIO io(path_.c_str(), F_GUEST, clock_);
  EXPECT_EQ(io.offset_in, 0);
  EXPECT_EQ(io.offset_out, 14335);
  EXPECT_EQ(io.ctrl_in, 28670);
  EXPECT_EQ(io.ctrl_out, 28671);
}

TEST_F(FloppyTest, LongSendIsCutToTheAreaLessItsTerminator) {
  FloppyIO io(path_.c_str(), 0, clock_);
  // One byte of the 14335 is kept for the terminating zero, so 14334 of the 20000 characters go
  // in.
  EXPECT_EQ(io.send(std::string(20000, 'x')), 14334);
  std::vector<unsigned char> bytes = image();
  ASSERT_EQ(bytes.size(), 28672u);
  for (int i = 0; i < 14334; ++i) ASSERT_EQ(bytes[i], 'x') << i;
  // Starts at the terminator and runs through the whole incoming area, so a send that overran its
  // own half would show up here.
  for (int i = 14334; i < 28670; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[28670], 1);
  EXPECT_EQ(bytes[28671], 0);
}

TEST_F(FloppyTest, EmptySendClearsTheAreaAndRaisesTheControlByte) {
  FloppyIO io(path_.c_str(), 0, clock_);
  // Fills the area first; on a fresh image the zero check below would pass even if an empty send
  // wrote nothing.
  ASSERT_EQ(io.send("previous message"), 16);
  EXPECT_EQ(io.send(""), 0);
  std::vector<unsigned char> bytes = image();
  for (int i = 0; i < 14335; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[28670], 1);
}

TEST_F(FloppyTest, GuestReceivesWhatTheHostSentAndLowersTheControlByte) {
  FloppyIO host(path_.c_str(), 0, clock_);
  ASSERT_EQ(host.send("<app_init_data>hello</app_init_data>"), 36);

  // Opening without F_NOCREATE would truncate the image, and without F_NORESET would zero it;
  // either way the host's waiting message would be lost.
  FloppyIO guest(path_.c_str(), F_GUEST | F_NOCREATE | F_NORESET | F_WAITSYNC, clock_);
  ASSERT_TRUE(guest.ready());
  std::string data;
  EXPECT_EQ(guest.receive(data), 36);
  EXPECT_EQ(data, "<app_init_data>hello</app_init_data>");
  EXPECT_EQ(image()[28670], 0);

  // And the other way round: the guest's reply lands in the host's incoming area.
  guest.synchronized = false;  // nobody would take it while the test waits
  ASSERT_EQ(guest.send("reply"), 5);
  std::string reply;
  EXPECT_EQ(host.receive(reply), 5);
  EXPECT_EQ(reply, "reply");
  EXPECT_EQ(image()[28671], 0);
}

TEST_F(FloppyTest, OpenFlagsDecideWhetherTheImageIsKept) {
  std::vector<unsigned char> old(28672, 0);
  old[0] = 'A';
  // Marks a control byte as well as a data byte, so a reset that missed either one is noticed.
  old[28670] = 1;
  struct Case {
    int flags;
    bool kept;
  } cases[] = {
      {0, false},                     // truncated and zeroed
      {F_NORESET, false},             // truncated, so nothing is left even without the reset
      {F_NOCREATE, false},            // kept open but zeroed
      {F_NOCREATE | F_NORESET, true}, // kept as it was
  };
  for (const Case& c : cases) {
    // Restores the marked image for each case, since the previous one may have wiped it.
    write_image(old);
    FloppyIO io(path_.c_str(), c.flags, clock_);
    EXPECT_TRUE(io.ready()) << c.flags;
    std::vector<unsigned char> bytes = image();
    if (c.kept) {
      EXPECT_EQ(bytes, old) << c.flags;
    } else {
      // The empty test comes first because a truncated image that isn't reset may have no bytes to
      // index.
      EXPECT_TRUE(bytes.empty() || (bytes[0] == 0 && bytes[28670] == 0)) << c.flags;
    }
  }
}

// F_NORESET protects only an image that already exists: a newly created one is still brought to
// full size and zeroed.
TEST_F(FloppyTest, NoCreateOnAMissingFileCreatesAndZeroesIt) {
  FloppyIO io(path_.c_str(), F_NOCREATE | F_NORESET, clock_);
  EXPECT_TRUE(io.ready());
  EXPECT_EQ(io.error_code, 0);
  std::vector<unsigned char> bytes = image();
  ASSERT_EQ(bytes.size(), 28672u);
  for (unsigned char b : bytes) ASSERT_EQ(b, 0);
}

TEST_F(FloppyTest, ErrorsChainNewestFirstAndStickUntilCleared) {
  // The parent directories don't exist, so neither opening nor creating the file can succeed.
  std::string bad = dir_.path() + "/no/such/dir/floppy.img";
  FloppyIO io(bad.c_str(), 0, clock_);
  EXPECT_FALSE(io.ready());
  EXPECT_EQ(io.error_code, -3);
  EXPECT_EQ(io.error_text, "Error while creating floppy I/O file!");

  // A call on a failed object returns -4 and wraps the earlier text in parentheses, so the
  // original cause ends up innermost.
  EXPECT_EQ(io.send("data"), -4);
  EXPECT_EQ(io.error_text, "Stream is not ready! (Error while creating floppy I/O file!)");
  std::string out = "untouched";
  EXPECT_EQ(io.receive(out), -4);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(io.error_text,
            "Stream is not ready! (Stream is not ready! (Error while creating floppy I/O file!))");

  FloppyIO nocreate(bad.c_str(), F_NOCREATE, clock_);
  EXPECT_EQ(nocreate.error_code, -3);
  EXPECT_EQ(nocreate.error_text,
            "Error while creating floppy I/O file, because it wasn't found even though "
            "F_NOCREATE was specified!");

  FloppyIO good(path_.c_str(), 0, clock_);
  good.set_error(-2, "first");
  // The file itself opened fine; a recorded error alone makes ready() false and blocks send until
  // clear_error().
  EXPECT_FALSE(good.ready());
  EXPECT_EQ(good.send("x"), -4);
  good.clear_error();
  EXPECT_TRUE(good.ready());
  EXPECT_EQ(good.error_text, "");
  EXPECT_EQ(good.send("x"), 1);
}

TEST_F(FloppyTest, WaitSyncTimesOutWhenTheGuestNeverReads) {
  FloppyIO io(path_.c_str(), F_WAITSYNC, clock_);
  ASSERT_TRUE(io.synchronized);
  double start = clock_.now();
  EXPECT_EQ(io.send("nobody reads this"), -2);
  EXPECT_EQ(io.error_code, -2);
  EXPECT_EQ(io.error_text, "Timed-out while waiting for sync!");
  // Whole-second deadline: more than 5 s, less than 7 s of polling in 0.25 s steps.
  EXPECT_GT(clock_.now() - start, 5.0);
  EXPECT_LT(clock_.now() - start, 7.0);
  // Proves that no sleep had another length in total: 24 polls, for instance, make exactly 6.0 s.
  // A quarter is exact in binary, so the product adds no rounding.
  EXPECT_DOUBLE_EQ(clock_.total_slept(), clock_.sleeps() * 0.25);
}

TEST_F(FloppyTest, ReceiveWithWaitSyncTimesOutWithoutAMessage) {
  FloppyIO io(path_.c_str(), F_WAITSYNC, clock_);
  std::string data = "kept";
  // The new image is all zeros and nobody raises the incoming control byte, so the wait runs out
  // and the caller's string is left alone.
  EXPECT_EQ(io.receive(data), -2);
  EXPECT_EQ(data, "kept");
}

TEST_F(FloppyTest, WaitSyncReturnsAsSoonAsTheByteChanges) {
  // A clock whose sleep stands for the guest: on its third look the guest takes the message.
  class GuestClock : public FAKE_CLOCK {
   public:
    explicit GuestClock(std::string path) : path_(std::move(path)) {}
    void sleep(double s) override {
      // Runs first so that sleeps() already counts the current call when it is compared with 3.
      FAKE_CLOCK::sleep(s);
      if (sleeps() == 3) {
        // Opening with in and out keeps the existing contents, where out alone would truncate the
        // image. The stream closes at the end of this block, so the lowered byte is on disk before
        // the sender looks again.
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(28670);
        f.put(0);
      }
    }

   private:
    std::string path_;
  } clock(path_);
  FloppyIO io(path_.c_str(), F_WAITSYNC, clock);
  EXPECT_EQ(io.send("taken"), 5);
  // Exactly three sleeps: the sender notices the change on its next look, after 0.75 s of
  // simulated time, and doesn't sleep again.
  EXPECT_EQ(clock.sleeps(), 3);
  EXPECT_EQ(io.error_code, 0);
}

TEST_F(FloppyTest, ThrowModeReportsTheTimeoutAsException) {
  FloppyIO io(path_.c_str(), F_WAITSYNC | F_THROW, clock_);
  ASSERT_TRUE(io.use_exceptions);
  try {
    io.send("x");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
    // what() appends the code to the bare message, whose own exclamation mark stays in front of
    // the added full stop.
    EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
  }
}

TEST_F(FloppyTest, ThrowModeOnAnUnopenableImageThrows) {
  std::string bad = dir_.path() + "/missing/floppy.img";
  struct Case {
    int flags;
    const char* what;
  } cases[] = {
      {F_THROW, "Error while creating floppy I/O file!. Error code = -3"},
      {F_THROW | F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
       "was specified!. Error code = -3"},
  };
  for (const Case& c : cases) {
    try {
      FloppyIO io(bad.c_str(), c.flags, clock_);
      // ADD_FAILURE lets the loop go on to the next case, where FAIL would return from the test.
      ADD_FAILURE() << "no exception for flags " << c.flags;
    } catch (const FloppyIOException& e) {
      EXPECT_EQ(e.code, -3);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST_F(FloppyTest, ThrowModeStillCreatesAMissingImageUnderNoCreate) {
  // Here the directory exists and only the file is missing, so falling back to creation succeeds
  // and must not surface as an exception.
  FloppyIO io(path_.c_str(), F_THROW | F_NOCREATE | F_NORESET, clock_);
  EXPECT_TRUE(io.ready());
  EXPECT_TRUE(io.use_exceptions);
  std::vector<unsigned char> bytes = image();
  ASSERT_EQ(bytes.size(), 28672u);
  for (unsigned char b : bytes) ASSERT_EQ(b, 0);
  EXPECT_EQ(io.send("x"), 1);
}

}  // namespace
