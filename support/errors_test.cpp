/*
 * Compares error_text() with literal texts, for codes in its table and for the numbered fallback.
 * Cases given as raw numbers, such as -105, also pin the values of the constants.
 */
#include "support/errors.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorText, KnownUnknownAndSuccessCodes) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {ERR_XML_PARSE, "unexpected XML tag or syntax"},
      {ERR_FOPEN, "fopen() failed"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_TIMEOUT, "timeout"},
      {0, "Success"},
      {-105, "fwrite() failed"},
      {-192, "mkdir() failed"},
      {-240, "stat() failed"},
      // Codes that nothing of keldrun returns have no text of their own.
      {404, "Error 404"},
      {-139, "Error -139"},
      {-141, "Error -141"},
      {-177, "Error -177"},
      {-241, "Error -241"},
      {1, "Error 1"},
      {405, "Error 405"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(error_text(c.code)), c.text) << c.code;
  }
}

TEST(ErrorText, UnknownCodeTextIsRebuiltEachCall) {
  // Copied into a string at once: a kept pointer would read "Error -1000" after the next call.
  std::string first = error_text(-999);
  EXPECT_EQ(first, "Error -999");
  EXPECT_STREQ(error_text(-1000), "Error -1000");
}
