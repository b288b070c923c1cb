// Building the task's VM: one machine in the slot directory, configured command by command.
//
// Every required step that fails ends the creation with its result; there is no roll-back,
// the main line's failure path removes whatever was registered (cleanup_vm).
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "floppy/floppyio.h"
#include "records/init_data.h"
#include "runtime/runtime.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/util.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

VBM_COMMAND modifyvm(const std::string& vm_name) {
  VBM_COMMAND c("modifyvm \"");
  c.value(vm_name).text("\" ");
  return c;
}

VBM_COMMAND storagectl(const std::string& vm_name) {
  VBM_COMMAND c("storagectl \"");
  c.value(vm_name).text("\" ");
  return c;
}

VBM_COMMAND storageattach(const std::string& vm_name) {
  VBM_COMMAND c("storageattach \"");
  c.value(vm_name).text("\" ");
  return c;
}

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

bool contains(const char* text, const char* what) { return strstr(text, what) != nullptr; }

// `v` truncated toward zero; values no int can hold (NaN, huge figures from a job file or
// the command line) are clamped instead of converted, which would be undefined.
int truncate_to_int(double v) {
  if (!(v == v)) return 0;
  if (v >= (double)INT_MAX) return INT_MAX;
  if (v <= (double)INT_MIN) return INT_MIN;
  return (int)v;
}

// The client's version is newer than 7.2.16, compared number by number.
bool client_newer_than_7_2_16(const INIT_DATA& aid) {
  if (aid.major_version != 7) return aid.major_version > 7;
  if (aid.minor_version != 2) return aid.minor_version > 2;
  return aid.release > 16;
}

}  // namespace

int VBOX_VM::create_vm() {
  std::string output;
  std::string slot;
  INIT_DATA aid;
  cirro_copy_init_data(aid);
  slot_dir_path(slot);

  log_message("Create VM. (%s, slot#%d)", vm_task_name.c_str(), aid.slot);
  vm_name = vm_task_name;

  // An ISO contextualisation image needs more ports than the default IDE controller offers.
  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    log_message("Updating drive controller type and model for desired configuration.");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }

  int rc;
  {
    VBM_COMMAND c("createvm ");
    c.text("--name \"").value(vm_name).text("\" ");
    c.text("--basefolder \"").value(slot).text("\" ");
    c.text("--ostype \"").value(os_name).text("\" ");
    c.text("--register");
    rc = vbm_popen(c, output, "create", VBM_REQUIRED);
    if (rc) return rc;
  }

  {
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--description \"").value(vm_task_description).text("\" ");
    vbm_popen(c, output, "modifydescription", VBM_QUIET);
  }

  int memory = truncate_to_int(memory_size_mb);
  log_message("Setting Memory Size for VM. (%dMB)", memory);
  {
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--memory ").value(memory).text(" ");
    rc = vbm_popen(c, output, "modifymem", VBM_REQUIRED);
    if (rc) return rc;
  }

  log_message("Setting CPU Count for VM. (%s)", cpu_count_text.c_str());
  {
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--cpus ").value(cpu_count_text).text(" ");
    rc = vbm_popen(c, output, "modifycpu", VBM_REQUIRED);
    if (rc) return rc;
  }

  log_message("Setting Chipset Options for VM.");
  {
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--acpi on ").text("--ioapic on ");
    rc = vbm_popen(c, output, "modifychipset", VBM_REQUIRED);
    if (rc) return rc;
  }

  log_message("Setting Boot Options for VM.");
  {
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--boot1 disk ").text("--boot2 dvd ").text("--boot3 none ").text("--boot4 none ");
    rc = vbm_popen(c, output, "modifyboot", VBM_REQUIRED);
    if (rc) return rc;
  }

  if (network_bridged_mode) {
    log_message("Setting Network Configuration for Bridged Mode.");
    {
      VBM_COMMAND c = modifyvm(vm_name);
      c.text("--nic1 bridged ").text("--cableconnected1 off ");
      rc = vbm_popen(c, output, "set bridged mode", VBM_REQUIRED);
      if (rc) return rc;
    }
    // A host without a usable interface gets the command with an empty name; VirtualBox
    // decides whether that works.
    std::string interface_name;
    find_default_interface(interface_name);
    log_message("Setting Bridged Interface. (%s)", interface_name.c_str());
    {
      VBM_COMMAND c = modifyvm(vm_name);
      c.text("--bridgeadapter1 \"").value(interface_name).text("\" ");
      rc = vbm_popen(c, output, "set bridged interface", VBM_REQUIRED);
      if (rc) return rc;
    }
  } else {
    log_message("Setting Network Configuration for NAT.");
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--nic1 nat ").text("--natdnsproxy1 on ").text("--cableconnected1 off ");
    rc = vbm_popen(c, output, "set nat mode", VBM_REQUIRED);
    if (rc) return rc;
  }

  if (enable_network) {
    log_message("Enabling VM Network Access.");
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--cableconnected1 on ");
    rc = vbm_popen(c, output, "enable network", VBM_REQUIRED);
  } else {
    log_message("Disabling VM Network Access.");
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--cableconnected1 off ");
    rc = vbm_popen(c, output, "disable network", VBM_REQUIRED);
  }
  if (rc) return rc;

  // Devices the guest never needs; a VirtualBox that refuses one of them is no reason to fail.
  static const struct {
    const char* log_line;
    const char* options;
    const char* item;
  } unneeded_devices[] = {
      {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
      {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
  };
  for (const auto& device : unneeded_devices) {
    log_message("%s", device.log_line);
    VBM_COMMAND c = modifyvm(vm_name);
    c.text(device.options);
    vbm_popen(c, output, device.item, VBM_QUIET);
  }

  bool disable_acceleration = false;
  const char* features = aid.host_info.p_features;
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    log_message(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.");
    disable_acceleration = true;
  }
  if (contains(features, "hypervisor")) {
    log_message("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    disable_acceleration = true;
  }
  if (client_newer_than_7_2_16(aid)) {
    if (aid.vm_extensions_disabled) {
      log_message(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox "
          "hardware acceleration support.");
      disable_acceleration = true;
    }
  } else if (cpu_count_text == "1") {
    log_message(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.");
    log_message("NOTE: Upgrading to CIRRO 7.2.16 or better may re-enable hardware acceleration.");
    disable_acceleration = true;
  }
  bool guest_64bit = contains(os_name, "_64");
  if (disable_acceleration && !guest_64bit) {
    log_message("Disabling hardware acceleration support for virtualization.");
    VBM_COMMAND c = modifyvm(vm_name);
    c.text("--hwvirtex off ");
    rc = vbm_popen(c, output, "VT-x/AMD-V support", VBM_REQUIRED);
    if (rc) return rc;
  } else if (disable_acceleration && guest_64bit) {
    log_message(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.");
    return ERR_INVALID_PARAM;
  }

  log_message("Adding storage controller(s) to VM.");
  {
    const std::string& type = vm_disk_controller_type;
    VBM_COMMAND c = storagectl(vm_name);
    c.text("--name \"Hard Disk Controller\" ");
    c.text("--add \"").value(type).text("\" ");
    c.text("--controller \"").value(vm_disk_controller_model).text("\" ");
    if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" ||
        type == "SAS") {
      c.text("--hostiocache off ");
    }
    if (type == "sata" || type == "SATA") {
      c.text(is_virtualbox_newer_than(4, 3, 0) ? "--portcount 3" : "--sataportcount 3");
    }
    rc = vbm_popen(c, output, "add storage controller (fixed disk)", VBM_REQUIRED);
    if (rc) return rc;
  }
  if (enable_floppyio) {
    VBM_COMMAND c = storagectl(vm_name);
    c.text("--name \"Floppy Controller\" ").text("--add floppy ");
    rc = vbm_popen(c, output, "add storage controller (floppy)", VBM_REQUIRED);
    if (rc) return rc;
  }

  // Attaches `medium` to the hard disk controller; `setuuid` gives a disk a fresh identity so
  // that the same image can be registered by several tasks.
  auto attach = [&](const char* port, const char* type, bool setuuid, const std::string& medium,
                    const char* item) {
    VBM_COMMAND c = storageattach(vm_name);
    c.text("--storagectl \"Hard Disk Controller\" ");
    c.text(port).text("--device 0 ").text(type);
    if (setuuid) c.text("--setuuid \"\" ");
    c.text("--medium \"").value(medium).text("\" ");
    return vbm_popen(c, output, item, VBM_REQUIRED);
  };
  if (enable_isocontextualization) {
    log_message("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
    rc = attach("--port 0 ", "--type dvddrive ", false, slot + "/" + iso_image_file,
                "storage attach (ISO 9660 image)");
    if (rc) return rc;
    if (!guest_additions_iso.empty()) {
      log_message("Adding VirtualBox Guest Additions to VM.");
      rc = attach("--port 2 ", "--type dvddrive ", false, guest_additions_iso,
                  "storage attach (guest additions image)");
      if (rc) return rc;
    }
    if (enable_cache_disk) {
      log_message("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
      rc = attach("--port 1 ", "--type hdd ", true, slot + "/" + cache_disk_file,
                  "storage attach (cached disk)");
      if (rc) return rc;
    }
  } else {
    log_message("Adding virtual disk drive to VM. (%s)", disk_image_file.c_str());
    rc = attach("--port 0 ", "--type hdd ", true, slot + "/" + disk_image_file,
                "storage attach (fixed disk)");
    if (rc) return rc;
    if (!guest_additions_iso.empty()) {
      log_message("Adding VirtualBox Guest Additions to VM.");
      rc = attach("--port 1 ", "--type dvddrive ", false, guest_additions_iso,
                  "storage attach (guest additions image)");
      if (rc) return rc;
    }
  }

  if (enable_floppyio) {
    delete floppy;
    floppy = new FloppyIONS::FloppyIO(floppy_image_file.c_str(), 0, clock());
    if (!floppy->ready()) {
      log_message("Creating virtual floppy image failed.");
      log_message("Error Code '%d' Error Message '%s'", floppy->error_code,
                  floppy->error_text.c_str());
      return ERR_FWRITE;
    }
    log_message("Adding virtual floppy disk drive to VM.");
    VBM_COMMAND c = storageattach(vm_name);
    c.text("--storagectl \"Floppy Controller\" ").text("--port 0 ").text("--device 0 ");
    c.text("--medium \"").value(slot + "/" + floppy_image_file).text("\" ");
    rc = vbm_popen(c, output, "storage attach (floppy disk)", VBM_REQUIRED);
    if (rc) return rc;
  }

  if (is_virtualbox_newer_than(4, 2, 0)) {
    log_message("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    VBM_COMMAND c("bandwidthctl \"");
    c.value(vm_name).text("\" ");
    c.text("add \"").value(vm_name + "_net").text("\" ");
    c.text("--type network ").text("--limit 1024G").text(" ");
    rc = vbm_popen(c, output, "network throttle group (add)", VBM_REQUIRED);
    if (rc) return rc;
  }

  if (enable_network) {
    if (pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      if (!pf_host_port) {
        int port = 0;
        rc = get_free_port(false, port);
        if (rc) return rc;
        pf_host_port = port;
      }
      rule.host_port = pf_host_port;
      rule.guest_port = pf_guest_port;
      rule.is_remote = false;
      port_forwards.push_back(rule);
    }
    for (const VBOX_PORT_FORWARD& rule : port_forwards) {
      log_message("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
      char text[256];
      snprintf(text, sizeof text, ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1",
               rule.host_port, rule.guest_port);
      VBM_COMMAND c = modifyvm(vm_name);
      c.text("--natpf1 \"").value(text).text("\" ");
      rc = vbm_popen(c, output, "add updated port forwarding rule", VBM_REQUIRED);
      if (rc) return rc;
    }
  }

  if (enable_remotedesktop) {
    log_message("Enabling remote desktop for VM.");
    if (has_vrdp_extpack()) {
      int port = 0;
      rc = get_free_port(false, port);
      if (rc) return rc;
      remote_desktop_host_port = port;
      // The server asks for no login, so it listens on the loopback address only (the port
      // was found free there and is announced as "localhost:<port>").
      VBM_COMMAND c = modifyvm(vm_name);
      c.text("--vrde on ").text("--vrdeextpack default ").text("--vrdeauthlibrary default ");
      c.text("--vrdeauthtype null ").text("--vrdeaddress 127.0.0.1 ");
      c.text("--vrdeport ").value(remote_desktop_host_port).text(" ");
      rc = vbm_popen(c, output, "remote desktop", VBM_REQUIRED);
      if (rc) return rc;
    } else {
      log_message("Required extension pack not installed, remote desktop not enabled.");
    }
  }

  rc = 0;
  if (enable_shared_directory) {
    log_message("Enabling shared directory for VM.");
    VBM_COMMAND c("sharedfolder add \"");
    c.value(vm_name).text("\" ");
    c.text("--name \"shared\" ");
    c.text("--hostpath \"").value(slot + "/shared").text("\"");
    rc = vbm_popen(c, output, "enable shared dir", VBM_REQUIRED);
    if (rc) return rc;
  }
  if (enable_scratch_directory && !scratch_dir.empty()) {
    log_message("Enabling scratch shared directory for VM.");
    VBM_COMMAND c("sharedfolder add \"");
    c.value(vm_name).text("\" ");
    c.text("--name \"scratch\" ");
    c.text("--hostpath \"").value(scratch_dir).text("\"");
    rc = vbm_popen(c, output, "enable scratch shared dir", VBM_REQUIRED);
  }
  return rc;
}

}  // namespace vboxmanage
