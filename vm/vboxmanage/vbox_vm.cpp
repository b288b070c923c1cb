#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

}  // namespace vboxmanage
