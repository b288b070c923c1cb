// Whole tasks on a host that misbehaves: signals from an init system, an admin or a closed
// terminal, a slot that cannot be written. Each ends as it should, loses none of the task's
// work, leaves no torn file and no VM process running.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "runtime/exit_statuses.h"
#include "tests/task_scenario.h"

namespace {

// The processes other than `except` that hold `path` open.
int holders_of(const std::string& path, pid_t except) {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (struct dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || pid == except) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (struct dirent* f = readdir(fds)) {
      char target[4096];
      ssize_t len = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
    }
    closedir(fds);
  }
  closedir(proc);
  return n;
}

class HostFaults : public TaskScenario {};

// The slot on a small file system of its own (a tmpfs mounted by the test, which needs root),
// which a test fills up or makes read-only while the task runs, and then mends.
class SlotFaults : public TaskScenario {
 protected:
  void SetUp() override {
    TaskScenario::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting the slot's own file system needs root";
    ASSERT_EQ(mount("tmpfs", slot_.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    mounted_ = true;
    write_text_file(slot_ + "/vm_image.vdi", std::string(4096, '\0'));
  }
  void TearDown() override {
    if (mounted_) {
      if (HasFailure()) copy_out("stderr.txt");
      read_only(false);
      umount2(slot_.c_str(), MNT_DETACH);
    }
    TaskScenario::TearDown();
  }
  // The slot directory made immutable: no entry can be made, renamed or removed in it, by
  // root too, while files already open stay writable (the log goes on). A read-only remount
  // would be refused while keldrun holds files open for writing.
  void read_only(bool on) {
    int fd = open(slot_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    close(fd);
  }
  // Fills the file system up to its last byte; free_space() gives the room back.
  void fill() {
    FILE* f = fopen((slot_ + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(65536, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
    int fd = open((slot_ + "/filler2").c_str(), O_WRONLY | O_CREAT, 0644);
    while (fd >= 0 && write(fd, "x", 1) == 1) {
    }
    if (fd >= 0) close(fd);
  }
  void free_space() {
    unlink((slot_ + "/filler").c_str());
    unlink((slot_ + "/filler2").c_str());
  }
  void copy_out(const std::string& name) {
    write_text_file(root_ + "/" + name, slot_file(name));
  }
  // No marker, no temporary file left, and the checkpoint file (when there is one) whole.
  void expect_nothing_torn() {
    EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
    EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit"));
    DIR* dir = opendir(slot_.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) << name;
    }
    closedir(dir);
    if (exists(slot_ + "/vbox_checkpoint.xml")) {
      std::string ckpt = slot_file("vbox_checkpoint.xml");
      EXPECT_NE(ckpt.find("</vbox_checkpoint>"), std::string::npos) << ckpt;
    }
  }
  bool mounted_ = false;
};

enum class FAULT { READ_ONLY, FULL };

struct SLOT_FAULT_CASE {
  const char* label;
  FAULT fault;
  const char* job;
  const char* client_args;
  bool completion;       // the guest's completion file is put in place before the fault
  const char* restarted;  // cirro_finish_called after the restart on a mended slot
};
void PrintTo(const SLOT_FAULT_CASE& c, std::ostream* os) { *os << c.label; }

class SlotFaultAtAnEnding : public SlotFaults,
                           public ::testing::WithParamInterface<SLOT_FAULT_CASE> {};

const char* const QUIT_JOB =
    "  <job_duration>20</job_duration>\n  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n";

const char* const SAVING_JOB =
    "  <job_duration>20</job_duration>\n  <enable_vm_savestate_usage/>\n";

// The slot cannot be written when the task ends: the run ends as a failed one (135, no
// marker), the VM is kept and does not run, nothing is torn; once the slot is mended, the
// next run ends the task as the first would have.
TEST_P(SlotFaultAtAnEnding, KeepsTheVmAndEndsTheRunAsFailed) {
  const SLOT_FAULT_CASE& c = GetParam();
  job(c.job);
  pid_t task = start_task(c.client_args);
  ASSERT_TRUE(wait_logged("Reporting VM Process ID to CIRRO.")) << log();
  sleep(1);
  // The guest's completion appears only once the slot is at fault: a rename within "shared"
  // needs neither room nor a writable slot directory.
  if (c.completion) write_text_file(slot_ + "/shared/completion.new", "0\n");
  if (c.fault == FAULT::READ_ONLY) {
    read_only(true);
  } else {
    fill();
  }
  if (c.completion) {
    ASSERT_EQ(rename((slot_ + "/shared/completion.new").c_str(),
                     (slot_ + "/shared/completion").c_str()),
              0);
  }
  EXPECT_EQ(wait_task(task), 256 + STATUS_RUN_FAILED) << client_;
  EXPECT_EQ(client_.find("client: cirro_"), std::string::npos) << "no marker: " << client_;
  EXPECT_NE(registered_vms(), "");
  EXPECT_EQ(running_vms(), "");
  if (c.fault == FAULT::READ_ONLY) {
    read_only(false);
  } else {
    free_space();
  }
  if (c.fault == FAULT::READ_ONLY) {  // the log file was open before: it is written on
    EXPECT_TRUE(logged("ERROR: The task's ending could not be written into the slot directory"))
        << log();
  }
  expect_nothing_torn();
  EXPECT_EQ(run(""), 0) << client_;
  EXPECT_EQ(slot_file("cirro_finish_called"), c.restarted);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_EQ(running_vms(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlotFaultAtAnEnding,
    ::testing::Values(
        SLOT_FAULT_CASE{"read_only_at_a_quit", FAULT::READ_ONLY, QUIT_JOB, "--at 8:quit", false,
                        "0\n"},
        SLOT_FAULT_CASE{"read_only_at_a_completion", FAULT::READ_ONLY, QUIT_JOB, "", true,
                        "0\n"},
        SLOT_FAULT_CASE{"full_at_a_quit", FAULT::FULL, QUIT_JOB, "--at 8:quit", false, "0\n"},
        SLOT_FAULT_CASE{"full_at_a_completion", FAULT::FULL, QUIT_JOB, "", true, "0\n"},
        // The quit's checkpoint (snapshot and checkpoint file) meets the full disk first.
        SLOT_FAULT_CASE{"full_at_the_checkpoint_of_a_quit_saving_state", FAULT::FULL,
                        SAVING_JOB, "--at 8:quit", false, "0\n"}),
    [](const ::testing::TestParamInfo<SLOT_FAULT_CASE>& i) { return std::string(i.param.label); });

// The disk fills while the VM runs and the periodic checkpoint comes: its snapshot is taken,
// its file cannot be written, so the client is told of no checkpoint and the last file stays
// whole; once there is room again the next checkpoint is made and the task ends well.
TEST_F(SlotFaults, AFullDiskAtAPeriodicCheckpointKeepsTheLastOneAndTheTaskGoesOn) {
  job("  <job_duration>60</job_duration>\n  <enable_shared_directory/>\n"
      "  <completion_trigger_file>completion</completion_trigger_file>\n");
  guest("cpu_load 0.5\n");
  env_ = "KELDRUN_CHECKPOINT_OFFSET=12";  // after the first reading of the VM's CPU time
  pid_t task = start_task("");
  ASSERT_TRUE(wait_logged("Reporting VM Process ID to CIRRO.")) << log();
  fill();
  for (int i = 0; i < 600 && calls_with("snapshot", "take") == 0; ++i) usleep(50000);
  ASSERT_GE(calls_with("snapshot", "take"), 1) << "the periodic checkpoint came";
  sleep(2);
  std::string client = slurp(root_ + "/client.txt");
  size_t last = client.rfind("<checkpoint_cpu_time>");
  ASSERT_NE(last, std::string::npos) << client;
  EXPECT_EQ(client.compare(last, 25, "<checkpoint_cpu_time>0.00"), 0)
      << "no checkpoint reported to the client while the disk is full: " << client;
  expect_nothing_torn();
  free_space();
  // The start-up wrote the checkpoint file already: the next checkpoint is known by its line.
  EXPECT_TRUE(wait_logged("Checkpoint completed.", 30)) << "a checkpoint once there is room";
  write_text_file(slot_ + "/shared/completion", "0\n");
  EXPECT_EQ(wait_task(task), 0) << client_;
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_TRUE(logged("Checkpoint completed.")) << log();
  EXPECT_EQ(registered_vms(), "");
}

struct SIGNAL_CASE {
  const char* label;
  int signal;
  const char* line;  // keldrun's log names the signal
  bool quits;        // taken as the client's quit: a temporary exit, then a restart
};
void PrintTo(const SIGNAL_CASE& c, std::ostream* os) { *os << c.label; }

class SignalWhileTheVmRuns : public TaskScenario,
                             public ::testing::WithParamInterface<SIGNAL_CASE> {};

// A signal while the VM runs. SIGTERM and SIGINT end the run as the client's quit does (the
// state saved with the job's saved-state option) and the restart resumes the task; SIGHUP is
// logged and the task runs on to its end.
TEST_P(SignalWhileTheVmRuns, EndsAsTheClientsQuitOrGoesOn) {
  const SIGNAL_CASE& c = GetParam();
  job("  <job_duration>12</job_duration>\n  <enable_vm_savestate_usage/>\n");
  pid_t task = start_task("--restarts 1 --retry-delay 1");
  ASSERT_TRUE(wait_logged("Reporting VM Process ID to CIRRO.")) << log();
  sleep(2);
  pid_t keldrun = keldrun_pid();
  ASSERT_GT(keldrun, 0);
  ASSERT_EQ(kill(keldrun, c.signal), 0);
  EXPECT_EQ(wait_task(task), 0);
  std::string text = log();
  EXPECT_EQ(count_of(text, c.line), 1) << text;
  EXPECT_EQ(count_of(text, "keldrun (7.7.26180): starting"), c.quits ? 2 : 1) << text;
  if (c.quits) {
    EXPECT_NE(client_.find("cirro_temporary_exit: 86400"), std::string::npos) << client_;
    EXPECT_EQ(calls_with("controlvm", "savestate"), 1);
    EXPECT_EQ(calls_with("snapshot", "restorecurrent"), 1);
  }
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_EQ(registered_vms(), "");
  EXPECT_EQ(running_vms(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalWhileTheVmRuns,
    ::testing::Values(
        SIGNAL_CASE{"SIGTERM", SIGTERM, "Received SIGTERM; taken as the client's quit.", true},
        SIGNAL_CASE{"SIGINT", SIGINT, "Received SIGINT; taken as the client's quit.", true},
        SIGNAL_CASE{"SIGHUP", SIGHUP, "Received SIGHUP; ignored, the task goes on.", false}),
    [](const ::testing::TestParamInfo<SIGNAL_CASE>& i) { return std::string(i.param.label); });

// The slot's lock is keldrun's alone: the programs it starts (VBoxManage, and through it the
// VM process that outlives the call) do not inherit the lock file's descriptor.
TEST_F(HostFaults, TheSlotLockIsNotHandedToTheProgramsKeldrunStarts) {
  job("  <job_duration>3</job_duration>\n");
  faults("delay createvm 1 4\n");  // a VBoxManage run to look at while it runs
  pid_t task = start_task("");
  for (int i = 0; i < 400 && calls_of("createvm") == 0; ++i) usleep(50000);
  ASSERT_EQ(calls_of("createvm"), 1) << log();
  usleep(500000);
  std::string lock_file = slot_ + "/cirro_lockfile";
  char real[4096];
  ASSERT_NE(realpath(lock_file.c_str(), real), nullptr);
  EXPECT_EQ(holders_of(real, 0), 1) << "only keldrun holds it";
  ASSERT_TRUE(wait_logged("Reporting VM Process ID to CIRRO.")) << log();
  EXPECT_EQ(holders_of(real, 0), 1) << "only keldrun holds it";
  EXPECT_EQ(wait_task(task), 0);
}

// A slot on a file system mounted read-only: nothing can be written there, not even the log,
// so the reason reaches the standard error keldrun was started with.
TEST_F(HostFaults, AReadOnlySlotIsReportedOnStandardError) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a read-only file system needs root";
  std::string ro = root_ + "/ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << strerror(errno);
  std::string cmd = "cd '" + ro + "' && env PATH='" + BIN_DIR + ":/usr/bin:/bin' '" + KELDRUN +
                    "' > '" + root_ + "/out.txt' 2> '" + root_ + "/err.txt' < /dev/null";
  int status = system(cmd.c_str());
  umount(ro.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 256 - 121) << status;
  EXPECT_NE(slurp(root_ + "/err.txt")
                .find("Can't open lockfile cirro_lockfile (Read-only file system) - the slot "
                      "directory cannot be written; exiting"),
            std::string::npos)
      << slurp(root_ + "/err.txt");
}

}  // namespace

namespace {

// A slot deep in the file system: its path, and every path built from it for VirtualBox (the
// VM's folder, its disk), is used whole.
TEST_F(HostFaults, ASlotPathOfOver300BytesIsUsedWhole) {
  std::string deep = root_;
  while (deep.size() < 320) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  slot_ = deep + "/slot";
  ASSERT_EQ(mkdir(slot_.c_str(), 0755), 0);
  write_text_file(slot_ + "/vm_image.vdi", std::string(4096, '\0'));
  job("  <job_duration>3</job_duration>\n");
  EXPECT_EQ(run(""), 0) << client_;
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  bool whole = false;
  for (const auto& c : vboxsim::calls_of(calls(), "createvm")) {
    for (const std::string& a : c) whole = whole || a == slot_;
  }
  EXPECT_TRUE(whole) << "createvm --basefolder is the slot's whole path";
  EXPECT_EQ(registered_vms(), "");
}

// A completion file of 6 GiB, its message followed by zeros (a sparse file): 1 MiB of it is
// read, counted in bytes, and the task ends with the guest's status and message.
TEST_F(HostFaults, ANulPaddedSparseTriggerIsReadToItsBound) {
  job("  <job_duration>60</job_duration>\n  <enable_shared_directory/>\n"
      "  <completion_trigger_file>completion</completion_trigger_file>\n");
  ASSERT_EQ(mkdir((slot_ + "/shared").c_str(), 0755), 0);
  std::string trigger = slot_ + "/shared/completion";
  write_text_file(trigger, "1\n1\nall done");
  ASSERT_EQ(truncate(trigger.c_str(), 6LL << 30), 0);
  EXPECT_EQ(run(""), 1) << client_;
  EXPECT_EQ(slot_file("cirro_finish_called"), "1\nall done\nnotice\n");
  EXPECT_TRUE(logged("holds more than 1048576 bytes; the rest of it is ignored.")) << log();
  EXPECT_EQ(registered_vms(), "");
}

// A slot whose stderr.txt grew past its 2 MiB limit over earlier runs: the log is cycled while
// the task runs, the earlier lines kept whole in stderr.old, the new ones in a fresh stderr.txt.
TEST_F(HostFaults, AStandardErrorFilePastItsLimitIsCycled) {
  std::string earlier = "earlier run's line, kept whole in stderr.old\n";
  std::string grown;
  while (grown.size() <= (2u << 20)) grown += earlier;
  write_text_file(slot_ + "/stderr.txt", grown);
  job("  <job_duration>3</job_duration>\n");
  EXPECT_EQ(run(""), 0) << client_;
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  std::string old = slot_file("stderr.old");
  EXPECT_EQ(old.compare(0, grown.size(), grown), 0) << "stderr.old begins with the earlier runs' log";
  EXPECT_LT(log().size(), 1u << 20) << "stderr.txt starts anew";
  EXPECT_EQ(count_of(old + log(), "): keldrun ("), 1) << "the run's start line is in one of the two";
  EXPECT_EQ(registered_vms(), "");
}

}  // namespace
