// The run sequence that brings the task's VM up, and the clean-up that takes it away.
#include <unistd.h>

#include <string>

#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "vm/vbox_base.h"

// The slot file that records the task's VM as made: written once the last creation step has
// succeeded, removed before a creation begins. A VM without it was left half made.
static const char* const CREATED_FILE = "vbox_vm_created.txt";

static bool creation_recorded(const std::string& vm_task_name) {
  std::string text;
  return read_file_to_string(CREATED_FILE, text) == 0 && text == vm_task_name + "\n";
}

void VBOX_BASE::remove_half_made_vm() {
  names.vm_name = names.vm_task_name;
  poll_state(false);
  if (polled.online || polled.vm_state == "gurumeditation") poweroff_vm();
  // The media are only closed: the disk image is the task's and goes into the new VM.
  deregister_vm(false);
}

int VBOX_BASE::create_vm_whole() {
  // Until the last step has succeeded the VM does not count as made, also across a kill.
  delete_file_durably(CREATED_FILE);
  int rc = create_vm();
  if (rc) {
    log_message("VM creation failed (%d); removing what was made of it.", rc);
    remove_half_made_vm();
    return rc;
  }
  rc = replace_file_durably(CREATED_FILE, names.vm_task_name + "\n");
  if (rc) log_message("Could not record the VM as made (%d).", rc);
  return 0;
}

int VBOX_BASE::run_vm(bool restore_snapshot) {
  bool created = false;  // a VM made in this run has no snapshot to go back to
  int rc = is_vm_registered();
  if ((rc == 0 || (rc == ERR_NOT_FOUND && has_machine_configuration())) &&
      !creation_recorded(names.vm_task_name)) {
    // An earlier run was killed, or failed, before the VM was whole: made again from scratch.
    log_message("The VM was left half made by an earlier run; removing it to create it again.");
    if (rc == ERR_NOT_FOUND) register_vm();
    remove_half_made_vm();
    rc = ERR_NOT_FOUND;
    // A settings file left in the VM's folder of the slot would stop the new createvm; the
    // VM is no longer registered, so nothing refers to it any more.
    std::string slot;
    slot_dir_path(slot);
    std::string settings = slot + "/" + names.vm_task_name + "/" + names.vm_task_name + ".vbox";
    unlink(settings.c_str());
    unlink((settings + "-prev").c_str());
  }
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
      rc = create_vm_whole();
      if (rc) return rc;
      created = true;
    }
  } else if (rc) {
    // VirtualBox answered neither "registered" nor "not registered": creating a VM now could
    // build a second one beside a VM that exists, and starting one could start nothing.
    return rc;
  }

  if (register_only) return ERR_FOPEN;

  names.vm_name = names.vm_task_name;

  // A VM left running by an earlier run must be off before its snapshot can be restored.
  poll_state(false);
  // A VM stuck in guru meditation is not online, but its process still holds the session.
  if (polled.online || polled.vm_state == "gurumeditation") {
    if (poweroff_vm()) return ERR_NOT_EXITED;
  }

  // A snapshot that the VM holds is the last checkpoint even when the checkpoint file was not
  // rewritten after it (the process was killed in between): its work is not thrown away.
  if ((restore_snapshot && !created) || !polled.current_snapshot_name.empty()) {
    rc = restore_current_snapshot();
    if (rc) return rc;
  }

  // The client may have asked to stop while the VM was made ready (a creation takes minutes):
  // the VM, whole now, is kept for the next run, and nothing is started.
  if (stop_requested_ && stop_requested_()) return ERR_VBOX_STOP_REQUESTED;

  return start_vm();
}

void VBOX_BASE::cleanup_vm() {
  // A VM whose start was never confirmed (no process id came back) may still be running:
  // ask VirtualBox before deciding that there is nothing to power off.
  if (!polled.online) poll_state(false);
  poweroff_vm();
  // Each removal is checked in VirtualBox's lists before the clean-up counts as done.
  deregister_vm(true);
}
