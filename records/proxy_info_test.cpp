/*
 * Checks the proxy record on its own and as part of the whole init data: decoding of credentials,
 * defaults, input that is cut short, and the exact written form. Parse tests run the record's
 * parser on a short string, and write tests compare the collected output. The last test joins both
 * directions to show that credentials come back unchanged.
 */
#include "records/proxy_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records/init_data.h"
#include "records/test_reader.h"
#include "support/errors.h"
#include "support/util.h"

namespace {


// Reads the complete init data fixture, so it also shows that the outer parser hands over to this
// record at the right place.
TEST(ProxyInfoParse, FixtureCredentialsAreDecoded) {
  INIT_DATA d;
  ASSERT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  const PROXY_INFO& p = d.proxy_info;
  EXPECT_TRUE(p.present);
  EXPECT_TRUE(p.use_http_proxy);
  EXPECT_TRUE(p.use_http_auth);
  EXPECT_FALSE(p.use_socks_proxy);
  EXPECT_STREQ(p.socks_server_name, "socks.example.net");
  EXPECT_EQ(p.socks_server_port, 1080);
  EXPECT_STREQ(p.http_server_name, "proxy.example.net");
  EXPECT_EQ(p.http_server_port, 3128);
  EXPECT_STREQ(p.socks5_user_name, "sock&user");
  EXPECT_STREQ(p.socks5_user_passwd, "s<cret&1");
  // The hex escape ends at the "u", which is not a hex digit; a following letter from a to f would
  // have been swallowed into it.
  EXPECT_STREQ(p.http_user_name, "web\xe9user");
  EXPECT_STREQ(p.http_user_passwd, "p&ss<word>");
  EXPECT_STREQ(p.no_proxy, "localhost,.example.org");
}

// The table covers what the end of the element decides. One server name of either kind is enough
// for present, while flags and a port without a name are not. In the last row the name sits inside
// an unknown element and is still read, because the parser does not skip such content.
TEST(ProxyInfoParse, Cases) {
  struct Case {
    const char* xml;
    // Expected values, in the order present, HTTP flag, SOCKS flag.
    bool present, use_http, use_socks;
    int http_port, socks_port;
  } cases[] = {
      // Parsing starts from zero ports, not the 80 of a cleared record.
      {"<proxy_info></proxy_info>", false, false, false, 0, 0},
      {"<proxy_info><socks_server_name>s</socks_server_name></proxy_info>", true, false, false,
       0, 0},
      {"<proxy_info><http_server_name>h</http_server_name><http_server_port>8080"
       "</http_server_port></proxy_info>",
       true, false, false, 8080, 0},
      {"<proxy_info><use_http_proxy/><use_socks_proxy>1</use_socks_proxy>"
       "<socks_server_port>1080</socks_server_port></proxy_info>",
       false, true, true, 0, 1080},
      {"<proxy_info><unknown><http_server_name>h</http_server_name></unknown></proxy_info>",
       true, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    StringReader r(c.xml);
    // The constructor has set the ports to 80, so the zeros expected below can only come from the
    // parse.
    PROXY_INFO p;
    ASSERT_EQ(p.parse(r.xp), 0) << c.xml;
    EXPECT_EQ(p.present, c.present) << c.xml;
    EXPECT_EQ(p.use_http_proxy, c.use_http) << c.xml;
    EXPECT_EQ(p.use_socks_proxy, c.use_socks) << c.xml;
    EXPECT_EQ(p.http_server_port, c.http_port) << c.xml;
    EXPECT_EQ(p.socks_server_port, c.socks_port) << c.xml;
    // No element fills this field when reading, yet the parse still resets it from 80 to 0.
    EXPECT_EQ(p.autodetect_port, 0) << c.xml;
  }
}

// The password element is complete but the closing proxy_info tag is missing. The error is passed
// on by code only, with no message that might repeat the secret, and the value already read stays
// in the record.
TEST(ProxyInfoParse, CutShortIsSilent) {
  StringReader r("<proxy_info><http_user_passwd>topsecret</http_user_passwd>");
  PROXY_INFO p;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.parse(r.xp), ERR_XML_PARSE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(p.http_user_passwd, "topsecret");
}

// Values after construction alone, which is also what a record holds when the init data has no
// proxy element.
TEST(ProxyInfo, ClearedValues) {
  PROXY_INFO p;
  EXPECT_FALSE(p.present);
  EXPECT_EQ(p.http_server_port, 80);
  EXPECT_EQ(p.socks_server_port, 80);
  EXPECT_EQ(p.autodetect_port, 80);
  EXPECT_EQ(p.autodetect_protocol, 0);
  EXPECT_STREQ(p.http_user_passwd, "");
}

// Flags that are false leave no line, while empty texts and ports are written. In credentials "&"
// and "<" become entities and a tab becomes "&#9;", but ">" stays as it is. The HTTP port shows
// the 80 of a record that was never parsed.
TEST(ProxyInfoWrite, ExactFormWithEscapedCredentials) {
  PROXY_INFO p;
  p.use_socks_proxy = true;
  copy_string_bounded(p.socks_server_name, "socks.example.net", sizeof(p.socks_server_name));
  p.socks_server_port = 1080;
  copy_string_bounded(p.socks5_user_name, "a&b", sizeof(p.socks5_user_name));
  copy_string_bounded(p.socks5_user_passwd, "<pw>&", sizeof(p.socks5_user_passwd));
  copy_string_bounded(p.http_user_passwd, "tab\there", sizeof(p.http_user_passwd));
  EXPECT_EQ(written([&](TEXT_STREAM& out) { p.write(out); }),
            "<proxy_info>\n"
            "    <use_socks_proxy/>\n"
            "    <socks_server_name>socks.example.net</socks_server_name>\n"
            "    <socks_server_port>1080</socks_server_port>\n"
            "    <http_server_name></http_server_name>\n"
            "    <http_server_port>80</http_server_port>\n"
            "    <socks5_user_name>a&amp;b</socks5_user_name>\n"
            "    <socks5_user_passwd>&lt;pw>&amp;</socks5_user_passwd>\n"
            "    <http_user_name></http_user_name>\n"
            "    <http_user_passwd>tab&#9;here</http_user_passwd>\n"
            "    <no_proxy></no_proxy>\n"
            "</proxy_info>\n");

  // Naming the server is what switches the three autodetect lines on; the output above has none of
  // them.
  copy_string_bounded(p.autodetect_server_name, "wpad.local", sizeof(p.autodetect_server_name));
  p.autodetect_protocol = 2;
  p.autodetect_port = 8080;
  EXPECT_THAT(written([&](TEXT_STREAM& out) { p.write(out); }),
              ::testing::EndsWith("    <no_proxy></no_proxy>\n"
                                  "    <autodetect_protocol>2</autodetect_protocol>\n"
                                  "    <autodetect_server_name>wpad.local</autodetect_server_name>\n"
                                  "    <autodetect_port>8080</autodetect_port>\n"
                                  "</proxy_info>\n"));
}

// The password holds "&amp;" as literal text. It is written as "&amp;amp;" and one decoding
// restores it; escaping that left existing entities alone would bring back a bare "&" and change
// the password.
TEST(ProxyInfoWrite, CredentialsSurviveRoundTrip) {
  PROXY_INFO p;
  copy_string_bounded(p.http_user_name, "R&D <team>", sizeof(p.http_user_name));
  copy_string_bounded(p.http_user_passwd, "p&amp;w\xe9", sizeof(p.http_user_passwd));
  // The server name is needed for present to be true after reading, since the parser derives it
  // from the names.
  copy_string_bounded(p.http_server_name, "proxy", sizeof(p.http_server_name));
  p.use_http_auth = true;
  StringReader r(written([&](TEXT_STREAM& out) { p.write(out); }));
  PROXY_INFO back;
  ASSERT_EQ(back.parse(r.xp), 0);
  EXPECT_STREQ(back.http_user_name, "R&D <team>");
  EXPECT_STREQ(back.http_user_passwd, "p&amp;w\xe9");
  EXPECT_TRUE(back.use_http_auth);
  EXPECT_TRUE(back.present);
}

}  // namespace
