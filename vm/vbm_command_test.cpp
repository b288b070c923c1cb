#include "vm/vbm_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ---- command forms -------------------------------------------------------------------------

TEST(VbmCommand, LineAndArgumentVectorComeFromTheSamePieces) {
  struct Case {
    const char* what;
    std::function<VBM_COMMAND()> build;
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"names in quotes",
       [] {
         return VBM_COMMAND("showvminfo \"").value("cirro_0a1b").text("\" ").text(
             "--machinereadable ");
       },
       "VBoxManage -q showvminfo \"cirro_0a1b\" --machinereadable ",
       {"showvminfo", "cirro_0a1b", "--machinereadable"}},
      {"empty quoted option value and path pieces",
       [] {
         return VBM_COMMAND("storageattach \"")
             .value("vm")
             .text("\" --setuuid \"\" --medium \"")
             .value("/slot dir")
             .text("/")
             .value("vm_image.vdi")
             .text("\" ");
       },
       "VBoxManage -q storageattach \"vm\" --setuuid \"\" --medium \"/slot dir/vm_image.vdi\" ",
       {"storageattach", "vm", "--setuuid", "", "--medium", "/slot dir/vm_image.vdi"}},
      {"literal text after a value inside the quotes",
       [] {
         return VBM_COMMAND("sharedfolder add \"")
             .value("vm")
             .text("\" --name \"shared\" --hostpath \"")
             .value("/s")
             .text("/shared\"");
       },
       "VBoxManage -q sharedfolder add \"vm\" --name \"shared\" --hostpath \"/s/shared\"",
       {"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", "/s/shared"}},
      {"blanks inside literal quotes, glob characters",
       [] {
         return VBM_COMMAND("debugvm \"")
             .value("vm")
             .text("\" statistics --pattern \"/Devices/*/TransmitBytes\" ");
       },
       "VBoxManage -q debugvm \"vm\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
       {"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}},
      {"unquoted number glued to literal text",
       [] { return VBM_COMMAND("snapshot \"").value("vm").text("\" take cirro_").value(1234); },
       "VBoxManage -q snapshot \"vm\" take cirro_1234",
       {"snapshot", "vm", "take", "cirro_1234"}},
      {"hostile value stays one argument, unchanged",
       [] {
         return VBM_COMMAND("modifyvm \"")
             .value("vm")
             .text("\" --description \"")
             .value("a \"b\" $(touch x) `id` ;rm -rf /")
             .text("\" ");
       },
       "VBoxManage -q modifyvm \"vm\" --description \"a \"b\" $(touch x) `id` ;rm -rf /\" ",
       {"modifyvm", "vm", "--description", "a \"b\" $(touch x) `id` ;rm -rf /"}},
      {"no arguments", [] { return VBM_COMMAND("--version "); }, "VBoxManage -q --version ",
       {"--version"}},
      {"empty value outside quotes vanishes, inside quotes it stays",
       [] {
         return VBM_COMMAND("modifyvm \"")
             .value("vm")
             .text("\" --cpus ")
             .value("")
             .text(" --description \"")
             .value("")
             .text("\" ");
       },
       "VBoxManage -q modifyvm \"vm\" --cpus  --description \"\" ",
       {"modifyvm", "vm", "--cpus", "--description", ""}},
  };
  for (const Case& c : cases) {
    VBM_COMMAND command = c.build();
    EXPECT_EQ(command.command_line(), c.line) << c.what;
    std::vector<std::string> expected = {"VBoxManage", "-q"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(command.arguments(), expected) << c.what;
  }
}

TEST(VbmCommand, KindAndExpectedOutputComeFromTheSubcommand) {
  struct Case {
    const char* line;  // literal text after "VBoxManage -q "
    VBM_KIND kind;
    bool expects_output;
  } cases[] = {
      {"--version ", VBM_KIND::QUERY, true},
      {"list hostinfo ", VBM_KIND::QUERY, true},
      {"list systemproperties", VBM_KIND::QUERY, true},
      {"list extpacks", VBM_KIND::QUERY, true},
      {"list bridgedifs", VBM_KIND::QUERY, false},  // a host may have none
      {"list runningvms", VBM_KIND::QUERY, false},
      {"showvminfo \"vm\" --machinereadable ", VBM_KIND::QUERY, true},
      {"showhdinfo \"/s/vm_image.vdi\" ", VBM_KIND::QUERY, true},
      {"debugvm \"vm\" statistics --pattern \"/Devices/*/ReceiveBytes\" ", VBM_KIND::QUERY, true},
      {"snapshot \"vm\" list ", VBM_KIND::QUERY, true},
      {"snapshot \"vm\" take cirro_12", VBM_KIND::LONG, false},
      {"snapshot \"vm\" delete \"uuid\" ", VBM_KIND::LONG, false},
      {"snapshot \"vm\" restorecurrent ", VBM_KIND::LONG, true},  // says what it restores
      {"startvm \"vm\" --type headless", VBM_KIND::LONG, false},
      {"controlvm \"vm\" savestate", VBM_KIND::LONG, false},
      {"controlvm \"vm\" poweroff", VBM_KIND::LONG, false},
      {"controlvm \"vm\" pause", VBM_KIND::CONFIGURATION, false},
      {"controlvm \"vm\" cpuexecutioncap 50 ", VBM_KIND::CONFIGURATION, false},
      {"modifyvm \"vm\" --memory 256 ", VBM_KIND::CONFIGURATION, false},
      {"unregistervm \"vm\" --delete ", VBM_KIND::CONFIGURATION, false},
      {"closemedium disk \"/s/vm_image.vdi\" ", VBM_KIND::CONFIGURATION, false},
  };
  for (const Case& c : cases) {
    VBM_COMMAND command(c.line);
    EXPECT_EQ(command.kind(), c.kind) << c.line;
    EXPECT_EQ(command.expects_output(), c.expects_output) << c.line;
  }
  // What the client's stop may cut short: the queries, the pause and the resume.
  for (const Case& c : cases) {
    std::string line = c.line;
    bool pause_or_resume = line.find("controlvm") == 0 &&
                           (line.find(" pause") != std::string::npos ||
                            line.find(" resume") != std::string::npos);
    EXPECT_EQ(VBM_COMMAND(c.line).interruptible(), c.kind == VBM_KIND::QUERY || pause_or_resume)
        << c.line;
  }
  EXPECT_TRUE(VBM_COMMAND("controlvm \"vm\" resume").interruptible());
  EXPECT_FALSE(VBM_COMMAND("controlvm \"vm\" savestate").interruptible());
  VBM_DEADLINES d;
  EXPECT_EQ(d.for_kind(VBM_KIND::QUERY), 90);
  EXPECT_EQ(d.for_kind(VBM_KIND::CONFIGURATION), 300);
  EXPECT_EQ(d.for_kind(VBM_KIND::LONG), 1800);
}

TEST(VbmDeadlines, TheEnvironmentCanReplaceThemForTests) {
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
    VBM_DEADLINES d = vbm_deadlines_from_environment();
    EXPECT_EQ(d.query, c.query) << (c.text ? c.text : "unset");
    EXPECT_EQ(d.configuration, c.configuration);
    EXPECT_EQ(d.long_operation, c.long_operation);
  }
  unsetenv("KELDRUN_VBM_DEADLINES");
}

}  // namespace
