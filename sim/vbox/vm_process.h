// The stand-in VM process (build/sim/bin/vbox-sim-vm), started detached by "startvm":
//   vbox-sim-vm --home <VirtualBox home> --machine <settings file> [--restore <saved state>]
// It writes the VM execution log "<machine folder>/Logs/VBox.log" (lines stamped
// "HH:MM:SS.ffffff " with its run time), reports its start in "<machine folder>/vbox-sim/started"
// ("<pid> <start wall time>"), runs the guest agent (guest_scenario.h) and keeps the guest's
// state in "<machine folder>/vbox-sim/live.state". Signals: SIGTERM powers off, SIGUSR1 saves
// the state to "<machine folder>/Snapshots/current.sav" and ends, SIGHUP is the ACPI power
// button; SIGSTOP/SIGCONT pause it (time while stopped is not guest time).
#pragma once

namespace vboxsim {

int vm_process_main(int argc, char** argv);

}  // namespace vboxsim
