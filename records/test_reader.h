// Test helpers: a reader over an in-memory document, and a record's written form as a string.
#pragma once

#include <cstdio>
#include <string>

#include "records/init_data.h"
#include "support/text_stream.h"
#include "support/util.h"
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

/// The client-written init data that the record tests read.
const std::string kInitDataFixture =
    std::string(KELDRUN_SOURCE_DIR) + "/records/testdata/init_data.xml";

/// Parses the init data file at `path` into `d`: the parser's result, or -999 when the file
/// cannot be opened.
inline int parse_init_data_path(const std::string& path, INIT_DATA& d) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -999;
  int retval = parse_init_data_file(f, d, now_seconds());
  fclose(f);
  return retval;
}
