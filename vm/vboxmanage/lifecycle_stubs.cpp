// Placeholder bodies of the VM life-cycle operations until their real implementations land.
#include "support/errors.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

// An error code instead of 0 keeps a caller that checks the result from taking the step as done.
int VBOX_VM::create_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::register_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::deregister_vm(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::remove_stale_vm() { return ERR_NOT_IMPLEMENTED; }
// The polled state is not touched and keeps whatever it held before the call.
int VBOX_VM::poll_state(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::start_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::stop_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::poweroff_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::pause_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::resume_vm() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::take_snapshot(double) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::prune_snapshots(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::restore_current_snapshot() { return ERR_NOT_IMPLEMENTED; }
// With no return value, the caller cannot tell that nothing was done.
void VBOX_VM::report_hypervisor_status() {}
// The reference is left unwritten, so it holds only what the caller put there; vm_exit_code does
// the same.
int VBOX_VM::read_bytes_sent(double&) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::read_bytes_received(double&) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::read_vm_process_id() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::vm_exit_code(int&) { return ERR_NOT_IMPLEMENTED; }
// No error can be signalled here: 0.0 looks the same as a VM that has used no processor time.
double VBOX_VM::vm_cpu_time() { return 0.0; }
int VBOX_VM::set_network_access(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::set_cpu_cap(int) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::set_network_throttle(int) { return ERR_NOT_IMPLEMENTED; }
void VBOX_VM::lower_vm_priority() {}
void VBOX_VM::reset_vm_priority() {}

}  // namespace vboxmanage
