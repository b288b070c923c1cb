// /proc/<pid>/stat lines, as the process table reads them.
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/procinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line = bytes_text(data, size);
  PROCINFO p;
  parse_proc_stat_line(line.c_str(), 1, 4096, p);
  return 0;
}
