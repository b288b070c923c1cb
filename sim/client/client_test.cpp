#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "sim/client/client_messages.h"
#include "sim/client/client_options.h"
#include "sim/client/client_slot.h"
#include "support/test_dir.h"
#include "support/util.h"

namespace {

// Takes the arguments by value because the parser wants mutable char pointers; they point into
// this copy, which lives until the call returns. The program name is left out, as the parser
// expects.
int parse(std::vector<std::string> args, CLIENT_OPTIONS& o, std::string& error) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  return parse_client_options((int)argv.size(), argv.data(), o, error);
}

TEST(ClientOptions, ParsesScheduleLimitsAndProgram) {
  CLIENT_OPTIONS o;
  std::string error;
  ASSERT_EQ(0, parse({"--slot-dir", "/tmp/s", "--slot", "3", "--ncpus", "2",
                      "--checkpoint-period", "59.9", "--client-version", "8.1.2",
                      "--cpu-usage-limit", "50", "--max-bytes-sec-down", "102400",
                      "--daily-xfer-limit-mb", "10", "--shm-key", "0x1234", "--at", "5:suspend",
                      "--at", "2.5:<quit/>", "--no-heartbeat", "--restarts", "2", "--", "prog",
                      "--trickle", "x"},
                     o, error))
      << error;
  EXPECT_EQ("/tmp/s", o.slot_dir);
  EXPECT_EQ(3, o.slot);
  EXPECT_DOUBLE_EQ(2, o.ncpus);
  EXPECT_DOUBLE_EQ(59.9, o.checkpoint_period);
  EXPECT_EQ(8, o.major_version);
  // The last part of "8.1.2", which shows that the version is split into three numbers.
  EXPECT_EQ(2, o.release);
  EXPECT_DOUBLE_EQ(102400, o.max_bytes_sec_down);
  // The key may be given in hexadecimal.
  EXPECT_EQ(0x1234, o.shm_key);
  ASSERT_EQ(2u, o.actions.size());
  // The later option has the earlier time and still comes second: parsing keeps the order given,
  // and the session sorts the actions when it is constructed.
  EXPECT_DOUBLE_EQ(2.5, o.actions[1].at_seconds);
  EXPECT_EQ("<quit/>", o.actions[1].command);
  EXPECT_FALSE(o.heartbeat);
  EXPECT_EQ(2, o.restarts);
  // Everything after the program name belongs to the program, options included.
  EXPECT_EQ((std::vector<std::string>{"prog", "--trickle", "x"}), o.program);
}

// The last entry of the table is the one valid command line. The loop stops before it and it is
// checked separately, so new bad cases belong above it.
TEST(ClientOptions, RefusesBadInput) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                    // no program
      {"--slot", "x", "prog"},               // not a number
      {"--at", "5", "prog"},                 // no command
      {"--at", "soon:quit", "prog"},         // no time
      {"--client-version", "8", "prog"},     // incomplete version
      {"--frobnicate", "prog"},              // unknown option
      {"--timeout", "nan", "prog"},          // would never expire
      {"--timeout", "0", "prog"},            // would kill at once
      {"--retry-delay", "-1", "prog"},
      {"--at", "nan:quit", "prog"},          // would never come
      {"--at", "-2:quit", "prog"},
      {"--ncpus", "inf", "prog"},
      {"--shm-key", "0xffffffff", "prog"},   // beyond an int: not the mapped file's -1
      {"--slot", "99999999999", "prog"},
      {"prog_missing_value", "--slot"},      // fine: options after the program are its own
  };
  // The bound i + 1 < size leaves out the valid last entry. The index is printed on failure to
  // identify the case.
  for (size_t i = 0; i + 1 < bad.size(); i++) {
    CLIENT_OPTIONS o;
    std::string error;
    EXPECT_EQ(-1, parse(bad[i], o, error)) << i;
    // A refusal has to come with a message, not just the return value.
    EXPECT_FALSE(error.empty()) << i;
  }
  CLIENT_OPTIONS o;
  std::string error;
  // Parsing ends at the first word that is not an option, so "--slot" without a value is no error
  // after the program name.
  EXPECT_EQ(0, parse(bad.back(), o, error));

  // Help anywhere among the stand-in's own options; none needed after it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--slot", "3", "--help"}, std::vector<std::string>{"-h"}}) {
    CLIENT_OPTIONS h;
    EXPECT_EQ(0, parse(args, h, error)) << error;
    // Neither command line names a program, yet both succeed: asking for help lifts that
    // requirement.
    EXPECT_TRUE(h.help);
  }
  CLIENT_OPTIONS p;
  ASSERT_EQ(0, parse({"prog", "--help"}, p, error));
  EXPECT_FALSE(p.help) << "the program's own option";
}

// Known words gain angle brackets and bracketed text passes unchanged, even with two messages in
// one. Empty results matter too, because the session then tries the word as one of its own
// actions.
TEST(ClientOptions, ControlCommands) {
  EXPECT_EQ("<suspend/>", control_message_for("suspend"));
  EXPECT_EQ("<reread_app_info/>", control_message_for("reread_app_info"));
  EXPECT_EQ("<suspend/><resume/>", control_message_for("<suspend/><resume/>"));
  EXPECT_EQ("", control_message_for("stop-heartbeat"));
  // The word must match as a whole; a known command at its start is not enough.
  EXPECT_EQ("", control_message_for("suspendx"));
}

TEST(ClientSlot, InitDataReadsBackAsTheProgramSeesIt) {
  CLIENT_OPTIONS o;
  o.result_name = "task_7 & co";
  o.slot = 4;
  o.ncpus = 2;
  o.checkpoint_period = 120;
  o.p_features = "FPU SSE2 VMX";
  o.cpu_usage_limit = 50;
  o.max_bytes_sec_up = 2048;
  o.max_bytes_sec_down = 102400;
  o.daily_xfer_limit_mb = 10;
  o.shm_key = 77;
  INIT_DATA d;
  init_data_from_options(o, 4321, d);
  TEST_DIR folder;
  std::string dir = folder.path();
  ASSERT_EQ(0, write_slot_init_data(dir, d));
  FILE* f = std::fopen((dir + "/init_data.xml").c_str(), "r");
  ASSERT_NE(nullptr, f);
  INIT_DATA back;
  EXPECT_EQ(0, parse_init_data_file(f, back, now_seconds()));
  std::fclose(f);
  EXPECT_STREQ("task_7 & co", back.result_name);
  EXPECT_EQ(4, back.slot);
  EXPECT_EQ(4321, back.client_pid);
  EXPECT_EQ(77, back.shm_key);
  EXPECT_DOUBLE_EQ(2, back.ncpus);
  EXPECT_DOUBLE_EQ(120, back.checkpoint_period);
  EXPECT_EQ(7, back.major_version);
  EXPECT_STREQ("fpu sse2 vmx", back.host_info.p_features);
  EXPECT_DOUBLE_EQ(50, back.global_prefs.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(2048, back.global_prefs.max_bytes_sec_up);
  EXPECT_DOUBLE_EQ(102400, back.global_prefs.max_bytes_sec_down);
  EXPECT_DOUBLE_EQ(10, back.global_prefs.daily_xfer_limit_mb);
}

TEST(ClientMessages, StatusAndGraphicsLines) {
  const char* status =
      "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
      "<fraction_done>4.000000e-01</fraction_done>\n";
  EXPECT_EQ("status: <current_cpu_time>1.250000e+01</current_cpu_time> "
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time> "
            "<fraction_done>4.000000e-01</fraction_done>",
            status_line(status));
  // A fraction of 0.4 on a bar of width 10 fills 4 places, and 1.25e+01 is shown as 12.5 s.
  EXPECT_EQ("[####------]  40.0%  cpu 12.5 s", progress_bar(status, 10));
  // Fractions outside 0 to 1 are clamped, here -3 to an empty bar and 7 to a full one. Without a
  // CPU time in the message that part is left out.
  EXPECT_EQ("[----------]   0.0%", progress_bar("<fraction_done>-3</fraction_done>", 10));
  EXPECT_EQ("[##########] 100.0%", progress_bar("<fraction_done>7</fraction_done>", 10));
  // With no fraction there is nothing to draw, so the text falls back to the plain status line.
  EXPECT_EQ("status: <current_cpu_time>1</current_cpu_time>",
            progress_bar("<current_cpu_time>1</current_cpu_time>\n", 10));
  EXPECT_EQ("web graphics at http://h:80/x",
            graphics_line("<web_graphics_url>http://h:80/x</web_graphics_url>"));
  EXPECT_EQ("remote desktop at localhost:5901",
            graphics_line("<remote_desktop_addr>localhost:5901</remote_desktop_addr>"));
  // A message of neither known kind is still shown, with its tags.
  EXPECT_EQ("graphics: <other/>", graphics_line("<other/>\n"));

  // Shown as sent: only line ends become blanks, and control characters are made visible.
  EXPECT_EQ("600 Waiting to acquire slot directory lock.  Another instance may be running.",
            flatten_message("600\nWaiting to acquire slot directory lock.  Another instance may "
                            "be running.\n"));
  // A carriage return with line feed becomes one blank and two line feeds become two, the tab
  // stays, and blanks at both ends are removed.
  EXPECT_EQ("a b  c\td", flatten_message("\n a\r\nb\n\nc\td \r\n"));
  // Escape and bell would act on the terminal, so they appear as the visible text \x1b and \x07.
  EXPECT_EQ("\\x1b[2Jx\\x07", flatten_message("\x1b[2Jx\x07"));
  // The address taken out of the tag gets the same treatment as a whole message.
  EXPECT_EQ("web graphics at http://h/\\x1b]0;t", graphics_line("<web_graphics_url>http://h/\x1b]0;t</web_graphics_url>"));
}

TEST(ClientMessages, TakesTrickleUpAndAnswersUploads) {
  TEST_DIR folder;
  std::string dir = folder.path();
  std::string content;
  // Without a trickle_up.xml the call reports false, which the session shows as a notice without a
  // file.
  EXPECT_FALSE(take_trickle_up(dir, content));
  std::ofstream(dir + "/trickle_up.xml") << "<variety>v</variety>\nbody\n";
  ASSERT_TRUE(take_trickle_up(dir, content));
  EXPECT_EQ("<variety>v</variety>\nbody\n", content);
  EXPECT_NE(0, access((dir + "/trickle_up.xml").c_str(), F_OK));  // taken

  std::ofstream(dir + "/cirro_ufr_a.out").close();
  std::ofstream(dir + "/cirro_ufr_b.out").close();
  // An answer rather than a request: it must not turn up among the names returned below.
  std::ofstream(dir + "/cirro_ufs_old").close();
  std::vector<std::string> names = answer_upload_requests(dir, -127);
  // Sorted so that the comparison does not depend on the order in which the requests were found.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a.out", "b.out"}), names);
  ASSERT_TRUE(read_slot_file(dir, "cirro_ufs_a.out", content));
  // The status passed in is written as it is, negative values included.
  EXPECT_EQ("<status>-127</status>\n", content);
  EXPECT_NE(0, access((dir + "/cirro_ufr_a.out").c_str(), F_OK));
  // The first call removed the requests, so a second one finds nothing and no upload is answered
  // twice.
  EXPECT_TRUE(answer_upload_requests(dir, 0).empty());

  // Only the number on the first line counts; the reason and notice after it are ignored. Empty
  // content gives -1.
  EXPECT_EQ(86400, temporary_exit_delay("86400\nreason\nnotice\n"));
  EXPECT_EQ(-1, temporary_exit_delay(""));
}

TEST(ClientSlot, CopiesApplicationFilesIn) {
  TEST_DIR src_dir, slot_dir;
  std::string src = src_dir.path(), slot = slot_dir.path();
  std::ofstream(src + "/vbox_job.xml") << "<vbox_job/>\n";
  std::string error;
  EXPECT_EQ(0, copy_files_into_slot(slot, {src + "/vbox_job.xml"}, error)) << error;
  std::string content;
  // Found under its base name, without the source directory.
  ASSERT_TRUE(read_slot_file(slot, "vbox_job.xml", content));
  EXPECT_EQ("<vbox_job/>\n", content);
  EXPECT_EQ(-1, copy_files_into_slot(slot, {src + "/missing.vdi"}, error));
  // The message names the file that could not be copied, which matters when several are given.
  EXPECT_NE(std::string::npos, error.find("missing.vdi"));
}

}  // namespace
