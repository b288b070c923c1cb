/*
 * Checks the init data reader and writer, the record's copying, and the soft link and project path
 * helpers. Parser tests feed XML from a string or from the fixture file into an INIT_DATA and
 * compare its fields. Writer tests turn a record back into text and often read that text again, so
 * that the two directions hold each other in place. Tests that expect a message, or its absence,
 * capture standard error around the call and take the text before checking it. The soft link tests
 * need real files and make them in a scratch directory.
 */
#include "records/init_data.h"
#include "records/test_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/errors.h"
#include "support/test_dir.h"
#include "support/util.h"

namespace {

// A scratch directory of its own for each test, removed afterwards.
class InitDataFiles : public ::testing::Test {
 protected:
  // Builds the name without creating anything, which lets a test name a file that does not exist.
  std::string path(const char* name) const { return dir_.file(name); }
  // Mode "w" replaces earlier content, so the file holds just `content`; an empty string still
  // leaves an existing file of zero length, a different case from a missing one.
  std::string make_file(const char* name, const std::string& content) const {
    std::string p = path(name);
    FILE* f = fopen(p.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fputs(content.c_str(), f);
    fclose(f);
    return p;
  }
  TEST_DIR dir_;
};

// Parses `xml` in place through a memory stream. The const_cast is sound because the stream is
// opened for reading and never writes to the string. The -999 marks a stream that could not be
// opened, so a test does not mistake it for a parser result.
int parse_text(const std::string& xml, INIT_DATA& d) {
  FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
  if (f == nullptr) return -999;
  int retval = parse_init_data_file(f, d, now_seconds());
  fclose(f);
  return retval;
}

// Returns the written form of `d`. The pointer and length behind open_memstream are settled only
// by a flush or close, so fclose has to come before the string is built; the buffer then belongs
// to the caller and is freed here.
std::string write_text(const INIT_DATA& d) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(write_init_data(f, d), 0);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(InitDataParse, FixtureFieldByField) {
  INIT_DATA d;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  // A complete, well-formed document must parse without a single message, not merely with result
  // 0.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(d.major_version, 7);
  EXPECT_EQ(d.minor_version, 20);
  EXPECT_EQ(d.release, 2);
  EXPECT_EQ(d.app_version, 720);
  EXPECT_STREQ(d.app_name, "vmtask");
  EXPECT_STREQ(d.symstore, "https://project.example.org/symstore");
  EXPECT_STREQ(d.acct_mgr_url, "");
  EXPECT_EQ(d.userid, 4711);
  EXPECT_EQ(d.teamid, 42);
  EXPECT_EQ(d.hostid, 998877);
  // The name holds the single byte 0xE9, not a UTF-8 sequence, so text bytes outside ASCII must
  // come through unchanged while the escaped ampersand is decoded.
  EXPECT_STREQ(d.user_name, "Jos\xe9 & Maria");
  EXPECT_STREQ(d.team_name, "Team <Alpha>");
  ASSERT_NE(d.project_preferences, nullptr);
  // The blank line is part of the stored form: one line feed follows the start tag that the reader
  // puts in front, and the next is the first character of the element's own content. The writer
  // takes one of them out again.
  EXPECT_STREQ(d.project_preferences,
               "<project_preferences>\n"
               "\n"
               "<max_jobs>2</max_jobs>\n"
               "<color_scheme>Tahiti Sunset</color_scheme>\n"
               "</project_preferences>\n");
  EXPECT_STREQ(d.project_dir, "/var/lib/client/projects/project.example.org_vm");
  EXPECT_STREQ(d.cirro_dir, "/var/lib/client");
  EXPECT_STREQ(d.authenticator, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(d.wu_name, "vm_job_12345");
  EXPECT_STREQ(d.result_name, "vm_job_12345_1");
  EXPECT_EQ(d.slot, 3);
  EXPECT_EQ(d.client_pid, 2345);
  EXPECT_DOUBLE_EQ(d.wu_cpu_time, 1234.5);
  EXPECT_DOUBLE_EQ(d.starting_elapsed_time, 3600.25);
  EXPECT_TRUE(d.using_sandbox);
  EXPECT_FALSE(d.vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(d.user_total_credit, 15000.5);
  EXPECT_DOUBLE_EQ(d.user_expavg_credit, 120.25);
  EXPECT_DOUBLE_EQ(d.host_total_credit, 9000);
  EXPECT_DOUBLE_EQ(d.host_expavg_credit, 80.125);
  EXPECT_DOUBLE_EQ(d.resource_share_fraction, 0.5);
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 600);
  EXPECT_DOUBLE_EQ(d.fraction_done_start, 0);
  EXPECT_DOUBLE_EQ(d.fraction_done_end, 1);
  EXPECT_STREQ(d.gpu_type, "NVIDIA");
  EXPECT_EQ(d.gpu_device_num, 0);
  EXPECT_EQ(d.gpu_opencl_dev_index, 1);
  EXPECT_DOUBLE_EQ(d.gpu_usage, 0.5);
  EXPECT_DOUBLE_EQ(d.ncpus, 2);
  EXPECT_DOUBLE_EQ(d.rsc_fpops_est, 1e12);
  EXPECT_DOUBLE_EQ(d.rsc_fpops_bound, 2e13);
  // This is 2 to the power 31, one more than a 32-bit int can hold, so the bound has to stay a
  // double all the way through.
  EXPECT_DOUBLE_EQ(d.rsc_memory_bound, 2147483648.0);
  EXPECT_DOUBLE_EQ(d.rsc_disk_bound, 8e9);
  EXPECT_DOUBLE_EQ(d.computation_deadline, 1767225600);
  EXPECT_FALSE(d.vbox_window);
  EXPECT_EQ(d.shm_key, -1);
  EXPECT_TRUE(d.app_files.empty());

  // The nested records arrive whole (their own tests check them field by field).
  EXPECT_EQ(d.host_info.p_ncpus, 8);
  EXPECT_EQ(d.host_info.coprocs.entry_count, 4);
  EXPECT_EQ(d.host_info.opencl_cpu_count, 1);
  EXPECT_TRUE(d.proxy_info.present);
  EXPECT_STREQ(d.proxy_info.http_user_passwd, "p&ss<word>");
  EXPECT_DOUBLE_EQ(d.global_prefs.cpu_usage_limit, 80);
  EXPECT_DOUBLE_EQ(d.global_prefs.suspend_if_no_recent_input, 30);
}

// With no child elements, what remains is the state the parser sets up before reading, so this
// pins the default of a field that the client leaves out.
TEST(InitDataParse, EmptyElementGivesParsedDefaults) {
  INIT_DATA d;
  ASSERT_EQ(parse_text("<app_init_data>\n</app_init_data>\n", d), 0);
  EXPECT_EQ(d.major_version, 0);
  EXPECT_STREQ(d.app_name, "");
  EXPECT_EQ(d.project_preferences, nullptr);
  EXPECT_EQ(d.client_pid, 0);
  EXPECT_EQ(d.gpu_device_num, -1);
  EXPECT_EQ(d.gpu_opencl_dev_index, -1);
  EXPECT_DOUBLE_EQ(d.fraction_done_start, 0);
  EXPECT_DOUBLE_EQ(d.fraction_done_end, 1);
  EXPECT_DOUBLE_EQ(d.checkpoint_period, 0);
  // An absent shm_key gives 0, not -1. The value that selects the mapped file therefore has to be
  // written explicitly.
  EXPECT_EQ(d.shm_key, 0);
  EXPECT_DOUBLE_EQ(d.global_prefs.cpu_usage_limit, 100);
  // Port 80 comes from the record's reset. A proxy_info element that is present but names no port
  // would leave 0 instead, because its parser starts from zeros.
  EXPECT_EQ(d.proxy_info.http_server_port, 80);

  // A fresh record differs from a parsed one only in the progress range.
  INIT_DATA fresh;
  EXPECT_DOUBLE_EQ(fresh.fraction_done_end, 0);
  EXPECT_EQ(fresh.gpu_device_num, -1);
}

// Parses twice into one record. The second document sets only the slot, so a field still holding a
// fixture value, such as userid 4711 or four coprocessor entries, would show that the reset missed
// it.
TEST(InitDataParse, ReparseStartsFromDefaults) {
  INIT_DATA d;
  ASSERT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  ASSERT_EQ(parse_text("<app_init_data><slot>9</slot></app_init_data>", d), 0);
  EXPECT_EQ(d.slot, 9);
  EXPECT_EQ(d.userid, 0);
  EXPECT_EQ(d.project_preferences, nullptr);
  EXPECT_STREQ(d.user_name, "");
  EXPECT_EQ(d.host_info.coprocs.entry_count, 0);
  EXPECT_FALSE(d.proxy_info.present);
}

TEST(InitDataParse, BooleanForms) {
  struct Case {
    const char* element;
    bool expected;
  } cases[] = {
      {"<using_sandbox/>", true},
      {"<using_sandbox />", true},
      {"<using_sandbox>1</using_sandbox>", true},
      {"<using_sandbox>0</using_sandbox>", false},
      // An empty element leaves the flag as it was and the parse goes on.
      {"<using_sandbox></using_sandbox><slot>5</slot>", false},
  };
  for (const Case& c : cases) {
    INIT_DATA d;
    // Result 0 matters as much as the flag: if the empty element were also skipped as unknown, the
    // skip would run past the end tag and the parse would fail.
    ASSERT_EQ(parse_text(std::string("<app_init_data>") + c.element + "</app_init_data>", d), 0)
        << c.element;
    EXPECT_EQ(d.using_sandbox, c.expected) << c.element;
  }
}

// The unknown element contains a slot element, the name of a real field. A reader that ignored
// just the unknown tag and went on inside it would set slot to 5; the whole subtree has to be
// passed over.
TEST(InitDataParse, UnknownElementsAndAppFilesAreSkippedSilently) {
  INIT_DATA d;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(parse_text("<app_init_data>\n"
                       "<future_field><slot>5</slot><x>1</x></future_field>\n"
                       "<app_file>vm_image.vdi</app_file>\n"
                       "<hostid>12</hostid>\n"
                       "</app_init_data>\n",
                       d),
            0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d.slot, 0) << "the unknown element's content is skipped with it";
  EXPECT_EQ(d.hostid, 12);
  EXPECT_TRUE(d.app_files.empty());
}

TEST(InitDataParse, Errors) {
  {
    INIT_DATA d;
    // A value that differs from the default, so that finding it afterwards proves the reset did
    // not run.
    d.slot = 77;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_text("<other_root><slot>1</slot></other_root>", d), ERR_XML_PARSE);
    // The messages begin with the local time as "22-Dec-2026 13:05:59".
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::MatchesRegex("[0-9][0-9]-[A-Z][a-z][a-z]-[0-9]+ [0-9][0-9]:[0-9][0-9]:"
                                        "[0-9][0-9]: no start tag in app init data\n"));
    EXPECT_EQ(d.slot, 77) << "nothing is cleared without the start tag";
  }
  {
    INIT_DATA d;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_text("<app_init_data>\n<slot>4</slot>\n<userid>8</userid>\n", d),
              ERR_XML_PARSE);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::EndsWith(": parse_init_data_file: no end tag\n"));
    // Fields read before the input ran out stay set, so a caller has to look at the result and
    // cannot tell a failed parse from the record alone.
    EXPECT_EQ(d.slot, 4);
    EXPECT_EQ(d.userid, 8);
  }
  {
    INIT_DATA d;
    ::testing::internal::CaptureStderr();
    // Loose text between elements is reported but is not an error; the slot after it must still be
    // read.
    EXPECT_EQ(parse_text("<app_init_data>\nstray words\n<slot>4</slot>\n</app_init_data>\n", d),
              0);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::EndsWith(": unexpected text in init_data.xml: stray words\n"));
    EXPECT_EQ(d.slot, 4);
  }
  {
    // A preferences element cut short is an error of the whole parse.
    INIT_DATA d;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_text("<app_init_data><global_preferences><cpu_usage_limit>50"
                         "</cpu_usage_limit>",
                         d),
              ERR_XML_PARSE);
    ::testing::internal::GetCapturedStderr();
    // The nested parser had stored 50 before the input ended, and its failure does not undo that.
    EXPECT_DOUBLE_EQ(d.global_prefs.cpu_usage_limit, 50);
  }
  {
    // Project preferences without their end tag.
    INIT_DATA d;
    EXPECT_EQ(parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n", d),
              ERR_XML_PARSE);
    // Text without its end tag is not kept in part: the pointer stays null.
    EXPECT_EQ(d.project_preferences, nullptr);
  }
}

// The authenticator and the proxy passwords are secrets: whatever shape their elements take,
// no parser message repeats them.
TEST(InitDataParse, SecretsNeverReachMessages) {
  // 300 characters do not fit a 256-byte field, which brings in the path for values that are too
  // long.
  const std::string long_secret(300, 'S');
  const std::string bodies[] = {
      "<authenticator>s3cr3t</authenticator>",
      "<authenticator>s3cr3t<b/></authenticator>",
      "<authenticator><b>s3cr3t</b></authenticator>",
      "<authenticator>s3cr3t " + long_secret + "</authenticator>",
      "<proxy_info><http_user_passwd>s3cr3t</http_user_passwd></proxy_info>",
      "<proxy_info><http_user_passwd><b>s3cr3t</b></http_user_passwd></proxy_info>",
      "<proxy_info><socks5_user_passwd>s3cr3t " + long_secret +
          "</socks5_user_passwd></proxy_info>",
      "<proxy_info><http_user_passwd>s3cr3t</http_user_passwd>",  // cut short
      "<http_user_passwd>s3cr3t</http_user_passwd>",              // outside its record
  };
  for (const std::string& body : bodies) {
    INIT_DATA d;
    ::testing::internal::CaptureStderr();
    // The result is ignored on purpose, since some of these bodies are malformed and may fail.
    // What counts is the text sent to standard error.
    parse_text("<app_init_data>\n<slot>1</slot>\n" + body + "\n</app_init_data>\n", d);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << body << "\n" << err;
    // Looks for the padding as well, because a message could quote a later part of the long value
    // that no longer includes its beginning.
    EXPECT_EQ(err.find("SSSS"), std::string::npos) << body << "\n" << err;
  }
}

// Decoding must happen exactly once. "&amp;lt;" becomes "&lt;" and stops there; a second pass
// would turn it into "<". Writing escapes the ampersand again, so the output equals the input.
TEST(InitDataParse, NamesAreDecodedOnce) {
  INIT_DATA d;
  ASSERT_EQ(parse_text("<app_init_data>"
                       "<user_name>R&amp;D &amp;lt;lab&amp;gt;</user_name>"
                       "<team_name>A &amp; B</team_name>"
                       "</app_init_data>",
                       d),
            0);
  EXPECT_STREQ(d.user_name, "R&D &lt;lab&gt;");
  EXPECT_STREQ(d.team_name, "A & B");
  std::string out = write_text(d);
  EXPECT_THAT(out, ::testing::HasSubstr("<user_name>R&amp;D &amp;lt;lab&amp;gt;</user_name>\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("<team_name>A &amp; B</team_name>\n"));
}

// The second element replaces the first instead of being appended to it, and the slot behind it
// shows that reading resumes just after the second end tag.
TEST(InitDataParse, RepeatedProjectPreferencesKeepTheLast) {
  INIT_DATA d;
  ASSERT_EQ(parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n"
                       "</project_preferences>\n<project_preferences>\n<b>2</b>\n"
                       "</project_preferences>\n<slot>1</slot>\n</app_init_data>\n",
                       d),
            0);
  EXPECT_STREQ(d.project_preferences,
               "<project_preferences>\n\n<b>2</b>\n</project_preferences>\n");
  EXPECT_EQ(d.slot, 1);
}

TEST(InitDataParse, TextFieldsNeverOverflow) {
  INIT_DATA d;
  std::string long_name(300, 'n');
  std::string long_gpu(100, 'g');
  ASSERT_EQ(parse_text("<app_init_data><wu_name>" + long_name + "</wu_name><gpu_type>" +
                           long_gpu + "</gpu_type><slot>2</slot></app_init_data>",
                       d),
            0);
  // A length below the array size means that the terminator lies inside the buffer. How much of
  // the long value is kept is left open; the slot that follows must be read either way.
  EXPECT_LT(strlen(d.wu_name), sizeof(d.wu_name));
  EXPECT_LT(strlen(d.gpu_type), sizeof(d.gpu_type));
  EXPECT_EQ(d.slot, 2);
}

TEST(InitDataWrite, RoundTripIsStable) {
  INIT_DATA d;
  ASSERT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  std::string first = write_text(d);

  INIT_DATA again;
  ASSERT_EQ(parse_text(first, again), 0);
  std::string second = write_text(again);
  // Compares two written texts, not the fixture, whose layout may differ from the writer's. A
  // field missing from both texts would go unnoticed here, so the checks below compare values with
  // the first record.
  EXPECT_EQ(first, second);

  EXPECT_STREQ(again.project_preferences, d.project_preferences);
  EXPECT_STREQ(again.user_name, d.user_name);
  EXPECT_STREQ(again.proxy_info.socks5_user_passwd, d.proxy_info.socks5_user_passwd);
  EXPECT_EQ(again.host_info.coprocs.entry_count, d.host_info.coprocs.entry_count);
  EXPECT_EQ(again.global_prefs.cpu_window.week[1].present, true);
}

TEST(InitDataWrite, OrderAndFormats) {
  INIT_DATA d;
  d.major_version = 7;
  d.slot = 3;
  d.client_pid = 99;
  d.shm_key = -1;
  d.wu_cpu_time = 1.5;
  d.using_sandbox = true;
  // Set by hand because a record that was never parsed has 0 here; the expected text below needs
  // 1.000000.
  d.fraction_done_end = 1;
  copy_string_bounded(d.result_name, "res_1", sizeof(d.result_name));
  d.app_files.push_back("a.img");
  std::string out = write_text(d);

  const char* in_order[] = {
      "<app_init_data>\n<major_version>7</major_version>\n<minor_version>0</minor_version>\n"
      "<release>0</release>\n<app_version>0</app_version>\n<userid>0</userid>\n"
      "<teamid>0</teamid>\n<hostid>0</hostid>\n<result_name>res_1</result_name>\n"
      "<shm_key>-1</shm_key>\n<slot>3</slot>\n<client_pid>99</client_pid>\n"
      "<wu_cpu_time>1.500000</wu_cpu_time>\n"
      "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
      "<using_sandbox>1</using_sandbox>\n<vm_extensions_disabled>0</vm_extensions_disabled>\n",
      "<fraction_done_end>1.000000</fraction_done_end>\n<gpu_type></gpu_type>\n"
      "<gpu_device_num>-1</gpu_device_num>\n<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n",
      "<computation_deadline>0.000000</computation_deadline>\n<vbox_window>0</vbox_window>\n"
      "<host_info>\n",
      "</host_info>\n<proxy_info>\n",
      "</proxy_info>\n<global_preferences>\n",
      "</global_preferences>\n<app_file>a.img</app_file>\n</app_init_data>\n",
  };
  // Each search starts where the previous piece ended, which enforces the order while allowing
  // other elements between pieces. Within a piece the lines must be adjacent.
  size_t pos = 0;
  for (const char* piece : in_order) {
    size_t at = out.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order:\n" << piece << "\nin\n" << out;
    pos = at + strlen(piece);
  }
  // The last piece must end exactly at the end of the output, so nothing may follow the closing
  // tag.
  EXPECT_EQ(pos, out.size());
  // Empty texts are left out, except gpu_type.
  EXPECT_EQ(out.find("<app_name>"), std::string::npos);
  EXPECT_EQ(out.find("<user_name>"), std::string::npos);
  EXPECT_EQ(out.find("<project_preferences>"), std::string::npos);
}

TEST(InitDataWrite, ProjectPreferencesAreWrittenOnce) {
  INIT_DATA d;
  ASSERT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  std::string out = write_text(d);
  EXPECT_THAT(out, ::testing::HasSubstr("<project_preferences>\n<max_jobs>2</max_jobs>\n"
                                        "<color_scheme>Tahiti Sunset</color_scheme>\n"
                                        "</project_preferences>\n"));
  // First and last occurrence at the same position means there is just one. The check above has
  // already shown that the tag is present, so the two cannot agree merely by both being absent.
  EXPECT_EQ(out.find("<project_preferences>"), out.rfind("<project_preferences>"));

  // Text set by hand gets the tags it lacks, and every form reads back as it is written.
  struct Case {
    const char* stored;
    const char* written;
  } cases[] = {
      {"<x>1</x>", "<project_preferences>\n<x>1</x>\n</project_preferences>\n"},
      {"<x>1</x>\n", "<project_preferences>\n<x>1</x>\n</project_preferences>\n"},
      {"<project_preferences>\n<x>1</x>\n",
       "<project_preferences><x>1</x>\n</project_preferences>\n"},
      {"<project_preferences>\n\n<x>1</x>\n</project_preferences>",
       "<project_preferences>\n<x>1</x>\n</project_preferences>\n"},
  };
  for (const Case& c : cases) {
    // The record frees this pointer itself, so the replacement must come from malloc, as strdup's
    // does, and the old text has to be released first.
    free(d.project_preferences);
    d.project_preferences = strdup(c.stored);
    out = write_text(d);
    EXPECT_THAT(out, ::testing::HasSubstr(c.written))
        << c.stored;
    INIT_DATA back;
    ASSERT_EQ(parse_text(out, back), 0) << c.stored;
    // The reader adds a line feed after the start tag and the writer drops one, so the two cancel
    // out. Without that balance the text would gain or lose a line on every pass.
    EXPECT_EQ(write_text(back), out) << c.stored;
  }
}

TEST(InitDataCopy, DeepCopyAndAssignment) {
  INIT_DATA d;
  ASSERT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  d.app_files = {"one", "two"};

  INIT_DATA copy(d);
  ASSERT_NE(copy.project_preferences, nullptr);
  // Two records sharing one pointer would both free it when destroyed, so equal text at different
  // addresses is required.
  EXPECT_NE(copy.project_preferences, d.project_preferences);
  EXPECT_STREQ(copy.project_preferences, d.project_preferences);
  EXPECT_EQ(copy.app_files, d.app_files);
  EXPECT_EQ(write_text(copy), write_text(d));

  INIT_DATA assigned;
  // The target starts with text of its own, so the assignment has to replace an existing value and
  // not just fill a null pointer.
  assigned.project_preferences = strdup("<project_preferences>\nold\n</project_preferences>\n");
  assigned = d;
  EXPECT_STREQ(assigned.project_preferences, d.project_preferences);
  EXPECT_EQ(write_text(assigned), write_text(d));

  // Changing the copy leaves the original alone.
  copy.project_preferences[1] = 'X';
  copy.user_name[0] = 'Z';
  copy.host_info.coprocs.entry_count = 0;
  EXPECT_EQ(d.project_preferences[1], 'p');
  EXPECT_EQ(d.user_name[0], 'J');
  EXPECT_EQ(d.host_info.coprocs.entry_count, 4);

  std::string before = write_text(d);
  INIT_DATA& self = d;
  // Assigning a record to itself must not release the text before it has been copied; the written
  // form has to be the same afterwards.
  d = self;
  EXPECT_EQ(write_text(d), before);

  // Copying a record without project preferences clears the target's.
  INIT_DATA empty;
  assigned = empty;
  EXPECT_EQ(assigned.project_preferences, nullptr);
}

TEST_F(InitDataFiles, FollowSoftLink) {
  std::string link = make_file("vm_image.vdi", "<soft_link>../../projects/x/file.img</soft_link>\n");
  std::string spaced =
      make_file("job.xml", "<soft_link>  ../../projects/x/a&amp;b.xml \t</soft_link>\n");
  std::string plain = make_file("plain.txt", "just data\n");
  std::string sym = path("sym.vdi");
  // The symbolic link points at a file that does hold a soft link, yet the expected result is the
  // symbolic link's own name: its target is not looked into.
  ASSERT_EQ(symlink(link.c_str(), sym.c_str()), 0);
  std::string missing = path("missing.vdi");

  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {link, "../../projects/x/file.img"},
      {spaced, "../../projects/x/a&b.xml"},
      {plain, plain},
      {sym, sym},
      {missing, missing},
  };
  for (const Case& c : cases) {
    // Old content makes sure that the output is set even when there is nothing to follow, as for
    // the plain and the missing file.
    std::string out = "stale";
    EXPECT_EQ(follow_soft_link(c.name.c_str(), out), 0);
    EXPECT_EQ(out, c.expected) << c.name;
    char buf[1024] = "stale";
    EXPECT_EQ(follow_soft_link(c.name.c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), c.expected) << c.name;
  }

  char small[8];
  EXPECT_EQ(follow_soft_link(link.c_str(), small, sizeof(small)), 0);
  // Eight bytes hold seven characters, "../../p", and the terminator. The cut is not reported: the
  // result is still 0.
  EXPECT_STREQ(small, "../../p");

  std::string s;
  char buf[16];
  EXPECT_EQ(follow_soft_link(nullptr, s), ERR_NULL_POINTER);
  EXPECT_EQ(follow_soft_link(nullptr, buf, sizeof(buf)), ERR_NULL_POINTER);
}

TEST_F(InitDataFiles, SoftLinkProjectFile) {
  std::string ok = make_file("a", "<soft_link>../../projects/vm/image.vdi</soft_link>\n");
  std::string other = make_file("b", "<soft_link>../../projects/other/image.vdi</soft_link>\n");
  // Has the right path but no soft_link tags, so the path alone must not be enough for a match.
  std::string plain = make_file("c", "projects/vm/image.vdi\n");
  std::string empty = make_file("d", "");
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {ok, "image.vdi"}, {other, ""}, {plain, ""}, {empty, ""}, {path("none"), ""},
  };
  for (const Case& c : cases) {
    // For the first case "../../projects/vm/" is removed and "image.vdi" remains. Another project,
    // plain text, an empty file and a missing file all give the same empty string, so a caller
    // cannot tell them apart.
    EXPECT_EQ(soft_link_project_file("projects/vm", c.path.c_str()), c.expected) << c.path;
  }
  // The subdirectory must be followed by a slash: "projects/v" is not a prefix match.
  EXPECT_EQ(soft_link_project_file("projects/v", ok.c_str()), "");
}

TEST(ProjectDirPath, EscapedReference) {
  char out[256];
  // The scheme and the final slash disappear, and the slash between host and path becomes an
  // underscore.
  project_dir_path("https://project.example.org/vm/", out, sizeof(out));
  EXPECT_STREQ(out, "projects/project.example.org_vm");
  project_dir_path("http://a.b:8080/x y", out, sizeof(out));
  // The colon, the slash and the space each turn into an underscore, while the dot stays.
  EXPECT_STREQ(out, "projects/a.b_8080_x_y");
  char small[12];
  project_dir_path("https://project.example.org/vm/", small, sizeof(small));
  // Twelve bytes leave room for eleven characters: nine for "projects/", two of the host name,
  // then the terminator.
  EXPECT_STREQ(small, "projects/pr");
}

}  // namespace
