// init_data.xml, written by the client, with its nested records; and written back.
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "records/init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  INIT_DATA d;
  parse_init_data_file(f, d, 1e9);
  fclose(f);
  // What was read can be written again (the client's copy, the floppy channel).
  FILE* out = fopen("/dev/null", "w");
  if (out) {
    write_init_data(out, d);
    fclose(out);
  }
  INIT_DATA copy(d);
  d = copy;
  return 0;
}
