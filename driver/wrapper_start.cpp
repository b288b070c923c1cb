// The start-up sequence: from the banner until the VM is online and the guest has its data.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/command_line.h"
#include "driver/runtime_port.h"
#include "driver/wrapper.h"
#include "job/vbox_outcome.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/util.h"
#include "support/whole_number.h"
#include "vm/vbox_base.h"

void WRAPPER::read_command_line(int argc, char** argv) {
  KELDRUN_OPTIONS options;
  parse_command_line(argc, argv, options);
  // Off is 0 everywhere, so the start-up line and the loop cannot disagree.
  trickle_interval = trickles_enabled(options.trickle_interval) ? options.trickle_interval : 0;
  nthreads = options.nthreads;
  memory_size_override = options.memory_size_mb;
  image_number = options.image_number;
  if (options.register_only) vm_.register_only = true;
}

// The guest owns what lies in "shared": a link there is an existing entry and is never
// written through.
static bool entry_exists(const std::string& path) {
  return file_exists(path.c_str()) || is_symlink(path.c_str());
}

void WRAPPER::prepare_directories() {
  // The scratch directory lies in the project's folder. Without one (standalone, or a client
  // that gives none) there is no scratch directory: "/scratch" at the root of the host's file
  // system is no place of the task's.
  scratch_directory_path.clear();
  if (init_data.project_dir[0]) {
    scratch_directory_path = std::string(init_data.project_dir) + "/scratch";
  }
  struct WANTED_DIR {
    std::string path;
    const char* not_dir;
    const char* create_failed;
  } dirs[] = {
      {"shared", "ERROR: 'shared' exists but is not a directory.",
       "ERROR: couldn't create shared directory: %s."},
      {scratch_directory_path, "ERROR: 'scratch' exists but is not a directory.",
       "ERROR: couldn't create scratch directory: %s."},
  };
  for (const WANTED_DIR& d : dirs) {
    if (d.path.empty()) continue;
    if (entry_exists(d.path)) {
      if (is_symlink(d.path.c_str())) {
        // Never followed: it is left as it is.
        log_message("ERROR: '%s' is a symbolic link, not a directory; it is left as it is.",
                    d.path.c_str());
      } else if (!is_directory(d.path.c_str())) {
        log_message("%s", d.not_dir);
      }
      continue;
    }
    int r = make_dir(d.path.c_str());
    if (r) log_message(d.create_failed, error_text(r));
  }
  for (const std::string& f : job.copy_to_shared) {
    std::string dst = "shared/" + f;
    if (entry_exists(dst)) continue;
    if (copy_file(f.c_str(), dst.c_str()) != 0) {
      log_message("Failed to copy '%s' to the shared directory.", f.c_str());
    } else {
      log_message("Successfully copied '%s' to the shared directory.", f.c_str());
    }
  }
}

void WRAPPER::choose_names() {
  char buf[512];
  vm_.names.vm_task_name = "cirro_";
  vm_.names.disk_image_file = "vm_image.vdi";
  if (runtime_.in_standalone_mode()) {
    vm_.names.vm_task_name += "standalone";
    vm_.names.vm_task_description = "standalone";
    if (job.enable_floppyio) {
      snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
      vm_.names.floppy_image_file = buf;
    }
  } else {
    vm_.names.vm_task_name += md5_hex(init_data.result_name).substr(0, 16);
    vm_.names.vm_task_description = init_data.result_name;
    if (image_number) {
      snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", image_number, "vdi");
      vm_.names.disk_image_file = buf;
    }
    if (job.enable_floppyio) {
      snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", init_data.slot, "img");
      vm_.names.floppy_image_file = buf;
    }
  }
  if (job.enable_cache_disk) vm_.names.cache_disk_file = "vm_cache.vdi";
  if (job.enable_isocontextualization) vm_.names.iso_image_file = "vm_isocontext.iso";
}

void WRAPPER::adopt_snapshot_time() {
  // A checkpoint's snapshot is named after the elapsed time it holds ("cirro_<seconds>"). When
  // the process was killed between taking it and rewriting the checkpoint file, the snapshot
  // is newer than the file: the task goes on from the snapshot's time.
  const std::string& name = vm_.polled.current_snapshot_name;
  static const char prefix[] = "cirro_";
  if (name.compare(0, sizeof prefix - 1, prefix) != 0) return;
  const char* digits = name.c_str() + sizeof prefix - 1;
  char* end = nullptr;
  double seconds = strtod(digits, &end);
  if (end == digits || *end != '\0' || !(seconds > elapsed_time)) return;
  log_message("The VM's snapshot (%s) is newer than the checkpoint file: going on from it.",
              name.c_str());
  elapsed_time = seconds;
  checkpoint_elapsed_time = seconds;
}

WRAPPER::START WRAPPER::start_up(int argc, char** argv) {
  announce_start();
  if (ended_by(check_slot_path()) || ended_by(find_virtualbox())) return START::ENDED;
  read_command_line(argc, argv);
  draw_checkpoint_offset();
  announce_features();
  if (ended_by(check_configuration()) || ended_by(check_virtualbox_version()) ||
      ended_by(check_virtualbox_answers()) || ended_by(read_job())) {
    return START::ENDED;
  }
  if (job.enable_shared_directory) prepare_directories();
  choose_names();
  // Every ending from here on reports the task's times and progress as the runs before left
  // them, also one that finishes an earlier run's outcome or a failed start.
  restore_checkpoint();
  resume_progress();
  if (ended_by(finish_earlier_outcome())) return START::ENDED;
  choose_processors_and_memory();
  if (ended_by(check_job_time())) return START::JOB_TIME_USED;
  if (ended_by(launch_vm())) return START::ENDED;
  return bring_vm_online();
}

void WRAPPER::announce_start() {
  log_message("keldrun (%d.%d.%d): starting", KELDRUN_VERSION_MAJOR, KELDRUN_VERSION_MINOR,
              KELDRUN_VERSION_RELEASE);
  runtime_.load_init_data();
  runtime_.copy_init_data(init_data);
}

std::optional<ENDING> WRAPPER::check_slot_path() {
  std::string path;
  errno = 0;
  if (vm_.slot_dir_path(path)) return std::nullopt;
  ENDING_FACTS facts;
  facts.number = errno;
  return ending(END::SLOT_PATH_UNREADABLE, facts);
}

std::optional<ENDING> WRAPPER::find_virtualbox() {
  if (vm_.prepare_environment() == 0) return std::nullopt;
  return ending(END::NO_HYPERVISOR);
}

void WRAPPER::draw_checkpoint_offset() {
  // The random offset spreads the first checkpoints of many tasks started at once, so each
  // keldrun draws its own, also when many start in the same second from the same files.
  // For tests only, KELDRUN_CHECKPOINT_OFFSET gives it (0 to 599 seconds).
  const char* given = std::getenv("KELDRUN_CHECKPOINT_OFFSET");
  char* end = nullptr;
  long value = given ? std::strtol(given, &end, 10) : -1;
  if (given && end != given && *end == 0 && value >= 0 && value < 600) {
    checkpoint_offset = static_cast<double>(value);
  } else {
    checkpoint_offset = std::floor(random_share(clock_) * 600);
    if (checkpoint_offset > 599) checkpoint_offset = 599;
  }
  log_message("Feature: Checkpoint interval offset (%d seconds)",
              static_cast<int>(checkpoint_offset));
}

void WRAPPER::announce_features() {
  if (trickles_enabled(trickle_interval)) {
    log_message("Feature: Enabling trickle-ups (Interval: %f)", trickle_interval);
  }
  if (!vm_.install.vbox_version_banner.empty()) {
    log_message("Detected: %s", vm_.install.vbox_version_banner.c_str());
  }
}

std::optional<ENDING> WRAPPER::check_configuration() {
  std::string app_info = std::string(init_data.project_dir) + "/app_info.xml";
  if (file_exists(app_info.c_str())) log_message("Detected: Anonymous Platform Enabled");
  if (init_data.using_sandbox) log_message("Detected: Sandbox Configuration Enabled");
  if (init_data.vbox_window || runtime_.in_standalone_mode()) {
    log_message("Detected: Headless Mode Disabled");
    vm_.headless = false;
  }
  if (init_data.using_sandbox && init_data.vbox_window) {
    return ending(END::CONFLICTING_CONFIGURATION);
  }
  return std::nullopt;
}

std::optional<ENDING> WRAPPER::check_virtualbox_version() {
  const std::string& version = vm_.install.vbox_version;
  for (const char* unusable : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (version.find(unusable) != std::string::npos) return ending(END::OLD_VIRTUALBOX);
  }
  return std::nullopt;
}

std::optional<ENDING> WRAPPER::check_virtualbox_answers() {
  if (vm_.check_system_ready(trigger_message)) return std::nullopt;
  ENDING_FACTS facts;
  facts.has_text = true;
  facts.text = trigger_message;
  return ending(END::VIRTUALBOX_SILENT, facts);
}

std::optional<ENDING> WRAPPER::read_job() {
  int rc = job.parse();
  // --memory_size_mb overrides the job's memory the way --nthreads overrides the client's
  // processor count: a positive value wins, rounded up to whole megabytes. It is applied here,
  // once; from here on the job is only read (choose_processors_and_memory announces it).
  if (rc == 0 && memory_size_override > 0) job.memory_size_mb = std::ceil(memory_size_override);
  vm_.use_job(job);
  if (rc) {
    ENDING_FACTS facts;
    facts.number = rc;
    return ending(END::JOB_FILE_UNREADABLE, facts);
  }
  log_message("Detected: Minimum checkpoint interval (%f seconds)",
              job.minimum_checkpoint_interval);
  return std::nullopt;
}

// A run that finds the outcome of an earlier run finishes that run's ending instead.
std::optional<ENDING> WRAPPER::finish_earlier_outcome() {
  VBOX_OUTCOME earlier;
  if (earlier.read(vm_.names.vm_task_name) != 0) return std::nullopt;
  vm_.names.vm_name = vm_.names.vm_task_name;
  ENDING_FACTS facts;
  facts.number = earlier.status;
  facts.has_text = earlier.notice;
  facts.text = earlier.message;
  facts.notice = earlier.notice;
  facts.remove_vm = earlier.cleanup;
  return ending(END::EARLIER_OUTCOME, facts);
}

void WRAPPER::choose_processors_and_memory() {
  char buf[64];
  if (init_data.ncpus > 1 || nthreads > 1) {
    double n = nthreads != 0 ? nthreads : init_data.ncpus;
    snprintf(buf, sizeof(buf), "%d", whole_number(std::ceil(n), 1));
    vm_.cpu_count_text = buf;
  } else {
    vm_.cpu_count_text = "1";
  }
  // read_job applied the override to the job.
  if (memory_size_override > 0) {
    log_message("Feature: Memory size override (%d MB)", whole_number(job.memory_size_mb));
  }
}

void WRAPPER::restore_checkpoint() {
  checkpoint.parse();
  elapsed_time = checkpoint.elapsed_time;
  current_cpu_time = checkpoint.cpu_time;
  vm_.pf_host_port = checkpoint.webapi_port;
  vm_.remote_desktop_host_port = checkpoint.remote_desktop_port;
  checkpoint_elapsed_time = elapsed_time;
  earlier_runs_cpu_time = current_cpu_time;
  checkpoint_cpu_time = current_cpu_time;
}

std::optional<ENDING> WRAPPER::check_job_time() {
  if (job.job_duration == 0 || !(elapsed_time > job.job_duration)) return std::nullopt;
  vm_.names.vm_name = vm_.names.vm_task_name;  // what an earlier run left of the VM goes
  return ending(END::JOB_TIME_USED);
}

std::optional<ENDING> WRAPPER::launch_vm() {
  // Any time recorded means an earlier run took a snapshot: elapsed time reaches the
  // checkpoint file only with one. The CPU time alone is not enough: it is sampled every ten
  // loop iterations, so a run that quits or exits early records 0 beside its snapshot.
  int rc = vm_.run_vm(elapsed_time > 0 || current_cpu_time > 0);
  if (rc == 0) return std::nullopt;
  if (rc == ERR_VBOX_STOP_REQUESTED) return stop_before_start();
  ENDING launch = launch_ending(rc);
  // An abort that came while the start-up waited out VirtualBox's passing trouble still ends
  // the task: a temporary exit would lose it, and the next run would run the task to its end.
  if (launch.exit == EXIT::TEMPORARY && client_wants_to_stop()) {
    const RUNTIME_STATUS& status = runtime_.status();
    if (start_up_stop_end(status.quit_request != 0, status.no_heartbeat != 0) ==
        END::START_UP_ABORT) {
      vm_.names.vm_name = vm_.names.vm_task_name;  // what was made of the VM goes
      return stop_before_start();
    }
  }
  return launch;
}

bool WRAPPER::client_wants_to_stop() {
  // The runtime reads the client's channels only once a second: what is waiting is read now.
  runtime_.read_client_messages();
  const RUNTIME_STATUS& status = runtime_.status();
  return status.quit_request || status.no_heartbeat || status.abort_request;
}

std::optional<ENDING> WRAPPER::stop_before_start() {
  const RUNTIME_STATUS& status = runtime_.status();
  act_on_client_request();
  return ending(start_up_stop_end(status.quit_request != 0, status.no_heartbeat != 0));
}

WRAPPER::START WRAPPER::bring_vm_online() {
  adopt_snapshot_time();
  resume_progress();
  report_vm_process();
  // From here, with the VM started, a quit, an abort or a lost client ends a waiting query at
  // once, and the loop's first pass acts on it.
  install_interruption_test();
  const double deadline = clock_.deadline_after(300);
  const bool answered = wait_until_online(deadline);
  vm_.lower_vm_priority();
  if (!answered) {
    // Nothing is diagnosed: the loop's first pass acts on the client's request.
    start_watching_vm();
    save_ports_in_checkpoint();
    return START::MONITOR;
  }
  if (ended_by(check_online(deadline))) return START::ENDED;
  start_watching_vm();  // the state just read serves the loop's first pass
  inform_guest();
  save_ports_in_checkpoint();
  runtime_.status().reread_app_info = 1;
  return START::MONITOR;
}

void WRAPPER::resume_progress() {
  // A restart goes on from the progress of the earlier runs: its first report carries that,
  // not 0 until the guest writes again. Taken again once the VM's snapshot may have moved
  // the elapsed time on.
  if (job.job_duration != 0) {
    fraction_done = elapsed_time / job.job_duration;
  } else if (!job.fraction_done_filename.empty()) {
    reports.read_fraction_done(fraction_done);
  }
  if (!(fraction_done >= 0)) fraction_done = 0;
  if (fraction_done > 1) fraction_done = 1;
}

void WRAPPER::report_vm_process() {
  log_message("Reporting VM Process ID to CIRRO.");
  last_result = runtime_.report_status(current_cpu_time, checkpoint_cpu_time, fraction_done,
                                       vm_.polled.vm_pid, bytes_sent, bytes_received);
}

bool WRAPPER::wait_until_online(double deadline) {
  // Up to 300 s for the VM to come online. A VM that VirtualBox reports aborted cannot come
  // online without a new start, so its logs are examined at once instead of at the deadline.
  // One whose log already says that its power-up failed is about to abort, though VirtualBox
  // may still call it running for a moment right after startvm: it does not count as online.
  do {
    // The VM's own log, which says when it runs, usually saves the query.
    if (vm_.confirm_started(false) == ERR_VBM_INTERRUPTED) return false;
    bool power_up_failed = vm_.polled.vm_log.find("Power up failed") != std::string::npos;
    if (vm_.polled.online && !vm_.polled.restoring && !power_up_failed) break;
    if (vm_.polled.crashed) break;
    clock_.sleep(1);
  } while (!(clock_.monotonic() > deadline));
  return true;
}

std::optional<ENDING> WRAPPER::check_online(double deadline) {
  vm_.confirm_started(true);
  if (vm_.polled.online) return std::nullopt;
  ONLINE_FACTS facts;
  facts.vtx_disabled = vm_.log_shows_vtx_disabled();
  facts.vtx_unsupported = vm_.log_shows_vtx_unsupported();
  facts.vtx_in_use = vm_.log_shows_vtx_in_use();
  facts.host_out_of_memory = vm_.log_shows_host_out_of_memory();
  facts.deadline_passed = clock_.deadline_passed(deadline);
  return ending(online_end(facts));
}

void WRAPPER::inform_guest() {
  reports.write_init_data_to_floppy(init_data);
  reports.report_web_application();
  reports.report_remote_desktop();
}

void WRAPPER::save_ports_in_checkpoint() {
  checkpoint.webapi_port = vm_.pf_host_port;
  checkpoint.remote_desktop_port = vm_.remote_desktop_host_port;
  write_checkpoint();
}
