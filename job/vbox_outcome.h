// How the task ended, recorded before the VM is destroyed. A task that completed, was aborted
// or failed for good writes its outcome to "vbox_outcome.txt" in the slot directory first and
// only then removes its VM and disks and writes the finish marker. A run killed anywhere in
// between leaves the record behind; the next run finds it, finishes the clean-up that is left
// and ends with the recorded outcome instead of starting the VM again.
#pragma once

#include <string>

struct VBOX_OUTCOME {
  std::string task;     ///< the VM name of the task that ended (a record of another is ignored)
  int status = 0;       ///< exit status of the finish
  bool notice = false;  ///< the message is shown to the user
  bool cleanup = true;  ///< the VM and its media are to be removed
  std::string message;  ///< message of the finish (used with `notice`)

  /// Writes the record crash-safe (a synced temporary file renamed into place). 0 or a
  /// negative code.
  int write() const;
  /// Reads the record of the task named `task_name`: 0; ERR_NOT_FOUND when there is none or it
  /// belongs to another task; ERR_XML_PARSE when it is cut or malformed.
  int read(const std::string& task_name);
};

/// The slot file that holds the record.
extern const char* const OUTCOME_FILE;
