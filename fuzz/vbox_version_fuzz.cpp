// "VBoxManage --version": the version as keldrun reads and shows it, and the comparisons made
// with it.
#include <string>

#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw, display;
  vboxmanage::parse_vbox_version(bytes_text(data, size), raw, display);
  VM_HARNESS h;
  h.vm.install.vbox_version = raw;
  h.vm.is_virtualbox_newer_than(5, 0, 0);
  h.vm.is_virtualbox_newer_than(7, 1, 0);
  return 0;
}
