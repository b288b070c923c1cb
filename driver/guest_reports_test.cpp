/*
 * Tests how the guest's trigger and progress files are read and how their content reaches the
 * client. Each test works in a slot directory of its own: it writes files under shared/, calls a
 * free function or an operation of `reports`, and checks what the fakes recorded, what is left on
 * disk or what a LOG_SINK caught. The fakes answer from plain fields, so a result code is set
 * before the call it should affect. GUEST_REPORTS keeps its upload progress in `job` and the last
 * periodic trickle in itself, so the order of calls within a test matters.
 */
#include "driver/guest_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/guest_file.h"
#include "driver/test_fakes.h"
#include "support/log.h"

namespace {

// Members are built in the order of declaration, and the order carries weight: `clock` refers into
// `env`, `runtime` reads that clock while it is built, and `reports` holds references to `vm`,
// `job` and `runtime`, so it comes last. Tests change these three after construction and `reports`
// sees the change.
class GuestReportsTest : public ::testing::Test {
 protected:
  // `slot` has been entered by the time the body runs, so the relative name puts the folder into
  // the test's own directory. It has to exist beforehand because write_text_file creates files but
  // no folders.
  GuestReportsTest() : vm(env, init_data), runtime(clock), reports(vm, job, runtime) {
    mkdir("shared", 0755);
  }
  TEST_DIR slot{TEST_DIR::ENTER};
  FAKE_ENV env;
  FAKE_CLOCK& clock = env.fake_clock;
  INIT_DATA init_data;
  FAKE_VM vm;
  VBOX_JOB job;
  FAKE_RUNTIME runtime;
  GUEST_REPORTS reports;
};

// Status and notice become 0 or 1 whatever the figure: "3" and "-2" both give status 1, and "7"
// gives notice true. Zero with blanks, a sign or several digits is still zero, and a line without
// a leading number counts as zero too. The message keeps its line ends, and a last line without
// one ("x") is taken as it is.
TEST_F(GuestReportsTest, CompletionTriggerLayout) {
  struct CASE {
    const char* content;
    int status;
    bool notice;
    const char* message;
  } cases[] = {
      {"3\n1\ndone\n", 1, true, "done\n"},
      {"", 0, false, ""},
      {"0\n", 0, false, ""},
      {"0\n0\nfirst\nsecond\n", 0, false, "first\nsecond\n"},
      {"-2\n7\nx", 1, true, "x"},
      // Figures no int can hold are failures all the same; atoi would have cut them to 0.
      {"4294967296\n1\nbig\n", 1, true, "big\n"},
      {"-4294967296\n4294967296\n", 1, true, ""},
      {"99999999999999999999999999\n0\n", 1, false, ""},
      {"  +0000\n-0\n", 0, false, ""},
      {"done\n", 0, false, ""},
  };
  for (const CASE& c : cases) {
    write_text_file("shared/done", c.content);
    // The outputs start with values that no case expects, so a reader that leaves one of them
    // unset fails the test instead of passing by luck.
    int status = 99;
    bool notice = !c.notice;
    std::string message = "stale";
    read_completion_trigger("shared/done", status, notice, message);
    EXPECT_EQ(status, c.status) << c.content;
    EXPECT_EQ(notice, c.notice) << c.content;
    EXPECT_EQ(message, c.message) << c.content;
  }
}

// A 1024-byte buffer holds 1023 characters and the terminating null. "12" and 1021 blanks make
// exactly 1023, so the "5" behind them starts the second read and is taken as the notice flag, and
// "hello" is already the message.
TEST_F(GuestReportsTest, TriggerLinesLongerThanTheBufferCountAsSeveral) {
  // Line 1 fills the 1024-byte buffer: what follows on the same line is read as line 2.
  std::string first = "12" + std::string(1021, ' ');
  write_text_file("shared/tx", first + "5\nhello\n");
  int delay = 0;
  bool notice = false;
  std::string message;
  read_temporary_exit_trigger("shared/tx", delay, notice, message);
  EXPECT_EQ(delay, 12);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, "hello\n");
}

// The limit itself, 7 * 86400 = 604800, passes without a warning; 604801 is the first value to be
// cut and logged. Values too large for an int must end at the nearer limit by their sign:
// 4294967296 at 604800, -4294967296 at 0.
TEST_F(GuestReportsTest, TemporaryExitDelayIsClampedToAWeek) {
  struct CASE {
    const char* content;
    int delay;
    bool warned;
  } cases[] = {
      {"3600\n", 3600, false},
      {"0\n", 0, false},
      {"604800\n", 604800, false},
      {"604801\n", 604800, true},
      {"4294967296\n", 604800, true},  // atoi: 0
      {"-4294967296\n", 0, true},
      {"-5\n", 0, true},
      {"999999999999999999999999\n", 604800, true},
  };
  for (const CASE& c : cases) {
    write_text_file("shared/tx", c.content);
    int delay = -1;
    bool notice = true;
    std::string message;
    // A new sink for each case, so that a warning logged for an earlier case cannot be found in
    // the log of this one.
    LOG_SINK log_sink;
    read_temporary_exit_trigger("shared/tx", delay, notice, message);
    std::string log = log_sink.text();
    EXPECT_EQ(delay, c.delay) << c.content;
    EXPECT_EQ(log.find("WARNING: temporary exit delay") != std::string::npos, c.warned)
        << c.content << log;
  }
}

TEST_F(GuestReportsTest, ATriggerMessageStopsAtTheGuestFileLimit) {
  std::string big(MAX_GUEST_FILE_SIZE + 5000, 'm');
  // Line ends every 100 characters keep each line well below the read buffer, so here only the
  // size limit can cut the message, not the splitting of long lines.
  for (size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  write_text_file("shared/done", "1\n1\n" + big);
  int status = 0;
  bool notice = false;
  std::string message;
  LOG_SINK log_sink;
  read_completion_trigger("shared/done", status, notice, message);
  std::string log = log_sink.text();
  EXPECT_EQ(status, 1);
  EXPECT_LE(message.size(), static_cast<size_t>(MAX_GUEST_FILE_SIZE));
  // The message may stop short of the limit because a line that no longer fits can be dropped
  // whole. The shortfall must stay below one read buffer, 1024 bytes, which rules out a reader
  // that gives up much earlier.
  EXPECT_GT(message.size(), static_cast<size_t>(MAX_GUEST_FILE_SIZE) - 1024);
  EXPECT_NE(log.find("the rest of it is ignored"), std::string::npos) << log;
}

// The job holds only the bare name "later"; the operations look for it under shared/. Presence,
// reading and deletion are separate steps, and reading leaves the file in place, so the caller has
// to delete it.
TEST_F(GuestReportsTest, TemporaryExitTriggerGivesDelay) {
  job.temporary_exit_trigger_file = "later";
  EXPECT_FALSE(reports.temporary_exit_file_present());
  write_text_file("shared/later", "600\n0\n");
  ASSERT_TRUE(reports.temporary_exit_file_present());
  int delay = 0;
  bool notice = true;
  std::string message;
  reports.read_temporary_exit_file(delay, notice, message);
  EXPECT_EQ(delay, 600);
  EXPECT_FALSE(notice);
  EXPECT_EQ(message, "");
  reports.delete_temporary_exit_file();
  EXPECT_FALSE(reports.temporary_exit_file_present());
}

// In the long case the tail of 32 bytes is made up from the end: "not a number" with its line end
// takes 13, "0.25" with its line end 5, the line end before it 1, and 13 of the 40 x's fill the
// rest. The "nan" lines must be skipped as if they held no number, or the clamp to 0..1 would be
// handed a value that compares with nothing.
TEST_F(GuestReportsTest, ProgressFileReadFromItsTail) {
  struct CASE {
    std::string content;
    double fraction;
  } cases[] = {
      {"0.4\n0.5\n", 0.5},
      {"1.7\n", 1.0},
      {"-0.3\n", 0.0},
      {"working\n", 0.0},
      // Only the last 32 bytes count: the early 0.9 is out of reach, 0.25 is the last number.
      {"0.9\n" + std::string(40, 'x') + "\n0.25\nnot a number\n", 0.25},
      {"nan\n0.3\nnan\n", 0.3},
  };
  for (const CASE& c : cases) {
    write_text_file("shared/progress", c.content);
    // -1 lies outside the clamped range, so a result that was never written shows up.
    double f = -1;
    EXPECT_TRUE(read_progress_file("shared/progress", f));
    EXPECT_DOUBLE_EQ(f, c.fraction) << c.content;
  }
  // When the file cannot be opened, the caller's earlier fraction has to survive unchanged.
  double f = 0.7;
  EXPECT_FALSE(read_progress_file("shared/missing", f));
  EXPECT_DOUBLE_EQ(f, 0.7);
}

TEST_F(GuestReportsTest, LinksInTheSharedFolderAreNeverFollowed) {
  // A volunteer's file outside the slot, and links to it where the guest's files belong.
  std::string outside = slot.path() + "/outside.txt";
  // The content is a valid fraction, so a progress reader that followed the link would succeed and
  // return 0.75. Further down the same file is rewritten as a valid completion trigger, so that
  // following the link would put "secret" into the message.
  write_text_file(outside, "0.75\n");
  job.completion_trigger_file = "done";
  job.temporary_exit_trigger_file = "later";
  job.trickle_trigger_files = {"trickle"};
  job.intermediate_upload_files.push_back(VBOX_UPLOAD_ENTRY{"result.dat", false, false});
  for (const char* name : {"done", "later", "trickle", "progress", "result.dat"}) {
    ASSERT_EQ(symlink(outside.c_str(), (std::string("shared/") + name).c_str()), 0);
  }
  EXPECT_FALSE(reports.completion_file_present());
  EXPECT_FALSE(reports.temporary_exit_file_present());
  double f = 0;
  EXPECT_FALSE(read_progress_file("shared/progress", f));
  int status = 5;
  bool notice = false;
  std::string message;
  write_text_file(outside, "1\n1\nsecret\n");
  read_completion_trigger("shared/done", status, notice, message);
  EXPECT_EQ(message, "");
  reports.send_trickle_files();
  reports.send_intermediate_uploads();
  EXPECT_TRUE(runtime.trickles.empty());
  EXPECT_TRUE(runtime.uploads.empty());
  EXPECT_EQ(slurp(outside), "1\n1\nsecret\n");
  // Deleting the trigger removes the link, not the file it points to.
  reports.delete_temporary_exit_file();
  // access() follows links, and the target still exists, as the next check shows. A result of -1
  // therefore means that the link itself is gone.
  EXPECT_EQ(access("shared/later", F_OK), -1);
  EXPECT_EQ(slurp(outside), "1\n1\nsecret\n");
}

TEST_F(GuestReportsTest, TrickleFilesAreSentOnceAndDeleted) {
  // "first" does not exist in the first pass: a missing trigger is passed over without a
  // trickle-up and does not keep the later names from being sent.
  job.trickle_trigger_files = {"first", "second"};
  write_text_file("shared/second", "<result>42</result>\n");
  LOG_SINK log_sink;
  reports.send_trickle_files();
  std::string log = log_sink.text();
  ASSERT_EQ(runtime.trickles.size(), 1u);
  EXPECT_EQ(runtime.trickles[0].first, "second");
  EXPECT_EQ(runtime.trickles[0].second, "<result>42</result>\n");
  EXPECT_NE(log.find("Reporting a trickle. (second)"), std::string::npos);
  EXPECT_EQ(access("shared/second", F_OK), -1);

  // A refused trickle-up is logged and the file is consumed all the same.
  runtime.trickle_result = -108;
  write_text_file("shared/first", "x");
  // Emptied so that the checks below see only what the refused pass logged.
  log_sink.clear();
  reports.send_trickle_files();
  log = log_sink.text();
  EXPECT_NE(log.find("cirro_send_trickle_up() failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("(-108)"), std::string::npos);
  EXPECT_EQ(access("shared/first", F_OK), -1);
}

TEST_F(GuestReportsTest, ATrickleFileBeyondTheLimitIsLoggedAndSkipped) {
  job.trickle_trigger_files = {"huge", "limit"};
  // A sparse 2 GiB file: reading it whole would take 2 GiB of keldrun's memory.
  write_text_file("shared/huge", "");
  // truncate() extends the empty file to 2^31 bytes, one more than a signed 32-bit number can
  // hold, without writing data. "huge" also stands before "limit" in the list, so the test shows
  // that skipping one file does not end the pass.
  ASSERT_EQ(truncate("shared/huge", 2147483648LL), 0);
  write_text_file("shared/limit", std::string(MAX_GUEST_FILE_SIZE, 'x'));
  LOG_SINK log_sink;
  reports.send_trickle_files();
  std::string log = log_sink.text();
  ASSERT_EQ(runtime.trickles.size(), 1u);  // a file of exactly the limit is sent
  EXPECT_EQ(runtime.trickles[0].first, "limit");
  EXPECT_NE(log.find("ERROR: trickle trigger file huge is larger than 1048576 bytes; not sent"),
            std::string::npos)
      << log;
  EXPECT_EQ(access("shared/huge", F_OK), -1);  // consumed, not read again every pass
}

TEST_F(GuestReportsTest, IntermediateUploadIsRequestedOnceAndFollowed) {
  job.intermediate_upload_files.push_back(VBOX_UPLOAD_ENTRY{"a.dat", false, false});
  job.intermediate_upload_files.push_back(VBOX_UPLOAD_ENTRY{"b.dat", false, false});
  reports.send_intermediate_uploads();
  EXPECT_TRUE(runtime.uploads.empty());  // neither file is there yet

  write_text_file("shared/a.dat", "data");
  reports.send_intermediate_uploads();
  reports.send_intermediate_uploads();  // the client has not answered yet (-161)
  ASSERT_EQ(runtime.uploads, std::vector<std::string>{"a.dat"});
  EXPECT_TRUE(job.intermediate_upload_files[0].requested);
  EXPECT_FALSE(job.intermediate_upload_files[0].finished);

  runtime.upload_status_result = 0;
  LOG_SINK log_sink;
  reports.send_intermediate_uploads();
  EXPECT_NE(log_sink.text().find("Intermediate file uploaded. (a.dat)"),
            std::string::npos);
  EXPECT_TRUE(job.intermediate_upload_files[0].finished);

  // A failure the client reports is logged, and the request is not repeated.
  job.intermediate_upload_files.push_back(VBOX_UPLOAD_ENTRY{"c.dat", false, false});
  write_text_file("shared/c.dat", "data");
  runtime.upload_status_result = -161;
  reports.send_intermediate_uploads();
  runtime.upload_status_result = -127;
  log_sink.clear();
  // The first of these passes takes in the failure and finishes the entry; the second must not ask
  // for the upload again. The count of 2 below stands for a.dat and c.dat.
  reports.send_intermediate_uploads();
  reports.send_intermediate_uploads();
  std::string log = log_sink.text();
  EXPECT_NE(log.find("Intermediate file upload failed. (c.dat)"), std::string::npos) << log;
  EXPECT_NE(log.find("(-127)"), std::string::npos);
  EXPECT_TRUE(job.intermediate_upload_files[2].finished);
  EXPECT_EQ(runtime.uploads.size(), 2u);
  job.intermediate_upload_files.pop_back();

  // A refused request finishes the entry: it is not asked for again in this run.
  runtime.upload_result = -108;
  write_text_file("shared/b.dat", "data");
  reports.send_intermediate_uploads();
  reports.send_intermediate_uploads();
  // The fake records a request before it refuses it, so the third entry is b.dat's single refused
  // attempt. A repeat in the second pass would make it four.
  EXPECT_EQ(runtime.uploads.size(), 3u);
  EXPECT_TRUE(job.intermediate_upload_files[1].finished);
  EXPECT_FALSE(job.intermediate_upload_files[1].requested);
}

// With nothing sent so far, 7200 is more than one period past 0 and goes out. The next is due at
// 7200 + 3600 = 10800, so 10799, only 3599 seconds on, sends nothing.
TEST_F(GuestReportsTest, PeriodicTrickleCarriesElapsedTime) {
  reports.send_periodic_trickle(7200, 3600);  // restored elapsed time: sent at once
  reports.send_periodic_trickle(7201, 3600);
  reports.send_periodic_trickle(10799, 3600);
  reports.send_periodic_trickle(10800, 3600);
  ASSERT_EQ(runtime.trickles.size(), 2u);
  EXPECT_EQ(runtime.trickles[0].first, "cpu_time");
  EXPECT_EQ(runtime.trickles[0].second, "<cpu_time>7200.000000</cpu_time>");
  EXPECT_EQ(runtime.trickles[1].second, "<cpu_time>10800.000000</cpu_time>");
}

TEST_F(GuestReportsTest, ServiceAnnouncements) {
  reports.report_web_application();
  reports.report_remote_desktop();
  EXPECT_EQ(runtime.web_url, "");
  EXPECT_EQ(runtime.desktop_addr, "");

  vm.pf_host_port = 40001;
  vm.remote_desktop_host_port = 40002;
  reports.report_web_application();
  reports.report_remote_desktop();
  EXPECT_EQ(runtime.web_url, "http://localhost:40001");
  EXPECT_EQ(runtime.desktop_addr, "localhost:40002");

  // Cleared first, because the address left from the call above would hide whether this call set
  // one. With a graphics_app file in the slot directory the web address is not announced, although
  // the port is still set.
  runtime.web_url.clear();
  write_text_file("graphics_app", "");
  reports.report_web_application();
  EXPECT_EQ(runtime.web_url, "");
}

// Walks through the three outcomes: no write while enable_floppyio is off, the NAME=value lines
// with enable_dede_dataformat, and otherwise the text of init_data.xml from the slot directory.
// The last form takes nothing from `d`: the slot number it expects appears only in the file.
TEST_F(GuestReportsTest, StartupDataOnTheFloppy) {
  INIT_DATA d;
  snprintf(d.user_name, sizeof(d.user_name), "%s", "alice");
  snprintf(d.authenticator, sizeof(d.authenticator), "%s", "k3y");
  d.userid = 0;
  d.hostid = 17;
  d.user_total_credit = 0.5;
  d.host_total_credit = 1234.125;

  reports.write_init_data_to_floppy(d);
  EXPECT_FALSE(vm.floppy_written);  // floppy channel not enabled

  job.enable_floppyio = true;
  job.enable_dede_dataformat = true;
  reports.write_init_data_to_floppy(d);
  EXPECT_EQ(vm.floppy_data,
            "CIRRO_USERNAME=alice\nCIRRO_AUTHENTICATOR=k3y\nCIRRO_USERID=0\nCIRRO_HOSTID=17\n"
            "CIRRO_USER_TOTAL_CREDIT=0.5\nCIRRO_HOST_TOTAL_CREDIT=1234.125\n");

  job.enable_dede_dataformat = false;
  LOG_SINK log_sink;
  reports.write_init_data_to_floppy(d);
  EXPECT_NE(log_sink.text().find(
                "WARNING: Cannot write init_data.xml to floppy abstration device"),
            std::string::npos);
  EXPECT_EQ(vm.floppy_data, "");

  write_text_file("init_data.xml", "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
  reports.write_init_data_to_floppy(d);
  EXPECT_EQ(vm.floppy_data, "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
}

}  // namespace
