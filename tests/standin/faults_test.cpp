// Fault injection from "vbox-sim-faults.txt".
#include "sim/vbox/faults.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(Faults, NextRunsOfACommandFailWithTheGivenCode) {
  SimHome h;
  h.create_vm("vm");
  // A star as the count never runs out, and text after the code replaces the default message.
  // Lines starting with # are skipped.
  h.write_home_file("vbox-sim-faults.txt",
                    "# busy VirtualBox\n"
                    "fail startvm 2 0x80BB0007\n"
                    "fail controlvm.pause 1 0x80080005\n"
                    "fail list.hostinfo 1 RPC_S_SERVER_UNAVAILABLE\n"
                    "fail snapshot.take * 0x80004005 Snapshot refused\n");
  for (int i = 0; i < 2; ++i) {
    ToolResult r = h.tool({"startvm", "vm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "VBoxManage: error: The machine 'vm' is already locked by a session "
                                "(or being locked or unlocked)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "(0x80bb0007), component MachineWrap, interface IMachine")) << r.err;
    EXPECT_TRUE(contains(r.err, "Context: \"LaunchVMProcess(")) << r.err;
  }
  // The count of 2 is used up, so the third start succeeds. It also provides the running VM that
  // the pause steps need.
  EXPECT_EQ(h.tool({"startvm", "vm"}).status, 0);
  // This run does not use up the controlvm.pause rule, because that rule names another subcommand;
  // the pause below still meets it.
  EXPECT_EQ(h.tool({"controlvm", "vm", "resume"}).status, 1);  // not paused: a real error
  ToolResult busy = h.tool({"controlvm", "vm", "pause"});
  EXPECT_TRUE(contains(busy.err, "CO_E_SERVER_EXEC_FAILURE (0x80080005)"));
  // An injected failure must leave the VM untouched: the refused pause has not paused it.
  EXPECT_EQ(h.vm_state("vm"), "running");
  EXPECT_EQ(h.tool({"controlvm", "vm", "pause"}).status, 0);
  ToolResult rpc = h.tool({"list", "hostinfo"});
  EXPECT_TRUE(contains(rpc.err, "RPC_S_SERVER_UNAVAILABLE"));
  // A code given by name is printed by name, without a hexadecimal value.
  EXPECT_FALSE(contains(rpc.all(), "(0x"));
  EXPECT_TRUE(contains(h.tool({"list", "hostinfo"}).out, "Processor count:"));
  // Three failures in a row stand for the unlimited count. The custom message takes the first
  // line, while the details still carry the code.
  for (int i = 0; i < 3; ++i) {
    ToolResult t = h.tool({"snapshot", "vm", "take", "s"});
    EXPECT_TRUE(contains(t.err, "VBoxManage: error: Snapshot refused\n"));
    EXPECT_TRUE(contains(t.err, "NS_ERROR_FAILURE (0x80004005)"));
  }
  // A new rules file starts with fresh counts: the third showvminfo fails, the others answer.
  h.write_home_file("vbox-sim-faults.txt", "fail startvm 2 0x80BB0007\nfail_after 2 showvminfo 1 0x80004005\n");
  // The startvm rule repeats one that was already spent, so this failure shows that the counts
  // began again. It is also the fourth recorded startvm run.
  EXPECT_TRUE(contains(h.tool({"startvm", "vm"}).err, "(0x80bb0007)"));
  EXPECT_EQ(h.tool({"showvminfo", "vm"}).status, 0);
  EXPECT_EQ(h.tool({"showvminfo", "vm"}).status, 0);
  EXPECT_TRUE(contains(h.tool({"showvminfo", "vm"}).err, "(0x80004005)"));
  EXPECT_EQ(h.tool({"showvminfo", "vm"}).status, 0);
  // Failed runs are recorded like any other.
  EXPECT_EQ(calls_of(read_call_record(call_record_path(h.home())), "startvm").size(), 4u);
}

TEST(Faults, AfterLetsRunsPassAndAStarCommandMatchesEveryCommand) {
  SimHome h;
  h.create_vm("vm");
  // Each rule keeps its own count. The first passes runs 1 and 2 of any command and fails runs 3
  // and 4; the second changes only the second showvminfo. The VM is never started, so "paused"
  // comes from the rule alone.
  h.write_home_file("vbox-sim-faults.txt", "after 2 fail * 2 unreachable\nafter 1 show_state 1 paused\n");
  // The position of a row is its run number, so adding or moving a row shifts which runs the rules
  // hit.
  std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"showvminfo", "vm", "--machinereadable"}, "VMState=\"poweroff\""},  // 1st any, 1st showvminfo
      {{"showvminfo", "vm", "--machinereadable"}, "VMState=\"paused\""},    // 2nd any, 2nd showvminfo
      {{"list", "vms"}, "(0x80040154)"},                                    // 3rd any
      {{"--version"}, "(0x80040154)"},                                      // 4th any
      {{"showvminfo", "vm", "--machinereadable"}, "VMState=\"poweroff\""},  // spent
  };
  for (const auto& r : runs) {
    ToolResult t = h.tool(r.first);
    EXPECT_TRUE(contains(t.all(), r.second)) << r.first[0] << ": " << t.all();
  }
}

TEST(Faults, EnvironmentRulesChangeWhatDiscoverySees) {
  SimHome h;
  h.write_home_file("vbox-sim-faults.txt",
                    "version 4.3.12r93733\nhostinfo empty\nno_extpack\nno_bridgedifs\n");
  EXPECT_EQ(h.tool({"--version"}).out, "4.3.12r93733\n");
  EXPECT_EQ(h.tool({"list", "hostinfo"}).out, "");
  // Without an extension pack the list still prints its count line, unlike the two empty answers
  // around it.
  EXPECT_EQ(h.tool({"list", "extpacks"}).out, "Extension Packs: 0\n");
  EXPECT_EQ(h.tool({"list", "bridgedifs"}).out, "");
  h.write_home_file("vbox-sim-faults.txt", "kernel_warning\nhostinfo kernel_warning\n");
  std::string v = h.tool({"--version"}).out;
  // The warning has to come first and the version after it, so a reader that takes the first line
  // as the version would fail here.
  EXPECT_EQ(v.rfind("WARNING: The vboxdrv kernel module is not loaded.", 0), 0u);
  EXPECT_TRUE(contains(v, "\n6.1.38r153438\n"));
  h.write_home_file("vbox-sim-faults.txt", "hostinfo kernel_warning\n");
  std::string host = h.tool({"list", "hostinfo"}).out;
  EXPECT_TRUE(contains(host, "WARNING: The vboxdrv kernel module is not loaded."));
  EXPECT_TRUE(contains(host, "Processor count:"));
  // The warning names the running kernel, so the expected text is built from this host's release.
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_TRUE(contains(host, std::string("current kernel (") + u.release + ") or it failed"));
  h.write_home_file("vbox-sim-faults.txt", "hostinfo dependency_warning\n");
  ToolResult dep = h.tool({"list", "hostinfo"});
  // This warning goes to standard error, which leaves the host information on standard output
  // intact.
  EXPECT_EQ(dep.err, "Warning: program compiled against libxml2 20904 using older 20903\n");
  EXPECT_TRUE(contains(dep.out, "Processor count:"));
}

TEST(Faults, VmProcessRules) {
  {
    SimHome h;
    h.create_vm("vm");
    h.write_home_file("vbox-sim-faults.txt",
                      "powerup_fail VERR_VMX_MSR_ALL_VMX_DISABLED\nvmlog VERR_NO_MEMORY seen\n");
    // The start itself reports success; the power-up fails later, in the VM process. That is why
    // the state is awaited before the log is read.
    EXPECT_EQ(h.tool({"startvm", "vm"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return h.vm_state("vm") == "aborted"; }));
    std::string log = h.vm_log("vm");
    EXPECT_TRUE(contains(log, " VERR_NO_MEMORY seen\n"));
    // The log writes the code with a capital 0X, while VBoxManage's own error text uses 0x.
    EXPECT_TRUE(contains(log, " Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))\n"));
  }
  {
    SimHome h;
    h.create_vm("vm");
    // The trailing startvm word moves the failure into the command itself: it exits with 1 and the
    // VM ends as poweroff instead of aborted, yet the log still records the cause.
    h.write_home_file("vbox-sim-faults.txt", "powerup_fail VERR_SVM_DISABLED startvm\n");
    ToolResult r = h.tool({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "VBoxManage: error: AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)\n"));
    EXPECT_TRUE(contains(r.err, "NS_ERROR_FAILURE (0x80004005)"));
    EXPECT_EQ(h.vm_state("vm"), "poweroff");
    EXPECT_TRUE(contains(h.vm_log("vm"), "Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))"));
    // A missing disk image fails the same way.
    h.write_home_file("vbox-sim-faults.txt", "");
    // With the rules emptied just before, the deleted image is the only cause of the next failure.
    unlink((h.slot() + "/vm.vdi").c_str());
    r = h.tool({"startvm", "vm"});
    EXPECT_TRUE(contains(r.err, "(VERR_FILE_NOT_FOUND)"));
    EXPECT_EQ(h.vm_state("vm"), "poweroff");
  }
  {
    SimHome h;
    h.create_vm("vm");
    // The VM runs at first and aborts by itself soon after, so the checks for the running state
    // and the log must directly follow the start.
    h.write_home_file("vbox-sim-faults.txt", "no_process_id\nvm_abort_after 0.4\n");
    EXPECT_EQ(h.tool({"startvm", "vm"}).status, 0);
    EXPECT_EQ(h.vm_state("vm"), "running");
    EXPECT_FALSE(contains(h.vm_log("vm"), "Process ID:"));
    EXPECT_TRUE(wait_until([&] { return h.vm_state("vm") == "aborted"; }));
  }
}

}  // namespace
}  // namespace vboxsim
