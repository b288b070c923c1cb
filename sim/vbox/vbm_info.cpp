// Environment and information subcommands: list, showvminfo, showhdinfo.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "sim/vbox/machine_states.h"
#include "sim/vbox/vbm_commands.h"

namespace vboxsim {

// Takes the text after the colon of the first "model name" line in /proc/cpuinfo, so "model name :
// Foo CPU" gives "Foo CPU". A matching line without a colon is passed over. "Virtual CPU" is
// returned when the file can't be opened or no line fits.
static std::string cpu_description() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      size_t p = line.find(':');
      if (p != std::string::npos) {
        // Only blanks are skipped. A line with nothing after its colon gives an empty description,
        // not the fallback below.
        size_t b = line.find_first_not_of(' ', p + 1);
        return b == std::string::npos ? "" : line.substr(b);
      }
    }
  return "Virtual CPU";
}

// Finds the line that starts with `key` and turns its kilobytes into whole megabytes: "MemTotal:
// 16384000 kB" gives 16000. The key has to include the colon, because atoll starts reading right
// behind it and would return 0 on meeting the colon itself. 4096 is the answer when no line
// matches.
static long long meminfo_mb(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return atoll(line.c_str() + strlen(key)) / 1024;
  return 4096;
}

/// "Label: value" with the label translated; `width` pads the label (0: one blank).
static void label_line(Ctx& c, const std::string& label, const std::string& value, int width = 0) {
  // Translated before it is measured, so the padding fits the text that is really printed.
  std::string l = tr(c, label);
  if (width > 0) {
    // Padding counts characters, not bytes, so that a translated label lines up too.
    size_t chars = 0;
    // In UTF-8 every byte after a character's first has the form 10xxxxxx and is not counted:
    // "Größe" is 7 bytes long but counts as 5.
    for (unsigned char ch : l) chars += (ch & 0xC0) != 0x80;
    // With width 14, "Version:" (8 characters) gets 6 blanks. A label of `width` characters or
    // more gets none, and its value follows directly.
    if (chars < (size_t)width) l += std::string((size_t)width - chars, ' ');
  } else {
    l += ' ';
  }
  fprintf(c.out, "%s%s\n", l.c_str(), value.c_str());
}

// Prints the host description from real data of this computer (processors, memory, kernel release)
// mixed with fixed answers. The "hostinfo" rule picks one variation through `mode`: no output at
// all but still success, or a warning ahead of the normal text, on standard output or standard
// error depending on the mode.
static int list_hostinfo(Ctx& c) {
  std::string mode;
  if (c.rules.find("hostinfo", mode) && mode == "empty") return EXIT_OK;
  if (mode == "kernel_warning") fputs(kernel_module_warning().c_str(), c.out);
  // A library older than the one VirtualBox was built against warns on standard error.
  if (mode == "dependency_warning")
    fputs("Warning: program compiled against libxml2 20904 using older 20903\n", c.err);
  // sysconf returns -1 when it can't tell the number. At least one processor is then assumed, so
  // that the counts stay positive and the loop below prints one entry.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  struct utsname u;
  uname(&u);
  // VirtualBox reads the host time in milliseconds and prints nine digits.
  std::string now = utc_time_text();
  // Keeps the point and three characters after it, then appends six zeros and the zone letter:
  // "05.123456Z" becomes "05.123000000Z". A text without a point, or with fewer than three
  // characters behind it, is printed as it came.
  size_t point = now.find('.');
  if (point != std::string::npos && now.size() >= point + 4)
    now = now.substr(0, point + 4) + "000000Z";
  // The same number serves for processors and for cores, so the four count lines always agree.
  std::string count = std::to_string(n), yes = tr(c, "yes");
  fprintf(c.out, "%s\n\n", tr(c, "Host Information:").c_str());
  label_line(c, "Host time:", now);
  label_line(c, "Processor online count:", count);
  label_line(c, "Processor count:", count);
  label_line(c, "Processor online core count:", count);
  label_line(c, "Processor core count:", count);
  // The label is put together in full before label_line translates it, because the German table
  // holds an entry for each whole label, such as "Processor supports PAE:".
  for (const char* feature : {"HW virtualization", "PAE", "long mode", "nested paging",
                              "unrestricted guest", "nested HW virtualization"})
    label_line(c, std::string("Processor supports ") + feature + ":", yes);
  std::string desc = cpu_description();
  // Numbered from 0. The number is part of the label, and the table pattern "Processor#%s speed:"
  // carries it over into the German text. All processors show the description of the first one
  // found.
  for (long i = 0; i < n; ++i) {
    label_line(c, "Processor#" + std::to_string(i) + " speed:", "2400 MHz");
    label_line(c, "Processor#" + std::to_string(i) + " description:", desc);
  }
  label_line(c, "Memory size:", std::to_string(meminfo_mb("MemTotal:")) + " MByte");
  label_line(c, "Memory available:", std::to_string(meminfo_mb("MemAvailable:")) + " MByte");
  label_line(c, "Operating system:", "Linux");
  label_line(c, "Operating system version:", u.release);
  return EXIT_OK;
}

// The answer is either a bare count of 0 or a count of 1 with the details of one pack. The
// "no_extpack" rule also blanks the "Remote desktop ExtPack" value in list_systemproperties, so
// the two queries tell the same story.
static int list_extpacks(Ctx& c) {
  if (c.rules.has("no_extpack")) {
    print_out_line(c, "Extension Packs: 0");
    return EXIT_OK;
  }
  print_out_line(c, "Extension Packs: 1");
  // Values start in column 15: "Pack no. 0:" has 11 characters and gets 3 blanks, "Version:" has 8
  // and gets 6.
  label_line(c, "Pack no. 0:", "Oracle VM VirtualBox Extension Pack", 14);
  label_line(c, "Version:", version_numbers(c), 14);
  label_line(c, "Revision:", "153438", 14);
  label_line(c, "Edition:", "", 14);
  label_line(c, "Description:",
             "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host Controller, Host "
             "Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.",
             14);
  label_line(c, "VRDE Module:", "VBoxVRDP", 14);
  label_line(c, "Usable:", "true", 14);
  label_line(c, "Why unusable:", "", 14);
  return EXIT_OK;
}

static std::string guest_additions_path(const Ctx& c) { return c.tool_dir + "/VBoxGuestAdditions.iso"; }

// Builds all values first and prints them in one loop, translating the labels there. Values are
// translated only where the table below calls tr or mb; words such as "on" or "all" stay English
// in every language.
static int list_systemproperties(Ctx& c) {
  std::string iso;
  if (!c.rules.has("no_guest_additions")) {
    iso = guest_additions_path(c);
    // A query that writes: if the image is not there, a file of 2048 zero bytes is put at that
    // path, so that the reported path can be opened. An existing file is left alone. Under
    // "no_guest_additions" nothing is written and the property is printed with an empty value.
    if (!file_exists(iso)) write_file_atomic(iso, std::string(2048, '\0'));
  }
  const char* home = getenv("HOME");
  // Without HOME the folder becomes "/VirtualBox VMs", directly under the root.
  std::string folder = std::string(home ? home : "") + "/VirtualBox VMs";
  // Major and minor version joined by an underscore, so version 7.0 gives "7_0".
  std::string api = std::to_string(version_major(c)) + "_" + std::to_string(version_minor(c));
  struct Line { const char* label; std::string value; };
  // Number and unit are translated as one text, because the table entry is "%s Megabytes": "4
  // Megabytes" becomes "4 MByte" in German.
  auto mb = [&](const char* n) { return tr(c, std::string(n) + " Megabytes"); };
  // The labels are the lookup keys of the German table. A label changed here but not there is
  // printed in English.
  const Line lines[] = {
      {"API version:", api},
      {"Minimum guest RAM size:", mb("4")},
      {"Maximum guest RAM size:", mb("2097152")},
      {"Minimum video RAM size:", mb("0")},
      {"Maximum video RAM size:", mb("256")},
      {"Maximum guest monitor count:", "64"},
      {"Minimum guest CPU count:", "1"},
      {"Maximum guest CPU count:", "32"},
      {"Virtual disk limit (info):", tr(c, "2199022206976 Bytes")},
      {"Maximum Serial Port count:", "4"},
      {"Maximum Parallel Port count:", "2"},
      {"Maximum Boot Position:", "4"},
      {"Maximum PIIX3 IDE Controllers:", "1"},
      {"Maximum IDE Port count:", "2"},
      {"Maximum Devices per IDE Port:", "2"},
      {"Maximum PIIX3 SATA Controllers:", "1"},
      {"Maximum SATA Port count:", "30"},
      {"Maximum Devices per SATA Port:", "1"},
      {"Maximum PIIX3 Floppy Controllers:", "1"},
      {"Maximum Floppy Port count:", "1"},
      {"Maximum Devices per Floppy Port:", "2"},
      {"Default machine folder:", folder},
      {"Raw-mode Supported:", tr(c, "no")},
      {"Exclusive HW virtualization use:", "on"},
      {"Default hard disk format:", "VDI"},
      {"VRDE auth library:", "VBoxAuth"},
      {"Webservice auth. library:", "VBoxAuth"},
      {"Remote desktop ExtPack:", c.rules.has("no_extpack") ? "" : "Oracle VM VirtualBox Extension Pack"},
      {"Log history count:", "3"},
      {"Default frontend:", ""},
      {"Default audio driver:", "ALSA"},
      {"Autostart database path:", ""},
      {"Default Guest Additions ISO:", iso},
      {"Logging Level:", "all"},
      {"Proxy Mode:", "System"},
      {"Proxy URL:", ""},
  };
  // The values start in column 34; a longer label is followed by its value at once.
  for (const auto& l : lines) {
    std::string label = tr(c, l.label);
    // Counts characters as label_line does, by leaving out UTF-8 continuation bytes, so that
    // German labels with umlauts line up.
    size_t chars = 0;
    for (unsigned char ch : label) chars += (ch & 0xC0) != 0x80;
    // "API version:" has 12 characters and gets 21 blanks. "Maximum PIIX3 Floppy Controllers:" has
    // exactly 33 and gets none, so its value touches the colon.
    if (chars < 33) label += std::string(33 - chars, ' ');
    fprintf(c.out, "%s%s\n", label.c_str(), l.value.c_str());
  }
  return EXIT_OK;
}

// Lists the network interfaces of the host except the loopback one. Name, GUID and network name
// come from the interface; address, status and medium are the same for each entry.
static int list_bridgedifs(Ctx& c) {
  if (c.rules.has("no_bridgedifs")) return EXIT_OK;
  std::vector<std::string> names;
  // If the directory can't be opened, the list stays empty and the "eth0" fallback below applies.
  if (DIR* d = opendir("/sys/class/net")) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "lo") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order. Sorting keeps the output, and the hardware addresses numbered from
  // it, the same from call to call while the interfaces don't change.
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("eth0");
  int i = 0;
  for (const auto& n : names) {
    // The "if:" prefix keeps this input apart from those used for other things, such as the "|hdd"
    // one in cmd_showhdinfo.
    std::string g = derived_uuid("if:" + n);
    // The last byte of the hardware address is the position in the sorted list: 01 for the first
    // entry, 0a for the tenth. The mask keeps it to two digits, so the 256th entry would get 00.
    fprintf(c.out,
            "Name:            %s\nGUID:            %s\nDHCP:            Disabled\n"
            "IPAddress:       0.0.0.0\nNetworkMask:     0.0.0.0\nIPV6Address:     \n"
            "IPV6NetworkMaskPrefixLength: 0\nHardwareAddress: 02:00:00:00:00:%02x\n"
            "MediumType:      Ethernet\nWireless:        No\nStatus:          Up\n"
            "VBoxNetworkName: HostInterfaceNetworking-%s\n\n",
            n.c_str(), g.c_str(), ++i & 0xff, n.c_str());
  }
  return EXIT_OK;
}

// Picks the query by its second word. The host queries have functions of their own, while machines
// and media are read from the state in `c.st`, which has to be set before this is called. A word
// that matches nothing ends in a syntax error.
int cmd_list(Ctx& c) {
  const std::string& what = c.arg(1);
  if (what == "hostinfo") return list_hostinfo(c);
  if (what == "extpacks") return list_extpacks(c);
  if (what == "systemproperties") return list_systemproperties(c);
  if (what == "bridgedifs") return list_bridgedifs(c);
  if (what == "vms" || what == "runningvms") {
    for (auto& m : c.st->machines()) {
      // Must come before the test below, which decides by the machine's state; a machine that has
      // stopped since the state was stored could otherwise still be listed as running.
      c.st->refresh_runtime(m);
      if (what == "runningvms" && !machine_is_live(m)) continue;
      fprintf(c.out, "\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
    }
    return EXIT_OK;
  }
  if (what == "hdds" || what == "dvds" || what == "floppies") {
    // The subcommand is a plural, the registry stores the singular: "hdds" selects media of type
    // "hdd".
    std::string t = what == "hdds" ? "hdd" : what == "dvds" ? "dvd" : "floppy";
    bool first = true;
    for (const auto& md : c.st->registry().media) {
      if (md.type != t) continue;
      // The blank line goes before each entry but the first, so entries are separated and none
      // trails at the end.
      if (!first) fputs("\n", c.out);
      first = false;
      // The state is worked out at the time of the query: a registered medium whose file is gone
      // is still listed, as "inaccessible".
      fprintf(c.out, "UUID:           %s\nParent UUID:    base\nState:          %s\n"
              "Type:           normal (base)\nLocation:       %s\n",
              md.uuid.c_str(), file_exists(md.location) ? "created" : "inaccessible",
              md.location.c_str());
    }
    return EXIT_OK;
  }
  return syntax_error(c, "Unknown subcommand '" + what + "'.");
}

// --- showvminfo -----------------------------------------------------------------------------

static std::string esc(const std::string& s) {
  // Escapes a value so that it stays on one line between double quotes. A quote or backslash gets
  // a backslash in front, and a line break becomes the two characters \n, so a multi-line
  // description can't be taken for further keys.
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out;
}

/// The state change time as VirtualBox shows it: milliseconds padded to nine digits and no
/// zone letter ("2021-05-08T05:28:14.321000000"); the stored time has microseconds and a "Z".
static std::string state_change_time(const std::string& stored) {
  // Cuts the fraction to three digits and pads it with zeros: "14.321987Z" becomes "14.321000000".
  // Text without a point is returned unchanged.
  size_t point = stored.find('.');
  if (point == std::string::npos) return stored;
  std::string ms = stored.substr(point + 1, 3);
  while (ms.size() < 3) ms += '0';
  // Anything but digits here means an unexpected format. "14.5Z" gives "5Z0", so the stored text
  // is returned as it is.
  for (char ch : ms)
    if (!isdigit((unsigned char)ch)) return stored;
  return stored.substr(0, point + 1) + ms + "000000";
}

// Quotes and escapes the value but prints the key as given, so keys must not need escaping.
static void mr(Ctx& c, const char* key, const std::string& v) {
  fprintf(c.out, "%s=\"%s\"\n", key, esc(v).c_str());
}
// Prints the value bare, without quotes or escaping, and is therefore only for numbers.
static void mr_num(Ctx& c, const char* key, const std::string& v) {
  fprintf(c.out, "%s=%s\n", key, v.c_str());
}

// Walks the snapshot tree depth first, starting from an empty `parent`. The root uses the bare
// keys, its children get "-1" and "-2", and the first child of "-1" gets "-1-1". The key name of
// the current snapshot is handed back in `current_node`. Snapshot UUIDs must not be empty, since
// an empty parent selects the root again and the recursion would not end.
static void snapshot_lines(Ctx& c, const Machine& m, const std::string& parent,
                           const std::string& suffix, std::string& current_node) {
  int i = 0;
  for (const auto& s : m.snapshots) {
    // Children are numbered in the order in which they are stored, because the whole list is
    // scanned at each level.
    if (s.parent != parent) continue;
    std::string sfx = parent.empty() ? suffix : suffix + "-" + std::to_string(++i);
    std::string name_key = "SnapshotName" + sfx, uuid_key = "SnapshotUUID" + sfx;
    mr(c, name_key.c_str(), s.name);
    mr(c, uuid_key.c_str(), s.uuid);
    if (!s.description.empty()) mr(c, ("SnapshotDescription" + sfx).c_str(), s.description);
    if (s.uuid == m.current_snapshot) current_node = name_key;
    snapshot_lines(c, m, s.uuid, sfx, current_node);
  }
}

// Writes the key=value form of showvminfo. Nothing here is translated, so programs can read it
// under any locale. Settings the machine never stored appear with the default given as second
// argument of prop, and many other keys have fixed values.
static void machine_readable(Ctx& c, const Machine& m) {
  const Settings& s = m.settings;
  mr(c, "name", m.name);
  mr(c, "groups", "/");
  mr(c, "ostype", s.prop("ostype"));
  mr(c, "UUID", m.uuid);
  mr(c, "CfgFile", m.settings_file);
  mr(c, "SnapFldr", m.folder() + "/Snapshots");
  mr(c, "LogFldr", m.folder() + "/Logs");
  mr(c, "hardwareuuid", m.uuid);
  mr_num(c, "memory", s.prop("memory", "128"));
  mr(c, "pagefusion", "off");
  mr_num(c, "vram", s.prop("vram", "8"));
  mr_num(c, "cpuexecutioncap", s.prop("cpuexecutioncap", "100"));
  mr(c, "hpet", s.prop("hpet", "off"));
  mr(c, "chipset", s.prop("chipset", "piix3"));
  mr(c, "firmware", s.prop("firmware", "BIOS"));
  mr_num(c, "cpus", s.prop("cpus", "1"));
  mr(c, "pae", s.prop("pae", "on"));
  mr(c, "longmode", s.prop("longmode", "on"));
  mr(c, "apic", "on");
  mr(c, "x2apic", "on");
  mr(c, "bootmenu", "messageandmenu");
  for (const char* b : {"boot1", "boot2", "boot3", "boot4"}) mr(c, b, s.prop(b, "none"));
  mr(c, "acpi", s.prop("acpi", "on"));
  mr(c, "ioapic", s.prop("ioapic", "on"));
  mr(c, "biosapic", "apic");
  mr_num(c, "biossystemtimeoffset", "0");
  mr(c, "rtcuseutc", "on");
  mr(c, "hwvirtex", s.prop("hwvirtex", "on"));
  mr(c, "nestedpaging", s.prop("nestedpaging", "on"));
  mr(c, "largepages", s.prop("largepages", "on"));
  mr(c, "vtxvpid", "on");
  mr(c, "vtxux", "on");
  mr(c, "paravirtprovider", "default");
  mr(c, "effparavirtprovider", "kvm");
  mr(c, "VMState", m.state);
  mr(c, "VMStateChangeTime", state_change_time(m.state_time));
  // The state file is reported only for the two saved states, even if a path is still stored in
  // another state.
  if ((m.state == "saved" || m.state == "aborted-saved") && !m.state_file.empty())
    mr(c, "VMStateFile", m.state_file);
  mr_num(c, "monitorcount", "1");
  mr(c, "accelerate3d", "off");
  mr(c, "accelerate2dvideo", "off");
  int ci = 0;
  // Controllers are numbered from 0 in stored order, and that number is appended to each of their
  // keys.
  for (const auto& ctl : s.controllers) {
    std::string n = std::to_string(ci++);
    mr(c, ("storagecontrollername" + n).c_str(), ctl.name);
    mr(c, ("storagecontrollertype" + n).c_str(), ctl.model);
    mr(c, ("storagecontrollerinstance" + n).c_str(), "0");
    // This is the limit of the bus, while the port count below is what this controller was set up
    // with.
    mr(c, ("storagecontrollermaxportcount" + n).c_str(),
       ctl.bus == "sata" ? "30" : ctl.bus == "floppy" ? "1" : "2");
    mr(c, ("storagecontrollerportcount" + n).c_str(), std::to_string(ctl.portcount));
    mr(c, ("storagecontrollerbootable" + n).c_str(), "on");
  }
  for (const auto& ctl : s.controllers) {
    // IDE and floppy ports take two devices, others one. An IDE controller with 2 ports thus
    // prints the slots 0-0, 0-1, 1-0 and 1-1.
    int devices = ctl.bus == "ide" || ctl.bus == "floppy" ? 2 : 1;
    for (int p = 0; p < ctl.portcount; ++p)
      for (int d = 0; d < devices; ++d) {
        // Every slot gets a line, and an empty one says "none". If two attachments name the same
        // slot, the later one is shown, as the search doesn't stop at the first.
        const Attachment* at = nullptr;
        for (const auto& a : s.attachments)
          if (a.controller == ctl.name && a.port == p && a.device == d) at = &a;
        std::string pd = std::to_string(p) + "-" + std::to_string(d);
        // Printed without mr because the key is quoted too: it contains the controller's name,
        // which is free text and may have blanks or quotes.
        fprintf(c.out, "\"%s-%s\"=\"%s\"\n", esc(ctl.name).c_str(), pd.c_str(),
                at ? esc(at->location).c_str() : "none");
        if (at)
          fprintf(c.out, "\"%s-ImageUUID-%s\"=\"%s\"\n", esc(ctl.name).c_str(), pd.c_str(),
                  at->medium.c_str());
      }
  }
  std::string nic = s.prop("nic1", "nat");
  if (nic == "nat") mr(c, "natnet1", "nat");
  // VirtualBox prints MAC addresses in upper-case hexadecimal.
  std::string mac = "080027" + m.uuid.substr(0, 6);
  // Six fixed digits and the first six of the machine's UUID: a UUID starting with "3f2a9c" gives
  // "0800273F2A9C". The address thus stays the same as long as the UUID does.
  for (auto& ch : mac) ch = (char)toupper((unsigned char)ch);
  mr(c, "macaddress1", mac);
  mr(c, "cableconnected1", s.prop("cableconnected1", "on"));
  mr(c, "nic1", nic);
  if (nic == "bridged") mr(c, "bridgeadapter1", s.prop("bridgeadapter1"));
  mr(c, "nictype1", s.prop("nictype1", "82540EM"));
  mr(c, "nicspeed1", s.prop("nicspeed1", "0"));
  mr(c, "natdnsproxy1", s.prop("natdnsproxy1", "off"));
  int fi = 0;
  // Port forwarding rules are numbered from 0 in stored order, as in "Forwarding(0)".
  for (const auto& r : s.natpf) {
    char key[64];
    snprintf(key, sizeof key, "Forwarding(%d)", fi++);
    mr(c, key, r);
  }
  for (int i = 2; i <= 8; ++i) mr(c, ("nic" + std::to_string(i)).c_str(), "none");
  mr(c, "hidpointing", "ps2mouse");
  mr(c, "hidkeyboard", "ps2kbd");
  mr(c, "uart1", s.prop("uart1", "off"));
  mr(c, "uart2", s.prop("uart2", "off"));
  mr(c, "lpt1", s.prop("lpt1", "off"));
  mr(c, "lpt2", s.prop("lpt2", "off"));
  mr(c, "audio", s.prop("audio", "none"));
  mr(c, "clipboard", s.prop("clipboard", "disabled"));
  mr(c, "draganddrop", s.prop("draganddrop", "disabled"));
  mr(c, "vrde", s.prop("vrde", "off"));
  // The details of the remote display appear only when it is on. The configured port goes to
  // "vrdeports", while "vrdeport" is always -1.
  if (s.prop("vrde", "off") == "on") {
    mr_num(c, "vrdeport", "-1");
    mr(c, "vrdeports", s.prop("vrdeport", "3389"));
    mr(c, "vrdeaddress", s.prop("vrdeaddress", "0.0.0.0"));
    mr(c, "vrdeauthtype", s.prop("vrdeauthtype", "null"));
    mr(c, "vrdeauthlibrary", s.prop("vrdeauthlibrary", "default"));
    mr(c, "vrdeextpack", s.prop("vrdeextpack", "default"));
  }
  mr(c, "usb", s.prop("usb", "off"));
  mr(c, "ehci", "off");
  mr(c, "xhci", "off");
  for (const auto& g : s.bandwidth_groups) {
    fprintf(c.out, "BandwidthGroup%s=\"%s,%s,%lld\"\n", "", esc(g.name).c_str(), g.type.c_str(),
            g.limit);
  }
  int si = 0;
  // Counted from 1, unlike controllers and forwarding rules, which start at 0.
  for (const auto& f : s.shared_folders) {
    ++si;
    mr(c, ("SharedFolderNameMachineMapping" + std::to_string(si)).c_str(), f.name);
    mr(c, ("SharedFolderPathMachineMapping" + std::to_string(si)).c_str(), f.hostpath);
  }
  mr(c, "description", s.prop("description"));
  if (!m.snapshots.empty()) {
    // Filled by snapshot_lines, which must therefore run before the loop that prints it. If no
    // snapshot has the UUID stored as current, none of the three "Current" lines is printed.
    std::string node;
    snapshot_lines(c, m, "", "", node);
    for (const auto& sn : m.snapshots)
      if (sn.uuid == m.current_snapshot) {
        mr(c, "CurrentSnapshotName", sn.name);
        mr(c, "CurrentSnapshotUUID", sn.uuid);
        mr(c, "CurrentSnapshotNode", node);
      }
  }
  mr_num(c, "GuestMemoryBalloon", "0");
}

// A state missing from the table is shown under its own name, so any text a fault rule supplies
// can be displayed.
static std::string human_state(const std::string& s) {
  const MachineStateName* n = find_machine_state(s);
  return n ? n->long_name : s;
}

// Checks the arguments, finds the machine, brings its state up to date and then prints one of two
// forms. The machine-readable one is left to machine_readable; the other is written here, with
// English labels.
int cmd_showvminfo(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  bool machine_readable_form = false;
  // Options are checked before the machine is looked up, so a wrong option is reported even when
  // the machine doesn't exist. Words 0 and 1 are the subcommand and the machine.
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i] == "--machinereadable" || c.args[i] == "-machinereadable")
      machine_readable_form = true;
    else if (c.args[i] != "--details" && c.args[i] != "-details")
      return syntax_error(c, "Invalid parameter '" + c.args[i] + "'");
  }
  Machine* m = c.st->find_machine(c.arg(1));
  if (!m)
    return com_error(c, "Could not find a registered machine named '" + c.arg(1) + "'",
                     VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                     "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", 2719,
                     "VBoxManageInfo.cpp");
  // Has to come before the override below, or the refresh could replace the state the rule asks
  // for.
  c.st->refresh_runtime(*m);
  // A fault rule can make VirtualBox report any state (teleporting ones, for example).
  if (!c.faults.shown_state.empty()) m->state = c.faults.shown_state;
  if (machine_readable_form) {
    machine_readable(c, *m);
    return EXIT_OK;
  }
  const Settings& s = m->settings;
  fprintf(c.out, "Name:                        %s\n", m->name.c_str());
  fprintf(c.out, "Groups:                      /\n");
  fprintf(c.out, "Guest OS:                    %s\n", s.prop("ostype").c_str());
  fprintf(c.out, "UUID:                        %s\n", m->uuid.c_str());
  fprintf(c.out, "Config file:                 %s\n", m->settings_file.c_str());
  fprintf(c.out, "Snapshot folder:             %s/Snapshots\n", m->folder().c_str());
  fprintf(c.out, "Log folder:                  %s/Logs\n", m->folder().c_str());
  fprintf(c.out, "Memory size:                 %sMB\n", s.prop("memory", "128").c_str());
  fprintf(c.out, "Number of CPUs:              %s\n", s.prop("cpus", "1").c_str());
  fprintf(c.out, "CPU exec cap:                %s%%\n", s.prop("cpuexecutioncap", "100").c_str());
  fprintf(c.out, "State:                       %s (since %s)\n", human_state(m->state).c_str(),
          state_change_time(m->state_time).c_str());
  for (const auto& ctl : s.controllers)
    fprintf(c.out, "Storage Controller Name:     %s\n", ctl.name.c_str());
  // Lists only occupied slots, whereas the machine-readable form also names the empty ones.
  for (const auto& a : s.attachments)
    fprintf(c.out, "%s (%d, %d): %s (UUID: %s)\n", a.controller.c_str(), a.port, a.device,
            a.location.c_str(), a.medium.c_str());
  for (const auto& f : s.shared_folders)
    fprintf(c.out, "Name: '%s', Host path: '%s' (machine mapping), writable\n", f.name.c_str(),
            f.hostpath.c_str());
  if (!s.prop("description").empty())
    fprintf(c.out, "Description:\n%s\n", s.prop("description").c_str());
  return EXIT_OK;
}

// --- showhdinfo -----------------------------------------------------------------------------

static const char* disk_format(const std::string& path) {
  // The format is judged by the file name alone, without reading the file. Lower-casing makes
  // "Disk.VDI" count as VDI, and any unknown ending counts as RAW.
  std::string l = lower(path);
  auto ends = [&](const char* e) {
    size_t n = strlen(e);
    // The length test comes first because the subtraction is unsigned: for a name shorter than the
    // ending it would wrap round and compare would throw.
    return l.size() >= n && l.compare(l.size() - n, n, e) == 0;
  };
  if (ends(".vdi")) return "VDI";
  if (ends(".vmdk")) return "VMDK";
  if (ends(".vhd")) return "VHD";
  if (ends(".iso")) return "RAW";
  return "RAW";
}

// Accepts a registered disk or the path of any existing file. A file that isn't registered is
// described through a temporary Medium and is not added to the registry here.
int cmd_showhdinfo(Ctx& c) {
  const std::string& key = c.arg(1);
  if (key.empty()) return syntax_error(c, "Incorrect number of parameters");
  Medium* md = c.st->find_medium(key, "hdd");
  // Declared outside the block below because `md` may point to it until the function ends.
  Medium tmp;
  if (!md) {
    // Decides which error fits: a key that reads as a UUID can't be opened as a file, so it gets
    // the "not found" answer with its UUID in normal form. Any other key is treated as a path.
    if (!normalize_uuid(key).empty())
      return com_error(c, "Could not find an open hard disk with UUID {" + normalize_uuid(key) + "}",
                       VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                       "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                       "fForceNewUuidOnOpen, pMedium.asOutParam())",
                       191, "VBoxManageDisk.cpp");
    if (!file_exists(key)) return medium_file_not_found(c, key);
    // The UUID is derived from the absolute path, so a relative and an absolute spelling of the
    // same path give the same one.
    tmp = Medium{derived_uuid(absolute_path(key) + "|hdd"), absolute_path(key), "hdd"};
    md = &tmp;
  }
  struct stat st;
  // A file that can't be examined counts as 0 bytes, and the report goes on with the state
  // "inaccessible".
  long long size = stat(md->location.c_str(), &st) == 0 ? (long long)st.st_size : 0;
  long long mb = size / (1024 * 1024);
  fprintf(c.out, "UUID:           %s\n", md->uuid.c_str());
  fprintf(c.out, "Parent UUID:    base\n");
  fprintf(c.out, "State:          %s\n", file_exists(md->location) ? "created" : "inaccessible");
  fprintf(c.out, "Type:           normal (base)\n");
  fprintf(c.out, "Location:       %s\n", md->location.c_str());
  fprintf(c.out, "Storage format: %s\n", disk_format(md->location));
  fprintf(c.out, "Format variant: dynamic default\n");
  // Whole megabytes, rounded down, but at least 1 for the capacity: a file of 500 KB shows a
  // capacity of 1 and a size on disk of 0.
  fprintf(c.out, "Capacity:       %lld MBytes\n", mb > 0 ? mb : 1);
  fprintf(c.out, "Size on disk:   %lld MBytes\n", mb);
  fprintf(c.out, "Encryption:     disabled\n");
  fprintf(c.out, "Property:       AllocationBlockSize=1048576\n");
  bool first = true;
  // The label stands before the first machine only; later ones are indented by the same 16
  // characters. With no users the section is left out.
  for (const Machine* m : c.st->users_of(md->uuid)) {
    fprintf(c.out, "%s%s (UUID: %s)", first ? "In use by VMs:  " : "                ",
            m->name.c_str(), m->uuid.c_str());
    // Adds the snapshots in which the disk is attached, after the machine they belong to. A
    // snapshot that holds the disk in two slots is named twice.
    for (const auto& s : m->snapshots)
      for (const auto& a : s.settings.attachments)
        if (a.medium == md->uuid) fprintf(c.out, " [%s (UUID: %s)]", s.name.c_str(), s.uuid.c_str());
    fputs("\n", c.out);
    first = false;
  }
  return EXIT_OK;
}

}  // namespace vboxsim
