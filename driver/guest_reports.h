// The small operations that pass the guest's reports to the client. The guest drops files
// into the shared folder "shared" of the slot directory (names from the job description);
// the monitoring loop calls these operations to turn them into client operations, and at
// start-up the guest is given its start-up data and its services are announced.
#pragma once

#include <string>

#include "records/init_data.h"

class VBOX_BASE;
class VBOX_JOB;
class RUNTIME_PORT;

/// "shared/" followed by `name`: where a guest report file of that name lies.
std::string shared_path(const std::string& name);

/// The range a temporary-exit trigger's delay is clamped to: 0 to 7 days, in seconds. A delay
/// beyond it is logged and replaced by the nearer end.
constexpr int MIN_TEMPORARY_EXIT_DELAY = 0;
constexpr int MAX_TEMPORARY_EXIT_DELAY = 7 * 86400;

/// Reads a completion trigger file: line 1 the status (any number other than 0 gives 1, also
/// one that no int can hold), line 2 the notice flag (likewise any non-zero number), every
/// further line (with its line end) the message. Lines are read with a 1024-byte buffer, so a
/// longer line counts as several; the message holds at most MAX_GUEST_FILE_SIZE bytes. A file
/// that cannot be opened, or missing lines, leave status 0, notice false, message empty.
void read_completion_trigger(const std::string& path, int& status, bool& notice,
                             std::string& message);
/// The same layout for a temporary-exit trigger, whose line 1 is the delay in seconds,
/// clamped to MIN_TEMPORARY_EXIT_DELAY .. MAX_TEMPORARY_EXIT_DELAY.
void read_temporary_exit_trigger(const std::string& path, int& delay, bool& notice,
                                 std::string& message);

/// The leading whole number of `text` as atoi reads it (blanks, a sign, digits), but never cut:
/// a value beyond long long is the nearest end. `nonzero` tells whether any digit is not 0.
/// 0 (and nonzero false) when the text does not start with a number.
long long leading_whole_number(const char* text, bool& nonzero);

/// Reads the guest's progress from the last 32 bytes of the file: the last line there that
/// starts with a number wins, clamped to 0..1; 0 when there is none. False when the file
/// cannot be opened.
bool read_progress_file(const std::string& path, double& fraction);

/// The guest's start-up data in the NAME=value form (six lines).
std::string startup_data_lines(const INIT_DATA& init_data);

class GUEST_REPORTS {
 public:
  /// `job` names the guest's report files; its upload flags record this run's uploads.
  GUEST_REPORTS(VBOX_BASE& vm, VBOX_JOB& job, RUNTIME_PORT& runtime)
      : vm_(vm), job_(job), runtime_(runtime) {}

  bool completion_file_present();
  void read_completion_file(int& status, bool& notice, std::string& message);
  bool temporary_exit_file_present();
  void read_temporary_exit_file(int& delay, bool& notice, std::string& message);
  void delete_temporary_exit_file();

  /// Each trickle trigger file present becomes one trickle-up (variety = its name) and is
  /// deleted, also when it could not be read, was larger than MAX_GUEST_FILE_SIZE (logged and
  /// not sent) or the trickle-up was refused.
  void send_trickle_files();
  /// Requests the upload of each intermediate file once it appears, then follows the
  /// request until the client reports its result (success or a failure, which is logged).
  /// A refused request is not repeated.
  void send_intermediate_uploads();
  /// A "cpu_time" trickle-up carrying the elapsed time, every `period` seconds of it.
  void send_periodic_trickle(double elapsed_time, double period);
  bool read_fraction_done(double& fraction);

  void report_web_application();
  void report_remote_desktop();
  void write_init_data_to_floppy(const INIT_DATA& init_data);

 private:
  VBOX_BASE& vm_;
  VBOX_JOB& job_;
  RUNTIME_PORT& runtime_;
  double last_periodic_trickle_ = 0;
};
