/*
 * Checks the tag-stream reader and its string helpers against small documents, largely through
 * tables of input and expected outcome. In-memory text goes through a TEXT_STREAM into an
 * XML_READER; the NUL-byte and whole-element tests use real files in a TEST_DIR. items() drains a
 * document to compare its whole item sequence, while DOC stops on the first item, because the
 * typed reads and skip_element() work on the current one. A read can consume input even when it
 * fails, so each reader case in a table starts with a fresh stream. Values set beforehand, such as
 * "unchanged" or -7, show whether a failed call left its target alone.
 */
#include "support/xml_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/test_dir.h"

namespace {

// A reader over an in-memory document, positioned on its first item.
struct DOC {
  // Members are built in this order: the text first, then the stream that reads it, then the
  // reader that points at the stream. A DOC must not be copied or moved, because the new reader
  // would still point at the stream of the source.
  std::string text;
  TEXT_STREAM ts;
  XML_READER xp{&ts};
  explicit DOC(std::string s) : text(std::move(s)) {
    ts.init_buf_read(text.c_str());
    xp.next_item();
  }
};

// Every item of a document as "<tag>" or "text".
std::vector<std::string> items(const std::string& text) {
  TEXT_STREAM ts;
  ts.init_buf_read(text.c_str());
  XML_READER xp(&ts);
  // Tags get their brackets back so that a text run b can't pass for a tag b. Draining ends at the
  // first TRUE from next_item(), so an item too long for the buffer looks the same here as the end
  // of the input.
  std::vector<std::string> out;
  while (!xp.next_item()) out.push_back(xp.item_is_tag ? "<" + std::string(xp.tag) + ">" : xp.tag);
  return out;
}

using V = std::vector<std::string>;

}  // namespace

// A name ends at the first blank, which is why "< a>" gives an empty name. An empty CDATA section
// is still an item, while input of blanks alone gives none.
TEST(XmlReaderItems, TagsTextCommentsAndCdata) {
  struct {
    const char* doc;
    V expect;
  } cases[] = {
      {"<a>  5 \n</a>", V{"<a>", "5", "</a>"}},
      {"<a/><a /><b x=\"1\"/>", V{"<a/>", "<a/>", "<b/>"}},  // every '/' lands in the name
      {"<!-- c --><a><!--x-->t<!-- <b> --></a>", V{"<a>", "t", "</a>"}},
      {"<!----><a>", V{"<a>"}},
      {"<a><![CDATA[ <b>&amp; ]]></a>", V{"<a>", "<b>&amp;", "</a>"}},
      {"<a><![CDATA[x]>y]]></a>", V{"<a>", "x]>y", "</a>"}},
      {"<a><![CDATA[]]]]></a>", V{"<a>", "]]", "</a>"}},  // the first "]]>" ends it
      {"<a><![CDATA[]]></a>", V{"<a>", "", "</a>"}},
      {"< a>", V{"<>"}},
      {"<a>text at the end", V{"<a>"}},  // text is complete only at the next '<'
      {"<a><b", V{"<a>"}},
      {"<a><!-- never closed", V{"<a>"}},
      {"<a>\xe9\xa0<b>", V{"<a>", "\xe9\xa0", "<b>"}},
      {"", V{}},
      {"  \n\t ", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(items(c.doc), c.expect) << c.doc;
}

TEST(XmlReaderItems, LongItemsAreCutOrEndTheInput) {
  std::string t300(300, 't');
  std::string n300(300, 'n');
  // 300 bytes fit the reader's buffer and are only cut to 246. The 5000 used below do not fit,
  // which ends the reading, so neither the end tag nor the b tag after it is listed.
  EXPECT_EQ(items("<a>" + t300 + "</a>"), (V{"<a>", std::string(246, 't'), "</a>"}));
  EXPECT_EQ(items("<" + n300 + ">"), (V{"<" + std::string(246, 'n') + ">"}));
  std::string t5000(5000, 't');
  EXPECT_EQ(items("<a>" + t5000 + "</a><b>"), (V{"<a>"}));
  EXPECT_EQ(items("<" + t5000 + "><b>"), (V{}));
  // A CDATA section whose end lies beyond the buffer is read to the end of the input.
  EXPECT_EQ(items("<a><![CDATA[" + t5000 + "]]></a><b>"), (V{"<a>"}));
  // 4000 bytes still fit the 4096-byte buffer, so the section ends normally and its text is cut to
  // 246. A lone '>' must not end it; that takes the full "]]>".
  EXPECT_EQ(items("<a><![CDATA[" + std::string(4000, '>') + "]]></a>"),
            (V{"<a>", std::string(246, '>'), "</a>"}));
  // The NUL byte of a file ends the input.
  TEST_DIR d;
  // The length 7 is given because the string would otherwise end at the embedded NUL: three bytes,
  // the NUL, three more.
  std::string p = d.write("nul", std::string("<a>\0<b>", 7));
  FILE* f = fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  TEXT_STREAM ts;
  ts.init_file(f);
  XML_READER xp(&ts);
  EXPECT_FALSE(xp.next_item());
  EXPECT_TRUE(xp.next_item());
  fclose(f);
}

TEST(XmlReaderItems, Attributes) {
  TEXT_STREAM ts;
  std::string doc = "<venue name=\"home\"  kind=\"x\">< a>";
  ts.init_buf_read(doc.c_str());
  XML_READER xp(&ts);
  char attrs[64];
  ASSERT_FALSE(xp.next_item(attrs, sizeof attrs));
  EXPECT_STREQ(xp.tag, "venue");
  EXPECT_STREQ(attrs, "name=\"home\"  kind=\"x\"");
  char value[16];
  attribute_value(attrs, "name", value, sizeof value);
  EXPECT_STREQ(value, "home");
  attribute_value(attrs, "kind", value, 2);
  EXPECT_STREQ(value, "x");
  attribute_value(attrs, "none", value, sizeof value);
  EXPECT_STREQ(value, "");
  attribute_value("name=\"open", "name", value, sizeof value);
  EXPECT_STREQ(value, "");

  ASSERT_FALSE(xp.next_item(attrs, 3));
  EXPECT_STREQ(xp.tag, "");
  EXPECT_STREQ(attrs, "a");
  std::string long_attrs = "<v a=\"0123456789\">";
  ts.init_buf_read(long_attrs.c_str());
  ASSERT_FALSE(xp.next_item(attrs, 5));
  EXPECT_STREQ(attrs, "a=\"0") << "attribute text is cut without error";
}

// The self-closing root fails because its name is "vbox_job/", with the slash. Text ahead of the
// root fails too, with or without the prolog.
TEST(XmlReaderRoot, PrologCommentsAndErrors) {
  struct {
    const char* doc;
    bool ok;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<vbox_job>", true},
      {"<vbox_job>", true},
      {"<!-- a --><!-- b --><vbox_job/>", false},
      {"<other>", false},
      {"text<vbox_job>", false},
      {"<?xml version=\"1.0\"?>text<vbox_job>", false},
      {"<?xml version=\"1.0\"?>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TEXT_STREAM ts;
    ts.init_buf_read(c.doc);
    XML_READER xp(&ts);
    strcpy(xp.tag, "keep");
    EXPECT_EQ(xp.expect_root("vbox_job"), c.ok) << c.doc;
    EXPECT_STREQ(xp.tag, "keep");
  }
}

// Integers follow C notation: 0x1f is 16 + 15 = 31 and 017 is 8 + 7 = 15. Trailing characters or a
// value out of range fail the read, so 99999999999 passes as ULL but not as INT.
TEST(XmlReaderTyped, NumbersAndFlags) {
  enum OP { DBL, INT, ULL, BOOL };
  struct {
    const char* doc;
    OP op;
    bool ok;
    double value;  // expected value on success; the prior value (-7) otherwise
  } cases[] = {
      {"<a> \n 5 \n</a>", INT, true, 5},
      {"<a>0x1f</a>", INT, true, 31},
      {"<a>017</a>", INT, true, 15},
      {"<a>-42</a>", INT, true, -42},
      {"<a>5x</a>", INT, false, -7},
      {"<a>99999999999</a>", INT, false, -7},
      {"<a>99999999999</a>", ULL, true, 99999999999.0},
      {"<a>5</b>", INT, false, -7},
      {"<a>5", INT, false, -7},
      {"<a></a>", INT, true, 0},
      {"<a></a>", DBL, true, 0},
      {"<a><b/></a>", DBL, false, -7},
      {"<a/>", INT, false, -7},
      {"<a />", DBL, false, -7},
      {"<a>2.5e3</a>", DBL, true, 2500},
      {"<a>1e999</a>", DBL, false, -7},
      {"<a><!-- c -->3.5<!-- d --></a>", DBL, true, 3.5},
      {"<a><![CDATA[ 4 ]]></a>", DBL, true, 4},
      {"<b>1</b>", DBL, false, -7},
      {"<a>1</a>", BOOL, true, 1},
      {"<a>0</a>", BOOL, true, 0},
      {"<a>7</a>", BOOL, true, 1},
      {"<a/>", BOOL, true, 1},
      {"<a />", BOOL, true, 1},
      {"<a></a>", BOOL, false, -7},
      {"<a>yes</a>", BOOL, false, -7},
  };
  for (const auto& c : cases) {
    DOC d(c.doc);
    bool ok = false;
    double got = -7;
    switch (c.op) {
      case DBL: {
        double x = -7;
        ok = d.xp.read_double("a", x);
        got = x;
        break;
      }
      case INT: {
        int i = -7;
        ok = d.xp.read_int("a", i);
        got = i;
        break;
      }
      case ULL: {
        // An unsigned target can't start at -7, so 7 marks the untouched value and is turned into
        // -7 below; a ULL case therefore can't expect 7.
        unsigned long long u = 7;
        ok = d.xp.read_ulonglong("a", u);
        got = u == 7 ? -7 : (double)u;
        break;
      }
      case BOOL: {
        // Read twice, from false and from true, to see that a failed read changes nothing.
        bool from_false = false, from_true = true;
        DOC d2(c.doc);
        ok = d.xp.read_bool("a", from_false);
        EXPECT_EQ(d2.xp.read_bool("a", from_true), ok);
        if (ok) {
          EXPECT_EQ(from_false, from_true) << c.doc;
          got = from_false ? 1 : 0;
        } else {
          // 99 is in no row of the table, so a failed read that altered either flag fails the
          // comparison after the switch.
          got = (!from_false && from_true) ? -7 : 99;
        }
        break;
      }
    }
    EXPECT_EQ(ok, c.ok) << c.doc << " op " << c.op;
    EXPECT_EQ(got, c.value) << c.doc << " op " << c.op;
  }
}

TEST(XmlReaderTyped, TextElements) {
  struct {
    const char* doc;
    bool ok;
    const char* value;
  } cases[] = {
      {"<a>&lt;b&gt; &amp; &#65;</a>", true, "<b> & A"},
      {"<a><![CDATA[&lt;b&gt; &amp; &#65;]]></a>", true, "&lt;b&gt; &amp; &#65;"},
      {"<a>  padded \n</a>", true, "padded"},
      {"<a/>", true, ""},
      {"<a />", true, ""},
      {"<a></a>", true, ""},
      {"<a><!-- c --></a>", true, ""},
      {"<a><!-- c -->v<!-- d --></a>", true, "v"},
      {"<a><b/></a>", false, nullptr},
      {"<a>v</b>", false, nullptr},
      {"<a>v", false, nullptr},
      {"<b>v</b>", false, nullptr},
  };
  for (const auto& c : cases) {
    DOC d1(c.doc);
    char buf[64] = "unchanged";
    EXPECT_EQ(d1.xp.read_chars("a", buf, sizeof buf), c.ok) << c.doc;
    // After a failure buf may hold part of the text and the expected value is null, so only a
    // success is compared. read_string() below promises more: s keeps its old value.
    if (c.ok) {
      EXPECT_STREQ(buf, c.value) << c.doc;
    }
    DOC d2(c.doc);
    std::string s = "unchanged";
    EXPECT_EQ(d2.xp.read_string("a", s), c.ok) << c.doc;
    EXPECT_EQ(s, c.ok ? c.value : "unchanged") << c.doc;
  }
}

TEST(XmlReaderTyped, TextCapacities) {
  DOC small("<a>abcdef</a>");
  char buf[8];
  EXPECT_FALSE(small.xp.read_chars("a", buf, 6)) << "5 bytes of room for 6";
  DOC fits("<a>abcdef</a>");
  EXPECT_TRUE(fits.xp.read_chars("a", buf, 7));
  EXPECT_STREQ(buf, "abcdef");
  // read_string holds far more than one item of next_item().
  std::string big(100000, 'q');
  DOC large("<a>" + big + "</a>");
  std::string s;
  EXPECT_TRUE(large.xp.read_string("a", s));
  EXPECT_EQ(s, big);
  // 300000 bytes exceed the scratch buffer of 256 KiB (262144 bytes), while the 100000 above fit.
  std::string too_big(300000, 'q');
  DOC huge("<a>" + too_big + "</a>");
  s = "unchanged";
  EXPECT_FALSE(huge.xp.read_string("a", s));
  EXPECT_EQ(s, "unchanged");
}

// End tags of other names don't count, so the stray one in the fourth case is passed over; nor do
// end tags inside a comment or CDATA section. For "x/" nothing is consumed and the z tag comes
// next.
TEST(XmlReaderSkip, NestedSameNameElements) {
  struct {
    const char* doc;
    const char* next;  // the item after the skip; "" for the end
  } cases[] = {
      {"<x><x>1</x><y/></x><z>", "z"},
      {"<x><!-- </x> --><![CDATA[</x>]]></x><z>", "z"},
      {"<x><y><x></x></y></x><z>", "z"},
      {"<x></y></x><z>", "z"},
      {"<x/><z>", "z"},
      {"<x><y>", ""},
  };
  for (const auto& c : cases) {
    DOC d(c.doc);
    ASSERT_STREQ(d.xp.tag, strncmp(c.doc, "<x/>", 4) == 0 ? "x/" : "x");
    // The argument is the reader's own tag buffer, which reading on overwrites, so skip_element()
    // has to keep the name elsewhere to recognise the end tag.
    d.xp.skip_element(d.xp.tag, false, "test");
    bool end = d.xp.next_item();
    EXPECT_EQ(end ? "" : std::string(d.xp.tag), c.next) << c.doc;
  }
  // Deep nesting is no danger to the stack.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<x>";
  DOC d(deep);
  d.xp.skip_element("x", false, "test");
  EXPECT_TRUE(d.xp.next_item());
}

TEST(XmlReaderSkip, VerboseMessage) {
  DOC d("<odd>1</odd>");
  testing::internal::CaptureStderr();
  d.xp.skip_element("odd", true, "vbox_job");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": Unrecognized XML tag '<odd>' in vbox_job; skipping\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.find('\n'), err.size() - 1);
}

TEST(XmlStrings, EscapeAndUnescape) {
  char out[64];
  escape_xml("a<b&c\x01\n", out, sizeof out);
  EXPECT_STREQ(out, "a&lt;b&amp;c&#10;");
  escape_xml("\xe9\t\r>\"'", out, sizeof out);
  EXPECT_STREQ(out, "&#233;&#9;&#13;>\"'");
  // The walk stops once the output has passed len - 8 bytes and never overflows.
  char small[12];
  memset(small, 'Z', sizeof small);
  // The limit is 10 - 8 = 2: after a and b the output has not passed it, after c it has, so three
  // letters come out.
  escape_xml("abcdefghij", small, 10);
  EXPECT_STREQ(small, "abc");
  // Here len - 8 is negative, and one escaped byte would take 6 bytes. The Z set above at index 11
  // lies past both lengths and must survive.
  escape_xml("\xe9\xe9\xe9", small, 4);
  EXPECT_EQ(small[11], 'Z');
  EXPECT_LT(strlen(small), 4u);

  // 321 is 256 + 65, so its low eight bits give A. A numeric form may lack its semicolon, but a
  // named one needs it. Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and stays
  // so.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&#65;&#66", "AB"},
      {"&#321;", "A"},  // the low eight bits
      {"&#65x", "Ax"},
      {"&LT; &lt &# &", "&LT; &lt &# &"},
      {"&amp;lt;", "&lt;"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    unescape_xml(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(XmlStrings, SingleLineElements) {
  struct {
    const char* line;
    bool ok;
    bool value;
  } bools[] = {
      {"<flag/>", true, true},      {"  <flag />", true, true}, {"<flag>1</flag>", true, true},
      {"<flag>0</flag>", true, false}, {"<flag>0x10", true, true}, {"<other>1</other>", false, false},
      {"flag", false, false},
  };
  for (const auto& c : bools) {
    bool b = false;
    EXPECT_EQ(parse_line_bool(c.line, "flag", b), c.ok) << c.line;
    EXPECT_EQ(b, c.value) << c.line;
  }

  char out[16];
  EXPECT_TRUE(parse_line_str("<soft_link> ../p/&amp;x </soft_link>", "<soft_link>", out,
                             sizeof out));
  EXPECT_STREQ(out, "../p/&x");
  // The copy is bounded before the entities are decoded.
  EXPECT_TRUE(parse_line_str("<s> ../p/&amp;x </s>", "<s>", out, 8));
  // The 7 bytes copied are a blank and "../p/&", cut inside the entity; stripping drops the blank,
  // and the lone & stays as it is.
  EXPECT_STREQ(out, "../p/&");
  EXPECT_TRUE(parse_line_str("<n>0123456789</n>", "<n>", out, 5));
  EXPECT_STREQ(out, "0123");
  EXPECT_FALSE(parse_line_str("<n>no end", "<n>", out, sizeof out));
  EXPECT_FALSE(parse_line_str("<m>1</m>", "<n>", out, sizeof out));
  std::string s;
  EXPECT_TRUE(parse_line_str("<n> v </n>", "<n>", s));
  EXPECT_EQ(s, "v");
}

TEST(XmlStrings, ReadElementWhole) {
  TEST_DIR d;
  std::string p = d.write("prefs.xml",
                          "<project_preferences>\n"
                          "  <color>blue</color>\n"
                          "  <nested><x/></nested>\n"
                          "</project_preferences>\n"
                          "<after/>\n");
  FILE* f = fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);  // the start tag, consumed by the caller
  char* out = nullptr;
  ASSERT_EQ(read_element_whole(f, "project_preferences", out), 0);
  EXPECT_STREQ(out,
               "<project_preferences>\n"
               "  <color>blue</color>\n"
               "  <nested><x/></nested>\n"
               "</project_preferences>\n");
  free(out);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "<after/>\n");
  fclose(f);

  std::string cut = d.write("cut.xml", "<p>\n<a>1</a>\n");
  f = fopen(cut.c_str(), "r");
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  // A non-null start value proves that the failing call sets out to null rather than leaving it,
  // so the caller has nothing to free.
  out = (char*)1;
  EXPECT_EQ(read_element_whole(f, "p", out), ERR_XML_PARSE);
  EXPECT_EQ(out, nullptr);
  fclose(f);
}

// A project's preferences may hold lines far longer than the reader's 255-byte lines: the end
// tag must still be found when it sits past that point of a long line.
TEST(XmlStrings, ReadElementWholeFindsTheEndTagOnALongLine) {
  TEST_DIR d;
  std::string long_value(240, 'v');
  std::string p = d.write("prefs.xml", "<p>\n<a>" + long_value + "</a></p>\n<after/>\n");
  FILE* f = fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  char* out = nullptr;
  ASSERT_EQ(read_element_whole(f, "p", out), 0);
  // The end tag's whole line is replaced, so the a element in front of it on that line isn't in
  // the result.
  EXPECT_STREQ(out, "<p>\n</p>\n");
  free(out);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "<after/>\n");
  fclose(f);
}
