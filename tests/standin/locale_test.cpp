// VirtualBox 7 speaks the user's language in its human-readable output; the call record keeps
// the environment of each call.
#include "sim/vbox/vbm_locale.h"

#include <gtest/gtest.h>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

// Checks which language the simulated VBoxManage answers in and what it records about each call's
// environment. The language is first tested as a plain function of the environment variables, then
// end to end by running the tool with a chosen locale and version. The version comes from a rule
// in the home's fault file, so that file has to be written before the calls it should affect. The
// last test reads back the environment record that the tool writes beside its call record.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(Locale, TheMessageLanguageFollowsGettextsOrderAndTheCLocale) {
  struct Case {
    std::vector<std::string> env;
    const char* lang;
  };
  // An empty result means English. LC_ALL goes before LC_MESSAGES, and that before LANG; the first
  // one that is not empty names the locale. LANGUAGE can then override the language, but not when
  // the locale is plain C or unset. So LANGUAGE=de gives "de" with LC_ALL=C.UTF-8 but "" with
  // LANG=C. In a list such as "de:en" the first entry decides.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"LANG=de_DE.UTF-8"}, "de"},
      {{"LANG=de_AT"}, "de"},
      {{"LANG=en_US.UTF-8"}, ""},
      {{"LANG=C.UTF-8"}, ""},
      {{"LANG=POSIX"}, ""},
      {{"LC_MESSAGES=de_DE.UTF-8", "LANG=en_US.UTF-8"}, "de"},
      {{"LC_ALL=en_US.UTF-8", "LC_MESSAGES=de_DE.UTF-8"}, ""},
      {{"LC_ALL=C", "LANG=de_DE.UTF-8"}, ""},
      {{"LC_ALL=", "LANG=de_DE.UTF-8"}, "de"},  // an empty variable does not count
      {{"LANGUAGE=de", "LANG=en_US.UTF-8"}, "de"},
      {{"LANGUAGE=de:en", "LANG=fr_FR.UTF-8"}, "de"},
      {{"LANGUAGE=en", "LANG=de_DE.UTF-8"}, ""},
      {{"LANGUAGE=de", "LANG=C"}, ""},  // the C locale ignores LANGUAGE
      {{"LANGUAGE=de"}, ""},
      {{"LANGUAGE=de", "LC_ALL=C.UTF-8"}, "de"},  // only the plain C locale ignores LANGUAGE
      {{"LC_ALL=C.UTF-8", "LANG=de_DE.UTF-8"}, ""},
      {{"LANG=fr_FR.UTF-8"}, "fr"},
  };
  for (const auto& c : cases) {
    // Collects the variables of the case for the failure message, because the table rows have no
    // names.
    std::string shown;
    for (const auto& e : c.env) shown += e + " ";
    EXPECT_EQ(message_language(c.env), c.lang) << shown;
  }
  // The lookup has to work around the variable part: the quoted name 'a b', with its space, is
  // carried over into the German sentence.
  EXPECT_EQ(translate("de", "Could not find a registered machine named 'a b'"),
            "Es konnte keine registrierte Maschine namens 'a b' gefunden werden");
  EXPECT_EQ(translate("fr", "Processor count:"), "Processor count:");  // no French texts
  // A text without a translation comes back unchanged, so a gap in the table shows as English and
  // not as an empty line.
  EXPECT_EQ(translate("de", "Some text nobody translated"), "Some text nobody translated");
}

TEST(Locale, VirtualBox7TranslatesHumanReadableTextsButNoMachineReadableKeys) {
  SimHome h;
  h.create_vm("vm");
  const auto german = locale_changes({"LANG=de_DE.UTF-8"});
  struct Case {
    std::vector<std::string> args;
    const char* english;
    const char* translated;
  };
  // These calls expect a VM that is not running, as the "pause" row shows. That is why the machine
  // is started only after the loop over the cases.
  const std::vector<Case> cases = {
      {{"list", "hostinfo"}, "\nProcessor count: ", "\nAnzahl Prozessoren: "},
      {{"list", "systemproperties"}, "API version:                     ", "API-Version:                     7_0\n"},
      {{"list", "systemproperties"}, "Minimum guest RAM size:          4 Megabytes\n",
       "Minimale RAM-Größe des Gasts:    4 MByte\n"},
      {{"list", "extpacks"}, "Extension Packs: 1\nPack no. 0:   ", "Erweiterungspakete: 1\nPaket Nr. 0:  "},
      {{"showvminfo", "nope"}, "VBoxManage: error: Could not find a registered machine named 'nope'\n",
       "VBoxManage: error: Es konnte keine registrierte Maschine namens 'nope' gefunden werden\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {{"snapshot", "vm", "list"}, "This machine does not have any snapshots\n",
       "Diese Maschine hat keine Sicherungspunkte\n"},
      {{"controlvm", "vm", "pause"}, "Machine 'vm' is not currently running\n", "Maschine 'vm' läuft derzeit nicht\n"},
  };
  // Empty rules leave the default version, which does not translate. The second round switches to
  // 7.0.10, and the same calls must then answer in German.
  for (const char* rules : {"", "version 7.0.10r158379\n"}) {
    bool seven = *rules != 0;
    h.write_home_file("vbox-sim-faults.txt", rules);
    for (const auto& c : cases) {
      ToolResult r = h.tool(c.args, german);
      // Exactly one of the two texts may appear: German without English in version 7, the reverse
      // otherwise. Both output streams are searched because some rows are errors and others normal
      // output.
      EXPECT_EQ(contains(r.all(), c.translated), seven) << c.args[0] << " " << c.args[1] << r.all();
      EXPECT_EQ(contains(r.all(), c.english), !seven) << c.args[0] << " " << c.args[1];
      // The same call in the C locale is English in every version.
      ToolResult plain = h.tool(c.args, locale_changes({"LC_ALL=C.UTF-8", "LANG=de_DE.UTF-8"}));
      EXPECT_TRUE(contains(plain.all(), c.english)) << c.args[0] << " " << c.args[1];
    }
    ToolResult start = h.tool({"startvm", "vm"}, german);
    EXPECT_EQ(start.out, seven ? "Warte auf das Einschalten der VM \"vm\"...\nVM \"vm\" wurde erfolgreich gestartet.\n"
                               : "Waiting for VM \"vm\" to power on...\nVM \"vm\" has been successfully started.\n");
    // Scripts parse this form, so its keys and values stay the same under a German locale in both
    // versions.
    ToolResult mr = h.tool({"showvminfo", "vm", "--machinereadable"}, german);
    EXPECT_TRUE(contains(mr.out, "\nVMState=\"running\"\n"));
    EXPECT_TRUE(contains(mr.out, "\nmemory=128\n"));
    ASSERT_EQ(h.tool({"controlvm", "vm", "poweroff"}).status, 0);
    // The lock outlasts the power-off for a moment. Without this wait the startvm of the next
    // round could be refused.
    h.wait_unlocked("vm");
  }
}

TEST(Locale, VirtualBox708AnswersNothingUnderTheCLocale) {
  SimHome h;
  h.create_vm("vm");
  h.write_home_file("vbox-sim-faults.txt", "version 7.0.8r156879\n");
  // Three ways to arrive at the plain C locale. The C.UTF-8 calls at the end of the test show that
  // a UTF-8 variant is enough to get answers again.
  for (const char* locale : {"LC_ALL=C", "LANG=C", "LANG=POSIX"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "systemproperties"},
                                                 std::vector<std::string>{"showvminfo", "vm", "--machinereadable"}}) {
      ToolResult r = h.tool(args, locale_changes({locale}));
      // The silent call still reports success, so a caller can notice it only by the empty output.
      EXPECT_EQ(r.status, 0) << locale;
      EXPECT_EQ(r.all(), "") << locale << " " << args[0];
    }
  }
  EXPECT_TRUE(contains(h.tool({"list", "systemproperties"}, locale_changes({"LC_ALL=C.UTF-8"})).out, "API version:"));
  EXPECT_TRUE(contains(h.tool({"showvminfo", "vm", "--machinereadable"}, locale_changes({"LC_ALL=C.UTF-8"})).out,
                       "VMState=\"poweroff\""));
}

TEST(Locale, EachCallsEnvironmentIsRecordedWithoutTheValuesOfOtherVariables) {
  SimHome h;
  h.tool({"list", "vms"}, locale_changes({"LC_ALL=C.UTF-8", "LANGUAGE=de", "VBOX_SIM_PROBE=1", "SECRET_TOKEN=abc"}));
  h.tool({"--version"}, locale_changes({"LANG=de_DE.UTF-8"}));
  std::vector<RecordedCall> calls = read_call_environments(call_environment_path(h.home()));
  ASSERT_EQ(calls.size(), 2u);
  // The helper puts "-q" in front of the arguments, and the record shows what the tool really
  // received.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-q", "list", "vms"}));
  std::string v;
  EXPECT_TRUE(calls[0].env_value("LC_ALL", v));
  EXPECT_EQ(v, "C.UTF-8");
  EXPECT_TRUE(calls[0].env_value("LANGUAGE", v));
  EXPECT_EQ(v, "de");
  EXPECT_TRUE(calls[0].env_value("VBOX_SIM_PROBE", v));
  EXPECT_EQ(v, "1");
  // Not passed by the test itself: the helper sets it to point the tool at this home.
  EXPECT_TRUE(calls[0].env_value("VBOX_USER_HOME", v));
  EXPECT_EQ(v, h.home());
  EXPECT_TRUE(calls[0].env_value("SECRET_TOKEN", v));
  EXPECT_EQ(v, "");  // present, value not written
  // Searches whole entries, so the secret may not turn up under another variable's name either.
  for (const auto& e : calls[0].env) EXPECT_FALSE(contains(e, "abc")) << e;
  // LANG was not among the changes of this call. The check holds only if the locale variables of
  // the test run itself are not passed on to the tool.
  EXPECT_FALSE(calls[0].env_value("LANG", v));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-q", "--version"}));
  EXPECT_TRUE(calls[1].env_value("LANG", v));
  EXPECT_EQ(v, "de_DE.UTF-8");
  EXPECT_FALSE(calls[1].env_value("LC_ALL", v));
  // The plain call record is unchanged: one line of arguments a call.
  EXPECT_EQ(read_call_record(call_record_path(h.home())).size(), 2u);
}

}  // namespace
}  // namespace vboxsim
