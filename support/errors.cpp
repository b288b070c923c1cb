/*
 * Turns an error code into its log text by a linear search of a constant table, with a formatted
 * number as the fallback. Texts from the table are string literals and stay valid for the whole
 * run, unlike the fallback text.
 */
#include "support/errors.h"

#include <cstdio>

namespace {

struct ERROR_TEXT {
  int code;
  const char* text;
};

// A code added to the header needs a row here too; without one it still compiles but logs as a
// bare number.
const ERROR_TEXT error_texts[] = {
    {ERR_SUCCESS, "Success"},
    {ERR_MALLOC, "malloc() failed"},
    {ERR_WRITE, "write() failed"},
    {ERR_FWRITE, "fwrite() failed"},
    {ERR_FOPEN, "fopen() failed"},
    {ERR_RENAME, "rename() failed"},
    {ERR_UNLINK, "unlink() failed"},
    {ERR_XML_PARSE, "unexpected XML tag or syntax"},
    {ERR_NULL_POINTER, "unexpected null pointer"},
    {ERR_BUFFER_OVERFLOW, "buffer overflow"},
    {ERR_OPEN, "open() failed"},
    {ERR_FILE_TOO_BIG, "file size too big"},
    {ERR_SHMGET, "shmget() failed"},
    {ERR_SHMCTL, "shmctl() failed"},
    {ERR_SHMAT, "shmat() failed"},
    {ERR_FORK, "fork() failed"},
    {ERR_EXEC, "exec() failed"},
    {ERR_NOT_EXITED, "process didn't exit"},
    {ERR_SOCKET, "socket() failed"},
    {ERR_FCNTL, "fcntl() failed"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_KILL, "kill() or TerminateProcess() failed"},
    {ERR_INVALID_PARAM, "invalid parameter"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_BIND, "bind() failed"},
    {ERR_TIMEOUT, "timeout"},
    {ERR_MKDIR, "mkdir() failed"},
    {ERR_FFLUSH, "fflush() failed"},
    {ERR_FSYNC, "fsync() failed"},
    {ERR_CHOWN, "chown() failed"},
    {ERR_CHMOD, "chmod() failed"},
    {ERR_STAT, "stat() failed"},
};

}  // namespace

const char* error_text(int code) {
  for (const ERROR_TEXT& e : error_texts) {
    if (e.code == code) return e.text;
  }
  // The longest text for a 32-bit int, "Error -2147483648", takes 18 bytes with its NUL, so 32 is
  // enough.
  static char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Error %d", code);
  return unknown;
}
