// Registration of the task's VM and its removal with everything attached to it.
#include <cstring>
#include <functional>
#include <string>

#include "records/init_data.h"
#include "support/clock.h"
#include "support/log.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

// A removal is tried this often, the pause before each new try doubling from 1 s (15 s in
// all), before what is left is logged by name: a VirtualBox that fails a few calls, or holds a
// lock for a moment after a stop, gets the time to let go. (Each try's own command is also
// retried while VirtualBox answers busy.)
constexpr int REMOVAL_TRIES = 5;
constexpr double FIRST_REMOVAL_PAUSE = 1.0;

// Whether `list <what>` shows `found` on one of its lines: 1 yes, 0 no, -1 the listing failed.
int listed(VBOX_VM& vm, const char* what, const std::function<bool(const std::string&)>& found) {
  std::string output;
  VBM_COMMAND c("list");
  c.words(what);
  if (vm.vbm_popen(c, output, "list", VBM_QUIET) != 0) return -1;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (found(output.substr(at, end - at))) return 1;
    at = end + 1;
  }
  return 0;
}

// The VM, by name or UUID, is still in VirtualBox's machine list ("name" {uuid}).
int vm_listed(VBOX_VM& vm, const std::string& name) {
  return listed(vm, "vms", [&](const std::string& line) {
    return line.rfind("\"" + name + "\" {", 0) == 0 ||
           line.find("{" + name + "}") != std::string::npos;
  });
}

// The medium file is still in VirtualBox's media registry ("Location:  <path>").
int medium_listed(VBOX_VM& vm, const char* kind, const std::string& path) {
  const char* what = strcmp(kind, "dvd") == 0 ? "dvds" : strcmp(kind, "floppy") == 0 ? "floppies" : "hdds";
  return listed(vm, what, [&](const std::string& line) {
    static const char label[] = "Location:";
    if (line.rfind(label, 0) != 0) return false;
    size_t value = line.find_first_not_of(" \t", sizeof label - 1);
    return value != std::string::npos && line.compare(value, std::string::npos, path) == 0;
  });
}

// Runs `remove` until `still_there` answers 0, at most REMOVAL_TRIES times. False when the
// thing is still there (or VirtualBox cannot say) after the last try.
bool remove_checked(VBOX_VM& vm, const std::function<void()>& remove,
                    const std::function<int()>& still_there) {
  double pause = FIRST_REMOVAL_PAUSE;
  for (int i = 0; i < REMOVAL_TRIES; ++i) {
    if (i) {
      vm.clock().sleep(pause);
      pause *= 2;
    }
    remove();
    if (still_there() == 0) return true;
  }
  return false;
}

// "closemedium <kind> "<slot>/<file>" [--delete]", without an error message of its own; with
// `checked` the result is checked in the media registry, and a medium that stays registered
// is logged.
int close_medium(VBOX_VM& vm, const char* kind, const std::string& slot, const std::string& file,
                 bool delete_file, const char* item, bool retry_all, bool checked = true) {
  const std::string path = slot + "/" + file;
  int rc = 0;
  auto close = [&] {
    std::string output;
    VBM_COMMAND c("closemedium");
    c.words(kind).quoted(path).blank_at_end();
    if (delete_file) c.words("--delete");
    rc = vm.vbm_popen(c, output, item, retry_all ? VBM_REQUIRED.quiet() : VBM_QUIET);
  };
  if (!checked) {
    close();
    return rc;
  }
  bool closed = remove_checked(vm, close, [&] { return medium_listed(vm, kind, path); });
  if (!closed) {
    log_message("ERROR: The medium '%s' could not be removed from VirtualBox; it is still registered.",
                path.c_str());
  }
  return rc;
}

// The throttle group and the storage controllers: true when the hard disk's controller was
// removed (so the disk hangs on nothing any more).
bool detach_from_vm(VBOX_VM& vm) {
  std::string output;
  const std::string& name = vm.names.vm_name;
  if (vm.is_virtualbox_newer_than(4, 2, 0)) {
    log_message("Removing network bandwidth throttle group from VM.");
    // VirtualBox keeps a group that an adapter is still attached to.
    VBM_COMMAND detach("modifyvm");
    detach.quoted(name).words("--nicbandwidthgroup1 none").blank_at_end();
    vm.vbm_popen(detach, output, "network throttle group (detach)", VBM_QUIET);
    VBM_COMMAND c("bandwidthctl");
    c.quoted(name).words("remove").quoted(name + "_net").blank_at_end();
    vm.vbm_popen(c, output, "network throttle group (remove)", VBM_QUIET);
  }

  log_message("Removing storage controller(s) from VM.");
  VBM_COMMAND disk("storagectl");
  disk.quoted(name).words("--name").quoted("Hard Disk Controller").words("--remove").blank_at_end();
  bool disk_detached =
      vm.vbm_popen(disk, output, "deregister storage controller (fixed disk)", VBM_QUIET) == 0;
  if (vm.job().enable_floppyio) {
    VBM_COMMAND c("storagectl");
    c.quoted(name).words("--name").quoted("Floppy Controller").words("--remove").blank_at_end();
    vm.vbm_popen(c, output, "deregister storage controller (floppy disk)", VBM_QUIET);
  }
  return disk_detached;
}

// Takes the VM out of VirtualBox, checked; `with_files` also deletes its files (and the hard
// disks still attached). False when it stays registered.
bool unregister_vm_checked(VBOX_VM& vm, bool with_files) {
  std::string output;
  log_message("Removing VM from VirtualBox.");
  bool removed = remove_checked(
      vm,
      [&] {
        // "--delete" also deletes the hard disks still attached: when the media are to be
        // kept and the disk may still hang on its controller, the VM's files are left.
        VBM_COMMAND c("unregistervm");
        c.quoted(vm.names.vm_name).blank_at_end();
        if (with_files) c.words("--delete");
        vm.vbm_popen(c, output, "delete VM", VBM_QUIET);
      },
      [&] { return vm_listed(vm, vm.names.vm_name); });
  if (!removed) {
    log_message("ERROR: The VM '%s' could not be removed from VirtualBox; it is still registered.",
                vm.names.vm_name.c_str());
  }
  return removed;
}

// How a hard disk of the VM (the disk image or the cache disk) is closed: its file in the
// slot and the item its error message names.
using CLOSE_DISK = std::function<void(const std::string& file, const char* item)>;

// Closes the VM's media in VirtualBox (and with `delete_media` deletes their files); the hard
// disks through `close_disk`.
void close_vm_media(VBOX_VM& vm, const std::string& slot, bool delete_media,
                    const CLOSE_DISK& close_disk) {
  if (vm.job().enable_isocontextualization) {
    log_message("Removing virtual ISO 9660 disk from VirtualBox.");
    close_medium(vm, "dvd", slot, vm.names.iso_image_file, delete_media,
                 "remove virtual ISO 9660 disk", false);
    if (vm.job().enable_cache_disk) {
      log_message("Removing virtual cache disk from VirtualBox.");
      close_disk(vm.names.cache_disk_file, "remove virtual cache disk");
    }
  } else {
    log_message("Removing virtual disk drive from VirtualBox.");
    close_disk(vm.names.disk_image_file, "remove virtual disk");
  }
  if (vm.job().enable_floppyio) {
    log_message("Removing virtual floppy disk from VirtualBox.");
    close_medium(vm, "floppy", slot, vm.names.floppy_image_file, delete_media,
                 "remove virtual floppy disk", false);
  }
}

}  // namespace

int VBOX_VM::register_vm() {
  std::string output;
  std::string slot;
  const INIT_DATA& aid = init_data();
  slot_dir_path(slot);

  log_message("Register VM. (%s, slot#%d)", names.vm_task_name.c_str(), aid.slot);
  names.vm_name = names.vm_task_name;

  VBM_COMMAND c("registervm");
  c.quoted(slot + "/" + names.vm_name + "/" + names.vm_name + ".vbox").blank_at_end();
  return vbm_popen(c, output, "register", VBM_REQUIRED);
}

int VBOX_VM::remove_vm_with_media(const std::string& slot) {
  // "unregistervm --delete" takes the VM's snapshots, its bandwidth group and controllers (its
  // settings) and the hard disks attached to it along: none needs a command of its own. The
  // other media stay registered and are closed after it.
  bool removed = unregister_vm_checked(*this, true);
  // A hard disk that the VM no longer held (or that VirtualBox kept) is closed and deleted as
  // before; one that went with the VM is only looked for.
  close_vm_media(*this, slot, true, [&](const std::string& file, const char* item) {
    if (removed && medium_listed(*this, "disk", slot + "/" + file) == 0) return;
    close_medium(*this, "disk", slot, file, true, item, false);
  });
  return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
  std::string slot;
  slot_dir_path(slot);
  log_message("Deregistering VM. (%s, slot#%d)", names.vm_name.c_str(), init_data().slot);

  // A VM is never taken out of VirtualBox while it runs (or is stuck in guru meditation with
  // its process alive): it is powered off first, and kept when it will not go off. (Every
  // caller has just asked VirtualBox for its state.)
  if (polled.online || polled.vm_state == "gurumeditation") {
    poweroff_vm();
    if (polled.online || polled.vm_state == "gurumeditation") {
      log_message("VM is still running; it is not removed from VirtualBox.");
      return 0;
    }
  }

  if (delete_media) return remove_vm_with_media(slot);

  // The media are kept. Every step is tried whatever the others did, so that clean-up goes as
  // far as it can.
  prune_snapshots(true);
  bool disk_detached = detach_from_vm(*this);
  unregister_vm_checked(*this, disk_detached);
  close_vm_media(*this, slot, false, [&](const std::string& file, const char* item) {
    close_medium(*this, "disk", slot, file, false, item, false);
  });
  return 0;
}

int VBOX_VM::remove_stale_vm() {
  std::string output;
  std::string slot;
  slot_dir_path(slot);

  // With an ISO image and a cache disk, the cache disk is the hard disk a VM would hold.
  bool ask_cache_disk = job().enable_isocontextualization && job().enable_cache_disk;
  const std::string& disk = ask_cache_disk ? names.cache_disk_file : names.disk_image_file;

  // is_disk_registered has just asked about this disk: its answer serves once.
  if (known_disk_path_ == slot + "/" + disk) {
    output = known_disk_info_;
  } else {
    VBM_COMMAND c("showhdinfo");
    c.quoted(slot + "/" + disk).blank_at_end();
    int rc = vbm_popen(c, output, "get HDD info", VBM_REQUIRED);
    if (rc) return rc;
  }
  known_disk_path_.clear();
  known_disk_info_.clear();

  static const char uuid_marker[] = "(UUID: ";
  size_t at = output.find(uuid_marker);
  if (at != std::string::npos) {
    at += sizeof uuid_marker - 1;
    size_t end = output.find(')', at);
    // The stale VM is removed by its UUID; its media files stay on disk for the new VM.
    names.vm_name = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The stale VM may still run (a process of the interrupted run): deregister_vm powers it
    // off first, from the state asked here.
    poll_state(false);
    return deregister_vm(false);
  }
  if (ask_cache_disk) return 0;

  // No VM uses the disk, but VirtualBox still knows it (and maybe the other media). They are
  // attached to the new VM right after, which registers them again: whether VirtualBox still
  // lists them in between is not asked.
  close_medium(*this, "disk", slot, names.disk_image_file, false, "remove virtual disk", false,
               false);
  if (job().enable_floppyio) {
    close_medium(*this, "floppy", slot, names.floppy_image_file, false,
                 "remove virtual floppy disk", false, false);
  }
  if (job().enable_isocontextualization) {
    close_medium(*this, "dvd", slot, names.iso_image_file, false, "remove virtual ISO 9660 disk",
                 true, false);
    if (job().enable_cache_disk) {
      close_medium(*this, "disk", slot, names.cache_disk_file, false, "remove virtual cache disk",
                   true, false);
    }
  }
  return 0;
}

}  // namespace vboxmanage
