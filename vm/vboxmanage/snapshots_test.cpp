/*
 * Drives the VM controller's take, prune and restore operations against a scripted VBoxManage and
 * checks the commands they run, their results and their log text. A test first adds output rules
 * to runner_, then calls the operation, then reads what the runner recorded. The first rule whose
 * text occurs in a command line answers it, so leftover rules would shadow later ones; tests with
 * a case table therefore start each case with a new runner.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/log.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

// Each snapshot is the child of the one above, and the star marks the current one. Distinct
// one-digit UUIDs let the expected lists show the order of deletion at a glance.
const char kThreeSnapshots[] =
    "   Name: cirro_600 (UUID: 1)\n"
    "      Name: cirro_1200 (UUID: 2)\n"
    "         Name: cirro_1800 (UUID: 3) *\n";

class SnapshotTest : public VmTest {
 protected:
  // UUIDs in the order their deletion was tried, failed tries included. The UUID is the last
  // argument, so the text after the last blank is enough: "snapshot cirro_0123456789abcdef delete
  // 2" gives "2".
  vector<string> deleted() {
    vector<string> out;
    for (const string& c : runner_.matching(" delete ")) out.push_back(c.substr(c.rfind(' ') + 1));
    return out;
  }
};

TEST_F(SnapshotTest, PruneWalksTheListFromTheLastLineAndKeepsTheCurrentOne) {
  struct {
    const char* listing;
    bool delete_all;
    vector<string> deleted;
  } cases[] = {
      {kThreeSnapshots, false, {"2", "1"}},
      {kThreeSnapshots, true, {"3", "2", "1"}},
      // Text after the last line feed is no complete line and is left alone.
      {"   Name: cirro_600 (UUID: 1)\n      Name: cirro_1200 (UUID: 2)", true, {"1"}},
  };
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    // Assigned in place, because env_ was handed runner_ itself in SetUp. This drops the rules and
    // the recorded calls of the case before.
    runner_ = runner;
    runner_.on("list", c.listing);
    EXPECT_EQ(vm_.prune_snapshots(c.delete_all), 0);
    EXPECT_EQ(deleted(), c.deleted) << "delete_all " << c.delete_all;
    // Entry 0 is the listing, entry 1 the first deletion. The UUID must arrive as an argument of
    // its own, without quotes. Every case here needs at least one expected deletion for these
    // indexes to exist.
    EXPECT_EQ(runner_.argument_lists()[1], "snapshot|cirro_0123456789abcdef|delete|" + c.deleted[0]);
  }
}

TEST_F(SnapshotTest, PruneStopsAtTheFirstFailedDeletion) {
  runner_.on("list", kThreeSnapshots).on("delete", vbox_error());
  EXPECT_EQ(vm_.prune_snapshots(true), (int)0x80bb0004u);
  // A single entry shows two things: the failed deletion of 3 was not retried, and 2 and 1 were
  // never tried.
  EXPECT_EQ(deleted(), vector<string>{"3"});
}

TEST_F(SnapshotTest, RealListingsGiveNothingToDeleteButTheirOwnSnapshots) {
  struct {
    const char* sample;
    bool delete_all;
    vector<string> deleted;
  } cases[] = {
      {"snapshot-list-no-snapshots-6.0.12.txt", true, {}},
      {"snapshot-list-no-snapshots-4.3.4.txt", true, {}},
      {"snapshot-list-one-current-with-description-6.0.12.txt", false, {}},
      {"snapshot-list-one-current-with-description-6.0.12.txt", true,
       {"31863d6f-8d58-4d58-aa2e-01aed147602c"}},
  };
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    runner_ = runner;
    runner_.on("list", sample(c.sample));
    EXPECT_EQ(vm_.prune_snapshots(c.delete_all), 0) << c.sample;
    EXPECT_EQ(deleted(), c.deleted) << c.sample;
  }
}

// VirtualBox pauses the running VM for the snapshot itself: take, then the older snapshots go.
TEST_F(SnapshotTest, TakeSnapshotsAndPrunes) {
  runner_.on("list", kThreeSnapshots);

  // The fraction is cut off, not rounded: 3599.9 names the snapshot cirro_3599, not cirro_3600.
  EXPECT_EQ(vm_.take_snapshot(3599.9), 0);
  vector<string> want = {
      "snapshot|cirro_0123456789abcdef|take|cirro_3599",
      "snapshot|cirro_0123456789abcdef|list",
      "snapshot|cirro_0123456789abcdef|delete|2",
      "snapshot|cirro_0123456789abcdef|delete|1",
  };
  // Comparing the whole list also proves that no pause, resume or state query ran in between. The
  // scripted listing does not change after the take, so UUID 3 still stands for the current
  // snapshot and survives.
  EXPECT_EQ(runner_.argument_lists(), want);
  EXPECT_FALSE(vm_.polled.suspended);
  EXPECT_EQ(vm_.polled.current_snapshot_name, "cirro_3599");
}

TEST_F(SnapshotTest, PausedVmIsSnapshottedWithoutPauseOrResume) {
  runner_.on("showvminfo", "VMState=\"paused\"\n");
  runner_.on("list", kThreeSnapshots);
  vm_.polled.suspended = true;

  EXPECT_EQ(vm_.take_snapshot(600), 0);
  vector<string> want = {
      "snapshot|cirro_0123456789abcdef|take|cirro_600",
      "snapshot|cirro_0123456789abcdef|list",
      "snapshot|cirro_0123456789abcdef|delete|2",
      "snapshot|cirro_0123456789abcdef|delete|1",
  };
  EXPECT_EQ(runner_.argument_lists(), want);
  // The VM was paused before the checkpoint and has to be left so.
  EXPECT_TRUE(vm_.polled.suspended);
}

TEST_F(SnapshotTest, ElapsedTimesNoIntCanHoldAreClampedInTheName) {
  struct {
    double elapsed;
    // Converting a double outside the range of int is undefined in C++, so the limits must be
    // applied before the conversion. NaN compares false with both limits and needs its own answer,
    // 0.
    const char* name;
  } cases[] = {{1e12, "cirro_2147483647"}, {-1e12, "cirro_-2147483648"}, {std::nan(""), "cirro_0"}};
  for (const auto& c : cases) {
    RULE_RUNNER runner;
    runner_ = runner;
    runner_.on("list", "This machine does not have any snapshots\n");
    EXPECT_EQ(vm_.take_snapshot(c.elapsed), 0);
    EXPECT_TRUE(runner_.ran(string("take ") + c.name)) << c.name;
  }
}

TEST_F(SnapshotTest, FailedTakeIsRetriedAndEndsTheCheckpoint) {
  runner_.on("take", vbox_error());
  EXPECT_EQ(vm_.take_snapshot(600), (int)0x80bb0004u);
  // One run and five retries.
  EXPECT_EQ(runner_.matching("take").size(), 6u);  // retried like any failure
  // After a failed take the older snapshots are the only ones to go back to, so pruning must not
  // even begin.
  EXPECT_FALSE(runner_.ran("snapshot " + vm_.names.vm_task_name + " list"));
}

TEST_F(SnapshotTest, ATakenSnapshotCountsWhenTheOlderOnesCannotBeRemoved) {
  // The listing or a deletion fails: the new snapshot exists, so the checkpoint stands.
  const char* failing[] = {"list", "delete"};
  for (const char* step : failing) {
    SCOPED_TRACE(step);
    RULE_RUNNER runner;
    runner_ = runner;
    runner_.on("showvminfo", "VMState=\"running\"\n");
    if (string(step) == "list") {
      runner_.on("list", vbox_error());
    } else {
      // The listing has to succeed here, or no deletion would be reached.
      runner_.on("list", kThreeSnapshots).on("delete", vbox_error());
    }
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.take_snapshot(1800), 0);
    vector<string> log = logged_messages(log_sink.text());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Stale snapshots were not removed; they are removed at the next "
                        "checkpoint."),
              log.end());
    EXPECT_FALSE(vm_.polled.suspended);
  }
}

TEST_F(SnapshotTest, RestoreAndItsFailure) {
  runner_.on("restorecurrent", "Restoring snapshot 'cirro_12' (1234)\n");
  EXPECT_EQ(vm_.restore_current_snapshot(), 0);
  EXPECT_EQ(runner_.argument_lists(),
            vector<string>{"snapshot|cirro_0123456789abcdef|restorecurrent"});

  struct Case {
    const char* what;
    string output;
    int result;
    size_t runs;
  } cases[] = {
      {"a failure", vbox_error(), (int)0x80bb0004u, 1},  // not retried
      {"a session lock: its own ending", vbox_error("0x80bb0007"), (int)0x80bb0007u, 6},
      // Passing failures keep the VM and its snapshot for a later run.
      {"service unreachable", vbox_error("0x80040154"), ERR_VBOX_RETRY_LATER, 6},
      {"an empty answer did nothing", "", ERR_VBOX_RETRY_LATER, 6},
  };
  for (const Case& c : cases) {
    RULE_RUNNER runner;
    runner_ = runner;
    runner_.on("restorecurrent", c.output);
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.restore_current_snapshot(), c.result) << c.what;
    string log = log_sink.text();
    EXPECT_EQ(runner_.calls.size(), c.runs) << c.what;
    EXPECT_EQ(log.find("Restore completed."), string::npos) << c.what;
    // Compares two truth values, so the message must appear for ERR_VBOX_RETRY_LATER and must be
    // absent for every other result.
    EXPECT_EQ(log.find("the task is tried again later") != string::npos,
              c.result == ERR_VBOX_RETRY_LATER)
        << c.what << "\n" << log;
  }
}

TEST_F(SnapshotTest, DisabledCheckpointsRunNoCommand) {
  job_.disable_automatic_checkpoints = true;
  EXPECT_EQ(vm_.take_snapshot(1200), 0);
  EXPECT_EQ(vm_.restore_current_snapshot(), 0);
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(SnapshotTest, CommandLinesAndLogLinesAreExact) {
  runner_.on("showvminfo", "VMState=\"running\"\n");
  runner_.on("restorecurrent", "Restoring snapshot 'cirro_3599' (2)\n");
  runner_.on("list", "   Name: cirro_600 (UUID: 1)\n      Name: cirro_3599 (UUID: 2) *\n");
  vm_.polled.vm_pid = 0;
  LOG_SINK log_sink;
  // ASSERT rather than EXPECT: the command and log lists below make sense only when both
  // operations succeeded.
  ASSERT_EQ(vm_.take_snapshot(3599.9), 0);
  ASSERT_EQ(vm_.restore_current_snapshot(), 0);
  vector<string> log = logged_messages(log_sink.text());

  // Quotes and trailing blanks are part of the expectation. Each capital N is replaced by the VM
  // name, so a new line here must not hold another one.
  const char* lines[] = {
      "snapshot \"N\" take cirro_3599",
      "snapshot \"N\" list ",
      "snapshot \"N\" delete \"1\" ",
      "snapshot \"N\" restorecurrent ",
  };
  vector<string> want;
  for (const char* line : lines) {
    want.push_back(with_names(string("VBoxManage -q ") + line, vm_.names.vm_task_name, slot_));
  }
  EXPECT_EQ(replayed_commands(), want);

  EXPECT_EQ(log, (vector<string>{"Creating new snapshot for VM.", "Deleting stale snapshot.",
                                 "Restore from previously saved snapshot.",
                                 "Restore completed."}));
}

}  // namespace
