// One task under the client stand-in: prepares the slot, starts the program in it, talks to it
// through the shared segment every 0.1 s (heartbeat once a second, scheduled and typed control
// commands, status/graphics/trickle messages, upload answers), and when it ends shows its exit
// status and marker files, starting it again after a temporary exit when asked to.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <deque>
#include <string>

#include "records/init_data.h"
#include "sim/client/client_options.h"
#include "sim/client/client_slot.h"

/// Async-signal-safe: asks the running session to end: the program gets "<quit/>" (and SIGKILL
/// when it is still running 5 s later), and no restart follows. The stand-in's SIGINT and
/// SIGTERM handler.
void client_request_stop(int signal_number = 0);

class CLIENT_SESSION {
 public:
  CLIENT_SESSION(const CLIENT_OPTIONS& options, FILE* out);
  ~CLIENT_SESSION();

  /// Runs the task to its end. The exit code of the stand-in: the program's last exit status,
  /// 128 + signal when a signal ended it, 124 when it had to be killed (timeout, or a stop it
  /// did not follow), 1 when the slot could not be
  /// prepared or the program not started.
  int run();

 private:
  bool start_program();
  /// One run of the program; returns its wait status, or -1 after the timeout.
  int supervise();
  /// `elapsed`: seconds since this run started; scheduled commands count from the session's start.
  void tick(double elapsed);
  void perform(const std::string& command);
  /// "NAME=VALUE" for one of the preferences the options set: rewrites init_data.xml and
  /// sends "<reread_app_info/>".
  void change_preference(const std::string& command);
  void read_commands_from_stdin();
  void show(const std::string& line);
  void show_bar(const std::string& line);
  void handle_trickle_out(const char* message);
  void start_client_pid_helper();
  void stop_client_pid_helper();

  CLIENT_OPTIONS options_;
  FILE* out_;
  INIT_DATA init_;
  CLIENT_SEGMENT segment_;
  pid_t child_ = -1;
  pid_t helper_ = -1;
  bool heartbeat_on_ = true;
  bool network_suspended_ = false;
  double next_heartbeat_ = 0;
  size_t next_action_ = 0;
  bool stdin_open_ = true;
  std::string stdin_buffer_;
  std::deque<std::string> control_queue_;
  std::deque<std::string> trickle_in_queue_;
  bool bar_shown_ = false;
  int trickle_downs_ = 0;
  double last_checkpoint_cpu_ = 0;
  double session_start_ = 0;
  double stop_started_ = -1;  // when the quit for a requested stop went out
};
