/*
 * Checks the call record's line format by encoding arguments and decoding them back, by comparing
 * one line literally, and by feeding the decoder lines it must refuse.
 */
#include "sim/vbox/call_record.h"

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

TEST(CallRecord, EncodesEveryAwkwardByteAndDecodesItBack) {
  // The explicit length 8 keeps the NUL byte inside the string; without it the argument would end
  // at "nul".
  const std::vector<std::string> args = {
      "-q", "", "a b", "quote\"inside", "back\\slash", "tab\there", "line\nfeed", "cr\r",
      std::string("nul\0byte", 8), "\x01\x7f", "$(touch x)", "`id`", "\xc3\xa9t\xc3\xa9"};
  std::string line = encode_call(args);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::vector<std::string> back;
  ASSERT_TRUE(decode_call(line, back));
  EXPECT_EQ(back, args);
  EXPECT_EQ(encode_call({"a\"b", "c\\d", "\x01"}), "\"a\\\"b\"\t\"c\\\\d\"\t\"\\x01\"");
}

TEST(CallRecord, RejectsMalformedLines) {
  std::vector<std::string> args;
  // "\x-1" and "\x 1" matter because strtol alone would accept a sign or a blank.
  for (const char* bad : {"plain", "\"open", "\"a\"\"b\"", "\"a\" \"b\"", "\"bad\\q\"", "\"\\x4\"",
                          "\"\\x-1\"", "\"\\x 1\"", "\"\\xzz\""})
    EXPECT_FALSE(decode_call(bad, args)) << bad;
  EXPECT_TRUE(decode_call("", args));
  EXPECT_TRUE(args.empty());
}

}  // namespace
}  // namespace vboxsim
