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
  VBM_COMMAND c("debugvm \"");
  c.value(vm.names.vm_name).text("\" ").text("statistics --pattern \"").text(pattern).text("\" ");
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
    c.text("controlvm \"").value(names.vm_name).text("\" ");
    c.text(enabled ? "setlinkstate1 on" : "setlinkstate1 off");
  } else {
    c.text("modifyvm \"").value(names.vm_name).text("\" ");
    c.text(enabled ? "--cableconnected1 on " : "--cableconnected1 off ");
  }
  return vbm_popen(c, output, enabled ? "enable network" : "disable network", VBM_REQUIRED);
}

int VBOX_VM::set_cpu_cap(int percent) {
  std::string output;
  log_message("Setting CPU throttle for VM. (%d%%)", percent);
  if (percent == cpu_cap) return 0;
  VBM_COMMAND c("controlvm \"");
  c.value(names.vm_name).text("\" ").text("cpuexecutioncap ").value(percent).text(" ");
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
    VBM_COMMAND c("modifyvm \"");
    c.value(names.vm_name).text("\" ").text("--nicspeed1 ").value(kilobytes).text(" ");
    return vbm_popen(c, output, "network throttle", VBM_REQUIRED);
  }
  VBM_COMMAND c("bandwidthctl \"");
  c.value(names.vm_name).text("\" ").text("set \"").value(names.vm_name + "_net").text("\" ");
  if (kilobytes) {
    c.text("--limit ").value(kilobytes).text("K ");
    return vbm_popen(c, output, "network throttle (set)", VBM_REQUIRED);
  }
  c.text("--limit 1024G ");
  return vbm_popen(c, output, "network throttle (set default value)", VBM_REQUIRED);
}

int VBOX_VM::read_bytes_sent(double& bytes) {
  return read_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::read_bytes_received(double& bytes) {
  return read_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

}  // namespace vboxmanage
