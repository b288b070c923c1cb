// VirtualBox's logs: reading them (whole or as a tail), searching the VM execution log for
// the status names of common failures, dumping them when a run fails, and relaying the
// guest's own messages into keldrun's log.
#include <cstdio>
#include <string>

#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "vm/vbox_base.h"

namespace {

// A tail starts inside a line unless the file was shorter than asked for; a tail that came
// back within 115 bytes of the limit is taken to be cut, and its partial first line dropped.
constexpr long long TAIL_SLACK = 115;

int read_log_file(const std::string& path, std::string& text, bool tail, unsigned max_bytes,
                  int missing_result) {
  if (!file_exists(path.c_str())) return missing_result;
  if (tail) {
    read_file_to_string(path.c_str(), text, max_bytes, true);
    if ((long long)text.size() >= (long long)max_bytes - TAIL_SLACK) {
      size_t first_line_end = text.find('\n');
      text.erase(0, first_line_end == std::string::npos ? text.size() : first_line_end + 1);
    }
  } else {
    read_file_to_string(path.c_str(), text);
  }
  return 0;
}

bool contains_any(const std::string& text, const char* const* needles) {
  for (; *needles; ++needles) {
    if (text.find(*needles) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int VBOX_BASE::read_vboxsvc_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log_file(install.vbox_home_dir + "/VBoxSVC.log", text, tail, max_bytes, 0);
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log_file(names.vm_task_name + "/Logs/VBox.log", text, tail, max_bytes, 0);
}

int VBOX_BASE::read_startup_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log_file(names.vm_task_name + "/Logs/VBoxStartup.log", text, tail, max_bytes, 0);
}

int VBOX_BASE::read_trace_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log_file("vbox_trace.txt", text, tail, max_bytes, ERR_NOT_FOUND);
}

bool VBOX_BASE::log_shows_vtx_disabled() {
  static const char* const texts[] = {
      "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
      "VERR_VMX_MSR_VMXON_DISABLED",     "VERR_VMX_MSR_SMX_VMXON_DISABLED",
      "VERR_VMX_MSR_VMX_DISABLED",       "VERR_VMX_MSR_ALL_VMX_DISABLED",
      "VERR_VMX_MSR_LOCKING_FAILED",     nullptr};
  return contains_any(polled.vm_log, texts);
}

bool VBOX_BASE::log_shows_vtx_in_use() {
  static const char* const texts[] = {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE", nullptr};
  return contains_any(polled.vm_log, texts);
}

bool VBOX_BASE::log_shows_vtx_unsupported() {
  static const char* const texts[] = {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM", nullptr};
  return contains_any(polled.vm_log, texts);
}

bool VBOX_BASE::log_shows_powerup_failure() {
  static const char* const texts[] = {
      "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", nullptr};
  return contains_any(polled.vm_log, texts);
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
  static const char* const texts[] = {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", nullptr};
  return contains_any(polled.vm_log, texts);
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
  static const char* const texts[] = {"EXIT_OUT_OF_MEMORY", nullptr};
  return contains_any(polled.vm_log, texts);
}

void VBOX_BASE::report_hypervisor_logs(bool include_logs) {
  std::string service_log, vm_execution_log, trace_log, startup_log;
  read_vboxsvc_log(service_log, true, 8192);
  read_vm_log(vm_execution_log, true, 8192);
  read_trace_log(trace_log, true, 8192);
  read_startup_log(startup_log, true, 8192);

  int status = 0;
  vm_exit_code(status);

  if (include_logs) {
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
            service_log.c_str(), vm_execution_log.c_str(), startup_log.c_str(),
            trace_log.c_str());
  }
  if (status) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, (unsigned)status);
  }
  fflush(stderr);
}

void VBOX_BASE::report_guest_log_entries() {
  // Only the VM process this run started writes the guest's messages of this run. Before it
  // starts, the execution log is an earlier run's, and its lines were relayed by that run.
  if (!polled.vm_pid_known) return;
  std::string log;
  read_vm_log(log, true, 16384);
  relay_guest_log_lines(log);
}

void VBOX_BASE::relay_guest_log_lines(const std::string& log) {
  static const char marker[] = "Guest Log:";
  size_t line_start = 0;
  size_t line_end;
  while ((line_end = log.find('\n', line_start)) != std::string::npos) {
    std::string line = log.substr(line_start, line_end - line_start);
    line_start = line_end + 1;

    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // A line whose time prefix cannot be read cannot be placed among the lines already
    // reported; it is left out rather than repeated on every poll.
    VM_LOG_TIMESTAMP stamp;
    if (sscanf(line.c_str(), "%d:%d:%d.%d", &stamp.hours, &stamp.minutes, &stamp.seconds,
               &stamp.fraction) != 4) {
      continue;
    }
    if (!(polled.last_guest_log_time < stamp)) continue;
    polled.last_guest_log_time = stamp;
    // The guest's text goes out unchanged; "%s" keeps any '%' in it from being a format.
    log_message("%s", line.c_str() + at);
  }
}
