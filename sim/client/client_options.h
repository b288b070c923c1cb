// Command line of the client stand-in: what to write into the slot's init data, how to talk
// to the program (segment kind, heartbeats, scheduled control messages) and how to end.
#pragma once

#include <string>
#include <vector>

/// One scheduled action, at `at_seconds` after the first start of the program (a restart does
/// not repeat it): a control message or one of the stand-in's own actions.
struct CLIENT_ACTION {
  double at_seconds = 0;
  std::string command;  // as given: "suspend", "<quit/>", "stop-heartbeat", ...
};

struct CLIENT_OPTIONS {
  // The slot and its init data.
  std::string slot_dir = "slot";
  /// Files copied into the slot once, before the first start (the application's files: job
  /// description, disk image, ...), under their own base names. A restart finds the slot as
  /// the last run left it: the disk image the VM wrote to is not replaced.
  std::vector<std::string> files;
  std::string result_name = "keldrun_test_result_0";
  std::string wu_name = "keldrun_test_wu";
  std::string app_name = "keldrun";
  int slot = 0;
  double ncpus = 1;
  double checkpoint_period = 600;
  int major_version = 7, minor_version = 7, release = 0;
  std::string p_features = "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr sse sse2 vmx";
  double cpu_usage_limit = 100;
  double max_bytes_sec_up = 0;
  double max_bytes_sec_down = 0;
  double daily_xfer_limit_mb = 0;
  double wu_cpu_time = 0;
  double rsc_fpops_bound = 0;
  /// -1: the mapped file "cirro_mmap_file"; otherwise the System V key.
  int shm_key = -1;
  /// Write the pid of a stand-in helper process as client_pid, so that the action
  /// "client-exit" plays a client that vanished (the runtime checks every 10 s).
  bool client_pid_helper = false;
  /// Leave client_pid out (0): the program then watches the 30 s heartbeat deadline only.
  bool no_client_pid = false;

  // Talking to the program.
  bool heartbeat = true;
  double wss = 0;      // working-set size sent with each heartbeat (0: not sent)
  double max_wss = 0;  // working-set limit sent with each heartbeat (0: not sent)
  bool read_status = true;  // false plays a client that never reads status_out
  int upload_status = 0;    // written into every "cirro_ufs_" answer
  std::vector<CLIENT_ACTION> actions;
  bool read_stdin = true;

  // Ending.
  int restarts = 0;           // program starts again after a temporary exit, this many times
  double retry_delay = 1;     // seconds instead of the delay the program asked for
  double timeout = 600;       // the program is killed after this many seconds of one run
  bool progress_bar = false;  // set when standard output is a terminal

  std::vector<std::string> program;  // program and its arguments
  bool help = false;                 // --help or -h among the options: nothing else is read
};

/// Parses argv (after the program name). 0, or -1 with a message in `error`. With `help` set
/// the program may be missing.
int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options, std::string& error);

/// The usage text.
const char* client_usage();

/// The message a control command stands for: "suspend" -> "<suspend/>", a text already in
/// angle brackets is taken as it is; empty for anything else.
std::string control_message_for(const std::string& command);
