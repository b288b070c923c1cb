// The monitoring loop: one pass a second until one of its steps ends the task.
#include <cstdio>
#include <string>

#include "driver/command_line.h"
#include "driver/runtime_port.h"
#include "driver/whole_number.h"
#include "driver/wrapper.h"
#include "support/clock.h"
#include "support/log.h"
#include "vm/vbox_base.h"

// VirtualBox's "invalid object state": the VM cannot be paused or resumed any more.
static const int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007u);

static const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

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

void WRAPPER::follow_network() {
  RUNTIME_STATUS& status = runtime_.status();
  if (vm_.enable_network) {
    if (status.network_suspended && !vm_.network_suspended) {
      vm_.set_network_access(false);
    } else if (!status.network_suspended && vm_.network_suspended) {
      vm_.set_network_access(true);
    }
  }
  if (init_data.global_prefs.daily_xfer_limit_mb != 0 && vm_.enable_network && !vm_.suspended) {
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
    if (runtime_.report_status(elapsed_time, checkpoint_cpu_time, fraction_done, vm_.vm_pid,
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
  // Asked about ten times a second while a command runs; the runtime itself reads the client's
  // channels only once a second.
  if (!acting_on_request_) runtime_.read_client_messages();
  RUNTIME_STATUS& status = runtime_.status();
  return !acting_on_request_ && (status.quit_request || status.no_heartbeat || status.abort_request);
}

void WRAPPER::checkpoint_before_stop() {
  // A snapshot of a VM that is no longer running (it crashed, or the guest shut it down) holds
  // none of the guest's work, and as the newest one it would replace the last good checkpoint.
  if (!vm_.online) {
    log_message("The VM is not running: no snapshot is taken, the last checkpoint stays.");
    return;
  }
  if (vm_.take_snapshot(elapsed_time) == 0) {
    write_checkpoint();
    runtime_.checkpoint_done();
  }
}

bool WRAPPER::loop_iteration() {
  RUNTIME_STATUS& status = runtime_.status();
  double t0 = clock_.now();
  loop_count++;
  install_interruption_test();
  runtime_.read_client_messages();

  // A state query VirtualBox does not answer (each logged once by the poll) is borne for a
  // few seconds; a query cut short so that the loop can act on the client is no failure.
  if (!vm_state_current()) {
    int polled = query_vm_state();
    if (polled == 0) {
      failed_polls = 0;
    } else if (polled != ERR_VBM_INTERRUPTED) {
      if (failed_polls++ == 0) first_failed_poll_at = t0;
      if (failed_polls >= 2 && clock_.now() - first_failed_poll_at >= POLL_FAILURE_TOLERANCE) {
        sample_cpu_time();
        log_message(
            "ERROR: Keldrun lost communication with VirtualBox, rescheduling task for a later "
            "time.");
        vm_.reset_vm_priority();
        vm_.poweroff_vm();
        if (temporary_exit(RETRY_DELAY, UNMANAGEABLE, false)) return false;
      }
    }
  }

  if (vm_.enable_graphics_support) {
    runtime_.write_graphics_status(current_cpu_time, elapsed_time, fraction_done);
  }

  if (status.no_heartbeat || status.quit_request) {
    sample_cpu_time();
    act_on_client_request();
    vm_.reset_vm_priority();
    if (vm_.enable_vm_savestate_usage) {
      checkpoint_before_stop();
      vm_.stop_vm();
    } else {
      vm_.poweroff_vm();
    }
    if (temporary_exit(RETRY_DELAY, nullptr, false)) return false;
  }

  if (status.abort_request) {
    sample_cpu_time();
    act_on_client_request();
    vm_.reset_vm_priority();
    record_outcome(194, nullptr, false, true);
    // Dumped first: the clean-up deletes the VM's folder with its logs.
    vm_.report_hypervisor_logs(true);
    if (finish_recorded()) return false;
  }

  if (reports.completion_file_present()) {
    sample_cpu_time();
    log_message("VM Completion File Detected.");
    reports.read_completion_file(trigger_exit_code, trigger_notice, trigger_message);
    if (!trigger_message.empty()) {
      log_message("VM Completion Message: %s.",
                  without_trailing_line_ends(trigger_message).c_str());
    }
    vm_.reset_vm_priority();
    std::string message = without_trailing_line_ends(trigger_message);
    record_outcome(trigger_exit_code, trigger_notice ? message.c_str() : nullptr,
                   trigger_notice, true);
    finish_recorded();
    return false;
  }

  if (reports.temporary_exit_file_present()) {
    sample_cpu_time();
    log_message("VM Temporary Exit File Detected.");
    reports.read_temporary_exit_file(temporary_exit_delay, trigger_notice, trigger_message);
    if (!trigger_message.empty()) {
      log_message("VM Temporary Exit Message: %s.",
                  without_trailing_line_ends(trigger_message).c_str());
    }
    reports.delete_temporary_exit_file();
    vm_.reset_vm_priority();
    checkpoint_before_stop();
    vm_.poweroff_vm();
    bool ended = trigger_notice
                     ? temporary_exit(temporary_exit_delay,
                                      without_trailing_line_ends(trigger_message).c_str(), true)
                     : temporary_exit(temporary_exit_delay, nullptr, false);
    if (ended) return false;
  }

  if (!vm_.online) {
    if (vm_.log_shows_host_out_of_memory()) {
      log_message("NOTE: VirtualBox has failed to allocate enough memory to continue.");
      log_message(
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time.");
      vm_.reset_vm_priority();
      vm_.poweroff_vm();
      if (temporary_exit(RETRY_DELAY, "VM Hypervisor was unable to allocate enough memory.",
                         false)) {
        return false;
      }
    } else if (vm_.crashed || vm_.job_duration > elapsed_time) {
      // The logs are dumped before the clean-up deletes the VM's folder with them.
      log_message("VM Premature Shutdown Detected.");
      int s = 0;
      vm_.vm_exit_code(s);
      record_outcome(s != 0 ? s : 194, nullptr, false, true);
      vm_.report_hypervisor_logs(true);
      finish_recorded();
      return false;
    } else {
      record_outcome(0, nullptr, false, true);
      log_message("Virtual machine exited.");
      vm_.report_hypervisor_logs(false);
      finish_recorded();
      return false;
    }
  }

  if (vm_.online && vm_.log_shows_guest_out_of_memory()) {
    sample_cpu_time();
    log_message("ERROR: VM reports there is not enough memory to finish the task.");
    vm_.reset_vm_priority();
    record_outcome(205, nullptr, false, true);
    vm_.report_hypervisor_logs(true);
    vm_.poweroff_vm();
    // The task has ended for good: its VM goes too, as at every other final end.
    if (finish_recorded()) return false;
  }

  if (status.suspended) {
    if (!vm_.suspended && vm_.pause_vm() == VBOX_E_INVALID_OBJECT_STATE) {
      sample_cpu_time();
      log_message("ERROR: VM task failed to pause, rescheduling task for a later time.");
      vm_.poweroff_vm();
      if (temporary_exit(RETRY_DELAY, UNMANAGEABLE, false)) return false;
    }
  } else {
    if (vm_.suspended && vm_.resume_vm() == VBOX_E_INVALID_OBJECT_STATE) {
      sample_cpu_time();
      log_message("ERROR: VM task failed to resume, rescheduling task for a later time.");
      vm_.poweroff_vm();
      if (temporary_exit(RETRY_DELAY, UNMANAGEABLE, false)) return false;
    }

    if (loop_count % 10 == 0) {
      current_cpu_time = vm_.vm_cpu_time() + earlier_runs_cpu_time;
      reports.send_trickle_files();
      reports.send_intermediate_uploads();
    }

    if (vm_.job_duration != 0) {
      fraction_done = elapsed_time / vm_.job_duration;
    } else if (!vm_.fraction_done_filename.empty()) {
      // Without a readable file the last known progress stands (also one an earlier run
      // left); 0.001 only says that the task has begun.
      if (!reports.read_fraction_done(fraction_done) && fraction_done == 0) {
        fraction_done = 0.001;
      }
    }
    if (fraction_done > 1) fraction_done = 1;
    runtime_.report_progress(current_cpu_time, checkpoint_cpu_time, fraction_done);

    if (elapsed_time - status_report_elapsed >= 6000) {
      status_report_elapsed = elapsed_time;
      if (vm_.job_duration != 0) {
        log_message("Status Report: Job Duration: '%f'", vm_.job_duration);
      }
      if (elapsed_time != 0) log_message("Status Report: Elapsed Time: '%f'", elapsed_time);
      log_message("Status Report: CPU Time: '%f'", current_cpu_time);
      if (init_data.global_prefs.daily_xfer_limit_mb != 0) {
        log_message("Status Report: Network Bytes Sent (Total): '%f'", bytes_sent);
        log_message("Status Report: Network Bytes Received (Total): '%f'", bytes_received);
      }
      vm_.report_hypervisor_status();
    }

    if (runtime_.checkpoint_due() &&
        (elapsed_time >= checkpoint_elapsed_time + checkpoint_interval + checkpoint_offset ||
         vm_.disable_automatic_checkpoints)) {
      if (checkpoint_offset > 0) checkpoint_offset = 0;
      int r = vm_.take_snapshot(elapsed_time);
      if (r) {
        sample_cpu_time();
        log_message(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", r);
        vm_.poweroff_vm();
        if (temporary_exit(RETRY_DELAY, UNMANAGEABLE, false)) return false;
      } else {
        write_checkpoint();
        checkpoint_elapsed_time = elapsed_time;
        checkpoint_cpu_time = current_cpu_time;
        runtime_.checkpoint_done();
      }
    }

    if (trickles_enabled(trickle_interval)) reports.send_periodic_trickle(elapsed_time, trickle_interval);

    if (status.reread_app_info) {
      status.reread_app_info = 0;
      log_message("Preference change detected");
      runtime_.load_init_data();
      runtime_.copy_init_data(init_data);
      apply_throttles();
      checkpoint_interval = init_data.checkpoint_period;
      if (vm_.minimum_checkpoint_interval > checkpoint_interval) {
        checkpoint_interval = vm_.minimum_checkpoint_interval;
      }
      log_message(
          "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) "
          "or (Vbox_job.xml: %d seconds))",
          whole_number(checkpoint_interval), whole_number(init_data.checkpoint_period),
          whole_number(vm_.minimum_checkpoint_interval));
    }

    if (vm_.job_duration != 0 && elapsed_time > vm_.job_duration) {
      sample_cpu_time();
      if (vm_.enable_dede_dataformat) {
        FILE* f = fopen("output", "w");
        if (f) {
          fputs("Work Unit completed!\n", f);
          fclose(f);
        }
      }
      record_outcome(0, nullptr, false, true);
      if (finish_recorded()) return false;
    }
  }

  follow_network();

  double d = clock_.now() - t0;
  if (d < 0 || d > 60) d = 0;
  double rest = 1 - d;
  if (rest > 0) clock_.sleep(rest);
  if (!status.suspended && !vm_.suspended) elapsed_time += rest > 0 ? 1 : d;
  return true;
}
