/*
 * Checks the discovery code by feeding it VBoxManage text, either directly into its parsers or
 * through a scripted process runner behind a VBOX_VM. The parser tests are plain tables of input
 * and expected result, with longer inputs read from sample files. The other tests share a fixture:
 * a test queues replies, calls a VBOX_VM operation, then looks at the return code, the out
 * parameters, the recorded command lines and sometimes the log. Queued replies are used in order
 * and the last one repeats, so a test that starts a new script on the same runner clears the old
 * replies first. Environment variables and the fake file test's flags are process-wide, so tests
 * set them before the call that reads them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "records/init_data.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/fake_env.h"
#include "support/log.h"
#include "support/test_dir.h"
#include "vm/vboxmanage/vbox_vm.h"

using namespace vboxmanage;

namespace {

// Binary mode keeps carriage returns, which the version parser has to strip itself. A sample that
// cannot be opened marks the test as failed and yields an empty string, so the calling test still
// runs on.
std::string sample(const char* name) {
  std::ifstream in(std::string(KELDRUN_SAMPLES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return ss.str();
}

// Keeps an environment variable as it was before the test.
class SavedEnv {
 public:
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  // had_ tells an unset variable from one set to an empty string.
  explicit SavedEnv(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    had_ = v != nullptr;
    if (had_) value_ = v;
  }
  // A variable that was unset must be unset again, not set to "": prepare_environment_from tests
  // VBOX_USER_HOME and HOME for null, so an empty value would take another branch.
  ~SavedEnv() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  bool had_;
  std::string value_;
};

// A controller whose VBoxManage runs are scripted, in a fresh working directory.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. env_ has to come before runner_ and
  // clock_, which refer to parts of it, and vm_ comes last because it is built from env_ and
  // init_data_.
  TEST_DIR dir_{TEST_DIR::ENTER};
  FAKE_ENV env_;
  FAKE_PROCESS_RUNNER& runner_ = env_.script;
  FAKE_CLOCK& clock_ = env_.fake_clock;
  INIT_DATA init_data_;
  VBOX_JOB job_;
  VBOX_VM vm_{env_, init_data_};
  // The job is attached before each test body, since is_disk_registered reads its flags through
  // job().
  void SetUp() override { vm_.use_job(job_); }
};

// ---- version -------------------------------------------------------------------------------

TEST(VersionParsing, ReadsTheFirstLineThatStartsWithAVersion) {
  // The parser wants three dotted numbers at the start of a line and ignores what follows them:
  // "4.3.12r93733" gives 4.3.12. "4.3" fills only two of the three numbers, and "VirtualBox 7.0.2"
  // fails at its first letter, so both end as Unknown.
  struct Case {
    std::string output;
    const char* raw;
  } cases[] = {
      {"4.3.12r93733\n", "4.3.12"},
      {sample("version-4.1.txt"), "4.1.24"},
      {sample("version-4.3.14.txt"), "4.3.14"},
      {sample("version-5.2.txt"), "5.2.6"},
      {sample("version-6.1.txt"), "6.1.8"},
      {sample("version-7.0.txt"), "7.0.18"},
      {sample("version-7.2.txt"), "7.2.20"},
      {"6.1.8r137981\r\n", "6.1.8"},
      // Warnings on standard output before the version.
      {sample("version-with-vboxdrv-warning-6.0.txt"), "6.0.8"},
      {sample("version-with-vboxdrv-warning-6.1.txt"), "6.1.14"},
      {"WARNING: The environment variable LOGNAME is not set.\n7.0.16r162802\n", "7.0.16"},
      // No version line at all.
      {sample("version-with-vboxdrv-warning-fedora-6.1.txt"), "Unknown"},
      {"", "Unknown"},
      {"4.3\n", "Unknown"},
      {"VirtualBox 7.0.2\n", "Unknown"},
  };
  for (const Case& c : cases) {
    std::string raw, display;
    parse_vbox_version(c.output, raw, display);
    EXPECT_EQ(raw, c.raw) << c.output;
    // The banner is built from the same parsed numbers as raw, so the two must agree, also for
    // Unknown.
    EXPECT_EQ(display, std::string("VirtualBox VboxManage Interface (Version: ") + c.raw + ")");
  }
}

// An error code found in the printed text becomes the command's result. query_vbox_version returns
// it before it parses anything, which is why both strings keep their old values. The log shows the
// same code as a signed number: 0x80080005 is -2146959355.
TEST_F(DiscoveryTest, VersionQueryKeepsOldValuesWhenTheCommandFails) {
  runner_.prints("VBoxManage: error: (0x80080005)\n");
  std::string raw = "old", display = "old banner";
  LOG_SINK log_sink;
  EXPECT_EQ((unsigned int)vm_.query_vbox_version(raw, display), 0x80080005u);
  std::string log = log_sink.text();
  EXPECT_EQ(raw, "old");
  EXPECT_EQ(display, "old banner");
  EXPECT_NE(log.find("Error in version check for VM: -2146959355"), std::string::npos) << log;

  // Without this the failing reply would still be first in line. The recorded calls are not
  // cleared, so the check below takes the last one instead of a fixed index.
  runner_.replies.clear();
  runner_.prints("4.3.12r93733\n");
  EXPECT_EQ(vm_.query_vbox_version(raw, display), 0);
  EXPECT_EQ(raw, "4.3.12");
  EXPECT_EQ(display, "VirtualBox VboxManage Interface (Version: 4.3.12)");
  EXPECT_EQ(runner_.call_text(runner_.calls.size() - 1), "--version");
}

// ---- search path and VirtualBox home --------------------------------------------------------

bool g_usr_bin = false;
bool g_usr_local_bin = false;
// Stands in for the file test in vbox_search_path. That parameter is a plain function pointer,
// which a capturing lambda cannot convert to, so the answers are held in globals. A path other
// than these two fails the test, which pins down exactly which files are looked for.
bool fake_exists(const char* path) {
  if (std::strcmp(path, "/usr/bin/VBoxManage") == 0) return g_usr_bin;
  if (std::strcmp(path, "/usr/local/bin/VBoxManage") == 0) return g_usr_local_bin;
  ADD_FAILURE() << "unexpected file test " << path;
  return false;
}

// The folder goes in front of the old path, so that its VBoxManage is found before one in a later
// folder. With neither file present the path comes back unchanged.
TEST(SearchPath, InstalledToolFolderGoesFirst) {
  struct Case {
    bool usr_bin, usr_local_bin;
    const char* old_path;
    const char* new_path;
  } cases[] = {
      {false, false, "/bin:/sbin", "/bin:/sbin"},
      {false, true, "/bin", "/usr/local/bin/:/bin"},
      {true, false, "/bin", "/usr/bin/:/bin"},
      {true, true, "/bin", "/usr/bin/:/bin"},  // the second rule wins, no double prefix
      {true, false, "", "/usr/bin/:"},
  };
  for (const Case& c : cases) {
    g_usr_bin = c.usr_bin;
    g_usr_local_bin = c.usr_local_bin;
    EXPECT_EQ(vbox_search_path(c.old_path, fake_exists), c.new_path);
  }
}

TEST_F(DiscoveryTest, PrepareEnvironmentSetsPathHomeVersionAndGuestAdditions) {
  // Saved before the first change, so the destructors restore all three variables even when an
  // ASSERT leaves the test early.
  SavedEnv path("PATH"), user_home("VBOX_USER_HOME"), home("HOME");
  std::string iso = dir_.path() + "/VBoxGuestAdditions.iso";
  std::ofstream(iso) << "iso";
  // The order of the replies must match the order of the commands: the version query runs first,
  // then the system properties that name the guest additions image.
  runner_.prints("4.3.12r93733\n")
      .prints("Default Guest Additions ISO:     " + iso + "\nLogging Level: all\n");

  INIT_DATA aid;
  std::string project = dir_.path() + "/projects/example";
  // mkdir creates one level at a time, so the parent folder has to come first.
  ASSERT_EQ(mkdir((dir_.path() + "/projects").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
  std::strcpy(aid.project_dir, project.c_str());

  setenv("PATH", "/bin", 1);
  setenv("VBOX_USER_HOME", "/somewhere/vbox", 1);
  setenv("HOME", "/home/u", 1);
  g_usr_bin = true;
  g_usr_local_bin = true;
  ASSERT_EQ(vm_.prepare_environment_from(aid, fake_exists), 0);
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin/:/bin");
  // With HOME set and no sandbox, VBOX_USER_HOME is taken as it stands and HOME plays no part.
  EXPECT_EQ(vm_.install.vbox_home_dir, "/somewhere/vbox");
  EXPECT_EQ(vm_.install.scratch_dir, project + "/scratch");
  EXPECT_EQ(vm_.install.vbox_install_dir, "");
  EXPECT_EQ(vm_.install.vbox_version, "4.3.12");
  EXPECT_EQ(vm_.install.vbox_version_banner, "VirtualBox VboxManage Interface (Version: 4.3.12)");
  EXPECT_EQ(vm_.install.guest_additions_iso, iso);
  EXPECT_EQ(runner_.call_text(0), "--version");
  EXPECT_EQ(runner_.call_text(1), "list systemproperties");
}

TEST_F(DiscoveryTest, VirtualBoxHomeFollowsTheSandboxAndHomeRules) {
  SavedEnv path("PATH"), user_home("VBOX_USER_HOME"), home("HOME");
  std::string project = dir_.path() + "/projects/example";
  ASSERT_EQ(mkdir((dir_.path() + "/projects").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
  // The ".." stays in the string, because prepare_environment_from joins the text without
  // resolving it. On disk it means projects/virtualbox, beside the project folder.
  const std::string sandbox_home = project + "/../virtualbox";

  // The sandbox folder is chosen in two cases, a sandboxed task or a missing HOME, and only then
  // is VBOX_USER_HOME rewritten for the commands that follow. A plain HOME leads to
  // "/home/u/.VirtualBox" and leaves the variable unset.
  struct Case {
    const char* vbox_user_home;  // null: unset
    const char* home;
    bool sandbox;
    std::string expected;
    bool env_overwritten;
  } cases[] = {
      {"/vb", "/home/u", false, "/vb", false},
      {nullptr, "/home/u", false, "/home/u/.VirtualBox", false},
      {"/vb", "/home/u", true, sandbox_home, true},  // the sandbox wins over VBOX_USER_HOME
      {nullptr, nullptr, false, sandbox_home, true},
  };
  for (const Case& c : cases) {
    if (c.vbox_user_home) {
      setenv("VBOX_USER_HOME", c.vbox_user_home, 1);
    } else {
      unsetenv("VBOX_USER_HOME");
    }
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    // Removes the folder an earlier case may have made, so that the stat below proves this case
    // created it. The result is ignored because the folder is often not there.
    rmdir((dir_.path() + "/projects/virtualbox").c_str());
    INIT_DATA aid;
    std::strcpy(aid.project_dir, project.c_str());
    aid.using_sandbox = c.sandbox;
    runner_.replies.clear();
    // This single reply also answers the system properties query. It holds no guest additions
    // line, so find_guest_additions returns an error, which prepare_environment_from ignores.
    runner_.prints("5.2.6r120293\n");  // and no guest additions: not an error
    g_usr_bin = g_usr_local_bin = false;

    // A new VM for each case, so install holds nothing from the case before.
    VBOX_VM vm(env_, init_data_);
    LOG_SINK log_sink;
    EXPECT_EQ(vm.prepare_environment_from(aid, fake_exists), 0);
    EXPECT_EQ(vm.install.vbox_home_dir, c.expected);
    EXPECT_EQ(vm.install.guest_additions_iso, "");
    const char* env = std::getenv("VBOX_USER_HOME");
    if (c.env_overwritten) {
      EXPECT_STREQ(env, sandbox_home.c_str());
      struct stat st;
      EXPECT_EQ(stat(sandbox_home.c_str(), &st), 0) << "sandbox home not created";
    } else if (c.vbox_user_home) {
      EXPECT_STREQ(env, c.vbox_user_home);
    } else {
      EXPECT_EQ(env, nullptr);
    }
  }
}

// The search path and VirtualBox home are set before the version query, hence PATH is saved here
// too. The failure then returns at once, without looking for guest additions, so all recorded runs
// belong to the version check.
TEST_F(DiscoveryTest, PrepareEnvironmentFailsOnlyWhenTheVersionQueryFails) {
  SavedEnv path("PATH"), user_home("VBOX_USER_HOME");
  setenv("VBOX_USER_HOME", dir_.path().c_str(), 1);
  runner_.fails_to_start(ENOENT);
  INIT_DATA aid;
  g_usr_bin = g_usr_local_bin = false;
  LOG_SINK log_sink;
  EXPECT_EQ(vm_.prepare_environment_from(aid, fake_exists), -108);
  EXPECT_EQ(vm_.install.vbox_version, "");
  EXPECT_EQ(runner_.calls.size(), 6u);  // the version check retries every failure
}

// ---- host readiness ------------------------------------------------------------------------

TEST(HostInfo, TestsRunInOrderAndTheLastMessageStays) {
  const std::string kernel_warning =
      "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
      "         available for the current kernel.\n";
  // The checks in evaluate_host_info do not stop at the first problem, and each one overwrites the
  // message. Empty output fails two of them: the out of memory text reaches the log, but the
  // message left behind is the shorter one from the missing processor count. A failed command with
  // good text is not ready and yet sets no message.
  struct Case {
    const char* what;
    bool command_ok;
    std::string output;
    bool ready;
    const char* message;  // null: left alone
    std::vector<const char*> logs;
  } cases[] = {
      {"macOS host", true, sample("list-hostinfo-macos-vunknown.txt"), true, nullptr, {}},
      {"old host", true, sample("list-hostinfo-old-vunknown.txt"), true, nullptr, {}},
      {"Windows host", true, sample("list-hostinfo-windows-trimmed-7.2.20.txt"), true, nullptr, {}},
      {"failed command, good text", false, sample("list-hostinfo-old-vunknown.txt"), false,
       nullptr, {}},
      {"empty", true, "", false, "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
        "WARNING: Communication with VM Hypervisor failed."}},
      {"no processor count", true, "Host Information:\n", false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed."}},
      {"kernel modules", true, kernel_warning + sample("list-hostinfo-old-vunknown.txt"), false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"newer kernel module wording", true,
       "WARNING: The VirtualBox kernel modules are not loaded.\nProcessor count: 2\n", false,
       "Please update/recompile VirtualBox kernel drivers.", {}},
      {"library mismatch", true,
       "Warning: program compiled against libxml 209 using older 207\nProcessor count: 2\n", false,
       "Please update/reinstall VirtualBox",
       {"WARNING: VirtualBox incompatible dependencies detected."}},
  };
  for (const Case& c : cases) {
    // A marker value, so that a message left alone can be told from one that was set to empty.
    std::string message = "untouched";
    LOG_SINK log_sink;
    bool ready = evaluate_host_info(c.command_ok, c.output, message);
    std::string log = log_sink.text();
    EXPECT_EQ(ready, c.ready) << c.what;
    EXPECT_EQ(message, c.message ? c.message : "untouched") << c.what;
    size_t at = 0;
    for (const char* line : c.logs) {
      // Each search starts after the previous hit, which checks the order as well as the presence.
      // The added newline keeps "Hypervisor failed." from matching the longer line that goes on
      // with "(Possibly Out of Memory)."
      size_t found = log.find(std::string(line) + "\n", at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << line;
      if (found != std::string::npos) at = found + 1;
    }
    // A ready host must log nothing; even a harmless warning would fail here.
    if (c.ready) {
      EXPECT_EQ(log, "") << c.what;
    }
  }
}

TEST_F(DiscoveryTest, CheckSystemReadyAsksForHostInfo) {
  runner_.prints(sample("list-hostinfo-windows-trimmed-7.2.20.txt"));
  std::string message;
  EXPECT_TRUE(vm_.check_system_ready(message));
  EXPECT_EQ(runner_.call_text(0), "list hostinfo");
  EXPECT_EQ(message, "");
}

// ---- extension pack, guest additions, bridged interface -------------------------------------

TEST(Extpacks, RemoteDesktopPackUnderEitherName) {
  // Both parts are required: a known pack name and the VBoxVRDP module. Each of the last two cases
  // lacks one of them.
  struct Case {
    std::string output;
    bool vrdp;
  } cases[] = {
      {sample("list-extpacks-oracle-4.3.4.txt"), true},
      {sample("list-extpacks-oracle-5.2.20.txt"), true},
      {sample("list-extpacks-oracle-6.1.38.txt"), true},
      {sample("list-extpacks-oracle-6.1.44.txt"), true},
      {sample("list-extpacks-none-4.3.14.txt"), false},
      {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVersion:      7.0.18\n"
       "VRDE Module:  VBoxVRDP\nUsable:       true\n",
       true},
      {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:\n", false},
      {"Extension Packs: 1\nPack no. 0:   Other Pack\nVRDE Module:  VBoxVRDP\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(extpacks_have_vrdp(c.output), c.vrdp) << c.output;
}

TEST_F(DiscoveryTest, ExtpackQueryThatFailsMeansNoRemoteDesktop) {
  runner_.prints(sample("list-extpacks-oracle-6.1.44.txt") +
                 "VBoxManage: error: Details: code X (0x80bb0004)\n");
  // The listing itself is good and would pass the parser. The error code after it makes the
  // command fail, and has_vrdp_extpack returns false without reading the text. The next reply does
  // the same through the exit status alone.
  EXPECT_FALSE(vm_.has_vrdp_extpack());
  runner_.replies.clear();
  runner_.answers(sample("list-extpacks-oracle-6.1.44.txt"), "", 1);  // no code, exit 1
  EXPECT_FALSE(vm_.has_vrdp_extpack());
  runner_.replies.clear();
  runner_.prints(sample("list-extpacks-oracle-6.1.44.txt"));
  EXPECT_TRUE(vm_.has_vrdp_extpack());
  EXPECT_EQ(runner_.call_text(runner_.calls.size() - 1), "list extpacks");
}

TEST_F(DiscoveryTest, GuestAdditionsMustNameAnExistingFile) {
  std::string iso = dir_.path() + "/additions.iso";
  std::ofstream(iso) << "iso";
  struct Case {
    std::string output;
    int result;
    std::string path;  // "=" : left alone
  } cases[] = {
      {"Default Guest Additions ISO:     " + iso + "  \nDefault frontend:\n", 0, iso},
      {sample("list-systemproperties-7.0.txt"), -161, ""},  // the captured path is not here
      {"Default Guest Additions ISO:   \nDefault frontend:\n", -161, ""},
      {sample("list-systemproperties-partial-4.3.16.txt"), -161, "="},
      {"", -161, "="},
  };
  // The path is overwritten as soon as the marker line is found and then cleared if it names no
  // existing file, so those cases end with "". Without a marker line the caller's "before" stays.
  // The trailing spaces in the first case must be trimmed, or the file test would miss the image.
  for (const Case& c : cases) {
    runner_.replies.clear();
    runner_.prints(c.output);
    std::string path = "before";
    EXPECT_EQ(vm_.find_guest_additions(path), c.result) << c.output;
    EXPECT_EQ(path, c.path == "=" ? "before" : c.path) << c.output;
  }
}

// The value runs from the first "Name:" to the end of its line, so colons inside it survive, as in
// "en1: Wi-Fi (AirPort)". A name of blanks only is trimmed to nothing and counts as not found.
TEST_F(DiscoveryTest, DefaultInterfaceIsTheFirstName) {
  struct Case {
    std::string output;
    int result;
    const char* name;
  } cases[] = {
      {sample("list-bridgedifs-linux-one-if-vunknown.txt"), 0, "eno1"},
      {sample("list-bridgedifs-linux-docker0-vunknown.txt"), 0, "enp3s0"},
      {sample("list-bridgedifs-macos-7.x.txt"), 0, "en1: Wi-Fi (AirPort)"},
      {"", -161, ""},
      {"Name:   \nGUID: x\n", -161, ""},
  };
  for (const Case& c : cases) {
    runner_.replies.clear();
    runner_.prints(c.output);
    std::string name;
    EXPECT_EQ(vm_.find_default_interface(name), c.result);
    EXPECT_EQ(name, c.name);
  }
  // The recorded calls span all the cases, so this looks at the first case's command.
  EXPECT_EQ(runner_.call_text(0), "list bridgedifs");
}

// ---- registration tests --------------------------------------------------------------------

TEST_F(DiscoveryTest, VmRegistrationIsKnownOnlyFromTheNameLineOrNotFound) {
  vm_.names.vm_task_name = "cirro_0123456789abcdef";
  // The match includes both quotes, so the closing one keeps a longer name such as
  // "cirro_0123456789abcdef_other" from being taken for this VM.
  const std::string registered = "name=\"cirro_0123456789abcdef\"\nVMState=\"poweroff\"\n";
  const std::string not_ready =
      "VBoxManage: error: The object is not ready\n"
      "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005), component SessionMachine\n";
  // Replies are kept as functions because each case gets a new runner, which they fill when the
  // case starts. The run counts show two layers of retries: an empty answer is repeated inside
  // vbm_popen, giving 4 tries of 6 runs, or 24, while a timeout is run once a try, giving 4. An
  // interrupted command ends the loop after its first run.
  struct Case {
    const char* what;
    std::vector<std::function<void(FAKE_PROCESS_RUNNER&)>> replies;  // the last one repeats
    int result;
    size_t runs;
    const char* answered;  // what the give-up line says VirtualBox answered, or null
  } cases[] = {
      {"registered", {[&](FAKE_PROCESS_RUNNER& r) { r.prints(registered); }}, 0, 1, nullptr},
      {"not found, 7.0",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints(sample("error-vm-not-found-showvminfo-7.0.txt")); }},
       ERR_NOT_FOUND, 1, nullptr},
      {"not found, older",
       {[](FAKE_PROCESS_RUNNER& r) {
         r.prints(sample("error-vm-not-found-showvminfo-vunknown.txt"));
       }},
       ERR_NOT_FOUND, 1, nullptr},
      {"not found by its words alone",
       {[](FAKE_PROCESS_RUNNER& r) {
         r.answers("", "VBoxManage: error: Could not find a registered machine named 'x'\n", 1);
       }},
       ERR_NOT_FOUND, 1, nullptr},
      {"one 'not ready', then registered: never taken for 'not registered'",
       {[&](FAKE_PROCESS_RUNNER& r) { r.prints(not_ready); },
        [&](FAKE_PROCESS_RUNNER& r) { r.prints(registered); }},
       0, 2, nullptr},
      {"an empty answer, then registered",
       {[](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); },
        [&](FAKE_PROCESS_RUNNER& r) { r.prints(registered); }},
       0, 2, nullptr},
      {"another VM's name only",
       {[](FAKE_PROCESS_RUNNER& r) { r.prints("name=\"cirro_0123456789abcdef_other\"\n"); }},
       ERR_VBOX_RETRY_LATER, 4, "a description without the VM's name (0)"},
      {"another error, every time",
       {[](FAKE_PROCESS_RUNNER& r) {
         r.prints("VBoxManage: error: Details: code E_FAIL (0x80004005), component X\n");
       }},
       ERR_VBOX_RETRY_LATER, 4, "Details: code E_FAIL (0x80004005), component X (-2147467259)"},
      {"empty every time: six runs a try",
       {[](FAKE_PROCESS_RUNNER& r) { r.answers("", "", 0); }}, ERR_VBOX_RETRY_LATER, 24,
       "an empty answer (-1002)"},
      {"no answer in time", {[](FAKE_PROCESS_RUNNER& r) { r.hangs(); }}, ERR_VBOX_RETRY_LATER, 4,
       "no answer in time (-182)"},
      {"the client asked to quit: no more tries", {[](FAKE_PROCESS_RUNNER& r) { r.hangs(true); }},
       ERR_VBOX_RETRY_LATER, 1, "VirtualBox answered: nothing (-1003)"},
  };
  for (const Case& c : cases) {
    FAKE_PROCESS_RUNNER runner;
    for (const auto& reply : c.replies) reply(runner);
    env_.use_runner(runner);
    // A fake clock for each case lets the waits be added up without real time passing.
    FAKE_CLOCK clock;
    env_.use_clock(clock);
    LOG_SINK log_sink;
    EXPECT_EQ(vm_.is_vm_registered(), c.result) << c.what;
    std::string log = log_sink.text();
    EXPECT_EQ(runner.calls.size(), c.runs) << c.what;
    if (c.answered) {
      EXPECT_NE(log.find("Error in registration for VM: "), std::string::npos) << log;
      EXPECT_NE(log.find("Could not tell whether VirtualBox knows the VM; VirtualBox answered: "),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.answered), std::string::npos) << c.what << "\n" << log;
      // Several seconds pass between the tries (more when VirtualBox was busy).
      if (c.runs > 1) {
        // Four tries have three pauses of 3 seconds between them, so at least 9 seconds.
        EXPECT_GE(clock.total_slept(), 9) << c.what;
      }
    } else {
      // A definite answer must leave no log line, even when it came after a failed attempt.
      EXPECT_EQ(log, "") << c.what;
    }
    // This compares the full argument list, including the program and "-q" that call_text leaves
    // out. The VM name must arrive as one argument without its quotes.
    EXPECT_EQ(runner.calls[0],
              (std::vector<std::string>{"VBoxManage", "-q", "showvminfo",
                                        "cirro_0123456789abcdef", "--machinereadable"}));
  }
}

// The cache disk is asked about only when the image disk is unknown and both job flags are set.
// With just the first flag on, the second reply is never used and the answer stays false after one
// run.
TEST_F(DiscoveryTest, DiskRegistrationFallsBackToTheCacheDisk) {
  vm_.names.disk_image_file = "vm_image.vdi";
  vm_.names.cache_disk_file = "vm_cache.vdi";
  // Text without one of the known error phrases, from a command that succeeded, counts as
  // registered; the contents are not parsed.
  const std::string known = "UUID:           1234\nLocation:       x\n";
  const std::string unknown = sample("error-medium-not-found-clonehd-vunknown.txt");
  struct Case {
    bool iso, cache;
    std::vector<std::string> outputs;
    bool registered;
    size_t runs;
  } cases[] = {
      {false, false, {known}, true, 1},
      {false, false, {unknown}, false, 1},
      {false, false, {"VBOX_E_OBJECT_NOT_FOUND\n"}, false, 1},
      {false, false, {"UUID parameter does not match the value\n"}, false, 1},
      {true, false, {unknown, known}, false, 1},
      {true, true, {unknown, known}, true, 2},
      {true, true, {unknown, unknown}, false, 2},
  };
  std::string slot;
  // The expected command lines are built from the same slot folder that is_disk_file_registered
  // puts before the file name, so the test cannot go on without it.
  ASSERT_TRUE(vm_.slot_dir_path(slot));
  for (const Case& c : cases) {
    FAKE_PROCESS_RUNNER runner;
    for (const std::string& o : c.outputs) runner.prints(o);
    env_.use_runner(runner);
    job_.enable_isocontextualization = c.iso;
    job_.enable_cache_disk = c.cache;
    EXPECT_EQ(vm_.is_disk_registered(), c.registered);
    // An ASSERT, because the lines below index the recorded calls and need them to exist.
    ASSERT_EQ(runner.calls.size(), c.runs);
    EXPECT_EQ(runner.call_text(0), "showhdinfo " + slot + "/vm_image.vdi");
    if (c.runs == 2) {
      EXPECT_EQ(runner.call_text(1), "showhdinfo " + slot + "/vm_cache.vdi");
    }
  }
  // The runners in the loop ended with their cases, so the fixture's own is put back.
  env_.use_runner(runner_);
}

}  // namespace
