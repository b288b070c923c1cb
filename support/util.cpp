/*
 * Provides clock readings and sleeping, time formatting, whitespace and bounded string handling,
 * process checks and kills, the choice of a TCP port, MD5 digests, file names from URLs and the
 * search for a similar name. The functions share no changing state; only format_local_time() keeps
 * a static buffer between calls. Some build on others: both trims ask is_whitespace_byte(),
 * md5_hex() feeds 64-byte blocks to md5_block(), and nearest_name() ranks its candidates by
 * edit_distance().
 */
#include "support/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "support/errors.h"

// Wall clock time since the epoch; it jumps when the system clock is set, so measure durations
// with monotonic_seconds().
double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void sleep_seconds(double seconds) {
  // Written as a negation so that NaN returns at once, like zero and negative values.
  if (!(seconds > 0)) return;
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  double whole = std::floor(seconds);
  end.tv_sec += (time_t)whole;
  end.tv_nsec += (long)((seconds - whole) * 1e9);
  // tv_nsec must stay below one second or the sleep call rejects it: a start at .7 s plus 0.5 s
  // gives 1200000000, which becomes one more second and 200000000.
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  // An absolute end on the monotonic clock: a signal resumes the same wait, not a new one.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

// The result points to one static buffer, so the next call overwrites it: copy the text before
// formatting another time. A time of exactly 0 gives "---".
const char* format_local_time(double t) {
  static char text[64];
  if (t == 0) {
    copy_string_bounded(text, "---", sizeof text);
    return text;
  }
  time_t seconds = (time_t)t;
  struct tm local;
  localtime_r(&seconds, &local);
  strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S", &local);
  return text;
}

bool is_whitespace_byte(int c) {
  // The range test comes first because isspace() is defined only for EOF and unsigned char values.
  // EOF and bytes from 128 up, such as parts of UTF-8 characters, never count as whitespace.
  return c >= 0 && c < 128 && std::isspace(c);
}

void trim_whitespace(char* s) {
  if (!s) return;
  size_t start = 0;
  while (s[start] && is_whitespace_byte((unsigned char)s[start])) ++start;
  size_t n = strlen(s + start);
  // The ranges overlap, hence memmove; n + 1 takes the NUL along. "  ab " has start 2 and n 3, and
  // the loop below then cuts n to 2.
  if (start > 0) memmove(s, s + start, n + 1);
  while (n > 0 && is_whitespace_byte((unsigned char)s[n - 1])) --n;
  s[n] = '\0';
}

void trim_whitespace(std::string& s) {
  size_t start = 0;
  while (start < s.size() && is_whitespace_byte((unsigned char)s[start])) ++start;
  size_t end = s.size();
  while (end > start && is_whitespace_byte((unsigned char)s[end - 1])) --end;
  s = s.substr(start, end - start);
}

// Returns the full length of src, so a result of size or more means the text was cut: "hello" into
// 4 bytes stores "hel" and returns 5. With size 0 nothing is written.
size_t copy_string_bounded(char* dst, const char* src, size_t size) {
  size_t n = strlen(src);
  if (size == 0) return n;
  size_t k = n < size - 1 ? n : size - 1;
  memcpy(dst, src, k);
  dst[k] = '\0';
  return n;
}

size_t append_string_bounded(char* dst, const char* src, size_t size) {
  size_t src_len = strlen(src);
  if (size == 0) return src_len;
  // Never read past the destination's capacity looking for its end.
  size_t have = strnlen(dst, size);
  size_t result = have + src_len;
  // The destination is full, or has no NUL within size; it is left untouched. Otherwise, with
  // "abcd" in 8 bytes and "efghij" to add, room is 3, "efg" is appended and 10 is returned.
  if (have >= size - 1) return result;
  size_t room = size - 1 - have;
  size_t k = src_len < room ? src_len : room;
  memcpy(dst + have, src, k);
  dst[have + k] = '\0';
  return result;
}

bool is_finite(double x) { return std::isfinite(x); }

// kill() reads 0 and negative ids as process groups (-1: every process we may signal); a
// process id is always positive, so those are never passed on.
bool pid_alive(int pid) {
  if (pid <= 0) return false;
  if (kill((pid_t)pid, 0) == 0) return true;
  // Any other error, such as EPERM for another user's process, still means that the process
  // exists.
  return errno != ESRCH;
}

int kill_process(int pid) {
  if (pid <= 0) return ERR_KILL;
  if (kill((pid_t)pid, SIGKILL) == 0) return 0;
  // A process that is already gone counts as killed. Success means only that the signal was sent:
  // nothing here waits for the process to end.
  if (errno == ESRCH) return 0;
  return ERR_KILL;
}

int get_free_port(bool all_interfaces, int& port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    char prefix[96];
    snprintf(prefix, sizeof prefix, "%s: socket", format_local_time(now_seconds()));
    perror(prefix);
    return ERR_SOCKET;
  }
  if (fcntl(sock, F_SETFD, FD_CLOEXEC) < 0) {
    close(sock);
    return ERR_FCNTL;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port at bind(); getsockname() then tells which one.
  // `port` is set only on success, and since the socket is closed before returning, the number is
  // not reserved for the caller.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(sock, (struct sockaddr*)&addr, sizeof addr) < 0) {
    close(sock);
    return ERR_BIND;
  }
  socklen_t addr_len = sizeof addr;
  if (getsockname(sock, (struct sockaddr*)&addr, &addr_len) < 0) {
    int e = errno;
    close(sock);
    return e;
  }
  port = ntohs(addr.sin_port);
  close(sock);
  return 0;
}

namespace {

// MD5 as in RFC 1321.
struct MD5_STATE {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md5_block(MD5_STATE& st, const unsigned char* p) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) {
    // MD5 reads its words low byte first; building them by shifts gives the same result on any
    // byte order and needs no alignment of p.
    w[i] = (uint32_t)p[i * 4] | ((uint32_t)p[i * 4 + 1] << 8) | ((uint32_t)p[i * 4 + 2] << 16) |
           ((uint32_t)p[i * 4 + 3] << 24);
  }
  uint32_t a = st.a, b = st.b, c = st.c, d = st.d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + k[i] + w[g], r[i]);
    a = t;
  }
  // The result is added to the state from before the block, so blocks must be passed in message
  // order.
  st.a += a;
  st.b += b;
  st.c += c;
  st.d += d;
}

}  // namespace

std::string md5_hex(const std::string& data) {
  MD5_STATE st;
  const unsigned char* p = (const unsigned char*)data.data();
  size_t n = data.size();
  size_t full = n / 64;
  for (size_t i = 0; i < full; ++i) md5_block(st, p + i * 64);
  // Two blocks, because the rest, the 0x80 byte and the 8 length bytes may not fit in one: a rest
  // of 55 makes exactly 64, a rest of 56 needs 128. Empty data still yields one block.
  unsigned char tail[128];
  size_t rest = n - full * 64;
  memcpy(tail, p + full * 64, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  memset(tail + rest + 1, 0, tail_len - rest - 1);
  uint64_t bits = (uint64_t)n * 8;
  // The length in bits goes into the last 8 bytes, low byte first: 3 bytes of data store 24 in
  // tail[56].
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = (unsigned char)(bits >> (8 * i));
  md5_block(st, tail);
  if (tail_len == 128) md5_block(st, tail + 64);
  uint32_t words[4] = {st.a, st.b, st.c, st.d};
  char hex[33];
  for (int i = 0; i < 16; ++i) {
    // Each word is printed low byte first. The size 3 covers two digits and a NUL, which the next
    // pair overwrites; the last NUL lands in hex[32].
    snprintf(hex + i * 2, 3, "%02x", (unsigned int)((words[i / 4] >> (8 * (i % 4))) & 0xff));
  }
  return std::string(hex, 32);
}

void url_to_file_name(const char* ref, char* out) {
  const char* p = strstr(ref, "://");
  p = p ? p + 3 : ref;
  size_t n = 0;
  for (; *p; ++p) {
    unsigned char c = (unsigned char)*p;
    bool keep = (c < 128 && std::isalnum(c)) || c == '-' || c == '.' || c == '_';
    out[n++] = keep ? (char)c : '_';
  }
  out[n] = '\0';
  if (n > 0 && out[n - 1] == '_') out[n - 1] = '\0';
}

// Optimal string alignment distance, with the row kept small: names are short.
static size_t edit_distance(const std::string& a, const std::string& b) {
  // Three rows suffice: a swap of neighbours looks back two rows, the other edits one.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two, so "ab" and "ba" are at distance 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, before[j - 2] + 1);
      }
      current[j] = d;
    }
    // Rotates the rows: previous becomes before, current becomes previous, and the oldest one is
    // reused as current, whose old values are overwritten.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

const char* nearest_name(const std::string& name, const char* const* candidates) {
  // Names far longer than any candidate cannot be close; this also bounds the work.
  if (name.empty() || name.size() > 256) return nullptr;
  // Longer names may differ more: 1 edit up to 4 characters, 2 up to 8, then 3. Starting
  // best_distance one above that limit makes the strict comparison below reject anything farther,
  // and on a tie the earlier candidate stays. Null when none is close enough.
  size_t allowed = name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
  const char* best = nullptr;
  size_t best_distance = allowed + 1;
  // The list must end with a null pointer.
  for (const char* const* c = candidates; *c; ++c) {
    size_t d = edit_distance(name, *c);
    if (d < best_distance) {
      best = *c;
      best_distance = d;
    }
  }
  return best;
}
