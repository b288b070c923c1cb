// The stand-in's picture of VirtualBox: registered machines with their settings, the media
// registry and the snapshot trees, kept under the VirtualBox home.
//
// Layout:
//   <home>/vbox-sim-registry.txt   registered machines (settings file paths) and media
//   <machine folder>/<name>.vbox   one machine: settings, state, snapshot tree
//   <machine folder>/Logs/VBox.log the VM process's log (older runs rotated to VBox.log.1 ...)
//   <machine folder>/Snapshots/    saved state "current.sav", snapshot states "<uuid>.sav"
//   <machine folder>/vbox-sim/     the running VM process's files (start report, live state)
// All files hold one record a line in the call record's quoting (call_record.h).
// Every change happens under the home lock (HomeLock).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vboxsim {

struct StorageController {
  std::string name, bus, model;  // bus: ide, sata, scsi, sas, floppy, ...
  std::string hostiocache = "off";
  int portcount = 2;
};

struct Attachment {
  std::string controller;
  int port = 0, device = 0;
  std::string type;    // hdd, dvddrive, fdd
  std::string medium;    // medium UUID
  std::string location;  // medium file, so that a registered settings file finds it again
};

struct SharedFolder {
  std::string name, hostpath;
  bool readonly = false, automount = false;
};

struct BandwidthGroup {
  std::string name, type;
  long long limit = 0;  // bytes per second
};

struct Settings {
  std::map<std::string, std::string> props;  // memory, cpus, nic1, cableconnected1, ...
  std::vector<StorageController> controllers;
  std::vector<Attachment> attachments;
  std::vector<SharedFolder> shared_folders;
  std::vector<std::string> natpf;  // rules as given: "name,tcp,hostip,hostport,guestip,guestport"
  std::vector<BandwidthGroup> bandwidth_groups;

  std::string prop(const std::string& key, const std::string& dflt = "") const;
};

struct Snapshot {
  std::string uuid, parent, name, description, time;
  bool online = false;
  std::string state_file;  // saved guest state of an online snapshot
  Settings settings;
};

struct Machine {
  std::string uuid, name, settings_file;
  Settings settings;
  std::string state = "poweroff";  // VirtualBox's state words
  std::string state_time;
  std::string state_file;          // saved state while "saved"
  long pid = 0;                    // VM process while running
  double start_wall = 0;           // wall time the VM process started (log stamps)
  double unlock_wall = 0;          // wall time the session lock is released after a stop
  // A transitional state shown by a VBoxManage run (hold_pid) while it waits: the state the
  // machine takes afterwards. Should that run be killed, the next look at the machine finishes
  // the operation as VirtualBox's service would (the operation is not the client's).
  long hold_pid = 0;
  std::string hold_then;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;

  std::string folder() const;
  std::string log_path() const { return folder() + "/Logs/VBox.log"; }
  std::string run_dir() const { return folder() + "/vbox-sim"; }
  Snapshot* find_snapshot(const std::string& name_or_uuid);
};

struct Medium {
  std::string uuid, location, type;  // type: hdd, dvd, floppy
};

struct Registry {
  std::vector<std::string> machine_files;
  std::vector<Medium> media;
};

/// Writes a machine to its settings file.
bool save_machine(const Machine& m);
/// Reads a machine from a settings file; false when it is missing or not a machine file.
bool load_machine(const std::string& settings_file, Machine& m);

class State {
 public:
  explicit State(const std::string& home);
  void load();
  bool save();
  /// Saves one machine and the registry.
  bool save_machine_and_registry(const Machine& m);

  const std::string& home() const { return home_; }
  std::vector<Machine>& machines() { return machines_; }
  Registry& registry() { return registry_; }

  Machine* find_machine(const std::string& name_or_uuid);
  Medium* find_medium(const std::string& path_or_uuid, const std::string& type = "");
  /// Registers the file as a medium (or returns the registered one).
  Medium& open_medium(const std::string& path, const std::string& type);
  void close_medium(const std::string& uuid);
  /// Names of the machines (with UUIDs) that use the medium, also through snapshots.
  std::vector<const Machine*> users_of(const std::string& medium_uuid) const;

  /// Brings a machine up to date with the processes behind it: a transitional state whose
  /// VBoxManage run is gone ends as that run would have ended it; a VM process that ended
  /// while "stopping" leaves the machine "poweroff", while "saving" "saved"; one that died
  /// otherwise "aborted" (or, playing VirtualBox 7, "aborted-saved" when it died while
  /// restoring its saved state). True when changed.
  bool refresh_runtime(Machine& m);

 private:
  std::string home_;
  Registry registry_;
  std::vector<Machine> machines_;
};

struct FaultRules;
/// A machine whose VM process is gone: "aborted" (playing VirtualBox 7 "aborted-saved" when it
/// died while restoring its saved state, which 6.1 discards); the session lock is released
/// after the lock release delay.
void mark_vm_died(Machine& m, const FaultRules& rules);

std::string registry_path(const std::string& home);
std::string absolute_path(const std::string& path);

}  // namespace vboxsim
