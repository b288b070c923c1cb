// The shared segment between the client and the application: 8192 bytes, eight one-message
// channels of 1024 bytes. The client creates and removes the segment; the application only
// attaches it, and keeps the address for the life of the process.
#pragma once

#include <sys/types.h>

constexpr int MSG_CHANNEL_SIZE = 1024;
/// Longest message text; longer texts are cut to this many characters.
constexpr int MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_SIZE - 2;
/// Buffer size a receiver must offer.
constexpr int MSG_CHANNEL_RECEIVE_SIZE = MSG_CHANNEL_SIZE - 1;

/// Byte 0 is the present flag (0 = empty), bytes 1.. the zero-terminated text. The flag alone
/// hands the channel from its one writing side to its one reading side: the text is written
/// before the flag is set, and the flag is cleared only after the text has been copied out.
struct MESSAGE_CHANNEL {
  char buf[MSG_CHANNEL_SIZE];

  /// False, changing nothing, while the previous message has not been taken; else stores the
  /// text (cut to 1022 characters), sets the flag and returns true.
  bool send(const char* text);
  /// Stores the text and sets the flag without looking at the flag first.
  void force_send(const char* text);
  /// False (out untouched) when empty; else copies the text (out: 1023 bytes or more), clears
  /// the flag and returns true.
  bool receive(char* out);
  /// True while a message is waiting.
  bool has_message() const;
};

struct APP_SEGMENT {
  MESSAGE_CHANNEL control_in;    // client -> application: suspend, resume, quit, abort, ...
  MESSAGE_CHANNEL reserved_1;    // the client's; never touched here
  MESSAGE_CHANNEL reserved_2;    // the client's; never touched here
  MESSAGE_CHANNEL graphics_out;  // web graphics URL, remote desktop address
  MESSAGE_CHANNEL heartbeat_in;  // heartbeat, wss, max_wss, suspend_network
  MESSAGE_CHANNEL status_out;    // CPU times, fraction done, ...
  MESSAGE_CHANNEL trickle_out;   // new trickle-up / upload file notices
  MESSAGE_CHANNEL trickle_in;    // trickle-down / upload status notices
};

constexpr int APP_SEGMENT_SIZE = 8192;
static_assert(sizeof(APP_SEGMENT) == APP_SEGMENT_SIZE, "segment layout is fixed");

/// Existing System V segment `key`, attached read-write. ERR_SHMGET (missing), ERR_SHMAT
/// (attach failed).
int attach_shmem(key_t key, void** address);
/// Creates (or opens) segment `key` of `size` bytes, readable and writable by owner and group
/// only (0660, falling back to 0600), hands it to group `gid` when not 0, attaches it. ERR_SHMGET.
int create_shmem(key_t key, int size, gid_t gid, void** address);
/// Removes segment `key`; a missing one is no error. ERR_SHMCTL when it cannot be removed.
int destroy_shmem(key_t key);
int detach_shmem(void* address);
/// Prints key, id, size and attachment count to standard error; ERR_SHMGET when missing.
int print_shmem_info(key_t key);

/// Maps the whole (non-empty) file shared read-write. ERR_SHMGET on any failure.
int attach_mapped_file(const char* path, void** address);
/// Creates (0660) or opens the file, grows it to `size` bytes, maps it. ERR_SHMGET on any failure.
int create_mapped_file(const char* path, int size, void** address);
int detach_mapped_file(void* address, int size);

/// "cirro_<prefix>_<slot>" with the slot of the runtime's init data.
void segment_file_name(const char* prefix, char* out, int out_size);
/// attach_mapped_file on segment_file_name(prefix); null on failure.
void* attach_named_segment(const char* prefix);
/// create_mapped_file on segment_file_name(prefix), then mode 0660; null on failure.
void* create_named_segment(const char* prefix, int size);

/// Zeroes all 8192 bytes.
void clear_segment(void* address);

/// The segment the runtime attached at start-up; null when standalone.
APP_SEGMENT* runtime_segment();
