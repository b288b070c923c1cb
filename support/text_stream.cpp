/*
 * Collects formatted text in memory or passes it to a file or fixed buffer, and reads bytes and
 * lines back from a file or string. MFILE's appends go through mfile_append(), which keeps the
 * text NUL-terminated; flush() and close() move it to the file. TEXT_STREAM picks its target on
 * each call: writes try the memory file, then the FILE, then the buffer, and reads try the FILE
 * before the string. Binding one target does not unbind another, so on a reused stream this order
 * decides.
 */
#include "support/text_stream.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/errors.h"
#include "support/files.h"

namespace {

const int MFILE_INITIAL_SIZE = 65536;
const int MFILE_PRINT_BUFFER = 100000;

}  // namespace

// If malloc() fails here the object is still usable: the first append allocates through realloc()
// of a null pointer.
MFILE::MFILE() : data((char*)malloc(MFILE_INITIAL_SIZE)), len(0), f(nullptr) {
  if (data) data[0] = '\0';
}

MFILE::~MFILE() { free(data); }

// Grows `data` to exactly len + n + 1 bytes (at least the initial size when there is none yet)
// and appends the bytes. False when the reallocation fails.
static bool mfile_append(MFILE& m, const char* bytes, size_t n) {
  // The extra byte is for the NUL. The block can also shrink: 5 bytes added to a new object turn
  // its 65536 bytes into 6.
  size_t need = (size_t)m.len + n + 1;
  if (!m.data && need < (size_t)MFILE_INITIAL_SIZE) need = MFILE_INITIAL_SIZE;
  // Kept in a separate pointer because a failed realloc() leaves the old block in place. `bytes`
  // must not point into m.data, which may move here.
  char* grown = (char*)realloc(m.data, need);
  if (!grown) return false;
  m.data = grown;
  memcpy(m.data + m.len, bytes, n);
  m.len += (int)n;
  m.data[m.len] = '\0';
  return true;
}

int MFILE::write(const void* ptr, size_t size, size_t count) {
  if (!mfile_append(*this, (const char*)ptr, size * count)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", len,
            (unsigned long)size, (unsigned long)count);
    exit(1);
  }
  return (int)count;
}

int MFILE::vprintf(const char* format, va_list args) {
  char* local = (char*)malloc(MFILE_PRINT_BUFFER);
  if (!local) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, 0);
    exit(1);
  }
  int k = vsnprintf(local, MFILE_PRINT_BUFFER, format, args);
  if (k < 0) {
    free(local);
    return k;
  }
  // vsnprintf() returns the length the full text would have, without the NUL, so 99999 is the
  // longest that fits and 100000 is already cut.
  if (k >= MFILE_PRINT_BUFFER) {
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", format);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, MFILE_PRINT_BUFFER);
    free(local);
    return -1;
  }
  if (!mfile_append(*this, local, (size_t)k)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, k);
    exit(1);
  }
  free(local);
  return k;
}

int MFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

int MFILE::puts(const char* s) {
  size_t n = strlen(s);
  if (!mfile_append(*this, s, n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", len, (int)n);
    exit(1);
  }
  return (int)n;
}

int MFILE::_putchar(char c) {
  if (!mfile_append(*this, &c, 1)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", len);
    exit(1);
  }
  // The cast returns byte 0xff as 255 and not as -1, which would look like EOF.
  return (unsigned char)c;
}

int MFILE::open(const char* path, const char* mode) {
  f = open_file(path, mode);
  if (!f) return ERR_FOPEN;
  // True after close(), which frees the block. Otherwise text appended before open() is kept and
  // goes out with the next flush.
  if (!data) {
    data = (char*)malloc(MFILE_INITIAL_SIZE);
    if (data) data[0] = '\0';
    len = 0;
  }
  return 0;
}

int MFILE::flush() {
  if (!f) return 0;
  size_t n = len > 0 ? fwrite(data, 1, (size_t)len, f) : 0;
  // The length is saved because the text is emptied before the result is checked: after a failed
  // write it is dropped, not written again by the next flush.
  int expected = len;
  len = 0;
  if (data) data[0] = '\0';
  if (n != (size_t)expected) return ERR_FWRITE;
  if (fflush(f) != 0) return ERR_FFLUSH;
  // fsync() covers what the kernel has received, so fflush() has to hand over the stdio buffer
  // first.
  if (fsync(fileno(f)) != 0) return ERR_FSYNC;
  return 0;
}

int MFILE::close() {
  int retval = 0;
  if (f) {
    retval = flush();
    fclose(f);
    f = nullptr;
  }
  free(data);
  data = nullptr;
  len = 0;
  return retval;
}

void TEXT_STREAM::init_file(FILE* file) { f = file; }

void TEXT_STREAM::init_mfile(MFILE* m) { mf = m; }

void TEXT_STREAM::init_buf_write(char* buffer, int size) {
  buf = buffer;
  len = size;
  if (buf && len > 0) buf[0] = '\0';
}

void TEXT_STREAM::init_buf_read(const char* s) { cur = s; }

int TEXT_STREAM::vprintf(const char* format, va_list args) {
  if (mf) return mf->vprintf(format, args);
  if (f) return vfprintf(f, format, args);
  if (!buf || len <= 0) return 0;
  // The end of the text is looked up on each call, which is how prints append. With size 8,
  // "abcdefghij" leaves 7 characters and a NUL, while the return value is 10.
  size_t used = strnlen(buf, (size_t)len);
  if (used >= (size_t)len) return 0;
  return vsnprintf(buf + used, (size_t)len - used, format, args);
}

int TEXT_STREAM::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

int TEXT_STREAM::get_byte() {
  if (f) return fgetc(f);
  if (cur) {
    // The position stays on the NUL, so further calls return EOF again.
    if (*cur == '\0') return EOF;
    return (unsigned char)*cur++;
  }
  return EOF;
}

// On a string this steps back without storing `c`, so it must follow a get_byte() that returned a
// byte. EOF moved nothing and is not undone.
void TEXT_STREAM::put_back(int c) {
  if (f) {
    ungetc(c, f);
  } else if (cur && c != EOF) {
    --cur;
  }
}

char* TEXT_STREAM::read_line(char* out, int size) {
  if (f) return fgets(out, size, f);
  if (!cur || size <= 0) return nullptr;
  const char* nl = strchr(cur, '\n');
  // The position is not moved, so get_byte() can still read the unfinished last line.
  if (!nl) return nullptr;
  size_t n = (size_t)(nl - cur) + 1;
  size_t k = n < (size_t)size - 1 ? n : (size_t)size - 1;
  memcpy(out, cur, k);
  out[k] = '\0';
  cur = nl + 1;
  return out;
}
