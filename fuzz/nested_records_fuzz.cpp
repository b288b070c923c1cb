// The records nested in the init data, each read on its own: host information, preferences,
// proxy settings and coprocessors. The first byte picks the record.
#include <string>

#include "fuzz/fuzz_support.h"
#include "records/coprocs.h"
#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"
#include "support/text_stream.h"
#include "support/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text = bytes_text(data + 1, size - 1);
  TEXT_STREAM ts;
  ts.init_buf_read(text.c_str());
  XML_READER xp(&ts);
  switch (data[0] % 4) {
    case 0: {
      HOST_INFO h;
      h.parse(xp);
      break;
    }
    case 1: {
      GLOBAL_PREFS p;
      bool found = false;
      p.parse(xp, "home", found, 1e9);
      break;
    }
    case 2: {
      PROXY_INFO p;
      p.parse(xp);
      break;
    }
    default: {
      COPROCS c;
      c.parse(xp);
      break;
    }
  }
  return 0;
}
