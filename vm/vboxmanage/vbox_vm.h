// The VM controller driven through VirtualBox's command-line tool VBoxManage. Every operation
// builds its commands as VBM_COMMAND argument vectors and runs them with vbm_popen; it adds no
// fields but one answer kept for the next question.
#pragma once

#include <string>

#include "vm/vbox_base.h"

struct INIT_DATA;

namespace vboxmanage {

class VBOX_VM : public VBOX_BASE {
 public:
  VBOX_VM(ENV& env, const INIT_DATA& init_data);
  ~VBOX_VM() override;

  int prepare_environment() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int remove_stale_vm() override;
  int poll_state(bool log_state) override;
  int confirm_started(bool log_state) override;
  int start_vm() override;
  int stop_vm() override;
  int poweroff_vm() override;
  int pause_vm() override;
  int resume_vm() override;
  int take_snapshot(double elapsed_time) override;
  int prune_snapshots(bool delete_all) override;
  int restore_current_snapshot() override;
  void report_hypervisor_status() override;
  int is_vm_registered() override;
  bool check_system_ready(std::string& message) override;
  bool is_disk_registered() override;
  bool has_vrdp_extpack() override;
  int find_guest_additions(std::string& path) override;
  int find_default_interface(std::string& name) override;
  int read_bytes_sent(double& bytes) override;
  int read_bytes_received(double& bytes) override;
  int read_vm_process_id() override;
  int vm_exit_code(int& status) override;
  double vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  int set_cpu_cap(int percent) override;
  int set_network_throttle(int kilobytes) override;
  void lower_vm_priority() override;
  void reset_vm_priority() override;

  /// prepare_environment with the given init data and file test (`exists` answers for
  /// "/usr/bin/VBoxManage" and "/usr/local/bin/VBoxManage").
  int prepare_environment_from(const INIT_DATA& aid, bool (*exists)(const char* path));
  /// Asks VBoxManage for its version: `raw` becomes "major.minor.patch" (or "Unknown") and
  /// `display` the interface banner. On a failed command both stay as they were.
  int query_vbox_version(std::string& raw, std::string& display);
  /// VirtualBox's install folder: always empty on this platform; returns 0.
  int find_install_dir(std::string& path);
  /// The project's scratch directory (init data's project_dir + "/scratch").
  bool find_scratch_dir(std::string& path);

 private:
  bool is_disk_file_registered(const std::string& file_name);
  /// deregister_vm with its media deleted: the VM and its hard disks in one unregistervm.
  int remove_vm_with_media(const std::string& slot);
  /// The answer of the last showhdinfo that found a disk registered, and that disk's path:
  /// remove_stale_vm asks about the same disk right after is_disk_registered.
  std::string known_disk_path_, known_disk_info_;
  /// The answer of is_vm_registered when it found the VM, and the command count right after
  /// it: a state poll with no command in between takes it instead of asking again.
  std::string known_vm_info_;
  long known_vm_info_at_ = -1;
};

// Parsers of VBoxManage output, shared by the operations above and open to tests.

/// Reads the version from `--version` output: the first line that begins with three
/// point-separated integers (a revision suffix such as "r93733" is ignored), so warnings
/// printed before it do not hide it. Without such a line: "Unknown".
void parse_vbox_version(const std::string& output, std::string& raw, std::string& display);

/// The search path VBoxManage is looked up on: "/usr/bin/:" + old when `exists`
/// ("/usr/bin/VBoxManage"), else "/usr/local/bin/:" + old when
/// `exists`("/usr/local/bin/VBoxManage"), else old.
std::string vbox_search_path(const std::string& old_path, bool (*exists)(const char* path));

/// "list extpacks" output shows the remote-desktop extension pack (either name of the
/// vendor's pack, together with "VBoxVRDP").
bool extpacks_have_vrdp(const std::string& output);

/// The trimmed text after the first `marker` up to the end of its line; false when the
/// marker is absent.
bool find_marked_value(const std::string& output, const char* marker, std::string& value);

/// Each test on "list hostinfo" output that fails writes its log line and sets `message`; the
/// result is `command_ok` unless a test failed.
bool evaluate_host_info(bool command_ok, const std::string& output, std::string& message);

}  // namespace vboxmanage
