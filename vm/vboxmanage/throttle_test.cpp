/*
 * Checks which VBoxManage command each limit turns into, and how the traffic counters are read
 * from the answer. The choice of command depends on state that the tests set on vm_ first:
 * polled.online for network access and install.vbox_version for the bandwidth limit. runner_
 * answers by rule and records the calls, so loops give it a new RULE_RUNNER for each case.
 * Expected commands are written with N for the VM's name, which is filled in before they are
 * compared.
 */
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/log.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

// Adds nothing to VmTest; it gives these tests a suite name of their own.
class ThrottleTest : public VmTest {};

TEST_F(ThrottleTest, NetworkAccessUsesTheLinkStateWhileTheVmRuns) {
  struct {
    bool online;
    bool enabled;
    const char* command;
  } cases[] = {
      {true, false, "controlvm|N|setlinkstate1|off"},
      {true, true, "controlvm|N|setlinkstate1|on"},
      {false, false, "modifyvm|N|--cableconnected1|off"},
      {false, true, "modifyvm|N|--cableconnected1|on"},
  };
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    runner_ = runner;
    vm_.polled.online = c.online;
    EXPECT_EQ(vm_.set_network_access(c.enabled), 0);
    string want = c.command;
    // One replacement is enough here, as N occurs once in each of these commands.
    want.replace(want.find('N'), 1, vm_.names.vm_name);
    EXPECT_EQ(runner_.argument_lists(), vector<string>{want});
    EXPECT_EQ(vm_.polled.network_suspended, !c.enabled);
  }
}

// set_network_access sets the flag before it runs the command, so the flag holds the wanted state
// and not the one VirtualBox confirmed. The rule matches the modifyvm form, which is used while
// the VM is not online.
TEST_F(ThrottleTest, NetworkSuspendedChangesEvenWhenVirtualBoxRefuses) {
  runner_.on("cableconnected1", vbox_error("0x80bb0007"));
  EXPECT_EQ(vm_.set_network_access(false), (int)0x80bb0007u);
  EXPECT_TRUE(vm_.polled.network_suspended);
}

// The version test is strict: 4.2.0 itself is not newer than 4.2.0 and takes the modifyvm path, as
// does a version that reads "Unknown". A limit of 0 is sent as 1024G to a bandwidth group but as a
// plain 0 to --nicspeed1.
TEST_F(ThrottleTest, CpuCapAndNetworkThrottleByVersion) {
  struct {
    const char* version;
    int kilobytes;
    const char* command;
  } cases[] = {
      {"4.3.12", 0, "bandwidthctl|N|set|N_net|--limit|1024G"},
      {"4.3.12", 512, "bandwidthctl|N|set|N_net|--limit|512K"},
      {"4.2.0", 0, "modifyvm|N|--nicspeed1|0"},
      {"4.2.0", 512, "modifyvm|N|--nicspeed1|512"},
      {"Unknown", 512, "modifyvm|N|--nicspeed1|512"},
  };
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    runner_ = runner;
    vm_.install.vbox_version = c.version;
    EXPECT_EQ(vm_.set_network_throttle(c.kilobytes), 0);
    string want = c.command;
    // Replaces every N, since N_net holds the name as well. The loop ends only because the VM's
    // name has no capital N; with one it would find its own replacement again and again.
    for (size_t at; (at = want.find('N')) != string::npos;) want.replace(at, 1, vm_.names.vm_name);
    EXPECT_EQ(runner_.argument_lists(), vector<string>{want}) << c.version << " " << c.kilobytes;
  }

  RULE_RUNNER runner;
  runner_ = runner;
  EXPECT_EQ(vm_.set_cpu_cap(40), 0);
  EXPECT_EQ(runner_.argument_lists(),
            vector<string>{"controlvm|" + vm_.names.vm_name + "|cpuexecutioncap|40"});
}

// The two transmit counters add up to 100 + 250 = 350. The received total starts at -1, so a
// result of 0 shows that a value was written: a counter that reads 0 is a valid reading, unlike an
// answer with no counter.
TEST_F(ThrottleTest, TrafficCountersSumEveryValue) {
  runner_.on("TransmitBytes",
             "<Statistics>\n"
             "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
             "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/e1000#1/TransmitBytes\"/>\n"
             "</Statistics>\n");
  runner_.on("ReceiveBytes", sample("debugvm-statistics-public-netadapter-element-7.2.txt"));

  double sent = -1, received = -1;
  EXPECT_EQ(vm_.read_bytes_sent(sent), 0);
  EXPECT_EQ(sent, 350);
  EXPECT_EQ(vm_.read_bytes_received(received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(runner_.argument_lists()[0],
            "debugvm|" + vm_.names.vm_name + "|statistics|--pattern|/Devices/*/TransmitBytes");
}

// read_counters assigns its result only after both of its checks, so 1234 must survive each
// failure. The first three answers make vbm_popen itself fail; the last one passes it and is
// turned down because it holds no c=" marker.
TEST_F(ThrottleTest, FailedCounterReadKeepsThePreviousValue) {
  struct Case {
    const char* what;
    string output;
    int result;
  } cases[] = {
      {"not running", "VBoxManage: error: Machine 'x' is not currently running.\n"
                      "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), "
                      "component X\n",
       (int)0x80bb0002u},
      {"a failure without a code", "VBoxManage: error: Machine 'x' is not currently running.\n",
       ERR_VBM_NO_CODE},
      {"an empty answer", "", ERR_VBM_EMPTY_ANSWER},
      {"an answer without a counter", "<Statistics>\n</Statistics>\n", ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    RULE_RUNNER runner;
    runner_ = runner;
    runner_.on("statistics", c.output);
    double sent = 1234;
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.read_bytes_sent(sent), c.result) << c.what;
    EXPECT_EQ(sent, 1234) << c.what;
  }
}

// The order of the calls matters, as the state changes between them: the VM goes online after two
// calls, so the third uses controlvm, and the version drops to 4.2.0 only for the last throttle.
TEST_F(ThrottleTest, CommandLinesAndLogLinesAreExact) {
  double bytes = 0;
  // Both counter reads contain this word, so one rule answers the two of them.
  runner_.on("statistics", "<Counter c=\"7\" unit=\"bytes\" name=\"/Devices/e1000#0/X\"/>\n");
  LOG_SINK log_sink;
  vm_.polled.online = false;
  ASSERT_EQ(vm_.set_network_access(true), 0);
  ASSERT_EQ(vm_.set_network_access(false), 0);
  vm_.polled.online = true;
  ASSERT_EQ(vm_.set_network_access(false), 0);
  ASSERT_EQ(vm_.set_cpu_cap(40), 0);
  ASSERT_EQ(vm_.set_network_throttle(512), 0);
  ASSERT_EQ(vm_.set_network_throttle(0), 0);
  vm_.install.vbox_version = "4.2.0";
  ASSERT_EQ(vm_.set_network_throttle(512), 0);
  ASSERT_EQ(vm_.read_bytes_sent(bytes), 0);
  ASSERT_EQ(vm_.read_bytes_received(bytes), 0);
  vector<string> log = logged_messages(log_sink.text());

  // The strings must match to the last character: setlinkstate1 off has no trailing space, while
  // the other commands here end in one.
  const char* lines[] = {
      "modifyvm \"N\" --cableconnected1 on ",
      "modifyvm \"N\" --cableconnected1 off ",
      "controlvm \"N\" setlinkstate1 off",
      "controlvm \"N\" cpuexecutioncap 40 ",
      "bandwidthctl \"N\" set \"N_net\" --limit 512K ",
      "bandwidthctl \"N\" set \"N_net\" --limit 1024G ",
      "modifyvm \"N\" --nicspeed1 512 ",
      "debugvm \"N\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
      "debugvm \"N\" statistics --pattern \"/Devices/*/ReceiveBytes\" ",
  };
  vector<string> want;
  for (const char* line : lines) {
    want.push_back(with_names(string("VBoxManage -q ") + line, vm_.names.vm_task_name, slot_));
  }
  EXPECT_EQ(replayed_commands(), want);

  // Nine commands leave seven messages, because a successful counter read logs nothing.
  EXPECT_EQ(log, (vector<string>{"Enabling network access for VM.",
                                 "Disabling network access for VM.",
                                 "Disabling network access for VM.",
                                 "Setting CPU throttle for VM. (40%)",
                                 "Setting network throttle for VM. (512KB)",
                                 "Setting network throttle for VM. (1024GB)",
                                 "Setting network throttle for VM. (512KB)"}));
}

}  // namespace
