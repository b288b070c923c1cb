// The failure forms of real VirtualBox, each produced by one fault rule: exact text, stream
// and exit status.
#include <gtest/gtest.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

TEST(FaultForms, EachFormPrintsVirtualBoxsTextOnItsStreamWithItsExitStatus) {
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // exact; a name ending in ".txt" is a fixture (NAME is the VM)
  };
  // Only the busy start row uses this line, and appends the details and context lines to it.
  const std::string locked = "VBoxManage: error: The machine 'vm' is already locked by a session "
                             "(or being locked or unlocked)\n";
  // A fail rule names the command, with a subcommand after a dot, then how many runs fail, then
  // the form. A form can be a keyword or a code: "unreachable" and 0x80040154 must both give the
  // same fixture text. Text behind nocode or error_exit_0 becomes the message that is printed.
  const std::vector<Case> cases = {
      {"unreachable service, Linux", "fail list.hostinfo 1 unreachable\n", {"list", "hostinfo"}, 1, "",
       "error-service-unreachable-xpcom-linux-fromsource.txt"},
      {"unreachable service by its code", "fail showvminfo 1 0x80040154\n", {"showvminfo", "vm"}, 1, "",
       "error-service-unreachable-xpcom-linux-fromsource.txt"},
      {"Windows COM form on request", "fail list.hostinfo 1 0x80080005\n", {"list", "hostinfo"}, 1, "",
       "VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
       "(extended info not available)\n"
       "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n"},
      {"object not ready", "fail showvminfo 1 not_ready\n", {"showvminfo", "vm", "--machinereadable"}, 1, "",
       "showvminfo-error-object-not-ready-fromsource.txt"},
      {"empty answer", "fail showvminfo 1 empty\n", {"showvminfo", "vm", "--machinereadable"}, 0, "", ""},
      {"syntax error", "fail modifyvm 1 syntax\n", {"modifyvm", "vm", "--memory", "512"}, 2, "",
       "VBoxManage: error: Invalid parameter '--memory'\n"},
      {"error without a code", "fail controlvm 1 nocode Machine 'vm' is not currently running.\n",
       {"controlvm", "vm", "pause"}, 1, "", "VBoxManage: error: Machine 'vm' is not currently running.\n"},
      {"launch failure, exit code 0", "fail startvm 1 launch_exit_0\n", {"startvm", "vm"}, 1, "",
       "startvm-error-terminated-exit-code-0-fromsource.txt"},
      {"launch failure, exit code 1", "fail startvm 1 launch_exit_1\n", {"startvm", "vm"}, 1, "",
       "startvm-error-terminated-exit-code-1-fromsource.txt"},
      {"7.1 refuses an unknown OS type", "version 7.1.4r165100\n",
       {"createvm", "--name", "x", "--ostype", "Linux26_Bogus", "--register"}, 1, "",
       "createvm-error-unknown-ostype-7.1-fromsource.txt"},
      {"7.1 takes a known OS type", "version 7.1.4r165100\n",
       {"modifyvm", "vm", "--ostype", "ubuntu_64"}, 0, "", ""},
      {"6.1 takes any OS type", "", {"modifyvm", "vm", "--ostype", "Linux26_Bogus"}, 0, "", ""},
      {"busy start", "fail startvm 1 0x80BB0007\n", {"startvm", "vm"}, 1, "",
       locked + "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
                "MachineWrap, interface IMachine, callee nsISupports\n"
                "VBoxManage: error: Context: \"LaunchVMProcess(a->session, sessionType.raw(), "
                "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())\" at line 881 of file "
                "VBoxManageMisc.cpp\n"},
      {"error printed, exit 0", "fail startvm 1 error_exit_0 VT-x is not available (VERR_VMX_NO_VMX)\n",
       {"startvm", "vm"}, 0, "",
       "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component SessionMachine, "
       "interface IMachine, callee nsISupports\n"
       "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 532 of file "
       "VBoxManageMisc.cpp\n"},
      {"no snapshots: standard output, exit 1", "", {"snapshot", "vm", "list"}, 1,
       "This machine does not have any snapshots\n", ""},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps rules, their counts and the VM's state from reaching the next
    // row.
    SimHome h;
    // The VM is created before the rules are written, so that no rule can act on the setup.
    h.create_vm("vm");
    h.write_home_file("vbox-sim-faults.txt", c.rules);
    ToolResult r = h.tool(c.args);
    // The last four characters decide: "x.txt" is loaded as a fixture, anything else is compared
    // as it stands. An empty string therefore demands an empty stream.
    auto expected = [&](const std::string& e) {
      return e.size() > 4 && e.compare(e.size() - 4, 4, ".txt") == 0 ? replaced(sample(e), "NAME", "vm") : e;
    };
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, expected(c.out)) << c.name;
    EXPECT_EQ(r.err, expected(c.err)) << c.name;
    // The state matters most for the error_exit_0 row, where status 0 alone would suggest a
    // started VM.
    EXPECT_EQ(h.vm_state("vm"), "poweroff") << c.name;  // none of them started the VM
  }
}

// The reverse of error_exit_0: the status reports a failure, while the output and the VM's state
// show that the start took place.
TEST(FaultForms, ASuccessThatExitsOneHasDoneItsWork) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("vbox-sim-faults.txt", "fail startvm 1 ok_exit_1\n");
  ToolResult r = h.tool({"startvm", "vm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Waiting for VM \"vm\" to power on...\nVM \"vm\" has been successfully started.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(h.vm_state("vm"), "running");
}

}  // namespace
}  // namespace vboxsim
