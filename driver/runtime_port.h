// The client runtime as the main line sees it. The main line calls the runtime only through
// this interface so that the start-up sequence and the monitoring loop can run in tests
// against a recording stand-in; the real implementation forwards to the cirro_ operations.
#pragma once

#include <string>

#include "records/init_data.h"
#include "runtime/status.h"

class RUNTIME_PORT {
 public:
  virtual ~RUNTIME_PORT() = default;

  /// The status record that the runtime's timer thread keeps; read and written without a lock.
  virtual RUNTIME_STATUS& status() = 0;
  /// Applies the client's messages waiting now to the status record, so that a pass that reads
  /// it acts on them within its second (the timer thread reads them only once a second).
  virtual void read_client_messages() {}

  virtual int load_init_data() = 0;
  virtual int copy_init_data(INIT_DATA& out) = 0;
  virtual bool in_standalone_mode() = 0;

  virtual int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                            int other_pid, double bytes_sent, double bytes_received) = 0;
  virtual int report_progress(double cpu_time, double checkpoint_cpu_time,
                              double fraction_done) = 0;
  virtual int checkpoint_due() = 0;
  virtual int checkpoint_done() = 0;
  virtual int write_graphics_status(double cpu_time, double elapsed_time,
                                    double fraction_done) = 0;

  virtual int send_trickle_up(const char* variety, const char* message) = 0;
  virtual int upload_file(const char* name) = 0;
  virtual int upload_status(const char* name) = 0;
  virtual void set_web_graphics_url(const char* url) = 0;
  virtual void set_remote_desktop_addr(const char* addr) = 0;

  /// Ends the task with `status` (and a message for the user when `message` is not null).
  /// The real runtime never returns from here; a test stand-in records the call and returns.
  virtual void finish(int status, const char* message, bool notice) = 0;
  /// Asks the client to run the task again after `delay` seconds. The real runtime returns
  /// only when its marker file could not be written (-108); a stand-in records and returns 0.
  virtual int temporary_exit(int delay, const char* reason, bool notice) = 0;
  /// Ends the process with `status` and no marker file: this run failed, not the task (its
  /// ending could not be written into the slot). The real runtime never returns from here.
  virtual void end_failed_run(int status) = 0;
};

/// The process's runtime (cirro_ operations and the runtime's status record).
RUNTIME_PORT& real_runtime_port();
