#include <unistd.h>

#include <map>

#include "sim/vbox/call_record.h"
#include "sim/vbox/vbm_commands.h"

namespace vboxsim {

/// The word that fault rules may name after the subcommand ("controlvm.pause").
static std::string action_of(const std::vector<std::string>& a) {
  if (a.empty()) return "";
  const std::string& cmd = a[0];
  if (cmd == "list" || cmd == "closemedium" || cmd == "sharedfolder")
    return a.size() > 1 ? cmd + "." + a[1] : cmd;
  if (cmd == "controlvm" || cmd == "snapshot" || cmd == "bandwidthctl" || cmd == "debugvm")
    return a.size() > 2 ? cmd + "." + a[2] : cmd;
  return cmd;
}

int run_vboxmanage(const std::vector<std::string>& argv, const std::string& tool_dir, FILE* out,
                   FILE* err) {
  Ctx c;
  c.home = absolute_path(vbox_home());
  c.tool_dir = tool_dir;
  c.out = out;
  c.err = err;
  make_dirs(c.home);
  bool home_usable = is_directory(c.home) && access(c.home.c_str(), W_OK | X_OK) == 0;
  if (home_usable) append_file(call_record_path(c.home), encode_call(argv) + "\n");

  bool quiet = false;
  size_t i = 0;
  while (i < argv.size() && (argv[i] == "-q" || argv[i] == "--nologo" || argv[i] == "-nologo")) {
    quiet = true;
    ++i;
  }
  c.args.assign(argv.begin() + (long)i, argv.end());
  c.rules = load_fault_rules(c.home);
  if (c.rules.has("kernel_warning")) fputs(kernel_module_warning().c_str(), c.out);

  std::string cmd = c.arg(0);
  if (cmd == "-v" || cmd == "-version" || cmd == "--version") cmd = "--version";
  // The version is printed before VirtualBox's service is reached; everything else needs it.
  if (!home_usable && cmd != "--version") {
    fprintf(err, "VBoxManage: error: Failed to initialize COM because the global settings "
                 "directory '%s' is not accessible!\n", c.home.c_str());
    return EXIT_FAIL;
  }
  HomeLock lock(c.home);
  c.lock = &lock;
  InjectedFailure f;
  if (home_usable && take_injected_failure(c.home, cmd, action_of(c.args), f))
    return print_injected_failure(c, f);

  if (cmd == "--version") {
    std::string v = version_text(c);
    fputs(v.c_str(), c.out);
    if (v.empty() || v.back() != '\n') fputs("\n", c.out);
    return EXIT_OK;
  }
  if (!quiet)
    fprintf(c.out,
            "Oracle VM VirtualBox Command Line Management Interface Version %s\n"
            "(C) 2005-2022 Oracle Corporation\nAll rights reserved.\n\n",
            version_numbers(c).c_str());
  if (cmd.empty()) return syntax_error(c, "No command given");

  State st(c.home);
  st.load();
  c.st = &st;
  static const std::map<std::string, int (*)(Ctx&)> handlers = {
      {"list", cmd_list},           {"showvminfo", cmd_showvminfo},
      {"showhdinfo", cmd_showhdinfo}, {"showmediuminfo", cmd_showhdinfo},
      {"createvm", cmd_createvm},   {"registervm", cmd_registervm},
      {"unregistervm", cmd_unregistervm}, {"closemedium", cmd_closemedium},
      {"modifyvm", cmd_modifyvm},   {"storagectl", cmd_storagectl},
      {"storageattach", cmd_storageattach}, {"bandwidthctl", cmd_bandwidthctl},
      {"sharedfolder", cmd_sharedfolder}, {"startvm", cmd_startvm},
      {"controlvm", cmd_controlvm}, {"debugvm", cmd_debugvm},
      {"snapshot", cmd_snapshot}};
  auto it = handlers.find(cmd);
  if (it == handlers.end()) return syntax_error(c, "Invalid command '" + cmd + "'");
  return it->second(c);
}

}  // namespace vboxsim
