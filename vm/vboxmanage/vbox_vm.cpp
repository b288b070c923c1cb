/*
 * Hands the constructor's arguments to VBOX_BASE and defines the defaulted destructor.
 */
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

VBOX_VM::VBOX_VM(ENV& env, const INIT_DATA& init_data) : VBOX_BASE(env, init_data) {}

VBOX_VM::~VBOX_VM() = default;

}  // namespace vboxmanage
