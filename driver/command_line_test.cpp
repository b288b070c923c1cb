#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

KELDRUN_OPTIONS scan(std::vector<std::string> args) {
  args.insert(args.begin(), "keldrun");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // No terminating null: the scan must never look past argv[argc - 1].
  KELDRUN_OPTIONS o;
  parse_command_line((int)argv.size(), argv.data(), o);
  return o;
}

}  // namespace

TEST(CommandLine, OptionsValuesAndOddities) {
  struct {
    std::vector<std::string> args;
    double trickle, nthreads, memory;
    int image;
    bool register_only;
  } cases[] = {
      {{}, 0, 0, 0, 0, false},
      {{"--trickle", "3600.5"}, 3600.5, 0, 0, 0, false},
      {{"--nthreads", "4", "--memory_size_mb", "2048"}, 0, 4, 2048, 0, false},
      {{"--vmimage", "7", "--register_only"}, 0, 0, 0, 7, true},
      {{"--register_only", "--vmimage", "2.9"}, 0, 0, 0, 2, true},
      // Unknown and inexact arguments are ignored.
      {{"--verbose", "-trickle", "5", "--nthreads=3", "--NTHREADS", "3"}, 0, 0, 0, 0, false},
      // A value that does not convert gives 0; the last one given wins.
      {{"--nthreads", "many", "--trickle", "1", "--trickle", "2"}, 2, 0, 0, 0, false},
      // An option that needs a value but comes last is ignored.
      {{"--nthreads", "2", "--trickle"}, 0, 2, 0, 0, false},
      {{"--vmimage"}, 0, 0, 0, 0, false},
      // The value is consumed: "--register_only" as a value is not an option at the next step,
      // but the later comparisons of the same step still see it.
      {{"--memory_size_mb", "--register_only"}, 0, 0, 0, 0, true},
      {{"--vmimage", "--trickle", "9"}, 0, 0, 0, 0, false},
      {{"--trickle", "--vmimage", "3"}, 0, 0, 0, 3, false},
  };
  for (const auto& c : cases) {
    std::string where;
    for (const auto& a : c.args) where += a + " ";
    KELDRUN_OPTIONS o = scan(c.args);
    EXPECT_EQ(o.trickle_interval, c.trickle) << where;
    EXPECT_EQ(o.nthreads, c.nthreads) << where;
    EXPECT_EQ(o.memory_size_mb, c.memory) << where;
    EXPECT_EQ(o.image_number, c.image) << where;
    EXPECT_EQ(o.register_only, c.register_only) << where;
  }
}

TEST(CommandLine, OnlyTheVersionOptionAloneAsksForTheVersion) {
  struct {
    std::vector<std::string> args;
    bool asks;
  } cases[] = {
      {{"--version"}, true},
      {{}, false},
      // A client that passes it among the task's options still gets a task run.
      {{"--version", "--nthreads", "2"}, false},
      {{"--register_only", "--version"}, false},
      {{"-version"}, false},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), "keldrun");
    std::vector<char*> argv;
    for (std::string& a : c.args) argv.push_back(&a[0]);
    EXPECT_EQ(asks_for_version((int)argv.size(), argv.data()), c.asks) << c.args.size();
  }
}
