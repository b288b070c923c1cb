/*
 * Checks the channel protocol, the segment layout and both ways of providing the memory. Channel
 * tests work on a local MESSAGE_CHANNEL, while the mapping tests attach the same memory twice and
 * pass a message from one address to the other, standing in for two processes. The named segment
 * test runs in a forked child because it changes the runtime's process-wide state and the working
 * directory. Expected error -144 is the value the header gives for a missing segment or a failed
 * mapping.
 */
#include "runtime/app_segment.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "records/init_data.h"
#include "runtime/child_run_test_util.h"
#include "runtime/runtime_state.h"

namespace {

// Both sides must agree on these positions, each being the channel's index times 1024:
// graphics_out is fourth, so 3 * 1024 = 3072, and trickle_in is last, at 7 * 1024 = 7168.
TEST(AppSegment, ChannelsSitAtTheirFixedOffsets) {
  EXPECT_EQ(offsetof(APP_SEGMENT, control_in), 0u);
  EXPECT_EQ(offsetof(APP_SEGMENT, graphics_out), 3072u);
  EXPECT_EQ(offsetof(APP_SEGMENT, heartbeat_in), 4096u);
  EXPECT_EQ(offsetof(APP_SEGMENT, status_out), 5120u);
  EXPECT_EQ(offsetof(APP_SEGMENT, trickle_out), 6144u);
  EXPECT_EQ(offsetof(APP_SEGMENT, trickle_in), 7168u);
}

TEST(MessageChannel, HoldsOneMessageUntilTaken) {
  MESSAGE_CHANNEL ch;
  // A zero flag byte is what makes the channel empty, so the memory has to be cleared before first
  // use.
  memset(&ch, 0, sizeof ch);
  char out[MSG_CHANNEL_RECEIVE_SIZE];
  // A marker text shows that a receive on an empty channel leaves the buffer alone.
  strcpy(out, "untouched");
  EXPECT_FALSE(ch.receive(out));
  EXPECT_STREQ(out, "untouched");

  EXPECT_TRUE(ch.send("<quit/>"));
  EXPECT_EQ(ch.buf[0], 1);
  EXPECT_FALSE(ch.send("<abort/>")) << "a waiting message is never overwritten";
  EXPECT_TRUE(ch.has_message());
  ASSERT_TRUE(ch.receive(out));
  EXPECT_STREQ(out, "<quit/>");
  EXPECT_FALSE(ch.has_message());
  EXPECT_FALSE(ch.receive(out));

  // force_send skips the flag check, so the second text replaces the first one and only one
  // message can be received.
  ch.send("first");
  ch.force_send("second");
  ASSERT_TRUE(ch.receive(out));
  EXPECT_STREQ(out, "second");
}

TEST(MessageChannel, CutsLongTextsTo1022Characters) {
  MESSAGE_CHANNEL ch;
  memset(&ch, 0, sizeof ch);
  std::string text(1500, 'x');
  // A repeating alphabet rather than one letter, so a shifted or wrongly cut copy differs from the
  // expected text. The last character kept, at index 1021, is 'h' (1021 % 26 = 7).
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(ch.send(text.c_str()));
  char out[MSG_CHANNEL_RECEIVE_SIZE + 16];
  // Filler that would show up in the comparison if receive left out the terminator.
  memset(out, '#', sizeof out);
  ASSERT_TRUE(ch.receive(out));
  EXPECT_EQ(std::string(out), text.substr(0, 1022));
}

TEST(MessageChannel, ReceiveNeverReadsPastAnUnterminatedText) {
  // A writer that filled every text byte without a terminator.
  MESSAGE_CHANNEL ch;
  // Of the 1023 text bytes only the first 1022 may be taken, and receive has to add the terminator
  // itself.
  memset(ch.buf, 'z', sizeof ch.buf);
  ch.buf[0] = 1;
  char out[MSG_CHANNEL_RECEIVE_SIZE];
  ASSERT_TRUE(ch.receive(out));
  EXPECT_EQ(strlen(out), 1022u);
}

TEST(MappedFile, AttachNeedsAnExistingNonEmptyFile) {
  TEST_DIR dir;
  void* p = nullptr;
  EXPECT_EQ(attach_mapped_file(dir.file("missing").c_str(), &p), -144);
  dir.write("empty", "");
  EXPECT_EQ(attach_mapped_file(dir.file("empty").c_str(), &p), -144);
  // Neither failed attach may have stored an address.
  EXPECT_EQ(p, nullptr);
  // Size 0 is turned down before the file is opened.
  EXPECT_EQ(create_mapped_file(dir.file("zero").c_str(), 0, &p), -144);
}

TEST(MappedFile, CreatedSegmentIsSharedWithLaterAttachesAndNotWorldWritable) {
  TEST_DIR dir;
  std::string path = dir.file("cirro_mmap_file");
  // With no umask in force, the mode checked below is exactly the one create_mapped_file asks for.
  // The old mask is put back at once because it belongs to the whole process.
  mode_t old_mask = umask(0);
  void* created = nullptr;
  int rc = create_mapped_file(path.c_str(), APP_SEGMENT_SIZE, &created);
  umask(old_mask);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, APP_SEGMENT_SIZE);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A second mapping of the same file: what one address writes, the other must see.
  void* attached = nullptr;
  ASSERT_EQ(attach_mapped_file(path.c_str(), &attached), 0);
  auto* writer = static_cast<APP_SEGMENT*>(created);
  auto* reader = static_cast<APP_SEGMENT*>(attached);
  ASSERT_TRUE(writer->status_out.send("<fraction_done>0.5</fraction_done>"));
  char out[MSG_CHANNEL_RECEIVE_SIZE];
  ASSERT_TRUE(reader->status_out.receive(out));
  EXPECT_STREQ(out, "<fraction_done>0.5</fraction_done>");
  // The reader's clearing of the flag has to come back through the first mapping, as that is how a
  // sender learns that the channel is free.
  EXPECT_FALSE(writer->status_out.has_message());

  clear_segment(created);
  EXPECT_EQ(static_cast<const char*>(attached)[APP_SEGMENT_SIZE - 1], 0);
  EXPECT_EQ(detach_mapped_file(created, APP_SEGMENT_SIZE), 0);
  EXPECT_EQ(detach_mapped_file(attached, APP_SEGMENT_SIZE), 0);
}

// The child's exit status tells which step failed, 1 to 4, and 0 means that all passed.
TEST(NamedSegment, UsesTheSlotNumberAndMode0660) {
  TEST_DIR dir;
  int rc = run_in_child(dir.path(), [] {
    reset_runtime_state();
    runtime_init_data().slot = 7;
    char name[64];
    segment_file_name("graphics", name, sizeof name);
    if (strcmp(name, "cirro_graphics_7") != 0) return 1;
    // Attaching must not create the file, so it fails until create_named_segment has run.
    if (attach_named_segment("graphics") != nullptr) return 2;
    void* p = create_named_segment("graphics", 4096);
    if (!p) return 3;
    if (!attach_named_segment("graphics")) return 4;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // The file outlives the child, so the parent can check its name and mode in the scratch
  // directory.
  struct stat st;
  ASSERT_EQ(stat(dir.file("cirro_graphics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(SystemVSegment, CreateAttachDestroy) {
  // A key unlikely to collide with anything else on the machine.
  key_t key = static_cast<key_t>(0x4b520000 | (getpid() & 0xffff));
  // Part of the process id is in the key, and ids are reused, so a segment from an earlier run
  // could still exist under it.
  destroy_shmem(key);
  void* p = nullptr;
  EXPECT_EQ(attach_shmem(key, &p), -144);
  EXPECT_EQ(print_shmem_info(key), -144);
  EXPECT_EQ(destroy_shmem(key), 0) << "a missing segment is no error";

  ASSERT_EQ(create_shmem(key, APP_SEGMENT_SIZE, 0, &p), 0);
  // Looks the segment up independently, to read its mode and size from the system rather than from
  // the code under test.
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(APP_SEGMENT_SIZE));

  // Attaching again gives a second address for the same memory, which then plays the other side of
  // the channel.
  void* q = nullptr;
  ASSERT_EQ(attach_shmem(key, &q), 0);
  static_cast<APP_SEGMENT*>(p)->control_in.send("<suspend/>");
  char out[MSG_CHANNEL_RECEIVE_SIZE];
  ASSERT_TRUE(static_cast<APP_SEGMENT*>(q)->control_in.receive(out));
  EXPECT_STREQ(out, "<suspend/>");
  EXPECT_EQ(print_shmem_info(key), 0);

  EXPECT_EQ(detach_shmem(q), 0);
  EXPECT_EQ(detach_shmem(p), 0);
  EXPECT_EQ(destroy_shmem(key), 0);
  // After the removal the key must no longer lead to a segment.
  EXPECT_LT(shmget(key, 0, 0), 0);
}

}  // namespace
