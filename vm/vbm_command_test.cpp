/*
 * Checks, by tables of cases, what a VBM_COMMAND says about itself: the line it shows, the
 * argument vector it hands on, and its kind, expected output and interruptibility. The deadlines
 * in seconds are checked too, both the built-in ones and those taken from the environment. The
 * commands are built and questioned here, not run. The last test changes the process environment,
 * so it has to clear its variable before it ends.
 */
#include "vm/vbm_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ---- command forms -------------------------------------------------------------------------

TEST(VbmCommand, TheLineIsRenderedFromTheArgumentVectorAsBuilt) {
  // The line and the vector are compared separately because the line cannot be turned back into
  // arguments. Quotes inside a value are not escaped and arg() adds none, so "c d" reads as two
  // words in the line but is one element of the vector.
  struct Case {
    const char* what;
    // A function instead of a finished command: each row has its own chain of calls, run when the
    // loop reaches that row.
    std::function<VBM_COMMAND()> build;
    std::string line;
    // Without the program name and "-q", which the loop puts in front of every row.
    std::vector<std::string> args;
  } cases[] = {
      {"a name in quotes, a blank at the end",
       [] {
         // The closing blank belongs to the line only. The vector still ends with
         // "--machinereadable", with no empty argument after it.
         return VBM_COMMAND("showvminfo")
             .quoted("cirro_0a1b")
             .words("--machinereadable")
             .blank_at_end();
       },
       "VBoxManage -q showvminfo \"cirro_0a1b\" --machinereadable ",
       {"showvminfo", "cirro_0a1b", "--machinereadable"}},
      {"an empty quoted value, a path with a blank",
       [] {
         // The empty value must keep its place in the vector. If it were dropped, "--medium" would
         // follow "--setuuid" directly and be taken for its value.
         return VBM_COMMAND("storageattach")
             .quoted("vm")
             .words("--setuuid")
             .quoted("")
             .words("--medium")
             .quoted("/slot dir/vm_image.vdi")
             .blank_at_end();
       },
       "VBoxManage -q storageattach \"vm\" --setuuid \"\" --medium \"/slot dir/vm_image.vdi\" ",
       {"storageattach", "vm", "--setuuid", "", "--medium", "/slot dir/vm_image.vdi"}},
      {"no blank at the end, an argument shown as it is",
       [] { return VBM_COMMAND("snapshot").quoted("vm").words("take").arg("cirro_1234"); },
       "VBoxManage -q snapshot \"vm\" take cirro_1234",
       {"snapshot", "vm", "take", "cirro_1234"}},
      {"fixed words split at blanks, a number",
       [] { return VBM_COMMAND(" sharedfolder  add ").quoted("vm").words("--name").arg(7); },
       "VBoxManage -q sharedfolder add \"vm\" --name 7",
       {"sharedfolder", "add", "vm", "--name", "7"}},
      {"hostile values stay one argument each, unchanged",
       [] {
         // The value holds blanks, quotes and shell characters. It must reach the vector as one
         // element, byte for byte, and the line shows it without any escaping.
         return VBM_COMMAND("modifyvm")
             .quoted("vm")
             .words("--description")
             .quoted("a \"b\" $(touch x) `id` ;rm -rf /")
             .arg("c d")
             .blank_at_end();
       },
       "VBoxManage -q modifyvm \"vm\" --description \"a \"b\" $(touch x) `id` ;rm -rf /\" c d ",
       {"modifyvm", "vm", "--description", "a \"b\" $(touch x) `id` ;rm -rf /", "c d"}},
      {"an empty value is an argument too, so the next option is never taken for it",
       [] {
         // An empty arg() leaves two blanks in a row in the line, but a real empty element in the
         // vector. The fixed words "--acpi on" become two elements.
         return VBM_COMMAND("modifyvm").quoted("vm").words("--cpus").arg("").words("--acpi on");
       },
       "VBoxManage -q modifyvm \"vm\" --cpus  --acpi on",
       {"modifyvm", "vm", "--cpus", "", "--acpi", "on"}},
      {"settings appended, the end of the last one kept",
       [] {
         // The appended parts are commands themselves, yet their own "VBoxManage -q" must not
         // appear a second time. The blank that ends the first part serves as the one separator
         // before "--bridgeadapter1", and the blank of the last part stays at the end.
         return VBM_COMMAND("modifyvm")
             .quoted("vm")
             .append(VBM_COMMAND("--memory").arg(256).blank_at_end())
             .append(VBM_COMMAND("--bridgeadapter1").quoted("eth 0").blank_at_end());
       },
       "VBoxManage -q modifyvm \"vm\" --memory 256 --bridgeadapter1 \"eth 0\" ",
       {"modifyvm", "vm", "--memory", "256", "--bridgeadapter1", "eth 0"}},
      {"no arguments", [] { return VBM_COMMAND("--version").blank_at_end(); },
       "VBoxManage -q --version ", {"--version"}},
  };
  for (const Case& c : cases) {
    VBM_COMMAND command = c.build();
    EXPECT_EQ(command.command_line(), c.line) << c.what;
    std::vector<std::string> expected = {"VBoxManage", "-q"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(command.arguments(), expected) << c.what;
  }
}

// The first word alone does not settle the kind: "snapshot vm list" is a QUERY and "snapshot vm
// take" is LONG, just as "controlvm vm pause" is CONFIGURATION and "controlvm vm savestate" is
// LONG. Expected output does not follow from the kind either, since some lists may rightly be
// empty.
TEST(VbmCommand, KindAndExpectedOutputComeFromTheSubcommand) {
  struct Case {
    const char* line;  // fixed words after "VBoxManage -q "
    VBM_KIND kind;
    bool expects_output;
  } cases[] = {
      {"--version", VBM_KIND::QUERY, true},
      {"list hostinfo", VBM_KIND::QUERY, true},
      {"list systemproperties", VBM_KIND::QUERY, true},
      {"list extpacks", VBM_KIND::QUERY, true},
      {"list bridgedifs", VBM_KIND::QUERY, false},  // a host may have none
      {"list runningvms", VBM_KIND::QUERY, false},
      {"showvminfo vm --machinereadable", VBM_KIND::QUERY, true},
      {"showhdinfo /s/vm_image.vdi", VBM_KIND::QUERY, true},
      {"debugvm vm statistics --pattern /Devices/*/ReceiveBytes", VBM_KIND::QUERY, true},
      {"snapshot vm list", VBM_KIND::QUERY, true},
      {"snapshot vm take cirro_12", VBM_KIND::LONG, false},
      {"snapshot vm delete uuid", VBM_KIND::LONG, false},
      {"snapshot vm restorecurrent", VBM_KIND::LONG, true},  // says what it restores
      {"startvm vm --type headless", VBM_KIND::LONG, false},
      {"controlvm vm savestate", VBM_KIND::LONG, false},
      {"controlvm vm poweroff", VBM_KIND::LONG, false},
      {"controlvm vm pause", VBM_KIND::CONFIGURATION, false},
      {"controlvm vm cpuexecutioncap 50", VBM_KIND::CONFIGURATION, false},
      {"modifyvm vm --memory 256", VBM_KIND::CONFIGURATION, false},
      {"unregistervm vm --delete", VBM_KIND::CONFIGURATION, false},
      {"closemedium disk /s/vm_image.vdi", VBM_KIND::CONFIGURATION, false},
  };
  for (const Case& c : cases) {
    // The constructor splits its text at blanks, so a whole row becomes a complete command without
    // further calls.
    VBM_COMMAND command(c.line);
    EXPECT_EQ(command.kind(), c.kind) << c.line;
    EXPECT_EQ(command.expects_output(), c.expects_output) << c.line;
  }
  // What the client's stop may cut short: the queries, the pause and the resume.
  for (const Case& c : cases) {
    std::string line = c.line;
    // Pause is of kind CONFIGURATION but may still be cut short, so interruptibility cannot be
    // derived from kind() alone.
    bool pause_or_resume = line.find("controlvm") == 0 &&
                           (line.find(" pause") != std::string::npos ||
                            line.find(" resume") != std::string::npos);
    EXPECT_EQ(VBM_COMMAND(c.line).interruptible(), c.kind == VBM_KIND::QUERY || pause_or_resume)
        << c.line;
  }
  // The table has no resume row, so resume is checked here, next to savestate, which shares its
  // first word but must run to its end.
  EXPECT_TRUE(VBM_COMMAND("controlvm vm resume").interruptible());
  EXPECT_FALSE(VBM_COMMAND("controlvm vm savestate").interruptible());
  VBM_DEADLINES d;
  // Seconds, as built in; a default VBM_DEADLINES does not look at the environment.
  EXPECT_EQ(d.for_kind(VBM_KIND::QUERY), 90);
  EXPECT_EQ(d.for_kind(VBM_KIND::CONFIGURATION), 300);
  EXPECT_EQ(d.for_kind(VBM_KIND::LONG), 1800);
}

TEST(VbmDeadlines, TheEnvironmentCanReplaceThemForTests) {
  // The three numbers stand in the order query, configuration, long operation. Each place is
  // judged alone: "0.5" replaces the first and leaves 300 and 1800, and in "x,-1,7" the two
  // rejected entries do not keep the 7 from counting.
  struct Case {
    const char* text;  // null: unset
    double query, configuration, long_operation;
  } cases[] = {
      {nullptr, 90, 300, 1800},
      {"2,3,4", 2, 3, 4},
      {"0.5", 0.5, 300, 1800},
      {"x,-1,7", 90, 300, 7},  // what is not a positive number keeps the built-in value
  };
  for (const Case& c : cases) {
    if (c.text) {
      setenv("KELDRUN_VBM_DEADLINES", c.text, 1);
    } else {
      unsetenv("KELDRUN_VBM_DEADLINES");
    }
    // Read anew on each call; a value remembered from the first row would fail the later ones.
    VBM_DEADLINES d = vbm_deadlines_from_environment();
    EXPECT_EQ(d.query, c.query) << (c.text ? c.text : "unset");
    EXPECT_EQ(d.configuration, c.configuration);
    EXPECT_EQ(d.long_operation, c.long_operation);
  }
  // Later tests in the same process would otherwise inherit the last row's deadlines.
  unsetenv("KELDRUN_VBM_DEADLINES");
}

}  // namespace
