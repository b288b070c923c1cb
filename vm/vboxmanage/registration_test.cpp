/*
 * Runs the VM's registration, its deregistration with and without its media, and the removal of a
 * stale VM against a scripted command runner, then checks the VBoxManage commands that come out.
 * Rules given with `on` set the answer to a command before the call under test, and the runner's
 * record is compared afterwards. A checked removal counts as done by what the `list` answers show,
 * not by the removing command's own result, so the scripted lists steer the retries. The pauses
 * between tries are read from a fake clock and the messages from a log sink.
 */
#include <string>
#include <vector>

#include "support/log.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;

class RegistrationTest : public VmTest {};

TEST_F(RegistrationTest, RegistersTheConfigurationInTheSlot) {
  // register_vm must take the task's name before it builds the path: remove_stale_vm can leave the
  // UUID of another VM in this field.
  vm_.names.vm_name = "something else";
  ASSERT_EQ(vm_.register_vm(), 0);
  EXPECT_EQ(vm_.names.vm_name, vm_.names.vm_task_name);
  EXPECT_EQ(runner_.argument_lists(),
            vector<string>{"registervm|" + slot_ + "/cirro_0123456789abcdef/cirro_0123456789abcdef.vbox"});

  RULE_RUNNER refusing;
  refusing.on("registervm", vbox_error());
  env_.use_runner(refusing);
  // The code VirtualBox gave is passed on unchanged. It does not fit a positive int, hence the
  // cast from unsigned.
  EXPECT_EQ(vm_.register_vm(), (int)0x80bb0004u);
}

// At the end of a task the VM goes with its snapshots, settings and hard disks in one
// unregistervm; the ISO image and the floppy, which do not go with it, are closed and deleted,
// and the cache disk is only looked for. Each removal is checked in VirtualBox's lists.
TEST_F(RegistrationTest, DeregisterWithIsoAndCacheDiskRemovesTheVmWithItsDisksAndClosesTheRest) {
  job_.enable_isocontextualization = true;
  job_.enable_cache_disk = true;
  job_.enable_floppyio = true;
  // Every close fails: each is still tried.
  runner_.on("closemedium", vbox_error());

  EXPECT_EQ(vm_.deregister_vm(true), 0);

  const string n = vm_.names.vm_name;
  // One close per medium although each close fails: the list that follows no longer shows the
  // medium, and that ends the tries. The lone "list|hdds" is the look for the cache disk, which
  // finds nothing and so skips its close.
  vector<string> want = {
      "unregistervm|" + n + "|--delete",
      "list|vms",
      "closemedium|dvd|" + slot_ + "/vm_image.iso|--delete",
      "list|dvds",
      "list|hdds",
      "closemedium|floppy|" + slot_ + "/vm_floppy.img|--delete",
      "list|floppies",
  };
  EXPECT_EQ(runner_.argument_lists(), want);
  // With an ISO image the cache disk takes the place of the disk image, which must not be touched.
  EXPECT_FALSE(runner_.ran("vm_image.vdi"));
}

TEST_F(RegistrationTest, RemovalIsCheckedInVirtualBoxsListsRetriedAndWhatStaysIsNamed) {
  const string n = vm_.names.vm_name;
  const string disk = slot_ + "/vm_image.vdi";
  const string vm_line = "\"" + n + "\" {0a0b0c0d-0000-4000-8000-000000000009}\n";
  // Only the "Location:" line counts, and the path must match it up to the end of the line.
  const string disk_entry = "UUID:           0a0b0c0d-0000-4000-8000-000000000001\n"
                            "Location:       " + disk + "\n";
  struct {
    const char* label;
    // The last answer repeats once the others are used up. While the VM is gone, the first answer
    // of `hdds` goes to the look before any close, so {disk_entry, ""} means one close and five
    // entries before the "" mean five. When the VM stays registered that look is skipped and
    // closing starts at once.
    vector<string> vms, hdds;  // what the lists show after each try
    int unregisters, closes;
    bool vm_named, disk_named;
  } cases[] = {
      // The disk goes with the VM; only one still listed after it is closed, and checked.
      {"gone at once", {""}, {""}, 1, 0, false, false},
      {"each fails once", {vm_line, ""}, {disk_entry, ""}, 2, 1, false, false},
      {"each fails four times", {vm_line, vm_line, vm_line, vm_line, ""},
       {disk_entry, disk_entry, disk_entry, disk_entry, disk_entry, ""}, 5, 5, false, false},
      {"both stay", {vm_line}, {disk_entry}, 5, 5, true, true},
      // A list VirtualBox does not answer cannot show the removal: tried again, then named.
      {"lists unanswered", {vbox_error()}, {vbox_error()}, 5, 5, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RULE_RUNNER runner;
    // Rules and recorded calls of the case before must go, and the slept time with them, or the
    // counts below would add up over the cases.
    runner_ = runner;
    clock_ = FAKE_CLOCK();
    runner_.on("snapshot", "This machine does not have any snapshots\n");
    runner_.on("list vms", c.vms).on("list hdds", c.hdds);
    LOG_SINK log_sink;
    // The result is 0 even when the VM or the disk stays registered; only the log tells.
    EXPECT_EQ(vm_.deregister_vm(true), 0);
    string log = log_sink.text();
    EXPECT_EQ(runner_.matching("unregistervm").size(), (size_t)c.unregisters);
    EXPECT_EQ(runner_.matching("closemedium").size(), (size_t)c.closes);
    EXPECT_EQ(log.find("ERROR: The VM '" + n +
                       "' could not be removed from VirtualBox; it is still registered.") !=
                  string::npos,
              c.vm_named) << log;
    EXPECT_EQ(log.find("ERROR: The medium '" + disk +
                       "' could not be removed from VirtualBox; it is still registered.") !=
                  string::npos,
              c.disk_named) << log;
    // The tries are spaced out: 1, 2, 4 and 8 s before the second to the fifth.
    auto pauses = [](int tries) { return tries ? (double)((1 << (tries - 1)) - 1) : 0.0; };
    // n tries sleep 2^(n-1) - 1 seconds: 2 tries give 1, 5 give 15. The VM and the disk each start
    // again from 1 s, so when both stay the total is 30.
    EXPECT_DOUBLE_EQ(clock_.total_slept(), pauses(c.unregisters) + pauses(c.closes));
  }
}

TEST_F(RegistrationTest, MediaToKeepAreNeverDeletedWithAVmWhoseDiskMayStillBeAttached) {
  runner_.on("snapshot", "This machine does not have any snapshots\n");
  // The controller cannot be removed, so the hard disk may still hang on the VM, and "--delete"
  // would take its file along.
  runner_.on("storagectl", vbox_error());
  EXPECT_EQ(vm_.deregister_vm(false), 0);
  EXPECT_EQ(runner_.matching("unregistervm"), vector<string>{"unregistervm " + vm_.names.vm_name});
  // The network adapter leaves the throttle group first: VirtualBox keeps a group in use.
  const string& n = vm_.names.vm_name;
  EXPECT_EQ(runner_.matching("modifyvm"),
            vector<string>{"modifyvm " + n + " --nicbandwidthgroup1 none"});
  EXPECT_EQ(runner_.matching("bandwidthctl"),
            vector<string>{"bandwidthctl " + n + " remove " + n + "_net"});
  // At the end of the task the VM goes with everything attached to it.
  EXPECT_EQ(vm_.deregister_vm(true), 0);
  // The runner still holds the call of the first deregistration, so only the last one is looked
  // at.
  EXPECT_EQ(runner_.matching("unregistervm").back(),
            "unregistervm " + vm_.names.vm_name + " --delete");
}

TEST_F(RegistrationTest, DeregisterOnOldVirtualBoxHasNoBandwidthGroup) {
  // Not newer than 4.2.0, so detach_from_vm skips both throttle group commands and goes straight
  // to the storage controllers.
  vm_.install.vbox_version = "4.1.18";
  runner_.on("snapshot", "This machine does not have any snapshots\n");
  EXPECT_EQ(vm_.deregister_vm(false), 0);
  EXPECT_FALSE(runner_.ran("bandwidthctl"));
  EXPECT_FALSE(runner_.ran("modifyvm"));
  // When media are kept, the disk is closed without looking first whether it is still listed, and
  // without "--delete".
  EXPECT_EQ(runner_.matching("closemedium"),
            vector<string>{"closemedium disk " + slot_ + "/vm_image.vdi"});
}

TEST_F(RegistrationTest, StaleVmIsRemovedByUuidAndItsMediaStayOnDisk) {
  const string uuid = "6f1b4c2a-1111-4222-8333-944455556666";
  // The search is for "(UUID: " with its bracket, so the disk's own UUID on the first line is not
  // mistaken for that of the VM using it.
  runner_.on("showhdinfo",
             "UUID:           0a0b0c0d-0000-4000-8000-000000000001\n"
             "Location:       " + slot_ + "/vm_image.vdi\n"
             "In use by VMs:  old_vm (UUID: " + uuid + ")\n");
  runner_.on("snapshot", "This machine does not have any snapshots\n");

  EXPECT_EQ(vm_.remove_stale_vm(), 0);

  // The UUID stays in the name until register_vm puts the task's name back.
  EXPECT_EQ(vm_.names.vm_name, uuid);
  auto lists = runner_.argument_lists();
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists[0], "showhdinfo|" + slot_ + "/vm_image.vdi");
  // Here "--delete" is right: the controller came off, so the disk is no longer attached and only
  // the VM's own files go.
  EXPECT_TRUE(runner_.ran("unregistervm " + uuid + " --delete"));
  EXPECT_TRUE(runner_.ran("closemedium disk " + slot_ + "/vm_image.vdi"));
  // The media are closed without deleting them; every other command names the stale VM.
  for (const string& c : runner_.calls) {
    if (c.rfind("closemedium", 0) == 0) {
      EXPECT_EQ(c.find("--delete"), string::npos) << c;
    } else if (c.rfind("showhdinfo", 0) != 0 && c.rfind("list ", 0) != 0) {
      // This includes the state query before the removal, so the UUID has to be in place before
      // poll_state runs.
      EXPECT_NE(c.find(uuid), string::npos) << c;
    }
  }
}

TEST_F(RegistrationTest, StaleCheckAsksAboutTheCacheDiskWithIsoContextualisation) {
  job_.enable_isocontextualization = true;
  // Both options are needed to ask about the cache disk; with only one of them the disk image is
  // asked about.
  job_.enable_cache_disk = true;
  runner_.on("showhdinfo", "UUID:           0a0b0c0d-0000-4000-8000-000000000001\n");

  EXPECT_EQ(vm_.remove_stale_vm(), 0);
  // Nothing uses the cache disk: nothing else is done.
  EXPECT_EQ(runner_.argument_lists(), vector<string>{"showhdinfo|" + slot_ + "/vm_cache.vdi"});
}

TEST_F(RegistrationTest, DiskThatNoVmUsesIsClosedWithoutDeleting) {
  job_.enable_floppyio = true;
  runner_.on("showhdinfo", "UUID:           0a0b0c0d-0000-4000-8000-000000000001\n");
  // These closes are tried once each, with no look at the lists and no retry, and their failure
  // does not change the result.
  runner_.on("closemedium", vbox_error());

  EXPECT_EQ(vm_.remove_stale_vm(), 0);
  vector<string> want = {
      "showhdinfo|" + slot_ + "/vm_image.vdi",
      "closemedium|disk|" + slot_ + "/vm_image.vdi",
      "closemedium|floppy|" + slot_ + "/vm_floppy.img",
  };
  EXPECT_EQ(runner_.argument_lists(), want);
}

TEST_F(RegistrationTest, UnreadableDiskInformationIsTheResult) {
  // Without an answer it is unknown whether a VM holds the disk, so the error is returned before
  // anything is closed or unregistered.
  runner_.on("showhdinfo", vbox_error("0x80bb0001"));
  EXPECT_EQ(vm_.remove_stale_vm(), (int)0x80bb0001u);
  EXPECT_FALSE(runner_.ran("closemedium"));
  EXPECT_FALSE(runner_.ran("unregistervm"));
}

TEST_F(RegistrationTest, CommandLinesAndLogLinesAreExact) {
  job_.enable_isocontextualization = true;
  job_.enable_cache_disk = true;
  job_.enable_floppyio = true;
  runner_.on("snapshot", "This machine does not have any snapshots\n");
  runner_.on("showhdinfo", "UUID:           0a0b0c0d-0000-4000-8000-000000000001\n");

  LOG_SINK log_sink;
  ASSERT_EQ(vm_.register_vm(), 0);
  ASSERT_EQ(vm_.deregister_vm(true), 0);
  // The stale check now asks about the disk image. The cache disk option is still on but has no
  // effect without the ISO image.
  job_.enable_isocontextualization = false;
  ASSERT_EQ(vm_.remove_stale_vm(), 0);
  vector<string> log = logged_messages(log_sink.text());

  // Unlike the argument lists used above, these lines also fix the quotes and the blank at the
  // end. SLOT and N stand for the slot directory and the task's VM name.
  const char* lines[] = {
      "registervm \"SLOT/N/N.vbox\" ",
      "unregistervm \"N\" --delete ",
      "list vms",
      "closemedium dvd \"SLOT/vm_image.iso\" --delete ",
      "list dvds",
      "list hdds",
      "closemedium floppy \"SLOT/vm_floppy.img\" --delete ",
      "list floppies",
      "showhdinfo \"SLOT/vm_image.vdi\" ",
      "closemedium disk \"SLOT/vm_image.vdi\" ",
      "closemedium floppy \"SLOT/vm_floppy.img\" ",
  };
  vector<string> want;
  for (const char* line : lines) {
    want.push_back(with_names(string("VBoxManage -q ") + line, vm_.names.vm_task_name, slot_));
  }
  EXPECT_EQ(replayed_commands(), want);

  // The cache disk has its line although it is only looked for, because the message comes before
  // the look. remove_stale_vm adds no line here.
  EXPECT_EQ(log, (vector<string>{"Register VM. (cirro_0123456789abcdef, slot#3)",
                                 "Deregistering VM. (cirro_0123456789abcdef, slot#3)",
                                 "Removing VM from VirtualBox.",
                                 "Removing virtual ISO 9660 disk from VirtualBox.",
                                 "Removing virtual cache disk from VirtualBox.",
                                 "Removing virtual floppy disk from VirtualBox."}));
}

}  // namespace
