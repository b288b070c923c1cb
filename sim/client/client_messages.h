// What the client stand-in shows of the program's messages, and the files it exchanges with
// the program in the slot directory (trickle-up, upload requests and answers, marker files).
#pragma once

#include <string>
#include <vector>

/// The message on one line: each line end becomes one blank, outer blanks go, control
/// characters show as \xNN; everything else as sent.
std::string flatten_message(const char* message);

/// The number inside <tag>...</tag> of `message`; false when the element is missing.
bool message_number(const char* message, const char* tag, double& value);

/// A status message as a plain line ("status: <current_cpu_time>... ...").
std::string status_line(const char* message);
/// A status message as a progress bar ("[#####-----]  50.0%  cpu 12.3 s"); the plain line
/// when it carries no fraction done.
std::string progress_bar(const char* message, int width = 30);

/// A graphics message: "web graphics at URL", "remote desktop at ADDR", or the plain text.
std::string graphics_line(const char* message);

/// Reads and removes "trickle_up.xml" of the slot (the client takes the file). False when
/// there is none.
bool take_trickle_up(const std::string& slot_dir, std::string& content);

/// Answers every upload request "cirro_ufr_<name>": removes the request and writes
/// "cirro_ufs_<name>" with "<status>N</status>". Returns the names answered.
std::vector<std::string> answer_upload_requests(const std::string& slot_dir, int status);

/// Writes "trickle_down_<n>" into the slot with a small message. The file name.
std::string write_trickle_down(const std::string& slot_dir, int n);

/// The whole content of a slot file; false when it does not exist.
bool read_slot_file(const std::string& slot_dir, const char* name, std::string& content);

/// The delay (first line) of a temporary-exit marker; -1 when it has none.
int temporary_exit_delay(const std::string& content);
