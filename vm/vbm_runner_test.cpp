#include "vm/vbm_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/clock.h"
#include "vm/fake_process_runner.h"
#include "vm/test_dir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_sample(const char* name) {
  return read_file(std::string(KELDRUN_SAMPLES_DIR) + "/" + name);
}

// Replaces each "%Y-%m-%d %H:%M:%S" time stamp in front of " (<pid>): " by "<time>"; a stamp
// of the wrong shape is left alone, so the comparison after this fails.
std::string mask_time_stamps(std::string text) {
  const std::string tail = " (" + std::to_string(getpid()) + "): ";
  const char* shape = "dddd-dd-dd dd:dd:dd";
  size_t at = 0;
  while ((at = text.find(tail, at)) != std::string::npos) {
    if (at >= 19) {
      bool ok = true;
      for (size_t i = 0; i < 19; ++i) {
        char c = text[at - 19 + i];
        ok = ok && (shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i]);
      }
      if (ok) {
        text.replace(at - 19, 19, "<time>");
        at -= 13;
      }
    }
    at += tail.size();
  }
  return text;
}

class RecordingClock : public FakeClock {
 public:
  void sleep(double s) override {
    FakeClock::sleep(s);
    slept.push_back(s);
  }
  std::vector<double> slept;
};

// ---- command forms -------------------------------------------------------------------------

TEST(VbmCommand, LineAndArgumentVectorComeFromTheSamePieces) {
  struct Case {
    const char* what;
    std::function<VBM_COMMAND()> build;
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"names in quotes",
       [] {
         return VBM_COMMAND("showvminfo \"").value("cirro_0a1b").text("\" ").text(
             "--machinereadable ");
       },
       "VBoxManage -q showvminfo \"cirro_0a1b\" --machinereadable ",
       {"showvminfo", "cirro_0a1b", "--machinereadable"}},
      {"empty quoted option value and path pieces",
       [] {
         return VBM_COMMAND("storageattach \"")
             .value("vm")
             .text("\" --setuuid \"\" --medium \"")
             .value("/slot dir")
             .text("/")
             .value("vm_image.vdi")
             .text("\" ");
       },
       "VBoxManage -q storageattach \"vm\" --setuuid \"\" --medium \"/slot dir/vm_image.vdi\" ",
       {"storageattach", "vm", "--setuuid", "", "--medium", "/slot dir/vm_image.vdi"}},
      {"literal text after a value inside the quotes",
       [] {
         return VBM_COMMAND("sharedfolder add \"")
             .value("vm")
             .text("\" --name \"shared\" --hostpath \"")
             .value("/s")
             .text("/shared\"");
       },
       "VBoxManage -q sharedfolder add \"vm\" --name \"shared\" --hostpath \"/s/shared\"",
       {"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", "/s/shared"}},
      {"blanks inside literal quotes, glob characters",
       [] {
         return VBM_COMMAND("debugvm \"")
             .value("vm")
             .text("\" statistics --pattern \"/Devices/*/TransmitBytes\" ");
       },
       "VBoxManage -q debugvm \"vm\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
       {"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}},
      {"unquoted number glued to literal text",
       [] { return VBM_COMMAND("snapshot \"").value("vm").text("\" take cirro_").value(1234); },
       "VBoxManage -q snapshot \"vm\" take cirro_1234",
       {"snapshot", "vm", "take", "cirro_1234"}},
      {"hostile value stays one argument, unchanged",
       [] {
         return VBM_COMMAND("modifyvm \"")
             .value("vm")
             .text("\" --description \"")
             .value("a \"b\" $(touch x) `id` ;rm -rf /")
             .text("\" ");
       },
       "VBoxManage -q modifyvm \"vm\" --description \"a \"b\" $(touch x) `id` ;rm -rf /\" ",
       {"modifyvm", "vm", "--description", "a \"b\" $(touch x) `id` ;rm -rf /"}},
      {"no arguments", [] { return VBM_COMMAND("--version "); }, "VBoxManage -q --version ",
       {"--version"}},
      {"empty value outside quotes vanishes, inside quotes it stays",
       [] {
         return VBM_COMMAND("modifyvm \"")
             .value("vm")
             .text("\" --cpus ")
             .value("")
             .text(" --description \"")
             .value("")
             .text("\" ");
       },
       "VBoxManage -q modifyvm \"vm\" --cpus  --description \"\" ",
       {"modifyvm", "vm", "--cpus", "--description", ""}},
  };
  for (const Case& c : cases) {
    VBM_COMMAND command = c.build();
    EXPECT_EQ(command.command_line(), c.line) << c.what;
    std::vector<std::string> expected = {"VBoxManage", "-q"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(command.arguments(), expected) << c.what;
  }
}

// ---- result codes --------------------------------------------------------------------------

TEST(VbmResultCode, ReadFromTheFirstParenthesisedHexCode) {
  struct Case {
    std::string output;
    unsigned int code;
  } cases[] = {
      {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component",
       0x80BB0007u},
      {"Progress state: NS_ERROR_FAILURE\nplain failure without a code\n", 0},
      {"", 0},
      {"first (0x80bb0001) then (0x80bb0004)", 0x80BB0001u},
      {"unterminated (0x80004005", 0x80004005u},
      {"not hex (0xzz) here", 0},
      {"capital X is no marker (0X80004005)", 0},
      {"GUI text (0x80BB000C)", 0x80BB000Cu},
      {"code (0x80bb0004) and RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
      {"RPC_S_SERVER_UNAVAILABLE alone", 0x800706BAu},
      {read_sample("error-com-server-exec-failure-windows-4.3.txt"), 0x80080005u},
      {read_sample("error-locked-startvm-windows-vunknown.txt"), 0x80BB0007u},
      {read_sample("createvm-error-settings-file-exists-windows-vunknown.txt"), 0x80BB0004u},
      {read_sample("error-vm-not-found-showvminfo-7.0.txt"), 0x80BB0001u},
      {read_sample("startvm-headless-success-7.2.20.txt"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((unsigned int)vbm_result_code(c.output), c.code) << c.output;
    FAKE_PROCESS_RUNNER runner;
    runner.prints(c.output);
    std::string out;
    EXPECT_EQ((unsigned int)vbm_run_once(runner, VBM_COMMAND("list vms"), out), c.code);
    EXPECT_EQ(out, c.output);
  }
}

// ---- retries, notes and the error message --------------------------------------------------

class VbmPopenTest : public ::testing::Test {
 protected:
  TestDir dir_;  // the trace files land in the working directory
  FAKE_PROCESS_RUNNER runner_;
  RecordingClock clock_;
};

const char* kBusy = "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
const char* kNoServer = "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005)\n";
const char* kFileError = "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n";

TEST_F(VbmPopenTest, RetryScheduleFollowsTheResultCodes) {
  struct Case {
    const char* what;
    std::vector<const char*> outputs;  // the last one repeats
    bool retry_all;
    unsigned int result;
    std::vector<double> sleeps;
  } cases[] = {
      {"session lock: doubling delays", {kBusy}, false, 0x80BB0007u, {1, 2, 4, 8, 16}},
      {"no server: doubling delays", {kNoServer}, false, 0x80080005u, {1, 2, 4, 8, 16}},
      {"two busy codes share one delay", {kBusy, kNoServer}, false, 0x80080005u,
       {1, 2, 4, 8, 16}},
      {"other code, no retry_all: one run", {kFileError}, false, 0x80BB0004u, {}},
      {"other code with retry_all: one second apart", {kFileError}, true, 0x80BB0004u,
       {1, 1, 1, 1, 1}},
      {"busy then success", {kBusy, "ok\n"}, false, 0, {1}},
      {"busy twice then another code stops", {kBusy, kBusy, kFileError}, false, 0x80BB0004u,
       {1, 2}},
      {"busy, then other codes keep the doubled delay", {kBusy, kBusy, kFileError}, true,
       0x80BB0004u, {1, 2, 2, 2, 2}},
      {"failure without a code counts as success", {"error: something odd\n"}, true, 0, {}},
  };
  for (const Case& c : cases) {
    FAKE_PROCESS_RUNNER runner;
    for (const char* o : c.outputs) runner.prints(o);
    RecordingClock clock;
    std::string output;
    int rc = vbm_popen(runner, clock, VBM_COMMAND("startvm \"").value("vm").text("\""), output,
                       "start VM", false, c.retry_all, false);
    EXPECT_EQ((unsigned int)rc, c.result) << c.what;
    EXPECT_EQ(clock.slept, c.sleeps) << c.what;
    EXPECT_EQ(runner.calls.size(), c.sleeps.size() + 1) << c.what;
  }
}

TEST_F(VbmPopenTest, FinalFailureIsReportedOnceWithTheLastOutputAndEachNoteOnce) {
  runner_.prints("run 1 (0x80bb0007)\n").prints("run 2 (0x80080005)\n").prints(
      "run 3 (0x80bb0007)\n");
  std::string output;
  ::testing::internal::CaptureStderr();
  int rc = vbm_popen(runner_, clock_, VBM_COMMAND("startvm \"").value("cirro_1").text("\""),
                     output, "start VM", true, false, true);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ((unsigned int)rc, 0x80BB0007u);
  EXPECT_EQ(runner_.calls.size(), 6u);

  const std::string notes =
      "Another VirtualBox management application has locked the session for\n"
      "this VM. CIRRO cannot properly monitor this VM\n"
      "and so this job will be aborted.\n\n"
      "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
      "be reinstalled.\n\n";
  EXPECT_EQ(output, "run 3 (0x80bb0007)\n\nNotes:\n\n" + notes);
  const std::string message =
      "Error in start VM for VM: -2135228409\nCommand:\nVBoxManage -q startvm \"cirro_1\"\n"
      "Output:\nrun 3 (0x80bb0007)\n\nNotes:\n\n" + notes;
  size_t at = log.find(message);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("Error in", at + 1), std::string::npos) << "reported more than once";
}

TEST_F(VbmPopenTest, NothingIsReportedOnSuccessOrWithoutReportFailure) {
  runner_.prints(kFileError);
  std::string output;
  ::testing::internal::CaptureStderr();
  vbm_popen(runner_, clock_, VBM_COMMAND("list vms"), output, "x", false, false, false);
  runner_.replies.clear();
  vbm_popen(runner_, clock_, VBM_COMMAND("list vms"), output, "x", true, true, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(output, "");
}

TEST_F(VbmPopenTest, ProgramThatCannotStartGivesFopenError) {
  runner_.fails_to_start(ENOENT);
  std::string output = "stale";
  ::testing::internal::CaptureStderr();
  int rc = vbm_popen(runner_, clock_, VBM_COMMAND("--version "), output, "version check", true,
                     false, false);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -108);
  EXPECT_EQ(runner_.calls.size(), 1u);
  EXPECT_NE(log.find("vbm_popen popen failed! (2)."), std::string::npos) << log;
  EXPECT_NE(log.find("Error in version check for VM: -108\n"), std::string::npos) << log;
  EXPECT_EQ(output, "");

  FAKE_PROCESS_RUNNER again;
  again.fails_to_start(EMFILE);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vbm_popen(again, clock_, VBM_COMMAND("--version "), output, "v", false, true, false),
            -108);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.calls.size(), 6u);  // retry_all retries it like any failure
}

TEST_F(VbmPopenTest, TraceFilesRecordEveryTracedRun) {
  runner_.prints(kBusy).prints("0%...10%...100%\n");
  std::string output;
  VBM_COMMAND command = VBM_COMMAND("controlvm \"").value("cirro_1").text("\" pause");
  ASSERT_EQ(vbm_popen(runner_, clock_, command, output, "pause VM", false, true, true), 0);
  vbm_popen(runner_, clock_, VBM_COMMAND("list hostinfo "), output, "host info", false, false,
            false);  // untraced

  EXPECT_EQ(read_file("vbox_replay.txt"),
            "VBoxManage -q controlvm \"cirro_1\" pause\n"
            "VBoxManage -q controlvm \"cirro_1\" pause\n");
  const std::string entry = "<time> (" + std::to_string(getpid()) +
                            "): \nCommand: VBoxManage -q controlvm \"cirro_1\" pause\n";
  EXPECT_EQ(mask_time_stamps(read_file("vbox_trace.txt")),
            entry + "Exit Code: -2135228409\nOutput:\n" + kBusy + "\n" +  //
                entry + "Exit Code: 0\nOutput:\n0%...10%...100%\n\n");
}

// ---- the real runner -----------------------------------------------------------------------

class RealRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    bin_ = dir_.path() + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ARGS_FILE");
  }
  void install_tool(const std::string& script) {
    std::string tool = bin_ + "/VBoxManage";
    std::ofstream(tool) << script;
    chmod(tool.c_str(), 0755);
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }

  TestDir dir_;
  std::string old_path_;
  std::string bin_;
};

TEST_F(RealRunnerTest, HostileNameReachesTheToolAsOneArgumentAndRunsNothing) {
  // A tool that records its arguments one per line, reads its standard input and writes to
  // both output streams.
  install_tool(
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$ARGS_FILE\"\n"
      "read line && echo \"stdin had: $line\"\n"
      "echo to-stdout\n"
      "echo to-stderr >&2\n");
  std::string args_file = dir_.path() + "/args.txt";
  setenv("ARGS_FILE", args_file.c_str(), 1);

  const std::string hostile = "desc \"quoted\" $(touch pwned) `touch pwned2` ; touch pwned3";
  VBM_COMMAND command = VBM_COMMAND("modifyvm \"")
                            .value("cirro_1")
                            .text("\" --description \"")
                            .value(hostile)
                            .text("\" ");
  FakeClock clock;
  std::string output;
  int rc = vbm_popen(system_process_runner(), clock, command, output, "modifydescription", false,
                     false, true);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(output, "to-stdout\nto-stderr\n");
  EXPECT_EQ(read_file(args_file), "[-q]\n[modifyvm]\n[cirro_1]\n[--description]\n[" + hostile +
                                      "]\n");
  for (const char* f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_NE(access((dir_.path() + "/" + f).c_str(), F_OK), 0) << f;
  }
  EXPECT_EQ(read_file("vbox_replay.txt"),
            "VBoxManage -q modifyvm \"cirro_1\" --description \"" + hostile + "\" \n");
}

TEST_F(RealRunnerTest, MissingToolIsAnFopenError) {
  setenv("PATH", bin_.c_str(), 1);  // an empty folder
  FakeClock clock;
  std::string output;
  ::testing::internal::CaptureStderr();
  int rc = vbm_popen(system_process_runner(), clock, VBM_COMMAND("--version "), output, "v",
                     false, false, false);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -108);
  EXPECT_NE(log.find("vbm_popen popen failed! (2)."), std::string::npos) << log;
}

TEST_F(RealRunnerTest, ResultCodeComesFromTheOutputNotTheExitStatus) {
  install_tool(
      "#!/bin/sh\n"
      "if [ \"$2\" = fail ]; then echo 'VBoxManage: error: code (0x80bb0001)' >&2; fi\n"
      "exit 1\n");
  FakeClock clock;
  std::string output;
  EXPECT_EQ(vbm_popen(system_process_runner(), clock, VBM_COMMAND("quiet"), output, "q", false,
                      false, false),
            0);
  EXPECT_EQ((unsigned int)vbm_popen(system_process_runner(), clock, VBM_COMMAND("fail"), output,
                                    "f", false, false, false),
            0x80BB0001u);
}

}  // namespace
