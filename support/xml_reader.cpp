#include "support/xml_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/util.h"

namespace {

// What reading one item yielded.
enum ITEM_KIND { ITEM_COMMENT = 1, ITEM_END, ITEM_CDATA, ITEM_TAG, ITEM_TEXT, ITEM_OVERFLOW };

const int SCRATCH_LEN = 256;
const int STRING_SCRATCH_LEN = 262144;
// next_item() hands out at most this many bytes of an item.
const size_t ITEM_CUT = 246;

// A NUL byte counts as the end of input, like the end of the file.
int next_byte(TEXT_STREAM& s) {
  int c = s.get_byte();
  return c == 0 ? EOF : c;
}

// Skips a comment whose "<!--" has been read: ends at the first "-->".
ITEM_KIND skip_comment(TEXT_STREAM& s) {
  char window[40];
  size_t n = 0;
  for (;;) {
    int c = next_byte(s);
    if (c == EOF) return ITEM_END;
    window[n++] = (char)c;
    window[n] = '\0';
    if (n >= 3 && strstr(window, "-->")) return ITEM_COMMENT;
    if (n > 32) {
      memmove(window, window + 16, n - 16 + 1);
      n -= 16;
    }
  }
}

// Reads a CDATA section whose "<![CDATA[" has been read into buf (capacity len): its text
// is stored from the start of buf, as far as it fits.
ITEM_KIND read_cdata(TEXT_STREAM& s, char* buf, int len) {
  int room = len - 8 - 1;
  if (room < 0) room = 0;
  int n = 0;
  for (;;) {
    int c = next_byte(s);
    if (c == EOF) return ITEM_END;
    if (n >= room) continue;  // beyond the room: read and dropped, the end is never seen
    buf[n++] = (char)c;
    buf[n] = '\0';
    // Every stored '>' is checked, so the first "]]>" can only end at the byte just stored;
    // looking there alone keeps a section full of '>' linear.
    if (c == '>' && n >= 3 && memcmp(buf + n - 3, "]]>", 3) == 0) {
      buf[n - 3] = '\0';
      trim_whitespace(buf);
      return ITEM_CDATA;
    }
  }
}

// Reads the rest of a tag after its '<' into buf (capacity len); attribute text goes to
// attrs (capacity attrs_len) when given, cut without error.
ITEM_KIND read_tag(TEXT_STREAM& s, char* buf, int len, char* attrs, int attrs_len) {
  int n = 0;
  int a = 0;
  int nread = 0;
  bool in_attrs = false;
  buf[0] = '\0';
  if (attrs && attrs_len > 0) attrs[0] = '\0';
  for (;;) {
    int c = next_byte(s);
    if (c == EOF) return ITEM_END;
    if (c == '>') break;
    ++nread;
    bool to_name = false;
    if (c == '/') {
      to_name = true;
    } else if (is_whitespace_byte(c)) {
      if (!in_attrs) {
        in_attrs = true;
      } else if (attrs && a < attrs_len - 1) {
        attrs[a++] = (char)c;
        attrs[a] = '\0';
      }
    } else if (!in_attrs) {
      to_name = true;
    } else if (attrs && a < attrs_len - 1) {
      attrs[a++] = (char)c;
      attrs[a] = '\0';
    }
    if (to_name) {
      if (n >= len - 1) return ITEM_OVERFLOW;
      buf[n++] = (char)c;
      buf[n] = '\0';
    }
    if (nread == 3 && strncmp(buf, "!--", 3) == 0) return skip_comment(s);
    if (nread == 8 && strncmp(buf, "![CDATA[", 8) == 0) return read_cdata(s, buf, len);
  }
  trim_whitespace(buf);
  return ITEM_TAG;
}

// Reads one item (tag, text, CDATA or comment) into buf (capacity len).
ITEM_KIND read_item(TEXT_STREAM& s, char* buf, int len, char* attrs = nullptr,
                    int attrs_len = 0) {
  int c;
  do {
    c = next_byte(s);
    if (c == EOF) return ITEM_END;
  } while (is_whitespace_byte(c));
  if (c == '<') return read_tag(s, buf, len, attrs, attrs_len);

  int n = 0;
  for (;;) {
    if (n >= len - 1) return ITEM_OVERFLOW;
    buf[n++] = (char)c;
    buf[n] = '\0';
    c = next_byte(s);
    if (c == EOF) return ITEM_END;
    if (c == '<') {
      s.put_back(c);
      break;
    }
  }
  trim_whitespace(buf);
  return ITEM_TEXT;
}

// read_item() with comments skipped.
ITEM_KIND read_item_no_comment(TEXT_STREAM& s, char* buf, int len, char* attrs = nullptr,
                               int attrs_len = 0) {
  for (;;) {
    ITEM_KIND k = read_item(s, buf, len, attrs, attrs_len);
    if (k != ITEM_COMMENT) return k;
  }
}

bool ends_item(ITEM_KIND k) { return k == ITEM_END || k == ITEM_OVERFLOW; }

}  // namespace

XML_READER::XML_READER(TEXT_STREAM* s) : item_is_tag(false), stream(s) { tag[0] = '\0'; }

bool XML_READER::next_item(char* attrs, int attrs_len) {
  ITEM_KIND k = read_item_no_comment(*stream, tag, (int)sizeof tag, attrs, attrs_len);
  if (ends_item(k)) return true;
  item_is_tag = (k == ITEM_TAG);
  if (strlen(tag) > ITEM_CUT) tag[ITEM_CUT] = '\0';
  return false;
}

bool XML_READER::tag_is(const char* name) const { return strcmp(tag, name) == 0; }

bool XML_READER::expect_root(const char* name) {
  char buf[SCRATCH_LEN];
  ITEM_KIND k = read_item_no_comment(*stream, buf, sizeof buf);
  if (ends_item(k)) return false;
  item_is_tag = (k == ITEM_TAG);
  if (!item_is_tag) return false;
  if (strstr(buf, "?xml")) {
    k = read_item_no_comment(*stream, buf, sizeof buf);
    if (ends_item(k)) return false;
    item_is_tag = (k == ITEM_TAG);
    if (!item_is_tag) return false;
  }
  return strcmp(buf, name) == 0;
}

namespace {

enum NUMBER_KIND { NUM_DOUBLE, NUM_INT, NUM_ULONGLONG, NUM_BOOL };

union NUMBER {
  double d;
  int i;
  unsigned long long u;
  bool b;
};

// Converts a whole item text; false when it is not wholly a number of the kind.
bool convert_number(const char* text, NUMBER_KIND kind, NUMBER& out) {
  char* end = nullptr;
  errno = 0;
  switch (kind) {
    case NUM_DOUBLE:
      out.d = strtod(text, &end);
      if (errno) return false;
      break;
    case NUM_INT: {
      long v = strtol(text, &end, 0);
      if (errno) return false;
#if LONG_MAX > INT_MAX
      // Where long is wider than int, out of int's range fails just the same.
      if (v > INT_MAX || v < INT_MIN) return false;
#endif
      out.i = (int)v;
      break;
    }
    case NUM_ULONGLONG:
      out.u = strtoull(text, &end, 0);
      if (errno) return false;
      break;
    case NUM_BOOL:
      out.b = strtol(text, &end, 0) != 0;
      break;
  }
  return *end == '\0';
}

}  // namespace

// The protocol of the numeric and boolean reads: content, then the end tag.
static bool read_number(XML_READER& xp, const char* name, NUMBER_KIND kind, NUMBER& out) {
  if (strcmp(xp.tag, name) != 0) return false;
  std::string end_tag = std::string("/") + name;
  char buf[SCRATCH_LEN];
  ITEM_KIND k = read_item_no_comment(*xp.stream, buf, sizeof buf);
  if (ends_item(k)) return false;
  xp.item_is_tag = (k == ITEM_TAG);
  if (k == ITEM_TAG) {
    if (end_tag != buf || kind == NUM_BOOL) return false;
    memset(&out, 0, sizeof out);
    return true;
  }
  NUMBER value;
  if (!convert_number(buf, kind, value)) return false;
  k = read_item_no_comment(*xp.stream, buf, sizeof buf);
  if (ends_item(k)) return false;
  xp.item_is_tag = (k == ITEM_TAG);
  if (k != ITEM_TAG || end_tag != buf) return false;
  out = value;
  return true;
}

bool XML_READER::read_double(const char* name, double& x) {
  NUMBER v;
  if (!read_number(*this, name, NUM_DOUBLE, v)) return false;
  x = v.d;
  return true;
}

bool XML_READER::read_int(const char* name, int& i) {
  NUMBER v;
  if (!read_number(*this, name, NUM_INT, v)) return false;
  i = v.i;
  return true;
}

bool XML_READER::read_ulonglong(const char* name, unsigned long long& x) {
  NUMBER v;
  if (!read_number(*this, name, NUM_ULONGLONG, v)) return false;
  x = v.u;
  return true;
}

bool XML_READER::read_bool(const char* name, bool& b) {
  size_t n = strlen(name);
  if (strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == '\0') {
    b = true;
    return true;
  }
  NUMBER v;
  if (!read_number(*this, name, NUM_BOOL, v)) return false;
  b = v.b;
  return true;
}

// The text reads: content straight into `buf`, then the end tag.
static bool read_text(XML_READER& xp, const char* name, char* buf, int len) {
  if (len <= 0) return false;
  size_t n = strlen(name);
  if (strncmp(xp.tag, name, n) == 0 && xp.tag[n] == '/' && xp.tag[n + 1] == '\0') {
    buf[0] = '\0';
    return true;
  }
  if (strcmp(xp.tag, name) != 0) return false;
  std::string end_tag = std::string("/") + name;
  ITEM_KIND k = read_item_no_comment(*xp.stream, buf, len);
  if (ends_item(k)) return false;
  xp.item_is_tag = (k == ITEM_TAG);
  if (k == ITEM_TAG) {
    if (end_tag != buf) return false;
    buf[0] = '\0';
    return true;
  }
  char end[SCRATCH_LEN];
  ITEM_KIND k2 = read_item_no_comment(*xp.stream, end, sizeof end);
  if (ends_item(k2)) return false;
  xp.item_is_tag = (k2 == ITEM_TAG);
  if (k2 != ITEM_TAG || end_tag != end) return false;
  if (k == ITEM_TEXT) unescape_xml(buf);
  return true;
}

bool XML_READER::read_chars(const char* name, char* buf, int len) {
  return read_text(*this, name, buf, len);
}

bool XML_READER::read_string(const char* name, std::string& s) {
  // Nothing is allocated for a tag that is not ours: parsers try many names per tag.
  size_t n = strlen(name);
  bool self_closed = strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == '\0';
  if (!self_closed && strcmp(tag, name) != 0) return false;
  char* buf = (char*)malloc(STRING_SCRATCH_LEN);
  if (!buf) return false;
  bool ok = read_text(*this, name, buf, STRING_SCRATCH_LEN);
  if (ok) s = buf;
  free(buf);
  return ok;
}

void XML_READER::skip_element(const char* start_tag, bool verbose, const char* where) {
  if (verbose) {
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
            format_local_time(now_seconds()), start_tag, where);
  }
  if (strchr(start_tag, '/')) return;
  // The open elements, innermost last; kept on the heap so that deeply nested input cannot
  // exhaust the stack. Each nested tag without '/' waits for its own end tag.
  std::vector<std::string> open;
  open.push_back(start_tag);
  char buf[SCRATCH_LEN];
  for (;;) {
    int c = next_byte(*stream);
    if (c == EOF) return;
    if (c != '<') continue;
    ITEM_KIND k = read_tag(*stream, buf, sizeof buf, nullptr, 0);
    if (k == ITEM_END) return;
    if (k != ITEM_TAG) continue;  // comment, CDATA, or a name too long: read on
    if (buf[0] == '/' && open.back() == buf + 1) {
      open.pop_back();
      if (open.empty()) return;
    } else if (!strchr(buf, '/')) {
      open.push_back(buf);
    }
  }
}

void escape_xml(const char* in, char* out, int len) {
  if (len <= 0) return;
  int n = 0;
  out[0] = '\0';
  for (const unsigned char* p = (const unsigned char*)in; *p; ++p) {
    char piece[16];
    unsigned char c = *p;
    if (c == '<') {
      strcpy(piece, "&lt;");
    } else if (c == '&') {
      strcpy(piece, "&amp;");
    } else if (c >= 128 || c == 9 || c == 10 || c == 13) {
      snprintf(piece, sizeof piece, "&#%d;", (int)c);
    } else if (c < 32) {
      piece[0] = '\0';
    } else {
      piece[0] = (char)c;
      piece[1] = '\0';
    }
    int k = (int)strlen(piece);
    if (n + k >= len) break;  // only reachable with a buffer of fewer than 8 bytes
    memcpy(out + n, piece, (size_t)k);
    n += k;
    out[n] = '\0';
    if (n > len - 8) break;
  }
}

void unescape_xml(char* buf) {
  static const struct {
    const char* entity;
    char c;
  } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  char* in = buf;
  char* out = buf;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool done = false;
    for (const auto& e : named) {
      size_t n = strlen(e.entity);
      if (strncmp(in, e.entity, n) == 0) {
        *out++ = e.c;
        in += n;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
      unsigned int low = 0;
      char* p = in + 2;
      while (*p >= '0' && *p <= '9') {
        low = (low * 10 + (unsigned int)(*p - '0')) & 0xff;
        ++p;
      }
      if (*p == ';') ++p;
      *out++ = (char)low;
      in = p;
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
}

void attribute_value(const char* attrs, const char* name, char* out, int len) {
  if (len <= 0) return;
  out[0] = '\0';
  const char* p = strstr(attrs, name);
  if (!p) return;
  const char* q1 = strchr(p, '"');
  if (!q1) return;
  const char* q2 = strchr(q1 + 1, '"');
  if (!q2) return;
  size_t n = (size_t)(q2 - q1 - 1);
  if (n > (size_t)len - 1) n = (size_t)len - 1;
  memcpy(out, q1 + 1, n);
  out[n] = '\0';
}

bool parse_line_bool(const char* line, const char* name, bool& b) {
  if (!strstr(line, name)) return false;
  std::string self1 = std::string("<") + name + "/>";
  std::string self2 = std::string("<") + name + " />";
  if (strstr(line, self1.c_str()) || strstr(line, self2.c_str())) {
    b = true;
    return true;
  }
  std::string start = std::string("<") + name + ">";
  const char* p = strstr(line, start.c_str());
  if (!p) return false;
  errno = 0;
  long v = strtol(p + start.size(), nullptr, 0);
  if (errno) return false;
  b = v != 0;
  return true;
}

bool parse_line_str(const char* line, const char* start_tag, char* out, int len) {
  if (len <= 0) return false;
  const char* p = strstr(line, start_tag);
  if (!p) return false;
  const char* gt = strchr(p, '>');
  if (!gt) return false;
  const char* lt = strchr(gt + 1, '<');
  if (!lt) return false;
  size_t n = (size_t)(lt - gt - 1);
  if (n > (size_t)len - 1) n = (size_t)len - 1;
  memcpy(out, gt + 1, n);
  out[n] = '\0';
  trim_whitespace(out);
  unescape_xml(out);
  return true;
}

bool parse_line_str(const char* line, const char* start_tag, std::string& out) {
  char buf[1024];
  if (!parse_line_str(line, start_tag, buf, (int)sizeof buf)) return false;
  out = buf;
  return true;
}

int read_element_whole(FILE* f, const char* name, char*& out) {
  out = nullptr;
  std::string end_tag = std::string("</") + name + ">";
  std::string text = std::string("<") + name + ">\n";
  // Whole lines are read, however long: an end tag must not go unseen because it straddles
  // two pieces of a long line.
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = getc(f)) != EOF) {
      line.push_back(char(c));
      if (c == '\n') break;
    }
    if (line.empty()) return ERR_XML_PARSE;
    if (line.find(end_tag) != std::string::npos) {
      text += end_tag;
      text += '\n';
      break;
    }
    text += line;
  }
  char* s = (char*)malloc(text.size() + 1);
  if (!s) return ERR_MALLOC;
  memcpy(s, text.c_str(), text.size() + 1);
  out = s;
  return 0;
}
