/*
 * Runs the shared utilities through GoogleTest cases, mostly tables of inputs and expected outputs
 * that are weighted towards edges: empty text, a size of 0 or 1, bytes above 127, ids and waits of
 * zero or less. Timing, process and port behaviour is tested against the real system, with a live
 * interval timer, forked children and a real socket. The tests pass no data to one another and can
 * run in any order. Those that change process-wide state undo it themselves: the alarm timer and
 * handler are put back, and forked children are reaped.
 */
#include "support/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/errors.h"

TEST(FormatLocalTime, ZeroIsDashesOtherwiseDayMonthYear) {
  EXPECT_STREQ(format_local_time(0), "---");
  std::string t = format_local_time(1700000000.5);
  // "%d-%b-%Y %H:%M:%S", e.g. "14-Nov-2023 22:13:20" (local zone).
  ASSERT_EQ(t.size(), 20u) << t;
  // Only positions that hold in any time zone are compared. A zone shifts this mid-November time
  // by hours, which can change the day but not the year or the width: 2+1+3+1+4+1+8 = 20.
  EXPECT_EQ(t[2], '-');
  EXPECT_EQ(t[6], '-');
  EXPECT_EQ(t.substr(7, 4), "2023");
  EXPECT_EQ(t[11], ' ');
  EXPECT_EQ(t[14], ':');
}

TEST(TrimWhitespace, BothFormsAgree) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\ta b\n", "a b"},
      {"", ""},
      {"   ", ""},
      {"x", "x"},
      {" \r\v\fx y\t ", "x y"},
      // A byte of 128 or more is never whitespace, and it ends neither scan early.
      {"\xe9 ", "\xe9"},
      {" \xa0", "\xa0"},
  };
  for (const auto& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    trim_whitespace(buf);
    EXPECT_STREQ(buf, c.out) << "[" << c.in << "]";
    std::string s = c.in;
    trim_whitespace(s);
    EXPECT_EQ(s, c.out) << "[" << c.in << "]";
  }
}

TEST(BoundedCopies, CopyAtTheEdge) {
  struct {
    const char* src;
    size_t size;
    const char* out;
  } cases[] = {
      {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"abcd", 4, "abc"},
      {"", 4, ""},          {"abcdef", 1, ""},
  };
  // The result is the source length, not the number of bytes copied: "abcdef" with size 4 stores
  // "abc" and returns 6, and 6 >= 4 tells the caller it was cut. "abc" returns 3 and fits exactly.
  for (const auto& c : cases) {
    char buf[8];
    // The fill makes buf[c.size] a sentinel just past the stated capacity; it stays inside the
    // array because no size in the table exceeds 4.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(copy_string_bounded(buf, c.src, c.size), strlen(c.src));
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the capacity";
  }
  char untouched[2] = {'Q', 'Q'};
  EXPECT_EQ(copy_string_bounded(untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched[0], 'Q');
}

TEST(BoundedCopies, AppendAtTheEdge) {
  struct {
    const char* dst;
    const char* src;
    size_t size;
    const char* out;
    size_t result;
  } cases[] = {
      {"ab", "cdef", 5, "abcd", 6}, {"ab", "c", 5, "abc", 3}, {"abcd", "e", 5, "abcd", 5},
      {"", "xyz", 3, "xy", 3},      {"ab", "", 5, "ab", 2},
  };
  // "ab" + "cdef" with size 5 leaves room for two more bytes, giving "abcd", and returns 2 + 4 =
  // 6, the length an uncut result would have had.
  for (const auto& c : cases) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    strcpy(buf, c.dst);
    EXPECT_EQ(append_string_bounded(buf, c.src, c.size), c.result);
    EXPECT_STREQ(buf, c.out);
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the capacity";
  }
  char full[4] = {'a', 'b', 'c', 'd'};  // not terminated within its capacity
  // With no terminator within 4 bytes, the old length counts as 4, so the result is 4 + 1 = 5.
  // Searching further for the end would read outside the array.
  EXPECT_EQ(append_string_bounded(full, "x", 4), 5u);
  EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

TEST(IsFinite, RejectsInfinityAndNaN) {
  EXPECT_TRUE(is_finite(0.0));
  EXPECT_TRUE(is_finite(-1e300));
  EXPECT_FALSE(is_finite(__builtin_inf()));
  EXPECT_FALSE(is_finite(-__builtin_inf()));
  EXPECT_FALSE(is_finite(__builtin_nan("")));
}

namespace {
// Must be a real handler, though empty: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the sleep.
void on_alarm(int) {}
}  // namespace

TEST(SleepSeconds, SurvivesASignal) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;  // no SA_RESTART: the signal interrupts usleep()
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval it;
  memset(&it, 0, sizeof it);
  // First expiry and interval are both 0.1 s, so the 0.5 s wait is interrupted several times, not
  // just once.
  it.it_value.tv_usec = 100000;
  it.it_interval.tv_usec = 100000;
  setitimer(ITIMER_REAL, &it, nullptr);

  double start = monotonic_seconds();
  sleep_seconds(0.5);
  double took = monotonic_seconds() - start;

  // A zero it_value disarms the timer. This comes before the old handler is restored, since a late
  // alarm could otherwise meet the default action and kill the test run.
  memset(&it, 0, sizeof it);
  setitimer(ITIMER_REAL, &it, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(took, 0.5 - 1e-6) << "the whole wait, not one step of it";
  EXPECT_LT(took, 1.5);

  start = monotonic_seconds();
  sleep_seconds(0);
  // A negative wait returns at once; turned into an unsigned count, it would become a very long
  // sleep.
  sleep_seconds(-3);
  EXPECT_LT(monotonic_seconds() - start, 0.05);
}

TEST(Md5Hex, Rfc1321Vectors) {
  struct {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.digest) << c.in;
  std::string eighty;
  // 80 bytes exceed MD5's 64-byte block, so state must carry over from one block to the next.
  for (int i = 0; i < 8; ++i) eighty += "1234567890";
  EXPECT_EQ(md5_hex(eighty), "57edf4a22be3c955ac49da2e2107b67a");
  // Embedded NUL bytes are data too; 55 and 56 bytes straddle the padding boundary.
  EXPECT_NE(md5_hex(std::string("a\0b", 3)), md5_hex("a"));
  // Padding adds at least 9 bytes (a marker and an 8-byte length): 55 + 9 = 64 fills one block,
  // while 56 + 9 = 65 needs a second.
  EXPECT_EQ(md5_hex(std::string(55, 'x')).size(), 32u);
  EXPECT_NE(md5_hex(std::string(55, 'x')), md5_hex(std::string(56, 'x')));
}

TEST(Processes, AliveAndKill) {
  EXPECT_TRUE(pid_alive(getpid()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(pid_alive(child));
  EXPECT_EQ(kill_process(child), 0);
  int status = 0;
  // Until it is reaped, the killed child remains a zombie whose id still exists, so pid_alive()
  // can be expected to give false only after this call.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: the id is no longer in use; killing it again counts as done.
  EXPECT_FALSE(pid_alive(child));
  EXPECT_EQ(kill_process(child), 0);

  // An unset id (0) must not reach kill(), which would take it for our own process group.
  // Checked in a child that leads a group of its own, so that a fault kills only the child.
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    // A failed expectation in the forked child would be recorded only in its own copy of the test
    // state, so the verdict travels back as the exit code.
    bool ok = kill_process(0) == ERR_KILL && !pid_alive(0);
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GetFreePort, LoopbackPortCanBeBound) {
  int port = 0;
  ASSERT_EQ(get_free_port(false, port), 0);
  // Stops the test on 0, because binding port 0 below would succeed with any free port and prove
  // nothing.
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, (struct sockaddr*)&addr, sizeof addr), 0) << "port " << port;
  close(s);

  int any_port = 0;
  EXPECT_EQ(get_free_port(true, any_port), 0);
  EXPECT_GT(any_port, 0);
}

TEST(UrlToFileName, EscapesAndDropsOneTrailingUnderscore) {
  struct {
    const char* ref;
    const char* out;
  } cases[] = {
      {"http://example.org/project/", "example.org_project"},
      {"https://a.b/c?d=e&f", "a.b_c_d_e_f"},
      {"no-scheme_here.txt", "no-scheme_here.txt"},
      {"ftp://x//", "x_"},
      {"", ""},
      {"://", ""},
      {"http://h/\xe9t\xe9", "h__t"},
  };
  for (const auto& c : cases) {
    char out[64];
    url_to_file_name(c.ref, out);
    EXPECT_STREQ(out, c.out) << c.ref;
  }
}

TEST(NearestName, SlipsOfTheKeyboardFindTheirName) {
  const char* const names[] = {"memory_size_mb", "os_name", "job_duration", "enable_network",
                               "nports", nullptr};
  struct CASE {
    const char* typed;
    const char* nearest;  // null: none close enough
  } cases[] = {
      {"memory_sise_mb", "memory_size_mb"},   // one substitution
      {"memroy_size_mb", "memory_size_mb"},   // two neighbours swapped
      {"memory_size", "memory_size_mb"},      // three left out
      {"os_nmae", "os_name"},
      {"job_duration_s", "job_duration"},
      {"enable_networking", "enable_network"},
      {"nport", "nports"},
      {"memory", nullptr},                    // too far from every name
      {"completely_unrelated", nullptr},
      {"", nullptr},
      {"xx", nullptr},
  };
  // "memory_size" has 11 characters, so 3 edits are allowed, exactly the missing "_mb". "memory"
  // is 8 letters short of the same name, and the empty string is 6 edits from even the shortest
  // one, "nports".
  for (const CASE& c : cases) {
    const char* got = nearest_name(c.typed, names);
    if (c.nearest) {
      ASSERT_NE(got, nullptr) << c.typed;
      EXPECT_STREQ(got, c.nearest) << c.typed;
    } else {
      EXPECT_EQ(got, nullptr) << c.typed << " -> " << got;
    }
  }
  // Edit distance is at least the difference in length, here 99986 for the longest names, so
  // nothing can match; the call must still cope with input of this size.
  EXPECT_EQ(nearest_name(std::string(100000, 'a'), names), nullptr);
}
