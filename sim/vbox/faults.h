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
//
// Counted rules (each names COMMAND as "fail" does, or "*" for every command; N is a count or
// "*"; "after K RULE" lets K matching runs pass first, so "fail_after K ..." is
// "after K fail ..."):
//   fail COMMAND N FORM [MESSAGE]  FORM is a hexadecimal code or one of the named forms:
//                                  not_ready (E_ACCESSDENIED), unreachable (Linux XPCOM service
//                                  not reachable, 0x80040154), RPC_S_SERVER_UNAVAILABLE,
//                                  empty (no output, exit 0), syntax (exit 2, no code),
//                                  nocode (an error line without a code, exit 1),
//                                  unknown_ostype (7.1's refusal), launch_exit_C (startvm: the
//                                  VM process ended during start-up with exit code C),
//                                  ok_exit_1 (does the work, exits 1), error_exit_0 (prints an
//                                  error with a code, exits 0)
//   delay COMMAND N SECONDS        the run answers after SECONDS
//   hang COMMAND N [done]          the run never answers (until killed); with "done" it does
//                                  its work and prints its answer first
//   leave_child COMMAND N SECONDS  the run answers at once but leaves a child that holds its
//                                  standard output and error open for SECONDS
//   show_state N STATE             "showvminfo" prints STATE as the machine's state
// Other rules:
//   stretch STATE SECONDS          a transitional state the stand-in passes through lasts at
//                                  least SECONDS (onlinesnapshotting, saving, stopping, ...)
//   guru_at T                      a running VM enters "gurumeditation" at guest time T
//   lock_release MS                the session lock is released MS ms after a stop or death
//   restore_crash                  a VM started from its saved state dies while restoring
//   call_cost CPU_MS WALL_MS       every run first spends CPU_MS of CPU time and lasts at least
//                                  WALL_MS in all, as a real VBoxManage run does that starts
//                                  VirtualBox's client libraries and asks its service (for
//                                  benchmarks: "call_cost 30 50")
// Counts of counted rules are kept in "vbox-sim-faults.used" beside the rules file.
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

/// What the counted rules do to one run of the tool.
struct RunFaults {
  bool fail = false;
  InjectedFailure failure;       // the first matching "fail" rule
  double delay = 0;              // seconds to wait before answering
  bool hang = false;             // never answer
  bool hang_after_work = false;  // ... after doing the work and printing the answer
  double child_seconds = -1;     // leave a child holding the output streams this long
  std::string shown_state;       // the state "showvminfo" prints
};

/// Consumes one run of every counted rule matching `command` or `command_action` (call it
/// under the home lock).
RunFaults take_run_faults(const std::string& home, const std::string& command,
                          const std::string& command_action);

/// Consumes one run of the first "fail" rule matching `command` or `command_action`
/// (under the home lock). True when the run must fail.
bool take_injected_failure(const std::string& home, const std::string& command,
                           const std::string& command_action, InjectedFailure& out);

/// The version the rules make the stand-in play ("version TEXT", else "6.1.38r153438") and
/// its major and minor numbers.
std::string played_version_text(const FaultRules& rules);
int played_version_major(const FaultRules& rules);
int played_version_minor(const FaultRules& rules);

/// How long after a stop or a VM's death the session lock stays held by default, in ms.
/// VirtualBox releases it a few hundred ms after the VM process is gone.
constexpr double kDefaultLockReleaseMs = 300;

/// The lock release delay in seconds ("lock_release MS", else the default).
double lock_release_seconds(const FaultRules& rules);
/// The seconds a transitional state lasts at least ("stretch STATE SECONDS", else 0).
double stretch_seconds(const FaultRules& rules, const std::string& state);

/// Seconds from a rule's text; `fallback` when it is no finite number of zero or more.
double rule_seconds(const std::string& text, double fallback);

}  // namespace vboxsim
