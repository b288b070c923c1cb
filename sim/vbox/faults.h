// Fault injection: a plain file "vbox-sim-faults.txt" in the VirtualBox home, one rule a line
// ("#" starts a comment line). Rules:
//   fail COMMAND N CODE [MESSAGE]  the next N runs of COMMAND fail ("*" for N: every run).
//                                  COMMAND is a subcommand ("startvm", "--version") or a
//                                  subcommand and its action joined by a point ("controlvm.pause",
//                                  "list.hostinfo", "snapshot.take", "closemedium.disk").
//                                  CODE is a hexadecimal result code (0x80BB0007 and 0x80080005
//                                  print VirtualBox's busy messages) or RPC_S_SERVER_UNAVAILABLE
//                                  (printed without a parenthesised code).
//   fail_after K COMMAND N CODE [MESSAGE]   the same, after K runs of COMMAND that succeed
//   version TEXT                   "--version" prints TEXT ("\n" for a line feed)
//   kernel_warning                 every command first prints the vboxdrv kernel module warning
//   hostinfo empty                 "list hostinfo" prints nothing
//   hostinfo kernel_warning        "list hostinfo" prints the kernel module warning first
//   hostinfo dependency_warning    "list hostinfo" first warns on standard error of a library
//                                  older than the one VirtualBox was built against
//   no_extpack                     "list extpacks" reports no extension pack
//   no_bridgedifs                  "list bridgedifs" lists no interface
//   no_guest_additions             no guest additions ISO in "list systemproperties"
//   vmlog TEXT                     the VM process writes TEXT as a line of VBox.log at start
//   powerup_fail VERR_NAME         the VM logs "Power up failed (vrc=VERR_NAME, ...)" and aborts
//                                  right after start (startvm itself succeeds)
//   powerup_fail VERR_NAME startvm the same log line, and startvm fails with VirtualBox's
//                                  message for it, "(VERR_NAME)" and NS_ERROR_FAILURE
//                                  (0x80004005); the VM stays "poweroff"
//   vm_abort_after T               the VM process dies T seconds after it started
//   no_process_id                  the VM process never writes "Process ID:" into VBox.log
//   vm_max_lifetime T              a VM process ends itself after T seconds (default 7200), so
//                                  that one a test forgot does not run for ever; it also ends
//                                  when its settings file is removed
// Counts of "fail" and "fail_after" rules are kept in "vbox-sim-faults.used" beside the rules file.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct FaultRules {
  std::vector<std::string> lines;  // the rules file, one entry per line
  /// Value of the first rule `key` (the rest of its line), or false when there is none.
  bool find(const std::string& key, std::string& value) const;
  /// Every value of rule `key`, in file order.
  std::vector<std::string> all(const std::string& key) const;
  bool has(const std::string& key) const { std::string v; return find(key, v); }
};

FaultRules load_fault_rules(const std::string& home);

struct InjectedFailure {
  std::string code;     // "0x80BB0007" or "RPC_S_SERVER_UNAVAILABLE"
  std::string message;  // optional text
};

/// Consumes one run of the first "fail" rule matching `command` or `command_action`
/// (under the home lock). True when the run must fail.
bool take_injected_failure(const std::string& home, const std::string& command,
                           const std::string& command_action, InjectedFailure& out);

}  // namespace vboxsim
