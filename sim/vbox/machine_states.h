// VirtualBox's machine states as VBoxManage names them: the short name of
// "showvminfo --machinereadable" (VMState=), the long name of the human-readable "showvminfo"
// and the name VBox.log and error messages use ("Console: Machine state changed to 'Running'").
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct MachineStateName {
  const char* short_name;  // "poweroff", "gurumeditation", ...
  const char* long_name;   // "powered off", "guru meditation", ...
  const char* log_name;    // "PoweredOff", "GuruMeditation", ...
  bool has_process;        // a VM process runs the machine (it holds the session lock)
};

/// Every state of VirtualBox 6.1 to 7.1, in the order of VirtualBox's enumeration.
const std::vector<MachineStateName>& machine_state_names();
/// The entry of a short name; null for a word that is no state.
const MachineStateName* find_machine_state(const std::string& short_name);
/// True while a VM process runs a machine in `state` (running, paused, gurumeditation and the
/// transitional states of a running VM).
bool state_has_process(const std::string& state);

}  // namespace vboxsim
