// The stand-in answers in the shape of the captured VirtualBox outputs of testdata/vbox-samples.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/vbox/sim_test_support.h"

namespace vboxsim {
namespace {

/// Replaces what differs from run to run: UUIDs, source line numbers, the given names.
std::string normalize(std::string s, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& n : names)
    for (size_t p; (p = s.find(n.first)) != std::string::npos;) s.replace(p, n.first.size(), n.second);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (i + 36 <= s.size() && !normalize_uuid(s.substr(i, 36)).empty()) {
      out += "UUID";
      i += 36;
    } else if (s.compare(i, 8, "at line ") == 0) {
      out += "at line N";
      i += 8;
      while (i < s.size() && isdigit((unsigned char)s[i])) ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string strip_line_end_blanks(const std::string& s) {
  std::string out;
  for (const auto& line : split_lines(s)) {
    size_t e = line.find_last_not_of(' ');
    out += (e == std::string::npos ? "" : line.substr(0, e + 1)) + "\n";
  }
  return out;
}

/// key=value with a plain or quoted key and a number or a quoted value (\" and \\ escaped).
bool machine_readable_line(const std::string& line) {
  size_t i = 0;
  if (line.empty()) return false;
  if (line[0] == '"') {
    size_t e = line.find('"', 1);
    if (e == std::string::npos || e == 1) return false;
    i = e + 1;
  } else {
    while (i < line.size() && (isalnum((unsigned char)line[i]) || strchr("_()-", line[i]))) ++i;
    if (i == 0) return false;
  }
  if (i >= line.size() || line[i++] != '=') return false;
  std::string v = line.substr(i);
  if (v.empty()) return false;
  if (v[0] != '"') {
    size_t k = v[0] == '-' ? 1 : 0;
    if (k >= v.size()) return false;
    for (; k < v.size(); ++k)
      if (!isdigit((unsigned char)v[k])) return false;
    return true;
  }
  for (size_t k = 1; k < v.size(); ++k) {
    if (v[k] == '\\') { ++k; continue; }
    if (v[k] == '"') return k == v.size() - 1;
  }
  return false;
}

TEST(CapturedFormats, TheStandInPrintsWhatVirtualBoxPrinted) {
  SimHome h;
  h.create_vm("vm");
  struct Case {
    const char* sample;
    std::vector<std::string> args;
    bool stderr_only;
    std::vector<std::pair<std::string, std::string>> sample_names, our_names;
  };
  const std::vector<Case> cases = {
      {"list-extpacks-oracle-6.1.38.txt", {"list", "extpacks"}, false, {}, {}},
      {"snapshot-list-no-snapshots-6.0.12.txt", {"snapshot", "vm", "list"}, false, {}, {}},
      {"error-vm-not-found-showvminfo-vunknown.txt", {"showvminfo", "nope", "--machinereadable"}, true,
       {{"windows7", "NAME"}}, {{"nope", "NAME"}}},
      {"startvm-headless-success-6.0.12.txt", {"startvm", "vm", "--type", "headless"}, false,
       {{"ansible-master", "NAME"}}, {{"\"vm\"", "\"NAME\""}}},
      {"error-locked-sharedfolder-old-wording-vunknown.txt",
       {"sharedfolder", "add", "vm", "--name", "x", "--hostpath", "/tmp"}, true,
       {{"Kalabox2", "NAME"}}, {{"'vm'", "'NAME'"}}},
      {"snapshot-take-6.0.12.txt", {"snapshot", "vm", "take", "cirro_600"}, false, {}, {}},
      {"debugvm-error-not-running-fromsource.txt", {"debugvm", "other", "statistics"}, true, {},
       {{"other", "NAME"}}},
      {"controlvm-poweroff-progress-vunknown.txt", {"controlvm", "vm", "poweroff"}, false, {}, {}},
      {"controlvm-error-not-running-5.x.txt", {"controlvm", "vm", "pause"}, true,
       {{"Ubuntu_14.04-owncloud-8.2.2-1.1-201601260932", "NAME"}}, {{"'vm'", "'NAME'"}}},
      {"unregistervm-delete-7.2.20.txt", {"unregistervm", "vm", "--delete"}, false, {}, {}},
  };
  h.create_vm("other");
  for (const auto& c : cases) {
    // The power-off before it leaves the session locked for a moment.
    if (c.args[0] == "unregistervm") h.wait_unlocked("vm");
    ToolResult r = h.tool(c.args);
    std::string ours = c.stderr_only ? r.err : r.out + r.err;
    if (std::string(c.sample) == "snapshot-take-6.0.12.txt") ours = r.err + r.out;
    // That capture lost the blanks VirtualBox pads empty values with ("Edition:      ").
    if (std::string(c.sample) == "list-extpacks-oracle-6.1.38.txt") {
      EXPECT_NE(ours.find("Edition:      \nDescription:"), std::string::npos);
      ours = strip_line_end_blanks(ours);
    }
    EXPECT_EQ(normalize(ours, c.our_names), normalize(sample(c.sample), c.sample_names)) << c.sample;
  }
  // createvm: the same three lines with our name, UUID and settings file.
  ToolResult created = h.tool({"createvm", "--name", "n1", "--basefolder", h.slot(), "--register"});
  std::string expected = normalize(sample("createvm-register-vunknown.txt"),
                                   {{"nixops-60951791-596a-11eb-b0e2-cd08241dfc14-webserver", "NAME"},
                                    {"/home/myuser/VMs", "BASE"}});
  EXPECT_EQ(normalize(created.out, {{h.slot(), "BASE"}, {"n1", "NAME"}}), expected);
  // Machine-readable VM information: every line is key=value in VirtualBox's quoting.
  ToolResult info = h.tool({"showvminfo", "n1", "--machinereadable"});
  for (const auto& line : split_lines(info.out)) EXPECT_TRUE(machine_readable_line(line)) << line;
  // Values written as VirtualBox writes them: the state change time in milliseconds padded to
  // nine digits and without a zone letter, the MAC address in upper case.
  auto value_of = [](const std::string& text, const std::string& key) {
    size_t p = text.find(key + "=\"");
    if (p == std::string::npos) return std::string("missing");
    p += key.size() + 2;
    return text.substr(p, text.find('"', p) - p);
  };
  auto shape = [](std::string v) {
    for (auto& ch : v) if (isdigit((unsigned char)ch)) ch = '9';
    return v;
  };
  std::string saved = sample("showvminfo-machinereadable-saved-macos-vunknown.txt");
  EXPECT_EQ(shape(value_of(info.out, "VMStateChangeTime")), shape(value_of(saved, "VMStateChangeTime")));
  EXPECT_EQ(value_of(info.out, "VMStateChangeTime").substr(23), "000000");
  std::string mac = value_of(info.out, "macaddress1");
  EXPECT_EQ(mac.size(), 12u);
  for (char ch : mac) EXPECT_TRUE(isdigit((unsigned char)ch) || (ch >= 'A' && ch <= 'F')) << mac;
}

TEST(CapturedFormats, HostInformationHasTheCapturedLinesAndTimeShape) {
  SimHome h;
  std::string ours = h.tool({"list", "hostinfo"}).out;
  std::string theirs = sample("list-hostinfo-macos-vunknown.txt");
  // The labels in their order, each once (the per-processor pairs repeat).
  auto labels = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text)) {
      std::string label = line.substr(0, line.find(':'));
      if (label.rfind("Processor#", 0) == 0) label = "Processor#N" + label.substr(label.find(' '));
      if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
    }
    return out;
  };
  EXPECT_EQ(labels(ours), labels(theirs));
  auto time_of = [](const std::string& text) {
    std::string t = text.substr(text.find("Host time: ") + 11);
    t = t.substr(0, t.find('\n'));
    for (auto& ch : t) if (isdigit((unsigned char)ch)) ch = '9';
    return t;
  };
  EXPECT_EQ(time_of(ours), time_of(theirs));
  EXPECT_NE(ours.find("000000Z\n"), std::string::npos);
}

TEST(CapturedFormats, SystemPropertiesPadEveryLabelToOneColumn) {
  // VirtualBox pads each label to column 33, also before an empty value; keldrun trims the
  // guest additions value, but a parser that splits at the column needs the padding.
  SimHome h;
  for (bool without_iso : {false, true}) {
    if (without_iso) h.write_home_file("vbox-sim-faults.txt", "no_guest_additions\nno_extpack\n");
    ToolResult r = h.tool({"list", "systemproperties"});
    ASSERT_EQ(r.status, 0);
    for (const auto& line : split_lines(r.out)) {
      ASSERT_GE(line.size(), 33u) << line;
      size_t colon = line.find(':');
      EXPECT_LT(colon, 33u) << line;
      EXPECT_EQ(line.find_first_not_of(' ', colon + 1), line.size() > 33 ? 33u : std::string::npos)
          << line;
    }
  }
}

}  // namespace
}  // namespace vboxsim
