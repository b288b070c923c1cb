/*
 * Turns a job, the machine's names and the host's facts into an ordered list of steps that make a
 * VM, without running a command. create_steps passes one STEPS collector through the functions
 * before it, and their call order becomes the order of the list. Text given to log waits in the
 * collector and is attached to the next step added. Steps added through set also carry their bare
 * modifyvm options, which create_batches uses to join neighbouring settings into one command.
 * Storage controllers must come before the media attached to them, and the bandwidth group before
 * the setting that refers to it.
 */
#include "vm/vboxmanage/create_steps.h"

#include <cstdarg>
#include <cstdio>

#include "support/errors.h"
#include "support/whole_number.h"

namespace vboxmanage {

namespace {

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first measures the text, the second writes it into a string of just
// that size. A format error, or an empty result, gives an empty string.
std::string printed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs a copy taken before it.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? (size_t)n : 0, '\0');
  // The extra one is for the terminating zero, which lands on the string's own terminator.
  if (n > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// `<subcommand> "<vm>"`: the start of every command on the VM.
VBM_COMMAND command_on(const char* subcommand, const std::string& vm_name) {
  // Shared by STEPS and create_batches, so a single setting and a combined call address the VM in
  // the same way.
  VBM_COMMAND c(subcommand);
  c.quoted(vm_name);
  return c;
}

// The steps as they are added: log lines wait for the step they come before.
class STEPS {
 public:
  explicit STEPS(const std::string& vm_name) : vm_name_(vm_name) {}

  // Returns the collector so that a set or run can follow in the same expression, which ties the
  // line to that step. Several lines may wait at once; they keep their order.
  STEPS& log(std::string line) {
    log_lines_.push_back(std::move(line));
    return *this;
  }
  // Adds a step that is not a setting: its `setting` stays empty, so create_batches leaves it
  // alone and ends a batch in front of it. Commands that must run on their own come through here,
  // even when they are modifyvm calls.
  void run(VBM_COMMAND command, const char* item, bool required = true) {
    CREATE_STEP& step = add(CREATE_STEP::RUN);
    step.command = std::move(command);
    step.item = item;
    step.required = required;
  }
  /// `modifyvm "<vm>" <options> ` for a setting of the machine (CREATE_STEP::setting).
  void set(VBM_COMMAND options, const char* item, bool required = true) {
    // Done before the options are copied into the command, so the command and the stored setting
    // both end in the blank.
    options.blank_at_end();
    VBM_COMMAND c = modifyvm();
    c.append(options);
    run(std::move(c), item, required);
    // run has just added the step, so back() is that step. The options are moved only now because
    // the command was built from them above.
    steps_.back().setting = std::move(options);
  }
  void set(const char* options, const char* item, bool required = true) {
    set(VBM_COMMAND(options), item, required);
  }
  VBM_COMMAND modifyvm() const { return on_vm("modifyvm"); }
  /// <subcommand> "<vm>"
  VBM_COMMAND on_vm(const char* subcommand) const { return command_on(subcommand, vm_name_); }
  void make_floppy_image() { add(CREATE_STEP::MAKE_FLOPPY_IMAGE); }
  void refuse(int result) { add(CREATE_STEP::REFUSE).result = result; }
  /// The list, with log lines that no step followed as a step of their own.
  std::vector<CREATE_STEP> done() {
    // For example, when the remote-desktop extension pack is missing and no shared folder follows,
    // the two lines about it have no step to precede and would be lost without this one.
    if (!log_lines_.empty()) add(CREATE_STEP::LOG_ONLY);
    // Empties the collector, so this is the last call on it.
    return std::move(steps_);
  }

 private:
  // The reference returned is good only until the next step is added, since the vector may move
  // its elements when it grows.
  CREATE_STEP& add(CREATE_STEP::ACTION action) {
    steps_.emplace_back();
    CREATE_STEP& step = steps_.back();
    step.action = action;
    // Swapping with the new step's empty list hands over the waiting lines and clears them for the
    // next step in one go.
    step.log_lines.swap(log_lines_);
    return step;
  }

  std::string vm_name_;
  std::vector<std::string> log_lines_;
  std::vector<CREATE_STEP> steps_;
};

// The disk controller of the job; an ISO contextualisation image needs more ports than the
// default IDE controller offers.
struct CONTROLLER {
  std::string type;
  std::string model;
};

CONTROLLER disk_controller(const VBOX_JOB& job, STEPS& s) {
  CONTROLLER controller{job.vm_disk_controller_type, job.vm_disk_controller_model};
  // Only the default model is replaced; a job that names another controller model keeps its own
  // type and model, ISO image or not.
  if (job.enable_isocontextualization && controller.model == "PIIX4") {
    s.log("Updating drive controller type and model for desired configuration.");
    controller = CONTROLLER{"sata", "IntelAHCI"};
  }
  return controller;
}

void make_machine(const VBOX_JOB& job, const CREATE_MACHINE& m, STEPS& s) {
  // Has to be the first step, as the later commands name this VM. The lines logged so far, with
  // the one about a changed drive controller, are written ahead of it.
  VBM_COMMAND c("createvm");
  c.words("--name").quoted(m.vm_name);
  c.words("--basefolder").quoted(m.slot_dir);
  c.words("--ostype").quoted(job.os_name);
  c.words("--register");
  s.run(std::move(c), "create");
}

void add_machine_settings(const VBOX_JOB& job, const CREATE_MACHINE& m, STEPS& s) {
  // Not required: a VM without its description still runs, so a failure here does not end the
  // creation.
  s.set(VBM_COMMAND("--description").quoted(m.description), "modifydescription", false);

  // The job's memory size is made a whole number once, so the log line and the option show the
  // same value.
  int memory = whole_number(job.memory_size_mb);
  s.log(printed("Setting Memory Size for VM. (%dMB)", memory));
  s.set(VBM_COMMAND("--memory").arg(memory), "modifymem");

  s.log(printed("Setting CPU Count for VM. (%s)", m.cpu_count.c_str()));
  s.set(VBM_COMMAND("--cpus").arg(m.cpu_count), "modifycpu");

  s.log("Setting Chipset Options for VM.").set("--acpi on --ioapic on", "modifychipset");
  s.log("Setting Boot Options for VM.")
      .set("--boot1 disk --boot2 dvd --boot3 none --boot4 none", "modifyboot");
}

void add_network(const VBOX_JOB& job, const CREATE_MACHINE& m, const CREATE_HOST& host,
                 STEPS& s) {
  if (job.network_bridged_mode) {
    // Both modes start with the cable off; the choice below then sets it from the job. In a
    // combined modifyvm the options keep this order, so the later "on" follows the "off".
    s.log("Setting Network Configuration for Bridged Mode.")
        .set("--nic1 bridged --cableconnected1 off", "set bridged mode");
    // A host without a usable interface gets the command with an empty name; VirtualBox
    // decides whether that works.
    s.log(printed("Setting Bridged Interface. (%s)", host.bridged_interface.c_str()));
    s.set(VBM_COMMAND("--bridgeadapter1").quoted(host.bridged_interface), "set bridged interface");
  } else {
    s.log("Setting Network Configuration for NAT.")
        .set("--nic1 nat --natdnsproxy1 on --cableconnected1 off", "set nat mode");
  }
  if (job.enable_network) {
    s.log("Enabling VM Network Access.").set("--cableconnected1 on", "enable network");
  } else {
    s.log("Disabling VM Network Access.").set("--cableconnected1 off", "disable network");
  }
  // The throttle group limits only the adapter attached to it. A VirtualBox that refuses this
  // leaves the task running without a network throttle, as it did before.
  if (job.enable_network && host.bandwidth_groups) {
    // The name must match the one add_bandwidth_group uses: a VM called "a" has the group "a_net"
    // in both places. Without an enabled network the adapter is not attached to the group.
    s.set(VBM_COMMAND("--nicbandwidthgroup1").quoted(m.vm_name + "_net"),
          "network throttle group (attach)", false);
  }
}

// Devices the guest never needs; a VirtualBox that refuses one of them is no reason to fail.
void add_unneeded_devices(STEPS& s) {
  static const struct {
    const char* log_line;
    const char* options;
    const char* item;
  } devices[] = {
      {"Disabling USB Support for VM.", "--usb off", "modifyusb"},
      {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off", "modifycom"},
      {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off", "modifylpt"},
      {"Disabling Audio Support for VM.", "--audio none", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "--clipboard disabled", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled", "modifydragdrop"},
  };
  for (const auto& device : devices) s.log(device.log_line).set(device.options, device.item, false);
}

// The client's version is newer than 7.2.16, compared number by number.
bool client_newer_than_7_2_16(const CREATE_HOST& host) {
  // Each part decides only when the ones before it are equal: 7.2.16 gives false, 7.2.17, 7.3.0
  // and 8.0.0 give true, and 6.9.99 gives false.
  if (host.client_major != 7) return host.client_major > 7;
  if (host.client_minor != 2) return host.client_minor > 2;
  return host.client_release > 16;
}

// Whether hardware acceleration must be off, each reason logged.
bool acceleration_unusable(const CREATE_MACHINE& m, const CREATE_HOST& host, STEPS& s) {
  // The checks do not return early, so a host with several reasons gets a log line for each of
  // them.
  bool off = false;
  if (!contains(host.cpu_features, "vmx") && !contains(host.cpu_features, "svm")) {
    s.log("Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
          "acceleration support.");
    off = true;
  }
  // Applies even when "vmx" or "svm" is present: a host that is itself a virtual machine may show
  // those flags and still has acceleration turned off.
  if (contains(host.cpu_features, "hypervisor")) {
    s.log("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    off = true;
  }
  // The two kinds of client signal an earlier failure differently: newer ones through
  // vm_extensions_disabled, older ones through a CPU count of exactly "1". The flag is not looked
  // at for an older client, nor the count for a newer one.
  if (client_newer_than_7_2_16(host)) {
    if (host.vm_extensions_disabled) {
      s.log("Hardware acceleration failed with previous execution. Disabling VirtualBox "
            "hardware acceleration support.");
      off = true;
    }
  } else if (m.cpu_count == "1") {
    s.log("Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
          "support.");
    s.log("NOTE: Upgrading to CIRRO 7.2.16 or better may re-enable hardware acceleration.");
    off = true;
  }
  return off;
}

// False when the job cannot run here: a 64-bit guest needs the acceleration the host lacks.
bool add_acceleration(const VBOX_JOB& job, const CREATE_MACHINE& m, const CREATE_HOST& host,
                      STEPS& s) {
  if (!acceleration_unusable(m, host, s)) return true;
  // The guest's width is read from the OS name: "Linux26_64" is refused on such a host, while
  // "Linux26" goes on without acceleration.
  if (contains(job.os_name, "_64")) {
    s.log("ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it.");
    // The error line is attached to this step. Steps added earlier, createvm among them, stay in
    // the list in front of it.
    s.refuse(ERR_INVALID_PARAM);
    return false;
  }
  s.log("Disabling hardware acceleration support for virtualization.")
      .set("--hwvirtex off", "VT-x/AMD-V support");
  return true;
}

void add_controllers(const VBOX_JOB& job, const CONTROLLER& controller, const CREATE_HOST& host,
                     STEPS& s) {
  const std::string& type = controller.type;
  s.log("Adding storage controller(s) to VM.");
  VBM_COMMAND c = s.on_vm("storagectl");
  c.words("--name").quoted("Hard Disk Controller");
  c.words("--add").quoted(type);
  c.words("--controller").quoted(controller.model);
  // Both spellings are accepted for the options chosen here; the type itself is passed on as the
  // job wrote it.
  const bool sata = type == "sata" || type == "SATA";
  if (sata || type == "scsi" || type == "SCSI" || type == "sas" || type == "SAS") {
    c.words("--hostiocache off");
  }
  // Three ports cover the fullest layout of add_media: the ISO image on 0, the cache disk on 1 and
  // the guest additions on 2.
  if (sata) c.words(host.portcount_option ? "--portcount 3" : "--sataportcount 3");
  // The line has always ended in a blank, but for the port count.
  c.blank_at_end(!sata);
  s.run(std::move(c), "add storage controller (fixed disk)");
  // The same job flag guards the floppy part of add_media, which attaches its image to the
  // controller made here by name.
  if (job.enable_floppyio) {
    VBM_COMMAND f = s.on_vm("storagectl");
    f.words("--name").quoted("Floppy Controller").words("--add floppy").blank_at_end();
    s.run(std::move(f), "add storage controller (floppy)");
  }
}

// Attaches `medium` to the hard disk controller; `setuuid` gives a disk a fresh identity so
// that the same image can be registered by several tasks.
void attach(STEPS& s, const char* port, const char* type, bool setuuid, const std::string& medium,
            const char* item) {
  VBM_COMMAND c = s.on_vm("storageattach");
  c.words("--storagectl").quoted("Hard Disk Controller");
  c.words(port).words("--device 0").words(type);
  // The empty value asks VirtualBox to make up a new UUID. Callers ask for this on hard disk
  // images only, not on DVD images.
  if (setuuid) c.words("--setuuid").quoted("");
  c.words("--medium").quoted(medium).blank_at_end();
  s.run(std::move(c), item);
}

void add_media(const VBOX_JOB& job, const CREATE_MACHINE& m, STEPS& s) {
  const std::string slot = m.slot_dir + "/";
  // The additions image is given by its full path, so unlike the other media it is attached
  // without the slot directory in front.
  const bool additions = !m.guest_additions_iso.empty();
  if (job.enable_isocontextualization) {
    s.log(printed("Adding virtual ISO 9660 disk drive to VM. (%s)", m.iso_image_file.c_str()));
    attach(s, "--port 0 ", "--type dvddrive ", false, slot + m.iso_image_file,
           "storage attach (ISO 9660 image)");
    if (additions) {
      s.log("Adding VirtualBox Guest Additions to VM.");
      // Port 2 is used even without a cache disk, so port 1 stays reserved for that disk and the
      // places do not depend on the job's other choices.
      attach(s, "--port 2 ", "--type dvddrive ", false, m.guest_additions_iso,
             "storage attach (guest additions image)");
    }
    if (job.enable_cache_disk) {
      s.log(printed("Adding virtual cache disk drive to VM. (%s)", m.cache_disk_file.c_str()));
      attach(s, "--port 1 ", "--type hdd ", true, slot + m.cache_disk_file,
             "storage attach (cached disk)");
    }
  } else {
    s.log(printed("Adding virtual disk drive to VM. (%s)", m.disk_image_file.c_str()));
    attach(s, "--port 0 ", "--type hdd ", true, slot + m.disk_image_file,
           "storage attach (fixed disk)");
    if (additions) {
      s.log("Adding VirtualBox Guest Additions to VM.");
      attach(s, "--port 1 ", "--type dvddrive ", false, m.guest_additions_iso,
             "storage attach (guest additions image)");
    }
  }
  if (job.enable_floppyio) {
    // The image must exist before the attach command names it. As this comes before the log call,
    // the line about the floppy drive belongs to the attach step and is written after the image is
    // made.
    s.make_floppy_image();
    s.log("Adding virtual floppy disk drive to VM.");
    VBM_COMMAND c = s.on_vm("storageattach");
    c.words("--storagectl").quoted("Floppy Controller").words("--port 0 --device 0");
    c.words("--medium").quoted(slot + m.floppy_image_file).blank_at_end();
    s.run(std::move(c), "storage attach (floppy disk)");
  }
}

// Made right after the machine, so that its settings can attach the network adapter to it.
void add_bandwidth_group(const CREATE_MACHINE& m, const CREATE_HOST& host, STEPS& s) {
  if (!host.bandwidth_groups) return;
  s.log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
  VBM_COMMAND c = s.on_vm("bandwidthctl");
  c.words("add").quoted(m.vm_name + "_net");
  c.words("--type network --limit 1024G").blank_at_end();
  s.run(std::move(c), "network throttle group (add)");
}

// The job's rules, then the web application's forward from a host port on the loopback.
void add_port_forwards(const VBOX_JOB& job, const CREATE_HOST& host, STEPS& s) {
  if (!job.enable_network) return;
  // A copy, so that the web application's rule can be added without changing the job.
  std::vector<VBOX_PORT_FORWARD> rules = job.port_forwards;
  // A guest port of 0 means there is no web application to forward to.
  if (job.pf_guest_port) {
    VBOX_PORT_FORWARD rule;
    rule.host_port = host.web_api_host_port;
    rule.guest_port = job.pf_guest_port;
    rule.is_remote = false;
    rules.push_back(rule);
  }
  for (const VBOX_PORT_FORWARD& rule : rules) {
    s.log(printed("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port));
    VBM_COMMAND c = s.modifyvm();
    c.words("--natpf1")
        .quoted(printed(",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1", rule.host_port,
                        rule.guest_port))
        .blank_at_end();
    s.run(std::move(c), "add updated port forwarding rule");
  }
}

void add_remote_desktop(const VBOX_JOB& job, const CREATE_HOST& host, STEPS& s) {
  if (!job.enable_remotedesktop) return;
  s.log("Enabling remote desktop for VM.");
  // A missing extension pack is not an error: the job goes on without remote desktop, and both log
  // lines wait for whichever step comes next.
  if (!host.vrdp_extpack) {
    s.log("Required extension pack not installed, remote desktop not enabled.");
    return;
  }
  // The server asks for no login, so it listens on the loopback address only (the port was
  // found free there and is announced as "localhost:<port>").
  VBM_COMMAND c = s.modifyvm();
  c.words("--vrde on --vrdeextpack default --vrdeauthlibrary default");
  c.words("--vrdeauthtype null --vrdeaddress 127.0.0.1");
  c.words("--vrdeport").arg(host.remote_desktop_port).blank_at_end();
  s.run(std::move(c), "remote desktop");
}

void add_shared_folder(STEPS& s, const char* name, const std::string& host_path,
                       const char* item) {
  VBM_COMMAND c = s.on_vm("sharedfolder add");
  c.words("--name").quoted(name);
  c.words("--hostpath").quoted(host_path);
  s.run(std::move(c), item);
}

void add_shared_folders(const VBOX_JOB& job, const CREATE_MACHINE& m, STEPS& s) {
  if (job.enable_shared_directory) {
    s.log("Enabling shared directory for VM.");
    add_shared_folder(s, "shared", m.slot_dir + "/shared", "enable shared dir");
  }
  // The scratch folder also depends on the host: an empty path leaves it out, without a log line,
  // even when the job asks for it.
  if (job.enable_scratch_directory && !m.scratch_dir.empty()) {
    s.log("Enabling scratch shared directory for VM.");
    add_shared_folder(s, "scratch", m.scratch_dir, "enable scratch shared dir");
  }
}

}  // namespace

// Only neighbours are joined, so no setting moves past another kind of step. Batches refer to
// `steps` by index and hold for that unchanged list only.
std::vector<CREATE_BATCH> create_batches(const std::vector<CREATE_STEP>& steps,
                                         const std::string& vm_name) {
  std::vector<CREATE_BATCH> batches;
  auto is_setting = [&](size_t i) {
    return steps[i].action == CREATE_STEP::RUN && !steps[i].setting.empty();
  };
  for (size_t begin = 0; begin < steps.size();) {
    size_t end = begin;
    while (end < steps.size() && is_setting(end)) ++end;
    // A lone setting gets no batch, as its own command already does the same. With NAT, the
    // network on, bandwidth groups and usable acceleration, steps 0 and 1 are createvm and
    // bandwidthctl, and the settings 2 to 15 become one batch with begin 2 and end 16.
    if (end - begin >= 2) {
      CREATE_BATCH batch;
      batch.begin = begin;
      batch.end = end;
      batch.command = command_on("modifyvm", vm_name);
      for (size_t i = begin; i < end; ++i) batch.command.append(steps[i].setting);
      batches.push_back(std::move(batch));
    }
    // Goes past the run just seen, or past one step that is not a setting, so each round moves
    // forward.
    begin = end > begin ? end : begin + 1;
  }
  return batches;
}

std::vector<CREATE_STEP> create_steps(const VBOX_JOB& job, const CREATE_MACHINE& machine,
                                      const CREATE_HOST& host) {
  STEPS s(machine.vm_name);
  s.log(printed("Create VM. (%s, slot#%d)", machine.vm_name.c_str(), host.slot));
  // Chosen before the machine is made so that its log line comes ahead of createvm; the result is
  // used later by add_controllers.
  CONTROLLER controller = disk_controller(job, s);
  make_machine(job, machine, s);
  add_bandwidth_group(machine, host, s);
  add_machine_settings(job, machine, s);
  add_network(job, machine, host, s);
  add_unneeded_devices(s);
  // A refused job ends here: the REFUSE step is the last one, and no storage, port or folder steps
  // follow.
  if (!add_acceleration(job, machine, host, s)) return s.done();
  add_controllers(job, controller, host, s);
  add_media(job, machine, s);
  add_port_forwards(job, host, s);
  add_remote_desktop(job, host, s);
  add_shared_folders(job, machine, s);
  return s.done();
}

}  // namespace vboxmanage
