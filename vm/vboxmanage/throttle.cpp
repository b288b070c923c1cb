// The user's limits applied to the VM: network access, CPU cap, bandwidth; and the VM's
// network traffic counters.
#include <cstdlib>
#include <string>

#include "support/errors.h"
#include "support/log.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

// Sum of every c="..." value of a statistics listing (one per matching counter).
double sum_counter_values(const std::string& output) {
  static const char marker[] = "c=\"";
  double total = 0;
  size_t at = output.find(marker);
  while (at != std::string::npos) {
    at += sizeof marker - 1;
    size_t end = output.find('"', at);
    total += atof(output.substr(at, end == std::string::npos ? std::string::npos : end - at)
                      .c_str());
    at = output.find(marker, at);
  }
  return total;
}

int read_counters(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
  std::string output;
  VBM_COMMAND c("debugvm");
  c.quoted(vm.names.vm_name).words("statistics --pattern").quoted(pattern).blank_at_end();
  int rc = vm.vbm_popen(c, output, item, VBM_REQUIRED);
  if (rc) return rc;
  // An answer without a single counter is no reading of 0 bytes: the totals stay as they were.
  if (output.find("c=\"") == std::string::npos) return ERR_NOT_FOUND;
  bytes = sum_counter_values(output);
  return 0;
}

}  // namespace

int VBOX_VM::set_network_access(bool enabled) {
  std::string output;
  polled.network_suspended = !enabled;

  if (enabled) {
    log_message("Enabling network access for VM.");
  } else {
    log_message("Disabling network access for VM.");
  }
  // A running VM's session belongs to its VM process, so VirtualBox refuses modifyvm then;
  // the cable of a running VM is switched through the VM process instead.
  VBM_COMMAND c;
  if (polled.online) {
    c.words("controlvm").quoted(names.vm_name).words("setlinkstate1").words(enabled ? "on" : "off");
  } else {
    c.words("modifyvm").quoted(names.vm_name).words("--cableconnected1");
    c.words(enabled ? "on" : "off").blank_at_end();
  }
  return vbm_popen(c, output, enabled ? "enable network" : "disable network", VBM_REQUIRED);
}

int VBOX_VM::set_cpu_cap(int percent) {
  std::string output;
  log_message("Setting CPU throttle for VM. (%d%%)", percent);
  if (percent == cpu_cap) return 0;
  VBM_COMMAND c("controlvm");
  c.quoted(names.vm_name).words("cpuexecutioncap").arg(percent).blank_at_end();
  int rc = vbm_popen(c, output, "CPU throttle", VBM_REQUIRED);
  cpu_cap = rc == 0 ? percent : 0;
  return rc;
}

int VBOX_VM::set_network_throttle(int kilobytes) {
  std::string output;
  if (kilobytes) {
    log_message("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    log_message("Setting network throttle for VM. (1024GB)");
  }

  // Bandwidth groups exist after VirtualBox 4.2.0; before, the adapter's speed is the limit.
  if (!is_virtualbox_newer_than(4, 2, 0)) {
    VBM_COMMAND c("modifyvm");
    c.quoted(names.vm_name).words("--nicspeed1").arg(kilobytes).blank_at_end();
    return vbm_popen(c, output, "network throttle", VBM_REQUIRED);
  }
  VBM_COMMAND c("bandwidthctl");
  c.quoted(names.vm_name).words("set").quoted(names.vm_name + "_net").blank_at_end();
  if (kilobytes) {
    c.words("--limit").arg(std::to_string(kilobytes) + "K");
    return vbm_popen(c, output, "network throttle (set)", VBM_REQUIRED);
  }
  c.words("--limit 1024G");
  return vbm_popen(c, output, "network throttle (set default value)", VBM_REQUIRED);
}

int VBOX_VM::read_bytes_sent(double& bytes) {
  return read_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::read_bytes_received(double& bytes) {
  return read_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

}  // namespace vboxmanage
