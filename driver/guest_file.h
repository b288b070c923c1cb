// Access to the files that the guest leaves in the shared folder. The guest controls that
// folder, so a file there may be a symbolic link to somewhere else on the volunteer's
// computer, or something that is not a file at all. These helpers never follow a link in the
// last path component and accept only regular files: a link or a FIFO left by the guest is
// treated as absent and can neither be read nor make keldrun delete what it points to.
#pragma once

#include <cstdio>
#include <string>

/// True when `path` names a regular file (a symbolic link is not followed and counts as absent).
bool guest_file_present(const std::string& path);

/// Opens `path` for reading without following a final symbolic link and without blocking on
/// special files; null unless it is a regular file. The caller closes the stream.
FILE* open_guest_file(const std::string& path);

/// The most keldrun reads of one file from the guest: 1 MiB. A trickle file beyond it is
/// skipped; of a trigger file only this much is read. The guest writes these files, so their
/// size is not the project's to promise.
constexpr long MAX_GUEST_FILE_SIZE = 1L << 20;

/// Reads a whole regular guest file into `text`. 0; ERR_FOPEN when it cannot be opened as one;
/// ERR_FILE_TOO_BIG (`text` empty) when it holds more than MAX_GUEST_FILE_SIZE bytes.
int read_guest_file(const std::string& path, std::string& text);
