/*
 * Checks how the checkpoint record goes to disk and comes back, using real files. VBOX_CHECKPOINT
 * opens relative file names, so a TEST_DIR has to be entered before the first update() or parse();
 * slurp() then reads the same names. The write tests compare the files byte for byte, also while
 * the temporary file's name is blocked. The parse tests put a text in place and check the return
 * code, the fields and the log lines caught by a LOG_SINK.
 */
#include "job/vbox_checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/log.h"
#include "support/test_dir.h"

namespace {

// Both the exact output expected of write() and an input for parse(), so a change to the format
// string there must be made here too. %f gives six decimals; 3600.5 and 1200.25 are exact in
// binary, so the parsed doubles can be compared with ==.
const char* const FOUR_FIELDS =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>3600.500000</elapsed_time>\n"
    "    <cpu_time>1200.250000</cpu_time>\n"
    "    <webapi_port>40001</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

}  // namespace

TEST(VboxCheckpoint, WritesTheThreeFilesPortFilesOnce) {
  TEST_DIR d(TEST_DIR::ENTER);
  VBOX_CHECKPOINT cp;
  cp.webapi_port = 40001;
  cp.remote_desktop_port = 0;
  ASSERT_EQ(cp.update(3600.5, 1200.25), 0);
  EXPECT_EQ(slurp("vbox_checkpoint.xml"), FOUR_FIELDS);
  EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>40001</host_port>\n</webapi>\n");
  EXPECT_EQ(slurp("vbox_remote_desktop.xml"),
            "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");

  // New ports on a second update tell the files apart: the checkpoint is replaced and shows 40002
  // and 5901, while write_port_file_once() returns early for the two announcements, which keep
  // 40001 and 0.
  cp.webapi_port = 40002;
  cp.remote_desktop_port = 5901;
  ASSERT_EQ(cp.update(7200, 2400), 0);
  EXPECT_EQ(slurp("vbox_checkpoint.xml"),
            "<vbox_checkpoint>\n"
            "    <elapsed_time>7200.000000</elapsed_time>\n"
            "    <cpu_time>2400.000000</cpu_time>\n"
            "    <webapi_port>40002</webapi_port>\n"
            "    <remote_desktop_port>5901</remote_desktop_port>\n"
            "</vbox_checkpoint>\n");
  EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>40001</host_port>\n</webapi>\n");
  EXPECT_EQ(slurp("vbox_remote_desktop.xml"),
            "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
  EXPECT_NE(access("vbox_checkpoint.xml.tmp", F_OK), 0) << "no temporary file left";
}

TEST(VboxCheckpoint, FailedWriteLeavesTheOldFileIntact) {
  TEST_DIR d(TEST_DIR::ENTER);
  d.write("vbox_checkpoint.xml", FOUR_FIELDS);
  struct {
    const char* what;
    // Called inside the loop rather than while the table is built, so that one fault exists at a
    // time. Both faults occupy the name of the temporary file.
    bool (*make_fail)();
    bool runnable;
  } cases[] = {
      // The temporary file cannot be created.
      {"create", [] { return mkdir("vbox_checkpoint.xml.tmp", 0700) == 0; }, true},
      // The file can be created but the data never reaches the disk.
      {"write", [] { return symlink("/dev/full", "vbox_checkpoint.xml.tmp") == 0; },
       access("/dev/full", W_OK) == 0},
  };
  for (const auto& c : cases) {
    if (!c.runnable) continue;
    ASSERT_TRUE(c.make_fail()) << c.what;
    VBOX_CHECKPOINT cp;
    // The code depends on the step that failed, ERR_FOPEN for the directory and a later one for
    // the full device, so just the sign is checked.
    EXPECT_LT(cp.update(99999, 88888), 0) << c.what;
    EXPECT_EQ(slurp("vbox_checkpoint.xml"), FOUR_FIELDS) << c.what;
    VBOX_CHECKPOINT back;
    EXPECT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 3600.5);
    // Clear the fault again.
    rmdir("vbox_checkpoint.xml.tmp");
    // The directory of the first case is still there, because write_checkpoint_file() returns
    // before its own unlink when the open fails. The link of the second case was already removed
    // on the error path. A call that finds nothing to remove fails, and its result is ignored.
    unlink("vbox_checkpoint.xml.tmp");
  }
  // The port files are still written when the checkpoint file cannot be.
  EXPECT_EQ(slurp("vbox_webapi.xml"), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
}

TEST(VboxCheckpoint, ParseWholePartialAndCut) {
  struct {
    const char* what;
    const char* content;
    int rc;
    double elapsed, cpu;
    int webapi, rdp;
  } cases[] = {
      {"all four", FOUR_FIELDS, 0, 3600.5, 1200.25, 40001, 0},
      {"only cpu", "<vbox_checkpoint><cpu_time>12.5</cpu_time></vbox_checkpoint>", 0, 0, 12.5, 0,
       0},
      {"cut after elapsed_time",
       "<vbox_checkpoint>\n    <elapsed_time>3600.500000</elapsed_time>\n    <cpu_ti",
       ERR_XML_PARSE, 3600.5, 0, 0, 0},
      {"empty file", "", ERR_XML_PARSE, 0, 0, 0, 0},
      {"wrong root", "<checkpoint><cpu_time>1</cpu_time></checkpoint>", ERR_XML_PARSE, 0, 0, 0, 0},
      {"stray items skipped",
       "<vbox_checkpoint>x<extra>1</extra><webapi_port>8</webapi_port></vbox_checkpoint>", 0, 0,
       0, 8, 0},
      // Values the file cannot mean give the first run's 0 (logged, see below).
      {"not finite",
       "<vbox_checkpoint><elapsed_time>nan</elapsed_time><cpu_time>inf</cpu_time>"
       "<webapi_port>999999</webapi_port><remote_desktop_port>-1</remote_desktop_port>"
       "</vbox_checkpoint>",
       0, 0, 0, 0, 0},
      {"negative times",
       "<vbox_checkpoint><elapsed_time>-5</elapsed_time><cpu_time>-1e300</cpu_time>"
       "<webapi_port>65535</webapi_port></vbox_checkpoint>",
       0, 0, 0, 65535, 0},
  };
  // parse() does not clear the record first, so each row takes a new one; an expected 0 is then
  // the constructor's value or one set by drop_values_out_of_range().
  for (const auto& c : cases) {
    TEST_DIR d(TEST_DIR::ENTER);
    d.write("vbox_checkpoint.xml", c.content);
    VBOX_CHECKPOINT cp;
    LOG_SINK log_sink;
    // Replaced values do not change the result: the row with nan, inf, 999999 and -1 still returns
    // 0. The cut row returns ERR_XML_PARSE but keeps 3600.5, which was read before the input
    // ended.
    EXPECT_EQ(cp.parse(), c.rc) << c.what;
    EXPECT_EQ(cp.elapsed_time, c.elapsed) << c.what;
    EXPECT_EQ(cp.cpu_time, c.cpu) << c.what;
    EXPECT_EQ(cp.webapi_port, c.webapi) << c.what;
    EXPECT_EQ(cp.remote_desktop_port, c.rdp) << c.what;
  }
}

TEST(VboxCheckpoint, BadValuesAndDamageAreLogged) {
  TEST_DIR d(TEST_DIR::ENTER);
  struct {
    const char* content;
    std::vector<const char*> lines;
  } cases[] = {
      {"<vbox_checkpoint><elapsed_time>nan</elapsed_time><cpu_time>-2</cpu_time>"
       "<webapi_port>999999</webapi_port><remote_desktop_port>-7</remote_desktop_port>"
       "</vbox_checkpoint>",
       {"WARNING: vbox_checkpoint.xml: elapsed_time 'nan' is out of range; using 0.",
        "WARNING: vbox_checkpoint.xml: cpu_time '-2.000000' is out of range; using 0.",
        "WARNING: vbox_checkpoint.xml: webapi_port '999999' is out of range; using 0.",
        "WARNING: vbox_checkpoint.xml: remote_desktop_port '-7' is out of range; using 0."}},
      // Beyond any task's life: it would end every later run as used up.
      {"<vbox_checkpoint><elapsed_time>2e9</elapsed_time><cpu_time>1e308</cpu_time>"
       "</vbox_checkpoint>",
       {"WARNING: vbox_checkpoint.xml: elapsed_time '2000000000.000000' is out of range; using 0."}},
      {"<vbox_checkpoint><elapsed_time>10</elapsed_time><cpu_tmie>5</cpu_tmie></vbox_checkpoint>",
       {"VBOX_CHECKPOINT::parse(): unknown element <cpu_tmie> skipped (did you mean "
        "<cpu_time>?)"}},
      {"<vbox_checkpo", {"WARNING: vbox_checkpoint.xml is damaged (-112); the times it lost "
                          "start from 0."}},
  };
  for (const auto& c : cases) {
    d.write("vbox_checkpoint.xml", c.content);
    VBOX_CHECKPOINT cp;
    LOG_SINK log_sink;
    cp.parse();
    std::string err = log_sink.text();
    for (const char* line : c.lines) {
      // The end of the log stamp before and the newline after make the whole message match, so an
      // unwanted hint at its end is noticed.
      EXPECT_NE(err.find(std::string("): ") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << err;
    }
  }
}

TEST(VboxCheckpoint, MissingFileAndLogLines) {
  TEST_DIR d(TEST_DIR::ENTER);
  VBOX_CHECKPOINT cp;
  cp.cpu_time = 5;
  // The open fails before read_checkpoint() and the range check run, so nothing touches the
  // record.
  EXPECT_EQ(cp.parse(), ERR_FOPEN);
  EXPECT_EQ(cp.cpu_time, 5) << "record unchanged";

  d.write("vbox_checkpoint.xml", "<vbox_checkpoint>junk<odd/></vbox_checkpoint>");
  LOG_SINK log_sink;
  // Text and unknown elements are logged and reading goes on to the end tag, hence 0. For "<odd/>"
  // note() strips the slash before it logs the name.
  EXPECT_EQ(cp.parse(), 0);
  std::string err = log_sink.text();
  EXPECT_NE(err.find("): VBOX_CHECKPOINT::parse(): unexpected text junk\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("): VBOX_CHECKPOINT::parse(): unknown element <odd> skipped\n"),
            std::string::npos)
      << err;
}
