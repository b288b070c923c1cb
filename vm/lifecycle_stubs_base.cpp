// Placeholder bodies of the run sequence, clean-up and log operations until their real
// implementations land.
#include "support/errors.h"
#include "vm/vbox_base.h"

// Lets callers link and run before the real operations exist. The int operations return
// ERR_NOT_IMPLEMENTED and leave their string argument untouched, so a caller must test the result
// before using the text. The log_shows_ tests answer false, which reads as "no such sign found",
// and the void operations return without any effect.
int VBOX_BASE::run_vm(bool) { return ERR_NOT_IMPLEMENTED; }
void VBOX_BASE::cleanup_vm() {}
void VBOX_BASE::report_hypervisor_logs(bool) {}
void VBOX_BASE::report_guest_log_entries() {}
bool VBOX_BASE::log_shows_vtx_disabled() { return false; }
bool VBOX_BASE::log_shows_vtx_in_use() { return false; }
bool VBOX_BASE::log_shows_vtx_unsupported() { return false; }
bool VBOX_BASE::log_shows_powerup_failure() { return false; }
bool VBOX_BASE::log_shows_host_out_of_memory() { return false; }
bool VBOX_BASE::log_shows_guest_out_of_memory() { return false; }
int VBOX_BASE::read_vboxsvc_log(std::string&, bool, unsigned) { return ERR_NOT_IMPLEMENTED; }
int VBOX_BASE::read_vm_log(std::string&, bool, unsigned) { return ERR_NOT_IMPLEMENTED; }
int VBOX_BASE::read_trace_log(std::string&, bool, unsigned) { return ERR_NOT_IMPLEMENTED; }
int VBOX_BASE::read_startup_log(std::string&, bool, unsigned) { return ERR_NOT_IMPLEMENTED; }
