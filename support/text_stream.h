// The stream through which every XML record is written and read: bound to an open FILE, a
// growable memory file (MFILE), a fixed write buffer, or a NUL-terminated string to read.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

/// A growable in-memory file, flushed to `f` on demand. `data` is always NUL-terminated after
/// its `len` text bytes. Each append reallocates to exactly the size needed; a failed
/// reallocation prints one line to stderr and ends the process with status 1.
class MFILE {
 public:
  char* data;
  int len;
  FILE* f;

  /// Allocates 65536 bytes for `data`; `len` 0, `f` null.
  MFILE();
  /// Frees `data` (does not close `f`).
  ~MFILE();
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  /// Appends size * count bytes; returns count.
  int write(const void* ptr, size_t size, size_t count);
  /// Formats through a 100000-byte buffer; longer output appends nothing, logs three lines
  /// to stderr and returns -1. Otherwise returns the formatted length.
  int vprintf(const char* format, va_list args);
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Appends the string; returns its length.
  int puts(const char* s);
  /// Appends one byte; returns it.
  int _putchar(char c);
  /// open_file() into `f` (ERR_FOPEN when it fails); allocates `data` when it has none.
  int open(const char* path, const char* mode);
  /// Writes the text to `f`, empties it, fflush and fsync: 0, ERR_FWRITE, ERR_FFLUSH, ERR_FSYNC.
  int flush();
  /// Flushes and closes `f` when set, frees `data`; returns the flush result.
  int close();
};

class TEXT_STREAM {
 public:
  MFILE* mf = nullptr;
  char* buf = nullptr;
  int len = 0;
  const char* cur = nullptr;
  FILE* f = nullptr;

  TEXT_STREAM() = default;
  /// Binds a file for reading and writing (the caller closes it).
  void init_file(FILE* file);
  /// Writes go to the memory file.
  void init_mfile(MFILE* m);
  /// Writes append to `buffer` (capacity `size`), which is emptied here; output beyond the
  /// capacity is cut.
  void init_buf_write(char* buffer, int size);
  /// Reads take bytes from the string; its NUL is the end of input.
  void init_buf_read(const char* s);

  /// Formatted write; returns what the underlying print returns.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int vprintf(const char* format, va_list args);
  /// Next byte (0..255), or EOF at the end of input.
  int get_byte();
  /// Undoes the last get_byte() (`c` is the byte it returned).
  void put_back(int c);
  /// One line as fgets(): up to and including the newline, at most size - 1 bytes. Null at the
  /// end; on a string a last line without a newline is not returned.
  char* read_line(char* out, int size);
};
