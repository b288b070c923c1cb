// Checkpoints as VM snapshots: take one, keep only the newest, restore it after a restart.
#include <string>

#include "support/log.h"
#include "support/whole_number.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

int VBOX_VM::take_snapshot(double elapsed_time) {
  if (job().disable_automatic_checkpoints) return 0;
  std::string output;

  log_message("Creating new snapshot for VM.");
  // VirtualBox pauses a running VM for the snapshot and lets it run on afterwards; a VM that
  // is paused already (the task is suspended) is snapshotted as it stands and stays paused.
  const std::string name = "cirro_" + std::to_string(whole_number(elapsed_time));
  VBM_COMMAND c("snapshot");
  c.quoted(names.vm_name).words("take").arg(name);
  int rc = vbm_popen(c, output, "create new snapshot", VBM_REQUIRED);
  if (rc) return rc;  // the main line decides what follows
  polled.current_snapshot_name = name;

  // The checkpoint counts from here: the new snapshot holds the work. Older snapshots that
  // cannot be removed now stay until the next checkpoint, whose prune removes them as well.
  if (prune_snapshots(false) != 0) {
    log_message("Stale snapshots were not removed; they are removed at the next checkpoint.");
  }
  return 0;
}

int VBOX_VM::prune_snapshots(bool delete_all) {
  std::string output;
  // Clean-up deletes every snapshot quietly; a checkpoint reports what went wrong.
  bool report = !delete_all;

  VBM_COMMAND list("snapshot");
  list.quoted(names.vm_name).words("list").blank_at_end();
  int rc = vbm_popen(list, output, "enumerate snapshot(s)", report ? VBM_REPORTED : VBM_QUIET);
  // A VM without snapshots says so on standard output and exits 1: nothing to delete.
  if (rc && output.find("does not have any snapshots") != std::string::npos) return 0;
  if (rc) return rc;

  // Lines are walked from the last to the first, so that children go before their parents;
  // the leading line feed makes the first line look like every other. Text after the last
  // line feed is not a complete line and is not looked at.
  std::string listing = " \n" + output;
  size_t line_end = listing.rfind('\n');
  while (line_end != std::string::npos && line_end > 0) {
    size_t line_start = listing.rfind('\n', line_end - 1);
    if (line_start == std::string::npos) break;
    std::string line = listing.substr(line_start + 1, line_end - line_start - 1);
    line_end = line_start;

    if (line.find("does not have any snapshots") != std::string::npos) return 0;
    if (!delete_all && line.find('*') != std::string::npos) continue;  // the current one
    static const char marker[] = "(UUID: ";
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    at += sizeof marker - 1;
    size_t end = line.find(')', at);
    std::string uuid = line.substr(at, end == std::string::npos ? std::string::npos : end - at);

    log_message("Deleting stale snapshot.");
    VBM_COMMAND del("snapshot");
    del.quoted(names.vm_name).words("delete").quoted(uuid).blank_at_end();
    rc = vbm_popen(del, output, "delete stale snapshot", report ? VBM_REPORTED : VBM_QUIET);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::restore_current_snapshot() {
  if (job().disable_automatic_checkpoints) return 0;
  std::string output;

  log_message("Restore from previously saved snapshot.");
  VBM_COMMAND c("snapshot");
  c.quoted(names.vm_name).words("restorecurrent").blank_at_end();
  VBM_OUTPUT answer;
  int rc = vbm_popen(c, answer, "restore current snapshot", VBM_QUIET);
  if (rc && answer.out.find("does not have any snapshots") != std::string::npos) {
    // An earlier run ended before its first snapshot: the VM starts from its disk as it is.
    log_message("The VM has no snapshot to restore; it starts from its disk as it is.");
    return 0;
  }
  if (rc) {
    vbm_log_failure("restore current snapshot", rc, c, answer);
    // A passing failure (VirtualBox's service unreachable, not ready, no answer) must not end
    // the task for good: that would remove the VM with the snapshot that holds its work. The
    // task is tried again later with the VM kept. (A session lock has its own ending.)
    if (rc != VBOX_E_INVALID_OBJECT_STATE_BUSY && vbm_is_transient(rc)) {
      log_message("The snapshot could not be restored now; the task is tried again later.");
      return ERR_VBOX_RETRY_LATER;
    }
    return rc;
  }

  log_message("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
