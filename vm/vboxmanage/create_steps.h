// The making of the task's VM as data: the list of steps a creation takes, computed from the
// job, what the controller knows of the VM (names, media, CPU count) and the facts of the host,
// without running anything. VBOX_VM::create_vm gathers the facts that need a question to
// VirtualBox or the system first (the bridged interface, the remote-desktop extension pack,
// free ports), then runs the steps in order, the machine's settings that can go together as
// one modifyvm (create_batches), and those one by one when that call fails.
//
// A new VM setting is one line in create_steps.cpp, for instance
//   if (job.enable_foo) s.log("Enabling Foo for VM.").set("--foo on", "modifyfoo");
// and one row (one step) in the expected list of create_steps_test.cpp.
#pragma once

#include <string>
#include <vector>

#include "job/vbox_job.h"
#include "vm/vbm_runner.h"

namespace vboxmanage {

/// What the controller knows of the VM to make.
struct CREATE_MACHINE {
  std::string vm_name;              ///< the VM's name, also its folder in the slot directory
  std::string description;          ///< the VM's description in VirtualBox
  std::string cpu_count;            ///< number of virtual CPUs, decimal text
  std::string slot_dir;             ///< the slot directory, the VM's base folder
  std::string disk_image_file;      ///< the media, relative to the slot directory
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  std::string guest_additions_iso;  ///< full path of the guest additions ISO, or empty
  std::string scratch_dir;          ///< host path of the "scratch" shared folder, or empty
};

/// The facts of the host, the client and VirtualBox a creation depends on.
struct CREATE_HOST {
  int slot = 0;                       ///< the client's slot number (for the first log line)
  std::string cpu_features;           ///< the host CPU's feature flags ("fpu vmx sse2 ...")
  int client_major = 0;               ///< the client's version
  int client_minor = 0;
  int client_release = 0;
  bool vm_extensions_disabled = false;  ///< hardware acceleration failed in an earlier run
  bool bandwidth_groups = true;       ///< VirtualBox newer than 4.2.0: has bandwidth groups
  bool portcount_option = true;       ///< newer than 4.3.0: "--portcount", not "--sataportcount"
  // Answers gathered before the steps are made (only when the job needs them):
  std::string bridged_interface;      ///< the host's first bridgeable interface, or empty
  bool vrdp_extpack = false;          ///< the remote-desktop extension pack is installed
  int web_api_host_port = 0;          ///< host port forwarded to the job's pf_guest_port
  int remote_desktop_port = 0;        ///< the port of the remote-desktop server
};

/// One step of a creation: its log lines, written before it, then what it does.
struct CREATE_STEP {
  enum ACTION {
    RUN,                ///< run `command`
    LOG_ONLY,           ///< nothing besides the log lines
    MAKE_FLOPPY_IMAGE,  ///< create the floppy image of the guest channel (ERR_FWRITE on failure)
    REFUSE,             ///< the job cannot be run on this host: the creation ends with `result`
  };
  ACTION action = RUN;
  std::vector<std::string> log_lines;
  VBM_COMMAND command;
  /// The item its error message names ("Error in <item> for VM: ...").
  std::string item;
  /// A required step that fails ends the creation with its result (every failure is retried
  /// first); any other failure is neither retried nor logged, and the creation goes on.
  bool required = true;
  int result = 0;  ///< REFUSE: the result of the creation
  /// A setting of the machine that can share one modifyvm with the settings next to it: its
  /// options (the arguments after `modifyvm "<vm>"`), empty for any other step. Setting it
  /// again changes nothing, so a combined call that failed can be followed by the steps one by
  /// one.
  VBM_COMMAND setting;
};

/// Consecutive setting steps [begin, end) made into one modifyvm of all their options, in
/// their order.
struct CREATE_BATCH {
  size_t begin = 0;
  size_t end = 0;
  VBM_COMMAND command;
};

/// The steps that make the VM, in order. Pure: runs nothing, reads no global state.
std::vector<CREATE_STEP> create_steps(const VBOX_JOB& job, const CREATE_MACHINE& machine,
                                      const CREATE_HOST& host);

/// The runs of two or more consecutive setting steps of `steps`, each as one modifyvm on
/// `vm_name`, in order. Pure.
std::vector<CREATE_BATCH> create_batches(const std::vector<CREATE_STEP>& steps,
                                         const std::string& vm_name);

}  // namespace vboxmanage
