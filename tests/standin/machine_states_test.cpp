// VirtualBox's machine states: the transitional ones a concurrent showvminfo sees, guru
// meditation, aborted-saved and the session lock that outlasts a stop.
#include "sim/vbox/machine_states.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

// Checks which machine state a VM reports while an operation runs, after it, and after a crash or
// a stop. Rules in the home's vbox-sim-faults.txt stretch or force a state so that polling can
// catch it, while the operation itself runs in a thread or a background tool. prepare() brings a
// VM to its starting state, and the rule under test is written after that so the preparation runs
// without it. The last tests work around the session lock, which stays for a short time once the
// VM has stopped, so they either act inside that time or call wait_unlocked first.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(MachineStates, TheTableHasEveryStateOfVirtualBoxInItsOrder) {
  // One string with a line per state lets a single comparison catch a missing, extra, misspelt or
  // misplaced name.
  std::string names;
  for (const auto& s : machine_state_names()) names += std::string(s.short_name) + "\n";
  EXPECT_EQ(names, sample("showvminfo-machinereadable-vmstate-names-fromsource.txt"));
  EXPECT_TRUE(state_has_process("gurumeditation"));
  EXPECT_TRUE(state_has_process("onlinesnapshotting"));
  EXPECT_FALSE(state_has_process("aborted-saved"));
  EXPECT_FALSE(state_has_process("restoringsnapshot"));
  // A name that is not in the table answers false, the same as a state without a process.
  EXPECT_FALSE(state_has_process("nonsense"));
}

/// Brings the VM "vm" into `from`: "poweroff", "running", "paused" or "saved"; with a snapshot
/// "s" first when asked.
void prepare(const SimHome& h, const std::string& from, bool with_snapshot) {
  h.create_vm("vm");
  if (with_snapshot) {
    // A failed ASSERT leaves prepare() and not the test that called it; the caller then goes on
    // with the VM as far as it got. The snapshot is taken before any start, so "s" is a snapshot
    // of a powered-off machine.
    ASSERT_EQ(h.tool({"snapshot", "vm", "take", "s"}).status, 0);
  }
  // "running" has no branch of its own: it is what remains after startvm when neither block below
  // applies.
  if (from == "poweroff") return;
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  if (from == "paused") {
    ASSERT_EQ(h.tool({"controlvm", "vm", "pause"}).status, 0);
  }
  if (from == "saved") {
    ASSERT_EQ(h.tool({"controlvm", "vm", "savestate"}).status, 0);
    // Without this wait a caller's startvm could meet the lock that is still held after the
    // savestate.
    h.wait_unlocked("vm");
  }
}

// `from` and `with_snapshot` go to prepare(), `op` is the argument vector for the tool, `during`
// is both the state to stretch and the one to poll for, and `after` is compared once `op` has
// returned.
struct TransitionCase {
  const char* from;
  bool with_snapshot;
  std::vector<std::string> op;
  const char* during;
  const char* after;
};

/// Runs each operation with its transitional state stretched to 1.2 s while another caller
/// polls showvminfo.
void expect_transitions(const std::vector<TransitionCase>& cases) {
  for (const auto& c : cases) {
    SimHome h;
    prepare(h, c.from, c.with_snapshot);
    // Gives a line such as "stretch saving 1.2".
    h.write_home_file("vbox-sim-faults.txt", std::string("stretch ") + c.during + " 1.2\n");
    ToolResult r;
    double t0 = wall_seconds();
    // h.tool() blocks until the operation is over, so it runs beside the polling. `r` is written
    // in the thread and may be read only after the join.
    std::thread op([&] { r = h.tool(c.op); });
    // The result is stored, not asserted: leaving the function before join() would destroy a
    // joinable thread, which ends the whole test program. The limit of 3 leaves room for the 1.2
    // of the stretch.
    bool seen = wait_until([&] { return h.vm_state("vm") == c.during; }, 3);
    op.join();
    EXPECT_TRUE(seen) << c.during;
    // t0 was taken before the thread began, so a shorter time would mean that the tool returned
    // before the stretched state was over.
    EXPECT_GE(wall_seconds() - t0, 1.2) << c.during;
    EXPECT_EQ(r.status, 0) << c.during << ": " << r.err;
    EXPECT_EQ(h.vm_state("vm"), c.after) << c.during;
  }
}

TEST(MachineStates, SnapshotStatesLastTheirStretchAndAreSeenMeanwhile) {
  // The same `take` shows a different state depending on where the VM stands and on --live, and
  // each row ends in the state it began in. The rows that delete or restore "s" set the flag that
  // makes prepare() take it.
  expect_transitions({
      {"running", false, {"snapshot", "vm", "take", "t"}, "onlinesnapshotting", "running"},
      {"running", false, {"snapshot", "vm", "take", "t", "--live"}, "livesnapshotting", "running"},
      {"paused", false, {"snapshot", "vm", "take", "t"}, "onlinesnapshotting", "paused"},
      {"poweroff", false, {"snapshot", "vm", "take", "t"}, "snapshotting", "poweroff"},
      {"running", true, {"snapshot", "vm", "delete", "s"}, "deletingsnapshotlive", "running"},
      {"paused", true, {"snapshot", "vm", "delete", "s"}, "deletingsnapshotlivepaused", "paused"},
      {"poweroff", true, {"snapshot", "vm", "delete", "s"}, "deletingsnapshot", "poweroff"},
      {"poweroff", true, {"snapshot", "vm", "restore", "s"}, "restoringsnapshot", "poweroff"},
  });
}

TEST(MachineStates, RunControlStatesLastTheirStretchAndAreSeenMeanwhile) {
  // startvm appears twice on purpose: from "poweroff" it passes through "starting", from "saved"
  // through "restoring".
  expect_transitions({
      {"running", false, {"controlvm", "vm", "savestate"}, "saving", "saved"},
      {"running", false, {"controlvm", "vm", "poweroff"}, "stopping", "poweroff"},
      {"poweroff", false, {"startvm", "vm"}, "starting", "running"},
      {"saved", false, {"startvm", "vm"}, "restoring", "running"},
  });
}

TEST(MachineStates, AnOperationGoesOnWhenTheCallThatShowsItsStateIsKilled) {
  // A TransitionCase without the snapshot flag, as no operation here needs an earlier snapshot.
  struct Case {
    const char* from;
    std::vector<std::string> op;
    const char* during;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"running", {"snapshot", "vm", "take", "t"}, "onlinesnapshotting", "running"},
      {"poweroff", {"snapshot", "vm", "take", "t"}, "snapshotting", "poweroff"},
      {"running", {"controlvm", "vm", "poweroff"}, "stopping", "poweroff"},
      {"running", {"controlvm", "vm", "savestate"}, "saving", "saved"},
      {"poweroff", {"startvm", "vm"}, "starting", "running"},
  };
  for (const auto& c : cases) {
    SimHome h;
    prepare(h, c.from, false);
    h.write_home_file("vbox-sim-faults.txt", std::string("stretch ") + c.during + " 1\n");
    {
      // `op` lives only in this block, so it is destroyed, and the tool killed, while the
      // stretched state should still be on; a failed ASSERT destroys it too.
      BackgroundTool op(h, c.op);
      ASSERT_TRUE(wait_until([&] { return h.vm_state("vm") == c.during; }, 3)) << c.during;
    }  // killed here
    // The tool is gone by now, so something else has to bring the operation to its end.
    EXPECT_TRUE(wait_until([&] { return h.vm_state("vm") == c.after; }, 5)) << c.during;
    // The search matches both "snapshotting" and "onlinesnapshotting". The blank behind "t" makes
    // sure that the name ends there.
    if (std::string(c.during).find("snapshotting") != std::string::npos) {
      EXPECT_TRUE(contains(h.tool({"snapshot", "vm", "list"}).out, "Name: t ")) << c.during;
    }
    if (std::string(c.after) == "running") {
      // The guest runs again (a snapshot had paused it).
      double t = atof(h.live_value("vm", "guest_time").c_str());
      EXPECT_TRUE(wait_until([&] { return atof(h.live_value("vm", "guest_time").c_str()) > t + 0.1; })) << c.during;
    }
  }
}

TEST(MachineStates, AnyStateCanBeShownAndIsNamedInBothForms) {
  SimHome h;
  h.create_vm("vm");
  // The forced state serves the next two queries, here vm_state and showvminfo, and the third one
  // shows the real state again. One more query in between would use up a turn and break the last
  // check.
  h.write_home_file("vbox-sim-faults.txt", "show_state 2 teleportingin\n");
  EXPECT_EQ(h.vm_state("vm"), "teleportingin");
  EXPECT_TRUE(contains(h.tool({"showvminfo", "vm"}).out, "State:                       teleporting (incoming) (since "));
  EXPECT_EQ(h.vm_state("vm"), "poweroff");
}

TEST(MachineStates, GuruMeditationKeepsTheProcessAndTheLockUntilAPowerOff) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("vbox-sim-faults.txt", "guru_at 0.3\n");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return h.vm_state("vm") == "gurumeditation"; }));
  long pid = h.vm_pid("vm");
  // Read after the state was seen, when guest time should already stand still. The exact
  // comparison of doubles below works because an unchanged text is parsed twice.
  double stuck_at = atof(h.live_value("vm", "guest_time").c_str());
  usleep(300000);
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(atof(h.live_value("vm", "guest_time").c_str()), stuck_at);  // no guest time passes
  EXPECT_TRUE(contains(h.vm_log("vm"), "!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)\n"));
  EXPECT_TRUE(contains(h.vm_log("vm"), "Console: Machine state changed to 'GuruMeditation'\n"));
  EXPECT_TRUE(contains(h.tool({"list", "runningvms"}).out, "\"vm\""));
  EXPECT_TRUE(contains(h.tool({"showvminfo", "vm"}).out, "guru meditation (since "));
  // The process still holds the session, so both changing the settings and unregistering are
  // refused with the lock error.
  ToolResult locked = h.tool({"modifyvm", "vm", "--memory", "512"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(contains(locked.err, "is already locked for a session (or being unlocked)"));
  EXPECT_TRUE(contains(locked.err, "(0x80bb0007)"));
  EXPECT_TRUE(contains(h.tool({"unregistervm", "vm"}).err, "(0x80bb0007)"));
  for (const char* refused : {"pause", "resume", "savestate", "acpipowerbutton"}) {
    ToolResult r = h.tool({"controlvm", "vm", refused});
    EXPECT_EQ(r.status, 1) << refused;
    EXPECT_TRUE(contains(r.err, "VBOX_E_INVALID_VM_STATE (0x80bb0002)")) << refused << r.err;
    // A refusal must also leave the VM as it was, so the state is read again after each command.
    EXPECT_EQ(h.vm_state("vm"), "gurumeditation") << refused;
  }
  // The message uses the long form of the state name, where showvminfo's machine-readable form has
  // "gurumeditation".
  EXPECT_TRUE(contains(h.tool({"controlvm", "vm", "pause"}).err,
                       "Invalid machine state: GuruMeditation (must be Running, Teleporting or LiveSnapshotting)"));
  EXPECT_TRUE(process_alive(pid));
  ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
  // Checked without a wait: poweroff is expected to return only after the process has ended.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(h.vm_state("vm"), "poweroff");
}

TEST(MachineStates, AVmThatDiesWhileRestoringIsAbortedSavedOnlyInVirtualBox7) {
  for (const char* version : {"6.1.38r153438", "7.0.10r158379"}) {
    // The first character decides: '6' of "6.1.38r153438" gives false, '7' of "7.0.10r158379"
    // gives true.
    bool seven = version[0] == '7';
    SimHome h;
    // Set before the VM is created, so creating, starting and saving it already happen under this
    // version.
    h.write_home_file("vbox-sim-faults.txt", std::string("version ") + version + "\n");
    prepare(h, "saved", false);
    // Kept from before the crash, because version 6 reports an empty VMStateFile afterwards and
    // the path could not be asked for any more.
    std::string saved_file = h.vm_info("vm", "VMStateFile");
    ASSERT_FALSE(saved_file.empty());
    // The rules file is written anew, so the version line has to be repeated beside restore_crash.
    h.write_home_file("vbox-sim-faults.txt", std::string("version ") + version + "\nrestore_crash\n");
    ToolResult r = h.tool({"startvm", "vm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "has terminated unexpectedly during startup with exit code 1 (0x1)\n")) << r.err;
    EXPECT_EQ(h.vm_state("vm"), seven ? "aborted-saved" : "aborted") << version;
    // Under 7 both the setting and the file survive the failed restore; under 6 both are gone.
    EXPECT_EQ(h.vm_info("vm", "VMStateFile"), seven ? saved_file : "") << version;
    EXPECT_EQ(file_exists(saved_file), seven) << version;
    // A new start goes on from the saved state that VirtualBox 7 kept.
    h.write_home_file("vbox-sim-faults.txt", std::string("version ") + version + "\n");
    h.wait_unlocked("vm");
    ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
    // Under 6 nothing is left to restore, so the new start is a plain boot and its log must lack
    // this line.
    EXPECT_EQ(contains(h.vm_log("vm"), "Console: Machine state changed to 'Restoring'"), seven) << version;
  }
}

TEST(MachineStates, TheSessionLockOutlastsAStopAndADeathByTheReleaseDelay) {
  // `rules` becomes the whole faults file, and an empty text leaves the release delay at its
  // default. `locked_at_once` tells whether a command right after the stop should still meet the
  // lock.
  struct Case {
    const char* rules;
    const char* stop;  // "poweroff", "savestate", "kill" or "guest"
    bool locked_at_once;
  };
  const std::vector<Case> cases = {
      {"", "poweroff", true},         {"", "savestate", true},
      {"", "kill", true},             {"", "guest", true},
      {"lock_release 0\n", "poweroff", false}, {"lock_release 1500\n", "poweroff", true},
  };
  for (const auto& c : cases) {
    SimHome h;
    h.create_vm("vm");
    h.write_home_file("vbox-sim-faults.txt", c.rules);
    if (std::string(c.stop) == "guest") h.write_home_file("guest-scenario.txt", "at 0.2 poweroff\n");
    ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
    long pid = h.vm_pid("vm");
    std::string stop = c.stop;
    if (stop == "kill") {
      // SIGKILL cannot be caught, so the VM has no chance to take part in giving up its lock.
      kill((pid_t)pid, SIGKILL);
      ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
    } else if (stop == "guest") {
      ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
    } else {
      ASSERT_EQ(h.tool({"controlvm", "vm", stop}).status, 0);
    }
    // Taken once the stop has been seen, so it can lie a little after the real end of the VM.
    double stopped = wall_seconds();
    // On a loaded machine one run can outlast the delay: a refusal is checked only for a
    // command that ended well inside it.
    auto in_time = [&] { return wall_seconds() - stopped < 0.25; };
    bool unregistered = false;
    ToolResult m = h.tool({"modifyvm", "vm", "--memory", "512"});
    if (c.locked_at_once && in_time()) {
      EXPECT_EQ(m.status, 1) << c.rules << c.stop;
      // The sample holds NAME in place of the machine's name; with those 4 characters replaced the
      // whole message can be compared.
      EXPECT_EQ(m.err, [&] {
        std::string t = sample("modifyvm-error-locked-right-after-poweroff-fromsource.txt");
        return t.replace(t.find("NAME"), 4, "vm");
      }()) << c.stop;
      const std::vector<std::vector<std::string>> refused = {
          {"storagectl", "vm", "--name", "x", "--add", "sata"}, {"unregistervm", "vm"}, {"startvm", "vm"}};
      for (const auto& args : refused) {
        ToolResult r = h.tool(args);
        // in_time() is asked after the command has returned. A later end proves nothing, since the
        // lock may have gone while the command ran.
        if (in_time()) {
          EXPECT_TRUE(contains(r.err, "(0x80bb0007)")) << args[0] << ": " << r.err;
        }
        if (r.status != 0) continue;
        // Too late: the command went through once the lock was gone.
        if (args[0] == "unregistervm") unregistered = true;
        if (args[0] == "startvm") {
          // A VM started by the late command would hold the lock again, and the modifyvm at the
          // end could not go through.
          ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
        }
        break;
      }
    }
    // The late unregistervm has removed the machine, so there is nothing left for the last
    // modifyvm to change.
    if (unregistered) continue;
    if (!c.locked_at_once) {
      EXPECT_EQ(m.status, 0) << m.err;
    }
    h.wait_unlocked("vm");
    // The lock must also go away: after the wait the same kind of command succeeds.
    EXPECT_EQ(h.tool({"modifyvm", "vm", "--memory", "256"}).status, 0) << c.rules << c.stop;
  }
}

}  // namespace
}  // namespace vboxsim
