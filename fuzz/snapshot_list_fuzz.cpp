// "VBoxManage snapshot list" as the pruning of old snapshots reads it: each snapshot it names
// costs one run, so the runs stay within what the listing holds.
#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool all : {false, true}) {
    VM_HARNESS h;
    h.runner.out = bytes_text(data, size);
    h.vm.prune_snapshots(all);
    // One listing, then at most one removal per line of it (each retried at most 6 times).
    long lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    FUZZ_CHECK(h.runner.runs <= 6 * (1 + lines));
  }
  return 0;
}
