// VirtualBox's error texts: the result code and the one-line summary read from them, their
// classification, and a command run with the retry policy whose every answer is this text on
// standard error (transient answers are retried, the rest reported).
#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text = bytes_text(data + 1, size - 1);
  VBM_OUTPUT output;
  output.err = text;
  output.exit_status = data[0] % 3;  // 0, 1 and 2 as VBoxManage exits
  int rc = vbm_read_result(output, (data[0] & 0x80) != 0);
  vbm_transient_kind(rc);
  vbm_is_busy(rc);
  vbm_is_service_down(rc);
  vbm_error_code(text);
  vbm_error_summary(text);
  VM_HARNESS h;
  h.runner.err = text;
  h.runner.exit_status = output.exit_status;
  std::string out;
  VBM_COMMAND c("showvminfo");
  c.quoted(h.vm.names.vm_name);
  h.vm.vbm_popen(c, out, "fuzz", VBM_REQUIRED);
  VBM_COMMAND m("modifyvm");
  m.quoted(h.vm.names.vm_name).words("--memory 256");
  h.vm.vbm_popen(m, out, "fuzz", VBM_POLL);
  // However VirtualBox answers, a command is run a bounded number of times (six tries each).
  FUZZ_CHECK(h.runner.runs <= 12);
  return 0;
}
