// The stand-in VBoxManage's subcommands. Each handler runs under the home lock with the state
// loaded, prints what VirtualBox prints and returns VBoxManage's exit status.
#pragma once

#include <string>
#include <vector>

#include "sim/vbox/vbm_output.h"

namespace vboxsim {

/// Runs one call of the tool: `argv` without the program name. Records the call, applies the
/// fault rules, takes the home lock and dispatches.
int run_vboxmanage(const std::vector<std::string>& argv, const std::string& tool_dir, FILE* out,
                   FILE* err);

int cmd_list(Ctx& c);
int cmd_showvminfo(Ctx& c);
int cmd_showhdinfo(Ctx& c);
int cmd_createvm(Ctx& c);
int cmd_registervm(Ctx& c);
int cmd_unregistervm(Ctx& c);
int cmd_closemedium(Ctx& c);
int cmd_createmedium(Ctx& c);
int cmd_modifyvm(Ctx& c);
int cmd_storagectl(Ctx& c);
int cmd_storageattach(Ctx& c);
int cmd_bandwidthctl(Ctx& c);
int cmd_sharedfolder(Ctx& c);
int cmd_startvm(Ctx& c);
int cmd_controlvm(Ctx& c);
int cmd_debugvm(Ctx& c);
int cmd_snapshot(Ctx& c);

/// Option parsing helper: "--opt value" and "--opt=value".
struct OptionReader {
  const std::vector<std::string>& args;
  size_t pos;
  OptionReader(const std::vector<std::string>& a, size_t start) : args(a), pos(start) {}
  bool done() const { return pos >= args.size(); }
  /// The next option name (the part before "=" when it has one).
  std::string next();
  /// The option's value; false when it is missing.
  bool value(std::string& v);
 private:
  std::string pending_;
  bool has_pending_ = false;
};

/// Guest state kept by a VM process and in saved states / snapshots.
struct GuestState {
  double guest_time = 0;
  size_t next_event = 0;
  double progress = 0;
  std::string startup_data;
  bool has_startup_data = false;
  double tx = 0, rx = 0;
};
std::string encode_guest_state(const GuestState& g);
GuestState decode_guest_state(const std::string& text);

}  // namespace vboxsim
