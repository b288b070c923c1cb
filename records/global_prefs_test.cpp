#include "records/global_prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "records/test_reader.h"
#include "support/errors.h"
#include "support/util.h"

namespace {

// The global_preferences element of the init data fixture (two venues, day_prefs).
std::string fixture_prefs() {
  // The path is built from KELDRUN_SOURCE_DIR, so the test does not depend on the directory it is
  // run from.
  std::ifstream in(std::string(KELDRUN_SOURCE_DIR) + "/records/testdata/init_data.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  size_t start = all.find("<global_preferences>");
  size_t end = all.find("</global_preferences>");
  // EXPECT is used because the fatal ASSERT forms only work in functions that return void. If the
  // opening tag is missing, the failure is recorded here and substr then throws, as its start
  // position is past the end.
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  // The length runs from the opening tag through the last character of the closing tag, because
  // parse_override needs the closing tag to return 0.
  return all.substr(start, end + strlen("</global_preferences>") - start);
}

// The wall-clock time the parses run at.
constexpr double kNow = 1767139200;

int parse(const std::string& xml, GLOBAL_PREFS& p, const char* venue = "") {
  StringReader r(xml);
  bool found = false;
  return p.parse(r.xp, venue, found, kNow);
}

// Pairs a printable name for failure messages with a getter. The getter returns double, so a true
// flag compares as 1 and an int such as max_cpus as its value.
struct Field {
  const char* name;
  std::function<double(const GLOBAL_PREFS&)> get;
};

// The name is made from the macro argument itself, so the label and the member that is read cannot
// drift apart.
#define FIELD(f) Field{#f, [](const GLOBAL_PREFS& p) { return static_cast<double>(p.f); }}

// Covers the state a parse leaves when the XML names no preference at all: the numeric defaults
// together with the flags of reset_flags. This is why confirm_before_connecting and
// run_if_user_active are expected as 0 and network_wifi_only as 1.
TEST(GlobalPrefsParse, EmptyElementGivesDefaultsWithParseFlags) {
  struct Expect {
    Field field;
    double value;
  } expected[] = {
      {FIELD(mod_time), 0},
      {FIELD(battery_charge_min_pct), 90},
      {FIELD(battery_max_temperature), 40},
      {FIELD(confirm_before_connecting), 0},
      {FIELD(cpu_scheduling_period_minutes), 60},
      {FIELD(cpu_usage_limit), 100},
      {FIELD(daily_xfer_limit_mb), 0},
      {FIELD(daily_xfer_period_days), 0},
      {FIELD(disk_interval), 60},
      {FIELD(disk_max_used_gb), 0},
      {FIELD(disk_max_used_pct), 90},
      {FIELD(disk_min_free_gb), 0.1},
      {FIELD(dont_verify_images), 0},
      {FIELD(hangup_if_dialed), 0},
      {FIELD(idle_time_to_run), 3},
      {FIELD(leave_apps_in_memory), 0},
      {FIELD(max_bytes_sec_down), 0},
      {FIELD(max_bytes_sec_up), 0},
      {FIELD(max_cpus), 0},
      {FIELD(max_ncpus_pct), 0},
      {FIELD(network_wifi_only), 1},
      {FIELD(ram_busy_limit_fraction), 0.5},
      {FIELD(ram_idle_limit_fraction), 0.9},
      {FIELD(run_gpu_if_user_active), 0},
      {FIELD(run_if_user_active), 0},
      {FIELD(run_on_batteries), 0},
      {FIELD(suspend_cpu_usage), 25},
      {FIELD(suspend_if_no_recent_input), 0},
      {FIELD(vm_limit_fraction), 0.75},
      {FIELD(work_buf_additional_days), 0.5},
      {FIELD(work_buf_min_days), 0.1},
      {FIELD(host_specific), 0},
      {FIELD(override_file_present), 0},
  };
  GLOBAL_PREFS p;
  // The record is made dirty first, so the checks for mod_time 0 and for no override on day 2
  // prove that parse clears old content and does not merely find a new record.
  p.mod_time = 5;
  p.cpu_window.set_day(2, 1, 2);
  ASSERT_EQ(parse("<global_preferences></global_preferences>", p), 0);
  for (const Expect& e : expected) EXPECT_DOUBLE_EQ(e.field.get(p), e.value) << e.field.name;
  EXPECT_FALSE(p.cpu_window.week[2].present);

  // A fresh record has the plain defaults.
  GLOBAL_PREFS fresh;
  // These three flags have the opposite values after a parse, because the constructor runs reset
  // but not reset_flags.
  EXPECT_TRUE(fresh.confirm_before_connecting);
  EXPECT_TRUE(fresh.run_if_user_active);
  EXPECT_FALSE(fresh.network_wifi_only);
}

// Separates the two levels of resetting. A matching venue calls set_defaults in the middle of a
// parse and depends on the source name and mod_time outliving it, whereas reset must clear them.
TEST(GlobalPrefs, SetDefaultsKeepsIdentity) {
  GLOBAL_PREFS p;
  p.mod_time = 77;
  p.host_specific = true;
  copy_string_bounded(p.source_project, "proj", sizeof(p.source_project));
  // A value other than the default, so that its return to 100 shows that set_defaults really ran
  // while the other fields were kept.
  p.cpu_usage_limit = 10;
  p.set_defaults();
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100);
  EXPECT_DOUBLE_EQ(p.mod_time, 77);
  EXPECT_TRUE(p.host_specific);
  EXPECT_STREQ(p.source_project, "proj");
  p.reset();
  EXPECT_DOUBLE_EQ(p.mod_time, 0);
  EXPECT_FALSE(p.host_specific);
  EXPECT_STREQ(p.source_project, "");
}

// Runs one element per case through a full parse and checks the one field it affects. The table
// mixes three treatments: clamping to a bound (max_ncpus_pct 250 gives 100), ignoring the value so
// the default remains (cpu_usage_limit 150 gives 100), and replacing it (a busy RAM percentage of
// 0 gives the fraction 1.0).
TEST(GlobalPrefsParse, ClampsAndRejections) {
  struct Case {
    const char* element;
    Field field;
    double expected;
  } cases[] = {
      {"<cpu_usage_limit>0</cpu_usage_limit>", FIELD(cpu_usage_limit), 100},
      {"<cpu_usage_limit>150</cpu_usage_limit>", FIELD(cpu_usage_limit), 100},
      {"<cpu_usage_limit>-5</cpu_usage_limit>", FIELD(cpu_usage_limit), 100},
      {"<cpu_usage_limit>50</cpu_usage_limit>", FIELD(cpu_usage_limit), 50},
      {"<cpu_usage_limit>100</cpu_usage_limit>", FIELD(cpu_usage_limit), 100},
      {"<max_ncpus_pct>250</max_ncpus_pct>", FIELD(max_ncpus_pct), 100},
      {"<max_ncpus_pct>-3</max_ncpus_pct>", FIELD(max_ncpus_pct), 0},
      {"<max_ncpus_pct>42.5</max_ncpus_pct>", FIELD(max_ncpus_pct), 42.5},
      {"<max_cpus>-2</max_cpus>", FIELD(max_cpus), 0},
      {"<max_cpus>4</max_cpus>", FIELD(max_cpus), 4},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", FIELD(ram_busy_limit_fraction), 1.0},
      {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", FIELD(ram_busy_limit_fraction), 0.4},
      {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", FIELD(ram_idle_limit_fraction), 1.0},
      {"<ram_max_used_idle_pct>95</ram_max_used_idle_pct>", FIELD(ram_idle_limit_fraction), 0.95},
      {"<vm_max_used_pct>60</vm_max_used_pct>", FIELD(vm_limit_fraction), 0.6},
      {"<work_buf_min_days>-1</work_buf_min_days>", FIELD(work_buf_min_days), 0},
      {"<work_buf_additional_days>-1</work_buf_additional_days>",
       FIELD(work_buf_additional_days), 0},
      {"<disk_interval>-10</disk_interval>", FIELD(disk_interval), 0},
      {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
       FIELD(cpu_scheduling_period_minutes), 60},
      {"<cpu_scheduling_period_minutes>0.5</cpu_scheduling_period_minutes>",
       FIELD(cpu_scheduling_period_minutes), 0.5},
      {"<max_bytes_sec_up>-100</max_bytes_sec_up>", FIELD(max_bytes_sec_up), 0},
      {"<max_bytes_sec_down>-100</max_bytes_sec_down>", FIELD(max_bytes_sec_down), 0},
      {"<max_bytes_sec_down>250000</max_bytes_sec_down>", FIELD(max_bytes_sec_down), 250000},
      {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", FIELD(daily_xfer_limit_mb), 0},
      {"<daily_xfer_limit_mb>nan</daily_xfer_limit_mb>", FIELD(daily_xfer_limit_mb), 0},
      {"<daily_xfer_limit_mb>500</daily_xfer_limit_mb>", FIELD(daily_xfer_limit_mb), 500},
      {"<daily_xfer_period_days>-3</daily_xfer_period_days>", FIELD(daily_xfer_period_days), 0},
      {"<daily_xfer_period_days>30</daily_xfer_period_days>", FIELD(daily_xfer_period_days),
       30},
      {"<network_wifi_only>0</network_wifi_only>", FIELD(network_wifi_only), 0},
      {"<run_if_user_active/>", FIELD(run_if_user_active), 1},
      // An empty flag element keeps the flag and the parse goes on to the next element.
      {"<run_on_batteries></run_on_batteries><idle_time_to_run>9</idle_time_to_run>",
       FIELD(idle_time_to_run), 9},
      // An unknown element is skipped whole, its content included.
      {"<mystery><cpu_usage_limit>10</cpu_usage_limit></mystery>", FIELD(cpu_usage_limit), 100},
  };
  for (const Case& c : cases) {
    GLOBAL_PREFS p;
    // A parse error ends the whole table, since the field values would mean little after it; a
    // wrong value below is only recorded and the next case still runs.
    ASSERT_EQ(parse(std::string("<global_preferences>") + c.element + "</global_preferences>", p),
              0)
        << c.element;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, which suits results of a division
    // such as 40 / 100 against 0.4.
    EXPECT_DOUBLE_EQ(c.field.get(p), c.expected) << c.element;
  }
}

TEST(GlobalPrefsParse, ModTimeNeverInTheFuture) {
  GLOBAL_PREFS p;
  ASSERT_EQ(parse("<global_preferences><mod_time>9999999999</mod_time></global_preferences>", p),
            0);
  EXPECT_DOUBLE_EQ(p.mod_time, kNow);
  ASSERT_EQ(parse("<global_preferences><mod_time>1000</mod_time></global_preferences>", p), 0);
  EXPECT_DOUBLE_EQ(p.mod_time, 1000);
}

TEST(GlobalPrefsParse, FixtureWithoutVenue) {
  GLOBAL_PREFS p;
  StringReader r(fixture_prefs());
  bool found = true;
  ASSERT_EQ(p.parse(r.xp, "", found, kNow), 0);
  EXPECT_FALSE(found);
  EXPECT_STREQ(p.source_project, "https://project.example.org/vm/");
  EXPECT_DOUBLE_EQ(p.mod_time, 1766100000);
  EXPECT_DOUBLE_EQ(p.battery_charge_min_pct, 95);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_TRUE(p.leave_apps_in_memory);
  EXPECT_FALSE(p.network_wifi_only);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 80) << "the named venues are ignored";
  EXPECT_DOUBLE_EQ(p.max_ncpus_pct, 75);
  EXPECT_DOUBLE_EQ(p.vm_limit_fraction, 0.6);
  EXPECT_DOUBLE_EQ(p.ram_busy_limit_fraction, 0.4);
  EXPECT_DOUBLE_EQ(p.ram_idle_limit_fraction, 1.0);
  EXPECT_DOUBLE_EQ(p.max_bytes_sec_up, 100000);
  EXPECT_DOUBLE_EQ(p.max_bytes_sec_down, 500000);
  EXPECT_EQ(p.max_cpus, 6);
  EXPECT_EQ(p.daily_xfer_period_days, 7);
  EXPECT_DOUBLE_EQ(p.suspend_if_no_recent_input, 30) << "read after the venues";
  ASSERT_TRUE(p.cpu_window.week[1].present);
  EXPECT_DOUBLE_EQ(p.cpu_window.week[1].start_hour, 8);
  EXPECT_DOUBLE_EQ(p.cpu_window.week[1].end_hour, 17.5);
  EXPECT_FALSE(p.net_window.week[1].present);
  ASSERT_TRUE(p.net_window.week[6].present);
  EXPECT_DOUBLE_EQ(p.net_window.week[6].start_hour, 22);
  EXPECT_DOUBLE_EQ(p.net_window.week[6].end_hour, 6);
  EXPECT_FALSE(p.cpu_window.week[3].present) << "the work venue's day is not applied";
}

TEST(GlobalPrefsParse, MatchingVenueIsAppliedFromDefaults) {
  GLOBAL_PREFS p;
  StringReader r(fixture_prefs());
  bool found = false;
  ASSERT_EQ(p.parse(r.xp, "work", found, kNow), 0);
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 50);
  EXPECT_DOUBLE_EQ(p.max_ncpus_pct, 0) << "reset to the default by the venue";
  EXPECT_EQ(p.max_cpus, 0);
  EXPECT_FALSE(p.run_if_user_active) << "the venue starts from the parse flags";
  EXPECT_STREQ(p.source_project, "https://project.example.org/vm/") << "kept across the venue";
  EXPECT_FALSE(p.cpu_window.week[1].present);
  ASSERT_TRUE(p.cpu_window.week[3].present);
  EXPECT_DOUBLE_EQ(p.cpu_window.week[3].start_hour, 9);
  EXPECT_DOUBLE_EQ(p.suspend_if_no_recent_input, 0) << "the parse ends at the venue's end";

  GLOBAL_PREFS home;
  StringReader r2(fixture_prefs());
  ASSERT_EQ(home.parse(r2.xp, "home", found, kNow), 0);
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(home.cpu_usage_limit, 25);
  EXPECT_DOUBLE_EQ(home.max_ncpus_pct, 10);
}

TEST(GlobalPrefsParse, UnnamedVenueMatchesTheEmptyHostVenue) {
  for (const char* open : {"<venue>", "<venue name=\"\">"}) {
    GLOBAL_PREFS p;
    std::string xml = std::string("<global_preferences><cpu_usage_limit>70</cpu_usage_limit>") +
                      open + "<max_cpus>3</max_cpus></venue><cpu_usage_limit>20" +
                      "</cpu_usage_limit></global_preferences>";
    StringReader r(xml);
    bool found = false;
    ASSERT_EQ(p.parse(r.xp, "", found, kNow), 0) << open;
    EXPECT_TRUE(found) << open;
    EXPECT_EQ(p.max_cpus, 3) << open;
    EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100) << open;
  }
}

// Each case lists the day that should gain an override and the windows affected; -1 matches no
// index, for input that must set nothing. Equal hours, 8 to 8, are dropped by set_day although the
// day is valid. A net_start_hour of 1 without an end still counts, because the missing hour is 0
// and so differs from it.
TEST(GlobalPrefsParse, DayPrefs) {
  struct Case {
    const char* body;
    int day;
    bool cpu, net;
  } cases[] = {
      {"<day_of_week>3</day_of_week><start_hour>8</start_hour><end_hour>8</end_hour>", 3, false,
       false},
      {"<day_of_week>3</day_of_week><start_hour>8</start_hour><end_hour>17</end_hour>", 3, true,
       false},
      {"<day_of_week>0</day_of_week><net_start_hour>1</net_start_hour>", 0, false, true},
      {"<day_of_week>7</day_of_week><start_hour>8</start_hour><end_hour>17</end_hour>", -1,
       false, false},
      {"<start_hour>8</start_hour><end_hour>17</end_hour>", -1, false, false},
  };
  for (const Case& c : cases) {
    GLOBAL_PREFS p;
    // The parse succeeds even for day 7 or a missing day, since parse_pref does not pass on the
    // result of parse_day.
    ASSERT_EQ(parse(std::string("<global_preferences><day_prefs>") + c.body +
                        "</day_prefs><max_cpus>2</max_cpus></global_preferences>",
                    p),
              0)
        << c.body;
    // All seven days of both windows are checked, so an override that lands on the wrong day or in
    // the wrong window is caught too.
    for (int d = 0; d < 7; d++) {
      EXPECT_EQ(p.cpu_window.week[d].present, c.cpu && d == c.day) << c.body << " day " << d;
      EXPECT_EQ(p.net_window.week[d].present, c.net && d == c.day) << c.body << " day " << d;
    }
    // Shows that reading resumed directly after the day_prefs element, also when that element was
    // rejected.
    EXPECT_EQ(p.max_cpus, 2) << c.body;
  }
  GLOBAL_PREFS p;
  StringReader r("<day_prefs><day_of_week>9</day_of_week></day_prefs>");
  EXPECT_EQ(p.parse_day(r.xp), ERR_XML_PARSE);
}

// Compares the two ways of skipping: an unknown element directly under global_preferences is
// skipped silently, while one inside day_prefs is reported on stderr. The input holds one of each,
// "odd" and "weird".
TEST(GlobalPrefsParse, UnknownElementMessages) {
  GLOBAL_PREFS p;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(parse("<global_preferences><odd>1</odd><day_prefs><day_of_week>2</day_of_week>"
                  "<weird><x/></weird><start_hour>1</start_hour><end_hour>2</end_hour>"
                  "</day_prefs></global_preferences>",
                  p),
            0);
  // Fetching the text also ends the capture, so it is done before the checks and later output goes
  // to the real stderr again.
  std::string err = ::testing::internal::GetCapturedStderr();
  // The pattern must match the whole text, and its leading wildcard leaves room for whatever
  // prefix comes before the message.
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       ".*: Unrecognized XML tag '<weird>' in GLOBAL_PREFS::parse_day; skipping\n"));
  // The hours come after the unknown element, so the override exists only if the skip ended
  // exactly at the closing "weird" tag and did not swallow what follows.
  EXPECT_TRUE(p.cpu_window.week[2].present);
}

// The closing tag is missing, so the loop in parse_override runs out of input. The error is
// returned, but there is no rollback: a caller that gets it holds a partly filled record.
TEST(GlobalPrefsParse, CutShortKeepsWhatWasRead) {
  GLOBAL_PREFS p;
  EXPECT_EQ(parse("<global_preferences><max_cpus>5</max_cpus><cpu_usage_limit>30"
                  "</cpu_usage_limit>",
                  p),
            ERR_XML_PARSE);
  EXPECT_EQ(p.max_cpus, 5);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 30);
}

// Compares the complete text, so any change in element order, indentation or number format shows
// up here. The record comes from the constructor and not from a parse, hence 1 for
// run_if_user_active and 0 for network_wifi_only.
TEST(GlobalPrefsWrite, ExactForm) {
  GLOBAL_PREFS p;
  copy_string_bounded(p.source_project, "https://p/", sizeof(p.source_project));
  p.max_cpus = 3;
  p.cpu_window.start_hour = 1.25;
  // Has more decimals than are written for weekday hours, so 17.33 is expected, while the daily
  // start hour 1.25 appears as 1.250000.
  p.cpu_window.set_day(2, 8, 17.333);
  p.net_window.set_day(2, 22, 6);
  // Day 2 has both kinds of override and shares one element; day 5 has only network hours, so its
  // element must lack the other pair. The days in between must produce nothing.
  p.net_window.set_day(5, 1, 2);
  EXPECT_EQ(written([&](TEXT_STREAM& out) { p.write(out); }),
            "<global_preferences>\n"
            "   <source_project>https://p/</source_project>\n"
            "   <mod_time>0.000000</mod_time>\n"
            "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
            "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
            "   <run_on_batteries>0</run_on_batteries>\n"
            "   <run_if_user_active>1</run_if_user_active>\n"
            "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
            "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
            "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
            "   <start_hour>1.250000</start_hour>\n"
            "   <end_hour>0.000000</end_hour>\n"
            "   <net_start_hour>0.000000</net_start_hour>\n"
            "   <net_end_hour>0.000000</net_end_hour>\n"
            "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
            "   <confirm_before_connecting>1</confirm_before_connecting>\n"
            "   <hangup_if_dialed>0</hangup_if_dialed>\n"
            "   <dont_verify_images>0</dont_verify_images>\n"
            "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
            "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
            "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
            "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
            "   <disk_interval>60.000000</disk_interval>\n"
            "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
            "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
            "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
            "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
            "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
            "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
            "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
            "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
            "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
            "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
            "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
            "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
            "   <override_file_present>0</override_file_present>\n"
            "   <network_wifi_only>0</network_wifi_only>\n"
            "   <max_cpus>3</max_cpus>\n"
            "   <day_prefs>\n"
            "      <day_of_week>2</day_of_week>\n"
            "      <start_hour>8.00</start_hour>\n"
            "      <end_hour>17.33</end_hour>\n"
            "      <net_start_hour>22.00</net_start_hour>\n"
            "      <net_end_hour>6.00</net_end_hour>\n"
            "   </day_prefs>\n"
            "   <day_prefs>\n"
            "      <day_of_week>5</day_of_week>\n"
            "      <net_start_hour>1.00</net_start_hour>\n"
            "      <net_end_hour>2.00</net_end_hour>\n"
            "   </day_prefs>\n"
            "</global_preferences>\n");
  // With 0 the element must vanish altogether, not appear with the value 0.
  p.max_cpus = 0;
  EXPECT_EQ(written([&](TEXT_STREAM& out) { p.write(out); }).find("<max_cpus>"),
            std::string::npos);
}

}  // namespace
