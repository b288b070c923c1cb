#include "driver/guest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/errors.h"

// A guest file of 2 GiB or more must be seen (and refused) like any other: with a 32-bit off_t,
// stat() fails on it with EOVERFLOW and the file would be taken for absent.
static_assert(sizeof(off_t) == 8, "keldrun is built with _FILE_OFFSET_BITS=64");

bool guest_file_present(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

FILE* open_guest_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  // Regular files never block; clear the flag so that stdio sees an ordinary descriptor.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

int read_guest_file(const std::string& path, std::string& text) {
  FILE* f = open_guest_file(path);
  if (!f) return ERR_FOPEN;
  text.clear();
  // The size is checked up front and again while reading: the guest may still be writing.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && st.st_size > MAX_GUEST_FILE_SIZE) {
    fclose(f);
    return ERR_FILE_TOO_BIG;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (text.size() + n > static_cast<size_t>(MAX_GUEST_FILE_SIZE)) {
      text.clear();
      fclose(f);
      return ERR_FILE_TOO_BIG;
    }
    text.append(buf, n);
  }
  fclose(f);
  return 0;
}
