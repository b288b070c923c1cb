/*
 * Holds one fixed table of machine states and answers lookups from it. The process check goes
 * through the lookup by short name, so the flag in the table is the single place that decides
 * whether a state needs a live VM process.
 */
#include "sim/vbox/machine_states.h"

namespace vboxsim {

const std::vector<MachineStateName>& machine_state_names() {
  // Built once on first use and never changed, so pointers handed out by find_machine_state() stay
  // valid while the program runs.
  static const std::vector<MachineStateName> names = {
      {"poweroff", "powered off", "PoweredOff", false},
      {"saved", "saved", "Saved", false},
      {"teleported", "teleported", "Teleported", false},
      {"aborted", "aborted", "Aborted", false},
      {"aborted-saved", "aborted-saved", "AbortedSaved", false},
      {"running", "running", "Running", true},
      {"paused", "paused", "Paused", true},
      {"gurumeditation", "guru meditation", "GuruMeditation", true},
      {"teleporting", "teleporting", "Teleporting", true},
      {"livesnapshotting", "live snapshotting", "LiveSnapshotting", true},
      {"starting", "starting", "Starting", true},
      {"stopping", "stopping", "Stopping", true},
      {"saving", "saving", "Saving", true},
      {"restoring", "restoring", "Restoring", true},
      {"teleportingpausedvm", "teleporting paused vm", "TeleportingPausedVM", true},
      {"teleportingin", "teleporting (incoming)", "TeleportingIn", true},
      {"deletingsnapshotlive", "deleting snapshot live", "DeletingSnapshotOnline", true},
      {"deletingsnapshotlivepaused", "deleting snapshot live paused", "DeletingSnapshotPaused", true},
      {"onlinesnapshotting", "online snapshotting", "OnlineSnapshotting", true},
      {"restoringsnapshot", "restoring snapshot", "RestoringSnapshot", false},
      {"deletingsnapshot", "deleting snapshot", "DeletingSnapshot", false},
      {"settingup", "setting up", "SettingUp", false},
      {"snapshotting", "offline snapshotting", "Snapshotting", false},
  };
  return names;
}

const MachineStateName* find_machine_state(const std::string& short_name) {
  // Compares contents exactly, case included: "Running" finds nothing, "running" does. The loop
  // variable is a reference, so the address returned is that of the table's entry.
  for (const auto& s : machine_state_names())
    if (short_name == s.short_name) return &s;
  return nullptr;
}

bool state_has_process(const std::string& state) {
  const MachineStateName* s = find_machine_state(state);
  // An unknown word counts as a state without a process.
  return s && s->has_process;
}

}  // namespace vboxsim
