#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/errors.h"
#include "support/fake_env.h"
#include "support/test_dir.h"

TEST(FileTests, ExistsDirectorySymlinkSize) {
  TEST_DIR d(TEST_DIR::ENTER);
  std::string f = d.write("f", "12345");
  std::string sub = d.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string link_to_dir = d.file("ld");
  ASSERT_EQ(symlink(sub.c_str(), link_to_dir.c_str()), 0);
  std::string dangling = d.file("dangling");
  // symlink() does not check its target, so a link to a name that was never created is made
  // without error.
  ASSERT_EQ(symlink(d.file("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_TRUE(file_exists(f.c_str()));
  EXPECT_TRUE(file_exists(link_to_dir.c_str()));
  EXPECT_FALSE(file_exists(dangling.c_str()));  // links are followed
  EXPECT_TRUE(is_directory(sub.c_str()));
  EXPECT_FALSE(is_directory(link_to_dir.c_str()));  // a link to a directory is not one
  EXPECT_FALSE(is_directory(f.c_str()));
  EXPECT_TRUE(is_symlink(link_to_dir.c_str()));
  EXPECT_TRUE(is_symlink(dangling.c_str()));
  EXPECT_FALSE(is_symlink(f.c_str()));

  double size = -1;
  EXPECT_EQ(file_size(f.c_str(), size), 0);
  EXPECT_EQ(size, 5);
  // Set back to -1 so that the check after the failed call shows that the output argument was left
  // alone.
  size = -1;
  EXPECT_EQ(file_size(d.file("missing").c_str(), size), ERR_NOT_FOUND);
  EXPECT_EQ(size, -1);
}

TEST(MakeDir, ExactModeWhateverTheUmaskAndErrors) {
  TEST_DIR d;
  // Under this mask a plain mkdir() with mode 0771 would give 0771 & ~077 = 0700, so the 0771
  // expected below cannot come from mkdir() alone.
  mode_t old = umask(077);
  std::string sub = d.file("made");
  EXPECT_EQ(make_dir(sub.c_str()), 0);
  umask(old);
  struct stat sb;
  ASSERT_EQ(stat(sub.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0771u);
  EXPECT_EQ(umask(old), old) << "umask not restored";
  // A directory that is already there counts as success, while a missing parent is an error: one
  // level is made, not the whole path.
  EXPECT_EQ(make_dir(sub.c_str()), 0);
  EXPECT_EQ(make_dir(d.file("no/parent").c_str()), ERR_MKDIR);
}

TEST(OpenFile, MissingFileAndMissingDirectory) {
  TEST_DIR d;
  FAKE_CLOCK clock;
  EXPECT_EQ(open_file(d.file("missing").c_str(), "r", clock), nullptr);
  EXPECT_EQ(clock.sleeps(), 0) << "a read of a missing file must not pause";

  EXPECT_EQ(open_file(d.file("no/dir/f").c_str(), "w", clock), nullptr);
  EXPECT_EQ(clock.sleeps(), 1);
  EXPECT_LE(clock.total_slept(), 1.0);

  FILE* f = open_file(d.file("new").c_str(), "w", clock);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
}

TEST(DeleteFile, MissingFileAtOnce) {
  FAKE_CLOCK clock;
  EXPECT_EQ(delete_file("/nonexistent/keldrun/x", clock), 0);
  EXPECT_EQ(clock.sleeps(), 0);
  TEST_DIR d;
  std::string f = d.write("f", "x");
  EXPECT_EQ(delete_file(f.c_str(), clock), 0);
  EXPECT_FALSE(file_exists(f.c_str()));
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST(DeleteFile, UndeletableRetriesForFiveSecondsAndNamesTheFile) {
  TEST_DIR d;
  struct CASE {
    const char* what;
    std::string path;
    bool runnable;
  };
  // unlink() of a directory always fails; a read-only directory stops everyone but root.
  std::string sub = d.file("a_directory");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string ro = d.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
  std::string in_ro = ro + "/file";
  d.write("ro/file", "x");
  ASSERT_EQ(chmod(ro.c_str(), 0500), 0);
  CASE cases[] = {{"directory", sub, true}, {"read-only directory", in_ro, geteuid() != 0}};
  for (const CASE& c : cases) {
    if (!c.runnable) continue;
    FAKE_CLOCK clock;
    cirro_failed_file[0] = '\0';
    EXPECT_EQ(delete_file(c.path.c_str(), clock), ERR_UNLINK) << c.what;
    EXPECT_GE(clock.total_slept(), 5.0) << c.what;
    EXPECT_LT(clock.total_slept(), 7.0) << c.what;
    EXPECT_EQ(c.path, cirro_failed_file) << c.what;
  }
}

TEST(CopyFile, KeepsContentAndModeUnderRestrictiveUmask) {
  TEST_DIR d;
  std::string big(200000, '\0');
  // The bytes run 3, 10, 17 and so on, and take each of the 256 values in turn, zero included, so
  // a copy that treated the data as text would come out short.
  for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + 3);
  std::string src = d.write("src", big);
  ASSERT_EQ(chmod(src.c_str(), 0754), 0);
  std::string dst = d.file("dst");
  mode_t old = umask(077);
  // The result is kept and checked after the umask is back: a failing ASSERT leaves the test at
  // once and would leave 077 in force for the tests that follow.
  int rc = copy_file(src.c_str(), dst.c_str());
  umask(old);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(slurp(dst), big);
  struct stat s1, s2;
  ASSERT_EQ(stat(src.c_str(), &s1), 0);
  ASSERT_EQ(stat(dst.c_str(), &s2), 0);
  EXPECT_EQ(s2.st_mode & 07777, 0754u);
  EXPECT_EQ(s2.st_uid, s1.st_uid);
  EXPECT_EQ(s2.st_gid, s1.st_gid);

  EXPECT_EQ(copy_file(d.file("missing").c_str(), dst.c_str()), ERR_FOPEN);
  EXPECT_EQ(copy_file(src.c_str(), d.file("no/dir").c_str()), ERR_FOPEN);

  // A source that is a symbolic link gives the copy its target's mode, not the link's 0777.
  std::string target = d.write("target", "data");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::string link = d.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string via_link = d.file("via_link");
  ASSERT_EQ(copy_file(link.c_str(), via_link.c_str()), 0);
  EXPECT_EQ(slurp(via_link), "data");
  // lstat() does not follow links, so S_ISREG shows that the copy is a file of its own and not
  // another link to the target.
  ASSERT_EQ(lstat(via_link.c_str(), &s2), 0);
  EXPECT_TRUE(S_ISREG(s2.st_mode));
  EXPECT_EQ(s2.st_mode & 07777, 0640u);
}

TEST(ReadFile, LimitsAndTails) {
  TEST_DIR d;
  std::string f = d.write("ten", "0123456789");
  struct {
    // 0 means no limit. A limit of at least the file's size, here 10 or 50, also gives the whole
    // file.
    size_t max_len;
    // Chooses which end a limit keeps: with 4 of the ten bytes, true gives "6789" and false gives
    // "0123".
    bool tail;
    const char* expect;
  } cases[] = {
      {0, false, "0123456789"}, {0, true, "0123456789"}, {4, true, "6789"},
      {4, false, "0123"},       {10, true, "0123456789"}, {50, true, "0123456789"},
  };
  for (const auto& c : cases) {
    // Starts with old text to show that the result replaces the string and is not appended to it.
    std::string s = "old";
    EXPECT_EQ(read_file_to_string(f.c_str(), s, c.max_len, c.tail), 0);
    EXPECT_EQ(s, c.expect) << c.max_len << " " << c.tail;
    char* buf = nullptr;
    EXPECT_EQ(read_file_to_buffer(f.c_str(), buf, c.max_len, c.tail), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, c.expect);
    // The buffer is handed over to the caller, who releases it with free().
    free(buf);
  }
  // A missing file also empties the string, so text from an earlier read cannot pass for its
  // content.
  std::string s = "old";
  EXPECT_EQ(read_file_to_string(d.file("missing").c_str(), s, 0, false), ERR_NOT_FOUND);
  EXPECT_EQ(s, "");
  // The string form stops at the first NUL byte; the buffer is always terminated.
  std::string z = d.write("z", std::string("ab\0cd", 5));
  EXPECT_EQ(read_file_to_string(z.c_str(), s, 0, false), 0);
  EXPECT_EQ(s, "ab");
  std::string empty = d.write("empty", "");
  EXPECT_EQ(read_file_to_string(empty.c_str(), s, 0, false), 0);
  EXPECT_EQ(s, "");
}

TEST(AbsolutePath, CurrentDirectoryPlusRelative) {
  TEST_DIR d;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[4096];
  EXPECT_EQ(absolute_path("a/b", out), 0);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/a/b");
  // An empty relative path gives the working directory itself, with no slash added at the end.
  EXPECT_EQ(absolute_path("", out), 0);
  EXPECT_STREQ(out, cwd);
}

TEST(DirectoryScan, SkipsDotEntries) {
  TEST_DIR d;
  d.write("a", "");
  d.write("b", "");
  d.write(".hidden", "");
  ASSERT_EQ(mkdir(d.file("c").c_str(), 0700), 0);
  DIRREF dir = open_directory(d.path().c_str());
  ASSERT_NE(dir, nullptr);
  std::set<std::string> names;
  std::string name;
  while (next_directory_entry(dir, name)) names.insert(name);
  close_directory(dir);
  // Compared as a set because a directory lists its entries in no fixed order. The subdirectory
  // "c" is reported like a file, and ".hidden" is left out along with "." and "..".
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));

  EXPECT_EQ(open_directory(d.file("missing").c_str()), nullptr);
  // A null handle reads as a directory without entries and may be closed, so a caller's loop also
  // copes with a failed open.
  EXPECT_FALSE(next_directory_entry(nullptr, name));
  close_directory(nullptr);
}

TEST(PathLock, HeldByAnotherProcessFailsAtOnce) {
  TEST_DIR d;
  std::string lock_path = d.file("cirro_lockfile");
  // The child reports on `ready` whether it got the lock, then holds it until a byte arrives on
  // `done`.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PATH_LOCK mine;
    char c = mine.lock(lock_path.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(done[0], &c, 1) < 0) _exit(3);
    // _exit() ends the child here. If it ran on and left the test's scope, its copy of `d` would
    // remove the folder the parent is still using.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the attempt below cannot come first.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  PATH_LOCK lock;
  EXPECT_EQ(lock.lock(lock_path.c_str()), ERR_FCNTL);
  EXPECT_FALSE(lock.locked);
  EXPECT_GE(lock.fd, 0) << "the descriptor stays open for a later try";

  // Once the other process ends, the same object gets the lock.
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status;
  // The lock is released when the child ends, so the second attempt has to wait for that.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(lock.lock(lock_path.c_str()), 0);
  EXPECT_TRUE(lock.locked);
  EXPECT_EQ(lock.unlock(lock_path.c_str()), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  // unlock() removes the lock file as well as closing the descriptor.
  EXPECT_FALSE(file_exists(lock_path.c_str()));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

  // When the file cannot be opened there is no descriptor to keep, unlike the refused lock above,
  // which left `fd` open.
  PATH_LOCK bad;
  EXPECT_EQ(bad.lock(d.file("no/dir/lock").c_str()), ERR_OPEN);
  EXPECT_EQ(bad.fd, -1);
}
