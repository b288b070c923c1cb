#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

// With this answer is_vm_registered gives ERR_NOT_FOUND, the one failure after which run_vm may go
// on to register or create a VM.
const char kNotFound[] =
    "VBoxManage: error: Could not find a registered machine named 'cirro_0123456789abcdef'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n";
// Makes is_disk_registered answer no, so that register_or_create goes straight to the creation
// without remove_stale_vm.
const char kUnknownDisk[] =
    "VBoxManage: error: Could not find file for the medium '/slot/vm_image.vdi' "
    "(VERR_FILE_NOT_FOUND)\n"
    "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap\n";

// The result of the read is dropped, so a failed read is not reported here; a test that needs the
// file to be absent asks access() instead.
string file_text(const string& path) {
  string text;
  read_file_to_string(path.c_str(), text);
  return text;
}

// There is no CurrentSnapshotName line, so with this answer alone a restore depends on the
// argument of run_vm. A test that wants a snapshot appends the line itself.
string registered(const string& state) {
  return "name=\"cirro_0123456789abcdef\"\nVMState=\"" + state + "\"\n";
}

// The first word of each command (the subcommand), in order.
vector<string> subcommands(const RULE_RUNNER& runner) {
  vector<string> out;
  // A command without a space is kept whole: find gives npos, and substr then takes everything.
  for (const string& c : runner.calls) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

// The record must be the task name plus a newline, because creation_recorded compares the whole
// text. Without it a registered VM would count as half made, and run_vm would remove it before
// doing anything else.
class RunVmTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    write_file(vm_log_path(), "00:00:01.000001 Process ID: 4321\n");
    // The task's VM was made whole by an earlier run.
    write_file("vbox_vm_created.txt", vm_.names.vm_task_name + "\n");
  }
};

TEST_F(RunVmTest, FreshTaskInRegisterOnlyModeCreatesTheVmAndStartsNothing) {
  vm_.register_only = true;
  runner_.on("showvminfo", kNotFound).on("showhdinfo", kUnknownDisk);

  // ERR_FOPEN is the normal end in register-only mode: run_vm returns it after the VM was created,
  // before any polling, restoring or starting.
  EXPECT_EQ(vm_.run_vm(false), ERR_FOPEN);
  EXPECT_TRUE(runner_.ran("createvm --name cirro_0123456789abcdef"));
  EXPECT_FALSE(runner_.ran("startvm"));
  EXPECT_FALSE(runner_.ran("unregistervm"));  // no stale VM to remove
}

TEST_F(RunVmTest, RegisteredVmLeftRunningIsPoweredOffRestoredAndStarted) {
  runner_.on("showvminfo", vector<string>{registered("running"), registered("poweroff")});
  runner_.on("restorecurrent", "Restoring snapshot 'cirro_600' (1)\n");

  EXPECT_EQ(vm_.run_vm(true), 0);
  // The registration check's answer is the state the start-up goes on from: it is not asked
  // twice in a row.
  EXPECT_EQ(subcommands(runner_),
            (vector<string>{"showvminfo", "controlvm", "showvminfo", "snapshot", "startvm"}));
  EXPECT_TRUE(runner_.ran("controlvm cirro_0123456789abcdef poweroff"));
  EXPECT_TRUE(runner_.ran("snapshot cirro_0123456789abcdef restorecurrent"));
  EXPECT_EQ(vm_.polled.vm_pid, 4321);
}

TEST_F(RunVmTest, ASnapshotTheVmHoldsIsRestoredWhateverTheCheckpointFileSays) {
  // Killed between taking the snapshot and rewriting the checkpoint file: the file still says
  // nothing was done, but the VM's current snapshot holds the work.
  runner_.on("showvminfo", registered("poweroff") + "CurrentSnapshotName=\"cirro_1800\"\n");
  runner_.on("restorecurrent", "Restoring snapshot 'cirro_1800' (1)\n");

  // The argument is false, so only the snapshot name found by the poll can lead to the restore.
  EXPECT_EQ(vm_.run_vm(false), 0);
  EXPECT_EQ(vm_.polled.current_snapshot_name, "cirro_1800");
  EXPECT_TRUE(runner_.ran("snapshot cirro_0123456789abcdef restorecurrent"));
}

// Three runs share one slot and one vm_, and each starts from the files the run before it left.
// Their order therefore matters.
TEST_F(RunVmTest, CreationIsAllOrNothing) {
  // A fresh task: the VM counts as made once its last step succeeded.
  unlink("vbox_vm_created.txt");
  // The VM is unknown when run_vm first asks and powered off once it has been made.
  runner_.on("showvminfo", vector<string>{kNotFound, registered("poweroff")});
  runner_.on("showhdinfo", kUnknownDisk);
  EXPECT_EQ(vm_.run_vm(false), 0);
  EXPECT_EQ(file_text("vbox_vm_created.txt"), vm_.names.vm_task_name + "\n");

  // A failed step: what was made is removed (the disk image kept) and nothing is recorded.
  RULE_RUNNER failing;
  // A fresh runner starts with no recorded commands, so the checks below see this run only.
  env_.use_runner(failing);
  failing.on("showvminfo", vector<string>{kNotFound, registered("poweroff")});
  failing.on("showhdinfo", kUnknownDisk).on("storageattach", vbox_error());
  failing.on("snapshot", "This machine does not have any snapshots\n");
  // The code of the failed step comes back, not a result of the clean-up. The cast is needed
  // because 0x80bb0004 does not fit a positive int.
  EXPECT_EQ(vm_.run_vm(false), (int)0x80bb0004u);
  EXPECT_FALSE(failing.ran("startvm"));
  EXPECT_TRUE(failing.ran("unregistervm cirro_0123456789abcdef --delete"));
  EXPECT_TRUE(failing.ran("closemedium disk " + slot_ + "/vm_image.vdi"));
  EXPECT_TRUE(failing.matching("--delete").size() == 1u);  // the VM's own files only
  // The first run had left a record; create_vm_whole deletes it before the creation and writes it
  // again only after success, so a failure leaves none.
  EXPECT_EQ(access("vbox_vm_created.txt", F_OK), -1);

  // The next run finds that half-made VM registered: removed, then made again.
  RULE_RUNNER next;
  env_.use_runner(next);
  // This answer never changes to "not found", yet the VM is made again: after the removal
  // remove_vm_left_half_made returns ERR_NOT_FOUND itself and does not ask a second time.
  next.on("showvminfo", registered("poweroff"));
  next.on("showhdinfo", kUnknownDisk);
  next.on("snapshot", "This machine does not have any snapshots\n");
  // A restore is asked for, but `created` is true by then and cancels it.
  EXPECT_EQ(vm_.run_vm(true), 0);
  vector<string> calls = next.calls;
  auto removal = std::find(calls.begin(), calls.end(), "unregistervm cirro_0123456789abcdef --delete");
  // Finding "createvm" at position 0 is a prefix test, since the rest of the command is of no
  // interest here.
  auto creation = std::find_if(calls.begin(), calls.end(),
                               [](const string& c) { return c.rfind("createvm", 0) == 0; });
  // Both commands must exist before their positions are compared; an end iterator would make the
  // order check meaningless.
  ASSERT_NE(removal, calls.end());
  ASSERT_NE(creation, calls.end());
  EXPECT_LT(removal, creation);
  EXPECT_FALSE(next.ran("restorecurrent"));  // a new VM has no snapshot to restore
  EXPECT_EQ(file_text("vbox_vm_created.txt"), vm_.names.vm_task_name + "\n");
}

TEST_F(RunVmTest, AVmLeftInGuruMeditationIsPoweredOffBeforeTheStart) {
  // Its process holds the session: a start without the power-off would meet the lock.
  runner_.on("showvminfo", vector<string>{registered("gurumeditation"), registered("gurumeditation"),
                                          registered("poweroff")});
  // This state does not count as online, so the power-off depends on return_to_snapshot comparing
  // the state name as well.
  EXPECT_EQ(vm_.run_vm(false), 0);
  auto calls = runner_.calls;
  auto poweroff = std::find(calls.begin(), calls.end(), "controlvm cirro_0123456789abcdef poweroff");
  ASSERT_NE(poweroff, calls.end());
  EXPECT_EQ(calls.back(), "startvm cirro_0123456789abcdef --type headless");
}

TEST_F(RunVmTest, ExistingConfigurationIsRegisteredNotCreated) {
  // The settings file makes has_machine_configuration true, and the record from SetUp keeps the VM
  // from being taken for half made.
  write_file(vm_.names.vm_task_name + "/" + vm_.names.vm_task_name + ".vbox", "<VirtualBox/>\n");
  runner_.on("showvminfo", vector<string>{kNotFound, registered("poweroff")});

  EXPECT_EQ(vm_.run_vm(false), 0);
  // No showhdinfo appears, because the settings file is tried before the disk is looked up.
  EXPECT_EQ(subcommands(runner_),
            (vector<string>{"showvminfo", "registervm", "showvminfo", "startvm"}));
}

TEST_F(RunVmTest, KnownDiskMeansAStaleVmIsRemovedBeforeCreating) {
  runner_.on("showvminfo", vector<string>{kNotFound, registered("poweroff")});
  // The stale VM is removed by the UUID in this answer, as its name may differ from the task's.
  runner_.on("showhdinfo", "In use by VMs:  old (UUID: 11111111-2222-3333-4444-555555555555)\n");
  runner_.on("snapshot", "This machine does not have any snapshots\n");

  EXPECT_EQ(vm_.run_vm(false), 0);
  vector<string> calls = runner_.calls;
  auto removal = std::find(calls.begin(), calls.end(),
                           "unregistervm 11111111-2222-3333-4444-555555555555 --delete");
  auto creation = std::find_if(calls.begin(), calls.end(),
                               [](const string& c) { return c.rfind("createvm", 0) == 0; });
  ASSERT_NE(removal, calls.end());
  ASSERT_NE(creation, calls.end());
  EXPECT_LT(removal, creation);
  // run_vm sets vm_name back to the task's name, so the later commands address the new VM and not
  // the removed one.
  EXPECT_EQ(vm_.names.vm_name, vm_.names.vm_task_name);
  EXPECT_EQ(calls.back(), "startvm cirro_0123456789abcdef --type headless");
}

TEST_F(RunVmTest, FailuresEndTheSequenceWithTheirOwnResults) {
  struct {
    const char* name;
    const char* failing;    // command text answered with an error
    bool stop;              // the client asked to stop (quit, abort, heartbeat lost) by then
    int result;
  } cases[] = {
      {"registration", "registervm", false, (int)0x80bb0004u},
      {"restore", "restorecurrent", false, (int)0x80bb0004u},
      {"the client asks to stop before the start", nullptr, true, ERR_VBOX_STOP_REQUESTED},
  };
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    env_.use_runner(runner);
    write_file(vm_.names.vm_task_name + "/" + vm_.names.vm_task_name + ".vbox", "<VirtualBox/>\n");
    // The failing rule is added first and has to win over the later success rule for the same
    // text: the restore case expects the error although "restorecurrent" also gets a good answer
    // below.
    if (c.failing) runner.on(c.failing, vbox_error());
    runner.on("showvminfo", vector<string>{kNotFound, registered("poweroff")});
    runner.on("restorecurrent", "Restoring snapshot 'cirro_600' (1)\n");
    int asked = 0;
    // The lambda refers to `asked` and `c` of this round, so it is installed anew for each case.
    vm_.set_stop_test([&] {
      ++asked;
      return c.stop;
    });

    EXPECT_EQ(vm_.run_vm(true), c.result) << c.name;
    EXPECT_FALSE(runner.ran("startvm")) << c.name;
    // In the failing cases run_vm returns before it reaches the stop question, so the count is
    // checked only where no command fails.
    if (!c.failing) {
      EXPECT_EQ(asked, 1) << "asked once, after the VM was made ready";
    }
  }
}

TEST_F(RunVmTest, VmThatWillNotPowerOffIsReported) {
  vm_.polled.vm_pid = 0;  // unknown: nothing can be killed
  // The state stays "running" after the power-off command, so poweroff_vm fails and
  // return_to_snapshot turns that into ERR_NOT_EXITED.
  runner_.on("showvminfo", registered("running"));
  EXPECT_EQ(vm_.run_vm(false), ERR_NOT_EXITED);
  EXPECT_FALSE(runner_.ran("startvm"));
}

TEST_F(RunVmTest, CleanupPowersOffRemovesTheVmAndChecksTheRemoval) {
  vm_.polled.online = true;
  runner_.on("showvminfo", registered("poweroff"));
  runner_.on("snapshot", "This machine does not have any snapshots\n");

  vm_.cleanup_vm();
  vector<string> calls = subcommands(runner_);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "controlvm");
  EXPECT_TRUE(runner_.ran("unregistervm cirro_0123456789abcdef --delete"));
  EXPECT_FALSE(runner_.ran("closemedium disk")) << "the disk went with the VM";
  // Nothing stays to wait for: each removal is checked in VirtualBox's lists instead.
  EXPECT_TRUE(runner_.ran("list vms"));
  EXPECT_TRUE(runner_.ran("list hdds"));
  EXPECT_DOUBLE_EQ(clock_.total_slept(), 0.0);
}

TEST_F(RunVmTest, CleanupPowersOffAVmWhoseStartWasNeverConfirmed) {
  vm_.polled.online = false;
  // The VM still reads as running after the power-off. cleanup_vm ignores the result of
  // poweroff_vm and goes on to deregister.
  runner_.on("showvminfo", registered("running"));
  runner_.on("snapshot", "This machine does not have any snapshots\n");

  vm_.cleanup_vm();
  vector<string> calls = subcommands(runner_);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "showvminfo");
  EXPECT_TRUE(runner_.ran("controlvm cirro_0123456789abcdef poweroff"));
}

}  // namespace
