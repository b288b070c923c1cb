#include "support/errors.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorText, KnownUnknownSuccessAndHttpCodes) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {ERR_XML_PARSE, "unexpected XML tag or syntax"},
      {ERR_FOPEN, "fopen() failed"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_TIMEOUT, "timeout"},
      {0, "Success"},
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
      {-139, "gets()/fgets() failedj"},
      {-225, "file name is empty or has '..'"},
      {-240, "stat() failed"},
      {-100, "select() failed"},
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
  std::string first = error_text(-999);
  EXPECT_EQ(first, "Error -999");
  EXPECT_STREQ(error_text(-1000), "Error -1000");
}
