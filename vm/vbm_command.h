// VBoxManage commands.
//
// A command is built as the argument vector VBoxManage is started with: fixed words
// (subcommands, options and their fixed values), and arguments taken whole (names, paths,
// descriptions, numbers). No shell is involved and nothing is parsed back: a name holding a
// blank, a double quote, "$(...)" or a backtick reaches VBoxManage as one argument, unchanged,
// and is never run. The command line shown in the trace, the replay and the error texts is only
// rendered from the vector, e.g.
//     VBoxManage -q showvminfo "cirro_0123" --machinereadable
// ("VBoxManage -q ", then the arguments joined by one blank, those built as quoted in double
// quotes, and a blank at the end where the command asks for one, as the lines have always been
// written).
//
// Every run has a deadline by kind of command (VBM_DEADLINES; seconds;
// KELDRUN_VBM_DEADLINES="query,configuration,long", which only tests set, replaces them):
//   query          90   --version, list, showvminfo, showhdinfo, debugvm, snapshot list
//   configuration 300   createvm, modifyvm, storagectl, storageattach, controlvm (other than
//                       the two below), unregistervm, closemedium, sharedfolder, bandwidthctl...
//   long         1800   startvm, controlvm savestate and poweroff, snapshot take, delete,
//                       restore and restorecurrent (minutes on a slow disk)
#pragma once

#include <string>
#include <vector>

/// How long a command may take depends on what it does.
enum class VBM_KIND { QUERY, CONFIGURATION, LONG };

struct VBM_DEADLINES {
  double query = 90;
  double configuration = 300;
  double long_operation = 1800;
  double for_kind(VBM_KIND kind) const;
};

/// The built-in deadlines, or those of KELDRUN_VBM_DEADLINES ("Q,C,L" in seconds; a value
/// that is not a positive number keeps the built-in one).
VBM_DEADLINES vbm_deadlines_from_environment();

/// One argument of a command; `quoted` ones are shown in double quotes in the command line.
struct VBM_ARG {
  std::string text;
  bool quoted = false;
};

class VBM_COMMAND {
 public:
  VBM_COMMAND() = default;
  /// Starts the command with fixed words: "list hostinfo", "sharedfolder add"...
  explicit VBM_COMMAND(const char* fixed) { words(fixed); }

  /// Fixed words, one argument each (split at blanks): options and their fixed values, written
  /// in the code. What comes from outside (a name, a path, a number) goes through arg or quoted.
  VBM_COMMAND& words(const char* fixed);
  /// One argument, taken whole and shown as it is: numbers, "cirro_<seconds>"...
  VBM_COMMAND& arg(const std::string& text);
  VBM_COMMAND& arg(long long number) { return arg(std::to_string(number)); }
  /// One argument, taken whole and shown in double quotes: names, paths, descriptions.
  VBM_COMMAND& quoted(const std::string& text);
  /// The arguments of `more` after these, and its end (a setting's options added to a
  /// modifyvm).
  VBM_COMMAND& append(const VBM_COMMAND& more);
  /// Whether the command line ends in a blank ("showvminfo "vm" --machinereadable "); the
  /// arguments are the same either way.
  VBM_COMMAND& blank_at_end(bool blank = true) {
    blank_at_end_ = blank;
    return *this;
  }

  /// "VBoxManage -q " and the arguments as shown, for the trace, the replay and the error texts.
  std::string command_line() const;
  /// {"VBoxManage", "-q", ...}: what VBoxManage is started with.
  std::vector<std::string> arguments() const;
  bool empty() const { return args_.empty(); }

  /// The kind of command, read from its subcommand (and its action where that decides).
  VBM_KIND kind() const;
  /// Whether a run may be ended when the client wants keldrun to stop (a quit, an abort, a
  /// lost client): the queries, and the VM's pause and resume, which leave nothing half done
  /// that the ending needs (it stops the VM itself). A save, a snapshot or a power-off once
  /// started is waited for up to its deadline.
  bool interruptible() const;
  /// A read that always prints something when it works (or a snapshot restore, which always
  /// prints what it restores): an empty answer is a failure.
  bool expects_output() const;
  /// The subcommand ("showvminfo", "--version"...), empty when there is none.
  std::string subcommand() const { return word(0); }

 private:
  /// The argument at `index` after "VBoxManage -q", empty past the end.
  std::string word(size_t index) const;

  std::vector<VBM_ARG> args_;
  bool blank_at_end_ = false;
};
