// The signals that ask the process to stop: SIGTERM (an init system stopping services, an
// admin's kill) and SIGINT (a terminal's interrupt), and the hang-up of a closed terminal,
// SIGHUP. Their handler only notes them; the runtime's next reading of the client's messages
// (the timer thread's, or the application's own through cirro_read_client_messages, so
// within a second, also while a VirtualBox query waits) takes SIGTERM and SIGINT as the
// client's quit and logs SIGHUP, which changes nothing else. The crash handler of
// runtime/finish.h is apart from these.
#pragma once

/// Installs the noting handler for SIGTERM, SIGINT and SIGHUP. 0, or ERR_SIGNAL_OP.
int cirro_watch_stop_signals();

/// Takes the signals noted since the last call: one line each on standard error. True when
/// SIGTERM or SIGINT was among them: a quit, which the ticker handles as the client's <quit/>
/// (apply_stop_signals, runtime/ticker.h).
bool take_stop_signals();
