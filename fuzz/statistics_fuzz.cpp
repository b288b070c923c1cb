// "VBoxManage debugvm statistics": the network byte counters.
#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VM_HARNESS h;
  h.runner.out = bytes_text(data, size);
  double bytes = 0;
  h.vm.read_bytes_sent(bytes);
  h.vm.read_bytes_received(bytes);
  return 0;
}
