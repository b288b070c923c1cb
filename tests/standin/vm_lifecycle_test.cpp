// Run control, snapshots and the detached VM process.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

// Follows VM processes through start, pause, save, snapshot, stop and sudden death, and compares
// what the tool reports with what the host shows in /proc. startvm leaves a process behind that is
// no child of the test, so its end and its guest's progress are polled through pids, live values,
// log lines and shared files. Guest scenarios are written before the start, with events placed so
// that a pause or a snapshot falls between two of them. A stopped VM stays locked for a moment, so
// a later start or change waits for that or repeats the command.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

/// Field `index` (1-based, after the command name) of /proc/<pid>/stat.
std::string proc_stat_field(long pid, int index) {
  std::string stat;
  // No such process, so there is no field to return.
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return "";
  // The command name stands in parentheses and may itself hold blanks or a ')', so the last ')' is
  // the one that ends it.
  size_t p = stat.rfind(')');
  std::vector<std::string> f;
  // p + 2 skips the ")" and the blank behind it, so `rest` begins with field 3.
  std::string rest = stat.substr(p + 2), w;
  for (char ch : rest) {
    if (ch == ' ') { f.push_back(w); w.clear(); } else { w += ch; }
  }
  // The last field has no blank behind it and is added here.
  f.push_back(w);
  // With "7 (a b) S 1" the list is S, 1: index 3 gives "S" and index 4 gives "1". Fields 1 and 2
  // are not in the list, so `index` must be at least 3; one past the end gives an empty text.
  return index - 3 < (int)f.size() ? f[(size_t)(index - 3)] : "";
}

// atof() gives 0 for text that is not a number, so a value that cannot be parsed reads as time 0.
double guest_time(const SimHome& h, const std::string& vm) { return atof(h.live_value(vm, "guest_time").c_str()); }

TEST(VmLifecycle, StartsADetachedProcessThatPauseResumeAndPoweroffControl) {
  SimHome h;
  h.create_vm("vm");
  ToolResult start = h.tool({"startvm", "vm", "--type", "headless"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "Waiting for VM \"vm\" to power on...\nVM \"vm\" has been successfully started.\n");
  EXPECT_EQ(h.vm_state("vm"), "running");
  long pid = h.vm_pid("vm");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));
  // Field 4 is the parent's process id and field 6 the session id.
  EXPECT_NE(atol(proc_stat_field(pid, 4).c_str()), (long)getpid());      // not our child
  EXPECT_NE(atol(proc_stat_field(pid, 6).c_str()), (long)getsid(0));     // own session
  std::string log = h.vm_log("vm");
  for (const auto& line : split_lines(log)) {
    unsigned hh, mm, ss, us;
    char sp;
    EXPECT_EQ(sscanf(line.c_str(), "%2u:%2u:%2u.%6u%c", &hh, &mm, &ss, &us, &sp), 5) << line;
    // "hh:mm:ss.uuuuuu" takes 15 characters, so the blank must be at index 15. sscanf alone would
    // also accept shorter numbers, as its widths are upper limits.
    EXPECT_EQ(line[15], ' ') << line;
  }

  EXPECT_TRUE(contains(h.tool({"startvm", "vm"}).err, "(0x80bb0007)"));
  ToolResult locked = h.tool({"modifyvm", "vm", "--cableconnected1", "off"});
  EXPECT_TRUE(contains(locked.err, "is already locked for a session"));
  EXPECT_TRUE(contains(locked.err, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"));
  // controlvm works on the running VM, so it may change the cable that modifyvm has just been
  // refused.
  EXPECT_EQ(h.tool({"controlvm", "vm", "setlinkstate1", "off"}).status, 0);
  EXPECT_EQ(h.vm_info("vm", "cableconnected1"), "off");
  EXPECT_EQ(h.tool({"controlvm", "vm", "cpuexecutioncap", "40"}).status, 0);
  EXPECT_EQ(h.vm_info("vm", "cpuexecutioncap"), "40");

  EXPECT_EQ(h.tool({"controlvm", "vm", "pause"}).status, 0);
  EXPECT_EQ(h.vm_state("vm"), "paused");
  // Field 3 is the process state, and "T" means stopped: a pause halts the host process as well as
  // changing the reported state.
  EXPECT_TRUE(wait_until([&] { return proc_stat_field(pid, 3) == "T"; }));
  EXPECT_TRUE(contains(h.tool({"controlvm", "vm", "pause"}).err, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"));
  EXPECT_EQ(h.tool({"controlvm", "vm", "resume"}).status, 0);
  EXPECT_EQ(h.vm_state("vm"), "running");
  EXPECT_TRUE(wait_until([&] { return proc_stat_field(pid, 3) != "T"; }));

  ToolResult off = h.tool({"controlvm", "vm", "poweroff"});
  EXPECT_EQ(off.status, 0);
  // The progress line goes to the error output although the command succeeded.
  EXPECT_EQ(off.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(h.vm_state("vm"), "poweroff");
  EXPECT_TRUE(contains(h.vm_log("vm"), "Console: Machine state changed to 'PoweredOff'"));
  EXPECT_EQ(h.tool({"controlvm", "vm", "pause"}).err, "VBoxManage: error: Machine 'vm' is not currently running\n");
}

TEST(VmLifecycle, AProcessThatDiesShowsAborted) {
  SimHome h;
  h.create_vm("vm");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  long pid = h.vm_pid("vm");
  kill((pid_t)pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
  // The VM could not record an end of its own after SIGKILL, yet the tool must no longer call it
  // running.
  EXPECT_EQ(h.vm_state("vm"), "aborted");
  h.wait_unlocked("vm");
  // A new start rotates the log and writes a new process id.
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  EXPECT_NE(h.vm_pid("vm"), pid);
  EXPECT_TRUE(file_exists(h.vm_folder("vm") + "/Logs/VBox.log.1"));
}

TEST(VmLifecycle, AVmWhoseMachineFolderIsRemovedEndsItself) {
  SimHome h;
  h.create_vm("vm");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  long pid = h.vm_pid("vm");
  // No command stops the VM here; its process has to notice the missing folder by itself.
  remove_tree(h.vm_folder("vm"));
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 3.0));
}

TEST(VmLifecycle, AVmEndsWithTheProcessItWatches) {
  // VBOX_SIM_WATCH_PID: a killed test run leaves no VM behind.
  SimHome h;
  h.create_vm("vm");
  pid_t watched = fork();
  ASSERT_GE(watched, 0);
  // The child only waits to be killed. It leaves with _exit(), so it never runs the rest of the
  // tests or the exit handlers it got from the parent.
  if (watched == 0) {
    pause();
    _exit(0);
  }
  // Set just around startvm, so that the VM inherits it and the VMs of later tests do not.
  setenv("VBOX_SIM_WATCH_PID", std::to_string((long)watched).c_str(), 1);
  ToolResult start = h.tool({"startvm", "vm"});
  unsetenv("VBOX_SIM_WATCH_PID");
  ASSERT_EQ(start.status, 0) << start.err;
  long pid = h.vm_pid("vm");
  // The VM must live on while the watched process does; otherwise its end below would prove
  // nothing.
  usleep(1300000);
  EXPECT_TRUE(process_alive(pid));
  kill(watched, SIGKILL);
  // Until it is reaped, a killed child keeps its pid as a zombie and can still look alive to a
  // check by pid.
  waitpid(watched, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 3.0));
  EXPECT_EQ(h.vm_state("vm"), "aborted");
}

TEST(VmLifecycle, PausedTimeIsNotGuestTimeAndSavedStateResumes) {
  SimHome h;
  h.create_vm("vm");
  // The second event lies far beyond the length of the test, so it stays pending and next_event
  // can be checked at the end.
  h.write_home_file("guest-scenario.txt", "at 0.2 progress 0.3\nat 30 progress 0.9\n");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return h.shared_file("progress") == "0.3\n"; }));
  ASSERT_EQ(h.tool({"controlvm", "vm", "pause"}).status, 0);
  double paused_at = guest_time(h, "vm");
  usleep(1000000);
  double t0 = wall_seconds();
  ASSERT_EQ(h.tool({"controlvm", "vm", "resume"}).status, 0);
  usleep(200000);
  double after = guest_time(h, "vm");
  double running = wall_seconds() - t0;
  EXPECT_GT(after, paused_at);
  // If the pause counted, the difference would be about `running` plus 1.0, well above the limit
  // of `running` plus 0.4. On a slow machine both sides grow together.
  EXPECT_LT(after - paused_at, running + 0.4);  // the second spent paused is not counted

  ASSERT_EQ(h.tool({"controlvm", "vm", "savestate"}).status, 0);
  EXPECT_EQ(h.vm_state("vm"), "saved");
  // Guest time can also be read while the VM is saved; the restored guest has to go on from this
  // value.
  double saved = guest_time(h, "vm");
  h.wait_unlocked("vm");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  EXPECT_EQ(h.vm_state("vm"), "running");
  EXPECT_TRUE(wait_until([&] { return guest_time(h, "vm") > saved + 0.1; }));
  EXPECT_GE(guest_time(h, "vm"), saved);
  // Events count from 0, so 1 is the event at 30 s.
  EXPECT_EQ(h.live_value("vm", "next_event"), "1");  // the 0.2 s event is not run again
  EXPECT_TRUE(contains(h.vm_log("vm"), "Console: Machine state changed to 'Restoring'"));
}

TEST(VmLifecycle, SnapshotTreeWithCurrentMarkAndRestoredGuestProgress) {
  SimHome h;
  h.create_vm("vm");
  ToolResult none = h.tool({"snapshot", "vm", "list"});
  EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
  h.write_home_file("guest-scenario.txt", "at 0.1 progress 0.25\nat 0.8 progress 0.75\n");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return h.shared_file("progress") == "0.25\n"; }));
  // The pause has to come between the events at 0.1 and 0.8, so that the snapshot holds progress
  // 0.25 with the second event still ahead.
  ASSERT_EQ(h.tool({"controlvm", "vm", "pause"}).status, 0);
  ToolResult a = h.tool({"snapshot", "vm", "take", "cirro_600"});
  EXPECT_TRUE(contains(a.out, "Snapshot taken. UUID: "));
  EXPECT_TRUE(contains(a.err, "100%"));
  // "UUID: " has 6 characters and a UUID in text form has 36.
  std::string a_uuid = a.out.substr(a.out.find("UUID: ") + 6, 36);
  ASSERT_EQ(h.tool({"controlvm", "vm", "resume"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return h.shared_file("progress") == "0.75\n"; }));
  ToolResult b = h.tool({"snapshot", "vm", "take", "cirro_1200"});
  std::string b_uuid = b.out.substr(b.out.find("UUID: ") + 6, 36);
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
  h.wait_unlocked("vm");
  // Changed after both snapshots, so the restore below has a setting to bring back.
  ASSERT_EQ(h.tool({"modifyvm", "vm", "--memory", "512"}).status, 0);

  // Back to the first snapshot: a saved machine whose guest goes on from progress 0.25.
  EXPECT_TRUE(contains(h.tool({"snapshot", "vm", "restore", "cirro_600"}).out,
                       "Restoring snapshot 'cirro_600' (" + a_uuid + ")"));
  EXPECT_EQ(h.vm_state("vm"), "saved");
  EXPECT_EQ(h.vm_info("vm", "memory"), "128");  // the snapshot's settings come back
  // Taken right after the restore, so it becomes a second child of cirro_600, beside cirro_1200,
  // and the current snapshot.
  ToolResult c = h.tool({"snapshot", "vm", "take", "cirro_1800"});
  std::string c_uuid = c.out.substr(c.out.find("UUID: ") + 6, 36);
  EXPECT_EQ(h.tool({"snapshot", "vm", "list"}).out,
            "   Name: cirro_600 (UUID: " + a_uuid + ")\n"
            "      Name: cirro_1200 (UUID: " + b_uuid + ")\n"
            "      Name: cirro_1800 (UUID: " + c_uuid + ") *\n");
  ToolResult mr = h.tool({"snapshot", "vm", "list", "--machinereadable"});
  // The number in the key is the place among the parent's children: cirro_1800 is the second one
  // below the first snapshot.
  EXPECT_TRUE(contains(mr.out, "SnapshotName-2=\"cirro_1800\"\n"));
  EXPECT_TRUE(contains(mr.out, "CurrentSnapshotNode=\"SnapshotName-2\"\n"));
  // A snapshot with two children cannot be deleted. Once cirro_1200 is gone one child is left, so
  // the same command succeeds, and cirro_1800 moves up to the top level.
  EXPECT_TRUE(contains(h.tool({"snapshot", "vm", "delete", a_uuid}).err, "(0x80bb0007)"));
  EXPECT_EQ(h.tool({"snapshot", "vm", "delete", b_uuid}).status, 0);
  EXPECT_EQ(h.tool({"snapshot", "vm", "delete", a_uuid}).status, 0);
  EXPECT_EQ(h.tool({"snapshot", "vm", "list"}).out, "   Name: cirro_1800 (UUID: " + c_uuid + ") *\n");
  EXPECT_TRUE(contains(h.tool({"snapshot", "vm", "delete", a_uuid}).err, "VBOX_E_OBJECT_NOT_FOUND"));

  ASSERT_EQ(h.tool({"snapshot", "vm", "restorecurrent"}).status, 0);
  // The file still holds 0.75 from the earlier run, which would satisfy the wait below before the
  // guest had done anything.
  write_file_atomic(h.slot() + "/shared/progress", "");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  EXPECT_EQ(h.live_value("vm", "progress"), "0.25");
  EXPECT_TRUE(wait_until([&] { return h.shared_file("progress") == "0.75\n"; }));
  // The VM is running now, and a snapshot can only be restored while it is not.
  EXPECT_TRUE(contains(h.tool({"snapshot", "vm", "restorecurrent"}).err, "(0x80bb0002)"));
}

// A guest's write that the host refuses (a full or read-only slot) is tried again until it
// lands, and the guest's later events wait for it: a completion is never lost to a passing
// fault of the host.
TEST(VmLifecycle, AGuestWriteTheHostRefusesIsTriedAgainUntilItLands) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("guest-scenario.txt", "at 0.2 complete 0 0\nat 0.3 guestlog after it\n");
  // The shared folder is not a folder for a while: no write into it can succeed.
  const std::string shared = h.slot() + "/shared";
  // rmdir() takes only an empty folder, so this happens before the start, when the guest has
  // written nothing yet.
  ASSERT_EQ(rmdir(shared.c_str()), 0);
  write_file_atomic(shared, "in the way");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  EXPECT_TRUE(wait_until([&] {
    return contains(h.vm_log("vm"), "cannot write 'completion' to the shared folder");
  }));
  // The log line was due at 0.3; this gives it time to appear if the later events did not wait.
  usleep(500000);
  EXPECT_FALSE(contains(h.vm_log("vm"), "after it")) << "the later events wait for the write";
  ASSERT_EQ(unlink(shared.c_str()), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // The scenario has no "file completion" line, so the result goes to a file named "completion".
  EXPECT_TRUE(wait_until([&] { return h.shared_file("completion") == "0\n0\n"; }));
  EXPECT_TRUE(wait_until([&] { return contains(h.vm_log("vm"), "after it"); }));
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
}

// A bandwidth group limits only the adapter attached to it, and cannot be removed while one is.
TEST(VmLifecycle, OnlyTheGroupTheAdapterIsAttachedToLimitsItsTraffic) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("guest-scenario.txt", "net_rate 1000 50000\n");
  ASSERT_EQ(h.tool({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1K"})
                .status,
            0);
  // Takes the number behind c=" in the statistics; atof() stops at the closing quote. Without a
  // counter it gives -1, so a wait for a larger value keeps waiting.
  auto received = [&] {
    ToolResult r = h.tool({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    size_t p = r.out.find("c=\"");
    return p == std::string::npos ? -1.0 : atof(r.out.c_str() + p + 3);
  };
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  // At 50000 bytes a second this takes under half a second, while 1 KiB a second would need about
  // 20.
  EXPECT_TRUE(wait_until([&] { return received() > 20000; })) << "a group alone limits nothing";
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);

  // (the session stays locked for a moment after a stop)
  ASSERT_TRUE(wait_until(
      [&] { return h.tool({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).status == 0; }));
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);  // boots afresh: the counters start at 0
  usleep(1500000);
  // About 1.5 s give some 1500 bytes with the limit and some 75000 without it, so 10000 tells the
  // two apart even with some delay.
  EXPECT_LT(received(), 10000) << "1 KiB a second, where 50000 bytes were asked for";
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);

  ToolResult in_use;
  // Right after the stop the answer can be the lock error, which hides the one under test. The
  // command is repeated until another answer comes, and `in_use` keeps that last result.
  ASSERT_TRUE(wait_until([&] {
    in_use = h.tool({"bandwidthctl", "vm", "remove", "vm_net"});
    return !contains(in_use.err, "(0x80bb0007)");
  }));
  EXPECT_EQ(in_use.status, 1);
  EXPECT_TRUE(contains(in_use.err, "The bandwidth group 'vm_net' is still in use")) << in_use.err;
  EXPECT_TRUE(contains(in_use.err, "VBOX_E_OBJECT_IN_USE (0x80bb000c)")) << in_use.err;
  // Once the adapter is detached from the group, the same remove succeeds.
  ASSERT_EQ(h.tool({"modifyvm", "vm", "--nicbandwidthgroup1", "none"}).status, 0);
  EXPECT_EQ(h.tool({"bandwidthctl", "vm", "remove", "vm_net"}).status, 0);
}

TEST(VmLifecycle, StatisticsGrowWithNetworkTrafficWhileTheCableIsConnected) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("guest-scenario.txt", "net_rate 1000 50000\nat 0.1 net 7 0\n");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  auto received = [&] {
    ToolResult r = h.tool({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    size_t p = r.out.find("c=\"");
    return p == std::string::npos ? -1.0 : atof(r.out.c_str() + p + 3);
  };
  ToolResult sent = h.tool({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
  EXPECT_TRUE(contains(sent.out, "name=\"/Devices/e1000#0/TransmitBytes\"/>"));
  // The pattern must filter: a query for one counter may not return the other.
  EXPECT_FALSE(contains(sent.out, "ReceiveBytes"));
  double r1 = received();
  // Compared with an earlier reading, so bytes received before this point do not count as growth.
  EXPECT_TRUE(wait_until([&] { return received() > r1 + 5000; }));
  ASSERT_EQ(h.tool({"controlvm", "vm", "setlinkstate1", "off"}).status, 0);
  // The VM rereads its settings once a second; then the counters stand still.
  EXPECT_TRUE(wait_until([&] {
    // Two readings 0.3 s apart would differ by some 15000 bytes at the scenario's rate; equal ones
    // mean that the traffic has stopped.
    double before = received();
    usleep(300000);
    return received() == before;
  }));
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
  // This message ends with a full stop, unlike the one controlvm gives for a machine that is not
  // running.
  EXPECT_EQ(h.tool({"debugvm", "vm", "statistics"}).err,
            "VBoxManage: error: Machine 'vm' is not currently running.\n");
}

}  // namespace
}  // namespace vboxsim
