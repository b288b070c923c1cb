// The run sequence that brings the task's VM up, and the clean-up that takes it away.
#include "runtime/status.h"
#include "support/clock.h"
#include "support/errors.h"
#include "vm/vbox_base.h"

int VBOX_BASE::run_vm(bool restore_snapshot) {
  int rc = is_vm_registered();
  if (rc == ERR_NOT_FOUND) {
    if (has_machine_configuration()) {
      rc = register_vm();
      if (rc) return rc;
    } else {
      // A disk that VirtualBox still knows belongs to a VM of an interrupted earlier run.
      if (is_disk_registered()) {
        rc = remove_stale_vm();
        if (rc) return rc;
      }
      rc = create_vm();
      if (rc) return rc;
    }
  }

  if (register_only) return ERR_FOPEN;

  vm_name = vm_task_name;

  // A VM left running by an earlier run must be off before its snapshot can be restored.
  poll_state(false);
  if (online) {
    if (poweroff_vm()) return ERR_NOT_EXITED;
  }

  // A snapshot that the VM holds is the last checkpoint even when the checkpoint file was not
  // rewritten after it (the process was killed in between): its work is not thrown away.
  if (restore_snapshot || !current_snapshot_name.empty()) {
    rc = restore_current_snapshot();
    if (rc) return rc;
  }

  if (cirro_status.no_heartbeat || cirro_status.quit_request) return ERR_VBOX_RETRY_LATER;

  return start_vm();
}

void VBOX_BASE::cleanup_vm() {
  // A VM whose start was never confirmed (no process id came back) may still be running:
  // ask VirtualBox before deciding that there is nothing to power off.
  if (!online) poll_state(false);
  poweroff_vm();
  // Each removal is checked in VirtualBox's lists before the clean-up counts as done.
  deregister_vm(true);
}
