// Registration of the task's VM and its removal with everything attached to it.
#include <string>

#include "records/init_data.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

// "closemedium <kind> "<slot>/<file>" [--delete]", never with an error message: removing
// media is best effort.
int close_medium(VBOX_VM& vm, const char* kind, const std::string& slot, const std::string& file,
                 bool delete_file, const char* item, bool retry_all) {
  std::string output;
  VBM_COMMAND c("closemedium ");
  c.text(kind).text(" \"").value(slot + "/" + file).text("\" ");
  if (delete_file) c.text("--delete ");
  return vm.vbm_popen(c, output, item, false, retry_all, true);
}

}  // namespace

int VBOX_VM::register_vm() {
  std::string output;
  std::string slot;
  INIT_DATA aid;
  cirro_copy_init_data(aid);
  slot_dir_path(slot);

  log_message("Register VM. (%s, slot#%d)", vm_task_name.c_str(), aid.slot);
  vm_name = vm_task_name;

  VBM_COMMAND c("registervm ");
  c.text("\"").value(slot + "/" + vm_name + "/" + vm_name + ".vbox").text("\" ");
  return vbm_popen(c, output, "register", true, true, true);
}

int VBOX_VM::deregister_vm(bool delete_media) {
  std::string output;
  std::string slot;
  INIT_DATA aid;
  cirro_copy_init_data(aid);
  slot_dir_path(slot);

  log_message("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);

  // Every step is tried whatever the others did, so that clean-up goes as far as it can.
  prune_snapshots(true);

  if (is_virtualbox_newer_than(4, 2, 0)) {
    log_message("Removing network bandwidth throttle group from VM.");
    VBM_COMMAND c("bandwidthctl \"");
    c.value(vm_name).text("\" ").text("remove \"").value(vm_name + "_net").text("\" ");
    vbm_popen(c, output, "network throttle group (remove)", false, false, true);
  }

  log_message("Removing storage controller(s) from VM.");
  {
    VBM_COMMAND c("storagectl \"");
    c.value(vm_name).text("\" ").text("--name \"Hard Disk Controller\" ").text("--remove ");
    vbm_popen(c, output, "deregister storage controller (fixed disk)", false, false, true);
  }
  if (enable_floppyio) {
    VBM_COMMAND c("storagectl \"");
    c.value(vm_name).text("\" ").text("--name \"Floppy Controller\" ").text("--remove ");
    vbm_popen(c, output, "deregister storage controller (floppy disk)", false, false, true);
  }

  log_message("Removing VM from VirtualBox.");
  {
    VBM_COMMAND c("unregistervm \"");
    c.value(vm_name).text("\" ").text("--delete ");
    vbm_popen(c, output, "delete VM", false, false, true);
  }

  if (enable_isocontextualization) {
    log_message("Removing virtual ISO 9660 disk from VirtualBox.");
    close_medium(*this, "dvd", slot, iso_image_file, delete_media,
                 "remove virtual ISO 9660 disk", false);
    if (enable_cache_disk) {
      log_message("Removing virtual cache disk from VirtualBox.");
      close_medium(*this, "disk", slot, cache_disk_file, delete_media,
                   "remove virtual cache disk", false);
    }
  } else {
    log_message("Removing virtual disk drive from VirtualBox.");
    close_medium(*this, "disk", slot, disk_image_file, delete_media, "remove virtual disk",
                 false);
  }
  if (enable_floppyio) {
    log_message("Removing virtual floppy disk from VirtualBox.");
    close_medium(*this, "floppy", slot, floppy_image_file, delete_media,
                 "remove virtual floppy disk", false);
  }
  return 0;
}

int VBOX_VM::remove_stale_vm() {
  std::string output;
  std::string slot;
  slot_dir_path(slot);

  // With an ISO image and a cache disk, the cache disk is the hard disk a VM would hold.
  bool ask_cache_disk = enable_isocontextualization && enable_cache_disk;
  const std::string& disk = ask_cache_disk ? cache_disk_file : disk_image_file;

  VBM_COMMAND c("showhdinfo \"");
  c.value(slot + "/" + disk).text("\" ");
  int rc = vbm_popen(c, output, "get HDD info", true, true, true);
  if (rc) return rc;

  static const char uuid_marker[] = "(UUID: ";
  size_t at = output.find(uuid_marker);
  if (at != std::string::npos) {
    at += sizeof uuid_marker - 1;
    size_t end = output.find(')', at);
    // The stale VM is removed by its UUID; its media files stay on disk for the new VM.
    vm_name = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return deregister_vm(false);
  }
  if (ask_cache_disk) return 0;

  // No VM uses the disk, but VirtualBox still knows it (and maybe the other media).
  close_medium(*this, "disk", slot, disk_image_file, false, "remove virtual disk", false);
  if (enable_floppyio) {
    close_medium(*this, "floppy", slot, floppy_image_file, false, "remove virtual floppy disk",
                 false);
  }
  if (enable_isocontextualization) {
    close_medium(*this, "dvd", slot, iso_image_file, false, "remove virtual ISO 9660 disk",
                 true);
    if (enable_cache_disk) {
      close_medium(*this, "disk", slot, cache_disk_file, false, "remove virtual cache disk",
                   true);
    }
  }
  return 0;
}

}  // namespace vboxmanage
