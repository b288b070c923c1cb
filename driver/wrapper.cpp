#include "driver/wrapper.h"

#include "driver/runtime_port.h"
#include "support/clock.h"
#include "support/log.h"
#include "vm/vbox_base.h"

WRAPPER::WRAPPER(VBOX_BASE& vm, RUNTIME_PORT& runtime, Clock& clock)
    : reports(vm, runtime), vm_(vm), runtime_(runtime), clock_(clock) {}

bool WRAPPER::temporary_exit(int delay, const char* reason, bool notice) {
  // A marker file that cannot be written makes the runtime return; the main line then goes
  // on with its next step.
  return runtime_.temporary_exit(delay, reason, notice) == 0;
}

bool WRAPPER::finish(int status) {
  runtime_.finish(status, nullptr, false);
  return true;
}

void WRAPPER::write_checkpoint() { checkpoint.update(elapsed_time, current_cpu_time); }

bool WRAPPER::take_ending(const ENDING& e) {
  if (e.reset_delay) temporary_exit_delay = RETRY_DELAY;
  if (e.unrecoverable) {
    // The logs are dumped before the clean-up: removing the VM deletes its folder with them.
    if (!e.note.empty()) log_message("\n%s", e.note.c_str());
    if (e.dump_logs) vm_.report_hypervisor_logs(true);
    if (!e.skip_cleanup) vm_.cleanup_vm();
    write_checkpoint();
    return finish(e.status);
  }
  // The VM stays registered: the next run of the task finds it.
  if (vm_.vm_pid) {
    runtime_.report_status(current_cpu_time, checkpoint_cpu_time, fraction_done, vm_.vm_pid,
                           bytes_sent, bytes_received);
  }
  clock_.sleep(5);
  if (!e.note.empty()) log_message("\n%s", e.note.c_str());
  if (e.dump_logs) vm_.report_hypervisor_logs(true);
  return temporary_exit(temporary_exit_delay, e.reason.c_str(), false);
}

void WRAPPER::monitor() {
  while (loop_iteration()) {
  }
}
