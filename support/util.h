// Small utilities shared by every subsystem: wall-clock and monotonic time and sleeping, a time-stamp
// format for messages, bounded string copies, whitespace stripping, process existence and
// killing, a free TCP port, and an MD5 digest.
#pragma once

#include <cstddef>
#include <string>

/// Wall-clock time in seconds since the epoch, with microseconds (gettimeofday).
double now_seconds();

/// Seconds since an arbitrary start on the monotonic clock (CLOCK_MONOTONIC): never steps when
/// the wall clock is set.
double monotonic_seconds();

/// Returns after at least `seconds` of monotonic time; setting the wall clock meanwhile changes
/// nothing. A signal does not shorten the wait.
void sleep_seconds(double seconds);

/// Local time formatted "%d-%b-%Y %H:%M:%S"; a time of exactly 0 gives "---". Points into a
/// static buffer valid until the next call (not thread-safe).
const char* format_local_time(double t);

/// Whitespace in every parser and trim: a byte below 128 for which isspace() holds in the C
/// locale. Bytes of 128 and above are never whitespace.
bool is_whitespace_byte(int c);

/// Removes leading and trailing whitespace in place.
void trim_whitespace(char* s);
void trim_whitespace(std::string& s);

/// Copies at most size - 1 bytes of `src` and terminates (size 0 writes nothing). Returns
/// strlen(src): a result of `size` or more means the copy was cut.
size_t copy_string_bounded(char* dst, const char* src, size_t size);

/// Appends `src` so that `dst` holds at most size - 1 bytes in all, and terminates (size 0
/// writes nothing). Returns strlen(dst) before the call + strlen(src).
size_t append_string_bounded(char* dst, const char* src, size_t size);

/// True when `x` is neither infinite nor NaN.
bool is_finite(double x);

/// True when signal 0 can be sent to `pid`, or sending fails for a reason other than ESRCH.
/// False for an id of 0 or below (those name process groups, not a process).
bool pid_alive(int pid);

/// Sends SIGKILL. 0, also when the process is already gone; ERR_KILL (-164) otherwise, and at
/// once for an id of 0 or below, which would otherwise reach a whole process group.
int kill_process(int pid);

/// Asks the system for a free TCP port by binding port 0 on 127.0.0.1 (or on every interface
/// when `all_interfaces`). 0 and `port`, or ERR_SOCKET / ERR_FCNTL / ERR_BIND, or a positive
/// errno when the bound address cannot be read back. Nothing holds the port afterwards.
int get_free_port(bool all_interfaces, int& port);

/// MD5 digest of the bytes of `data` as 32 lowercase hexadecimal digits.
std::string md5_hex(const std::string& data);

/// Of `candidates` (a null-terminated list), the name closest to `name` by edit distance
/// (insertions, deletions, substitutions and swaps of two neighbours each count 1), when it
/// is close enough to be a slip of the keyboard: at most 1 edit for names up to 4 characters,
/// 2 up to 8, 3 beyond. Null when none is; the first of equally close names wins.
const char* nearest_name(const std::string& name, const char* const* candidates);

/// File-name form of a URL: the part after the first "://", every byte other than a letter,
/// digit, '-', '.' or '_' replaced by '_', one trailing '_' dropped. `out` must hold
/// strlen(ref) + 1 bytes.
void url_to_file_name(const char* ref, char* out);
