// "VBoxManage list hostinfo" and the other marked values keldrun reads from VirtualBox's lists
// (e.g. the guest additions image of "list systemproperties").
#include <string>

#include "fuzz/fuzz_support.h"
#include "vm/vboxmanage/vbox_vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output = bytes_text(data, size);
  std::string message;
  vboxmanage::evaluate_host_info(true, output, message);
  vboxmanage::evaluate_host_info(false, output, message);
  std::string value;
  vboxmanage::find_marked_value(output, "Default Guest Additions ISO:", value);
  vboxmanage::find_marked_value(output, "Processor count:", value);
  return 0;
}
