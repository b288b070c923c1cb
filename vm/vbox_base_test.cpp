/*
 * Checks VBOX_BASE through a vboxmanage::VBOX_VM built on a fake environment and default init
 * data. The cases cover the state of a new controller, the lookup of directories and configuration
 * files, the comparison of versions and log timestamps, the floppy exchange and the launch calls.
 * Tests that touch files enter a TEST_DIR first, because the names they use are relative to the
 * working directory. Each test, and each round of the floppy loop, builds its own controller, so
 * no state passes from one to the next.
 */
#include "vm/vbox_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "support/fake_env.h"
#include "support/test_dir.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace {

TEST(VboxBase, NewControllerStartsIdleAndHeadless) {
  FAKE_ENV env;
  INIT_DATA init_data;
  vboxmanage::VBOX_VM vm(env, init_data);
  VBOX_BASE& base = vm;
  EXPECT_EQ(base.floppy, nullptr);
  EXPECT_TRUE(base.headless);
  EXPECT_FALSE(base.polled.online || base.polled.suspended || base.polled.saving ||
               base.polled.restoring || base.polled.crashed || base.polled.network_suspended ||
               base.polled.vm_pid_known || base.register_only);
  EXPECT_EQ(base.polled.vm_pid, 0);
  EXPECT_EQ(base.remote_desktop_host_port, 0);
  EXPECT_EQ(base.polled.current_cpu_time, 0.0);
  EXPECT_TRUE(base.polled.last_guest_log_time == VM_LOG_TIMESTAMP());
  EXPECT_TRUE(base.install.vbox_version.empty() && base.names.vm_name.empty() &&
              base.polled.vm_log.empty());
  // Until a job is handed in, the controller reads one with every field at its default.
  EXPECT_EQ(base.job().vm_disk_controller_type, "ide");
  EXPECT_EQ(base.job().vm_disk_controller_model, "PIIX4");
}

TEST(VboxBase, SlotDirectoryIsTheWorkingDirectory) {
  FAKE_ENV env;
  INIT_DATA init_data;
  vboxmanage::VBOX_VM vm(env, init_data);
  // Starts non-empty so that both outcomes show: success has to replace the text, and the failure
  // further down has to clear it.
  std::string path = "old";
  {
    TEST_DIR dir{TEST_DIR::ENTER};
    ASSERT_TRUE(vm.slot_dir_path(path));
    // The directory is reported with symbolic links resolved, so the expected path goes through
    // realpath before the two are compared.
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(path, real);

    // A working directory that no longer exists cannot be read.
    ASSERT_EQ(mkdir("gone", 0755), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // The process already stands inside "gone", so the directory is removed by its full path; the
    // relative name would no longer lead to it.
    ASSERT_EQ(rmdir((dir.path() + "/gone").c_str()), 0);
    EXPECT_FALSE(vm.slot_dir_path(path));
    EXPECT_EQ(path, "");
  }
}

TEST(VboxBase, MachineConfigurationIsLookedForInTheVmFolder) {
  TEST_DIR dir{TEST_DIR::ENTER};
  FAKE_ENV env;
  INIT_DATA init_data;
  vboxmanage::VBOX_VM vm(env, init_data);
  vm.names.vm_task_name = "cirro_0123456789abcdef";
  EXPECT_FALSE(vm.has_machine_configuration());
  ASSERT_EQ(mkdir(vm.names.vm_task_name.c_str(), 0755), 0);
  // A .vbox file under another name must not count: the file has to carry the same name as its
  // folder.
  std::ofstream(vm.names.vm_task_name + "/other.vbox") << "x";
  EXPECT_FALSE(vm.has_machine_configuration());
  std::ofstream(vm.names.vm_task_name + "/" + vm.names.vm_task_name + ".vbox") << "<VirtualBox/>";
  EXPECT_TRUE(vm.has_machine_configuration());
}

TEST(VboxBase, VersionComparisonIsNumeric) {
  // Equal versions are not newer. 4.10.0 against 4.3.0 fails if the parts are compared as text,
  // since "1" sorts before "3". Text without three numbers ("Unknown", "", "4.3") gives false,
  // even where 4.3 would beat 4.2.0.
  struct Case {
    const char* installed;
    int major, minor, patch;
    bool newer;
  } cases[] = {
      {"4.3.12", 4, 2, 0, true},   {"4.3.12", 4, 3, 0, true},  {"4.3.12", 4, 3, 12, false},
      {"4.2.0", 4, 2, 0, false},   {"4.10.0", 4, 3, 0, true},  {"4.3.0", 4, 10, 0, false},
      {"5.0.0", 4, 99, 99, true},  {"3.9.9", 4, 0, 0, false},  {"7.0.18", 4, 3, 0, true},
      {"4.2.1", 4, 2, 0, true},    {"Unknown", 4, 2, 0, false}, {"", 0, 0, 0, false},
      {"4.3", 4, 2, 0, false},
  };
  FAKE_ENV env;
  INIT_DATA init_data;
  vboxmanage::VBOX_VM vm(env, init_data);
  for (const Case& c : cases) {
    vm.install.vbox_version = c.installed;
    EXPECT_EQ(vm.is_virtualbox_newer_than(c.major, c.minor, c.patch), c.newer)
        << c.installed << " vs " << c.major << "." << c.minor << "." << c.patch;
  }
}

TEST(VboxBase, LogTimestampsOrderLexicographically) {
  // The first field that differs decides: {0, 0, 1, 330000} comes before {0, 0, 2, 0} although its
  // last field is larger. Equal stamps are not less than each other.
  struct Case {
    VM_LOG_TIMESTAMP a, b;
    bool less;
  } cases[] = {
      {{0, 0, 1, 330000}, {0, 0, 2, 0}, true},
      {{1, 0, 0, 0}, {0, 59, 59, 999999}, false},
      {{0, 1, 0, 0}, {0, 0, 59, 999999}, false},
      {{0, 0, 5, 10}, {0, 0, 5, 11}, true},
      {{0, 0, 5, 11}, {0, 0, 5, 11}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less);
  }
}

// Reads through the stream buffer in binary mode, so whitespace and zero bytes are kept. A file
// that cannot be opened gives an empty vector, which the size check of the caller then catches.
std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(VboxBase, FloppyExchangeNeedsTheJobFlagAndAChannel) {
  struct Case {
    bool enabled;
    bool channel;
    int result;
  } cases[] = {{false, false, 1}, {true, false, 1}, {false, true, 1}, {true, true, 0}};
  for (const Case& c : cases) {
    // A fresh directory for each round keeps the floppy.img of one case out of the next.
    TEST_DIR dir{TEST_DIR::ENTER};
    FAKE_ENV env;
    INIT_DATA init_data;
    vboxmanage::VBOX_VM vm(env, init_data);
    VBOX_JOB job;
    job.enable_floppyio = c.enabled;
    vm.use_job(job);
    if (c.channel) vm.floppy = new FloppyIONS::FloppyIO("floppy.img", 0, env.fake_clock);

    std::string data = "<app_init_data/>";
    EXPECT_EQ(vm.write_floppy(data), c.result);
    EXPECT_EQ(data, "<app_init_data/>");
    if (c.channel) {
      std::vector<unsigned char> image = read_bytes("floppy.img");
      // With a channel but the job flag off, the image exists at full size and must still hold
      // zeros at the bytes checked, which shows that the refused write did not reach it.
      ASSERT_EQ(image.size(), 28672u);
      EXPECT_EQ(image[0], c.result == 0 ? '<' : 0);
      EXPECT_EQ(image[28670], c.result == 0 ? 1 : 0);
    }

    if (c.channel) {
      // A second endpoint on the same file plays the other side. The flags ask for the existing
      // image as it stands, so it works on what the controller's channel made.
      FloppyIONS::FloppyIO guest("floppy.img", FloppyIONS::F_GUEST | FloppyIONS::F_NOCREATE |
                                                   FloppyIONS::F_NORESET,
                                env.fake_clock);
      guest.send("from the guest");
    }
    // With the flag off the guest's message is already waiting, yet the read must return 1 and
    // leave this text alone.
    std::string in = "unchanged";
    EXPECT_EQ(vm.read_floppy(in), c.result);
    EXPECT_EQ(in, c.result == 0 ? "from the guest" : "unchanged");
    // The controller deletes its channel (the sanitizer's leak check would notice otherwise).
  }
}

TEST(VboxBase, DirectProcessLaunchIsNotSupported) {
  FAKE_ENV env;
  INIT_DATA init_data;
  vboxmanage::VBOX_VM vm(env, init_data);
  EXPECT_EQ(vm.launch_service_process(), -148);
  EXPECT_EQ(vm.launch_vm_process(), -148);
}

}  // namespace
