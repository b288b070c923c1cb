// Following the VM process's execution log (VBox.log) as it grows.
//
// The VM process writes every change of its own state into its log ("Changing the VM state
// from 'RUNNING' to 'SUSPENDED'", a form VirtualBox has kept since version 3), so a pause,
// resume, save, snapshot or guru meditation made by anyone shows there within moments. The
// follower reads only what was added since its last look, and notices when the file it
// follows is gone, replaced (rotated) or cut shorter: from then on the log cannot be trusted
// to show every change, and the caller asks VirtualBox instead.
#pragma once

#include <sys/types.h>

#include <string>

/// What one line of the VM's log says about the VM's state.
struct VM_STATE_LINE {
  enum KIND {
    OTHER,          ///< no state-change line
    CHANGE,         ///< a state change between two states keldrun knows
    UNKNOWN_FORM,   ///< a state-change line in a form, or with a state, keldrun does not know
  };
  KIND kind = OTHER;
  std::string from, to;  ///< the two states of a CHANGE (or what could be read of them)
};

/// Reads one line (without its line feed; a time prefix and a trailing "." or carriage
/// return are allowed).
VM_STATE_LINE parse_vm_state_line(const std::string& line);
/// Whether `name` is one of the VM process's own states ("RUNNING", "SUSPENDED", ...).
bool is_vm_process_state(const std::string& name);

class VM_LOG_FOLLOWER {
 public:
  enum STATUS {
    NOT_STARTED,  ///< start() was not called: nothing is followed
    FOLLOWING,
    MISSING,      ///< the file is gone
    ROTATED,      ///< another file now has the log's name
    TRUNCATED,    ///< the file is shorter than what was already read
    UNREADABLE,   ///< the file cannot be looked at or read
    UNKNOWN_FORM, ///< a state-change line keldrun cannot read
  };

  /// What one look found.
  struct NEWS {
    std::string lines;           ///< the complete lines added since the last look
    bool state_changed = false;  ///< one of them is a state-change line (also an unknown one)
    std::string last_state;      ///< the state the last readable state-change line went to
    std::string unknown_line;    ///< the state-change line that could not be read, when any
  };

  /// Follows `path` from its beginning, or from its last `first_read_limit` bytes when it is
  /// longer (then from the first whole line): the log of a VM process that has just started.
  /// A file that is missing now gives MISSING at once.
  void start(const std::string& path, long long first_read_limit = 16384);
  /// Reads what was added. Once the status is no longer FOLLOWING, nothing more is read and
  /// the status stays until the next start().
  NEWS read();

  STATUS status() const { return status_; }
  bool following() const { return status_ == FOLLOWING; }
  /// The status in words for the log ("was rotated", ...).
  static const char* describe(STATUS status);
  /// The state-change line that made the status UNKNOWN_FORM.
  const std::string& unknown_line() const { return unknown_line_; }
  /// The offset up to which the file was read (complete lines and a partial last one).
  long long offset() const { return offset_; }

  /// The bytes `chunk` appended to what was read before: splits off the complete lines and
  /// reads their state-change lines into `news` (the status becomes UNKNOWN_FORM on a line
  /// it cannot read). Public so that the parser can be driven without a file.
  void take(const std::string& chunk, NEWS& news);

 private:
  std::string path_;
  STATUS status_ = NOT_STARTED;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  long long offset_ = 0;
  std::string partial_;  // the last line while it has no line feed yet
  bool skip_first_line_ = false;
  std::string unknown_line_;
};
