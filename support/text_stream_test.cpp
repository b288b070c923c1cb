/*
 * Checks each binding of TEXT_STREAM and the life of an MFILE from open() through appends and
 * flushes to close(). Expected text is built alongside the writes and compared both in memory and
 * in the file. The failure cases look at what remains afterwards: an overlong print leaves the
 * earlier text as it was, while a failed flush leaves none.
 */
#include "support/text_stream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/errors.h"
#include "support/test_dir.h"

TEST(TextStream, WriteBufferCutsInsteadOfOverflowing) {
  char buf[16];
  // The filler makes a write beyond the bound size visible: the stream is told 8 of the 16 bytes,
  // so buf[8] must stay 'Z'.
  memset(buf, 'Z', sizeof buf);
  buf[0] = 'q';
  TEXT_STREAM ts;
  ts.init_buf_write(buf, 8);
  EXPECT_STREQ(buf, "") << "binding empties the buffer";
  ts.printf("%s", "abcdefghij");
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(buf[8], 'Z');
  // Seven characters are in use and the eighth byte holds the NUL, so there is no room left for
  // text.
  ts.printf("more");
  EXPECT_STREQ(buf, "abcdefg");

  ts.init_buf_write(buf, 16);
  ts.printf("%d-", 12);
  ts.printf("%s", "ab");
  EXPECT_STREQ(buf, "12-ab");
}

TEST(TextStream, ReadString) {
  TEXT_STREAM ts;
  ts.init_buf_read("a\nb");
  char line[16];
  ASSERT_NE(ts.read_line(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "a\n");
  EXPECT_EQ(ts.read_line(line, sizeof line), nullptr) << "a last line without newline";

  ts.init_buf_read("xy");
  EXPECT_EQ(ts.get_byte(), 'x');
  ts.put_back('x');
  EXPECT_EQ(ts.get_byte(), 'x');
  EXPECT_EQ(ts.get_byte(), 'y');
  EXPECT_EQ(ts.get_byte(), EOF);
  EXPECT_EQ(ts.get_byte(), EOF) << "the end is not consumed";

  // Where char is signed this byte is -1, the usual value of EOF, so it has to come back as 255.
  ts.init_buf_read("\xff");
  EXPECT_EQ(ts.get_byte(), 0xff) << "high bytes are not the end of input";
}

TEST(TextStream, FileReadAndWrite) {
  TEST_DIR d;
  std::string p = d.file("f");
  FILE* f = fopen(p.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  TEXT_STREAM ts;
  ts.init_file(f);
  EXPECT_EQ(ts.printf("<a>%d</a>\n", 5), 9);
  // C requires a reposition between writing and reading on the same FILE; this one also goes back
  // to the start.
  rewind(f);
  EXPECT_EQ(ts.get_byte(), '<');
  ts.put_back('<');
  char line[64];
  ASSERT_NE(ts.read_line(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "<a>5</a>\n");
  fclose(f);
}

TEST(Mfile, GrowsAndFlushesToItsFile) {
  TEST_DIR d;
  std::string p = d.file("out");
  MFILE m;
  ASSERT_EQ(m.open(p.c_str(), "w"), 0);
  TEXT_STREAM ts;
  ts.init_mfile(&m);
  std::string expect;
  for (int i = 0; i < 3000; ++i) {
    ts.printf("<line>%d</line>\n", i);
    expect += "<line>" + std::to_string(i) + "</line>\n";
  }
  m.puts("tail");
  m._putchar('!');
  // Three items of size 1, so "123" is taken and the rest of the literal is left out.
  m.write("12345", 1, 3);
  expect += "tail!123";
  ASSERT_EQ(m.len, (int)expect.size());
  // Building the string from the bare pointer stops at the first NUL, so a missing or misplaced
  // one would show.
  EXPECT_EQ(std::string(m.data), expect) << "data stays terminated";
  EXPECT_EQ(m.flush(), 0);
  EXPECT_EQ(m.len, 0);
  EXPECT_EQ(slurp(p), expect);
  // The file stays open after a flush, so this text follows what is already there; close() writes
  // it out without a flush() of its own.
  m.puts("again");
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.f, nullptr);
  EXPECT_EQ(slurp(p), expect + "again");

  MFILE bad;
  EXPECT_EQ(bad.open(d.file("no/dir").c_str(), "w"), ERR_FOPEN);
}

TEST(Mfile, OverlongPrintAppendsNothing) {
  MFILE m;
  m.puts("keep");
  std::string huge(100000, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(m.printf("%s", huge.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The second line shows the format itself, "%s", and not the 100000 characters it would have
  // produced.
  EXPECT_EQ(err,
            "ERROR: buffer too small in MFILE::vprintf()\n"
            "ERROR: format: %s\n"
            "ERROR: k=100000, BUFSIZE=100000\n");
  EXPECT_EQ(m.len, 4);
  EXPECT_STREQ(m.data, "keep");
  // One byte less fits.
  EXPECT_EQ(m.printf("%s", huge.c_str() + 1), 99999);
  EXPECT_EQ(m.len, 4 + 99999);
}

TEST(Mfile, FlushReportsWhereTheDataWasLost) {
  // On Linux a write to /dev/full fails as if the disk were full.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct {
    size_t bytes;
    int rc;
  } cases[] = {
      {10, ERR_FFLUSH},      // fits the stdio buffer: lost when it is flushed
      {200000, ERR_FWRITE},  // larger than the buffer: the write itself comes up short
  };
  for (const auto& c : cases) {
    MFILE m;
    ASSERT_EQ(m.open("/dev/full", "w"), 0);
    std::string text(c.bytes, 'x');
    m.puts(text.c_str());
    // Ten bytes pass fwrite() because they wait in the stdio buffer, so their loss shows up one
    // step later, in fflush().
    EXPECT_EQ(m.flush(), c.rc) << c.bytes;
    EXPECT_EQ(m.len, 0) << "the text is dropped either way";
    m.close();
  }
}
