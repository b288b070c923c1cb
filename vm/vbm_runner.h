// Running VBoxManage.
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
// vbm_popen runs a command with the retry policy (busy VirtualBox is retried for up to 31 s),
// keeps the trace files "vbox_trace.txt" and "vbox_replay.txt" in the working directory and
// writes one error message when the command finally fails. Process running and the retry
// sleeps sit behind VBM_PROCESS_RUNNER and Clock so that tests can script both.
#pragma once

#include <string>
#include <vector>

class Clock;

/// VirtualBox result codes that vbm_popen treats specially.
constexpr int VBOX_E_INVALID_OBJECT_STATE_BUSY = (int)0x80BB0007u;  ///< session locked
constexpr int VBOX_CO_E_SERVER_EXEC_FAILURE = (int)0x80080005u;      ///< VBoxSVC unreachable
constexpr int VBOX_RPC_S_SERVER_UNAVAILABLE = (int)0x800706BAu;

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

 private:
  struct PIECE {
    bool literal;
    std::string text;
  };
  std::vector<PIECE> pieces_;
};

/// Starts a program and collects what it prints.
class VBM_PROCESS_RUNNER {
 public:
  virtual ~VBM_PROCESS_RUNNER() = default;
  /// Runs argv[0], looked up on PATH, with `argv`; standard input is /dev/null, standard
  /// output and standard error go together into `output`; waits for the program to end.
  /// Returns 0 when the program ran (its exit status is not used), or -1 with `error_number`
  /// set when the pipe or the program could not be started.
  virtual int run(const std::vector<std::string>& argv, std::string& output, int& error_number) = 0;
};

/// The real runner (posix_spawnp, one pipe for both output streams).
VBM_PROCESS_RUNNER& system_process_runner();

/// One run of `command`: the output and the result code read from it (the hexadecimal code
/// after the first "(0x", 0x800706BA whenever "RPC_S_SERVER_UNAVAILABLE" appears, otherwise
/// 0), or -108 when the program could not be started.
int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_COMMAND& command, std::string& output);

/// Reads the result code from VBoxManage output (as vbm_run_once does).
int vbm_result_code(const std::string& output);

/// Appends one traced run to "vbox_replay.txt" and "vbox_trace.txt" in the working directory.
/// Files that cannot be opened are skipped silently.
void vbm_write_trace(const std::string& command_line, const std::string& output, int result);

/// Runs `command` until it succeeds or the retries are used up (at most six runs): the busy
/// codes 0x80BB0007 and 0x80080005 are retried after 1, 2, 4, 8 and 16 s, every other failure
/// only with `retry_all`, one second apart. `output` is that of the last run. With
/// `report_failure`, a final failure is logged once as
/// "Error in <item> for VM: <result>\nCommand:\n<line>\nOutput:\n<output>" (with the notes of
/// the busy codes). Returns 0 or the last run's result code.
int vbm_popen(VBM_PROCESS_RUNNER& runner, Clock& clock, const VBM_COMMAND& command,
              std::string& output, const char* item, bool report_failure, bool retry_all,
              bool trace_run);
