// VirtualBox's logs: the VM's execution log (failure causes, guest messages, the process id)
// and the service log, read from the files as keldrun finds them.
#include <sys/stat.h>

#include "fuzz/vm_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VM_HARNESS h;
  mkdir(h.vm.names.vm_task_name.c_str(), 0755);
  mkdir((h.vm.names.vm_task_name + "/Logs").c_str(), 0755);
  mkdir("home", 0755);
  write_bytes((h.vm.names.vm_task_name + "/Logs/VBox.log").c_str(), data, size);
  write_bytes("home/VBoxSVC.log", data, size);
  h.vm.polled.vm_pid_known = true;
  h.vm.refresh_vm_log();
  h.vm.report_guest_log_entries();
  // The same log followed as a VM process's that has just started: its tail is kept from what
  // was read, never longer than the tail read whole.
  h.vm.follow_vm_log();
  h.vm.refresh_vm_log();
  FUZZ_CHECK(h.vm.polled.vm_log.size() <= 8192);
  h.vm.log_shows_vtx_disabled();
  h.vm.log_shows_vtx_in_use();
  h.vm.log_shows_vtx_unsupported();
  h.vm.log_shows_powerup_failure();
  h.vm.log_shows_host_out_of_memory();
  h.vm.log_shows_guest_out_of_memory();
  h.vm.read_vm_process_id();
  std::string text;
  h.vm.read_vboxsvc_log(text, true, 8192);
  h.vm.report_hypervisor_logs(true);
  return 0;
}
