// Runtime start-up: the option record, the start-up entry points, the runtime's init data and
// the prefix of every runtime message on standard error.
//
// The runtime keeps one process-wide state (runtime/runtime_state.h); nothing is handed to the
// caller. Expected order: optionally cirro_setup_diagnostics (runtime/finish.h), then
// cirro_init_runtime once, then cirro_copy_init_data to read the init data.
#pragma once

class ENV;
struct INIT_DATA;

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

/// "API_VERSION_7.7.0".
extern const char* cirro_api_version;

/// Slot lock, init data, segment, timer thread and 100 ms interval timer; every wait of the
/// runtime (slot lock retry, finish pause, held suspension, the timer thread) passes on
/// `env`'s clock and the forked worker is started by its runner; `env` must outlive the
/// process's use of the runtime. 0; ERR_INVALID_PARAM, ERR_SIGNAL_OP or ERR_FOPEN from the
/// diagnostics set-up; the positive error of a failed thread creation; -1 when the SIGALRM
/// handler or the interval timer cannot be installed. A slot lock that stays busy ends the
/// process with a temporary exit of 600 s. Missing or bad init data or segment: standalone.
/// With fork_worker, ERR_FORK when the fork fails (no worker runs, nothing is signalled).
int cirro_init_runtime(const RUNTIME_OPTIONS& options, ENV& env);
/// Diagnostics with CIRRO_DIAG_DEFAULTS (when not yet set up), then cirro_init_runtime(default
/// set) on the default instance's seam (the real clock and runner): for applications that
/// have no seam of their own.
int cirro_init_default();
/// cirro_init_runtime(forked set) on the default instance's seam.
int cirro_init_forked();

/// Start-up steps before the timer thread: options, diagnostics, flags, slot lock, init data,
/// segment or standalone, counters, heartbeat deadline. The runtime's waits pass on `env`.
int prepare_runtime(const RUNTIME_OPTIONS& options, ENV& env);

/// (Re)reads "init_data.xml" of the slot directory into the runtime's INIT_DATA (its
/// checkpoint_period preset to 300). 0, -108 when it cannot be opened, or the parser's error.
/// Does not change standalone mode or any other runtime state.
int load_init_data();

/// Copies the runtime's INIT_DATA into `out`. Always 0.
int cirro_copy_init_data(INIT_DATA& out);

/// 1 when there is no client to talk to, else 0.
int cirro_in_standalone_mode();

/// Writes "HH:MM:SS (pid):" (no trailing blank) into buf, always terminated; returns buf.
char* log_prefix(char* buf, int size);

/// Whole seconds between checkpoints: the period truncated, raised to `minimum`, 300 if 0.
int checkpoint_interval(double checkpoint_period, int minimum);

