// "VBoxManage list extpacks": whether the remote desktop pack is there.
#include "fuzz/fuzz_support.h"
#include "vm/vboxmanage/vbox_vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vboxmanage::extpacks_have_vrdp(bytes_text(data, size));
  return 0;
}
