// The monitoring loop: one pass a second until one of its steps ends the task.
#include <cstdio>
#include <string>

#include "driver/command_line.h"
#include "driver/runtime_port.h"
#include "driver/wrapper.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/whole_number.h"
#include "vm/vbox_base.h"

// The guest's message without the line end(s) it closed with: the runtime writes each marker
// file line with its own line feed, and a line end of the message's own would push the notice
// off the line where the client reads it. Line ends inside the message are kept.
static std::string without_trailing_line_ends(const std::string& message) {
  size_t end = message.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : message.substr(0, end + 1);
}

// A bandwidth preference that is not a positive number (NaN, a negative figure) sets no limit.
static double bandwidth_limit(double bytes_per_second) {
  return bytes_per_second > 0 ? bytes_per_second : 0;
}

void WRAPPER::apply_throttles() {
  const GLOBAL_PREFS& prefs = init_data.global_prefs;
  // Percent of one processor, 1 to 100; 0 (or no number at all) means no cap.
  double limit = prefs.cpu_usage_limit;
  if (limit == 0 || limit != limit) limit = 100;
  if (limit < 1) limit = 1;
  if (limit > 100) limit = 100;
  vm_.set_cpu_cap(whole_number(limit));

  // The smaller of the two non-zero bandwidth limits; with neither, a limit set earlier in
  // this run stays in force.
  double up = bandwidth_limit(prefs.max_bytes_sec_up);
  double down = bandwidth_limit(prefs.max_bytes_sec_down);
  double rate = up;
  if (down != 0 && (rate == 0 || rate > down)) rate = down;
  if (rate != 0) {
    // Whole kilobytes per second. A limit under 1 KB/s is sent as 1: a 0 would lift the limit.
    int kilobytes = whole_number(rate / 1024);
    vm_.set_network_throttle(kilobytes < 1 ? 1 : kilobytes);
  }
}

void WRAPPER::follow_preferences() {
  RUNTIME_STATUS& status = runtime_.status();
  if (!status.reread_app_info) return;
  status.reread_app_info = 0;
  log_message("Preference change detected");
  runtime_.load_init_data();
  runtime_.copy_init_data(init_data);
  apply_throttles();
  checkpoint_interval = init_data.checkpoint_period;
  if (job.minimum_checkpoint_interval > checkpoint_interval) {
    checkpoint_interval = job.minimum_checkpoint_interval;
  }
  log_message(
      "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) "
      "or (Vbox_job.xml: %d seconds))",
      whole_number(checkpoint_interval), whole_number(init_data.checkpoint_period),
      whole_number(job.minimum_checkpoint_interval));
}

void WRAPPER::follow_network() {
  RUNTIME_STATUS& status = runtime_.status();
  if (job.enable_network) {
    if (status.network_suspended && !vm_.polled.network_suspended) {
      vm_.set_network_access(false);
    } else if (!status.network_suspended && vm_.polled.network_suspended) {
      vm_.set_network_access(true);
    }
  }
  if (init_data.global_prefs.daily_xfer_limit_mb != 0 && job.enable_network &&
      !vm_.polled.suspended) {
    network_poll_countdown -= 1;
    if (network_poll_countdown <= 0) {
      network_poll_countdown = 600;
      double total = 0;
      if (vm_.read_bytes_sent(total) == 0 && total != bytes_sent) {
        bytes_sent = total;
        status_report_pending = true;
      }
      total = 0;
      if (vm_.read_bytes_received(total) == 0 && total != bytes_received) {
        bytes_received = total;
        status_report_pending = true;
      }
    }
  }
  if (status_report_pending) {
    // This report alone carries the elapsed time in its CPU-time field.
    if (runtime_.report_status(elapsed_time, checkpoint_cpu_time, fraction_done, vm_.polled.vm_pid,
                               bytes_sent, bytes_received) == 0) {
      status_report_pending = false;
    }
  }
}

void WRAPPER::install_interruption_test() {
  if (interruption_installed_) return;
  vm_.set_interruption_test([this] { return client_needs_us(); });
  interruption_installed_ = true;
}

bool WRAPPER::client_needs_us() {
  // Asked about ten times a second while a command runs; once the loop acts on a request, or
  // carries out any ending, the commands it runs for it are waited for.
  return !acting_on_request_ && client_wants_to_stop();
}

bool WRAPPER::loop_iteration() {
  const double pass_start = begin_pass();
  if (ended_by(follow_vm_state(pass_start))) return false;
  report_graphics_status();
  // When several endings are due in one pass, the earliest step takes it; a temporary exit
  // that returns (its marker file could not be written) lets the next step go on.
  if (ended_by(follow_quit()) || ended_by(follow_abort()) || ended_by(follow_completion_file()) ||
      ended_by(follow_temporary_exit_file()) || ended_by(check_vm_runs()) ||
      ended_by(check_guest_memory())) {
    return false;
  }
  // While the client keeps the task suspended, the pass only follows the network.
  if (runtime_.status().suspended) {
    if (ended_by(follow_suspension())) return false;
  } else if (run_task_pass()) {
    return false;
  }
  follow_network();
  end_pass(pass_start);
  return true;
}

bool WRAPPER::run_task_pass() {
  if (ended_by(follow_resumption())) return true;
  if (loop_count % 10 == 0) refresh_every_tenth_pass();
  report_progress();
  log_status_report_when_due();
  if (ended_by(checkpoint_when_due())) return true;
  send_periodic_trickle();
  follow_preferences();
  return ended_by(finish_when_job_done());
}

double WRAPPER::begin_pass() {
  double pass_start = clock_.monotonic();
  loop_count++;
  install_interruption_test();
  runtime_.read_client_messages();
  return pass_start;
}

std::optional<ENDING> WRAPPER::follow_vm_state(double pass_start) {
  // A state query VirtualBox does not answer (each logged once by the poll) is borne for a
  // few seconds; a query cut short so that the loop can act on the client is no failure.
  if (vm_state_current()) return std::nullopt;
  int polled = query_vm_state();
  if (polled == 0) {
    failed_polls = 0;
  } else if (polled != ERR_VBM_INTERRUPTED) {
    if (failed_polls++ == 0) first_failed_poll_at = pass_start;
    if (failed_polls >= 2 && clock_.monotonic() - first_failed_poll_at >= POLL_FAILURE_TOLERANCE) {
      return ending(END::VIRTUALBOX_LOST);
    }
  }
  return std::nullopt;
}

void WRAPPER::report_graphics_status() {
  if (job.enable_graphics_support) {
    runtime_.write_graphics_status(current_cpu_time, elapsed_time, fraction_done);
  }
}

std::optional<ENDING> WRAPPER::follow_quit() {
  const RUNTIME_STATUS& status = runtime_.status();
  if (!status.no_heartbeat && !status.quit_request) return std::nullopt;
  act_on_client_request();
  return ending(job.enable_vm_savestate_usage ? END::QUIT_SAVING_STATE : END::QUIT);
}

std::optional<ENDING> WRAPPER::follow_abort() {
  if (!runtime_.status().abort_request) return std::nullopt;
  act_on_client_request();
  return ending(END::ABORT);
}

// The facts of a guest's trigger file: its message goes to the client, to be shown to the
// user, only when the guest asks for the notice.
static ENDING_FACTS guest_message_facts(bool notice, const std::string& message) {
  ENDING_FACTS facts;
  facts.has_text = notice;
  facts.text = message;
  facts.notice = notice;
  return facts;
}

std::optional<ENDING> WRAPPER::follow_completion_file() {
  if (!reports.completion_file_present()) return std::nullopt;
  log_message("VM Completion File Detected.");
  reports.read_completion_file(trigger_exit_code, trigger_notice, trigger_message);
  std::string message = without_trailing_line_ends(trigger_message);
  if (!trigger_message.empty()) log_message("VM Completion Message: %s.", message.c_str());
  ENDING_FACTS facts = guest_message_facts(trigger_notice, message);
  facts.number = trigger_exit_code;
  return ending(END::GUEST_COMPLETED, facts);
}

std::optional<ENDING> WRAPPER::follow_temporary_exit_file() {
  if (!reports.temporary_exit_file_present()) return std::nullopt;
  log_message("VM Temporary Exit File Detected.");
  reports.read_temporary_exit_file(temporary_exit_delay, trigger_notice, trigger_message);
  std::string message = without_trailing_line_ends(trigger_message);
  if (!trigger_message.empty()) log_message("VM Temporary Exit Message: %s.", message.c_str());
  reports.delete_temporary_exit_file();
  ENDING_FACTS facts = guest_message_facts(trigger_notice, message);
  facts.delay = temporary_exit_delay;
  return ending(END::GUEST_TEMPORARY_EXIT, facts);
}

std::optional<ENDING> WRAPPER::check_vm_runs() {
  if (vm_.polled.online) return std::nullopt;
  END why = vm_off_end(vm_.log_shows_host_out_of_memory(), vm_.polled.crashed,
                       job.job_duration > elapsed_time);
  ENDING_FACTS facts;
  if (why == END::PREMATURE_SHUTDOWN) {
    int s = 0;
    vm_.vm_exit_code(s);
    facts.number = s != 0 ? s : STATUS_ABORTED;  // no status of the VM's own
  }
  return ending(why, facts);
}

std::optional<ENDING> WRAPPER::check_guest_memory() {
  if (vm_.polled.online && vm_.log_shows_guest_out_of_memory())
    return ending(END::GUEST_OUT_OF_MEMORY);
  return std::nullopt;
}

std::optional<ENDING> WRAPPER::follow_suspension() {
  // Another failure than the VM's state is tried again in the next pass.
  if (!vm_.polled.suspended && vm_.pause_vm() == VBOX_E_INVALID_OBJECT_STATE_BUSY) {
    return ending(END::PAUSE_REFUSED);
  }
  return std::nullopt;
}

std::optional<ENDING> WRAPPER::follow_resumption() {
  if (vm_.polled.suspended && vm_.resume_vm() == VBOX_E_INVALID_OBJECT_STATE_BUSY) {
    return ending(END::RESUME_REFUSED);
  }
  return std::nullopt;
}

void WRAPPER::refresh_every_tenth_pass() {
  current_cpu_time = vm_.vm_cpu_time() + earlier_runs_cpu_time;
  reports.send_trickle_files();
  reports.send_intermediate_uploads();
}

void WRAPPER::report_progress() {
  if (job.job_duration != 0) {
    fraction_done = elapsed_time / job.job_duration;
  } else if (!job.fraction_done_filename.empty()) {
    // Without a readable file the last known progress stands (also one an earlier run
    // left); 0.001 only says that the task has begun.
    if (!reports.read_fraction_done(fraction_done) && fraction_done == 0) {
      fraction_done = 0.001;
    }
  }
  if (fraction_done > 1) fraction_done = 1;
  runtime_.report_progress(current_cpu_time, checkpoint_cpu_time, fraction_done);
}

void WRAPPER::log_status_report_when_due() {
  if (elapsed_time - status_report_elapsed < 6000) return;
  status_report_elapsed = elapsed_time;
  if (job.job_duration != 0) log_message("Status Report: Job Duration: '%f'", job.job_duration);
  if (elapsed_time != 0) log_message("Status Report: Elapsed Time: '%f'", elapsed_time);
  log_message("Status Report: CPU Time: '%f'", current_cpu_time);
  if (init_data.global_prefs.daily_xfer_limit_mb != 0) {
    log_message("Status Report: Network Bytes Sent (Total): '%f'", bytes_sent);
    log_message("Status Report: Network Bytes Received (Total): '%f'", bytes_received);
  }
  vm_.report_hypervisor_status();
}

std::optional<ENDING> WRAPPER::checkpoint_when_due() {
  if (!runtime_.checkpoint_due()) return std::nullopt;
  if (!(elapsed_time >= checkpoint_elapsed_time + checkpoint_interval + checkpoint_offset ||
        job.disable_automatic_checkpoints)) {
    return std::nullopt;
  }
  if (checkpoint_offset > 0) checkpoint_offset = 0;
  int r = checkpoint_now();
  if (r == 0) return std::nullopt;
  // Between two state queries the VM may have stopped (a guru meditation, a VM process that
  // died), and then no snapshot can be taken: the VM's state decides how the task ends before
  // the checkpoint counts as failed.
  if (query_vm_state() == 0 && !vm_.polled.online) return check_vm_runs();
  ENDING_FACTS facts;
  facts.number = r;
  return ending(END::CHECKPOINT_FAILED, facts);
}

void WRAPPER::send_periodic_trickle() {
  if (trickles_enabled(trickle_interval)) reports.send_periodic_trickle(elapsed_time, trickle_interval);
}

std::optional<ENDING> WRAPPER::finish_when_job_done() {
  if (job.job_duration == 0 || !(elapsed_time > job.job_duration)) return std::nullopt;
  if (job.enable_dede_dataformat) {
    FILE* f = fopen("output", "w");
    if (f) {
      fputs("Work Unit completed!\n", f);
      fclose(f);
    }
  }
  return ending(END::JOB_DONE);
}

void WRAPPER::end_pass(double pass_start) {
  // A pass measured longer than a minute counts as a full second.
  double d = clock_.monotonic() - pass_start;
  if (d < 0 || d > 60) d = 0;
  double rest = 1 - d;
  if (rest > 0) clock_.sleep(rest);
  if (!runtime_.status().suspended && !vm_.polled.suspended) elapsed_time += rest > 0 ? 1 : d;
}
