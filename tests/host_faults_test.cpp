// Whole tasks on a host that misbehaves: signals from an init system, an admin or a closed
// terminal, a slot that cannot be written. Each ends as it should, loses none of the task's
// work, leaves no torn file and no VM process running.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

struct SIGNAL_CASE {
  int signal;
  const char* line;  // keldrun's log names the signal
  bool quits;        // taken as the client's quit: a temporary exit, then a restart
};

// A signal while the VM runs. SIGTERM and SIGINT end the run as the client's quit does (the
// state saved with the job's saved-state option) and the restart resumes the task; SIGHUP is
// logged and the task runs on to its end.
TEST_F(HostFaults, SignalsWhileTheVmRuns) {
  const SIGNAL_CASE cases[] = {
      {SIGTERM, "Received SIGTERM; taken as the client's quit.", true},
      {SIGINT, "Received SIGINT; taken as the client's quit.", true},
      {SIGHUP, "Received SIGHUP; ignored, the task goes on.", false},
  };
  for (const SIGNAL_CASE& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    SetUp();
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
}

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
