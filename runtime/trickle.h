// Trickle messages and intermediate uploads. The application writes "trickle_up.xml" and
// "cirro_ufr_<name>" request files in the slot directory (the current directory); the timer
// thread tells the client through `trickle_out` that something new is waiting, and collects
// the client's "cirro_ufs_<name>" upload status files when `trickle_in` says they arrived.
#pragma once

#include <functional>

/// Creates or replaces "trickle_up.xml" with "<variety>%s</variety>\n" and the message.
/// 0; ERR_FOPEN when the file cannot be created; ERR_WRITE when the message was not written
/// whole (the notice is then not raised).
int cirro_send_trickle_up(const char* variety, const char* message);

/// Creates the empty request file "cirro_ufr_<name>" and raises the upload notice.
/// 0; ERR_NULL_POINTER for a null name; ERR_FOPEN when the file cannot be created (also for
/// names longer than 245 characters, whose request file name would not fit in 256 bytes).
int cirro_upload_file(const char* name);

/// Status of the first collected entry named exactly `name`, or ERR_NOT_FOUND.
int cirro_upload_status(const char* name);

/// Names one trickle-down file (a slot directory entry whose name contains "trickle_down")
/// per call: copies at most `len` bytes of its name into `buf` (zero-terminated only when
/// shorter) and returns true; false when there is none. The file is neither read nor removed.
bool cirro_take_trickle_down(char* buf, int len);

// ---- timer-thread side ----

/// True once cirro_upload_file or cirro_take_trickle_down has been called: only then does
/// the timer thread read `trickle_in`.
bool trickle_in_reading_enabled();

/// Handles one message received on `trickle_in`: "<have_trickle_down/>" re-enables the
/// trickle-down scan, "<upload_file_status/>" runs handle_upload_file_status.
void handle_trickle_in_message(const char* message);

/// Scans the slot directory for "cirro_ufs_" files and appends (name, status) to the upload
/// status list; unreadable or unparsable files are reported on standard error.
void handle_upload_file_status();

/// Once a second, when not standalone: if a trickle-up or upload notice is pending, hands
/// "<have_new_trickle_up/>\n" and/or "<have_new_upload_file/>\n" as one text to `send` and
/// clears the notices it carried only when `send` returned true (a full channel keeps them).
void send_trickle_notices(const std::function<bool(const char*)>& send);

/// Pending notice flags, for tests and diagnostics.
bool trickle_up_notice_pending();
bool upload_notice_pending();

/// Back to the start-up state (notices clear, trickle-in reading off, trickle-down scan on,
/// empty status list). For tests.
void reset_trickle_state();
