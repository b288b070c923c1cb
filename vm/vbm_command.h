// VBoxManage commands.
//
// A command is built once, as the same pieces that make up its command line: literal text
// (subcommands, options, and the double quotes around names and paths) and values (names,
// paths, descriptions, numbers). From that one list come both
//   - the command line that is shown in the trace, replay and error texts, e.g.
//       VBoxManage -q showvminfo "cirro_0123" --machinereadable
//     (all pieces joined, "VBoxManage -q " in front), and
//   - the argument vector that VBoxManage is actually started with. No shell is involved:
//     blanks in literal text separate arguments, a double quote in literal text opens or
//     closes a quoted stretch, and a value is always copied into its argument unchanged, so a
//     name holding a blank, a double quote, "$(...)" or a backtick reaches VBoxManage as part
//     of one argument and is never run.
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

class VBM_COMMAND {
 public:
  VBM_COMMAND() = default;
  /// Starts the command with literal text.
  explicit VBM_COMMAND(const std::string& literal) { text(literal); }

  /// Appends literal text: blanks separate arguments, '"' opens or closes a quoted stretch.
  VBM_COMMAND& text(const std::string& literal);
  /// Appends a value (name, path, number...): copied unchanged into the current argument.
  VBM_COMMAND& value(const std::string& v);
  VBM_COMMAND& value(int v);

  /// "VBoxManage -q " followed by every piece as written.
  std::string command_line() const;
  /// {"VBoxManage", "-q", ...}: the arguments the command line means.
  std::vector<std::string> arguments() const;
  bool empty() const { return pieces_.empty(); }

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
  std::string subcommand() const;

 private:
  struct PIECE {
    bool literal;
    std::string text;
  };
  std::vector<PIECE> pieces_;
};
