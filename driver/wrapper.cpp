#include "driver/wrapper.h"

#include <unistd.h>

#include <random>

#include "driver/runtime_port.h"
#include "job/vbox_outcome.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/log.h"
#include "vm/vbox_base.h"

WRAPPER::WRAPPER(VBOX_BASE& vm, INIT_DATA& init_data, RUNTIME_PORT& runtime, ENV& env)
    : init_data(init_data), reports(vm, job, runtime), vm_(vm), runtime_(runtime), clock_(env.clock()) {
  vm_.set_stop_test([this] { return client_wants_to_stop(); });
}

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

bool WRAPPER::take_ending(const ENDING& e) {
  // Once an ending is being carried out, a quit or a lost client no longer cuts its commands
  // short: the clean-up of a completed task is not taken for a failed one.
  act_on_client_request();
  for (ACT what : e.acts) {
    if (!act(what, e)) return end_failed_run(e);
  }
  const char* text = e.has_text ? e.text.c_str() : nullptr;
  switch (e.exit) {
    case EXIT::TEMPORARY:
      report_final_times();
      if (runtime_.temporary_exit(e.value, text, e.notice) == 0) return true;
      log_message("The temporary exit could not be recorded in the slot directory.");
      return end_failed_run(e);
    case EXIT::FINISH:
      report_final_times();  // while the VM's process still shows its CPU time
      if (e.remove_vm) vm_.cleanup_vm();
      runtime_.finish(e.value, text, e.notice);
      return true;
    case EXIT::RETURN:
      return true;
  }
  return true;
}

bool WRAPPER::end_failed_run(const ENDING&) {
  vm_.poweroff_vm();  // nothing to do for a VM that is saved or off
  log_message("ERROR: The task's ending could not be written into the slot directory (is it full "
              "or read-only?); the VM is kept as it is and this run ends with %d, so that a "
              "later run takes the task up again.",
              STATUS_RUN_FAILED);
  runtime_.end_failed_run(STATUS_RUN_FAILED);
  return true;
}

bool WRAPPER::act(ACT what, const ENDING& e) {
  switch (what) {
    case ACT::SAMPLE_CPU_TIME:
      sample_cpu_time();
      break;
    case ACT::LOG:
      for (const std::string& line : e.lines) log_message("%s", line.c_str());
      break;
    case ACT::NOTE:
      if (!e.note.empty()) log_message("\n%s", e.note.c_str());
      break;
    case ACT::RESET_PRIORITY:
      vm_.reset_vm_priority();
      break;
    case ACT::CHECKPOINT:
      checkpoint_before_stop();
      break;
    case ACT::SAVE_STATE:
      vm_.stop_vm();
      break;
    case ACT::POWER_OFF:
      vm_.poweroff_vm();
      break;
    case ACT::RECORD_OUTCOME:
      return record_outcome(e);
    case ACT::DUMP_LOGS:
      vm_.report_hypervisor_logs(true);
      break;
    case ACT::DUMP_LOG_SUMMARY:
      vm_.report_hypervisor_logs(false);
      break;
    case ACT::WRITE_CHECKPOINT:
      write_checkpoint();
      break;
    case ACT::REPORT_VM_PROCESS:
      if (vm_.polled.vm_pid) {
        runtime_.report_status(current_cpu_time, checkpoint_cpu_time, fraction_done,
                               vm_.polled.vm_pid, bytes_sent, bytes_received);
      }
      break;
    case ACT::PAUSE:
      clock_.sleep(5);
      break;
    case ACT::REPORT_FINAL_TIMES:
      report_final_times();
      break;
    case ACT::REMOVE_VM:
      vm_.cleanup_vm();
      break;
  }
  return true;
}

bool WRAPPER::record_outcome(const ENDING& e) {
  VBOX_OUTCOME outcome;
  outcome.task = vm_.names.vm_task_name;
  outcome.status = e.value;
  outcome.notice = e.notice;
  outcome.cleanup = e.remove_vm;
  outcome.message = e.has_text ? e.text : "";
  int rc = outcome.write();
  if (rc) log_message("Could not record the task's outcome (%d).", rc);
  return rc == 0;
}

int WRAPPER::write_checkpoint() { return checkpoint.update(elapsed_time, current_cpu_time); }

int WRAPPER::checkpoint_now() {
  int r = vm_.take_snapshot(elapsed_time);
  if (r) return r;
  // The interval counts from here either way: a checkpoint file that cannot be written is
  // not tried again every second.
  checkpoint_elapsed_time = elapsed_time;
  if (int w = write_checkpoint()) {
    // The new snapshot holds the work; the file keeps the last checkpoint's times, which a
    // restart then counts from, and the client is not told of a checkpoint.
    log_message("ERROR: The checkpoint file could not be written (%d); it keeps the last "
                "checkpoint's times.", w);
    return 0;
  }
  checkpoint_cpu_time = current_cpu_time;
  runtime_.checkpoint_done();
  if (!job.disable_automatic_checkpoints) log_message("Checkpoint completed.");
  return 0;
}

void WRAPPER::checkpoint_before_stop() {
  if (!vm_.polled.online) {
    log_message("The VM is not running: no snapshot is taken, the last checkpoint stays.");
    return;
  }
  checkpoint_now();
}

// A share in (0, 1], different for each keldrun even when many start in the same second
// from the same files. The first call seeds it from the process id, `clock`'s monotonic time
// and the entropy source.
double random_share(CLOCK& clock) {
  static std::minstd_rand generator = [&clock] {
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                    static_cast<unsigned>(static_cast<unsigned long long>(clock.monotonic() * 1e6));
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
  vm_process_.watch(vm_.polled.vm_pid_known ? vm_.polled.vm_pid : 0);
  log_followed_ = vm_.vm_log_follower.following();
  if (!log_followed_) announce_log_fallback();
  state_queries_.set_period(clock_.monotonic(), log_followed_ ? STATE_QUERY_SAFETY_PERIOD
                                                              : STATE_QUERY_FALLBACK_PERIOD);
  state_queries_.start(clock_.monotonic(), random_share(clock_) * state_queries_.period(),
                       vm_.vbm_commands_run);
  loop_phase = random_share(clock_);
  if (loop_phase >= 1) loop_phase = 0;
}

void WRAPPER::announce_log_fallback() {
  const VM_LOG_FOLLOWER& follower = vm_.vm_log_follower;
  // A controller that started no VM process of its own follows no log and says nothing.
  if (follower.status() == VM_LOG_FOLLOWER::NOT_STARTED) return;
  std::string what = VM_LOG_FOLLOWER::describe(follower.status());
  if (!follower.unknown_line().empty()) what += " (" + follower.unknown_line() + ")";
  log_message("The VM's log %s; its state is asked of VirtualBox every %d seconds from now on.",
              what.c_str(), (int)STATE_QUERY_FALLBACK_PERIOD);
}

bool WRAPPER::vm_state_current() {
  // The log is read every pass: guest messages and a guest out of memory are noticed within
  // a second, and so is every change of the VM's state that the VM process writes there.
  vm_.refresh_vm_log();
  if (log_followed_ && !vm_.vm_log_follower.following()) {
    log_followed_ = false;
    announce_log_fallback();
    state_queries_.set_period(clock_.monotonic(), STATE_QUERY_FALLBACK_PERIOD);
  }
  return !state_queries_.query_due(clock_.monotonic(), vm_process_.check(),
                                   vm_.vbm_commands_run, vm_.polled.log_state_changed);
}

int WRAPPER::query_vm_state() {
  int rc = vm_.poll_state(true);
  state_queries_.queried(clock_.monotonic(), vm_.vbm_commands_run, rc == 0);
  return rc;
}

void WRAPPER::monitor() {
  clock_.sleep(loop_phase);
  while (loop_iteration()) {
  }
}
