// The tag-stream reader under every XML file keldrun reads, and its single-line helpers.
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/text_stream.h"
#include "support/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = bytes_text(data, size);  // the reader stops at a NUL byte
  {
    TEXT_STREAM ts;
    ts.init_buf_read(text.c_str());
    XML_READER xp(&ts);
    xp.expect_root("app_init_data");
    char attrs[256];
    int items = 0;
    while (!xp.next_item(attrs, sizeof attrs) && ++items < 100000) {
      if (!xp.item_is_tag) continue;
      double d;
      int i;
      unsigned long long u;
      bool b;
      std::string s;
      char buf[64];
      // Every typed reader on whatever element comes: each one either takes it or leaves it.
      if (xp.read_double("d", d) || xp.read_int("i", i) || xp.read_ulonglong("u", u) ||
          xp.read_bool("b", b) || xp.read_string("s", s) || xp.read_chars("c", buf, sizeof buf)) {
        continue;
      }
      if (xp.tag_is("skip")) xp.skip_element(xp.tag, false, "fuzz");
    }
  }
  char escaped[512];
  escape_xml(text.c_str(), escaped, sizeof escaped);
  std::string copy = text;
  unescape_xml(&copy[0]);
  char value[128];
  attribute_value(text.c_str(), "name", value, sizeof value);
  bool b;
  parse_line_bool(text.c_str(), "flag", b);
  std::string out;
  parse_line_str(text.c_str(), "<soft_link>", out);
  parse_line_str(text.c_str(), "<soft_link>", value, sizeof value);
  return 0;
}
