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

namespace {

// A VM that VirtualBox knows (or whose settings file lies in the slot) but that no run recorded
// as made was left half made by an earlier run that was killed or failed: it is removed, so
// that it is made again from scratch. `registered` is what is_vm_registered answered; the
// result is what to go on with.
int remove_vm_left_half_made(VBOX_BASE& vm, int registered) {
  const std::string& task = vm.names.vm_task_name;
  bool known = registered == 0 || (registered == ERR_NOT_FOUND && vm.has_machine_configuration());
  if (!known || creation_recorded(task)) return registered;
  log_message("The VM was left half made by an earlier run; removing it to create it again.");
  if (registered == ERR_NOT_FOUND) vm.register_vm();
  vm.remove_half_made_vm();
  // A settings file left in the VM's folder of the slot would stop the new createvm; the
  // VM is no longer registered, so nothing refers to it any more.
  std::string slot;
  vm.slot_dir_path(slot);
  std::string settings = slot + "/" + task + "/" + task + ".vbox";
  unlink(settings.c_str());
  unlink((settings + "-prev").c_str());
  return ERR_NOT_FOUND;
}

// A VM that VirtualBox does not know is registered from its settings file, or made. `created`
// tells whether it was made in this run (it then has no snapshot to go back to).
int register_or_create(VBOX_BASE& vm, int registered, bool& created) {
  created = false;
  if (registered == 0) return 0;
  // VirtualBox answered neither "registered" nor "not registered": creating a VM now could
  // build a second one beside a VM that exists, and starting one could start nothing.
  if (registered != ERR_NOT_FOUND) return registered;
  if (vm.has_machine_configuration()) return vm.register_vm();
  // A disk that VirtualBox still knows belongs to a VM of an interrupted earlier run.
  if (vm.is_disk_registered()) {
    int rc = vm.remove_stale_vm();
    if (rc) return rc;
  }
  int rc = vm.create_vm_whole();
  created = rc == 0;
  return rc;
}

// A VM left running by an earlier run is powered off, then taken back to its snapshot.
int return_to_snapshot(VBOX_BASE& vm, bool restore_snapshot) {
  vm.poll_state(false);
  // A VM stuck in guru meditation is not online, but its process still holds the session.
  if (vm.polled.online || vm.polled.vm_state == "gurumeditation") {
    if (vm.poweroff_vm()) return ERR_NOT_EXITED;
  }
  // A snapshot that the VM holds is the last checkpoint even when the checkpoint file was not
  // rewritten after it (the process was killed in between): its work is not thrown away.
  if (restore_snapshot || !vm.polled.current_snapshot_name.empty()) {
    return vm.restore_current_snapshot();
  }
  return 0;
}

}  // namespace

int VBOX_BASE::run_vm(bool restore_snapshot) {
  bool created = false;
  int rc = register_or_create(*this, remove_vm_left_half_made(*this, is_vm_registered()), created);
  if (rc) return rc;
  if (register_only) return ERR_FOPEN;
  names.vm_name = names.vm_task_name;
  // A VM made just now is off and has no snapshot: there is nothing to ask.
  rc = created ? 0 : return_to_snapshot(*this, restore_snapshot);
  if (rc) return rc;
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
