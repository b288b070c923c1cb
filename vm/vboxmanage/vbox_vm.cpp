#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

VBOX_VM::VBOX_VM(ENV& env) : VBOX_BASE(env) {}

VBOX_VM::~VBOX_VM() = default;

}  // namespace vboxmanage
