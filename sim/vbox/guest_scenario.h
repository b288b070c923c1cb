// The guest agent's scenario: what the stand-in guest inside a stand-in VM does, and when.
//
// The VM process reads the scenario at each start from the VirtualBox home:
//   "<VBOX_USER_HOME>/guest-scenario-<vm name>.txt" when it exists, else
//   "<VBOX_USER_HOME>/guest-scenario.txt"; without either the guest just runs idle.
// One directive or event a line; blank lines and lines starting with "#" are ignored; words are
// separated by blanks; in TEXT (the rest of the line) "\n" stands for a line feed and "\\" for
// a backslash.
//
// Directives (anywhere in the file):
//   file progress NAME         progress file in the shared folder (default "progress")
//   file completion NAME       completion trigger file (default "completion")
//   file temporary_exit NAME   temporary-exit trigger file (default "temporary_exit")
//   net_rate TX RX             bytes per second sent / received while the cable is connected
//                              (default 2000 8000; capped by the limit of the bandwidth group
//                              that NIC 1 is attached to)
//   cpu_load F                 fraction of one CPU the guest burns while running (default 0.05,
//                              so that the VM process tree shows CPU time like a real VM)
//
// Events, "at T ACTION ...", T in seconds of guest running time (time while the VM is paused,
// saved or off does not count); events run in time order, each once per guest lifetime (a
// guest resumed from a saved state or a snapshot goes on with the events not yet run):
//   at T progress F                      writes "F\n" to the progress file (replacing it)
//   at T trickle NAME TEXT               writes TEXT to shared/NAME (a trickle trigger file)
//   at T upload NAME [TEXT]              writes TEXT (default "upload NAME") to shared/NAME
//   at T write NAME TEXT                 writes TEXT to shared/NAME
//   at T complete STATUS [NOTICE [MSG]]  completion trigger: lines STATUS, NOTICE (default 0),
//                                        MSG (when given)
//   at T temporary_exit DELAY [NOTICE [REASON]]   temporary-exit trigger, same layout
//   at T guestlog TEXT                   VBox.log line "VMMDev: Guest Log: TEXT"
//   at T startup_copy NAME               copies the start-up data read from the floppy so far
//                                        to shared/NAME
//   at T symlink NAME TARGET             makes shared/NAME a symbolic link to TARGET (a guest
//                                        that tries to make the host touch other files)
//   at T net TX RX                       adds TX bytes sent and RX bytes received
//   at T oom                             VBox.log guest line with "EXIT_OUT_OF_MEMORY"
//   at T poweroff                        the guest shuts the VM down (state "poweroff")
//   at T crash                           the VM process dies (state "aborted")
// The shared folder is the VM's shared folder named "shared"; without one, file events are
// skipped, and so are names that leave it (absolute, or with a ".." component). The guest reads the floppy channel (guest side) whenever a message waits there and
// keeps the last message as its start-up data.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct GuestEvent {
  double at = 0;
  std::string action;             // "progress", "trickle", ...
  std::vector<std::string> words; // the words after the action
  std::string text;               // the rest of the line after the action, unescaped
};

struct GuestScenario {
  std::string progress_file = "progress";
  std::string completion_file = "completion";
  std::string temporary_exit_file = "temporary_exit";
  double tx_rate = 2000;
  double rx_rate = 8000;
  double cpu_load = 0.05;
  std::vector<GuestEvent> events;  // sorted by time, stable
};

/// Parses scenario text. Returns 0, or -1 with `error` naming the first bad line.
int parse_guest_scenario(const std::string& text, GuestScenario& out, std::string& error);

/// TEXT with "\n" and "\\" escapes resolved.
std::string unescape_scenario_text(const std::string& s);

}  // namespace vboxsim
