// vbox_checkpoint.xml: whatever it holds, the times are finite and not negative, the ports
// within 0 .. 65535.
#include <cmath>

#include "fuzz/fuzz_support.h"
#include "job/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("vbox_checkpoint.xml", data, size);
  VBOX_CHECKPOINT cp;
  cp.parse();
  FUZZ_CHECK(std::isfinite(cp.elapsed_time) && cp.elapsed_time >= 0);
  FUZZ_CHECK(std::isfinite(cp.cpu_time) && cp.cpu_time >= 0);
  FUZZ_CHECK(cp.webapi_port >= 0 && cp.webapi_port <= 65535);
  FUZZ_CHECK(cp.remote_desktop_port >= 0 && cp.remote_desktop_port <= 65535);
  return 0;
}
