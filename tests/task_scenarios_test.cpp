// Whole tasks with real processes: build/keldrun under the client stand-in (cirro-client)
// against the VirtualBox stand-in (VBoxManage and its VM process with the guest agent). Each
// scenario has its own slot directory and VirtualBox home, so CTest runs them in parallel.
// Each checks the exit status, the marker files, key lines of keldrun's log and the commands
// that the stand-in VBoxManage received.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/task_scenario.h"

namespace {

TEST_F(TaskScenario, DurationReachedRemovesTheVm) {
  job("  <job_duration>3</job_duration>\n  <enable_shared_directory/>\n  <enable_floppyio/>\n");
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit"));
  EXPECT_TRUE(logged("keldrun (7.7.26180): starting"));
  EXPECT_TRUE(logged("Reporting VM Process ID to CIRRO."));
  EXPECT_TRUE(logged("Preference change detected"));
  EXPECT_EQ(calls_of("createvm"), 1);
  EXPECT_EQ(calls_of("startvm"), 1);
  EXPECT_GE(calls_of("unregistervm"), 1);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(exists(slot_ + "/vbox_checkpoint.xml"));
}

TEST_F(TaskScenario, CompletionTriggerWithMessageAndNotice) {
  job("  <enable_shared_directory/>\n  <completion_trigger_file>completion</completion_trigger_file>\n");
  guest("at 2 complete 3 1 all done\n");
  EXPECT_EQ(run(""), 1);
  // The notice on the third line, where the client reads it.
  EXPECT_EQ(slot_file("cirro_finish_called"), "1\nall done\nnotice\n");
  EXPECT_TRUE(logged("VM Completion File Detected."));
  EXPECT_TRUE(logged("VM Completion Message: all done"));
  EXPECT_GE(calls_of("unregistervm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskScenario, GuestReportsReachTheClient) {
  job("  <enable_shared_directory/>\n  <enable_floppyio/>\n"
      "  <fraction_done_filename>progress</fraction_done_filename>\n"
      "  <completion_trigger_file>completion</completion_trigger_file>\n"
      "  <trickle_trigger_file>result.xml</trickle_trigger_file>\n"
      "  <intermediate_upload_file>out.dat</intermediate_upload_file>\n");
  guest("at 1 progress 0.3\nat 2 trickle result.xml <r>42</r>\nat 2 upload out.dat\n"
        "at 2 startup_copy startup.xml\nat 30 complete 0 0\n");
  // The upload is requested in the 10th iteration and found done in the 20th; the completion
  // comes 10 s later, so slow iterations on a busy machine still see the upload through.
  EXPECT_EQ(run(""), 0);
  EXPECT_TRUE(logged("Reporting a trickle. (result.xml)"));
  EXPECT_TRUE(logged("Reporting an intermediate file. (out.dat)"));
  EXPECT_TRUE(logged("Intermediate file uploaded. (out.dat)"));
  EXPECT_NE(client_.find("<variety>result.xml</variety>"), std::string::npos) << client_;
  EXPECT_NE(client_.find("<r>42</r>"), std::string::npos);
  EXPECT_NE(client_.find("<fraction_done>3.000000e-01</fraction_done>"), std::string::npos);
  EXPECT_FALSE(exists(slot_ + "/shared/result.xml"));  // consumed
  // The guest got the task's init data through the floppy channel.
  EXPECT_NE(slot_file("shared/startup.xml").find("<app_init_data>"), std::string::npos);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
}

TEST_F(TaskScenario, QuitThenRestartResumesFromTheSnapshot) {
  job("  <job_duration>30</job_duration>\n  <enable_vm_savestate_usage/>\n");
  guest("cpu_load 0.5\n");
  // Late enough for the CPU time to have been measured (every 10 s): a checkpoint with CPU
  // time is what makes the next run restore the snapshot.
  EXPECT_EQ(run("--at 20:quit --restarts 1 --retry-delay 1"), 0);
  std::string text = log();
  EXPECT_EQ(count_of(text, "keldrun (7.7.26180): starting"), 2);
  // The first run saved the VM; the second found it registered and restored its snapshot.
  EXPECT_EQ(calls_of("createvm"), 1);
  EXPECT_EQ(calls_of("startvm"), 2);
  EXPECT_GE(calls_with("snapshot", "take"), 1);
  EXPECT_EQ(calls_with("controlvm", "savestate"), 1);
  EXPECT_EQ(calls_with("snapshot", "restorecurrent"), 1);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_EQ(registered_vms(), "");
  // The checkpoint file carries elapsed and CPU time. (Which run wrote it last depends on the
  // random offset of each run's first checkpoint, so only its content is checked.)
  std::string ckpt = slot_file("vbox_checkpoint.xml");
  size_t e = ckpt.find("<elapsed_time>"), c = ckpt.find("<cpu_time>");
  ASSERT_NE(e, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_GT(atof(ckpt.c_str() + e + 14), 0);
  EXPECT_GT(atof(ckpt.c_str() + c + 10), 0);
  // The second run went on from the first run's elapsed time: its first progress report
  // (elapsed / 30) is well above what a fresh start reports (0, or 1/30 when the first report
  // met a full channel). The first run quit after about 19 s.
  size_t restart = client_.find("client: restarting");
  ASSERT_NE(restart, std::string::npos) << client_;
  double first_fraction = -1;
  for (size_t p = client_.find("client: status:", restart); p != std::string::npos;
       p = client_.find("client: status:", p + 1)) {
    std::string line = client_.substr(p, client_.find('\n', p) - p);
    size_t f = line.find("<fraction_done>");
    if (line.find("<other_pid>") != std::string::npos || f == std::string::npos) continue;
    first_fraction = atof(line.c_str() + f + 15);
    break;
  }
  EXPECT_GE(first_fraction, 0.2) << client_;
}

// The checkpoint a quit with the saved-state option takes is the one the last report names:
// the client hands that CPU time to the task's next run.
TEST_F(TaskScenario, QuitSavingStateReportsTheCheckpointItTook) {
  job("  <job_duration>60</job_duration>\n  <enable_vm_savestate_usage/>\n");
  guest("cpu_load 0.5\n");
  EXPECT_EQ(run("--at 15:quit"), 0);
  EXPECT_EQ(calls_with("controlvm", "savestate"), 1);
  std::string ckpt = slot_file("vbox_checkpoint.xml");
  size_t c = ckpt.find("<cpu_time>");
  ASSERT_NE(c, std::string::npos) << ckpt;
  double checkpointed = atof(ckpt.c_str() + c + 10);
  EXPECT_GT(checkpointed, 0);
  size_t last = client_.rfind("<checkpoint_cpu_time>");
  ASSERT_NE(last, std::string::npos) << client_;
  EXPECT_NEAR(atof(client_.c_str() + last + 21), checkpointed, 1e-5 * checkpointed) << client_;
}

TEST_F(TaskScenario, AbortRemovesTheVm) {
  job("  <job_duration>60</job_duration>\n");
  EXPECT_EQ(run("--at 4:abort"), 194);
  EXPECT_EQ(slot_file("cirro_finish_called"), "194\n");
  EXPECT_NE(dumped_vm_log(), "");  // read before the VM's folder was removed
  EXPECT_GE(calls_of("unregistervm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskScenario, SuspendPausesOnceAndFreezesElapsedTime) {
  job("  <job_duration>8</job_duration>\n");
  EXPECT_EQ(run("--at 4:suspend --at 12:resume"), 0);
  EXPECT_EQ(calls_with("controlvm", "pause"), 1);
  EXPECT_EQ(calls_with("controlvm", "resume"), 1);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  // Eight seconds of running time: the task cannot end before it was resumed.
  std::string text = log();
  size_t resumed = text.find("(old = 'paused', new = 'running')");
  size_t finished = text.find("called cirro_finish(0)");
  ASSERT_NE(resumed, std::string::npos) << text;
  ASSERT_NE(finished, std::string::npos);
  EXPECT_LT(resumed, finished);
}

// Whole tasks acted on from outside while keldrun watches.
class WatchScenario : public TaskScenario {
 protected:
  // Runs `shell` in a child `after` seconds from now, as someone else on the machine would:
  // vbm runs the stand-in's VBoxManage, $vm the running VM's name, $logs its log folder. The
  // time it ran (seconds since the epoch) goes into <root>/<name>.time.
  pid_t later(int after, const std::string& name, const std::string& shell) {
    pid_t child = fork();
    if (child != 0) return child;
    sleep(after);
    std::string cmd = "vbm() { env VBOX_USER_HOME='" + home_ + "' '" + BIN_DIR +
                      "/VBoxManage' -q \"$@\"; }; vm=$(vbm list runningvms | sed "
                      "'s/^\"\\([^\"]*\\)\".*/\\1/'); logs='" + slot_ + "'/$vm/Logs; " + shell;
    write_text_file(root_ + "/" + name + ".time", std::to_string((long)time(nullptr)));
    _exit(system(cmd.c_str()) == 0 ? 0 : 1);
  }
  bool succeeded(pid_t child) {
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  long acted_at(const std::string& name) { return atol(slurp(root_ + "/" + name + ".time").c_str()); }
  // The time of keldrun's first log line holding `part` (seconds since the epoch), -1: none.
  long logged_at(const std::string& part) {
    std::string text = log();
    size_t at = text.find(part);
    if (at == std::string::npos) return -1;
    size_t line = text.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    struct tm stamp;
    memset(&stamp, 0, sizeof stamp);
    if (!strptime(text.c_str() + line, "%Y-%m-%d %H:%M:%S", &stamp)) return -1;
    stamp.tm_isdst = -1;
    return (long)mktime(&stamp);
  }
  // The state queries from the VM's start until its power-off.
  int queries_while_watching() {
    int queries = 0;
    bool watching = false;
    for (const auto& c : calls()) {
      auto has = [&](const char* word) {
        for (const std::string& a : c) {
          if (a == word) return true;
        }
        return false;
      };
      if (has("startvm")) watching = true;
      if (has("poweroff")) break;
      if (watching && has("showvminfo")) ++queries;
    }
    return queries;
  }

};

// While it watches, keldrun reads the VM's state changes from the VM's log and asks VirtualBox
// only when the log shows one, after its own actions, and every few minutes: a pause made by
// someone else is seen within a second or two (and undone, since the client did not suspend
// the task), and so is a resume made by someone else while the client keeps the task
// suspended (the VM is paused again).
TEST_F(WatchScenario, AForeignPauseAndResumeAreSeenFromTheVmLog) {
  job("  <job_duration>24</job_duration>\n");
  pid_t pauser = later(8, "pause", "vbm controlvm \"$vm\" pause");
  pid_t resumer = later(19, "resume", "vbm controlvm \"$vm\" resume");
  EXPECT_EQ(run("--checkpoint-period 600 --at 15:suspend --at 23:resume"), 0);
  ASSERT_TRUE(succeeded(pauser)) << "the foreign pause failed";
  ASSERT_TRUE(succeeded(resumer)) << "the foreign resume failed";
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");

  long paused_seen = logged_at("VM state change detected. (old = 'running', new = 'paused')");
  long resumed_seen = logged_at("VM state change detected. (old = 'paused', new = 'running')");
  ASSERT_GT(paused_seen, 0) << log();
  ASSERT_GT(resumed_seen, 0) << log();
  // The log stamps count whole seconds: within 2 s plus the rounding of both ends.
  EXPECT_LE(paused_seen - acted_at("pause"), 3);
  EXPECT_LE(logged_at("(old = 'paused', new = 'running')") - acted_at("pause"), 4)
      << "keldrun resumed the VM it found paused";
  std::string after_resume = log().substr(log().find("VM state change detected", log().find(
                                                          "(old = 'paused', new = 'running')")));
  EXPECT_NE(after_resume.find("(old = 'running', new = 'paused')"), std::string::npos)
      << "the foreign resume of the suspended task was seen and undone";
  // keldrun's own pause for the suspension and its pause after the foreign resume.
  EXPECT_EQ(calls_with("controlvm", "pause"), 1 + 2);
  EXPECT_EQ(calls_with("controlvm", "resume"), 1 + 2);
  EXPECT_FALSE(logged("The VM's log")) << "the log was followed all along";

  // No query a second, nor every 10 s: one after each change the log showed or keldrun made,
  // and at most one periodic one.
  EXPECT_LE(queries_while_watching(), 11);
}

// A VM log that is deleted or rotated while the task runs can no longer show every change:
// keldrun says so once and asks VirtualBox every 10 s from then on, so a foreign pause after
// it is still seen.
TEST_F(WatchScenario, AVmLogDeletedOrRotatedMidTaskFallsBackToAskingVirtualBox) {
  struct CASE {
    const char* what;
    const char* shell;
    const char* logged;
  } cases[] = {
      {"deleted", "rm \"$logs/VBox.log\"", "The VM's log is missing; its state is asked of "
                                            "VirtualBox every 10 seconds from now on."},
      {"rotated", "mv \"$logs/VBox.log\" \"$logs/VBox.log.1\" && : > \"$logs/VBox.log\"",
       "The VM's log was rotated; its state is asked of VirtualBox every 10 seconds from now on."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    job("  <job_duration>26</job_duration>\n");
    pid_t changer = later(5, "change", c.shell);
    pid_t pauser = later(9, "pause", "vbm controlvm \"$vm\" pause");
    EXPECT_EQ(run("--checkpoint-period 600"), 0);
    ASSERT_TRUE(succeeded(changer));
    ASSERT_TRUE(succeeded(pauser));
    EXPECT_EQ(count_of(log(), "The VM's log"), 1) << "logged once";
    long fell_back = logged_at(c.logged);
    ASSERT_GT(fell_back, 0) << log();
    EXPECT_LE(fell_back - acted_at("change"), 3);
    long paused_seen = logged_at("(old = 'running', new = 'paused')");
    ASSERT_GT(paused_seen, 0);
    EXPECT_LE(paused_seen - acted_at("pause"), 12) << "within the 10 s of the fallback";
    EXPECT_EQ(calls_with("controlvm", "resume"), 1);
    EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  }
}

TEST_F(TaskScenario, TemporaryExitTriggerReschedules) {
  job("  <enable_shared_directory/>\n"
      "  <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n");
  guest("at 2 temporary_exit 600 1 back later\n");
  EXPECT_EQ(run(""), 0);
  // The notice on the third line, where the client reads it.
  EXPECT_EQ(slot_file("cirro_temporary_exit"), "600\nback later\nnotice\n");
  EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  EXPECT_FALSE(exists(slot_ + "/shared/temporary_exit"));
  EXPECT_TRUE(logged("VM Temporary Exit File Detected."));
  EXPECT_TRUE(logged("VM Temporary Exit Message: back later"));
  // A snapshot right before the power-off, so that the next run goes on from here.
  int last_take = -1, last_poweroff = -1, i = 0;
  for (const auto& c : calls()) {
    for (const std::string& a : c) {
      if (a == "take") last_take = i;
      if (a == "poweroff") last_poweroff = i;
    }
    ++i;
  }
  EXPECT_GE(last_take, 0);
  EXPECT_LT(last_take, last_poweroff);
  EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<elapsed_time>"), std::string::npos);
  EXPECT_EQ(calls_of("unregistervm"), 0);
  EXPECT_NE(registered_vms(), "");  // the next run finds it
}

// The volunteer's bandwidth preference limits what the VM sends and receives: keldrun sets the
// limit of the VM's bandwidth group, and the group limits only the adapter attached to it.
TEST_F(WatchScenario, TheBandwidthPreferenceLimitsTheVmsTraffic) {
  job("  <enable_network/>\n  <job_duration>16</job_duration>\n");
  guest("net_rate 200000 200000\n");
  auto read_at = [&](int after, const std::string& name) {
    return later(after, name,
                 "vbm debugvm \"$vm\" statistics --pattern '/Public/NetAdapter/0/BytesReceived'"
                 " > '" + root_ + "/" + name + ".xml'");
  };
  pid_t first = read_at(6, "first");
  pid_t second = read_at(13, "second");
  EXPECT_EQ(run("--max-bytes-sec-down 10240"), 0);
  ASSERT_TRUE(succeeded(first));
  ASSERT_TRUE(succeeded(second));
  EXPECT_TRUE(logged("Setting network throttle for VM. (10KB)"));
  auto received = [&](const std::string& name) {
    std::string text = slurp(root_ + "/" + name + ".xml");
    size_t at = text.find("c=\"");
    return at == std::string::npos ? -1.0 : atof(text.c_str() + at + 3);
  };
  double bytes = received("second") - received("first");
  long seconds = acted_at("second") - acted_at("first");
  ASSERT_GT(received("first"), 0) << slurp(root_ + "/first.xml");
  ASSERT_GT(seconds, 0);
  // 10 KiB a second where the guest asks for 200000 bytes (with room for the whole seconds of
  // the two stamps).
  EXPECT_LT(bytes / seconds, 2 * 10240.0) << bytes << " bytes in " << seconds << " s";
}

TEST_F(TaskScenario, PrematureGuestShutdownFails) {
  job("  <job_duration>60</job_duration>\n");
  guest("at 2 poweroff\n");
  EXPECT_EQ(run(""), 194);
  EXPECT_EQ(slot_file("cirro_finish_called"), "194\n");
  EXPECT_TRUE(logged("VM Premature Shutdown Detected."));
  EXPECT_NE(dumped_vm_log(), "");
  EXPECT_GE(calls_of("unregistervm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskScenario, HardwareAccelerationDisabledInFirmware) {
  job("  <job_duration>60</job_duration>\n");
  faults("powerup_fail VERR_VMX_MSR_ALL_VMX_DISABLED\n");
  EXPECT_EQ(run(""), 256 - 148);
  EXPECT_EQ(slot_file("cirro_finish_called"), "-148\n");
  EXPECT_TRUE(logged("This means that the hardware acceleration feature has been disabled in the "
                     "computer's BIOS."));
  EXPECT_TRUE(logged("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"));
  EXPECT_EQ(calls_of("startvm"), 1);
  EXPECT_GE(calls_of("unregistervm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskScenario, HostOutOfMemoryReschedules) {
  job("  <job_duration>60</job_duration>\n");
  // The VM dies once monitoring has begun (a slow start-up must not see it die while waiting).
  faults("vmlog VERR_NO_MEMORY: cannot allocate guest RAM\nvm_abort_after 6\n");
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(slot_file("cirro_temporary_exit"),
            "86400\nVM Hypervisor was unable to allocate enough memory.\n");
  EXPECT_TRUE(logged("NOTE: VirtualBox has failed to allocate enough memory to continue."));
  EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  EXPECT_EQ(calls_of("unregistervm"), 0);
  EXPECT_NE(registered_vms(), "");
}

TEST_F(TaskScenario, LostClientPowersOffAndKeepsTheVm) {
  job("  <job_duration>120</job_duration>\n");
  EXPECT_EQ(run("--client-pid-helper --at 2:client-exit"), 0);
  EXPECT_EQ(slot_file("cirro_temporary_exit"), "86400\n");
  EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  EXPECT_GE(calls_with("controlvm", "poweroff"), 1);
  EXPECT_EQ(calls_of("unregistervm"), 0);
  EXPECT_NE(registered_vms(), "");
}

// The client asks keldrun to stop while the VM is being created (createvm answers late): the
// task ends as the loop would end it, with a log line that says what the client asked, and
// the VM that was made is not started. A quit or a lost client keeps it for the next run.
TEST_F(TaskScenario, AStopAskedDuringCreationEndsAsTheLoopWouldAndNamesTheRequest) {
  struct CASE {
    const char* client_args;
    int creation_seconds;  // a gone client is noticed within 10 s
    int status;
    const char* line;
    bool vm_kept;
  } cases[] = {
      {"--at 2:quit", 6, 0,
       "The client asked to quit during start-up; the VM is kept for the next run.", true},
      {"--client-pid-helper --at 2:client-exit", 15, 0,
       "The client's heartbeat was lost during start-up; the VM is kept for the next run.", true},
      {"--at 2:abort", 6, 194, "The client asked to abort during start-up; removing the VM.",
       false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.client_args);
    TearDown();
    SetUp();
    job("  <job_duration>60</job_duration>\n");
    faults("delay createvm 1 " + std::to_string(c.creation_seconds) + "\n");
    EXPECT_EQ(run(c.client_args), c.status);
    EXPECT_TRUE(logged(c.line)) << log();
    EXPECT_FALSE(logged("VM environment needed to be cleaned up")) << log();
    EXPECT_EQ(calls_of("createvm"), 1);
    EXPECT_EQ(calls_of("startvm"), 0) << "a VM that the client asked to stop is not started";
    if (c.vm_kept) {
      EXPECT_EQ(slot_file("cirro_temporary_exit"), "86400\n");
      EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
      EXPECT_EQ(calls_of("unregistervm"), 0);
      EXPECT_NE(registered_vms(), "");
    } else {
      EXPECT_EQ(slot_file("cirro_finish_called"), "194\n");
      EXPECT_EQ(registered_vms(), "");
    }
  }
}

TEST_F(TaskScenario, BusyVirtualBoxRecovers) {
  job("  <job_duration>3</job_duration>\n");
  faults("fail startvm 2 0x80080005\n");
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_EQ(calls_of("startvm"), 3);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskScenario, RegisterOnlyCreatesAndRemovesTheVm) {
  job("");
  EXPECT_EQ(run("", "--register_only"), 256 - 108);
  EXPECT_EQ(slot_file("cirro_finish_called"), "-108\n");
  EXPECT_EQ(calls_of("createvm"), 1);
  EXPECT_EQ(calls_of("startvm"), 0);
  EXPECT_GE(calls_of("unregistervm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskScenario, UsedUpJobTimeStartsNothing) {
  job("  <job_duration>7200</job_duration>\n");
  write_text_file(slot_ + "/vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n    <elapsed_time>7300.000000</elapsed_time>\n"
                  "    <cpu_time>100.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
                  "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
  EXPECT_EQ(run(""), 197);
  EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit"));
  EXPECT_EQ(calls_of("createvm"), 0);
  EXPECT_EQ(calls_of("startvm"), 0);
}

TEST_F(TaskScenario, MissingOrMalformedJobFileFails) {
  struct CASE {
    const char* content;  // null: no job file
    int code;
  } cases[] = {{nullptr, -108}, {"<vbox_job>\n  <os_name>Linux26</os_name>\n", -112}};
  for (const CASE& c : cases) {
    unlink((slot_ + "/vbox_job.xml").c_str());
    unlink((slot_ + "/cirro_finish_called").c_str());
    if (c.content) write_text_file(slot_ + "/vbox_job.xml", c.content);
    EXPECT_EQ(run(""), 256 + c.code);
    EXPECT_EQ(slot_file("cirro_finish_called"), std::to_string(c.code) + "\n");
    EXPECT_TRUE(logged("ERROR: Cannot parse job file: " + std::to_string(c.code)));
  }
  EXPECT_EQ(calls_of("createvm"), 0);
}

// Bad and hostile input in whole tasks: what the guest writes in the shared folder, what the
// project writes in vbox_job.xml, a damaged checkpoint file, a bad command line, a slot that
// cannot be written. Each ends as it should and is never taken for success.
struct HOSTILE_CASE {
  const char* label;
  const char* job;                      // job description body
  const char* guest;                    // guest scenario
  std::function<void(const std::string& slot)> prepare;  // files put in the slot beforehand
  const char* keldrun_args;
  int exit_code;                        // the client stand-in's: keldrun's status, 8 bits
  const char* finish_file;              // expected cirro_finish_called, null: none
  const char* temporary_file;           // expected cirro_temporary_exit, null: none
  std::vector<const char*> log_lines;   // must be in keldrun's log
  std::vector<const char*> not_logged;  // must not
  int createvm_calls;                   // -1: not checked
};
void PrintTo(const HOSTILE_CASE& c, std::ostream* os) { *os << c.label; }

class HostileInput : public TaskScenario, public ::testing::WithParamInterface<HOSTILE_CASE> {};

const char* const SHARED_JOB =
    "  <enable_shared_directory/>\n  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n";

std::string port_forwards(int elements, int nports) {
  std::string s = "  <enable_network/>\n";
  for (int i = 0; i < elements; ++i) {
    s += "  <port_forward><host_port>20000</host_port><guest_port>8000</guest_port><nports>" +
         std::to_string(nports) + "</nports></port_forward>\n";
  }
  return s;
}

// One range of 45536 ports (20000 up to the top of the range); the same element repeated in a
// file of about 120 KB (which took all memory when every rule was stored).
const std::string RANGE_JOB = port_forwards(1, 65535);
const std::string REPEATED_JOB = port_forwards(1200, 65535);

TEST_P(HostileInput, EndsSoundly) {
  const HOSTILE_CASE& c = GetParam();
  job(c.job);
  guest(c.guest);
  if (c.prepare) c.prepare(slot_);
  EXPECT_EQ(run("", c.keldrun_args), c.exit_code);
  if (c.finish_file) {
    EXPECT_EQ(slot_file("cirro_finish_called"), c.finish_file);
  } else {
    EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  }
  if (c.temporary_file) {
    EXPECT_EQ(slot_file("cirro_temporary_exit"), c.temporary_file);
  } else {
    EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit"));
  }
  for (const char* line : c.log_lines) EXPECT_TRUE(logged(line)) << line;
  for (const char* line : c.not_logged) EXPECT_FALSE(logged(line)) << line;
  if (c.createvm_calls >= 0) {
    EXPECT_EQ(calls_of("createvm"), c.createvm_calls);
  }
  // Whatever came in, the client was never sent a time that is not a number.
  EXPECT_EQ(client_.find("nan"), std::string::npos) << client_;
  // Nor did it cost memory past a bound: the peak resident size of every process of the task
  // (keldrun, the stand-ins; this test's program runs only this case) stays under 256 MB, where
  // reading the 2 GiB trickle file or storing every rule asked for took gigabytes.
  struct rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "peak resident size in KB";
}

TEST_F(TaskScenario, ASecondKeldrunInTheSlotLeavesTheRunningTaskAlone) {
  if (!std::getenv("KELDRUN_LONG_TESTS")) GTEST_SKIP() << "takes 50 s; set KELDRUN_LONG_TESTS";
  job("  <job_duration>45</job_duration>\n");
  // The first task runs under the client stand-in in the background.
  std::string first = "cd '" + root_ + "' && env PATH='" + BIN_DIR + ":/usr/bin:/bin' HOME='" +
                      root_ + "' VBOX_USER_HOME='" + home_ + "' VBOX_SIM_WATCH_PID=" +
                      std::to_string(getpid()) + " '" + BIN_DIR +
                      "/cirro-client' --no-stdin --timeout 120 --slot-dir '" + slot_ +
                      "' -- '" + KELDRUN + "' > client.txt 2>&1 < /dev/null & echo $!";
  FILE* p = popen(first.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int client = 0;
  ASSERT_EQ(fscanf(p, "%d", &client), 1);
  pclose(p);
  for (int i = 0; i < 200 && !logged("Reporting VM Process ID to CIRRO."); ++i) usleep(100000);
  ASSERT_TRUE(logged("Reporting VM Process ID to CIRRO.")) << log();
  // A second keldrun started in the same slot by hand: it waits for the lock, then leaves.
  std::string second = "cd '" + slot_ + "' && env PATH='" + BIN_DIR + ":/usr/bin:/bin' HOME='" +
                       root_ + "' VBOX_USER_HOME='" + home_ + "' '" + KELDRUN +
                       "' > /dev/null 2>&1 < /dev/null";
  int status = system(second.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit")) << "written into the running task's slot";
  EXPECT_TRUE(logged("Can't acquire lockfile (-154) - exiting"));
  // The first task goes on to its own end.
  int waited = 0;
  while (kill(client, 0) == 0 && waited++ < 900) usleep(100000);
  client_ = slurp(root_ + "/client.txt");
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit"));
  EXPECT_EQ(registered_vms(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInput,
    ::testing::Values(
        // A completion status no int can hold is a failure (atoi cut it to 0: "success").
        HOSTILE_CASE{"completion_status_2_to_the_32", SHARED_JOB,
                     "at 2 complete 4294967296 1 big status\n", nullptr, "", 1,
                     "1\nbig status\nnotice\n", nullptr,
                     {"VM Completion Message: big status.\n"}, {"VM Completion Message: big status\n"},
                     1},
        HOSTILE_CASE{"completion_status_minus_2_to_the_32", SHARED_JOB,
                     "at 2 complete -4294967296\n", nullptr, "", 1, "1\n", nullptr, {}, {}, 1},
        // A delay beyond a week is clamped to one.
        HOSTILE_CASE{"temporary_exit_delay_beyond_a_week", SHARED_JOB,
                     "at 2 temporary_exit 4294967296 1 much later\n", nullptr, "", 0, nullptr,
                     "604800\nmuch later\nnotice\n",
                     {"WARNING: temporary exit delay 4294967296 is out of range (0 to 604800 "
                      "seconds); using 604800."},
                     {}, 1},
        // 65535 rules would be 65535 VBoxManage runs before the VM starts.
        HOSTILE_CASE{"port_forward_range_over_the_limit", RANGE_JOB.c_str(), "", nullptr, "", 256 - 112,
                     "-112\n", nullptr,
                     {"ERROR: vbox_job.xml asks for 45536 port-forward rules; at most 100 are "
                      "allowed.",
                      "ERROR: Cannot parse job file: -112"},
                     {}, 0},
        HOSTILE_CASE{"port_forward_repeated_over_the_limit", REPEATED_JOB.c_str(), "", nullptr,
                     "", 256 - 112, "-112\n", nullptr,
                     {"ERROR: vbox_job.xml asks for 54643200 port-forward rules; at most 100 are "
                      "allowed."},
                     {}, 0},
        // A 2 GiB trickle file (sparse) is skipped, not read into memory; the task goes on.
        HOSTILE_CASE{"trickle_file_of_2_GiB",
                     "  <enable_shared_directory/>\n  <job_duration>14</job_duration>\n"
                     "  <trickle_trigger_file>huge</trickle_trigger_file>\n",
                     "",
                     [](const std::string& slot) {
                       mkdir((slot + "/shared").c_str(), 0755);
                       write_text_file(slot + "/shared/huge", "");
                       ASSERT_EQ(truncate((slot + "/shared/huge").c_str(), 2147483648LL), 0);
                     },
                     "", 0, "0\n", nullptr,
                     {"ERROR: trickle trigger file huge is larger than 1048576 bytes; not sent"},
                     {}, 1},
        // One rule for trickles: -1 and nan turn them off, at start-up and in the loop.
        HOSTILE_CASE{"trickle_interval_negative", "  <job_duration>12</job_duration>\n", "",
                     nullptr, "--trickle -1", 0, "0\n", nullptr, {},
                     {"Enabling trickle-ups", "Trickle-Up Event"}, 1},
        HOSTILE_CASE{"trickle_interval_nan", "  <job_duration>12</job_duration>\n", "", nullptr,
                     "--trickle nan", 0, "0\n", nullptr, {},
                     {"Enabling trickle-ups", "Trickle-Up Event"}, 1},
        // Values the checkpoint file cannot mean are logged and replaced by a first run's.
        HOSTILE_CASE{"checkpoint_with_nan_and_a_port_beyond_the_range",
                     "  <job_duration>4</job_duration>\n", "",
                     [](const std::string& slot) {
                       write_text_file(slot + "/vbox_checkpoint.xml",
                                       "<vbox_checkpoint>\n<elapsed_time>nan</elapsed_time>\n"
                                       "<cpu_time>nan</cpu_time>\n<webapi_port>999999</webapi_port>\n"
                                       "</vbox_checkpoint>\n");
                     },
                     "", 0, "0\n", nullptr,
                     {"WARNING: vbox_checkpoint.xml: cpu_time 'nan' is out of range; using 0.",
                      "WARNING: vbox_checkpoint.xml: webapi_port '999999' is out of range; using 0."},
                     {"localhost:999999"}, 1},
        HOSTILE_CASE{"checkpoint_damaged", "  <job_duration>4</job_duration>\n", "",
                     [](const std::string& slot) {
                       write_text_file(slot + "/vbox_checkpoint.xml", "<vbox_checkpoint>\n<elap");
                     },
                     "", 0, "0\n", nullptr,
                     {"WARNING: vbox_checkpoint.xml is damaged (-112)"}, {}, 1},
        // An admin's typo is named with what was probably meant; the job runs as before.
        HOSTILE_CASE{"job_element_typo", "  <memory_sise_mb>512</memory_sise_mb>\n"
                     "  <job_duration>3</job_duration>\n", "", nullptr, "", 0, "0\n", nullptr,
                     {"VBOX_JOB::parse(): unknown element <memory_sise_mb> skipped (did you mean "
                      "<memory_size_mb>?)"},
                     {"unexpected text"}, 1},
        // A slot whose lock file cannot be opened is reported and fails; nothing is started.
        HOSTILE_CASE{"slot_that_cannot_be_written", "  <job_duration>3</job_duration>\n", "",
                     [](const std::string& slot) {
                       mkdir((slot + "/cirro_lockfile").c_str(), 0755);
                     },
                     "", 256 - 121, nullptr, nullptr,
                     {"Can't open lockfile cirro_lockfile (Is a directory) - the slot directory "
                      "cannot be written; exiting"},
                     {"keldrun (7.7.26180): starting"}, 0}),
    [](const ::testing::TestParamInfo<HOSTILE_CASE>& i) { return std::string(i.param.label); });

}  // namespace

// ---- Nothing lost at any instant: a failed step, a kill or a restart costs no finished work.

namespace {

class TaskSurvival : public TaskScenario {
 protected:
  // Runs one task as run() does, but kills keldrun with SIGKILL `delay` seconds after the
  // stand-in's call record first shows `call` (a piece of a recorded call line, such as
  // "\"closemedium\""). Returns the stand-in's exit code: 128 + 9 when the kill hit keldrun.
  int run_killed(const std::string& client_args, const std::string& call, double delay) {
    std::string calls_file = vboxsim::call_record_path(home_);
    std::string cmd =
        "cd '" + root_ + "' && { env PATH='" + BIN_DIR + ":/usr/bin:/bin' HOME='" + root_ +
        "' VBOX_USER_HOME='" + home_ + "' VBOX_SIM_WATCH_PID=" + std::to_string(getpid()) +
        " '" + BIN_DIR + "/cirro-client' --no-stdin --timeout 120 --slot-dir '" + slot_ +
        "' --checkpoint-period 1 " + client_args + " -- '" + KELDRUN +
        "' > client.txt 2>&1 < /dev/null & c=$!; "
        "while kill -0 $c 2>/dev/null; do "
        "  if grep -q -F '" + call + "' '" + calls_file + "' 2>/dev/null; then "
        "    sleep " + std::to_string(delay) + "; "
        "    p=$(grep -F '): keldrun (' '" + slot_ + "/stderr.txt' | tail -n 1 | "
        "        sed 's/^[^(]*(\\([0-9]*\\)).*/\\1/'); "
        "    [ -n \"$p\" ] && kill -9 \"$p\"; break; "
        "  fi; sleep 0.05; "
        "done; wait $c; }";
    int status = system(cmd.c_str());
    client_ = slurp(root_ + "/client.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(TaskSurvival, SnapshotCountsAlthoughTheOlderSnapshotsCouldNotBeListed) {
  job("  <enable_shared_directory/>\n"
      "  <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n"
      "  <completion_trigger_file>completion</completion_trigger_file>\n");
  // The snapshot of the temporary exit is taken, then listing the older ones fails.
  guest("at 3 temporary_exit 1 0\nat 8 complete 0 0\n");
  faults("fail snapshot.list 1 0x80004005\n");
  EXPECT_EQ(run("--restarts 1 --retry-delay 1"), 0);
  EXPECT_TRUE(logged("Stale snapshots were not removed; they are removed at the next checkpoint."));
  // The second run went on from the snapshot: the guest, past its temporary exit, completed.
  EXPECT_EQ(calls_with("snapshot", "restorecurrent"), 1);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_EQ(registered_vms(), "");
}

}  // namespace

namespace {

TEST_F(TaskSurvival, KillAfterTheCleanUpOfACompletedTaskStillEndsWithTheGuestsStatus) {
  job("  <enable_shared_directory/>\n  <completion_trigger_file>completion</completion_trigger_file>\n");
  guest("at 2 complete 3 1 all done\n");
  // Killed while the VM is being removed, before the finish marker is written.
  ASSERT_EQ(run_killed("", "\"unregistervm\"", 1.0), 128 + 9) << client_;
  EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  // The restart ends with the recorded outcome; it neither creates nor starts a VM.
  EXPECT_EQ(run(""), 1);
  EXPECT_EQ(slot_file("cirro_finish_called"), "1\nall done\nnotice\n");
  EXPECT_TRUE(logged("The task ended before with status 1; finishing its clean-up."));
  EXPECT_EQ(calls_of("createvm"), 1);
  EXPECT_EQ(calls_of("startvm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

}  // namespace

namespace {

TEST_F(TaskSurvival, RemovalsThatFailOnceAreTriedAgainUntilVirtualBoxListsNothingOfTheTask) {
  job("  <job_duration>3</job_duration>\n  <enable_floppyio/>\n");
  // The disk goes with the VM; the floppy image is closed after it. (The first close of the
  // floppy is the start-up's; the clean-up's is the second.)
  faults("fail unregistervm 1 0x80004005\nfail_after 1 closemedium.floppy 1 0x80004005\n");
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_EQ(calls_of("unregistervm"), 2);
  EXPECT_EQ(calls_with("closemedium", "--delete"), 2);
  EXPECT_EQ(registered_vms(), "");
  EXPECT_EQ(list("hdds") + list("floppies"), "");
  EXPECT_FALSE(logged("could not be removed from VirtualBox"));
  // The disk went with the VM on the second try, the floppy image on its own second try.
  EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
}

}  // namespace

namespace {

TEST_F(TaskSurvival, AVmLeftHalfMadeByAKillIsMadeAgain) {
  job("  <enable_shared_directory/>\n  <completion_trigger_file>completion</completion_trigger_file>\n");
  guest("at 2 complete 0 0\n");
  // Killed while the VM is being made: registered, but without its disk or shared folder. The
  // first storagectl never answers, so the kill finds keldrun waiting on it however fast it is.
  faults("hang storagectl 1\n");
  ASSERT_EQ(run_killed("", "\"storagectl\"", 0), 128 + 9) << client_;
  EXPECT_NE(registered_vms(), "");
  EXPECT_EQ(calls_of("sharedfolder"), 0);
  EXPECT_EQ(run("--timeout 60"), 0);
  EXPECT_TRUE(logged("The VM was left half made by an earlier run; removing it to create it again."));
  EXPECT_EQ(slot_file("cirro_finish_called"), "0\n");
  EXPECT_EQ(calls_of("createvm"), 2);
  EXPECT_EQ(registered_vms(), "");
}

TEST_F(TaskSurvival, AFailedCreationStepLeavesNoVmBehind) {
  job("  <enable_shared_directory/>\n");
  // Busy for longer than keldrun waits: the creation ends with a temporary exit.
  faults("fail sharedfolder * 0x80BB0007\n");
  EXPECT_EQ(run("--timeout 90"), 0);
  EXPECT_EQ(slot_file("cirro_temporary_exit"), "86400\nVM environment needed to be cleaned up.\n");
  EXPECT_TRUE(logged("removing what was made of it."));
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));  // the task's disk image is kept
}

}  // namespace

namespace {

TEST_F(TaskSurvival, AUsedUpJobTimeRemovesTheVmAnEarlierRunLeft) {
  job("  <job_duration>7200</job_duration>\n");
  EXPECT_EQ(run("--at 4:quit"), 0);  // a temporary exit keeps the VM
  ASSERT_NE(registered_vms(), "");
  // Its last checkpoint passed the job duration (killed right after it, say).
  write_text_file(slot_ + "/vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n    <elapsed_time>7300.000000</elapsed_time>\n"
                  "    <cpu_time>100.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
                  "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
  EXPECT_EQ(run(""), 197);
  EXPECT_EQ(calls_of("startvm"), 1);
  EXPECT_EQ(registered_vms(), "");
}

}  // namespace

// ---- VirtualBox as it really is: every fault the stand-in can show, in a whole task ----------

namespace {

struct VBOX_FAULT_CASE {
  const char* label;
  const char* rules;        // vbox-sim-faults.txt
  const char* job;          // job description body
  const char* guest;        // guest scenario
  const char* client_args;
  const char* env;          // more environment for keldrun (its deadlines, its locale)
  int exit_code;            // the client stand-in's: keldrun's status, 8 bits
  const char* finish_file;  // expected cirro_finish_called, null: none
  const char* temporary_file;           // expected cirro_temporary_exit, null: none
  std::vector<const char*> log_lines;   // must be in keldrun's log
  std::vector<const char*> not_logged;  // must not
  int createvm_calls;                   // -1: not checked
  double leftover_seconds;  // a child the stand-in leaves on purpose lives this long (0: none)
  double max_seconds = 100;  // the whole run (both runs with a restart) takes less
  std::vector<const char*> traced = {};  // must be in vbox_trace.txt
  std::function<void(const std::string& slot)> prepare = nullptr;  // files put in the slot first
  std::vector<const char*> last_status = {};  // must be in the client's last status report
};
void PrintTo(const VBOX_FAULT_CASE& c, std::ostream* os) { *os << c.label; }

class VirtualBoxMisbehaves : public TaskScenario,
                             public ::testing::WithParamInterface<VBOX_FAULT_CASE> {
 protected:
  // Processes that run with this test's VirtualBox home: the stand-in's VBoxManage runs and
  // VM processes.
  std::vector<int> stand_in_processes() {
    std::vector<int> pids;
    const std::string mark = "VBOX_USER_HOME=" + home_;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
      int pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::string env = slurp("/proc/" + std::string(e->d_name) + "/environ");
      std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
      if (stat.find(") Z") != std::string::npos) continue;  // ended, awaiting its parent
      for (size_t at = 0; at < env.size(); at += strlen(env.c_str() + at) + 1) {
        if (env.compare(at, std::string::npos, mark.c_str(), mark.size() + 1) == 0) {
          pids.push_back(pid);
          break;
        }
      }
    }
    closedir(proc);
    return pids;
  }
  // True once none is left, asked for up to `seconds`.
  bool no_stand_in_process_within(double seconds) {
    for (double waited = 0;; waited += 0.1) {
      if (stand_in_processes().empty()) return true;
      if (waited >= seconds) return false;
      usleep(100000);
    }
  }
  std::string running_vms() { return list("runningvms", true); }
};

// Quick tasks: a deadline override keeps a hung call short.
const char* const SHORT_DEADLINES = "KELDRUN_VBM_DEADLINES=3,20,40";
// The VM process writes a state line of a form keldrun does not know: keldrun stops trusting
// the log and asks VirtualBox every 10 s, so that the state queries the rule counts come.
#define UNKNOWN_STATE_LINE "vmlog Changing the VM state from 'RUNNING' to 'WARP_SPEED'\n"
const char* const COMPLETION_JOB =
    "  <enable_shared_directory/>\n  <completion_trigger_file>completion</completion_trigger_file>\n";

// A checkpoint of an earlier run: 30 s of elapsed time (half of a 60-s job), 12.5 s of CPU time.
void write_half_done_checkpoint(const std::string& slot) {
  write_text_file(slot + "/vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n    <elapsed_time>30.000000</elapsed_time>\n"
                  "    <cpu_time>12.500000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
                  "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
}
// What the last status report of a task with that checkpoint carries.
const std::vector<const char*> HALF_DONE_REPORT = {
    "<current_cpu_time>1.250000e+01</current_cpu_time>",
    "<checkpoint_cpu_time>1.250000e+01</checkpoint_cpu_time>",
    "<fraction_done>5.000000e-01</fraction_done>"};

TEST_P(VirtualBoxMisbehaves, EndsAsItShould) {
  const VBOX_FAULT_CASE& c = GetParam();
  job(c.job);
  guest(c.guest);
  faults(c.rules);
  env_ = c.env;
  if (c.prepare) c.prepare(slot_);
  double start = now_seconds();
  EXPECT_EQ(run(c.client_args), c.exit_code);
  double took = now_seconds() - start;
  if (c.finish_file) {
    EXPECT_EQ(slot_file("cirro_finish_called"), c.finish_file);
  } else {
    EXPECT_FALSE(exists(slot_ + "/cirro_finish_called"));
  }
  std::string text = log();
  if (c.temporary_file) {
    EXPECT_EQ(slot_file("cirro_temporary_exit"), c.temporary_file);
    // A temporary exit keeps the VM (stopped) for the next run, and its last checkpoint.
    if (c.createvm_calls != 0) {
      EXPECT_NE(registered_vms(), "");
      EXPECT_TRUE(exists(slot_ + "/vbox_checkpoint.xml"));
    }
  } else {
    EXPECT_FALSE(exists(slot_ + "/cirro_temporary_exit"));
    EXPECT_EQ(registered_vms(), "");  // powered off and removed at the end of the task
  }
  EXPECT_EQ(running_vms(), "");
  EXPECT_TRUE(no_stand_in_process_within(c.leftover_seconds + 5));
  for (const char* line : c.log_lines) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line;
  }
  for (const char* line : c.not_logged) {
    EXPECT_EQ(text.find(line), std::string::npos) << "unexpected: " << line;
  }
  if (c.createvm_calls >= 0) {
    EXPECT_EQ(calls_of("createvm"), c.createvm_calls);
  }
  std::string trace = slot_file("vbox_trace.txt");
  for (const char* line : c.traced) {
    EXPECT_NE(trace.find(line), std::string::npos) << "not traced: " << line;
  }
  if (!c.last_status.empty()) {
    size_t at = client_.rfind("client: status:");
    ASSERT_NE(at, std::string::npos) << client_;
    std::string report = client_.substr(at, client_.find('\n', at) - at);
    for (const char* piece : c.last_status) {
      EXPECT_NE(report.find(piece), std::string::npos) << "not in the last report: " << piece;
    }
  }
  // No call is ever waited for past its deadline, nor a hung one for ever.
  EXPECT_LT(took, c.max_seconds) << "the task took " << took << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VirtualBoxMisbehaves,
    ::testing::Values(
        // A poll that meets a transitional state: the VM runs on, it is never taken for off.
        VBOX_FAULT_CASE{"transitional_state", "after 4 show_state 3 onlinesnapshotting\n",
                        "  <job_duration>12</job_duration>\n", "", "", "", 0, "0\n", nullptr,
                        {}, {"VM Premature Shutdown Detected.", "Virtual machine exited."}, 1,
                        0},
        VBOX_FAULT_CASE{"teleporting_state", "after 4 show_state 3 teleportingin\n",
                        "  <job_duration>12</job_duration>\n", "", "", "", 0, "0\n", nullptr,
                        {}, {"VM Premature Shutdown Detected.", "Virtual machine exited."}, 1,
                        0},
        // A snapshot that takes a while (its transitional state stretched), then the VM saved.
        VBOX_FAULT_CASE{"slow_snapshot_on_quit", "stretch onlinesnapshotting 3\n",
                        "  <job_duration>60</job_duration>\n  <enable_vm_savestate_usage/>\n", "",
                        "--at 6:quit", "", 0, nullptr, "86400\n",
                        {"Checkpoint completed.", "Successfully stopped VM."}, {}, 1, 0},
        // The second run's VM dies while its saved state is restored: a failed start, as
        // VirtualBox reports it (NS_ERROR_FAILURE, not the VM process's exit code 1).
        VBOX_FAULT_CASE{"vm_dies_while_restoring", "restore_crash\n",
                        "  <job_duration>60</job_duration>\n  <enable_vm_savestate_usage/>\n", "",
                        "--at 6:quit --restarts 1 --retry-delay 1", "", 5, "-2147467259\n",
                        nullptr, {"Error in start VM for VM: -2147467259", "VM failed to start."},
                        {}, 1, 0},
        // A restore that answers nothing did nothing: the VM and its snapshot are kept for a
        // later run instead of booting afresh or being removed.
        VBOX_FAULT_CASE{"restore_answers_nothing", "fail snapshot.restorecurrent * empty\n",
                        "  <job_duration>60</job_duration>\n  <enable_vm_savestate_usage/>\n", "",
                        "--at 6:quit --restarts 1 --retry-delay 1", "", 0, nullptr,
                        "86400\nVM environment needed to be cleaned up.\n",
                        {"The snapshot could not be restored now; the task is tried again later."},
                        {"Restore completed."}, 1, 0},
        // Guru meditation: the VM process lives on and holds its session; it is powered off
        // before the VM is removed.
        VBOX_FAULT_CASE{"guru_meditation", "guru_at 3\n", "  <job_duration>60</job_duration>\n",
                        "", "", "", 194, "194\n", nullptr,
                        {"new = 'gurumeditation'", "VM Premature Shutdown Detected.",
                         "Powering off VM.", "Successfully stopped VM."},
                        {"VM is still running"}, 1, 0},
        // The session lock stays a while after the stop: the removal waits it out.
        VBOX_FAULT_CASE{"lock_released_late", "lock_release 4000\n", COMPLETION_JOB,
                        "at 2 complete 0 0\n", "", "", 0, "0\n", nullptr,
                        {"VM Completion File Detected."}, {}, 1, 0},
        // Failure forms.
        VBOX_FAULT_CASE{"object_not_ready_at_registration", "fail showvminfo 1 not_ready\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 0, "0\n", nullptr, {},
                        {}, 1, 0},
        VBOX_FAULT_CASE{"empty_answers_at_registration", "fail showvminfo 2 empty\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 0, "0\n", nullptr, {},
                        {}, 1, 0},
        VBOX_FAULT_CASE{"registration_never_clear", "fail showvminfo * nocode\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 0, nullptr,
                        "86400\nVM environment needed to be cleaned up.\n",
                        {"Could not tell whether VirtualBox knows the VM; VirtualBox answered: "
                         "The operation failed (-1001)."},
                        {"Create VM.", "Starting VM."}, 0, 0},
        VBOX_FAULT_CASE{"service_unreachable_linux", "fail --version * unreachable\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 0, nullptr,
                        "86400\nDetection of VM Hypervisor failed.\n",
                        {"Unable to communicate with VirtualBox.  VirtualBox may need to\n",
                         "Could not detect VM Hypervisor."},
                        {}, 0, 0},
        VBOX_FAULT_CASE{"service_unreachable_for_a_moment", "fail list.hostinfo 2 unreachable\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 0, "0\n", nullptr, {},
                        {"Could not communicate with VM Hypervisor."}, 1, 0},
        // The VM process's own "exit code 0 (0x0)" is no result: NS_ERROR_FAILURE is.
        VBOX_FAULT_CASE{"launch_failure_exit_code_0", "fail startvm 1 launch_exit_0\n",
                        "  <job_duration>30</job_duration>\n", "", "", "", 5, "-2147467259\n",
                        nullptr, {"Error in start VM for VM: -2147467259", "VM failed to start."},
                        {}, 1, 0},
        VBOX_FAULT_CASE{"started_but_exit_1", "fail startvm 1 ok_exit_1\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 0, "0\n", nullptr,
                        {"Successfully started VM."}, {"VM failed to start."}, 1, 0},
        // A failure without a code is a failure: the creation stops, nothing is left.
        VBOX_FAULT_CASE{"syntax_error_in_creation", "fail modifyvm * syntax\n",
                        "  <job_duration>3</job_duration>\n", "", "", "", 256 - 1001 % 256,
                        "-1001\n", nullptr, {"for VM: -1001"}, {"Starting VM."}, 1, 0},
        VBOX_FAULT_CASE{"unknown_os_type_7_1",
                        "version 7.1.4r165100\n",
                        "  <os_name>Bogus_64</os_name>\n  <job_duration>3</job_duration>\n", "", "",
                        "", 256 - 1001 % 256, "-1001\n", nullptr, {"for VM: -1001"},
                        {"Starting VM."}, -1, 0},
        // An error that exits 0 is a failure: the pause is tried again.
        VBOX_FAULT_CASE{"pause_error_with_exit_0", "fail controlvm.pause 1 error_exit_0\n",
                        "  <job_duration>6</job_duration>\n", "", "--at 3:suspend --at 7:resume",
                        "", 0, "0\n", nullptr, {"(old = 'running', new = 'paused')"}, {}, 1, 0,
                        100, {"pause\nExit Code: -2147467259\n"}},
        // An earlier run ended before its first snapshot: the VM starts from its disk.
        // (The first run makes the VM and quits before any snapshot; the checkpoint file says
        // an earlier run had time.)
        VBOX_FAULT_CASE{"no_snapshot_to_restore", "", "  <job_duration>12</job_duration>\n", "",
                        "--at 3:quit --restarts 1 --retry-delay 1", "", 0, "0\n", nullptr,
                        {"Restore from previously saved snapshot.",
                         "The VM has no snapshot to restore; it starts from its disk as it is.",
                         "Successfully started VM."},
                        {"Restore completed."}, 1, 0, 100, {},
                        [](const std::string& slot) {
                          write_text_file(slot + "/vbox_checkpoint.xml",
                                          "<vbox_checkpoint>\n"
                                          "    <elapsed_time>5.000000</elapsed_time>\n"
                                          "    <cpu_time>0.000000</cpu_time>\n"
                                          "    <webapi_port>0</webapi_port>\n"
                                          "    <remote_desktop_port>0</remote_desktop_port>\n"
                                          "</vbox_checkpoint>\n");
                        }},
        // The client aborts while the start-up waits out a busy VirtualBox (31 s of retries);
        // the start-up then fails with passing trouble, but the abort still ends the task.
        VBOX_FAULT_CASE{"abort_while_the_creation_meets_a_busy_virtualbox",
                        "fail storageattach 6 0x80BB0007\n", "  <job_duration>60</job_duration>\n",
                        "", "--at 3:abort", "", 194, "194\n", nullptr,
                        {"The client asked to abort during start-up; removing the VM."},
                        {"VM environment needed to be cleaned up."}, 1, 0},
        VBOX_FAULT_CASE{"abort_while_the_start_meets_a_busy_virtualbox",
                        "fail startvm 6 0x80BB0007\n", "  <job_duration>60</job_duration>\n", "",
                        "--at 3:abort", "", 194, "194\n", nullptr,
                        {"The client asked to abort during start-up; removing the VM."},
                        {"VM environment needed to be cleaned up."}, 1, 0},
        // A failed start reports the task's times and progress as the checkpoint left them.
        VBOX_FAULT_CASE{"failed_start_reports_the_checkpoints_times", "fail startvm * 0x80BB0007\n",
                        "  <job_duration>60</job_duration>\n", "", "", "", 0, nullptr,
                        "86400\nVM environment needed to be cleaned up.\n",
                        {"Status Report: CPU Time: '12.500000'"}, {}, 1, 0, 100, {},
                        write_half_done_checkpoint, HALF_DONE_REPORT},
        // A run killed in the clean-up window left the outcome recorded: the next run finishes
        // it with the task's times and progress from the checkpoint, not with zeros.
        VBOX_FAULT_CASE{"recorded_outcome_reports_the_checkpoints_times", "",
                        "  <job_duration>60</job_duration>\n", "", "", "", 3, "3\n", nullptr,
                        {"The task ended before with status 3; finishing its clean-up.",
                         "Status Report: Elapsed Time: '30.000000'",
                         "Status Report: CPU Time: '12.500000'"},
                        {"Starting VM."}, 0, 0, 100, {},
                        [](const std::string& slot) {
                          write_half_done_checkpoint(slot);
                          write_text_file(slot + "/vbox_outcome.txt",
                                          "cirro_" + md5_hex("keldrun_test_result_0").substr(0, 16) +
                                              "\n3\n\ncleanup\n");
                        },
                        HALF_DONE_REPORT},
        // The guest meets a guru meditation shortly before the first checkpoint, which finds it
        // before the next state query does: the VM counts as crashed, not the checkpoint as
        // failed. (The checkpoint offset given as 18 s: the first checkpoint comes at 19 s of
        // elapsed time.)
        VBOX_FAULT_CASE{"guru_meditation_met_first_by_a_checkpoint", "guru_at 19\n",
                        "  <job_duration>60</job_duration>\n", "", "", "KELDRUN_CHECKPOINT_OFFSET=18",
                        194, "194\n", nullptr,
                        {"Feature: Checkpoint interval offset (18 seconds)",
                         "VM Premature Shutdown Detected.", "Successfully stopped VM."},
                        {"Checkpoint maintenance failed"}, 1, 0, 100},
        // The client quits while the completed task's VM is powered off (20 s, from about 4 s
        // on): the clean-up's own queries are waited for, and find the VM and its disk removed
        // at once instead of retrying for 30 s.
        VBOX_FAULT_CASE{"quit_during_the_completions_clean_up", "delay controlvm.poweroff 1 20\n",
                        COMPLETION_JOB, "at 2 complete 0 0\n", "--at 10:quit", "", 0, "0\n",
                        nullptr, {"VM Completion File Detected."},
                        {"still registered", "to act on the client's request"}, 1, 0, 45},
        // Time faults.
        VBOX_FAULT_CASE{"one_poll_hangs", "after 3 hang showvminfo 1\n" UNKNOWN_STATE_LINE,
                        "  <job_duration>25</job_duration>\n", "", "", SHORT_DEADLINES, 0, "0\n",
                        nullptr,
                        {"The VM's log shows a state line keldrun does not know",
                         "VBoxManage did not end within 3 seconds and was stopped: VBoxManage -q "
                         "showvminfo"},
                        {"lost communication"}, 1, 0},
        VBOX_FAULT_CASE{"polls_keep_hanging", "after 3 hang showvminfo *\n" UNKNOWN_STATE_LINE,
                        "  <job_duration>60</job_duration>\n", "", "", SHORT_DEADLINES, 0,
                        nullptr, "86400\nVM job unmanageable, restarting later.\n",
                        {"VBoxManage did not end within 3 seconds and was stopped",
                         "ERROR: Keldrun lost communication with VirtualBox, rescheduling task "
                         "for a later time.",
                         "Successfully stopped VM."},
                        {}, 1, 0},
        // The client's quit while a poll hangs (a minute's deadline): acted on at once.
        // (A hung poll begins by 25 s at the latest; without the quit it would hang 90 s.)
        VBOX_FAULT_CASE{"quit_while_a_poll_hangs", "after 3 hang showvminfo *\n" UNKNOWN_STATE_LINE,
                        "  <job_duration>120</job_duration>\n", "", "--at 30:quit",
                        "KELDRUN_VBM_DEADLINES=90,90,90", 0, nullptr, "86400\n",
                        {"to act on the client's request: VBoxManage -q showvminfo",
                         "Successfully stopped VM."},
                        {"lost communication"}, 1, 0, 45},
        VBOX_FAULT_CASE{"slow_calls", "after 3 delay showvminfo 2 4\n" UNKNOWN_STATE_LINE,
                        "  <job_duration>20</job_duration>\n", "", "", "", 0, "0\n", nullptr, {},
                        {"lost communication"}, 1, 0},
        VBOX_FAULT_CASE{"child_left_holding_the_output", "leave_child showvminfo * 30\n",
                        "  <job_duration>5</job_duration>\n", "", "", "", 0, "0\n", nullptr, {},
                        {}, 1, 30},
        // VirtualBox 7 speaking German to a German volunteer: keldrun asks for C.UTF-8.
        VBOX_FAULT_CASE{"german_volunteer", "version 7.0.18r162988\n",
                        "  <enable_remotedesktop/>\n  <job_duration>3</job_duration>\n", "", "",
                        "LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 LANGUAGE=de:en", 0, "0\n", nullptr,
                        {"Detected: VirtualBox VboxManage Interface (Version: 7.0.18)",
                         "Detected: Remote Desktop Enabled"},
                        {"Could not communicate with VM Hypervisor."}, 1, 0},
        // 7.0.8 says nothing at all in the C locale.
        VBOX_FAULT_CASE{"virtualbox_7_0_8_in_the_c_locale", "version 7.0.8r156879\n",
                        "  <job_duration>3</job_duration>\n", "", "", "LC_ALL=C LANG=C", 0, "0\n",
                        nullptr, {"Detected: VirtualBox VboxManage Interface (Version: 7.0.8)"},
                        {"Could not communicate with VM Hypervisor."}, 1, 0}),
    [](const ::testing::TestParamInfo<VBOX_FAULT_CASE>& info) { return info.param.label; });

// Every VBoxManage run had keldrun's locale, whatever the volunteer's.
TEST_F(VirtualBoxMisbehaves, EveryCallRunsWithTheCLocaleAndNoLanguage) {
  job("  <job_duration>3</job_duration>\n");
  faults("version 7.0.18r162988\n");
  env_ = "LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 LANGUAGE=de:en LC_MESSAGES=de_DE.UTF-8";
  EXPECT_EQ(run(""), 0);
  std::vector<vboxsim::RecordedCall> recorded =
      vboxsim::read_call_environments(vboxsim::call_environment_path(home_));
  ASSERT_GT(recorded.size(), 5u);
  for (const vboxsim::RecordedCall& call : recorded) {
    std::string value;
    ASSERT_TRUE(call.env_value("LC_ALL", value)) << call.args.at(0);
    EXPECT_TRUE(value == "C.UTF-8" || value == "C") << value;
    EXPECT_FALSE(call.env_value("LANGUAGE", value)) << call.args.at(0) << " " << value;
  }
}

}  // namespace
