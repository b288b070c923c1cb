// The guest's progress file: always a fraction from 0 to 1.
#include "driver/guest_reports.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("progress", data, size);
  double fraction = -1;
  FUZZ_CHECK(read_progress_file("progress", fraction));
  FUZZ_CHECK(fraction >= 0 && fraction <= 1);
  return 0;
}
