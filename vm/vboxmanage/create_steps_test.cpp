/*
 * Checks the list of steps that create_steps derives from a job, a machine and the facts of its
 * host, without running VirtualBox. A test starts from the plain defaults in INPUTS, changes a few
 * fields, and gets the list back as one text per step, so that log lines, requirement, item name
 * and command line are compared together. One test pins the whole list with many options on. The
 * parameterized cases below it each pin a short run of neighbouring steps and some texts that must
 * appear nowhere. Expected texts are exact, down to the blank that ends many of the command lines.
 */
#include "vm/vboxmanage/create_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/errors.h"

namespace vboxmanage {
namespace {

using std::string;
using std::vector;

// Each step as one text of lines: "log <line>" for each log line, then what it does:
// "required <item>: <command line after "VBoxManage -q ">", "optional <item>: ...",
// "make floppy image" or "refuse <result>".
vector<string> described(const vector<CREATE_STEP>& steps) {
  // One text per step, in the order of the list, so a position in the result is the position of
  // the step. Both the whole-list comparison and the search for neighbouring steps rest on this.
  vector<string> out;
  for (const CREATE_STEP& step : steps) {
    string text;
    // Log lines come before the action because run_step also writes them before it acts. Each ends
    // with a newline, which separates it from the next log line or from the action's text.
    for (const string& line : step.log_lines) text += "log " + line + "\n";
    switch (step.action) {
      case CREATE_STEP::RUN:
        // The requirement is part of the text, so a step that changes from required to optional
        // fails the comparison even when its command stays the same. The prefix is cut by its
        // length of 14 characters and not checked; a command line shorter than that would make
        // substr throw.
        text += string(step.required ? "required " : "optional ") + step.item + ": " +
                step.command.command_line().substr(string("VBoxManage -q ").size());
        break;
      // This step has no VBoxManage command, so neither item nor requirement is shown. Its place
      // in the list still counts, because the image file must exist before the step that attaches
      // it.
      case CREATE_STEP::MAKE_FLOPPY_IMAGE:
        text += "make floppy image";
        break;
      // The result is shown as a number, so a case has to build its expected text from the same
      // error constant.
      case CREATE_STEP::REFUSE:
        text += "refuse " + std::to_string(step.result);
        break;
      case CREATE_STEP::LOG_ONLY:
        // No action follows the log lines here, so the last newline would be left over. The step
        // must have at least one log line, as pop_back on an empty string is undefined.
        text.pop_back();  // its last line's end
        break;
    }
    out.push_back(text);
  }
  return out;
}

// Holds the three arguments of create_steps with values that lead to a complete, unrefused list.
// Fields not set in the constructor keep the defaults of their own types, and the tests rely on
// some of them: bandwidth groups and the --portcount option are expected without being switched
// on, while the remote desktop's extension pack counts as absent.
struct INPUTS {
  VBOX_JOB job;
  CREATE_MACHINE machine;
  CREATE_HOST host;

  // A plain job (IDE disk, NAT without network access) on a host with acceleration.
  INPUTS() {
    // A guest type without "_64": such a guest may go on without hardware acceleration, so cases
    // can switch acceleration off and still get the storage steps. A 64-bit type would be refused
    // there.
    job.os_name = "Linux26";
    // The size is a floating-point number, but the command takes whole megabytes. The cases below
    // expect 2047.9 to give 2047, 1e12 to give 2147483647, the largest 32-bit int, and NaN to give
    // 0. Range and NaN need care because C++ leaves the conversion of a value that does not fit in
    // an int undefined.
    job.memory_size_mb = 1024;
    machine.vm_name = "N";
    machine.description = "task description";
    // The count is text, as the controller keeps it. Two CPUs also keep these defaults out of the
    // legacy fallback, which a case below reaches with one CPU.
    machine.cpu_count = "2";
    // The folder is joined with the file names below by a slash, so the disk appears as
    // "/slot/vm_image.vdi" in the attach command. The guest additions and the scratch folder have
    // paths of their own and are not put under it.
    machine.slot_dir = "/slot";
    machine.disk_image_file = "vm_image.vdi";
    machine.iso_image_file = "vm_image.iso";
    machine.cache_disk_file = "vm_cache.vdi";
    machine.floppy_image_file = "vm_floppy.img";
    host.slot = 3;
    // "vmx" is what keeps acceleration on here; "svm" does the same in a case below. With neither,
    // acceleration is switched off, and with "hypervisor" in the list it is switched off although
    // vmx is present.
    host.cpu_features = "fpu vme vmx sse2";
    host.client_major = 7;
    host.client_minor = 2;
    host.client_release = 20;
  }
  // Builds the list anew from the current fields on each call, so changes must be made before it.
  // Two calls return separate vectors, whose iterators must not be mixed.
  vector<string> steps() const { return described(create_steps(job, machine, host)); }
};

// Compares the complete list, so a step that is added, lost, moved or reworded fails here. Options
// that exclude each other cannot both appear: this job takes NAT and the ISO image, and bridged
// mode and the plain disk have cases of their own.
TEST(CreateSteps, EveryOptionOnGivesEachStepInOrder) {
  INPUTS in;
  // Starting from the ISO image moves the job's default controller to SATA with IntelAHCI, which
  // the second log line of the first step reports. The three ports requested for it are all used:
  // the ISO image on 0, the cache disk on 1 and the guest additions on 2.
  in.job.enable_isocontextualization = in.job.enable_cache_disk = true;
  in.job.enable_network = in.job.enable_floppyio = in.job.enable_remotedesktop = true;
  in.job.enable_shared_directory = in.job.enable_scratch_directory = true;
  VBOX_PORT_FORWARD job_rule;
  job_rule.host_port = 8080;
  job_rule.guest_port = 80;
  // A remote rule leaves the host address empty, giving ",tcp,,8080,,80", so the port listens on
  // all of the host's interfaces. A rule without this flag is bound to 127.0.0.1.
  job_rule.is_remote = true;
  in.job.port_forwards.push_back(job_rule);
  // Together with the host port 5000 below, this makes a second forward after the job's own rule.
  // It is bound to the loopback although the job's rule is remote.
  in.job.pf_guest_port = 22;
  in.machine.guest_additions_iso = "/opt/additions.iso";
  in.machine.scratch_dir = "/projects/test/scratch";
  // The processor has vmx, but the hypervisor flag wins, so acceleration is switched off with a
  // log line that gives the reason.
  in.host.cpu_features = "vmx hypervisor";
  // Without the extension pack the remote desktop step only logs that it is missing, and the port
  // below would go unused.
  in.host.vrdp_extpack = true;
  // In a real creation both ports are found beforehand, by get_free_port or from a checkpoint.
  // Fixed numbers here make the command lines predictable.
  in.host.web_api_host_port = 5000;
  in.host.remote_desktop_port = 5901;

  // Commas separate the steps; the literals between two commas are joined by the compiler into one
  // text, so a forgotten comma merges two steps. The order carries dependencies: the throttle
  // group is added before the network card is attached to it, controllers come before the drives
  // on them, and the floppy image is made before it is attached. The network cable starts
  // disconnected and is connected by a step of its own.
  const vector<string> expected = {
      "log Create VM. (N, slot#3)\n"
      "log Updating drive controller type and model for desired configuration.\n"
      "required create: createvm --name \"N\" --basefolder \"/slot\" --ostype \"Linux26\" "
      "--register",
      "log Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n"
      "required network throttle group (add): bandwidthctl \"N\" add \"N_net\" --type network "
      "--limit 1024G ",
      "optional modifydescription: modifyvm \"N\" --description \"task description\" ",
      "log Setting Memory Size for VM. (1024MB)\n"
      "required modifymem: modifyvm \"N\" --memory 1024 ",
      "log Setting CPU Count for VM. (2)\n"
      "required modifycpu: modifyvm \"N\" --cpus 2 ",
      "log Setting Chipset Options for VM.\n"
      "required modifychipset: modifyvm \"N\" --acpi on --ioapic on ",
      "log Setting Boot Options for VM.\n"
      "required modifyboot: modifyvm \"N\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
      "log Setting Network Configuration for NAT.\n"
      "required set nat mode: modifyvm \"N\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
      "log Enabling VM Network Access.\n"
      "required enable network: modifyvm \"N\" --cableconnected1 on ",
      "optional network throttle group (attach): modifyvm \"N\" --nicbandwidthgroup1 \"N_net\" ",
      "log Disabling USB Support for VM.\n"
      "optional modifyusb: modifyvm \"N\" --usb off ",
      "log Disabling COM Port Support for VM.\n"
      "optional modifycom: modifyvm \"N\" --uart1 off --uart2 off ",
      "log Disabling LPT Port Support for VM.\n"
      "optional modifylpt: modifyvm \"N\" --lpt1 off --lpt2 off ",
      "log Disabling Audio Support for VM.\n"
      "optional modifyaudio: modifyvm \"N\" --audio none ",
      "log Disabling Clipboard Support for VM.\n"
      "optional modifyclipboard: modifyvm \"N\" --clipboard disabled ",
      "log Disabling Drag and Drop Support for VM.\n"
      "optional modifydragdrop: modifyvm \"N\" --draganddrop disabled ",
      "log Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n"
      "log Disabling hardware acceleration support for virtualization.\n"
      "required VT-x/AMD-V support: modifyvm \"N\" --hwvirtex off ",
      "log Adding storage controller(s) to VM.\n"
      "required add storage controller (fixed disk): storagectl \"N\" --name \"Hard Disk "
      "Controller\" --add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3",
      "required add storage controller (floppy): storagectl \"N\" --name \"Floppy Controller\" "
      "--add floppy ",
      "log Adding virtual ISO 9660 disk drive to VM. (vm_image.iso)\n"
      "required storage attach (ISO 9660 image): storageattach \"N\" --storagectl \"Hard Disk "
      "Controller\" --port 0 --device 0 --type dvddrive --medium \"/slot/vm_image.iso\" ",
      "log Adding VirtualBox Guest Additions to VM.\n"
      "required storage attach (guest additions image): storageattach \"N\" --storagectl \"Hard "
      "Disk Controller\" --port 2 --device 0 --type dvddrive --medium \"/opt/additions.iso\" ",
      "log Adding virtual cache disk drive to VM. (vm_cache.vdi)\n"
      "required storage attach (cached disk): storageattach \"N\" --storagectl \"Hard Disk "
      "Controller\" --port 1 --device 0 --type hdd --setuuid \"\" --medium \"/slot/vm_cache.vdi\" ",
      "make floppy image",
      "log Adding virtual floppy disk drive to VM.\n"
      "required storage attach (floppy disk): storageattach \"N\" --storagectl \"Floppy "
      "Controller\" --port 0 --device 0 --medium \"/slot/vm_floppy.img\" ",
      "log forwarding host port 8080 to guest port 80\n"
      "required add updated port forwarding rule: modifyvm \"N\" --natpf1 \",tcp,,8080,,80\" ",
      "log forwarding host port 5000 to guest port 22\n"
      "required add updated port forwarding rule: modifyvm \"N\" --natpf1 "
      "\",tcp,127.0.0.1,5000,,22\" ",
      "log Enabling remote desktop for VM.\n"
      "required remote desktop: modifyvm \"N\" --vrde on --vrdeextpack default --vrdeauthlibrary "
      "default --vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport 5901 ",
      "log Enabling shared directory for VM.\n"
      "required enable shared dir: sharedfolder add \"N\" --name \"shared\" --hostpath "
      "\"/slot/shared\"",
      "log Enabling scratch shared directory for VM.\n"
      "required enable scratch shared dir: sharedfolder add \"N\" --name \"scratch\" --hostpath "
      "\"/projects/test/scratch\"",
  };
  EXPECT_EQ(in.steps(), expected);
}

// One case: a change to the default inputs and what must and must not follow from it. Only the
// part of the list that the change affects is written down, so an unrelated new step elsewhere
// does not break the case.
struct STEPS_CASE {
  const char* name;
  std::function<void(INPUTS&)> setup;
  vector<string> run;     // steps that follow one another in the list, in this order
  vector<string> absent;  // texts that no step may contain
};

// googletest finds this function by argument-dependent lookup, so it must stay in the namespace of
// STEPS_CASE. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const STEPS_CASE& c, std::ostream* os) { *os << c.name; }

class CreateStepsCase : public ::testing::TestWithParam<STEPS_CASE> {};

TEST_P(CreateStepsCase, DecidesTheSteps) {
  const STEPS_CASE& c = GetParam();
  INPUTS in;
  c.setup(in);
  // Kept in a variable because the search needs both ends of the same vector.
  vector<string> steps = in.steps();
  // The run must appear as neighbours, so a step slipped in between makes the search fail. An
  // empty run is found at the start of any list that has steps, which leaves such a case to its
  // absent texts alone.
  EXPECT_NE(std::search(steps.begin(), steps.end(), c.run.begin(), c.run.end()), steps.end())
      << ::testing::PrintToString(steps);
  // The search covers log lines as well as commands. With "acceleration" and "--hwvirtex" both
  // absent, for example, a host with svm must neither run the command nor log a reason for it.
  for (const string& text : c.absent) {
    for (const string& step : steps) EXPECT_EQ(step.find(text), string::npos) << step;
  }
}

// The start of the controller step, up to the controller's name. Cases append the type, the model
// and the options, which are what they test.
const string kDiskController = "log Adding storage controller(s) to VM.\n"
                               "required add storage controller (fixed disk): storagectl \"N\" "
                               "--name \"Hard Disk Controller\" ";
// The end of the step that switches acceleration off. Cases put the log line with their reason in
// front, and that line must end with a newline, since both belong to one step.
const string kAccelerationOff =
    "log Disabling hardware acceleration support for virtualization.\n"
    "required VT-x/AMD-V support: modifyvm \"N\" --hwvirtex off ";

// The last argument names each test after its case. googletest accepts only letters, digits and
// underscores in these names and needs them to be unique, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateStepsCase,
    ::testing::Values(
        STEPS_CASE{"MemoryTruncatedToWholeMegabytes",
                   [](INPUTS& in) { in.job.memory_size_mb = 2047.9; },
                   {"log Setting Memory Size for VM. (2047MB)\n"
                    "required modifymem: modifyvm \"N\" --memory 2047 "},
                   {"2048"}},
        STEPS_CASE{"MemoryNoIntCanHoldIsClamped", [](INPUTS& in) { in.job.memory_size_mb = 1e12; },
                   {"log Setting Memory Size for VM. (2147483647MB)\n"
                    "required modifymem: modifyvm \"N\" --memory 2147483647 "},
                   {}},
        STEPS_CASE{"MemoryThatIsNoNumberIsZero",
                   [](INPUTS& in) { in.job.memory_size_mb = std::nan(""); },
                   {"log Setting Memory Size for VM. (0MB)\n"
                    "required modifymem: modifyvm \"N\" --memory 0 "},
                   {}},
        STEPS_CASE{"OldVirtualBoxGetsTheSataPortCountOption",
                   [](INPUTS& in) {
                     // The ISO image brings in the SATA controller; the default IDE one has no
                     // port count to spell either way.
                     in.job.enable_isocontextualization = true;
                     // Only the option's name changes, not the count of 3. The absent
                     // "--portcount" does not match "--sataportcount", because the dashes are part
                     // of the text searched for.
                     in.host.portcount_option = false;
                   },
                   {kDiskController +
                    "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --sataportcount 3"},
                   {"--portcount"}},
        STEPS_CASE{"OtherControllerModelStaysAsItIs",
                   [](INPUTS& in) {
                     in.job.enable_isocontextualization = true;
                     // A model the job chose itself stops the switch to SATA, even with the ISO
                     // image. The type stays "ide", so neither the host cache option nor a port
                     // count is added, and no update is logged.
                     in.job.vm_disk_controller_model = "ICH6";
                   },
                   {kDiskController + "--add \"ide\" --controller \"ICH6\" "},
                   {"sata", "--hostiocache", "Updating drive controller"}},
        STEPS_CASE{"SataControllerOfTheJobGetsItsPortCount",
                   [](INPUTS& in) {
                     // The job's own spelling "SATA" reaches the command unchanged and still gets
                     // the port count, just as the lower-case "sata" of the switch does. The ISO
                     // image is off here, so the controller comes from the job alone.
                     in.job.vm_disk_controller_type = "SATA";
                     in.job.vm_disk_controller_model = "IntelAHCI";
                   },
                   {kDiskController +
                    "--add \"SATA\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"},
                   {"Updating drive controller"}},
        STEPS_CASE{"ScsiControllerHasNoPortCount",
                   [](INPUTS& in) {
                     // SCSI lies between the other two: it gets the host cache option, as SATA
                     // does, but no port count. The absent text has no dashes, so it catches both
                     // spellings of that option.
                     in.job.vm_disk_controller_type = "SCSI";
                     in.job.vm_disk_controller_model = "LsiLogic";
                   },
                   {kDiskController + "--add \"SCSI\" --controller \"LsiLogic\" --hostiocache off "},
                   {"portcount"}},
        STEPS_CASE{"SixtyFourBitGuestWithoutAccelerationIsRefused",
                   [](INPUTS& in) {
                     // A 64-bit guest needs acceleration and the features below offer none, so the
                     // list holds a refusal with ERR_INVALID_PARAM instead of the command that
                     // switches acceleration off. The settings before it stay in the list, and
                     // create_vm runs them before it stops; the absent storage commands show that
                     // no drive is added.
                     in.job.os_name = "Ubuntu_64";
                     in.host.cpu_features = "fpu sse2";
                   },
                   {"log Disabling Drag and Drop Support for VM.\n"
                    "optional modifydragdrop: modifyvm \"N\" --draganddrop disabled ",
                    "log Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
                    "hardware acceleration support.\n"
                    "log ERROR: Invalid configuration.  VM type requires acceleration but the "
                    "current configuration cannot support it.\n"
                    "refuse " + std::to_string(ERR_INVALID_PARAM)},
                   {"--hwvirtex", "storagectl", "storageattach"}},
        STEPS_CASE{"HypervisorFeatureSwitchesAccelerationOff",
                   [](INPUTS& in) { in.host.cpu_features = "vmx sse2 hypervisor"; },
                   {"log Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                    "support.\n" + kAccelerationOff},
                   {}},
        STEPS_CASE{"AmdHostKeepsAcceleration", [](INPUTS& in) { in.host.cpu_features = "svm"; },
                   {},
                   {"--hwvirtex", "acceleration"}},
        STEPS_CASE{"LegacyClientWithOneCpuSwitchesAccelerationOff",
                   [](INPUTS& in) {
                     // Client 7.2.16 with one CPU gives the legacy fallback although the processor
                     // has vmx. The reason, the note and the command form a single step.
                     in.host.client_release = 16;
                     in.machine.cpu_count = "1";
                   },
                   {"log Legacy fallback configuration detected. Disabling VirtualBox hardware "
                    "acceleration support.\n"
                    "log NOTE: Upgrading to CIRRO 7.2.16 or better may re-enable hardware "
                    "acceleration.\n" + kAccelerationOff},
                   {}},
        STEPS_CASE{"NewerClientWithOneCpuKeepsAcceleration",
                   [](INPUTS& in) {
                     // Version 7.3.0 must count as newer than 7.2.16 although its release number
                     // is lower, so the parts have to be compared in order and not by release
                     // alone.
                     in.host.client_minor = 3;
                     in.host.client_release = 0;
                     in.machine.cpu_count = "1";
                   },
                   {"log Setting CPU Count for VM. (1)\n"
                    "required modifycpu: modifyvm \"N\" --cpus 1 "},
                   {"--hwvirtex"}},
        STEPS_CASE{"FailedAccelerationLastTimeSwitchesItOff",
                   [](INPUTS& in) {
                     in.host.client_release = 17;
                     // The flag comes from the client's data about an earlier run. With two CPUs
                     // the legacy fallback does not apply, so the log names the earlier failure as
                     // the reason.
                     in.host.vm_extensions_disabled = true;
                   },
                   {"log Hardware acceleration failed with previous execution. Disabling "
                    "VirtualBox hardware acceleration support.\n" + kAccelerationOff},
                   {}},
        STEPS_CASE{"NoNetworkMeansNoPortForwards",
                   [](INPUTS& in) {
                     // The network stays off, yet a rule, a guest port and a host port are all
                     // set, so the steps themselves must drop the forwards. The run also shows
                     // that USB follows directly on the disabled network, where the attachment to
                     // the throttle group would otherwise stand.
                     VBOX_PORT_FORWARD rule;
                     rule.host_port = 8080;
                     rule.guest_port = 80;
                     in.job.port_forwards.push_back(rule);
                     in.job.pf_guest_port = 80;
                     in.host.web_api_host_port = 5000;
                   },
                   {"log Disabling VM Network Access.\n"
                    "required disable network: modifyvm \"N\" --cableconnected1 off ",
                    "log Disabling USB Support for VM.\n"
                    "optional modifyusb: modifyvm \"N\" --usb off "},
                   {"--natpf1", "forwarding", "--cableconnected1 on", "--nicbandwidthgroup1"}},
        STEPS_CASE{"LocalJobRuleAndWebApplicationListenOnTheLoopback",
                   [](INPUTS& in) {
                     // Forwards are made only with the network on.
                     in.job.enable_network = true;
                     VBOX_PORT_FORWARD rule;
                     rule.host_port = 8080;
                     rule.guest_port = 80;
                     in.job.port_forwards.push_back(rule);
                     in.job.pf_guest_port = 8000;
                     in.host.web_api_host_port = 5000;
                   },
                   {"log forwarding host port 8080 to guest port 80\n"
                    "required add updated port forwarding rule: modifyvm \"N\" --natpf1 "
                    "\",tcp,127.0.0.1,8080,,80\" ",
                    "log forwarding host port 5000 to guest port 8000\n"
                    "required add updated port forwarding rule: modifyvm \"N\" --natpf1 "
                    "\",tcp,127.0.0.1,5000,,8000\" "},
                   {}},
        STEPS_CASE{"OldVirtualBoxHasNoBandwidthGroup",
                   [](INPUTS& in) {
                     in.host.bandwidth_groups = false;
                     // The network is on because the attachment to the group would be missing
                     // without it anyway; only so does its absence depend on bandwidth_groups.
                     in.job.enable_network = true;
                   },
                   {}, {"bandwidthctl", "--nicbandwidthgroup1"}},
        STEPS_CASE{"RemoteDesktopNeedsTheExtensionPack",
                   [](INPUTS& in) { in.job.enable_remotedesktop = true; },
                   {"log Enabling remote desktop for VM.\n"
                    "log Required extension pack not installed, remote desktop not enabled."},
                   {"--vrde"}},
        STEPS_CASE{"PlainDiskWithGuestAdditionsOnPortOne",
                   [](INPUTS& in) { in.machine.guest_additions_iso = "/opt/additions.iso"; },
                   {"log Adding virtual disk drive to VM. (vm_image.vdi)\n"
                    "required storage attach (fixed disk): storageattach \"N\" --storagectl "
                    "\"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
                    "--medium \"/slot/vm_image.vdi\" ",
                    "log Adding VirtualBox Guest Additions to VM.\n"
                    "required storage attach (guest additions image): storageattach \"N\" "
                    "--storagectl \"Hard Disk Controller\" --port 1 --device 0 --type dvddrive "
                    "--medium \"/opt/additions.iso\" "},
                   {"vm_image.iso", "port 2"}},
        STEPS_CASE{"BridgedModeUsesTheHostsInterface",
                   [](INPUTS& in) {
                     // The interface name is a fact of the host, not of the job. The absent "nat"
                     // covers the card's mode, the DNS proxy and the forwards at once. Bridged
                     // mode does not connect the cable by itself: with the network off it is set
                     // to off a second time.
                     in.job.network_bridged_mode = true;
                     in.host.bridged_interface = "eno1";
                   },
                   {"log Setting Network Configuration for Bridged Mode.\n"
                    "required set bridged mode: modifyvm \"N\" --nic1 bridged --cableconnected1 "
                    "off ",
                    "log Setting Bridged Interface. (eno1)\n"
                    "required set bridged interface: modifyvm \"N\" --bridgeadapter1 \"eno1\" ",
                    "log Disabling VM Network Access.\n"
                    "required disable network: modifyvm \"N\" --cableconnected1 off "},
                   {"nat"}},
        STEPS_CASE{"BridgedModeWithoutAnInterfaceLeavesTheNameEmpty",
                   [](INPUTS& in) { in.job.network_bridged_mode = true; },
                   {"log Setting Bridged Interface. ()\n"
                    "required set bridged interface: modifyvm \"N\" --bridgeadapter1 \"\" "},
                   {}},
        // Without a project folder there is no scratch folder: the host's "/scratch" is never
        // shared.
        STEPS_CASE{"ScratchFolderIsSharedOnlyWhenTheProjectHasOne",
                   [](INPUTS& in) {
                     // Both folders are asked for, but the machine's scratch_dir is left empty.
                     // The shared folder still appears under the slot directory, so only the
                     // scratch step, with its log line, drops out.
                     in.job.enable_shared_directory = in.job.enable_scratch_directory = true;
                   },
                   {"log Enabling shared directory for VM.\n"
                    "required enable shared dir: sharedfolder add \"N\" --name \"shared\" "
                    "--hostpath \"/slot/shared\""},
                   {"scratch"}}),
    [](const ::testing::TestParamInfo<STEPS_CASE>& info) { return string(info.param.name); });

}  // namespace
}  // namespace vboxmanage
