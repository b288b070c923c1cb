// "VBoxManage showvminfo --machinereadable" as the state poll reads it.
#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VM_HARNESS h;
  h.runner.out = bytes_text(data, size);
  h.vm.poll_state(true);
  h.vm.poll_state(false);
  h.vm.is_vm_registered();
  return 0;
}
