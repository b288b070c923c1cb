// The file-system layer: existence and type tests, opening with retries, copying, deleting
// with retries, directories, whole-file reads (or their tails), directory scans and an
// exclusive lock file. Results are 0 or a negative code of support/errors.h; no messages.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "support/clock.h"

/// Path of the last file that delete_file() finally failed to remove (at most 4095 bytes).
extern char cirro_failed_file[4096];

/// stat() succeeds (symbolic links followed).
bool file_exists(const char* path);
/// lstat() succeeds and the path is a directory (a link to a directory is not).
bool is_directory(const char* path);
/// lstat() succeeds and the path is a symbolic link.
bool is_symlink(const char* path);
/// 0 and the size in bytes; ERR_NOT_FOUND (-161) when stat() fails.
int file_size(const char* path, double& size);

/// 0 when `path` is or becomes a directory with permissions exactly rwxrwx--x (0771, whatever
/// the umask); ERR_MKDIR (-192) when mkdir() fails.
int make_dir(const char* path);

/// fopen() with close-on-exec set. A read mode on a missing file gives null at once. A failed
/// fopen() pauses 0 to 1 s (on `clock`) and is retried only when it was interrupted by a
/// signal, at most five times.
FILE* open_file(const char* path, const char* mode, CLOCK& clock = system_clock());

/// 0 when the file is gone (a missing file counts as deleted). A failing unlink() is retried
/// after random pauses of 0 to 2 s for 5 s (on `clock`); then the path goes to
/// cirro_failed_file and the result is ERR_UNLINK (-110).
int delete_file(const char* path, CLOCK& clock = system_clock());

/// Copies `src` to `dst` and gives `dst` the owner, group and permission bits of `src`.
/// 0, or ERR_FOPEN (-108), ERR_FWRITE (-105), ERR_STAT (-240), ERR_CHOWN (-223), ERR_CHMOD (-239).
int copy_file(const char* src, const char* dst);

/// Reads the file into a new NUL-terminated buffer that the caller frees. With `max_len` > 0
/// at most that many bytes are read: the first ones, or the last ones when `tail` is set.
/// 0, or ERR_NOT_FOUND (-161), ERR_FOPEN (-108), ERR_MALLOC (-101; `out` null).
int read_file_to_buffer(const char* path, char*& out, size_t max_len = 0, bool tail = false);
/// The same into a string (up to the first NUL byte); on error the string is empty.
int read_file_to_string(const char* path, std::string& out, size_t max_len = 0,
                        bool tail = false);

/// `out` (4096 bytes) receives the current directory, plus "/" and `relative` when that is not
/// empty. 0, or ERR_BUFFER_OVERFLOW (-118) when the current directory cannot be read or the
/// result does not fit (then `out` is empty).
int absolute_path(const char* relative, char* out);
/// Replaces `path` with `text` crash-safe: written to "<path>.tmp", flushed and synced, renamed
/// over `path`, and the directory synced, so that a crash leaves the old or the new file,
/// never a cut one. 0, or a negative code (the old file is then left intact).
int replace_file_durably(const char* path, const std::string& text);
/// Deletes `path` and syncs its directory, so that the deletion survives a crash. 0 also when
/// there was no such file.
int delete_file_durably(const char* path);

/// Directory scan: entries whose names begin with '.' are never returned.
typedef DIR* DIRREF;
/// Null when opendir() fails.
DIRREF open_directory(const char* path);
/// True with the next entry's name; false at the end or for a null handle.
bool next_directory_entry(DIRREF dir, std::string& name);
void close_directory(DIRREF dir);

/// An exclusive lock file (a POSIX record lock: excludes other processes, not threads; released
/// when the descriptor closes or the process ends).
struct PATH_LOCK {
  int fd = -1;
  bool locked = false;
  /// 0; ERR_OPEN (-121) when the file cannot be opened; ERR_FCNTL (-154) at once when another
  /// process holds the lock (the descriptor stays open for a later try).
  int lock(const char* path);
  /// Closes the descriptor and deletes the file; always 0.
  int unlock(const char* path);
};
