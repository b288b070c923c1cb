// Registration and configuration subcommands.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/vbox/vbm_commands.h"

namespace vboxsim {

// Carries out the VBoxManage subcommands that create, register, configure and drop simulated VMs
// and media, and holds the option reader they share. A handler walks its arguments with next() and
// then value(), checks the request, changes the machine or the registry and saves. Handlers that
// change an existing machine look it up first and, in general, refuse while its session is locked.
// Machine settings are stored by save_machine, the lists of machines and media by c.st->save(), so
// a change that touches both needs both saved. Error helpers print the message and return the exit
// status, which lets a handler leave with a single return.
std::string OptionReader::next() {
  // There is no bounds check here: callers must test done() first, as their loops do.
  std::string a = args[pos++];
  // Drops a value that the caller did not fetch. With "--register=1 --name vm", the "1" would
  // otherwise be handed out as the value of --name.
  has_pending_ = false;
  size_t eq = a.find('=');
  // "--memory=256" gives the name "--memory" and keeps "256" for value(). The split is at the
  // first "=", so later ones stay part of the value.
  if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
    pending_ = a.substr(eq + 1);
    has_pending_ = true;
    a = a.substr(0, eq);
  }
  // VirtualBox's single-dash spelling is widened, so handlers compare with the double-dash form
  // alone: "-name" becomes "--name". A two-character "-x" and a plain word pass unchanged and are
  // left for the caller to refuse.
  if (a.rfind("-", 0) == 0 && a.rfind("--", 0) != 0 && a.size() > 2) a = "-" + a;  // -name
  return a;
}

// Hands out the text kept from "--opt=value" once, and otherwise consumes the next argument,
// whatever it looks like, even when it starts with dashes. A second call for the same option
// therefore reads a second argument, which modifyvm uses for "--uart1 PORT IRQ" and "--natpf1
// delete NAME".
bool OptionReader::value(std::string& v) {
  if (has_pending_) {
    v = pending_;
    has_pending_ = false;
    return true;
  }
  if (pos >= args.size()) return false;
  v = args[pos++];
  return true;
}

// Reads a whole text as a decimal number: "80" passes, while "80x", "x" and an empty text fail.
// The sign and range are left to the caller. `v` may be overwritten even when the result is false,
// so it should not be used then.
static bool parse_int(const std::string& s, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = strtoll(s.c_str(), &end, 10);
  return end && *end == '\0';
}

// --- createvm / registervm / unregistervm ------------------------------------------------------

static void default_settings(Settings& s, const std::string& ostype) {
  // Replaces the whole property map, so this suits a new machine and would wipe the properties of
  // an existing one. The keys are the modifyvm option names without their dashes, which is how
  // cmd_modifyvm later overwrites them.
  s.props = {{"ostype", ostype}, {"memory", "128"}, {"vram", "8"}, {"cpus", "1"},
             {"cpuexecutioncap", "100"}, {"acpi", "on"}, {"ioapic", "on"}, {"hwvirtex", "on"},
             {"boot1", "floppy"}, {"boot2", "dvd"}, {"boot3", "disk"}, {"boot4", "none"},
             {"nic1", "nat"}, {"nictype1", "82540EM"}, {"cableconnected1", "on"},
             {"usb", "off"}, {"audio", "pulse"}, {"clipboard", "disabled"},
             {"draganddrop", "disabled"}, {"vrde", "off"}, {"uart1", "off"}, {"uart2", "off"},
             {"lpt1", "off"}, {"lpt2", "off"}};
}

/// The guest OS type identifiers of VirtualBox (matched without regard to case).
static bool known_os_type(const std::string& id) {
  static const char* ids[] = {
      "Other", "Other_64", "DOS", "Windows31", "Windows95", "Windows98", "WindowsMe",
      "WindowsNT3x", "WindowsNT4", "Windows2000", "WindowsXP", "WindowsXP_64", "Windows2003",
      "Windows2003_64", "WindowsVista", "WindowsVista_64", "Windows2008", "Windows2008_64",
      "Windows7", "Windows7_64", "Windows8", "Windows8_64", "Windows81", "Windows81_64",
      "Windows2012_64", "Windows10", "Windows10_64", "Windows2016_64", "Windows2019_64",
      "Windows11_64", "Windows2022_64", "WindowsNT", "WindowsNT_64", "Linux22", "Linux24",
      "Linux24_64", "Linux26", "Linux26_64", "ArchLinux", "ArchLinux_64", "Debian",
      "Debian_64", "Fedora", "Fedora_64", "Gentoo", "Gentoo_64", "Mandriva", "Mandriva_64",
      "RedHat", "RedHat_64", "Turbolinux", "Turbolinux_64", "Ubuntu", "Ubuntu_64", "Xandros",
      "Xandros_64", "Oracle", "Oracle_64", "Linux", "Linux_64", "OpenSUSE", "OpenSUSE_64",
      "FreeBSD", "FreeBSD_64", "OpenBSD", "OpenBSD_64", "NetBSD", "NetBSD_64", "Solaris",
      "Solaris_64", "OpenSolaris", "OpenSolaris_64", "Solaris11_64", "MacOS", "MacOS_64",
      "OS2Warp3", "OS2Warp4", "OS2Warp45", "OS2eCS", "OS2", "L4", "QNX", "JRockitVE"};
  // Both sides are lowered, so "linux26" matches "Linux26". The caller's spelling is what gets
  // stored, not the one in the table.
  for (const char* k : ids)
    if (lower(id) == lower(k)) return true;
  return false;
}

/// VirtualBox 7.1 refuses an OS type it does not know, without a result code.
static bool refuses_os_type(Ctx& c, const std::string& id) {
  // Major and minor are folded into one number to compare: 7.1 gives 701 and is checked, while 7.0
  // gives 700 and 6.1 gives 601, and both accept any text. This holds as long as the minor number
  // stays below 100.
  if (version_major(c) * 100 + version_minor(c) < 701 || known_os_type(id)) return false;
  print_error_line(c, "Unknown or invalid guest OS type given.");
  return true;
}

// Shared by createvm, registervm and a renaming modifyvm, so a clash reads the same in all three.
// `m` is the machine being refused, not the one that already holds the name.
static int name_in_use(Ctx& c, const Machine& m) {
  return com_error(c, "Cannot register the machine '" + m.name + "' {" + m.uuid +
                          "} because a machine with the same name or UUID already exists",
                   VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox",
                   "RegisterMachine(machine)", 176, "VBoxManageMisc.cpp");
}

// Brings the media named in a machine's settings into the registry, so that a VM registered from
// its file has its disks known by UUID. Snapshots are walked as well, since they may refer to
// media that the current settings no longer mention. The caller has to save the state afterwards.
static void register_attached_media(Ctx& c, const Machine& m) {
  auto add = [&](const Settings& s) {
    for (const auto& a : s.attachments) {
      // An empty drive has no medium to add. The registry lookup also keeps a medium used by both
      // the machine and its snapshots from being entered twice.
      if (a.medium.empty() || c.st->find_medium(a.medium)) continue;
      // Attachments and registry entries use different type words: "dvddrive" becomes "dvd", "fdd"
      // becomes "floppy", and the rest count as "hdd".
      std::string t = a.type == "dvddrive" ? "dvd" : a.type == "fdd" ? "floppy" : "hdd";
      c.st->registry().media.push_back(Medium{a.medium, a.location, t});
    }
  };
  add(m.settings);
  for (const auto& s : m.snapshots) add(s.settings);
}

// Builds a machine with default settings and writes its settings file. Without --register the
// registry is left alone and the VM must be added later with registervm. The checks come before
// the first write, so a refused call leaves no folder behind.
int cmd_createvm(Ctx& c) {
  std::string name, basefolder, ostype = "Other", uuid;
  bool do_register = false;
  // Argument 0 is the subcommand itself, so options start at 1.
  OptionReader r(c.args, 1);
  while (!r.done()) {
    std::string o = r.next(), v;
    // Flags have to be handled before value() is called, or they would swallow the option that
    // follows them.
    if (o == "--register") { do_register = true; continue; }
    if (o == "--default") continue;
    // --groups and --platform-architecture are accepted and their values read, but nothing is done
    // with them.
    if (o != "--name" && o != "--basefolder" && o != "--ostype" && o != "--uuid" &&
        o != "--groups" && o != "--platform-architecture")
      return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing value for " + o);
    if (o == "--name") name = v;
    else if (o == "--basefolder") basefolder = v;
    else if (o == "--ostype") ostype = v;
    else if (o == "--uuid") uuid = normalize_uuid(v);
  }
  if (name.empty()) return syntax_error(c, "Parameter --name is required");
  if (refuses_os_type(c, ostype)) return EXIT_FAIL;
  // Falls back to the "VirtualBox VMs" folder under HOME, VirtualBox's usual place. An unset HOME
  // is treated as empty text, because building a string from a null pointer is undefined.
  if (basefolder.empty()) {
    const char* home = getenv("HOME");
    basefolder = std::string(home ? home : "") + "/VirtualBox VMs";
  }
  basefolder = absolute_path(basefolder);
  Machine m;
  m.uuid = uuid.empty() ? random_uuid() : uuid;
  m.name = name;
  // The name becomes a folder and a file name: characters that would change the path are
  // replaced, as VirtualBox does.
  std::string file_name = name;
  // "a/b:c" becomes "a_b_c", so the name cannot add a path level. The machine itself keeps the
  // name as given; the altered form is used for the path alone.
  for (auto& ch : file_name)
    if (strchr("/\\:*?\"<>|", ch)) ch = '_';
  // A leading dot would make a hidden folder, or with ".." climb out of the base folder: ".."
  // becomes "_.". Reading the first character is valid because an empty name was refused above.
  if (file_name[0] == '.') file_name[0] = '_';
  // Folder and file share the name: "vm1" under "/slot" gives "/slot/vm1/vm1.vbox".
  m.settings_file = basefolder + "/" + file_name + "/" + file_name + ".vbox";
  m.state = "poweroff";
  m.state_time = utc_time_text();
  default_settings(m.settings, ostype);
  // Saving would replace the settings of a VM that is already there, registered or not, so an
  // existing file ends the call.
  if (file_exists(m.settings_file))
    return com_error(c, "Machine settings file '" + m.settings_file + "' already exists",
                     VBOX_E_FILE_ERROR, "MachineWrap", "IMachine",
                     "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), "
                     "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), createFlags.raw(), "
                     "machine.asOutParam())",
                     273, "VBoxManageMisc.cpp");
  // A clash matters only when the VM enters the registry. It is tested before save_machine so that
  // a refused registration writes nothing.
  if (do_register && (c.st->find_machine(m.name) || c.st->find_machine(m.uuid)))
    return name_in_use(c, m);
  if (!save_machine(m))
    return com_error(c, "Could not create the machine folder '" + m.folder() + "'",
                     VBOX_E_FILE_ERROR, "MachineWrap", "IMachine", "SaveSettings()", 291,
                     "VBoxManageMisc.cpp");
  // The machine joins the list after its file was written, so the saved registry does not name a
  // VM whose settings could not be stored.
  if (do_register) {
    c.st->machines().push_back(m);
    c.st->save();
  }
  fprintf(c.out, "Virtual machine '%s' is created%s.\n", name.c_str(),
          do_register ? " and registered" : "");
  fprintf(c.out, "UUID: %s\n", m.uuid.c_str());
  fprintf(c.out, "Settings file: '%s'\n", m.settings_file.c_str());
  return EXIT_OK;
}

// Adds an existing settings file to the registry, together with the media it refers to. The
// machine is loaded into a local first, so a failed load or a name clash leaves the registry as it
// was.
int cmd_registervm(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  std::string path = absolute_path(c.arg(1));
  Machine m;
  if (!load_machine(path, m))
    return com_error(c, "Runtime error opening '" + path + "' for reading: -102 (File not found.).",
                     NS_ERROR_FAILURE, "MachineWrap", "IMachine",
                     "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 131,
                     "VBoxManageMisc.cpp");
  if (c.st->find_machine(m.name) || c.st->find_machine(m.uuid)) return name_in_use(c, m);
  // The file may say that the VM runs although its process is gone, for example after a kill. It
  // is then recorded as "aborted" with no pid and written back before the copy goes into the list,
  // so the file and the registry agree.
  if (machine_is_live(m) && !process_alive(m.pid)) {
    m.state = "aborted";
    m.pid = 0;
    save_machine(m);
  }
  // Media and machine are entered before the one save below, so they reach the registry file
  // together.
  register_attached_media(c, m);
  c.st->machines().push_back(m);
  c.st->save();
  return EXIT_OK;
}

// Takes a machine off the list and, with a delete option, also removes its disks and the files
// VirtualBox keeps in its folder. Without that option its files and its media entries stay, so the
// VM can be registered again.
int cmd_unregistervm(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  bool del = false;
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i] == "--delete" || c.args[i] == "-delete") del = true;
    else if (c.args[i] != "--delete-all") return syntax_error(c, "Invalid parameter '" + c.args[i] + "'");
    else del = true;
  }
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageMisc.cpp", 165);
  if (!m) return EXIT_FAIL;
  if (session_locked(*m))
    return com_error(c, "Cannot unregister the machine '" + m->name + "' while it is locked",
                     VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                     "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                     "ComSafeArrayAsOutParam(aMedia))",
                     171, "VBoxManageMisc.cpp");
  // A copy is needed because erasing from the vector moves or destroys the element `m` points to.
  // From here on `gone` must be used instead.
  Machine gone = *m;
  auto& ms = c.st->machines();
  ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const Machine& x) { return x.uuid == gone.uuid; }),
           ms.end());
  if (del) {
    for (const auto& a : gone.settings.attachments) {
      // Hard disks belong to the VM and go with it; DVD and floppy images are left on disk.
      if (a.type != "hdd") continue;
      // The machine has already left the list, so what users_of returns are other VMs. A disk that
      // one of them still uses keeps both its file and its registry entry, which is why the erase
      // must come before this loop.
      if (!c.st->users_of(a.medium).empty()) continue;
      unlink(a.location.c_str());
      c.st->close_medium(a.medium);
    }
    // Only what VirtualBox keeps there; the folder itself goes when nothing else is left.
    for (const char* sub : {"/Logs", "/Snapshots", "/vbox-sim"}) remove_tree(gone.folder() + sub);
    unlink(gone.settings_file.c_str());
    unlink((gone.settings_file + "-prev").c_str());
    // rmdir fails on a folder that is not empty, and that result is ignored on purpose: foreign
    // files in the folder survive along with it.
    rmdir(gone.folder().c_str());
    print_progress(c);
  }
  c.st->save();
  return EXIT_OK;
}

// Removes a medium from the registry and, with --delete, its file too. The medium may be given by
// UUID or by path, after an optional type word that defaults to "disk".
int cmd_closemedium(Ctx& c) {
  size_t i = 1;
  std::string type = "disk";
  // The type word is consumed only when present, so "closemedium a.vdi" and "closemedium disk
  // a.vdi" both leave `i` at the medium.
  if (c.arg(i) == "disk" || c.arg(i) == "dvd" || c.arg(i) == "floppy") type = c.args[i++];
  std::string key = c.arg(i++);
  if (key.empty()) return syntax_error(c, "Incorrect number of parameters");
  bool del = false;
  for (; i < c.args.size(); ++i) {
    if (c.args[i] == "--delete" || c.args[i] == "-delete") del = true;
    else return syntax_error(c, "Invalid parameter '" + c.args[i] + "'");
  }
  // The command line says "disk" where the registry says "hdd"; "dvd" and "floppy" are the same in
  // both.
  std::string t = type == "disk" ? "hdd" : type;
  Medium* md = c.st->find_medium(key, t);
  Medium tmp;
  if (!md) {
    // A UUID that the registry does not hold cannot be resolved to a file, so it is an error at
    // once. A path gets a second chance if the file exists.
    if (!normalize_uuid(key).empty() || !file_exists(key)) return medium_file_not_found(c, key);
    // An unregistered file gets a temporary entry, so the steps below work the same for both
    // cases. Its UUID is derived from the absolute path and the type, so the same file yields the
    // same UUID in another call.
    tmp = Medium{derived_uuid(absolute_path(key) + "|" + t), absolute_path(key), t};
    md = &tmp;
  }
  // An attached medium is refused even with --delete, since a VM's settings would otherwise point
  // to a medium that is gone.
  auto users = c.st->users_of(md->uuid);
  if (!users.empty())
    return com_error(c, "Cannot close medium '" + md->location +
                            "' because it is still attached to " + std::to_string(users.size()) +
                            " virtual machines",
                     VBOX_E_OBJECT_IN_USE, "MediumWrap", "IMedium", "Close()", 1802,
                     "VBoxManageDisk.cpp");
  // Copied before the close, because `md` may point into the registry list that close_medium
  // changes.
  std::string location = md->location, uuid = md->uuid;
  c.st->close_medium(uuid);
  if (del) {
    unlink(location.c_str());
    print_progress(c);
  }
  c.st->save();
  return EXIT_OK;
}

// --- createmedium ---------------------------------------------------------------------------

// createmedium [disk] --filename F --size MB [--format VDI|VMDK|VHD] [--variant V]: a blank
// disk, made and registered as VirtualBox does. The file is small (the stand-in's VMs boot
// nothing from it); an existing file is refused. The answer's wording is the stand-in's own.
int cmd_createmedium(Ctx& c) {
  // This loop reads the arguments directly rather than through OptionReader, so values must be
  // separate arguments: "--size 10" is taken and "--size=10" is refused.
  size_t i = 1;
  if (c.arg(i) == "disk" || c.arg(i) == "hdd") ++i;
  std::string file, size;
  for (; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    // --format and --variant are accepted with their values, which have no effect. An option that
    // stands last without a value fails this test and is reported as invalid.
    if ((a == "--filename" || a == "--size" || a == "--format" || a == "--variant") &&
        i + 1 < c.args.size()) {
      if (a == "--filename") file = c.args[i + 1];
      if (a == "--size") size = c.args[i + 1];
      ++i;
    } else {
      return syntax_error(c, "Invalid parameter '" + a + "'");
    }
  }
  if (file.empty() || size.empty() || atol(size.c_str()) <= 0)
    return syntax_error(c, "Parameters --filename and --size are required");
  // The write below replaces its target by a rename, so without this test it would destroy an
  // existing disk. The registry is asked as well, because an entry can outlive its file.
  if (file_exists(file) || c.st->find_medium(absolute_path(file), "hdd"))
    return com_error(c, "Could not create the medium storage unit '" + absolute_path(file) +
                            "' (VERR_ALREADY_EXISTS)",
                     VBOX_E_FILE_ERROR, "MediumWrap", "IMedium", "CreateBaseStorage()", 275,
                     "VBoxManageDisk.cpp");
  if (!write_file_atomic(file, "<<< blank disk of the VirtualBox stand-in >>>\n"))
    return medium_file_not_found(c, file);
  print_progress(c);
  // The medium is registered after the file exists, and then saved. The reference stays usable for
  // the message because nothing is added to the registry in between.
  Medium& md = c.st->open_medium(file, "hdd");
  c.st->save();
  fprintf(c.out, "Medium created. UUID: %s\n", md.uuid.c_str());
  return EXIT_OK;
}

// --- modifyvm -------------------------------------------------------------------------------

static bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (v == w) return true;
  return false;
}

// Prints the message and returns the syntax status, so that an option branch can end with `return
// invalid_argument(...)`. Other errors of a handler, such as an unknown group, report through
// com_error instead.
static int invalid_argument(Ctx& c, const std::string& opt, const std::string& v) {
  print_error_line(c, "Invalid " + opt + " argument '" + v + "'");
  return EXIT_SYNTAX;
}

// Checks and adds one port forwarding rule of six comma-separated fields: name, protocol, host
// address, host port, guest address, guest port. It works on the machine it is given, which for
// modifyvm is the working copy.
static int add_nat_rule(Ctx& c, Machine& m, const std::string& rule) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t p = rule.find(',', start);
    // Empty fields are kept, so "web,tcp,,8080,,80" still gives six fields with the two addresses
    // empty. The piece after the last comma is added before the loop ends.
    f.push_back(rule.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  long long hp = 0, gp = 0;
  if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || !parse_int(f[3], hp) ||
      !parse_int(f[5], gp) || hp < 0 || hp > 65535 || gp < 0 || gp > 65535)
    return syntax_error(c, "Invalid NAT rule format '" + rule + "'");
  // An unnamed rule is named after its protocol and ports: ",tcp,,8080,,80" becomes "tcp_8080_80".
  // This must come before the duplicate test, so that giving the same unnamed rule twice is
  // noticed.
  if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];
  for (const auto& r : m.settings.natpf) {
    // The name is the text before the first comma of a stored rule, which is also how "--natpf1
    // delete" finds it.
    if (r.substr(0, r.find(',')) == f[0])
      return com_error(c, "A NAT rule of this name already exists", E_INVALIDARG, "NATEngineWrap",
                       "INATEngine", "AddRedirect(Bstr(strName).raw(), proto, "
                       "Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
                       "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
                       1942, "VBoxManageModifyVM.cpp");
  }
  m.settings.natpf.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
  return EXIT_OK;
}

// Applies a list of options to one machine, all or nothing: the options change a copy, which
// replaces the machine after the last of them was accepted. They are applied from left to right,
// so a later option sees the effect of earlier ones.
int cmd_modifyvm(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageModifyVM.cpp", 547);
  if (!m) return EXIT_FAIL;
  if (session_locked(*m)) return machine_locked(c, *m, "VBoxManageModifyVM.cpp", 550);
  // With "--memory 256 --cpus 0" the second option fails, and the 256 is lost with the copy
  // instead of staying in the loaded state.
  Machine work = *m;
  Settings& s = work.settings;
  static const char* on_off[] = {"--acpi", "--ioapic", "--hpet", "--pae", "--longmode",
                                 "--hwvirtex", "--nestedpaging", "--largepages", "--vtxvpid",
                                 "--vtxux", "--cableconnected1", "--natdnsproxy1",
                                 "--natdnshostresolver1", "--usb", "--usbehci", "--usbxhci",
                                 "--vrde", "--x2apic", "--rtcuseutc", "--accelerate3d",
                                 "--usbohci", "--nested-hw-virt"};
  OptionReader r(c.args, 2);
  while (!r.done()) {
    std::string o = r.next(), v;
    // The property key is the option without its two dashes, "--memory" giving "memory". The
    // length test keeps substr in range for very short arguments, which are refused a few lines
    // below or fall through as unknown.
    std::string key = o.size() > 2 ? o.substr(2) : o;
    bool is_on_off = false;
    for (const char* w : on_off) is_on_off = is_on_off || o == w;
    if (o.rfind("--", 0) != 0) return syntax_error(c, "Invalid parameter '" + o + "'");
    // The options of modifyvm all take a value, so it is read here once for the branches below. An
    // unknown option without a value is thus reported as a missing argument.
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    if (is_on_off) {
      if (!one_of(v, {"on", "off"})) return invalid_argument(c, o, v);
      // The older --usb and --usbohci name the same controller, so they share one property and the
      // later of the two wins.
      if (key == "usbohci") key = "usb";
      s.props[key] = v;
    } else if (o == "--memory" || o == "--vram" || o == "--cpus" || o == "--nicspeed1" ||
               o == "--cpuexecutioncap") {
      long long n = 0;
      if (!parse_int(v, n) || n < 0) return invalid_argument(c, o, v);
      // At least one CPU is required, and the execution cap is a percentage from 1 to 100. The
      // remaining numbers may be zero.
      if ((o == "--cpus" && n < 1) || (o == "--cpuexecutioncap" && (n < 1 || n > 100)))
        return invalid_argument(c, o, v);
      // Stored from the parsed number rather than the text, so "0128" is kept as "128".
      s.props[key] = std::to_string(n);
    } else if (o == "--boot1" || o == "--boot2" || o == "--boot3" || o == "--boot4") {
      if (!one_of(v, {"none", "floppy", "dvd", "disk", "net"})) return invalid_argument(c, o, v);
      s.props[key] = v;
    } else if (o.rfind("--nicbandwidthgroup", 0) == 0 && o.size() == 20 &&
               isdigit((unsigned char)o[19])) {
      // An adapter is limited by the group it is attached to, none by default.
      if (v == "none") {
        // The property is removed rather than set to "none", because bandwidthctl looks at these
        // properties to tell whether a group is in use.
        s.props.erase(key);
      } else {
        // The group must exist before an adapter refers to it. Together with the refusal in
        // bandwidthctl to remove a used group, this keeps adapters from naming a group that is
        // gone.
        const auto& groups = s.bandwidth_groups;
        if (std::none_of(groups.begin(), groups.end(),
                         [&](const BandwidthGroup& g) { return g.name == v; }))
          return com_error(c, "The bandwidth group '" + v + "' does not exist",
                           VBOX_E_OBJECT_NOT_FOUND, "BandwidthControlWrap", "IBandwidthControl",
                           "GetBandwidthGroup(Bstr(ValueUnion.psz).raw(), bwGroup.asOutParam())",
                           2086, "VBoxManageModifyVM.cpp");
        s.props[key] = v;
      }
    } else if (o.rfind("--nic", 0) == 0 && o.size() == 6 && isdigit((unsigned char)o[5])) {
      if (!one_of(v, {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic",
                      "natnetwork"}))
        return invalid_argument(c, o, v);
      s.props[key] = v;
    } else if (o == "--nictype1" || o == "--bridgeadapter1" || o == "--description" ||
               o == "--ostype" || o == "--vrdeextpack" || o == "--vrdeauthlibrary" ||
               o == "--vrdeport" || o == "--vrdeaddress" || o == "--chipset" ||
               o == "--firmware" || o == "--graphicscontroller" || o == "--mouse" ||
               o == "--keyboard" || o == "--audiocontroller" || o == "--groups") {
      // These options are stored as plain text; the guest type is the one with a version-dependent
      // check, and refuses_os_type has printed the message by then.
      if (o == "--ostype" && refuses_os_type(c, v)) return EXIT_FAIL;
      if (o == "--vrdeport") {
        // Port lists and ranges are allowed, such as "5000,5010-5012". Only the characters are
        // checked, not the numbers.
        for (char ch : v)
          if (!isdigit((unsigned char)ch) && ch != ',' && ch != '-') return invalid_argument(c, o, v);
      }
      s.props[key] = v;
    } else if (o == "--name") {
      if (v.empty()) return invalid_argument(c, o, v);
      // Changes the name in the settings; the settings file and its folder keep their path.
      // Whether the name is free is tested once, after the loop.
      work.name = v;
    } else if (o == "--uart1" || o == "--uart2" || o == "--lpt1" || o == "--lpt2") {
      // A port that is switched on takes two arguments, address and interrupt, stored as one text:
      // "--uart1 0x3F8 4" gives "0x3F8 4". "off" takes no second one, and reading it anyway would
      // eat the next option.
      if (v != "off") {
        std::string irq;
        if (!r.value(irq)) return syntax_error(c, "Missing argument to '" + o + "'");
        v += " " + irq;
      }
      s.props[key] = v;
    } else if (o == "--audio") {
      if (!one_of(v, {"none", "null", "pulse", "alsa", "oss", "coreaudio", "dsound"}))
        return invalid_argument(c, o, v);
      s.props["audio"] = v;
    } else if (o == "--clipboard" || o == "--clipboard-mode" || o == "--draganddrop" ||
               o == "--drag-and-drop") {
      if (!one_of(v, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}))
        return invalid_argument(c, o, v);
      // The older and the newer spelling of each option end in one property, so readers of the
      // settings need to know a single key.
      s.props[o == "--clipboard" || o == "--clipboard-mode" ? "clipboard" : "draganddrop"] = v;
    } else if (o == "--vrdeauthtype") {
      if (!one_of(v, {"null", "external", "guest"})) return invalid_argument(c, o, v);
      s.props[key] = v;
    } else if (o == "--natpf1") {
      if (v == "delete") {
        std::string name;
        if (!r.value(name)) return syntax_error(c, "Missing argument to '" + o + "'");
        auto& rules = s.natpf;
        // A name that matches no rule removes nothing and is not an error.
        rules.erase(std::remove_if(rules.begin(), rules.end(),
                                   [&](const std::string& x) { return x.substr(0, x.find(',')) == name; }),
                    rules.end());
      } else {
        int rc = add_nat_rule(c, work, v);
        if (rc != EXIT_OK) return rc;
      }
    } else {
      return syntax_error(c, "Unknown option: " + o);
    }
  }
  // Tested only for a changed name, since the lookup would otherwise find this very machine and
  // refuse a call that keeps its name.
  if (work.name != m->name && c.st->find_machine(work.name)) return name_in_use(c, work);
  *m = work;
  save_machine(*m);
  return EXIT_OK;
}

// --- storagectl / storageattach -----------------------------------------------------------

static const char* canonical_model(const std::string& model) {
  static const char* models[] = {"PIIX3", "PIIX4", "ICH6", "IntelAhci", "LsiLogic", "BusLogic",
                                 "I82078", "LsiLogicSas", "USB", "NVMe", "VirtIO"};
  for (const char* m : models)
    if (strcasecmp(m, model.c_str()) == 0) return m;
  return nullptr;
}

/// The most ports a controller of the bus can have in VirtualBox.
static long long max_ports(const std::string& bus) {
  if (bus == "ide") return 2;
  if (bus == "floppy") return 1;
  if (bus == "sata") return 30;
  if (bus == "scsi") return 16;
  if (bus == "usb") return 8;
  if (bus == "virtio") return 256;
  return 255;  // sas, pcie (NVMe)
}

// Adds, changes or removes a storage controller. --add decides between the first two: with it the
// name must be free, without it the controller must exist and the other options alter it.
int cmd_storagectl(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageStorageController.cpp", 1045);
  if (!m) return EXIT_FAIL;
  std::string name, bus, model, hostiocache, portcount;
  bool remove = false;
  OptionReader r(c.args, 2);
  while (!r.done()) {
    std::string o = r.next(), v;
    if (o == "--remove") { remove = true; continue; }
    if (o != "--name" && o != "--add" && o != "--controller" && o != "--hostiocache" &&
        o != "--portcount" && o != "--sataportcount" && o != "--bootable")
      return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    if (o == "--name") name = v;
    else if (o == "--add") bus = lower(v);
    else if (o == "--controller") model = v;
    else if (o == "--hostiocache") hostiocache = v;
    else if (o == "--portcount" || o == "--sataportcount") portcount = v;
  }
  if (name.empty()) return syntax_error(c, "Storage controller name not specified");
  if (session_locked(*m)) return machine_locked(c, *m, "VBoxManageStorageController.cpp", 1065);
  Settings& s = m->settings;
  auto it = std::find_if(s.controllers.begin(), s.controllers.end(),
                         [&](const StorageController& x) { return x.name == name; });
  if (remove) {
    if (it == s.controllers.end())
      return com_error(c, "Could not find a storage controller named '" + name + "'",
                       VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                       "RemoveStorageController(Bstr(pszCtl).raw())", 1121,
                       "VBoxManageStorageController.cpp");
    // The attachments go with their controller, so that no drive is left naming a controller that
    // does not exist.
    s.attachments.erase(std::remove_if(s.attachments.begin(), s.attachments.end(),
                                       [&](const Attachment& a) { return a.controller == name; }),
                        s.attachments.end());
    s.controllers.erase(it);
    save_machine(*m);
    return EXIT_OK;
  }
  // Changes are made on this copy and put into the settings at the end, so a bad model, cache mode
  // or port count leaves an existing controller as it was.
  StorageController ctl;
  bool adding = !bus.empty();
  if (adding) {
    if (it != s.controllers.end())
      return com_error(c, "Storage controller named '" + name + "' already exists",
                       VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                       "AddStorageController(Bstr(pszCtl).raw(), StorageBus_IDE, ctl.asOutParam())",
                       1134, "VBoxManageStorageController.cpp");
    if (!one_of(bus, {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"}))
      return syntax_error(c, "Invalid --add argument '" + bus + "'");
    ctl.name = name;
    ctl.bus = bus;
    ctl.model = bus == "ide" ? "PIIX4" : bus == "sata" ? "IntelAhci" : bus == "floppy" ? "I82078"
              : bus == "scsi" ? "LsiLogic" : bus == "sas" ? "LsiLogicSas" : "NVMe";
    ctl.portcount = bus == "ide" ? 2 : bus == "floppy" ? 1 : bus == "sata" ? 30 : 16;
  } else {
    if (it == s.controllers.end())
      return com_error(c, "Could not find a storage controller named '" + name + "'",
                       VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                       "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1148,
                       "VBoxManageStorageController.cpp");
    ctl = *it;
  }
  if (!model.empty()) {
    const char* cm = canonical_model(model);
    if (!cm) return syntax_error(c, "Invalid --type argument '" + model + "'");
    // An explicit model replaces the bus default set above, which is why it is applied after the
    // bus is known.
    ctl.model = cm;
  }
  if (!hostiocache.empty()) {
    if (!one_of(hostiocache, {"on", "off"})) return invalid_argument(c, "--hostiocache", hostiocache);
    ctl.hostiocache = hostiocache;
  }
  if (!portcount.empty()) {
    long long n = 0;
    // The limit depends on the bus, taken from --add or from the existing controller: 31 ports are
    // refused for SATA, 30 accepted. The range also makes the cast to int below lossless.
    if (!parse_int(portcount, n) || n < 1 || n > max_ports(ctl.bus))
      return invalid_argument(c, "--portcount", portcount);
    ctl.portcount = (int)n;
  }
  if (adding) s.controllers.push_back(ctl);
  else *it = ctl;
  save_machine(*m);
  return EXIT_OK;
}

// Puts a medium into one slot of a controller, or empties the slot. A slot is the triple of
// controller name, port and device, and holds at most one attachment.
int cmd_storageattach(Ctx& c) {
  if (c.arg(1).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageStorageController.cpp", 310);
  if (!m) return EXIT_FAIL;
  std::string ctlname, type, medium, setuuid;
  // -1 marks a port that was not given, which is an error, while the device may be left out and is
  // then 0.
  long long port = -1, device = 0;
  bool want_setuuid = false;
  OptionReader r(c.args, 2);
  while (!r.done()) {
    std::string o = r.next(), v;
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    if (o == "--storagectl") ctlname = v;
    else if (o == "--port") { if (!parse_int(v, port)) return invalid_argument(c, o, v); }
    else if (o == "--device") { if (!parse_int(v, device)) return invalid_argument(c, o, v); }
    else if (o == "--type") type = v;
    else if (o == "--medium") medium = v;
    else if (o == "--setuuid") { want_setuuid = true; setuuid = v; }
    else if (o == "--mtype" || o == "--nonrotational" || o == "--discard" || o == "--comment" ||
             o == "--passthrough" || o == "--tempeject" || o == "--hotpluggable" ||
             o == "--bandwidthgroup" || o == "--forceunmount") continue;
    else return syntax_error(c, "Invalid parameter '" + o + "'");
  }
  if (ctlname.empty()) return syntax_error(c, "Storage controller name not specified");
  if (port < 0) return syntax_error(c, "Port not specified");
  if (medium.empty()) return syntax_error(c, "Medium not specified");
  if (session_locked(*m)) return machine_locked(c, *m, "VBoxManageStorageController.cpp", 330);
  Settings& s = m->settings;
  auto ctl = std::find_if(s.controllers.begin(), s.controllers.end(),
                          [&](const StorageController& x) { return x.name == ctlname; });
  if (ctl == s.controllers.end())
    return com_error(c, "Could not find a controller named '" + ctlname + "'",
                     VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                     "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                     385, "VBoxManageStorageController.cpp");
  // IDE and floppy controllers take two devices per port, 0 and 1; the other buses take just
  // device 0.
  int max_device = ctl->bus == "ide" || ctl->bus == "floppy" ? 1 : 0;
  // Ports count from zero, so a controller with two ports accepts 0 and 1. Checking here also
  // keeps the later casts to int lossless.
  if (port >= ctl->portcount || device < 0 || device > max_device) {
    char msg[256];
    snprintf(msg, sizeof msg,
             "The port and/or device parameter are out of range: port=%lld (must be in range "
             "[0, %d]), device=%lld (must be in range [0, %d])",
             port, ctl->portcount - 1, device, max_device);
    return com_error(c, msg, E_INVALIDARG, "SessionMachine", "IMachine",
                     "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                     "pMedium2Mount)",
                     776, "VBoxManageStorageController.cpp");
  }
  // Without --type, a floppy controller implies "fdd", and a slot in use supplies the type of what
  // it holds. That lets a caller swap or detach a medium without repeating the type; an empty slot
  // on another bus needs it stated.
  if (type.empty()) {
    if (ctl->bus == "floppy") type = "fdd";
    for (const auto& a : s.attachments)
      if (a.controller == ctlname && a.port == port && a.device == device) type = a.type;
    if (type.empty()) return syntax_error(c, "Argument --type must be specified");
  }
  if (!one_of(type, {"hdd", "dvddrive", "fdd"})) return invalid_argument(c, "--type", type);
  auto& atts = s.attachments;
  // The old attachment is taken out before a new one is added, so a slot does not end up with two
  // entries.
  atts.erase(std::remove_if(atts.begin(), atts.end(),
                            [&](const Attachment& a) {
                              return a.controller == ctlname && a.port == port && a.device == device;
                            }),
             atts.end());
  if (medium == "none" || medium == "emptydrive") {
    save_machine(*m);
    return EXIT_OK;
  }
  // The word stands for the guest additions image next to the tool. It is turned into a path here
  // and then looked up like other media, so the file has to exist.
  if (medium == "additions") medium = c.tool_dir + "/VBoxGuestAdditions.iso";
  Medium* md = c.st->find_medium(medium, type);
  if (!md) {
    // As in closemedium, an unknown UUID cannot be traced to a file, whereas an existing file is
    // opened and registered on the spot.
    if (!normalize_uuid(medium).empty() || !file_exists(medium))
      return medium_file_not_found(c, medium);
    md = &c.st->open_medium(medium, type);
  }
  // A hard disk may belong to one VM at a time, because two writers would damage it. DVD and
  // floppy images may be shared, and the machine's own use of the disk is no conflict.
  if (type == "hdd") {
    for (const Machine* other : c.st->users_of(md->uuid))
      if (other->uuid != m->uuid)
        return com_error(c, "Medium '" + md->location + "' is already attached to the virtual machine '" +
                                other->name + "' {" + other->uuid + "}",
                         VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                         "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                         "pMedium2Mount)",
                         776, "VBoxManageStorageController.cpp");
  }
  // A separate flag is needed because an empty value has a meaning of its own here: it asks for a
  // random UUID. Other text must be a valid UUID.
  if (want_setuuid) {
    std::string nu = setuuid.empty() ? random_uuid() : normalize_uuid(setuuid);
    if (nu.empty()) return invalid_argument(c, "--setuuid", setuuid);
    // The new UUID must be set before the attachment is filled in below, since the attachment
    // refers to the medium by UUID.
    md->uuid = nu;
  }
  Attachment a;
  a.controller = ctlname;
  a.port = (int)port;
  a.device = (int)device;
  a.type = type;
  a.medium = md->uuid;
  a.location = md->location;
  atts.push_back(a);
  // Both the machine and the media list may have changed, through a newly opened medium or a new
  // UUID, so the two are saved together.
  c.st->save_machine_and_registry(*m);
  return EXIT_OK;
}

// --- bandwidthctl / sharedfolder ------------------------------------------------------------

static bool parse_limit(const std::string& v, long long& bytes) {
  if (v.empty()) return false;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  if (end == v.c_str() || n < 0) return false;
  std::string unit = end;
  long long mul = 0, div = 1;
  if (unit.empty() || unit == "M") mul = 1024LL * 1024;
  else if (unit == "K") mul = 1024;
  else if (unit == "G") mul = 1024LL * 1024 * 1024;
  else if (unit == "k") { mul = 1000; div = 8; }
  else if (unit == "m") { mul = 1000000; div = 8; }
  else if (unit == "g") { mul = 1000000000LL; div = 8; }
  else return false;
  // Tested by division before multiplying, because signed overflow is undefined. A number too long
  // for strtoll comes back as LLONG_MAX and is caught here too, as the multiplier is at least
  // 1000.
  if (n > LLONG_MAX / mul) return false;  // no limit VirtualBox could hold
  bytes = n * mul / div;
  return true;
}

// Lists, adds, changes or removes a machine's bandwidth groups. Adding and removing need an
// unlocked session, whereas "set" has no such test, so a limit can be changed while the VM runs.
int cmd_bandwidthctl(Ctx& c) {
  if (c.arg(1).empty() || c.arg(2).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageBandwidthControl.cpp", 243);
  if (!m) return EXIT_FAIL;
  const std::string& action = c.arg(2);
  auto& groups = m->settings.bandwidth_groups;
  // Listing needs no group name and changes nothing, so it leaves before the name check and the
  // save.
  if (action == "list") {
    for (const auto& g : groups)
      fprintf(c.out, "Name: '%s', Type: %s, Limit: %lld bytes/sec\n", g.name.c_str(),
              g.type == "network" ? "Network" : "Disk", g.limit);
    return EXIT_OK;
  }
  const std::string& name = c.arg(3);
  if (name.empty()) return syntax_error(c, "Incorrect number of parameters");
  std::string type, limit;
  OptionReader r(c.args, 4);
  while (!r.done()) {
    std::string o = r.next(), v;
    if (o != "--type" && o != "--limit") return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    (o == "--type" ? type : limit) = v;
  }
  auto it = std::find_if(groups.begin(), groups.end(), [&](const BandwidthGroup& g) { return g.name == name; });
  if (action == "add") {
    if (session_locked(*m)) return machine_locked(c, *m, "VBoxManageBandwidthControl.cpp", 254);
    if (type != "disk" && type != "network") return syntax_error(c, "Invalid bandwidth group type");
    long long bytes = 0;
    if (!parse_limit(limit, bytes)) return syntax_error(c, "Limit is not a valid number");
    if (it != groups.end())
      return com_error(c, "Bandwidth group named '" + name + "' already exists",
                       VBOX_E_OBJECT_IN_USE, "BandwidthControlWrap", "IBandwidthControl",
                       "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", 112,
                       "VBoxManageBandwidthControl.cpp");
    groups.push_back(BandwidthGroup{name, type, bytes});
  } else if (action == "set") {
    // The limit is parsed into a local first, so bad text leaves the group's old limit in place. A
    // --type given with "set" is read and has no effect.
    long long bytes = 0;
    if (!parse_limit(limit, bytes)) return syntax_error(c, "Limit is not a valid number");
    if (it == groups.end())
      return com_error(c, "The bandwidth group '" + name + "' does not exist",
                       VBOX_E_OBJECT_NOT_FOUND, "BandwidthControlWrap", "IBandwidthControl",
                       "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 145,
                       "VBoxManageBandwidthControl.cpp");
    it->limit = bytes;
  } else if (action == "remove") {
    if (session_locked(*m)) return machine_locked(c, *m, "VBoxManageBandwidthControl.cpp", 254);
    if (it == groups.end())
      return com_error(c, "The bandwidth group '" + name + "' does not exist",
                       VBOX_E_OBJECT_NOT_FOUND, "BandwidthControlWrap", "IBandwidthControl",
                       "DeleteBandwidthGroup(name.raw())", 165, "VBoxManageBandwidthControl.cpp");
    // Adapters refer to a group by name through their "nicbandwidthgroup" properties. A group
    // still named there is refused; setting that adapter's group to "none" erases the property and
    // frees it.
    for (const auto& p : m->settings.props) {
      if (p.first.rfind("nicbandwidthgroup", 0) == 0 && p.second == name)
        return com_error(c, "The bandwidth group '" + name + "' is still in use",
                         VBOX_E_OBJECT_IN_USE, "BandwidthControlWrap", "IBandwidthControl",
                         "DeleteBandwidthGroup(name.raw())", 165,
                         "VBoxManageBandwidthControl.cpp");
    }
    groups.erase(it);
  } else {
    return syntax_error(c, "Invalid parameter '" + action + "'");
  }
  save_machine(*m);
  return EXIT_OK;
}

// Adds or removes a shared folder of a machine. The action comes before the machine name here,
// unlike in bandwidthctl, so the options start at argument 3.
int cmd_sharedfolder(Ctx& c) {
  const std::string& action = c.arg(1);
  if ((action != "add" && action != "remove") || c.arg(2).empty())
    return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(2), "VBoxManageMisc.cpp", 1002);
  if (!m) return EXIT_FAIL;
  std::string name, hostpath;
  bool readonly = false, automount = false, transient = false;
  OptionReader r(c.args, 3);
  while (!r.done()) {
    std::string o = r.next(), v;
    if (o == "--readonly") { readonly = true; continue; }
    if (o == "--automount") { automount = true; continue; }
    if (o == "--transient") { transient = true; continue; }
    // --auto-mount-point is accepted and its value read, so that it is not taken for an option,
    // but the value is not used.
    if (o != "--name" && o != "--hostpath" && o != "--auto-mount-point")
      return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    if (o == "--name") name = v;
    else if (o == "--hostpath") hostpath = v;
  }
  if (name.empty()) return syntax_error(c, "Shared folder name required");
  // A locked session blocks the change unless --transient was given, which is how a folder can be
  // added to a running VM.
  if (session_locked(*m) && !transient)
    return com_error(c, "The machine '" + m->name + "' is already locked for a session (or being unlocked)",
                     VBOX_E_INVALID_OBJECT_STATE, "Machine", "IMachine",
                     "LockMachine(a->session, LockType_Write)", 1002, "VBoxManageMisc.cpp");
  auto& fs = m->settings.shared_folders;
  auto it = std::find_if(fs.begin(), fs.end(), [&](const SharedFolder& f) { return f.name == name; });
  if (action == "add") {
    if (hostpath.empty()) return syntax_error(c, "Shared folder path required");
    // A relative path would depend on the directory the tool was called from. Only the form is
    // checked, not whether the folder exists; the empty test above makes the first character
    // readable.
    if (hostpath[0] != '/')
      return com_error(c, "Shared folder path '" + hostpath + "' is not absolute", E_INVALIDARG,
                       "SharedFolder", "ISharedFolder",
                       "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
                       "fAutoMount, Bstr(pszAutoMountPoint).raw())",
                       1012, "VBoxManageMisc.cpp");
    if (it != fs.end())
      return com_error(c, "Shared folder named '" + name + "' already exists",
                       VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                       "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
                       "fAutoMount, Bstr(pszAutoMountPoint).raw())",
                       1012, "VBoxManageMisc.cpp");
    fs.push_back(SharedFolder{name, hostpath, readonly, automount});
  } else {
    // Removal goes by name alone, so a --hostpath given with it plays no part.
    if (it == fs.end())
      return com_error(c, "Could not find a shared folder named '" + name + "'",
                       VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                       "RemoveSharedFolder(Bstr(name).raw())", 1062, "VBoxManageMisc.cpp");
    fs.erase(it);
  }
  save_machine(*m);
  return EXIT_OK;
}

}  // namespace vboxsim
