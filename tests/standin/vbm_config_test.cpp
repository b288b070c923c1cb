// Environment, call record, registration and configuration commands of the stand-in VBoxManage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The call record keeps every argument vector as it came, shell text and all.
TEST(CallRecord, TheToolRecordsTheExactArgumentVector) {
  SimHome h;
  std::vector<std::string> hostile = {"-q", "showvminfo", "x\"; touch pwned; \"$(touch pwned2)`touch pwned3`",
                                      "--machinereadable"};
  // run_tool is used because the record is compared with exactly the vector given here, "-q"
  // included.
  run_tool(h.home(), hostile);
  run_tool(h.home(), {"-q", "--version"});
  auto calls = read_call_record(call_record_path(h.home()));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], hostile);
  // The command stands second in both vectors, behind "-q", and calls_of still has to find it.
  EXPECT_EQ(calls_of(calls, "--version").size(), 1u);
  EXPECT_EQ(calls_of(calls, "showvminfo").size(), 1u);
  EXPECT_FALSE(file_exists(h.home() + "/pwned"));
}

TEST(VBoxManageEnvironment, AnswersTheDiscoveryCommandsLikeVirtualBox) {
  SimHome h;
  ToolResult v = h.tool({"--version"});
  EXPECT_EQ(v.out, "6.1.38r153438\n");
  ToolResult host = h.tool({"list", "hostinfo"});
  EXPECT_TRUE(contains(host.out, "Host Information:\n\n"));
  EXPECT_TRUE(contains(host.out, "\nProcessor count: "));
  ToolResult ext = h.tool({"list", "extpacks"});
  EXPECT_TRUE(contains(ext.out, "Oracle VM VirtualBox Extension Pack"));
  EXPECT_TRUE(contains(ext.out, "VBoxVRDP"));
  ToolResult props = h.tool({"list", "systemproperties"});
  size_t p = props.out.find("Default Guest Additions ISO:");
  ASSERT_NE(p, std::string::npos);
  // The label is 28 characters long, so the value runs from p + 28 to the end of the line; the
  // blanks that align it are cut off next.
  std::string iso = props.out.substr(p + 28, props.out.find('\n', p) - p - 28);
  iso = iso.substr(iso.find_first_not_of(' '));
  EXPECT_TRUE(file_exists(iso)) << iso;
  EXPECT_TRUE(contains(h.tool({"list", "bridgedifs"}).out, "Name:            "));
  // Without -q VBoxManage prints its banner first.
  EXPECT_TRUE(contains(run_tool(h.home(), {"list", "vms"}).out, "Command Line Management Interface"));
}

TEST(VBoxManageConfig, CreatesTheMachineFolderAndReportsItsSettings) {
  SimHome h;
  ToolResult c = h.tool({"createvm", "--name", "cirro_1", "--basefolder", h.slot(), "--ostype",
                         "Linux26_64", "--register"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(contains(c.out, "Virtual machine 'cirro_1' is created and registered.\nUUID: "));
  EXPECT_TRUE(file_exists(h.slot() + "/cirro_1/cirro_1.vbox"));
  EXPECT_EQ(h.tool({"modifyvm", "cirro_1", "--memory", "2047", "--cpus", "2", "--description",
                    "a \"quoted\" name", "--natpf1", ",tcp,127.0.0.1,8080,,80", "--vrde", "on",
                    "--vrdeport", "5000", "--cableconnected1", "off"})
                .status,
            0);
  EXPECT_EQ(h.tool({"bandwidthctl", "cirro_1", "add", "cirro_1_net", "--type", "network", "--limit",
                    "1024G"}).status, 0);
  // A second machine is made before the first is read back, so settings that leak from one to the
  // other would show. create_vm also gives it the shared folder and the disk checked below.
  h.create_vm("other");
  EXPECT_EQ(h.vm_info("cirro_1", "name"), "cirro_1");
  EXPECT_EQ(h.vm_state("cirro_1"), "poweroff");
  EXPECT_EQ(h.vm_info("cirro_1", "memory"), "2047");
  EXPECT_EQ(h.vm_info("cirro_1", "cpus"), "2");
  // The machine-readable form puts a backslash before each quote inside a value.
  EXPECT_EQ(h.vm_info("cirro_1", "description"), "a \\\"quoted\\\" name");
  // The rule was given with an empty name, so one is built from protocol, host port and guest
  // port: tcp, 8080 and 80 give tcp_8080_80. The empty guest address stays empty.
  EXPECT_EQ(h.vm_info("cirro_1", "Forwarding(0)"), "tcp_8080_80,tcp,127.0.0.1,8080,,80");
  EXPECT_EQ(h.vm_info("cirro_1", "vrdeports"), "5000");
  EXPECT_EQ(h.vm_info("cirro_1", "cableconnected1"), "off");
  EXPECT_EQ(h.vm_info("other", "SharedFolderPathMachineMapping1"), h.slot() + "/shared");
  // The controller's name has blanks, so the key itself is printed in quotes; the two numbers
  // behind it are port and device.
  EXPECT_EQ(h.vm_info("other", "\"Hard Disk Controller-0-0\""), h.slot() + "/other.vdi");

  // The settings file of the first cirro_1 is in the way, so the second createvm fails with a file
  // error and not with one about the name.
  ToolResult again = h.tool({"createvm", "--name", "cirro_1", "--basefolder", h.slot(), "--register"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "VBoxManage: error: Machine settings file '"));
  EXPECT_TRUE(contains(again.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
}

TEST(VBoxManageConfig, RefusesBadArgumentsAndUnknownMachines) {
  SimHome h;
  h.create_vm("vm");
  // `err` is a piece that must occur in the error output, not the whole text.
  struct Case { std::vector<std::string> args; int status; const char* err; };
  // Each row should fail for one reason alone. The row with port 5 names a disk that exists, the
  // row with missing.iso uses a port the controller has, and the vm_net rows fail because no such
  // group was added to this VM.
  const Case cases[] = {
      {{"showvminfo", "nope", "--machinereadable"}, 1, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {{"modifyvm", "nope", "--memory", "1"}, 1, "Could not find a registered machine named 'nope'"},
      {{"modifyvm", "vm", "--memory", "lots"}, 2, "Invalid --memory argument 'lots'"},
      {{"modifyvm", "vm", "--acpi", "maybe"}, 2, "Invalid --acpi argument"},
      {{"modifyvm", "vm", "--frobnicate", "on"}, 2, "Unknown option: --frobnicate"},
      {{"modifyvm", "vm", "--natpf1", "bad rule"}, 2, "Invalid NAT rule"},
      {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "5", "--device",
        "0", "--type", "hdd", "--medium", h.slot() + "/vm.vdi"}, 1, "(0x80070057)"},
      {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
        "0", "--type", "dvddrive", "--medium", h.slot() + "/missing.iso"}, 1,
       "(VERR_FILE_NOT_FOUND)"},
      {{"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", "/tmp"}, 1,
       "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {{"bandwidthctl", "vm", "set", "vm_net", "--limit", "5K"}, 1, "(0x80bb0001)"},
      {{"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}, 1,
       "The bandwidth group 'vm_net' does not exist"},
      {{"frobvm"}, 2, "Invalid command 'frobvm'"},
  };
  for (const auto& c : cases) {
    ToolResult r = h.tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    // Result codes belong in the error output; a caller that parses the normal output must not
    // find one there.
    EXPECT_FALSE(contains(r.out, "(0x")) << r.out;
  }
}

TEST(VBoxManageConfig, KeepsTheMediaRegistryAndDeletesWhatIsAskedFor) {
  SimHome h;
  h.create_vm("vm");
  std::string disk = h.slot() + "/vm.vdi";
  // Kept to recognise the machine in the disk's report and, further down, after it has been
  // registered again.
  std::string uuid = h.vm_info("vm", "UUID");
  ToolResult info = h.tool({"showhdinfo", disk});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(contains(info.out, "In use by VMs:  vm (UUID: " + uuid + ")"));
  ToolResult missing = h.tool({"showhdinfo", h.slot() + "/nothing.vdi"});
  EXPECT_TRUE(contains(missing.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
  write_file_atomic(h.slot() + "/free.vdi", "x");
  // A file that no machine uses can be shown as well, but its report names no user.
  EXPECT_FALSE(contains(h.tool({"showhdinfo", h.slot() + "/free.vdi"}).out, "(UUID: "));

  ToolResult busy = h.tool({"closemedium", "disk", disk, "--delete"});
  EXPECT_TRUE(contains(busy.err, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"));
  // The refused --delete must not have touched the file.
  EXPECT_TRUE(file_exists(disk));
  // Removing the controller takes its attachments along, which frees the disk; the same
  // closemedium then succeeds.
  EXPECT_EQ(h.tool({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  EXPECT_FALSE(contains(h.tool({"showhdinfo", disk}).out, "(UUID: " + uuid));
  ToolResult closed = h.tool({"closemedium", "disk", disk, "--delete"});
  EXPECT_EQ(closed.status, 0);
  // Progress goes to the error output even on success, so text there does not by itself mean a
  // failure.
  EXPECT_TRUE(contains(closed.err, "0%...10%"));
  EXPECT_FALSE(file_exists(disk));

  // Unregistered without --delete the settings file stays and can be registered again.
  std::string settings = h.slot() + "/vm/vm.vbox";
  EXPECT_EQ(h.tool({"unregistervm", "vm"}).status, 0);
  EXPECT_TRUE(contains(h.tool({"showvminfo", "vm"}).err, "VBOX_E_OBJECT_NOT_FOUND"));
  EXPECT_EQ(h.tool({"registervm", settings}).status, 0);
  // The same UUID shows that registering reads the old settings and does not make a new machine.
  EXPECT_EQ(h.vm_info("vm", "UUID"), uuid);
  EXPECT_TRUE(contains(h.tool({"registervm", settings}).err, "(0x80bb000c)"));
  EXPECT_EQ(h.tool({"unregistervm", "vm", "--delete"}).status, 0);
  // With --delete the folder goes too, so the registervm that worked above now finds no settings
  // file.
  EXPECT_FALSE(file_exists(h.slot() + "/vm"));
  EXPECT_TRUE(contains(h.tool({"registervm", settings}).err, "(0x80004005)"));
}

TEST(VBoxManageEnvironment, AnUnusableHomeFailsEveryCommand) {
  SimHome h;
  std::string blocked = h.slot() + "/not-a-folder";
  // An ordinary file stands where the home folder should be, so nothing can be created or opened
  // below it.
  write_file_atomic(blocked, "x");
  EXPECT_EQ(run_tool(blocked, {"--version"}).out, "6.1.38r153438\n");  // needs no service
  ToolResult r = run_tool(blocked, {"-q", "list", "vms"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "VBoxManage: error: Failed to initialize COM because the global settings directory '" +
                       blocked + "' is not accessible!\n");
}

TEST(VBoxManageConfig, PortCountsStayWithinWhatTheBusHas) {
  SimHome h;
  h.create_vm("vm");
  struct Case { const char* bus; const char* ports; int status; };
  // Each limit is tried with the largest count that fits and with the next one: 30 and 31 for
  // sata, 16 and 17 for scsi, 2 and 3 for ide. The count for sas still fits a 32-bit int, so it
  // has to be refused by the limit and not by a failed conversion.
  const Case cases[] = {{"sata", "30", 0}, {"sata", "31", 2}, {"scsi", "16", 0}, {"scsi", "17", 2},
                        {"ide", "2", 0},   {"ide", "3", 2},   {"sas", "2000000000", 2}};
  int n = 0;
  for (const auto& c : cases) {
    // A new controller for each row, ctl0, ctl1 and so on, keeps one row's port count from
    // affecting the next.
    std::string name = "ctl" + std::to_string(n++);
    ASSERT_EQ(h.tool({"storagectl", "vm", "--name", name, "--add", c.bus}).status, 0);
    EXPECT_EQ(h.tool({"storagectl", "vm", "--name", name, "--portcount", c.ports}).status, c.status)
        << c.bus << " " << c.ports;
  }
  // The machine must still be readable after the refused counts.
  EXPECT_EQ(h.tool({"showvminfo", "vm", "--machinereadable"}).status, 0);
}

TEST(VBoxManageConfig, TakesDiskImagesLargerThan2GiB) {
  // On a 32-bit host a plain stat() does not see such a file at all.
  SimHome h;
  h.create_vm("vm");
  std::string big = h.slot() + "/big.vdi";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The cast comes before the shift because 3 << 30 does not fit a 32-bit int. The file gets
  // 3221225472 bytes, above the 2147483647 that a signed 32-bit offset can hold.
  ASSERT_EQ(ftruncate(fd, (off_t)3 << 30), 0) << "needs a 64-bit off_t";  // sparse: no disk space
  close(fd);
  ToolResult attach = h.tool({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1",
                              "--device", "0", "--type", "hdd", "--medium", big});
  EXPECT_EQ(attach.status, 0) << attach.err;
  // 3 GiB are 3 * 1024 = 3072 MBytes.
  EXPECT_TRUE(contains(h.tool({"showhdinfo", big}).out, "Capacity:       3072 MBytes\n"));
}

TEST(VBoxManageConfig, NamesAndDeletionStayInsideTheMachineFolder) {
  SimHome h;
  ToolResult c = h.tool({"createvm", "--name", "../up/x", "--basefolder", h.slot(), "--register"});
  EXPECT_EQ(c.status, 0);
  // In the file name the leading dot and both slashes become underscores, so "../up/x" turns into
  // "_._up_x" and names a single folder inside the slot.
  EXPECT_TRUE(file_exists(h.slot() + "/_._up_x/_._up_x.vbox")) << c.out;
  EXPECT_FALSE(file_exists(dir_name(h.slot()) + "/up"));
  // Only the path is changed; the machine keeps the name it was given and is found by it.
  EXPECT_EQ(h.vm_info("../up/x", "name"), "../up/x");

  h.create_vm("vm");
  // The VM runs once so that a Logs folder exists, whose removal is checked below.
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
  h.wait_unlocked("vm");
  // A file the tool did not make. It has to survive --delete, and with it the machine folder,
  // while the settings, the logs and the disk go.
  write_file_atomic(h.vm_folder("vm") + "/user-notes.txt", "mine");
  ASSERT_EQ(h.tool({"unregistervm", "vm", "--delete"}).status, 0);
  EXPECT_TRUE(file_exists(h.vm_folder("vm") + "/user-notes.txt"));
  EXPECT_FALSE(file_exists(h.vm_folder("vm") + "/vm.vbox"));
  EXPECT_FALSE(file_exists(h.vm_folder("vm") + "/Logs"));
  EXPECT_FALSE(file_exists(h.slot() + "/vm.vdi"));  // the attached disk goes with it
}

TEST(VBoxManageConfig, ConcurrentCallsInOneHomeLoseNothing) {
  SimHome h;
  const int kMachines = 8;
  std::vector<std::thread> threads;
  // `i` is captured by value, since the loop changes it while earlier threads are still running.
  // The threads share the home and the slot, but each works on its own machine and disk.
  for (int i = 0; i < kMachines; ++i)
    threads.emplace_back([&h, i] {
      std::string name = "vm" + std::to_string(i);
      h.tool({"createvm", "--name", name, "--basefolder", h.slot(), "--register"});
      // A different memory size for each machine, 100 to 107, so a lost or mixed-up write shows
      // when the values are read back.
      h.tool({"modifyvm", name, "--memory", std::to_string(100 + i)});
      write_file_atomic(h.slot() + "/" + name + ".vdi", "disk");
      h.tool({"storagectl", name, "--name", "c", "--add", "sata", "--controller", "IntelAHCI",
              "--portcount", "3"});
      h.tool({"storageattach", name, "--storagectl", "c", "--port", "0", "--device", "0",
              "--type", "hdd", "--medium", h.slot() + "/" + name + ".vdi"});
    });
  // The lists are taken after every thread has ended, so they must show the full result.
  for (auto& t : threads) t.join();
  ToolResult list = h.tool({"list", "vms"});
  ToolResult hdds = h.tool({"list", "hdds"});
  for (int i = 0; i < kMachines; ++i) {
    std::string name = "vm" + std::to_string(i);
    EXPECT_TRUE(contains(list.out, "\"" + name + "\" {")) << list.out;
    EXPECT_EQ(h.vm_info(name, "memory"), std::to_string(100 + i));
    EXPECT_TRUE(contains(hdds.out, "/" + name + ".vdi\n"));
  }
  // Each machine accounts for five calls: the four in its thread and the vm_info in the loop
  // above. With the two lists that makes 8 * 5 + 2 = 42. A vm_info added to this test changes the
  // count.
  EXPECT_EQ(read_call_record(call_record_path(h.home())).size(), (size_t)(kMachines * 5 + 2));
}

}  // namespace
}  // namespace vboxsim

namespace vboxsim {
namespace {

// A blank disk made as a field check makes one: registered, then closed and attachable.
TEST(Media, CreateMediumMakesARegisteredBlankDiskAndRefusesAnExistingFile) {
  SimHome h;
  std::string disk = h.slot() + "/blank.vdi";
  ToolResult made = h.tool({"createmedium", "disk", "--filename", disk, "--size", "16",
                            "--format", "VDI"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(file_exists(disk));
  // Position 0 means that the output begins with this text, with no banner before it.
  EXPECT_TRUE(made.out.find("Medium created. UUID: ") == 0) << made.out;
  EXPECT_NE(h.tool({"list", "hdds"}).out.find(disk), std::string::npos);
  // The file from the first call exists, so it must be refused and not overwritten.
  ToolResult again = h.tool({"createmedium", "disk", "--filename", disk, "--size", "16"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos) << again.err;
  // Without --size the arguments themselves are incomplete, hence status 2 and not 1.
  EXPECT_EQ(h.tool({"createmedium", "disk", "--filename", h.slot() + "/no-size.vdi"}).status, 2);
  // Without --delete the disk only leaves the registry; the file stays, as the last check shows.
  EXPECT_EQ(h.tool({"closemedium", "disk", disk}).status, 0);
  EXPECT_EQ(h.tool({"list", "hdds"}).out.find(disk), std::string::npos);
  EXPECT_TRUE(file_exists(disk));
}

}  // namespace
}  // namespace vboxsim
