/*
 * Checks what VBOX_JOB::parse() makes of a job file: the fields it fills, the code it returns and
 * the exact log lines it writes. Most tests go through parse_text(), which writes the text into a
 * scratch directory, parses it there and returns the messages without their stamps. Comparing the
 * whole list of messages also proves that nothing else was logged. parse() fills a job without
 * clearing it, so a test that expects defaults needs a new VBOX_JOB.
 */
#include "job/vbox_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/log.h"
#include "support/test_dir.h"

namespace {

// Log lines without their time and process stamp.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands past the size
    // and the loop stops.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // The first match is the end of the stamp. The messages hold the same characters, as in
    // "VBOX_JOB::parse(): can't open", so a search from the back would cut into the message. A
    // line without a stamp is kept whole.
    size_t body = line.find("): ");
    out.push_back(body == std::string::npos ? line : line.substr(body + 3));
    start = end + 1;
  }
  return out;
}

// Parses `content` as the slot directory's vbox_job.xml; `log` receives the messages.
int parse_text(const std::string& content, VBOX_JOB& job, std::vector<std::string>* log = nullptr) {
  // The directory lasts for this call, so callers can look at the job and the messages but not at
  // the file. The sink has to exist before parse() runs and is read while it is still alive.
  TEST_DIR d(TEST_DIR::ENTER);
  d.write("vbox_job.xml", content);
  LOG_SINK log_sink;
  int rc = job.parse();
  std::string err = log_sink.text();
  if (log) *log = messages(err);
  return rc;
}

using V = std::vector<std::string>;

}  // namespace

TEST(VboxJob, Defaults) {
  VBOX_JOB job;
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_EQ(job.memory_size_mb, 0);
  EXPECT_EQ(job.job_duration, 0);
  EXPECT_FALSE(job.enable_network);
  EXPECT_TRUE(job.os_name.empty());
  EXPECT_TRUE(job.port_forwards.empty());

  // Parsing an empty job into the same object shows that elements missing from the file leave
  // their fields as they were.
  std::vector<std::string> log;
  ASSERT_EQ(parse_text("<vbox_job>\n</vbox_job>\n", job, &log), 0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
}

TEST(VboxJob, FixtureWithEveryElement) {
  TEST_DIR d(TEST_DIR::ENTER);
  // The logical name is a soft-link file pointing at the shipped description.
  d.write("vbox_job.xml", "<soft_link>" KELDRUN_SOURCE_DIR "/job/testdata/vbox_job.xml</soft_link>\n");
  VBOX_JOB job;
  LOG_SINK log_sink;
  // parse() follows the soft link before it opens the file. The empty log checked next means that
  // each item of the description was taken by a reader.
  ASSERT_EQ(job.parse(), 0);
  EXPECT_EQ(log_sink.text(), "");

  EXPECT_EQ(job.os_name, "Linux26_64");
  EXPECT_EQ(job.vm_disk_controller_type, "sata");
  EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
  EXPECT_EQ(job.memory_size_mb, 2048.5);
  EXPECT_FALSE(job.enable_dede_dataformat);
  EXPECT_TRUE(job.enable_isocontextualization);
  EXPECT_TRUE(job.enable_cache_disk);
  EXPECT_TRUE(job.enable_network);
  EXPECT_FALSE(job.network_bridged_mode);
  EXPECT_TRUE(job.enable_shared_directory);
  EXPECT_TRUE(job.enable_scratch_directory);
  EXPECT_TRUE(job.enable_floppyio);
  EXPECT_TRUE(job.enable_remotedesktop);
  EXPECT_TRUE(job.enable_vorm);
  EXPECT_TRUE(job.enable_graphics_support);
  EXPECT_TRUE(job.enable_vm_savestate_usage);
  EXPECT_FALSE(job.disable_automatic_checkpoints);
  EXPECT_EQ(job.job_duration, 86400);
  EXPECT_EQ(job.fraction_done_filename, "progress_&_done.txt");
  EXPECT_EQ(job.pf_guest_port, 80);
  EXPECT_EQ(job.pf_host_port, 0);
  EXPECT_EQ(job.minimum_checkpoint_interval, 1200);

  struct {
    int host, guest;
    bool remote;
  } rules[] = {{8080, 80, false}, {8081, 81, false}, {8082, 82, false}, {2222, 22, true}};
  // Stops the test on a wrong count, since the loop below indexes four rules. Rules are appended
  // in file order, so they can be compared by position.
  ASSERT_EQ(job.port_forwards.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(job.port_forwards[i].host_port, rules[i].host) << i;
    EXPECT_EQ(job.port_forwards[i].guest_port, rules[i].guest) << i;
    EXPECT_EQ(job.port_forwards[i].is_remote, rules[i].remote) << i;
    // The count is used up by the expansion: add_port_forwards() sets nports to 0 in the rule
    // before storing copies of it.
    EXPECT_EQ(job.port_forwards[i].nports, 0) << i;
  }
  EXPECT_EQ(job.copy_to_shared, (V{"input.dat", "params.txt", "init.sh"}));
  EXPECT_EQ(job.trickle_trigger_files, (V{"trickle_a.xml", "trickle_b.xml"}));
  ASSERT_EQ(job.intermediate_upload_files.size(), 2u);
  EXPECT_EQ(job.intermediate_upload_files[0].file_name, "result_part1.tgz");
  EXPECT_EQ(job.intermediate_upload_files[1].file_name, "result_part2.tgz");
  EXPECT_FALSE(job.intermediate_upload_files[1].requested);
  EXPECT_FALSE(job.intermediate_upload_files[1].finished);
  // A repeated text element overwrites its field, whereas copy_to_shared, trickle_trigger_file and
  // intermediate_upload_file add an entry each time.
  EXPECT_EQ(job.completion_trigger_file, "job_done") << "the later element wins";
  EXPECT_EQ(job.temporary_exit_trigger_file, "come_back_later");

  // clear() restores the defaults.
  job.clear();
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_TRUE(job.port_forwards.empty());
  EXPECT_TRUE(job.intermediate_upload_files.empty());
  EXPECT_TRUE(job.completion_trigger_file.empty());
  EXPECT_FALSE(job.enable_network);
}

// An nports of 0 or 1 gives one rule, a negative one gives none, and a missing port is logged but
// the rule is stored with 0 in its place. For start ports 65534 and 22 the higher one counts:
// 65535 - 65534 + 1 leaves room for 2 rules, whatever nports says.
TEST(VboxJob, PortForwardExpansion) {
  struct {
    const char* inner;
    std::vector<std::pair<int, int>> rules;
    V log;
  } cases[] = {
      {"<host_port>8080</host_port><guest_port>80</guest_port><nports>3</nports>",
       {{8080, 80}, {8081, 81}, {8082, 82}}, V{}},
      {"<host_port>8080</host_port><guest_port>80</guest_port><nports>1</nports>",
       {{8080, 80}}, V{}},
      {"<host_port>8080</host_port><guest_port>80</guest_port><nports>0</nports>",
       {{8080, 80}}, V{}},
      {"<host_port>8080</host_port><guest_port>80</guest_port><nports>-2</nports>", {}, V{}},
      {"<guest_port>80</guest_port><host_port>8080</host_port>", {{8080, 80}}, V{}},
      {"<host_port>8080</host_port>", {{8080, 0}},
       V{"VBOX_PORT_FORWARD::parse(): unspecified guest port"}},
      {"<guest_port>80</guest_port><nports>2</nports>", {{0, 80}, {1, 81}},
       V{"VBOX_PORT_FORWARD::parse(): unspecified host port"}},
      {"<host_port>1</host_port><guest_port>2</guest_port><proto>udp</proto>", {{1, 2}},
       V{"VBOX_PORT_FORWARD::parse(): unknown element <proto> skipped"}},
      {"<host_port>1</host_port><guest_port>2</guest_port><nport>3</nport>", {{1, 2}},
       V{"VBOX_PORT_FORWARD::parse(): unknown element <nport> skipped (did you mean <nports>?)"}},
      // A typing error cannot produce rules beyond the port range.
      {"<host_port>65534</host_port><guest_port>22</guest_port><nports>2000000000</nports>",
       {{65534, 22}, {65535, 23}}, V{}},
  };
  // Nor can negative start ports, which never reach the top of the range: 65535 rules are
  // asked for, more than the limit, and the job is refused.
  {
    // Here the room is 65535 + 2000000000 + 1, more than the nports of 2000000000, so it cuts
    // nothing. The separate cap at MAX_TCP_PORT brings the count to 65535, and the loop stops
    // storing at 100.
    VBOX_JOB job;
    V log;
    ASSERT_EQ(parse_text("<vbox_job><port_forward><host_port>-2000000000</host_port>"
                         "<guest_port>-2000000000</guest_port><nports>2000000000</nports>"
                         "</port_forward></vbox_job>",
                         job, &log),
              ERR_XML_PARSE);
    EXPECT_EQ(log, V{"ERROR: vbox_job.xml asks for 65535 port-forward rules; at most 100 are "
                     "allowed."});
    EXPECT_EQ(job.port_forwards.size(), 100u);
  }
  for (const auto& c : cases) {
    VBOX_JOB job;
    V log;
    // The result is 0 also for the rows with a missing port, because VBOX_JOB::parse() ignores
    // what VBOX_PORT_FORWARD::parse() returns.
    ASSERT_EQ(parse_text(std::string("<vbox_job><port_forward>") + c.inner +
                             "</port_forward></vbox_job>",
                         job, &log),
              0)
        << c.inner;
    EXPECT_EQ(log, c.log) << c.inner;
    std::vector<std::pair<int, int>> got;
    for (const auto& pf : job.port_forwards) {
      got.push_back({pf.host_port, pf.guest_port});
      EXPECT_EQ(pf.nports, 0);
    }
    EXPECT_EQ(got, c.rules) << c.inner;
  }
}

TEST(VboxJob, UnexpectedItemsAreLoggedNotFatal) {
  VBOX_JOB job;
  V log;
  ASSERT_EQ(parse_text("<vbox_job>\n  stray\n  <color>blue</color>\n  <enable_vorm/>\n"
                       "  <memory_size_mb>lots</memory_size_mb>\n  <job_duration>60</job_duration>\n"
                       "</vbox_job>\n",
                       job, &log),
            0);
  // The content and end tag of color are silent because note() keeps the element in open_ until it
  // is closed. The rejected number is reported by the branch for plain text, which puts nothing in
  // open_, so its end tag gives a line of its own.
  EXPECT_EQ(log, (V{"VBOX_JOB::parse(): unexpected text stray",
                    "VBOX_JOB::parse(): unknown element <color> skipped",
                    "VBOX_JOB::parse(): unexpected text memory_size_mb",
                    "VBOX_JOB::parse(): unexpected text /memory_size_mb"}));
  EXPECT_TRUE(job.enable_vorm);
  EXPECT_EQ(job.memory_size_mb, 0);
  EXPECT_EQ(job.job_duration, 60);
}

TEST(VboxJob, AnUnknownElementGivesOneLineWithTheNearestName) {
  struct {
    const char* element;
    const char* line;
  } cases[] = {
      {"<memory_sise_mb>512</memory_sise_mb>",
       "VBOX_JOB::parse(): unknown element <memory_sise_mb> skipped (did you mean "
       "<memory_size_mb>?)"},
      {"<enable_netwrok/>",
       "VBOX_JOB::parse(): unknown element <enable_netwrok> skipped (did you mean "
       "<enable_network>?)"},
      {"<trickle_trigger_files>t</trickle_trigger_files>",
       "VBOX_JOB::parse(): unknown element <trickle_trigger_files> skipped (did you mean "
       "<trickle_trigger_file>?)"},
      {"<colour>blue</colour>", "VBOX_JOB::parse(): unknown element <colour> skipped"},
  };
  for (const auto& c : cases) {
    VBOX_JOB job;
    V log;
    ASSERT_EQ(parse_text(std::string("<vbox_job>\n  ") + c.element +
                             "\n  <memory_size_mb>256</memory_size_mb>\n</vbox_job>\n",
                         job, &log),
              0);
    // One line per case: the content and end tag of the unknown element add none. An empty element
    // such as "<enable_netwrok/>" loses its slash before the name lookup and is not kept in open_,
    // as no end tag will follow.
    EXPECT_EQ(log, V{c.line}) << c.element;
    EXPECT_EQ(job.memory_size_mb, 256);  // the rest is read as before
  }
}

// Values and files that are the admin's mistakes: a known element whose value cannot be read
// is not called unknown, many stray elements are logged up to a bound, and a duration below
// 0 is no duration (it would end every task as used up).
TEST(VboxJob, UnreadableValuesManyStrayElementsAndANegativeDuration) {
  {
    VBOX_JOB job;
    V log;
    // 307200 characters are more than the string reader takes, so the element reaches note() under
    // a known name. The nearest name then equals the name itself, which selects the message about
    // the value instead of a hint.
    int rc = parse_text("<vbox_job>\n<os_name>" + std::string(300 * 1024, 'x') +
                            "</os_name>\n</vbox_job>\n",
                        job, &log);
    // The number is ERR_XML_PARSE: the loop ends without having met the end tag of the root.
    EXPECT_EQ(rc, -112);  // the reader cannot go on past it: malformed, as before
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "VBOX_JOB::parse(): the value of <os_name> cannot be read; the element "
                      "is skipped");
    for (const std::string& l : log) EXPECT_EQ(l.find("did you mean"), std::string::npos) << l;
  }
  {
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "<colour>blue</colour>\n";
    VBOX_JOB job;
    V log;
    ASSERT_EQ(parse_text("<vbox_job>\n" + body + "<job_duration>60</job_duration>\n</vbox_job>\n",
                         job, &log),
              0);
    // Each element passes through note() three times, but just its start tag asks may_log(). The
    // first 100 elements give a line each, the next one gives the closing notice, and the other
    // 99899 give nothing.
    ASSERT_EQ(log.size(), static_cast<size_t>(UNKNOWN_ELEMENTS::MAX_LOGGED + 1));
    EXPECT_EQ(log.back(), "VBOX_JOB::parse(): more than 100 unknown elements or stray texts; the "
                          "rest are not logged");
    // The limit is on logging alone; elements after it are still read.
    EXPECT_EQ(job.job_duration, 60);
  }
  // Both fail the test job_duration >= 0: -1 by its value, nan because every ordered comparison
  // with it is false. A check written as "below 0" would let nan through.
  for (const char* duration : {"-1", "nan"}) {
    VBOX_JOB job;
    V log;
    ASSERT_EQ(parse_text(std::string("<vbox_job>\n<job_duration>") + duration +
                             "</job_duration>\n</vbox_job>\n",
                         job, &log),
              0);
    EXPECT_EQ(job.job_duration, 0) << duration;
    ASSERT_EQ(log.size(), 1u) << duration;
    // The value is printed with %f, so -1 appears as -1.000000; the search covers the fixed text
    // on both sides of it.
    EXPECT_NE(log[0].find("WARNING: vbox_job.xml: job_duration '"), std::string::npos);
    EXPECT_NE(log[0].find("' is not a number of seconds of at least 0; the job has no duration."),
              std::string::npos);
  }
}

TEST(VboxJob, PortForwardRulesHaveATotalLimit) {
  struct {
    // With both start ports at 1 the room is 65535 - 1 + 1 = 65535, so none of these counts is cut
    // and the number asked for is elements times nports, where an nports of 0 counts as 1.
    int elements, nports;
    int rc;
    long long asked;
  } cases[] = {
      {1, 100, 0, 100},           // exactly the limit
      {100, 0, 0, 100},           // as single rules
      {1, 101, ERR_XML_PARSE, 101},
      {1, 65535, ERR_XML_PARSE, 65535},
      // Repeating the element: what is asked is counted, no more than the limit is stored.
      {3000, 65535, ERR_XML_PARSE, 3000LL * 65535},
  };
  for (const auto& c : cases) {
    std::string body = "<vbox_job>\n";
    for (int i = 0; i < c.elements; ++i) {
      body += "<port_forward><host_port>1</host_port><guest_port>1</guest_port><nports>" +
              std::to_string(c.nports) + "</nports></port_forward>\n";
    }
    body += "</vbox_job>\n";
    VBOX_JOB job;
    V log;
    EXPECT_EQ(parse_text(body, job, &log), c.rc) << c.elements << "x" << c.nports;
    EXPECT_EQ(job.port_forward_rules_asked, c.asked);
    // Storing stops at the limit while counting goes on: the last row asks for 196605000 rules and
    // keeps 100.
    EXPECT_LE(job.port_forwards.size(), static_cast<size_t>(MAX_PORT_FORWARD_RULES));
    if (c.rc) {
      // The total is judged once, at the end tag of the root, so 3000 elements over the limit
      // still give a single line.
      EXPECT_EQ(log, V{"ERROR: vbox_job.xml asks for " + std::to_string(c.asked) +
                       " port-forward rules; at most 100 are allowed."});
    } else {
      EXPECT_EQ(log, V{});
    }
  }
}

TEST(VboxJob, Errors) {
  {
    TEST_DIR d(TEST_DIR::ENTER);
    VBOX_JOB job;
    LOG_SINK log_sink;
    EXPECT_EQ(job.parse(), ERR_FOPEN);
    EXPECT_EQ(messages(log_sink.text()),
              (V{"VBOX_JOB::parse(): can't open job file vbox_job.xml"}));
  }
  {
    // A soft link whose target is missing names the target.
    TEST_DIR d(TEST_DIR::ENTER);
    // The message shows the path after the link was followed, which is the file an admin has to
    // look for.
    d.write("vbox_job.xml", "<soft_link>../app/missing_job.xml</soft_link>\n");
    VBOX_JOB job;
    LOG_SINK log_sink;
    EXPECT_EQ(job.parse(), ERR_FOPEN);
    EXPECT_EQ(messages(log_sink.text()),
              (V{"VBOX_JOB::parse(): can't open job file ../app/missing_job.xml"}));
  }
  // Another root and an empty file fail in expect_root(); the other two run out of input. In the
  // last one the input ends inside the rule, so the inner parse() stops first and the outer loop
  // then finds no further item either.
  struct {
    const char* content;
    int rc;
  } cases[] = {
      {"<vbox_jobs></vbox_jobs>", ERR_XML_PARSE},
      {"", ERR_XML_PARSE},
      {"<vbox_job><os_name>Linux</os_name>", ERR_XML_PARSE},
      {"<vbox_job><port_forward><host_port>1</host_port>", ERR_XML_PARSE},
  };
  for (const auto& c : cases) {
    VBOX_JOB job;
    EXPECT_EQ(parse_text(c.content, job), c.rc) << c.content;
  }
  // What was read before the end stays.
  VBOX_JOB job;
  // A failed parse() does not roll back, so a caller must go by the return code and not by the
  // fields.
  EXPECT_EQ(parse_text("<vbox_job><os_name>Linux</os_name>", job), ERR_XML_PARSE);
  EXPECT_EQ(job.os_name, "Linux");
}
