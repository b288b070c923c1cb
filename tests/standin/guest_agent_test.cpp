// The guest agent inside the stand-in VM process.
#include <gtest/gtest.h>

#include "floppy/floppyio.h"
#include "support/clock.h"
#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(GuestAgent, WritesTheReportFilesAndGuestLogLines) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("guest-scenario-vm.txt",
                    "file completion done\n"
                    "file temporary_exit later\n"
                    "at 0.1 trickle results <x>1</x>\n"
                    "at 0.1 upload out.dat\n"
                    "at 0.1 guestlog 50% done\n"
                    "at 0.2 temporary_exit 600 1 come back\\nlater\n"
                    "at 0.3 complete 3 1 done\n"
                    "at 0.3 oom\n"
                    "at 0.1 write ../outside escaped\n"
                    "at 0.1 symlink link /etc/hostname\n"
                    "at 0.1 symlink elsewhere ..\n"
                    "at 0.15 write elsewhere/through-link escaped\n");
  h.write_home_file("guest-scenario.txt", "at 0.1 write wrong file\n");  // the VM's own wins
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  // These checks count on events running by time and not by line: the 0.1 and 0.15 lines that
  // follow `complete` in the scenario have to be finished when "done", written at 0.3, appears.
  ASSERT_TRUE(wait_until([&] { return file_exists(h.slot() + "/shared/done"); }));
  EXPECT_EQ(h.shared_file("results"), "<x>1</x>");
  EXPECT_EQ(h.shared_file("out.dat"), "upload out.dat\n");
  // The doubled backslash puts a plain \n into the scenario text, and the guest turns it into a
  // real line break in the file.
  EXPECT_EQ(h.shared_file("later"), "600\n1\ncome back\nlater\n");
  EXPECT_EQ(h.shared_file("done"), "3\n1\ndone\n");
  EXPECT_FALSE(file_exists(h.slot() + "/shared/wrong"));
  EXPECT_FALSE(file_exists(h.slot() + "/outside"));
  EXPECT_FALSE(file_exists(h.slot() + "/through-link"));
  // readlink() adds no terminating zero. The buffer starts zeroed and one byte is held back, so
  // the text ends properly for EXPECT_STREQ.
  char target[64] = {0};
  EXPECT_GT(readlink((h.slot() + "/shared/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/hostname");
  // `oom` shares the time 0.3 with `complete` and stands behind it, so its log line can come after
  // "done" and needs a wait of its own.
  ASSERT_TRUE(wait_until([&] { return contains(h.vm_log("vm"), "EXIT_OUT_OF_MEMORY"); }));
  std::string log = h.vm_log("vm");
  size_t p = log.find("VMMDev: Guest Log: 50% done\n");
  ASSERT_NE(p, std::string::npos);
  EXPECT_EQ(log[p - 1], ' ');  // behind the time prefix of its line
}

TEST(GuestAgent, PowersOffOrCrashesOnRequest) {
  struct Case { const char* action; const char* state; };
  for (const Case& c : {Case{"poweroff", "poweroff"}, Case{"crash", "aborted"}}) {
    SimHome h;
    h.create_vm("vm");
    h.write_home_file("guest-scenario.txt", std::string("at 0.2 ") + c.action + "\n");
    ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
    // The pid is fetched first so that the exit can be polled; the state is compared after the
    // process is gone.
    long pid = h.vm_pid("vm");
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << c.action;
    EXPECT_EQ(h.vm_state("vm"), c.state);
  }
}

TEST(GuestAgent, TakesTheStartUpDataFromTheFloppyAndKeepsIt) {
  SimHome h;
  h.create_vm("vm", true);
  h.write_home_file("guest-scenario.txt", "at 0.6 startup_copy startup.txt\n");
  std::string image = h.slot() + "/floppy.img";
  {
    // The block ends the host's FloppyIO before startvm, so the VM starts with no host-side object
    // alive on the image.
    FloppyIONS::FloppyIO host(image.c_str(), 0, system_clock());
    ASSERT_TRUE(host.ready());
    // 16 bytes for the first line and 15 for the second, line breaks counted, make 31.
    ASSERT_EQ(host.send("<app_init_data>\n<slot>3</slot>\n"), 31);
  }
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return file_exists(h.slot() + "/shared/startup.txt"); }));
  EXPECT_EQ(h.shared_file("startup.txt"), "<app_init_data>\n<slot>3</slot>\n");
  std::string img;
  read_file(image, img);
  EXPECT_EQ(img[28670], 0);  // the message was taken
  // The data survives a saved state.
  ASSERT_EQ(h.tool({"controlvm", "vm", "savestate"}).status, 0);
  // The session lock outlasts the savestate for a moment, and a startvm in that time would be
  // refused.
  h.wait_unlocked("vm");
  ASSERT_EQ(h.tool({"startvm", "vm"}).status, 0);
  // Nothing was sent to the floppy again, so this value has to come out of the saved state.
  EXPECT_EQ(h.live_value("vm", "startup"), "<app_init_data>\n<slot>3</slot>\n");
}

}  // namespace
}  // namespace vboxsim
