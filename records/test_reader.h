// Test helpers: a reader over an in-memory document, and a record's written form as a string.
#pragma once

#include <string>

#include "support/text_stream.h"
#include "support/xml_reader.h"

/// A reader over `xml`, positioned on its first tag (the record's start tag) the way the
/// enclosing parser hands a record over.
struct StringReader {
  std::string text;
  TEXT_STREAM stream;
  XML_READER xp;
  explicit StringReader(std::string xml) : text(std::move(xml)), xp(&stream) {
    stream.init_buf_read(text.c_str());
    xp.next_item();
  }
};

/// Runs `write(TEXT_STREAM&)` into a memory file and returns what it wrote.
template <class WRITE>
std::string written(WRITE write) {
  MFILE mf;
  TEXT_STREAM out;
  out.init_mfile(&mf);
  write(out);
  return std::string(mf.data, static_cast<size_t>(mf.len));
}
