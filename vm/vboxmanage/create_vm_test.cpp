#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "floppy/floppyio.h"
#include "support/errors.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

class CreateVmTest : public VmTest {
 protected:
  // Replaces N (VM name), SLOT, PF and RD (the ports found at run time) in expected lines.
  string fill(string line) { return fill(line, vm_); }
  string fill(string line, const vboxmanage::VBOX_VM& vm) {
    auto replace = [&line](const string& key, const string& value) {
      for (size_t at; (at = line.find(key)) != string::npos;) line.replace(at, key.size(), value);
    };
    replace("N", vm.vm_task_name);
    replace("RD", std::to_string(vm.remote_desktop_host_port));
    replace("PF", std::to_string(vm.pf_host_port));
    replace("SLOT", slot_);
    return line;
  }

  // A controller set up as the fixture's, for tests that need a fresh one per case.
  void set_up_like_the_fixture(vboxmanage::VBOX_VM& vm) {
    vm.vbox_version = vm_.vbox_version;
    vm.vm_task_name = vm_.vm_task_name;
    vm.vm_task_description = vm_.vm_task_description;
    vm.cpu_count_text = vm_.cpu_count_text;
    vm.os_name = vm_.os_name;
    vm.memory_size_mb = vm_.memory_size_mb;
    vm.disk_image_file = vm_.disk_image_file;
    vm.iso_image_file = vm_.iso_image_file;
    vm.cache_disk_file = vm_.cache_disk_file;
    vm.floppy_image_file = vm_.floppy_image_file;
  }
};

// Every creation option on: ISO contextualisation, cache disk, network with a job rule from
// host port 8080 to guest port 80 and the forward to guest port 22, floppy, remote desktop (the
// extension pack listed), shared and scratch folders, guest additions.
void turn_every_option_on(vboxmanage::VBOX_VM& vm, RULE_RUNNER& runner,
                          bool job_rule_is_remote) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.enable_network = true;
  vm.enable_floppyio = true;
  vm.enable_remotedesktop = true;
  vm.enable_shared_directory = true;
  vm.enable_scratch_directory = true;
  vm.scratch_dir = "/projects/test/scratch";
  vm.guest_additions_iso = "/opt/additions.iso";
  VBOX_PORT_FORWARD job_rule;
  job_rule.host_port = 8080;
  job_rule.guest_port = 80;
  job_rule.is_remote = job_rule_is_remote;
  vm.port_forwards.push_back(job_rule);
  vm.pf_guest_port = 22;
  runner.on("list extpacks", sample("list-extpacks-oracle-6.1.38.txt"));
}

TEST_F(CreateVmTest, EveryOptionOnRunsEachCommandInOrder) {
  turn_every_option_on(vm_, runner_, /*job_rule_is_remote=*/true);
  vm_.pf_host_port = 0;

  ASSERT_EQ(vm_.create_vm(), 0);

  ASSERT_NE(vm_.pf_host_port, 0);
  ASSERT_NE(vm_.remote_desktop_host_port, 0);
  const char* expected[] = {
      "createvm|--name|N|--basefolder|SLOT|--ostype|Linux26|--register",
      "modifyvm|N|--description|task description",
      "modifyvm|N|--memory|1024",
      "modifyvm|N|--cpus|2",
      "modifyvm|N|--acpi|on|--ioapic|on",
      "modifyvm|N|--boot1|disk|--boot2|dvd|--boot3|none|--boot4|none",
      "modifyvm|N|--nic1|nat|--natdnsproxy1|on|--cableconnected1|off",
      "modifyvm|N|--cableconnected1|on",
      "modifyvm|N|--usb|off",
      "modifyvm|N|--uart1|off|--uart2|off",
      "modifyvm|N|--lpt1|off|--lpt2|off",
      "modifyvm|N|--audio|none",
      "modifyvm|N|--clipboard|disabled",
      "modifyvm|N|--draganddrop|disabled",
      "storagectl|N|--name|Hard Disk Controller|--add|sata|--controller|IntelAHCI|--hostiocache|"
      "off|--portcount|3",
      "storagectl|N|--name|Floppy Controller|--add|floppy",
      "storageattach|N|--storagectl|Hard Disk Controller|--port|0|--device|0|--type|dvddrive|"
      "--medium|SLOT/vm_image.iso",
      "storageattach|N|--storagectl|Hard Disk Controller|--port|2|--device|0|--type|dvddrive|"
      "--medium|/opt/additions.iso",
      "storageattach|N|--storagectl|Hard Disk Controller|--port|1|--device|0|--type|hdd|"
      "--setuuid||--medium|SLOT/vm_cache.vdi",
      "storageattach|N|--storagectl|Floppy Controller|--port|0|--device|0|--medium|"
      "SLOT/vm_floppy.img",
      "bandwidthctl|N|add|N_net|--type|network|--limit|1024G",
      "modifyvm|N|--natpf1|,tcp,,8080,,80",
      "modifyvm|N|--natpf1|,tcp,127.0.0.1,PF,,22",
      "list|extpacks",
      "modifyvm|N|--vrde|on|--vrdeextpack|default|--vrdeauthlibrary|default|--vrdeauthtype|null|"
      "--vrdeaddress|127.0.0.1|--vrdeport|RD",
      "sharedfolder|add|N|--name|shared|--hostpath|SLOT/shared",
      "sharedfolder|add|N|--name|scratch|--hostpath|/projects/test/scratch",
  };
  vector<string> want;
  for (const char* line : expected) want.push_back(fill(line));
  EXPECT_EQ(runner_.argument_lists(), want);

  // The appended rule is kept, the floppy image exists and belongs to the controller.
  ASSERT_EQ(vm_.port_forwards.size(), 2u);
  EXPECT_EQ(vm_.port_forwards[1].guest_port, 22);
  EXPECT_EQ(vm_.port_forwards[1].host_port, vm_.pf_host_port);
  ASSERT_NE(vm_.floppy, nullptr);
  EXPECT_TRUE(vm_.floppy->ready());
  EXPECT_EQ(vm_.vm_disk_controller_type, "sata");
}

// The command lines of the creation itself.
vector<string> replayed_create_commands() {
  vector<string> out;
  for (const string& line : replayed_commands()) {
    if (line.rfind("VBoxManage -q list ", 0) == 0) continue;  // discovery, not creation
    out.push_back(line);
  }
  return out;
}

TEST_F(CreateVmTest, CommandLinesAreExactlyThoseOfTheCreation) {
  struct {
    const char* name;
    std::function<void(vboxmanage::VBOX_VM&, INIT_DATA&, RULE_RUNNER&)> setup;
    vector<const char*> lines;  // after "VBoxManage -q "
  } cases[] = {
      {"every option on",
       [](vboxmanage::VBOX_VM& vm, INIT_DATA&, RULE_RUNNER& runner) {
         turn_every_option_on(vm, runner, /*job_rule_is_remote=*/true);
       },
       {"createvm --name \"N\" --basefolder \"SLOT\" --ostype \"Linux26\" --register",
        "modifyvm \"N\" --description \"task description\" ",
        "modifyvm \"N\" --memory 1024 ",
        "modifyvm \"N\" --cpus 2 ",
        "modifyvm \"N\" --acpi on --ioapic on ",
        "modifyvm \"N\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        "modifyvm \"N\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        "modifyvm \"N\" --cableconnected1 on ",
        "modifyvm \"N\" --usb off ",
        "modifyvm \"N\" --uart1 off --uart2 off ",
        "modifyvm \"N\" --lpt1 off --lpt2 off ",
        "modifyvm \"N\" --audio none ",
        "modifyvm \"N\" --clipboard disabled ",
        "modifyvm \"N\" --draganddrop disabled ",
        "storagectl \"N\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
        "\"IntelAHCI\" --hostiocache off --portcount 3",
        "storagectl \"N\" --name \"Floppy Controller\" --add floppy ",
        "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type "
        "dvddrive --medium \"SLOT/vm_image.iso\" ",
        "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port 2 --device 0 --type "
        "dvddrive --medium \"/opt/additions.iso\" ",
        "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
        "hdd --setuuid \"\" --medium \"SLOT/vm_cache.vdi\" ",
        "storageattach \"N\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium "
        "\"SLOT/vm_floppy.img\" ",
        "bandwidthctl \"N\" add \"N_net\" --type network --limit 1024G ",
        "modifyvm \"N\" --natpf1 \",tcp,,8080,,80\" ",
        "modifyvm \"N\" --natpf1 \",tcp,127.0.0.1,PF,,22\" ",
        "modifyvm \"N\" --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype "
        "null --vrdeaddress 127.0.0.1 --vrdeport RD ",
        "sharedfolder add \"N\" --name \"shared\" --hostpath \"SLOT/shared\"",
        "sharedfolder add \"N\" --name \"scratch\" --hostpath \"/projects/test/scratch\""}},
      {"bridged, plain disk, no acceleration, old VirtualBox",
       [](vboxmanage::VBOX_VM& vm, INIT_DATA& aid, RULE_RUNNER& runner) {
         vm.network_bridged_mode = true;
         vm.vm_disk_controller_type = "SATA";
         vm.vm_disk_controller_model = "IntelAHCI";
         vm.guest_additions_iso = "/opt/additions.iso";
         vm.vbox_version = "4.2.0";
         vm.memory_size_mb = 511.99;
         strcpy(aid.host_info.p_features, "fpu vmx hypervisor");
         runner.on("list bridgedifs", sample("list-bridgedifs-linux-one-if-vunknown.txt"));
       },
       {"createvm --name \"N\" --basefolder \"SLOT\" --ostype \"Linux26\" --register",
        "modifyvm \"N\" --description \"task description\" ",
        "modifyvm \"N\" --memory 511 ",
        "modifyvm \"N\" --cpus 2 ",
        "modifyvm \"N\" --acpi on --ioapic on ",
        "modifyvm \"N\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        "modifyvm \"N\" --nic1 bridged --cableconnected1 off ",
        "modifyvm \"N\" --bridgeadapter1 \"eno1\" ",
        "modifyvm \"N\" --cableconnected1 off ",
        "modifyvm \"N\" --usb off ",
        "modifyvm \"N\" --uart1 off --uart2 off ",
        "modifyvm \"N\" --lpt1 off --lpt2 off ",
        "modifyvm \"N\" --audio none ",
        "modifyvm \"N\" --clipboard disabled ",
        "modifyvm \"N\" --draganddrop disabled ",
        "modifyvm \"N\" --hwvirtex off ",
        "storagectl \"N\" --name \"Hard Disk Controller\" --add \"SATA\" --controller "
        "\"IntelAHCI\" --hostiocache off --sataportcount 3",
        "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type "
        "hdd --setuuid \"\" --medium \"SLOT/vm_image.vdi\" ",
        "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
        "dvddrive --medium \"/opt/additions.iso\" "}},
  };
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    FAKE_ENV env;
    env.use_runner(runner);
    vboxmanage::VBOX_VM vm(env);
    set_up_like_the_fixture(vm);
    unlink("vbox_replay.txt");
    c.setup(vm, runtime_init_data(), runner);

    ASSERT_EQ(vm.create_vm(), 0) << c.name;

    vector<string> want;
    for (const char* line : c.lines) want.push_back(fill(string("VBoxManage -q ") + line, vm));
    EXPECT_EQ(replayed_create_commands(), want) << c.name;
  }
}

// Each step fails once: a required one ends the creation with VirtualBox's code after the
// retries its flags allow, and its error message names the step; an ignored one runs once,
// quietly, and the creation goes on.
TEST_F(CreateVmTest, EachStepHasItsItemAndFailurePolicy) {
  struct {
    const char* command;  // text that only this step's command line holds
    const char* item;
    bool required;
    bool bridged;
    bool network = true;
  } steps[] = {
      {"createvm", "create", true, false},
      {"--description", "modifydescription", false, false},
      {"--memory", "modifymem", true, false},
      {"--cpus", "modifycpu", true, false},
      {"--acpi", "modifychipset", true, false},
      {"--boot1", "modifyboot", true, false},
      {"--nic1 nat", "set nat mode", true, false},
      {"--nic1 bridged", "set bridged mode", true, true},
      {"--bridgeadapter1", "set bridged interface", true, true},
      {"--cableconnected1 on", "enable network", true, false},
      {"cirro_0123456789abcdef --cableconnected1 off", "disable network", true, false, false},
      {"--usb", "modifyusb", false, false},
      {"--uart1", "modifycom", false, false},
      {"--lpt1", "modifylpt", false, false},
      {"--audio", "modifyaudio", false, false},
      {"--clipboard", "modifyclipboard", false, false},
      {"--draganddrop", "modifydragdrop", false, false},
      {"--hwvirtex", "VT-x/AMD-V support", true, false},
      {"Hard Disk Controller --add", "add storage controller (fixed disk)", true, false},
      {"Floppy Controller --add", "add storage controller (floppy)", true, false},
      {"vm_image.iso", "storage attach (ISO 9660 image)", true, false},
      {"additions.iso", "storage attach (guest additions image)", true, false},
      {"vm_cache.vdi", "storage attach (cached disk)", true, false},
      {"vm_floppy.img", "storage attach (floppy disk)", true, false},
      {"bandwidthctl", "network throttle group (add)", true, false},
      {"--natpf1", "add updated port forwarding rule", true, false},
      {"--vrde on", "remote desktop", true, false},
      {"--name shared", "enable shared dir", true, false},
      {"--name scratch", "enable scratch shared dir", true, false},
  };
  for (const auto& step : steps) {
    RULE_RUNNER runner;
    FAKE_ENV env;
    env.use_runner(runner);
    vboxmanage::VBOX_VM vm(env);
    set_up_like_the_fixture(vm);
    vm.guest_additions_iso = "/opt/additions.iso";
    vm.network_bridged_mode = step.bridged;
    vm.enable_isocontextualization = vm.enable_cache_disk = true;
    vm.enable_network = step.network;
    vm.enable_floppyio = vm.enable_remotedesktop = true;
    vm.enable_shared_directory = vm.enable_scratch_directory = true;
    vm.scratch_dir = "/projects/test/scratch";
    vm.pf_guest_port = 22;
    strcpy(runtime_init_data().host_info.p_features, "vmx hypervisor");
    runner.on(step.command, vbox_error("0x80bb0004"));
    runner.on("list extpacks", sample("list-extpacks-oracle-6.1.38.txt"));
    runner.on("list bridgedifs", sample("list-bridgedifs-linux-one-if-vunknown.txt"));

    ::testing::internal::CaptureStderr();
    int rc = vm.create_vm();
    string log = ::testing::internal::GetCapturedStderr();

    string error = string("Error in ") + step.item + " for VM: ";
    EXPECT_EQ(runner.matching(step.command).size(), step.required ? 6u : 1u) << step.item;
    if (step.required) {
      EXPECT_EQ(rc, (int)0x80bb0004u) << step.item;
      EXPECT_NE(log.find(error), string::npos) << step.item;
      EXPECT_NE(runner.calls.back().find(step.command), string::npos) << step.item;  // the last
    } else {
      EXPECT_EQ(rc, 0) << step.item;
      EXPECT_EQ(log.find("Error in "), string::npos) << step.item;
      EXPECT_TRUE(runner.ran("--name scratch")) << step.item;
    }
  }
}

struct CREATE_CASE {
  const char* name;
  std::function<void(vboxmanage::VBOX_VM&, INIT_DATA&)> setup;
  int result;
  vector<string> present;  // command lines (arguments joined by blanks) that must have run
  vector<string> absent;   // texts that no command line may contain
};

void PrintTo(const CREATE_CASE& c, std::ostream* os) { *os << c.name; }

class CreateVmCaseTest : public CreateVmTest,
                         public ::testing::WithParamInterface<CREATE_CASE> {};

TEST_P(CreateVmCaseTest, DecidesTheCommands) {
  const CREATE_CASE& c = GetParam();
  c.setup(vm_, runtime_init_data());
  EXPECT_EQ(vm_.create_vm(), c.result);
  for (const string& line : c.present) {
    vector<string> calls = runner_.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), fill(line)), calls.end()) << fill(line);
  }
  for (const string& text : c.absent) EXPECT_FALSE(runner_.ran(fill(text))) << text;
}

const string kController = "storagectl N --name Hard Disk Controller ";

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateVmCaseTest,
    ::testing::Values(
        CREATE_CASE{"MemoryTruncatedToWholeMegabytes",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) { vm.memory_size_mb = 2047.9; }, 0,
                    {"modifyvm N --memory 2047"}, {"2048"}},
        CREATE_CASE{"MemoryNoIntCanHoldIsClamped",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) { vm.memory_size_mb = 1e12; }, 0,
                    {"modifyvm N --memory 2147483647"}, {}},
        CREATE_CASE{"MemoryThatIsNoNumberIsZero",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) { vm.memory_size_mb = std::nan(""); },
                    0, {"modifyvm N --memory 0"}, {}},
        CREATE_CASE{"IsoContextualisationTurnsPiix4IntoAhciWithPortCount",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      vm.enable_isocontextualization = true;
                    },
                    0,
                    {kController + "--add sata --controller IntelAHCI --hostiocache off "
                                   "--portcount 3"},
                    {"--add ide", "--sataportcount"}},
        CREATE_CASE{"OldVirtualBoxGetsTheSataPortCountOption",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      vm.enable_isocontextualization = true;
                      vm.vbox_version = "4.3.0";
                    },
                    0,
                    {kController + "--add sata --controller IntelAHCI --hostiocache off "
                                   "--sataportcount 3"},
                    {"--portcount"}},
        CREATE_CASE{"OtherControllerModelStaysAsItIs",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      vm.enable_isocontextualization = true;
                      vm.vm_disk_controller_model = "ICH6";
                    },
                    0, {kController + "--add ide --controller ICH6"}, {"sata", "--hostiocache"}},
        CREATE_CASE{"ScsiControllerHasNoPortCount",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      vm.vm_disk_controller_type = "SCSI";
                      vm.vm_disk_controller_model = "LsiLogic";
                    },
                    0, {kController + "--add SCSI --controller LsiLogic --hostiocache off"},
                    {"portcount"}},
        CREATE_CASE{"SixtyFourBitGuestWithoutAccelerationIsRefused",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA& aid) {
                      vm.os_name = "Ubuntu_64";
                      strcpy(aid.host_info.p_features, "fpu sse2");
                    },
                    ERR_INVALID_PARAM, {"modifyvm N --draganddrop disabled"},
                    {"--hwvirtex", "storagectl", "storageattach", "bandwidthctl"}},
        CREATE_CASE{"HypervisorFeatureSwitchesAccelerationOff",
                    [](vboxmanage::VBOX_VM&, INIT_DATA& aid) {
                      strcpy(aid.host_info.p_features, "vmx sse2 hypervisor");
                    },
                    0, {"modifyvm N --hwvirtex off"}, {}},
        CREATE_CASE{"LegacyClientWithOneCpuSwitchesAccelerationOff",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA& aid) {
                      aid.release = 16;
                      vm.cpu_count_text = "1";
                    },
                    0, {"modifyvm N --hwvirtex off"}, {}},
        CREATE_CASE{"NewerClientWithOneCpuKeepsAcceleration",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA& aid) {
                      aid.release = 17;
                      vm.cpu_count_text = "1";
                    },
                    0, {"modifyvm N --cpus 1"}, {"--hwvirtex"}},
        CREATE_CASE{"FailedAccelerationLastTimeSwitchesItOff",
                    [](vboxmanage::VBOX_VM&, INIT_DATA& aid) {
                      aid.release = 17;
                      aid.vm_extensions_disabled = true;
                    },
                    0, {"modifyvm N --hwvirtex off"}, {}},
        CREATE_CASE{"NoNetworkMeansNoPortForwards",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      VBOX_PORT_FORWARD rule;
                      rule.host_port = 8080;
                      rule.guest_port = 80;
                      vm.port_forwards.push_back(rule);
                      vm.pf_guest_port = 80;
                    },
                    0, {"modifyvm N --cableconnected1 off"}, {"--natpf1", "--cableconnected1 on"}},
        CREATE_CASE{"VirtualBox420HasNoBandwidthGroup",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) { vm.vbox_version = "4.2.0"; }, 0,
                    {}, {"bandwidthctl"}},
        CREATE_CASE{"VirtualBox421GetsTheBandwidthGroup",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) { vm.vbox_version = "4.2.1"; }, 0,
                    {"bandwidthctl N add N_net --type network --limit 1024G"}, {}},
        CREATE_CASE{"GivenHostPortIsKept",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      vm.enable_network = true;
                      vm.pf_guest_port = 80;
                      vm.pf_host_port = 5000;
                    },
                    0, {"modifyvm N --natpf1 ,tcp,127.0.0.1,5000,,80"}, {}},
        CREATE_CASE{"RemoteDesktopNeedsTheExtensionPack",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) { vm.enable_remotedesktop = true; },
                    0, {"list extpacks"}, {"--vrde"}},
        CREATE_CASE{"PlainDiskWithGuestAdditionsOnPortOne",
                    [](vboxmanage::VBOX_VM& vm, INIT_DATA&) {
                      vm.guest_additions_iso = "/opt/additions.iso";
                    },
                    0,
                    {"storageattach N --storagectl Hard Disk Controller --port 0 --device 0 --type "
                     "hdd --setuuid  --medium SLOT/vm_image.vdi",
                     "storageattach N --storagectl Hard Disk Controller --port 1 --device 0 --type "
                     "dvddrive --medium /opt/additions.iso"},
                    {"vm_image.iso", "port 2"}}),
    [](const ::testing::TestParamInfo<CREATE_CASE>& info) { return string(info.param.name); });

TEST_F(CreateVmTest, BridgedModeUsesTheHostsFirstInterface) {
  vm_.network_bridged_mode = true;
  runner_.on("list bridgedifs", sample("list-bridgedifs-linux-one-if-vunknown.txt"));

  ASSERT_EQ(vm_.create_vm(), 0);

  auto lists = runner_.argument_lists();
  auto at = std::find(lists.begin(), lists.end(),
                      fill("modifyvm|N|--nic1|bridged|--cableconnected1|off"));
  ASSERT_NE(at, lists.end());
  EXPECT_EQ(*(at + 1), "list|bridgedifs");
  EXPECT_EQ(*(at + 2), fill("modifyvm|N|--bridgeadapter1|eno1"));
  EXPECT_FALSE(runner_.ran("nat"));
}

// Without a project folder there is no scratch folder: the host's "/scratch" is never shared.
TEST_F(CreateVmTest, ScratchFolderIsSharedOnlyWhenTheProjectHasOne) {
  vm_.enable_shared_directory = true;
  vm_.enable_scratch_directory = true;
  vm_.scratch_dir.clear();

  ASSERT_EQ(vm_.create_vm(), 0);

  EXPECT_TRUE(runner_.ran("--name shared"));
  EXPECT_FALSE(runner_.ran("scratch"));
}

TEST_F(CreateVmTest, RequiredStepFailureEndsTheSequenceIgnoredOnesDoNot) {
  // The USB and description commands are refused: creation goes on without retrying them.
  runner_.on("--usb off", vbox_error());
  runner_.on("--description", vbox_error());
  runner_.on("--cpus", vbox_error("0x80bb0001"));

  EXPECT_EQ(vm_.create_vm(), (int)0x80bb0001u);
  EXPECT_EQ(runner_.matching("--cpus").size(), 6u);  // every failure is retried
  EXPECT_FALSE(runner_.ran("--acpi"));

  RULE_RUNNER later;
  later.on("--usb off", vbox_error()).on("--description", vbox_error());
  env_.use_runner(later);
  EXPECT_EQ(vm_.create_vm(), 0);
  EXPECT_EQ(later.matching("--usb off").size(), 1u);
  EXPECT_EQ(later.matching("--description").size(), 1u);
  EXPECT_TRUE(later.ran("storagectl"));
}

TEST_F(CreateVmTest, FloppyImageThatCannotBeCreatedFailsWithWriteError) {
  vm_.enable_floppyio = true;
  vm_.floppy_image_file = "no/such/folder/floppy.img";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.create_vm(), ERR_FWRITE);
  string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Creating virtual floppy image failed."), string::npos);
  EXPECT_NE(vm_.floppy, nullptr);  // owned by the controller even when it failed
  EXPECT_FALSE(runner_.ran("Floppy Controller --port"));
}

TEST_F(CreateVmTest, LogLinesOfACreationWithEveryOptionOn) {
  turn_every_option_on(vm_, runner_, /*job_rule_is_remote=*/false);
  strcpy(runtime_init_data().host_info.p_features, "vmx hypervisor");

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.create_vm(), 0);
  vector<string> log = logged_messages(::testing::internal::GetCapturedStderr());

  const char* expected[] = {
      "Create VM. (cirro_0123456789abcdef, slot#3)",
      "Updating drive controller type and model for desired configuration.",
      "Setting Memory Size for VM. (1024MB)",
      "Setting CPU Count for VM. (2)",
      "Setting Chipset Options for VM.",
      "Setting Boot Options for VM.",
      "Setting Network Configuration for NAT.",
      "Enabling VM Network Access.",
      "Disabling USB Support for VM.",
      "Disabling COM Port Support for VM.",
      "Disabling LPT Port Support for VM.",
      "Disabling Audio Support for VM.",
      "Disabling Clipboard Support for VM.",
      "Disabling Drag and Drop Support for VM.",
      "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
      "Disabling hardware acceleration support for virtualization.",
      "Adding storage controller(s) to VM.",
      "Adding virtual ISO 9660 disk drive to VM. (vm_image.iso)",
      "Adding VirtualBox Guest Additions to VM.",
      "Adding virtual cache disk drive to VM. (vm_cache.vdi)",
      "Adding virtual floppy disk drive to VM.",
      "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
      "forwarding host port 8080 to guest port 80",
      "forwarding host port PF to guest port 22",
      "Enabling remote desktop for VM.",
      "Enabling shared directory for VM.",
      "Enabling scratch shared directory for VM.",
  };
  vector<string> want(std::begin(expected), std::end(expected));
  want[23] = "forwarding host port " + std::to_string(vm_.pf_host_port) + " to guest port 22";
  EXPECT_EQ(log, want);
}

TEST_F(CreateVmTest, LegacyClientExplainsWhyAccelerationIsOff) {
  runtime_init_data().release = 16;
  vm_.cpu_count_text = "1";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.create_vm(), 0);
  string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Create VM. (cirro_0123456789abcdef, slot#3)"), string::npos);
  EXPECT_NE(log.find("Legacy fallback configuration detected. Disabling VirtualBox hardware "
                     "acceleration support."),
            string::npos);
  EXPECT_NE(log.find("NOTE: Upgrading to CIRRO 7.2.16 or better may re-enable hardware "
                     "acceleration."),
            string::npos);
  EXPECT_NE(log.find("Disabling hardware acceleration support for virtualization."), string::npos);
}

}  // namespace
