// The forgiving tag-stream reader with which every XML file of keldrun is read, and the
// single-line helpers beside it. Not a general XML parser: the input is a stream of items,
// each a tag (the text between '<' and '>', with every '/' kept in the name) or a text run,
// and the typed read_* operations each consume one element when it is the current one.
#pragma once

#include <cstdio>
#include <string>

#include "support/text_stream.h"

class XML_READER {
 public:
  /// The last item read by next_item(): a tag's name ("/a" for an end tag, "a/" for "<a/>")
  /// or a text run; cut to 246 bytes.
  char tag[4096];
  /// True when the last item was a tag; false for text (CDATA content counts as text).
  bool item_is_tag;
  /// Not owned.
  TEXT_STREAM* stream;

  explicit XML_READER(TEXT_STREAM* s);

  /// Reads the next item (comments skipped) into `tag`; `attrs` (capacity `attrs_len`)
  /// receives a tag's attribute text. Returns TRUE when nothing more can be read (end of input
  /// or an item too long for the buffer), false when an item was read.
  bool next_item(char* attrs = nullptr, int attrs_len = 0);
  bool tag_is(const char* name) const;
  /// True when the document's first tag (after an optional "<?xml ...?>" and comments) is
  /// `name`. Does not change `tag`.
  bool expect_root(const char* name);

  /// When the current tag is `name`: read the content and the end tag and store the value.
  /// True when they did so; on false the value is unchanged (input may have been consumed).
  /// `<name></name>` gives 0 (read_bool: false, value unchanged); `<name/>` gives true for
  /// read_bool and false for the numeric reads.
  bool read_double(const char* name, double& x);
  bool read_int(const char* name, int& i);
  bool read_ulonglong(const char* name, unsigned long long& x);
  bool read_bool(const char* name, bool& b);
  /// Text content is unescaped, CDATA kept verbatim; `<name/>` gives "". Text that does not fit
  /// `len` - 1 bytes: false (the buffer may hold part of it).
  bool read_chars(const char* name, char* buf, int len);
  /// As read_chars through a 256 KiB scratch buffer; `s` is assigned only on success.
  bool read_string(const char* name, std::string& s);

  /// Consumes the rest of the element that `tag` opened (nested elements of the same name are
  /// matched); nothing when `tag` contains '/'. With `verbose` logs
  /// "<time>: Unrecognized XML tag '<tag>' in <where>; skipping" to stderr.
  void skip_element(const char* tag, bool verbose, const char* where);
};

/// Escapes '<', '&', bytes >= 128 and tab/newline/CR ("&#%d;"); drops other control bytes.
/// Stops once the output passes len - 8 bytes; always terminated.
void escape_xml(const char* in, char* out, int len);
/// Decodes &lt; &gt; &quot; &apos; &amp; and decimal &#N; in place.
void unescape_xml(char* buf);
/// Copies the double-quoted value following the first occurrence of `name` in `attrs`, at
/// most len - 1 bytes; `out` is empty when there is none.
void attribute_value(const char* attrs, const char* name, char* out, int len);
/// `<name/>` or `<name />` in `line`: true; `<name>N`: N != 0. False when absent or not a
/// number.
bool parse_line_bool(const char* line, const char* name, bool& b);
/// Text between `start_tag` (with its brackets, e.g. "<soft_link>") and the next '<',
/// stripped and unescaped, at most len - 1 bytes. False when absent.
bool parse_line_str(const char* line, const char* start_tag, char* out, int len);
bool parse_line_str(const char* line, const char* start_tag, std::string& out);
/// Called right after the start tag of `name` was consumed from `f`: returns in `out` (a new
/// malloc'd string the caller frees) "<name>\n", the following lines as they are, and
/// "</name>\n" in place of the line holding the end tag. 0, ERR_XML_PARSE (-112) when the end
/// tag is missing, ERR_MALLOC (-101).
int read_element_whole(FILE* f, const char* name, char*& out);
