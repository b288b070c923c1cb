#include "driver/wrapper.h"

#include <unistd.h>

#include <chrono>
#include <random>

#include "driver/runtime_port.h"
#include "support/clock.h"
#include "support/log.h"
#include "vm/vbox_base.h"

WRAPPER::WRAPPER(VBOX_BASE& vm, RUNTIME_PORT& runtime, Clock& clock)
    : reports(vm, runtime), vm_(vm), runtime_(runtime), clock_(clock) {}

void WRAPPER::sample_cpu_time() {
  // Only while the VM process lives does it show the time; a later, smaller figure (the
  // process gone) never replaces the last one.
  double t = vm_.vm_cpu_time() + earlier_runs_cpu_time;
  if (t > current_cpu_time) current_cpu_time = t;
}

void WRAPPER::report_final_times() {
  sample_cpu_time();
  log_message("Status Report: Elapsed Time: '%f'", elapsed_time);
  log_message("Status Report: CPU Time: '%f'", current_cpu_time);
  // The channel may still hold the last report for a moment; up to a second is given.
  for (int i = 0; i < 10; ++i) {
    if (runtime_.report_progress(current_cpu_time, checkpoint_cpu_time, fraction_done) == 0) {
      break;
    }
    clock_.sleep(0.1);
  }
}

bool WRAPPER::temporary_exit(int delay, const char* reason, bool notice) {
  report_final_times();
  // A marker file that cannot be written makes the runtime return; the main line then goes
  // on with its next step.
  return runtime_.temporary_exit(delay, reason, notice) == 0;
}

bool WRAPPER::finish(int status) {
  report_final_times();
  runtime_.finish(status, nullptr, false);
  return true;
}

void WRAPPER::write_checkpoint() { checkpoint.update(elapsed_time, current_cpu_time); }

void WRAPPER::record_outcome(int status, const char* message, bool notice, bool cleanup) {
  outcome_.task = vm_.vm_task_name;
  outcome_.status = status;
  outcome_.notice = notice;
  outcome_.cleanup = cleanup;
  outcome_.message = message ? message : "";
  int rc = outcome_.write();
  if (rc) log_message("Could not record the task's outcome (%d).", rc);
}

bool WRAPPER::finish_recorded() {
  report_final_times();  // while the VM's process still shows its CPU time
  if (outcome_.cleanup) vm_.cleanup_vm();
  runtime_.finish(outcome_.status, outcome_.notice ? outcome_.message.c_str() : nullptr,
                  outcome_.notice);
  return true;
}

bool WRAPPER::finish_earlier_outcome() {
  VBOX_OUTCOME earlier;
  if (earlier.read(vm_.vm_task_name) != 0) return false;
  log_message("The task ended before with status %d; finishing its clean-up.", earlier.status);
  outcome_ = earlier;
  vm_.vm_name = vm_.vm_task_name;
  return finish_recorded();
}

bool WRAPPER::take_ending(const ENDING& e) {
  if (e.reset_delay) temporary_exit_delay = RETRY_DELAY;
  if (e.unrecoverable) {
    record_outcome(e.status, nullptr, false, !e.skip_cleanup);
    // The logs are dumped before the clean-up: removing the VM deletes its folder with them.
    if (!e.note.empty()) log_message("\n%s", e.note.c_str());
    if (e.dump_logs) vm_.report_hypervisor_logs(true);
    write_checkpoint();
    return finish_recorded();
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

// A share in (0, 1], different for each keldrun even when many start in the same second
// from the same files.
static double random_share() {
  static std::minstd_rand generator = [] {
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                    static_cast<unsigned>(
                        std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      seed ^= device();
    } catch (...) {
      // No entropy source: the pid and the clock are enough to spread the tasks.
    }
    return std::minstd_rand(seed);
  }();
  return (static_cast<double>(generator() - generator.min()) + 1) /
         (static_cast<double>(generator.max() - generator.min()) + 1);
}

void WRAPPER::start_watching_vm() {
  vm_process_.watch(vm_.vm_pid_known ? vm_.vm_pid : 0);
  state_queries_.start(clock_.now(), random_share() * state_queries_.period(),
                       vm_.vbm_commands_run);
  loop_phase = random_share();
  if (loop_phase >= 1) loop_phase = 0;
}

bool WRAPPER::vm_state_current() {
  if (state_queries_.query_due(clock_.now(), vm_process_.check(), vm_.vbm_commands_run)) {
    return false;
  }
  // The log tail is read all the same: guest messages and a guest out of memory are still
  // noticed within a second.
  vm_.refresh_vm_log();
  return true;
}

int WRAPPER::query_vm_state() {
  int rc = vm_.poll_state(true);
  state_queries_.queried(clock_.now(), vm_.vbm_commands_run, rc == 0);
  return rc;
}

void WRAPPER::monitor() {
  clock_.sleep(loop_phase);
  while (loop_iteration()) {
  }
}
