// VirtualBox's error texts: the result code read from them, and a command run with the retry
// policy whose every answer is this text (busy codes are retried, the rest reported).
#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output = bytes_text(data, size);
  vbm_result_code(output);
  VM_HARNESS h;
  h.runner.output = output;
  std::string out;
  VBM_COMMAND c("showvminfo \"");
  c.value(h.vm.vm_name).text("\" ");
  h.vm.vbm_popen(c, out, "fuzz", true, true, true);
  h.vm.vbm_popen(c, out, "fuzz", false, false, false);
  // However VirtualBox answers, a command is run a bounded number of times.
  FUZZ_CHECK(h.runner.runs <= 20);
  return 0;
}
