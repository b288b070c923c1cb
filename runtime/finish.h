// Every way out of the process: finish with a status, temporary exit, the single exit path,
// the crash-signal handler; and the diagnostics set-up (standard error and output redirection,
// TRACE lines, output rotation).
#pragma once

// Diagnostics flags.
constexpr int CIRRO_DIAG_DUMP_CALL_STACK = 0x001;   // stored only
constexpr int CIRRO_DIAG_HEAP_CHECK = 0x002;        // stored only
constexpr int CIRRO_DIAG_MEMORY_LEAKS = 0x004;      // stored only
constexpr int CIRRO_DIAG_ARCHIVE_STDERR = 0x008;    // copy stderr.txt to stderr.old at set-up
constexpr int CIRRO_DIAG_ARCHIVE_STDOUT = 0x010;    // copy stdout.txt to stdout.old at set-up
constexpr int CIRRO_DIAG_REDIRECT_STDERR = 0x020;   // append, unbuffered
constexpr int CIRRO_DIAG_REDIRECT_STDOUT = 0x040;   // append
constexpr int CIRRO_DIAG_REDIRECT_STDERR_OVERWRITE = 0x080;
constexpr int CIRRO_DIAG_REDIRECT_STDOUT_OVERWRITE = 0x100;
constexpr int CIRRO_DIAG_TRACE_TO_STDERR = 0x200;
constexpr int CIRRO_DIAG_TRACE_TO_STDOUT = 0x400;
constexpr int CIRRO_DIAG_CLIENT_INFO = 0x1000;      // read client dir, symstore, proxy
constexpr int CIRRO_DIAG_PER_USER_DIR = 0x2000;     // files under $HOME/.CIRRO
/// The flags the VM wrapper and start-up use.
constexpr int CIRRO_DIAG_DEFAULTS = 0x227;

/// Marker file names in the slot directory.
constexpr const char* CIRRO_FINISH_CALLED_FILE = "cirro_finish_called";
constexpr const char* CIRRO_TEMPORARY_EXIT_FILE = "cirro_temporary_exit";

/// cirro_finish_with_message(status, nullptr, false).
[[noreturn]] void cirro_finish(int status);
/// Fraction done 1, last automatic status (2 s), "cirro_finish_called" (owns_slot), exit.
/// The marker is written whole (temporary file, checked, synced, renamed) or not at all; when
/// it cannot be, the process ends with STATUS_RUN_FAILED instead of `status`.
[[noreturn]] void cirro_finish_with_message(int status, const char* message, bool notice);
/// Writes "cirro_temporary_exit" (delay; reason; "notice") whole, as the finish writes its
/// marker, and exits with 0. Returns ERR_FOPEN only when the file cannot be written.
int cirro_temporary_exit(int delay, const char* reason, bool notice);
/// The single exit path: slot lock released, descendants terminated (control_descendants),
/// diagnostics closed, streams flushed, status remembered for the crash handler, exit.
[[noreturn]] void exit_runtime(int status);
/// The same steps for an exit the client asked for, carried out by the SIGALRM tick handler:
/// streams are flushed, but the process ends without running exit handlers or destructors.
[[noreturn]] void exit_runtime_from_tick(int status);

/// diagnostics_setup(flags | CIRRO_DIAG_CLIENT_INFO, "stdout", "stderr").
int cirro_setup_diagnostics(int flags);
/// The graphics variant: base names "stdoutgfx" and "stderrgfx".
int cirro_setup_graphics_diagnostics(int flags);
/// 0; ERR_INVALID_PARAM (already set up, or conflicting flags); ERR_FOPEN (a redirection
/// failed); ERR_SIGNAL_OP (the crash handlers could not be installed).
int diagnostics_setup(int flags, const char* stdout_prefix, const char* stderr_prefix);
void diagnostics_close();

/// The crash-signal handler (exported under this name): prints the signal's text; for SIGHUP
/// and SIGPIPE returns; otherwise writes a stack trace and ends at once with the status last
/// handed to the exit path (193 before any).
extern "C" void cirro_catch_signal(int signal_number);
/// cirro_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE unless ignored.
int install_signal_handlers();

/// "[time] TRACE: message" to standard error (CIRRO_DIAG_TRACE_TO_STDERR) and/or output
/// (CIRRO_DIAG_TRACE_TO_STDOUT).
int trace_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Rotates stderr.txt/stdout.txt to .old once they pass their size limits. 0 or ERR_FOPEN.
int cycle_output_files();
/// A non-zero value replaces the limit (both 2 MiB by default).
void set_output_size_limits(int stdout_limit, int stderr_limit);

// Accessors of what the set-up gathered.
const char* diagnostics_cirro_dir();
const char* diagnostics_symstore();
bool diagnostics_proxy_in_use();
const char* diagnostics_proxy();
/// The stored flags masked with `mask`.
int diagnostics_flags(int mask);
bool diagnostics_is_set_up();
/// The status last handed to the exit path (193 before any).
int last_exit_status();
