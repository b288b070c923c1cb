// Finding VirtualBox and asking it about itself: search path, VirtualBox home, version,
// host readiness, extension pack, guest additions, bridged interface, and whether the task's
// VM or disk is already registered.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/init_data.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/util.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

bool real_file_exists(const char* path) { return file_exists(path); }

// A registration question that VirtualBox answers neither way is asked this often, this far
// apart (on top of the retries of a busy VirtualBox), before the start-up gives up for now.
constexpr int REGISTRATION_TRIES = 4;
constexpr double REGISTRATION_RETRY_DELAY = 3;

}  // namespace

// ---- parsers -------------------------------------------------------------------------------

void parse_vbox_version(const std::string& output, std::string& raw, std::string& display) {
  // Warnings (the kernel module warning, newer versions' LOGNAME/USER warning) can come
  // before the version on standard output, so every line is looked at, not just the start.
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? std::string::npos
                                                                      : end - start);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    int major = 0, minor = 0, patch = 0;
    if (std::sscanf(line.c_str(), "%d.%d.%d", &major, &minor, &patch) == 3) {
      char buffer[256];
      std::snprintf(buffer, sizeof(buffer), "%d.%d.%d", major, minor, patch);
      raw = buffer;
      std::snprintf(buffer, sizeof(buffer), "VirtualBox VboxManage Interface (Version: %d.%d.%d)",
                    major, minor, patch);
      display = buffer;
      return;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  raw = "Unknown";
  display = "VirtualBox VboxManage Interface (Version: Unknown)";
}

std::string vbox_search_path(const std::string& old_path, bool (*exists)(const char* path)) {
  // The second test wins when both files exist.
  if (exists("/usr/bin/VBoxManage")) return "/usr/bin/:" + old_path;
  if (exists("/usr/local/bin/VBoxManage")) return "/usr/local/bin/:" + old_path;
  return old_path;
}

bool extpacks_have_vrdp(const std::string& output) {
  // Older packs are called "Oracle VM VirtualBox Extension Pack", newer ones drop the "VM".
  bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
              contains(output, "Oracle VirtualBox Extension Pack");
  return pack && contains(output, "VBoxVRDP");
}

bool find_marked_value(const std::string& output, const char* marker, std::string& value) {
  size_t pos = output.find(marker);
  if (pos == std::string::npos) return false;
  pos += std::strlen(marker);
  size_t end = output.find('\n', pos);
  value = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  trim_whitespace(value);
  return true;
}

bool evaluate_host_info(bool command_ok, const std::string& output, std::string& message) {
  bool ready = command_ok;
  if (output.empty()) {
    log_message("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (!contains(output, "Processor count:")) {
    log_message("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
    log_message("WARNING: The VirtualBox kernel modules are not loaded.");
    log_message("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    log_message("WARNING: VirtualBox incompatible dependencies detected.");
    message = "Please update/reinstall VirtualBox";
    ready = false;
  }
  return ready;
}

// ---- operations ----------------------------------------------------------------------------

int VBOX_VM::prepare_environment() {
  const INIT_DATA& aid = init_data();
  return prepare_environment_from(aid, real_file_exists);
}

int VBOX_VM::prepare_environment_from(const INIT_DATA& aid, bool (*exists)(const char* path)) {
  find_install_dir(install.vbox_install_dir);
  // Without a project folder there is no scratch folder: "/scratch" at the host's root is
  // nothing of the task's to share with the guest.
  install.scratch_dir =
      aid.project_dir[0] ? std::string(aid.project_dir) + "/scratch" : std::string();

  const char* old_path = std::getenv("PATH");
  std::string new_path = vbox_search_path(old_path ? old_path : "", exists);
  if (setenv("PATH", new_path.c_str(), 1) != 0) log_message("Failed to modify the search path.");

  const char* user_home = std::getenv("VBOX_USER_HOME");
  const char* home = std::getenv("HOME");
  if (user_home) {
    install.vbox_home_dir = user_home;
  } else if (home) {
    install.vbox_home_dir = std::string(home) + "/.VirtualBox";
  }
  if (aid.using_sandbox || !home) {
    install.vbox_home_dir = std::string(aid.project_dir) + "/../virtualbox";
    if (!is_directory(install.vbox_home_dir.c_str())) make_dir(install.vbox_home_dir.c_str());
    if (setenv("VBOX_USER_HOME", install.vbox_home_dir.c_str(), 1) != 0)
      log_message("Failed to modify the VBOX_USER_HOME path.");
  }

  int rc = query_vbox_version(install.vbox_version, install.vbox_version_banner);
  if (rc) return rc;
  find_guest_additions(install.guest_additions_iso);
  return 0;
}

int VBOX_VM::query_vbox_version(std::string& raw, std::string& display) {
  std::string output;
  VBM_COMMAND version = VBM_COMMAND("--version").blank_at_end();
  int rc = vbm_popen(version, output, "version check", VBM_REQUIRED);
  if (rc) return rc;
  parse_vbox_version(output, raw, display);
  return 0;
}

int VBOX_VM::find_install_dir(std::string& path) {
  path.clear();
  return 0;
}

bool VBOX_VM::find_scratch_dir(std::string& path) {
  const INIT_DATA& aid = init_data();
  path = aid.project_dir[0] ? std::string(aid.project_dir) + "/scratch" : std::string();
  return !path.empty();
}

bool VBOX_VM::check_system_ready(std::string& message) {
  VBM_OUTPUT output;
  VBM_COMMAND host_info = VBM_COMMAND("list hostinfo").blank_at_end();
  int rc = vbm_popen(host_info, output, "host info", VBM_REQUIRED);
  // The kernel module and library warnings can come on either stream.
  return evaluate_host_info(rc == 0, output.both(), message);
}

bool VBOX_VM::has_vrdp_extpack() {
  std::string output;
  int rc = vbm_popen(VBM_COMMAND("list extpacks"), output, "extpack detection", VBM_QUIET);
  if (rc) return false;
  return extpacks_have_vrdp(output);
}

int VBOX_VM::find_guest_additions(std::string& path) {
  std::string output;
  int rc = vbm_popen(VBM_COMMAND("list systemproperties"), output, "guest additions", VBM_REQUIRED);
  std::string value;
  if (!find_marked_value(output, "Default Guest Additions ISO:", value)) return ERR_NOT_FOUND;
  path = value;
  if (path.empty()) return ERR_NOT_FOUND;
  if (file_exists(path.c_str())) return rc;
  path.clear();
  return ERR_NOT_FOUND;
}

int VBOX_VM::find_default_interface(std::string& name) {
  std::string output;
  int rc = vbm_popen(VBM_COMMAND("list bridgedifs"), output, "default interface", VBM_REQUIRED);
  std::string value;
  if (!find_marked_value(output, "Name:", value)) return ERR_NOT_FOUND;
  name = value;
  return name.empty() ? ERR_NOT_FOUND : rc;
}

int VBOX_VM::is_vm_registered() {
  VBM_COMMAND command("showvminfo");
  command.quoted(names.vm_task_name).words("--machinereadable").blank_at_end();
  const std::string name_line = "name=\"" + names.vm_task_name + "\"";
  VBM_OUTPUT output;
  int rc = 0;
  // Only the VM's own name line says it is registered, and only "not found" says it is not:
  // anything else (a lock, "The object is not ready", an empty answer, a timeout) may pass
  // and is asked again a few times before the start-up gives up for now.
  for (int attempt = 0;; ++attempt) {
    rc = vbm_popen(command, output, "registration detection", VBM_QUIET);
    if (rc == 0 && contains(output.out, name_line.c_str())) {
      // The same answer as the state poll's: it serves the poll that follows at once.
      known_vm_info_ = output.out;
      known_vm_info_at_ = vbm_commands_run;
      return 0;
    }
    if (rc == VBOX_E_OBJECT_NOT_FOUND ||
        contains(output.err, "Could not find a registered machine")) {
      return ERR_NOT_FOUND;
    }
    if (rc == ERR_VBM_INTERRUPTED || attempt + 1 >= REGISTRATION_TRIES) break;
    clock().sleep(REGISTRATION_RETRY_DELAY);
  }
  log_message("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
              command.command_line().c_str(), output.both().c_str());
  std::string answer = rc == ERR_TIMEOUT            ? std::string("no answer in time")
                       : rc == ERR_VBM_EMPTY_ANSWER ? std::string("an empty answer")
                       : rc == 0                    ? std::string("a description without the VM's name")
                                                    : vbm_error_summary(output.err);
  if (answer.empty()) answer = "nothing";
  log_message("Could not tell whether VirtualBox knows the VM; VirtualBox answered: %s (%d). "
              "Rescheduling execution for a later date.",
              answer.c_str(), rc);
  return ERR_VBOX_RETRY_LATER;
}

bool VBOX_VM::is_disk_file_registered(const std::string& file_name) {
  std::string slot;
  slot_dir_path(slot);
  VBM_COMMAND command("showhdinfo");
  command.quoted(slot + "/" + file_name).blank_at_end();
  VBM_OUTPUT output;
  int rc = vbm_popen(command, output, "hdd registration", VBM_QUIET);
  const std::string text = output.both();
  bool registered = rc == 0 && !contains(text, "VBOX_E_FILE_ERROR") &&
                    !contains(text, "VBOX_E_OBJECT_NOT_FOUND") &&
                    !contains(text, "does not match the value");
  known_disk_path_ = registered ? slot + "/" + file_name : std::string();
  known_disk_info_ = registered ? output.out : std::string();
  return registered;
}

bool VBOX_VM::is_disk_registered() {
  if (is_disk_file_registered(names.disk_image_file)) return true;
  if (job().enable_isocontextualization && job().enable_cache_disk)
    return is_disk_file_registered(names.cache_disk_file);
  return false;
}

}  // namespace vboxmanage
