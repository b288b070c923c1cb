#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/errors.h"
#include "support/util.h"

char cirro_failed_file[4096];

namespace {

// A uniform random number in [0, 1].
double random_fraction() { return (double)rand() / (double)RAND_MAX; }

}  // namespace

bool file_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0;
}

bool is_directory(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
  size = (double)sb.st_size;
  return 0;
}

int make_dir(const char* path) {
  if (is_directory(path)) return 0;
  // The exact mode is set afterwards rather than by clearing the umask around mkdir(): the
  // umask belongs to the whole process, and the runtime's timer thread creates files too.
  if (mkdir(path, 0771) != 0) return ERR_MKDIR;
  if (chmod(path, 0771) != 0) return ERR_MKDIR;
  return 0;
}

FILE* open_file(const char* path, const char* mode, CLOCK& clock) {
  if (strchr(mode, 'r') && !file_exists(path)) return nullptr;
  FILE* f = fopen(path, mode);
  for (int retries = 0; !f; ++retries) {
    int e = errno;
    clock.sleep(random_fraction());
    if (e != EINTR || retries >= 5) return nullptr;
    f = fopen(path, mode);
  }
  int fd = fileno(f);
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    fclose(f);
    return nullptr;
  }
  return f;
}

int delete_file(const char* path, CLOCK& clock) {
  if (!file_exists(path)) return 0;
  if (unlink(path) == 0) return 0;
  double start = clock.monotonic();
  for (;;) {
    clock.sleep(2 * random_fraction());
    if (unlink(path) == 0) return 0;
    if (clock.monotonic() - start >= 5) break;
  }
  copy_string_bounded(cirro_failed_file, path, sizeof cirro_failed_file);
  return ERR_UNLINK;
}

int copy_file(const char* src, const char* dst) {
  FILE* in = open_file(src, "r");
  if (!in) return ERR_FOPEN;
  FILE* out = open_file(dst, "w");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  int retval = 0;
  const size_t block = 65536;
  char* buf = (char*)malloc(block);
  if (!buf) {
    retval = ERR_MALLOC;
  } else {
    for (;;) {
      size_t n = fread(buf, 1, block, in);
      if (n == 0) break;
      if (fwrite(buf, 1, n, out) < n) {
        retval = ERR_FWRITE;
        break;
      }
    }
    free(buf);
  }
  // Owner and mode come from the file that was actually read: when `src` is a symbolic link
  // (slot files often are), the link's own mode is 0777 and would leave the copy writable by
  // everyone.
  struct stat sb;
  bool have_stat = fstat(fileno(in), &sb) == 0;
  fclose(in);
  // A failed final flush loses data just as a short write does.
  if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;

  if (!have_stat) return ERR_STAT;
  if (chown(dst, sb.st_uid, sb.st_gid) != 0) return ERR_CHOWN;
  if (chmod(dst, sb.st_mode & 07777) != 0) return ERR_CHMOD;
  return retval;
}

int read_file_to_buffer(const char* path, char*& out, size_t max_len, bool tail) {
  out = nullptr;
  double size_d;
  int retval = file_size(path, size_d);
  if (retval) return retval;
  FILE* f = fopen(path, "rb");
  if (!f) return ERR_FOPEN;
  // Decide in double, before anything is converted: a file larger than size_t can count
  // (possible with 32-bit size_t) must not wrap the allocation size below what is read.
  double want = size_d;
  if (max_len && size_d > (double)max_len) {
    if (tail) fseeko(f, (off_t)(size_d - (double)max_len), SEEK_SET);
    want = (double)max_len;
  }
  if (want >= (double)SIZE_MAX) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t size = (size_t)want;
  char* buf = (char*)malloc(size + 1);
  if (!buf) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t n = fread(buf, 1, size, f);
  buf[n] = '\0';
  fclose(f);
  out = buf;
  return 0;
}

int read_file_to_string(const char* path, std::string& out, size_t max_len, bool tail) {
  out.clear();
  char* buf;
  int retval = read_file_to_buffer(path, buf, max_len, tail);
  if (retval) return retval;
  out = buf;
  free(buf);
  return 0;
}

int absolute_path(const char* relative, char* out) {
  const size_t cap = 4096;
  if (!getcwd(out, cap)) {
    out[0] = '\0';
    return ERR_BUFFER_OVERFLOW;
  }
  if (relative && relative[0]) {
    if (append_string_bounded(out, "/", cap) >= cap ||
        append_string_bounded(out, relative, cap) >= cap) {
      out[0] = '\0';
      return ERR_BUFFER_OVERFLOW;
    }
  }
  return 0;
}

DIRREF open_directory(const char* path) { return opendir(path); }

bool next_directory_entry(DIRREF dir, std::string& name) {
  if (!dir) return false;
  for (;;) {
    struct dirent* e = readdir(dir);
    if (!e) return false;
    if (e->d_name[0] == '.') continue;
    name = e->d_name;
    return true;
  }
}

void close_directory(DIRREF dir) {
  if (dir) closedir(dir);
}

int PATH_LOCK::lock(const char* path) {
  if (fd == -1) {
    // Close-on-exec: the lock is this process's, not the programs' it starts.
    fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
    if (fd < 0) {
      fd = -1;
      return ERR_OPEN;
    }
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
  locked = true;
  return 0;
}

int PATH_LOCK::unlock(const char* path) {
  if (fd >= 0) close(fd);
  fd = -1;
  delete_file(path);
  locked = false;
  return 0;
}

// The directory holding `path`, synced so that a rename or deletion in it is on disk.
static void sync_parent_directory(const char* path) {
  std::string dir = path;
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

int replace_file_durably(const char* path, const std::string& text) {
  std::string temp = std::string(path) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ERR_FOPEN;
  int retval = 0;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      retval = ERR_FWRITE;
      break;
    }
    done += (size_t)n;
  }
  if (retval == 0 && fsync(fd) != 0) retval = ERR_FSYNC;
  if (close(fd) != 0 && retval == 0) retval = ERR_FWRITE;
  if (retval == 0 && rename(temp.c_str(), path) != 0) retval = ERR_RENAME;
  if (retval) {
    unlink(temp.c_str());
    return retval;
  }
  sync_parent_directory(path);
  return 0;
}

int delete_file_durably(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) return ERR_UNLINK;
  sync_parent_directory(path);
  return 0;
}
