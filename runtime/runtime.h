// Runtime start-up, the top floor of the runtime with the application's calls
// (runtime/status.h): the start-up entry points and the runtime's init data.
//
// The runtime keeps one process-wide state, the default instance (runtime/runtime_state.h);
// the cirro_* functions are the thin front applications call over it. Expected order:
// optionally cirro_setup_diagnostics (runtime/finish.h), then cirro_init_runtime once, then
// cirro_copy_init_data to read the init data.
#pragma once

#include "runtime/runtime_options.h"
#include "runtime/runtime_state.h"

class ENV;
struct INIT_DATA;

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
/// checkpoint_period preset to 300). 0, ERR_FOPEN when it cannot be opened, or the parser's error.
/// Does not change standalone mode or any other runtime state.
int load_init_data();

/// Copies the runtime's INIT_DATA into `out`. Always 0.
int cirro_copy_init_data(INIT_DATA& out);

/// 1 when there is no client to talk to, else 0.
int cirro_in_standalone_mode();
