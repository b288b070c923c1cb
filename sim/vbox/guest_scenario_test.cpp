/*
 * Exercises the scenario parser through its public function alone. One test feeds a full scenario
 * and checks fields, defaults and event order; the other runs a table of bad inputs and checks the
 * return value and the line number that opens the message.
 */
#include "sim/vbox/guest_scenario.h"

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

TEST(GuestScenario, ParsesDirectivesAndSortsEventsByTime) {
  GuestScenario s;
  std::string err;
  // The doubled backslash in "done\\nsecond" reaches the parser as a backslash and an "n", so the
  // escape is resolved by the parser and not by the C++ literal.
  ASSERT_EQ(parse_guest_scenario("# a task\n"
                                 "file progress fraction_done\n"
                                 "file completion done.txt\n"
                                 "net_rate 10 20\n"
                                 "cpu_load 0.5\n"
                                 "at 20 complete 3 1 all done\\nsecond line\n"
                                 "at 3 guestlog 50% of the work\n"
                                 "at 3 progress 0.25\n"
                                 "\n"
                                 "at 0 poweroff\n",
                                 s, err),
            0)
      << err;
  EXPECT_EQ(s.progress_file, "fraction_done");
  EXPECT_EQ(s.completion_file, "done.txt");
  // The input has no line for this file, so the default must survive.
  EXPECT_EQ(s.temporary_exit_file, "temporary_exit");
  EXPECT_DOUBLE_EQ(s.tx_rate, 10);
  EXPECT_DOUBLE_EQ(s.cpu_load, 0.5);
  // Fatal on a mismatch, because the checks below index the events.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0].action, "poweroff");
  EXPECT_EQ(s.events[1].action, "guestlog");  // equal times keep file order
  EXPECT_EQ(s.events[1].text, "50% of the work");
  EXPECT_EQ(s.events[2].action, "progress");
  EXPECT_EQ(s.events[3].text, "3 1 all done\nsecond line");
  EXPECT_EQ(s.events[3].words[0], "3");
}

TEST(GuestScenario, NamesTheFirstBadLine) {
  struct Case { const char* text; const char* error_start; };
  const Case cases[] = {
      {"at x progress 1\n", "line 1:"},
      {"at 1 progress\n", "line 1:"},
      {"at 1 progress much\n", "line 1:"},
      {"\nat 1 dance\n", "line 2:"},
      {"cpu_load 2\n", "line 1:"},
      {"file other x\n", "line 1:"},
      {"at 1 net 5\n", "line 1:"},
      {"bogus\n", "line 1:"},
      {"at nan progress 1\n", "line 1:"},  // would break the time order of the events
      {"at 1 progress 0.5\nat inf crash\n", "line 2:"},
      {"net_rate -5 20\n", "line 1:"},
      {"net_rate 10 nan\n", "line 1:"},
  };
  for (const auto& c : cases) {
    GuestScenario s;
    std::string err;
    EXPECT_EQ(parse_guest_scenario(c.text, s, err), -1) << c.text;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
  }
}

}  // namespace
}  // namespace vboxsim
