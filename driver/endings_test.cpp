// The endings table as data: what each input ends with, and the rules every row keeps.
#include "driver/endings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<END> all_ends() {
  std::vector<END> ends;
  for (int i = 0; i < END_COUNT; ++i) ends.push_back(static_cast<END>(i));
  return ends;
}

bool has(const ENDING& e, ACT a) { return std::find(e.acts.begin(), e.acts.end(), a) != e.acts.end(); }

// Position of `a` among the acts; the end when it is not there.
size_t where(const ENDING& e, ACT a) {
  return static_cast<size_t>(std::find(e.acts.begin(), e.acts.end(), a) - e.acts.begin());
}

TEST(Endings, EveryEndingHasItsOwnRow) {
  for (END why : all_ends()) {
    ENDING e = ending(why);
    EXPECT_EQ(e.why, why) << static_cast<int>(why);
  }
}

// Rules that hold for every row, whatever a later row adds.
TEST(Endings, EveryRowKeepsTheRulesOfAnEnding) {
  for (END why : all_ends()) {
    SCOPED_TRACE(static_cast<int>(why));
    ENDING e = ending(why);
    // A temporary exit keeps the VM, its snapshot and nothing recorded for the next run.
    if (e.exit == EXIT::TEMPORARY) {
      EXPECT_FALSE(e.remove_vm);
      EXPECT_FALSE(has(e, ACT::REMOVE_VM));
      EXPECT_FALSE(has(e, ACT::RECORD_OUTCOME));
      EXPECT_EQ(e.value, RETRY_DELAY);
    }
    // A finish that removes the VM has its outcome on disk first (the earlier run's is there
    // already), so that a run killed during the removal is followed by one that finishes it.
    if (e.exit == EXIT::FINISH && e.remove_vm && why != END::EARLIER_OUTCOME) {
      EXPECT_TRUE(has(e, ACT::RECORD_OUTCOME));
    }
    // The CPU time is taken before the VM is stopped, while its process still shows it
    // (a VM that is off already has nothing more to show).
    for (ACT stop : {ACT::POWER_OFF, ACT::SAVE_STATE}) {
      if (has(e, stop) && why != END::HOST_OUT_OF_MEMORY) {
        EXPECT_LT(where(e, ACT::SAMPLE_CPU_TIME), where(e, stop));
      }
    }
    // A snapshot is of the running VM.
    if (has(e, ACT::CHECKPOINT)) {
      EXPECT_LT(where(e, ACT::CHECKPOINT), std::min(where(e, ACT::POWER_OFF), where(e, ACT::SAVE_STATE)));
    }
    // Logs are dumped before the removal deletes them.
    if (has(e, ACT::REMOVE_VM) && has(e, ACT::DUMP_LOGS)) {
      EXPECT_LT(where(e, ACT::DUMP_LOGS), where(e, ACT::REMOVE_VM));
    }
    EXPECT_EQ(has(e, ACT::NOTE), !e.note.empty());
    EXPECT_EQ(has(e, ACT::LOG), !e.lines.empty());
  }
}

TEST(Endings, RunVmResults) {
  struct CASE {
    int r;
    END why;
    EXIT exit;
    int value;
    const char* reason;  // null: none
    bool remove_vm;
    bool dump_logs;
  } cases[] = {
      {-1000, END::LAUNCH_NEEDS_CLEAN_ENVIRONMENT, EXIT::TEMPORARY, 86400,
       "VM environment needed to be cleaned up.", false, false},
      {-149, END::LAUNCH_VM_ALREADY_RUNNING, EXIT::TEMPORARY, 86400,
       "VM environment needed to be cleaned up.", false, false},
      {-178, END::LAUNCH_CANNOT_RUN_HERE, EXIT::TEMPORARY, 86400,
       "Please upgrade CIRRO to the latest version.", false, false},
      {static_cast<int>(0x800706BAu), END::LAUNCH_VBOXSVC_CRASHED, EXIT::FINISH, -148, nullptr,
       false, false},
      {static_cast<int>(0x80BB0007u), END::LAUNCH_SESSION_LOCKED, EXIT::TEMPORARY, 86400,
       "VM environment needed to be cleaned up.", false, false},
      {-182, END::LAUNCH_FAILED, EXIT::FINISH, -182, nullptr, true, true},
      {-108, END::LAUNCH_FAILED, EXIT::FINISH, -108, nullptr, true, true},
      {static_cast<int>(0x80BB0001u), END::LAUNCH_FAILED, EXIT::FINISH,
       static_cast<int>(0x80BB0001u), nullptr, true, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(launch_end(c.r), c.why);
    ENDING e = launch_ending(c.r);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(e.has_text, c.reason != nullptr);
    if (c.reason) {
      EXPECT_EQ(e.text, c.reason);
    }
    EXPECT_FALSE(e.notice);
    EXPECT_EQ(e.remove_vm, c.remove_vm);
    EXPECT_EQ(has(e, ACT::DUMP_LOGS), c.dump_logs);
    // A temporary ending tells the client of the VM's process and waits before it goes; an
    // error ending leaves the checkpoint file rewritten.
    EXPECT_EQ(has(e, ACT::REPORT_VM_PROCESS) && has(e, ACT::PAUSE), c.exit == EXIT::TEMPORARY);
    EXPECT_EQ(has(e, ACT::WRITE_CHECKPOINT), c.exit == EXIT::FINISH);
  }
}

// The client asked keldrun to stop before the VM was started: the loop's ending for the same
// request, with a line that names what was asked; no VM runs that would need stopping.
TEST(Endings, AStopAskedBeforeTheStartEndsAsTheLoopWouldAndSaysWhatWasAsked) {
  struct CASE {
    bool quit, heartbeat_lost;
    END why;
    EXIT exit;
    int value;
    bool remove_vm;
    const char* line;
  } cases[] = {
      {true, false, END::START_UP_QUIT, EXIT::TEMPORARY, 86400, false,
       "The client asked to quit during start-up; the VM is kept for the next run."},
      {true, true, END::START_UP_QUIT, EXIT::TEMPORARY, 86400, false,
       "The client asked to quit during start-up; the VM is kept for the next run."},
      {false, true, END::START_UP_HEARTBEAT_LOST, EXIT::TEMPORARY, 86400, false,
       "The client's heartbeat was lost during start-up; the VM is kept for the next run."},
      {false, false, END::START_UP_ABORT, EXIT::FINISH, 194, true,
       "The client asked to abort during start-up; removing the VM."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(start_up_stop_end(c.quit, c.heartbeat_lost), c.why);
    ENDING e = ending(c.why);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.value, c.value);
    EXPECT_FALSE(e.has_text) << "the loop's quit gives no reason either";
    EXPECT_EQ(e.remove_vm, c.remove_vm);
    EXPECT_EQ(e.lines, std::vector<std::string>{c.line});
    EXPECT_FALSE(has(e, ACT::POWER_OFF) || has(e, ACT::SAVE_STATE) || has(e, ACT::CHECKPOINT));
    // What the loop's ending for the same request does to the VM, this one does too.
    const ENDING loop = ending(c.exit == EXIT::FINISH ? END::ABORT : END::QUIT);
    EXPECT_EQ(has(e, ACT::DUMP_LOGS), has(loop, ACT::DUMP_LOGS));
    EXPECT_EQ(has(e, ACT::RECORD_OUTCOME), has(loop, ACT::RECORD_OUTCOME));
    EXPECT_EQ(e.remove_vm, loop.remove_vm);
    EXPECT_EQ(e.value, loop.value);
  }
}

TEST(Endings, AVmNotOnlineTakesTheFirstFindingThenTheDeadline) {
  struct CASE {
    ONLINE_FACTS facts;
    END why;
    EXIT exit;
    int value;
  } cases[] = {
      {{true, true, true, true, true}, END::ONLINE_VTX_DISABLED, EXIT::FINISH, -148},
      {{false, true, true, true, true}, END::ONLINE_VTX_UNSUPPORTED, EXIT::FINISH, -178},
      {{false, false, true, true, true}, END::ONLINE_VTX_IN_USE, EXIT::TEMPORARY, 86400},
      {{false, false, false, true, true}, END::ONLINE_HOST_OUT_OF_MEMORY, EXIT::TEMPORARY, 86400},
      {{false, false, false, false, true}, END::ONLINE_TIMEOUT, EXIT::TEMPORARY, 86400},
      {{false, false, false, false, false}, END::ONLINE_VM_WENT_OFF, EXIT::FINISH, -148},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.why));
    EXPECT_EQ(online_end(c.facts), c.why);
    ENDING e = ending(c.why);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(e.remove_vm, c.exit == EXIT::FINISH);
  }
  EXPECT_TRUE(has(ending(END::ONLINE_TIMEOUT), ACT::DUMP_LOGS));
}

TEST(Endings, AVmFoundOff) {
  struct CASE {
    bool host_oom, crashed, early;
    END why;
  } cases[] = {
      {true, true, true, END::HOST_OUT_OF_MEMORY},
      {false, true, false, END::PREMATURE_SHUTDOWN},
      {false, false, true, END::PREMATURE_SHUTDOWN},
      {false, false, false, END::VM_EXITED},
  };
  for (const CASE& c : cases) EXPECT_EQ(vm_off_end(c.host_oom, c.crashed, c.early), c.why);
  // A premature shutdown dumps the logs in full, a VM that exited after its work in brief.
  EXPECT_TRUE(has(ending(END::PREMATURE_SHUTDOWN), ACT::DUMP_LOGS));
  EXPECT_TRUE(has(ending(END::VM_EXITED), ACT::DUMP_LOG_SUMMARY));
  EXPECT_EQ(ending(END::VM_EXITED).value, 0);
}

// What a row takes from its step: a status, a delay, a reason or message with its notice.
TEST(Endings, FactsFillWhatTheRowTakesAsGiven) {
  ENDING_FACTS parse;
  parse.number = -112;
  ENDING e = ending(END::JOB_FILE_UNREADABLE, parse);
  EXPECT_EQ(e.exit, EXIT::FINISH);
  EXPECT_EQ(e.value, -112);
  EXPECT_EQ(e.lines, std::vector<std::string>{"ERROR: Cannot parse job file: -112"});
  EXPECT_FALSE(e.remove_vm);

  ENDING_FACTS snapshot;
  snapshot.number = -182;
  e = ending(END::CHECKPOINT_FAILED, snapshot);
  EXPECT_EQ(e.value, 86400);
  EXPECT_EQ(e.lines, std::vector<std::string>{
                         "ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                         "time. (-182)"});
  EXPECT_EQ(e.text, "VM job unmanageable, restarting later.");

  for (bool notice : {false, true}) {
    ENDING_FACTS guest;
    guest.delay = 600;
    guest.has_text = notice;
    guest.text = "back soon";
    guest.notice = notice;
    e = ending(END::GUEST_TEMPORARY_EXIT, guest);
    EXPECT_EQ(e.exit, EXIT::TEMPORARY);
    EXPECT_EQ(e.value, 600);
    EXPECT_EQ(e.has_text, notice);
    EXPECT_EQ(e.notice, notice);
    EXPECT_TRUE(has(e, ACT::CHECKPOINT));

    guest.number = 3;
    e = ending(END::GUEST_COMPLETED, guest);
    EXPECT_EQ(e.exit, EXIT::FINISH);
    EXPECT_EQ(e.value, 3);
    EXPECT_EQ(e.has_text, notice);
    EXPECT_EQ(e.notice, notice);
    EXPECT_TRUE(e.remove_vm);
  }

  ENDING_FACTS silent;
  silent.has_text = true;
  silent.text = "VBoxManage does not answer";
  e = ending(END::VIRTUALBOX_SILENT, silent);
  EXPECT_EQ(e.text, "VBoxManage does not answer");
  EXPECT_FALSE(e.notice);
  EXPECT_TRUE(ending(END::OLD_VIRTUALBOX).notice);  // the only start-up reason shown to the user

  for (bool cleanup : {false, true}) {
    ENDING_FACTS earlier;
    earlier.number = -148;
    earlier.remove_vm = cleanup;
    e = ending(END::EARLIER_OUTCOME, earlier);
    EXPECT_EQ(e.value, -148);
    EXPECT_EQ(e.remove_vm, cleanup);
    EXPECT_EQ(e.lines, std::vector<std::string>{
                           "The task ended before with status -148; finishing its clean-up."});
  }
}

TEST(Endings, TheLoopsFinalEndingsAndTheirStatuses) {
  struct CASE {
    END why;
    int status;
  } cases[] = {
      {END::ABORT, 194},
      {END::GUEST_OUT_OF_MEMORY, 205},
      {END::JOB_DONE, 0},
  };
  for (const CASE& c : cases) {
    ENDING e = ending(c.why);
    EXPECT_EQ(e.exit, EXIT::FINISH);
    EXPECT_EQ(e.value, c.status);
    EXPECT_TRUE(e.remove_vm);
  }
  ENDING used = ending(END::JOB_TIME_USED);
  EXPECT_EQ(used.exit, EXIT::RETURN);
  EXPECT_EQ(used.value, 197);
  // A quit saves the VM's state only with the job's option; either way the VM stays.
  EXPECT_TRUE(has(ending(END::QUIT_SAVING_STATE), ACT::SAVE_STATE));
  EXPECT_FALSE(has(ending(END::QUIT), ACT::CHECKPOINT));
}

}  // namespace
