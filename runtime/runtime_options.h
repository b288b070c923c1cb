// What a runtime does for its application: seven flags, and the three sets the entry points
// use. The lowest floor of the runtime, with its state (runtime/runtime_state.h).
#pragma once

/// Seven flags, 0 = off, anything else = on. Copied into the runtime at start-up.
struct RUNTIME_OPTIONS {
  int owns_slot = 0;            // hold "cirro_lockfile"; write "cirro_finish_called" on finish
  int watch_client = 0;         // read heartbeats, end (or flag) when the client is gone
  int accept_control = 0;       // read control messages into RUNTIME_STATUS
  int auto_status = 0;          // timer thread sends a status message every second
  int act_on_control = 0;       // the runtime itself holds a suspended thread and ends on quit
  int fork_worker = 0;          // fork: the child works, the parent supervises
  int control_descendants = 0;  // suspend/resume/terminate descendant processes too
};

/// The VM wrapper's set: slot, client watch and control flags only (1 1 1 0 0 0 0).
RUNTIME_OPTIONS wrapper_runtime_options();
/// The set of cirro_init_default (1 1 1 1 1 0 0).
RUNTIME_OPTIONS default_runtime_options();
/// The set of cirro_init_forked (1 1 1 1 1 1 0).
RUNTIME_OPTIONS forked_runtime_options();
