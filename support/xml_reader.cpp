#include "support/xml_reader.h"

XML_READER::XML_READER(TEXT_STREAM* s) : item_is_tag(false), stream(s) { tag[0] = 0; }
bool XML_READER::next_item(char*, int) { return true; }
bool XML_READER::tag_is(const char*) const { return false; }
bool XML_READER::expect_root(const char*) { return false; }
bool XML_READER::read_double(const char*, double&) { return false; }
bool XML_READER::read_int(const char*, int&) { return false; }
bool XML_READER::read_ulonglong(const char*, unsigned long long&) { return false; }
bool XML_READER::read_bool(const char*, bool&) { return false; }
bool XML_READER::read_chars(const char*, char*, int) { return false; }
bool XML_READER::read_string(const char*, std::string&) { return false; }
void XML_READER::skip_element(const char*, bool, const char*) {}
void escape_xml(const char*, char* out, int) { out[0] = 0; }
void unescape_xml(char*) {}
void attribute_value(const char*, const char*, char* out, int) { out[0] = 0; }
bool parse_line_bool(const char*, const char*, bool&) { return false; }
bool parse_line_str(const char*, const char*, char*, int) { return false; }
bool parse_line_str(const char*, const char*, std::string&) { return false; }
int read_element_whole(FILE*, const char*, char*& out) { out = nullptr; return -112; }
