/*
 * Carries short texts between client and application through one-message channels, and provides
 * the memory they live in. That memory is either a System V segment found by key or a file mapped
 * shared, named after the slot and relative to the working directory. Creating functions also
 * attach, so one call yields a usable address. A channel's flag byte is its only synchronisation:
 * senders fill the text and then set it, receivers copy the text and then clear it.
 */
#include "runtime/app_segment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "records/init_data.h"
#include "runtime/runtime_state.h"
#include "support/errors.h"

namespace {

// The flag byte is read and written with acquire/release ordering: the text must be complete
// before the other side can see the flag set, and must be copied out before it sees it clear.
char load_flag(const char* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void store_flag(char* flag, char value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// `dst` needs room for 1023 bytes, 1022 of text and the terminator. A null `src` becomes an empty
// text.
void copy_text(char* dst, const char* src) {
  size_t n = src ? strnlen(src, MSG_CHANNEL_MAX_TEXT) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// Segments and files the runtime creates are for the client and the task only: anyone who can
// write a task's control channel can suspend or abort it.
constexpr int kSegmentMode = 0660;
// Second try of create_shmem, with access for the owner alone.
constexpr int kSegmentFallbackMode = 0600;

}  // namespace

bool MESSAGE_CHANNEL::send(const char* text) {
  if (load_flag(&buf[0])) return false;
  force_send(text);
  return true;
}

// Replaces a message still waiting. Setting the flag last publishes the text written before it.
void MESSAGE_CHANNEL::force_send(const char* text) {
  copy_text(buf + 1, text);
  store_flag(&buf[0], 1);
}

bool MESSAGE_CHANNEL::receive(char* out) {
  if (!load_flag(&buf[0])) return false;
  // The writer may have left anything in the text bytes; never read past the channel.
  size_t n = strnlen(buf + 1, MSG_CHANNEL_MAX_TEXT);
  // `out` gets its own terminator here, so it takes up to 1022 + 1 bytes. Clearing the flag
  // earlier would let the writer overwrite the text during the copy.
  memcpy(out, buf + 1, n);
  out[n] = 0;
  store_flag(&buf[0], 0);
  return true;
}

bool MESSAGE_CHANNEL::has_message() const { return load_flag(&buf[0]) != 0; }

int attach_shmem(key_t key, void** address) {
  // Size 0 and no IPC_CREAT: this only looks up an existing segment, whatever its size.
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  *address = p;
  return 0;
}

int create_shmem(key_t key, int size, gid_t gid, void** address) {
  int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | kSegmentMode);
  if (id < 0) id = shmget(key, static_cast<size_t>(size), IPC_CREAT | kSegmentFallbackMode);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", size);
    return ERR_SHMGET;
  }
  if (gid) {
    // IPC_SET writes owner, group and mode together, so the current values are fetched first and
    // only the group is changed.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
      perror("shmget: shmctl STAT");
      return ERR_SHMGET;
    }
    ds.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &ds) < 0) {
      perror("shmget: shmctl IPC_SET");
      return ERR_SHMGET;
    }
  }
  return attach_shmem(key, address);
}

int destroy_shmem(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0) {
    perror("shmctl STAT");
    return ERR_SHMCTL;
  }
  // IPC_RMID only marks the segment: processes still attached keep their memory until the last of
  // them detaches.
  if (shmctl(id, IPC_RMID, &ds) < 0) {
    perror("shmctl RMID");
    return ERR_SHMCTL;
  }
  return 0;
}

int detach_shmem(void* address) { return shmdt(address); }

int print_shmem_info(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return ERR_SHMGET;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0) return ERR_SHMGET;
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
          id, static_cast<int>(ds.shm_segsz), static_cast<int>(ds.shm_nattch));
  return 0;
}

int attach_mapped_file(const char* path, void** address) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat st;
  // An empty file is refused because mmap cannot map zero bytes.
  if (fstat(fd, &st) < 0 || st.st_size <= 0) {
    close(fd);
    return ERR_SHMGET;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                 fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *address = p;
  return 0;
}

int create_mapped_file(const char* path, int size, void** address) {
  if (size <= 0) return ERR_SHMGET;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, kSegmentMode);
  if (fd < 0) return ERR_SHMGET;
  struct stat st;
  if (fstat(fd, &st) < 0) {
    close(fd);
    return ERR_SHMGET;
  }
  // Grows the file by writing one zero at its last byte: for 8192 bytes, at offset 8191. The gap
  // before it reads as zeros, and since the write lies past the old end, existing content stays. A
  // file already long enough is not touched.
  if (st.st_size < size) {
    char zero = 0;
    if (pwrite(fd, &zero, 1, static_cast<off_t>(size) - 1) != 1) {
      close(fd);
      return ERR_SHMGET;
    }
  }
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *address = p;
  return 0;
}

int detach_mapped_file(void* address, int size) {
  return munmap(address, static_cast<size_t>(size));
}

void segment_file_name(const char* prefix, char* out, int out_size) {
  snprintf(out, static_cast<size_t>(out_size), "cirro_%s_%d", prefix, runtime_init_data().slot);
}

void* attach_named_segment(const char* prefix) {
  char name[256];
  segment_file_name(prefix, name, sizeof(name));
  void* p = nullptr;
  if (attach_mapped_file(name, &p)) return nullptr;
  return p;
}

void* create_named_segment(const char* prefix, int size) {
  char name[256];
  segment_file_name(prefix, name, sizeof(name));
  void* p = nullptr;
  if (create_mapped_file(name, size, &p)) return nullptr;
  // The mode given to open is reduced by the umask (022 would turn 0660 into 0640), so it is set
  // again here.
  chmod(name, kSegmentMode);
  return p;
}

// Also clears the eight flag bytes, which leaves every channel empty. The memory must span the
// full 8192 bytes.
void clear_segment(void* address) { memset(address, 0, APP_SEGMENT_SIZE); }

APP_SEGMENT* runtime_segment() { return runtime_state.segment; }
