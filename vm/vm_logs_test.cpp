/*
 * Checks how VirtualBox's logs are read, searched, dumped and relayed, using real files in a fresh
 * slot directory. The reader and relay tests write a log and then call the controller, which finds
 * it by a path relative to the working directory. The failure searches instead look at text placed
 * in polled.vm_log. Relaying depends on state kept between calls, the known-process flag and the
 * newest time stamp reported, so the order of writes and calls within those tests matters.
 */
#include <algorithm>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/log.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

// `count` lines of 100 bytes each ("<number> xxx...\n").
string numbered_lines(int count) {
  // The fixed line length lets a test work out where a cut falls: line n starts at byte 100 * n.
  string text;
  for (int i = 0; i < count; ++i) {
    string line = std::to_string(i) + " ";
    line.resize(99, 'x');
    text += line + "\n";
  }
  return text;
}

class VmLogsTest : public VmTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since it fills slot_, from which the home folder is built.
    VmTest::SetUp();
    vm_.install.vbox_home_dir = slot_ + "/home";
    vm_.polled.vm_pid_known = true;  // the VM process of this run writes the log
  }

  // The guest messages that report_guest_log_entries logs in one call.
  string relay() {
    LOG_SINK sink;
    vm_.report_guest_log_entries();
    return sink.text();
  }
};

TEST_F(VmLogsTest, TailDropsThePartialFirstLineOnlyWhenTheFileWasCut) {
  struct {
    const char* name;
    string file;
    bool tail;
    string expected;
  } cases[] = {
      // 8000 bytes: shorter than 8192 - 115, so the first line is a whole line and stays.
      {"8000 bytes", numbered_lines(80), true, numbered_lines(80)},
      {"20000 bytes", numbered_lines(200), true, numbered_lines(200).substr(20000 - 8100)},
      {"20000 bytes whole", numbered_lines(200), false, numbered_lines(200)},
      {"8077 bytes", "a\n" + string(8074, 'b') + "\n", true, string(8074, 'b') + "\n"},
      {"8076 bytes", "a\n" + string(8073, 'b') + "\n", true, "a\n" + string(8073, 'b') + "\n"},
      {"no line feed", string(9000, 'c'), true, ""},
  };
  for (const auto& c : cases) {
    write_file(vm_log_path(), c.file);
    string text = "old";
    EXPECT_EQ(vm_.read_vm_log(text, c.tail, 8192), 0) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_LE(text.size(), c.tail ? 8192u : c.file.size()) << c.name;
  }
}

TEST_F(VmLogsTest, EachReaderReadsItsOwnFileAndOnlyTheTraceMayBeMissing) {
  // The text is not empty at the start, so a reader that cleared it for a missing file would fail
  // the last check.
  string text = "kept";
  EXPECT_EQ(vm_.read_vboxsvc_log(text, true, 8192), 0);
  EXPECT_EQ(vm_.read_vm_log(text, false, 0), 0);
  EXPECT_EQ(vm_.read_startup_log(text, true, 8192), 0);
  EXPECT_EQ(vm_.read_trace_log(text, true, 8192), ERR_NOT_FOUND);
  EXPECT_EQ(text, "kept");

  // The folder "home" is the vbox_home_dir that SetUp chose, written relative to the slot
  // directory.
  write_file("home/VBoxSVC.log", "service\n");
  write_file(vm_log_path(), "execution\n");
  write_file(vm_.names.vm_task_name + "/Logs/VBoxStartup.log", "startup\n");
  write_file("vbox_trace.txt", "trace\n");
  struct {
    int (VBOX_BASE::*reader)(string&, bool, unsigned);
    const char* expected;
  } readers[] = {{&VBOX_BASE::read_vboxsvc_log, "service\n"},
                 {&VBOX_BASE::read_vm_log, "execution\n"},
                 {&VBOX_BASE::read_startup_log, "startup\n"},
                 {&VBOX_BASE::read_trace_log, "trace\n"}};
  // The four files differ in content, so a reader that opened another one's path would return the
  // wrong word.
  for (const auto& r : readers) {
    string got;
    EXPECT_EQ((vm_.*r.reader)(got, true, 8192), 0);
    EXPECT_EQ(got, r.expected);
  }
}

TEST_F(VmLogsTest, SearchesFindTheFailureNamesInTheLastLogTail) {
  // Each sample sets at most one flag, which also shows that the searches do not overlap; the
  // plain header at the end sets none.
  struct {
    string log;
    bool disabled, in_use, unsupported, powerup, host_memory, guest_memory;
  } cases[] = {
      {sample("vboxlog-power-up-failed-svm-disabled-line-vunknown.txt"), true, false, false,
       false, false, false},
      {sample("vboxlog-power-up-failed-vmx-in-vmx-root-mode-line-vunknown.txt"), false, true,
       false, false, false, false},
      {sample("vboxlog-power-up-failed-vmx-no-vmx-line-vunknown.txt"), false, false, true, false,
       false, false},
      {"00:00:01.000000 Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n", false,
       false, false, true, false, false},
      {"00:00:01.000000 VMSetError: VERR_NO_MEMORY\n", false, false, false, false, true, false},
      {"00:00:01.000000 Guest Log: EXIT_OUT_OF_MEMORY\n", false, false, false, false, false,
       true},
      {sample("vboxlog-header-windows-headless-5.1.txt"), false, false, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    // The searches read this field and not the log file, so nothing is written to disk here.
    vm_.polled.vm_log = c.log;
    EXPECT_EQ(vm_.log_shows_vtx_disabled(), c.disabled) << c.log;
    EXPECT_EQ(vm_.log_shows_vtx_in_use(), c.in_use) << c.log;
    EXPECT_EQ(vm_.log_shows_vtx_unsupported(), c.unsupported) << c.log;
    EXPECT_EQ(vm_.log_shows_powerup_failure(), c.powerup) << c.log;
    EXPECT_EQ(vm_.log_shows_host_out_of_memory(), c.host_memory) << c.log;
    EXPECT_EQ(vm_.log_shows_guest_out_of_memory(), c.guest_memory) << c.log;
  }
}

TEST_F(VmLogsTest, EachGuestMessageIsLoggedOnce) {
  write_file(vm_log_path(), sample("vboxlog-guest-log-vboxservice-6.0.x.txt"));
  string first = relay();
  EXPECT_NE(first.find("): Guest Log: 06:10:33.089339 main     "
                       "vbglR3GuestCtrlDetectPeekGetCancelSupport: Supported (#1)\n"),
            string::npos)
      << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 6);
  EXPECT_EQ(first.find("ASSERT_GUEST"), string::npos);

  EXPECT_EQ(relay(), "");  // the next poll reads the same tail

  // A line with the same time stamp as the newest reported one is not new; a later one is,
  // and a percent sign in it comes out once.
  std::ofstream(vm_log_path(), std::ios::app)
      << "00:00:14.571713 VMMDev: Guest Log: same stamp\n"
      << "00:00:15.000001 VMMDev: Guest Log: 100% done %s %d\n"
      << "00:00:16.000001 VMMDev: Guest Log: cut off without line feed";
  // The last line has no line feed yet, so the scan stops before it and its stamp is not recorded;
  // a later poll can still relay it once it is complete.
  string next = relay();
  EXPECT_EQ(next.find("same stamp"), string::npos);
  EXPECT_NE(next.find("): Guest Log: 100% done %s %d\n"), string::npos) << next;
  EXPECT_EQ(next.find("cut off"), string::npos);
  EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 1);
}

TEST_F(VmLogsTest, AnEarlierRunsGuestMessagesAreNotRelayedAgain) {
  // A restart finds the execution log of the run before; this run has started no VM yet.
  write_file(vm_log_path(), "00:00:05.000100 VMMDev: Guest Log: from the run before\n");
  // With the flag off the relay returns before it reads the log, so the old stamp 00:00:05.000100
  // is not remembered. Otherwise the new run's line at 00:00:01.000100 would count as already
  // reported.
  vm_.polled.vm_pid_known = false;
  EXPECT_EQ(relay(), "");
  vm_.polled.vm_pid_known = true;  // started: the new process's log is relayed
  write_file(vm_log_path(), "00:00:01.000100 VMMDev: Guest Log: this run\n");
  EXPECT_NE(relay().find("Guest Log: this run"), string::npos);
}

TEST_F(VmLogsTest, GuestMessageWithoutTimePrefixIsLeftOut) {
  // The first line yields none of the four numbers of a time prefix and is skipped. The second
  // yields 0, 0, 27 and 168, so a fraction shorter than six digits is accepted too.
  write_file(vm_log_path(),
             "Guest Log: no time prefix\n"
             "00:00:27.168 Guest Log: VBoxDisp[0]: VBVA enabled\n");
  string log = relay();
  EXPECT_EQ(log.find("no time prefix"), string::npos);
  EXPECT_NE(log.find("Guest Log: VBoxDisp[0]: VBVA enabled"), string::npos);
  EXPECT_EQ(relay(), "");
}

// The dump goes to standard error as it is, not as log lines: read with the stream capture.
TEST_F(VmLogsTest, HypervisorLogDumpLayoutAndExitCode) {
  write_file("home/VBoxSVC.log", "S\n");
  write_file(vm_log_path(), "E\n");
  write_file(vm_.names.vm_task_name + "/Logs/VBoxStartup.log", "U\n");
  write_file("vbox_trace.txt", "T\n");

  ::testing::internal::CaptureStderr();
  // The blank line after each of the first three texts comes from the log's own line feed plus the
  // one in the format. No exit code follows, because that part is printed only for a status other
  // than 0.
  vm_.report_hypervisor_logs(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\n    Hypervisor System Log:\n\nS\n\n    VM Execution Log:\n\nE\n\n"
            "    VM Startup Log:\n\nU\n\n    VM Trace Log:\n\nT\n");

  ::testing::internal::CaptureStderr();
  vm_.report_hypervisor_logs(false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A VM process that was killed: its status follows, also without the logs.
  pid_t child = fork();
  if (child == 0) {
    // The child must never return into the test code, so it sleeps until the signal ends it.
    for (;;) pause();
  }
  kill(child, SIGKILL);
  siginfo_t info;
  // Waiting here makes sure the child has ended before the report asks for its status. WNOWAIT
  // keeps it a zombie; without it this call would use up the status that the report needs.
  waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT);  // wait, but leave it to be collected
  vm_.polled.vm_pid = (int)child;
  ::testing::internal::CaptureStderr();
  vm_.report_hypervisor_logs(false);
  // The 9 is SIGKILL's number, as a wait status holds it for a process ended by that signal.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 9 (0x9)\n\n");
}

}  // namespace
