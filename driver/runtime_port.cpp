/*
 * Connects the RUNTIME_PORT interface to the real client runtime by passing each call on to a free
 * function of the runtime. The class keeps no state and sits in an unnamed namespace, so other
 * code reaches it only through real_runtime_port() and the interface.
 */
#include "driver/runtime_port.h"

#include "runtime/finish.h"
#include "runtime/runtime.h"
#include "runtime/trickle.h"

namespace {

class REAL_RUNTIME_PORT : public RUNTIME_PORT {
 public:
  // Hands out the runtime's own record, not a copy, so changes made by the timer thread and by the
  // main line meet in one place.
  RUNTIME_STATUS& status() override { return cirro_status; }
  void read_client_messages() override { cirro_read_client_messages(); }
  // The leading :: is needed: without it the name would find this method, which would call itself
  // without end.
  int load_init_data() override { return ::load_init_data(); }
  int copy_init_data(INIT_DATA& out) override { return cirro_copy_init_data(out); }
  bool in_standalone_mode() override { return cirro_in_standalone_mode() != 0; }
  int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                    int other_pid, double bytes_sent, double bytes_received) override {
    return cirro_report_status(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                               bytes_sent, bytes_received);
  }
  int report_progress(double cpu_time, double checkpoint_cpu_time,
                      double fraction_done) override {
    return cirro_report_progress(cpu_time, checkpoint_cpu_time, fraction_done);
  }
  int checkpoint_due() override { return cirro_checkpoint_due(); }
  int checkpoint_done() override { return cirro_checkpoint_done(); }
  int write_graphics_status(double cpu_time, double elapsed_time,
                            double fraction_done) override {
    return ::write_graphics_status(cpu_time, elapsed_time, fraction_done);
  }
  int send_trickle_up(const char* variety, const char* message) override {
    return cirro_send_trickle_up(variety, message);
  }
  int upload_file(const char* name) override { return cirro_upload_file(name); }
  int upload_status(const char* name) override { return cirro_upload_status(name); }
  void set_web_graphics_url(const char* url) override { cirro_set_web_graphics_url(url); }
  void set_remote_desktop_addr(const char* addr) override {
    cirro_set_remote_desktop_addr(addr);
  }
  // A null message goes straight to cirro_finish, which takes no notice flag, so `notice` counts
  // only together with a message.
  void finish(int status, const char* message, bool notice) override {
    if (message) cirro_finish_with_message(status, message, notice);
    cirro_finish(status);
  }
  int temporary_exit(int delay, const char* reason, bool notice) override {
    return cirro_temporary_exit(delay, reason, notice);
  }
  void end_failed_run(int status) override { exit_runtime(status); }
};

}  // namespace

// The object is built on the first call, and each later call returns the same one.
RUNTIME_PORT& real_runtime_port() {
  static REAL_RUNTIME_PORT port;
  return port;
}
