#include "runtime/runtime.h"

#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "records/init_data.h"
#include "runtime/app_segment.h"
#include "runtime/exit_statuses.h"
#include "runtime/finish.h"
#include "runtime/runtime_state.h"
#include "runtime/ticker.h"
#include "runtime/stop_signals.h"
#include "runtime/trickle.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/errors.h"
#include "support/files.h"

const char* cirro_api_version = "API_VERSION_7.7.0";

namespace {

constexpr const char* kInitDataFile = "init_data.xml";
constexpr const char* kLockFile = "cirro_lockfile";
constexpr const char* kMappedFile = "cirro_mmap_file";
// A second instance in the slot waits this long for the first one to go away.
constexpr int kLockRetrySeconds = 35;
constexpr int kHeartbeatTicks = 300;

// A segment or mapped file shorter than the eight channels would fault on the first message
// sent or read beyond its end; it is refused like a missing one.
int attach_runtime_segment() {
  void* address = nullptr;
  int shm_key = runtime_init_data().shm_key;
  if (shm_key != -1) {
    int rc = attach_shmem(static_cast<key_t>(shm_key), &address);
    if (rc) return rc;
    struct shmid_ds ds;
    int id = shmget(static_cast<key_t>(shm_key), 0, 0);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) < 0 ||
        ds.shm_segsz < static_cast<size_t>(APP_SEGMENT_SIZE)) {
      detach_shmem(address);
      return ERR_SHMGET;
    }
  } else {
    struct stat st;
    if (stat(kMappedFile, &st) == 0 && st.st_size < static_cast<off_t>(APP_SEGMENT_SIZE)) {
      return ERR_SHMGET;
    }
    int rc = attach_mapped_file(kMappedFile, &address);
    if (rc) return rc;
  }
  runtime_state.segment = static_cast<APP_SEGMENT*>(address);
  return 0;
}

// A slot that cannot be written: the lock file cannot even be opened (no write permission, a
// read-only file system). That is no busy lock to wait for and no task that could run; it is
// said on standard error (the log file in the slot could not be opened either) and the
// process ends with STATUS_RUN_FAILED, never with the 0 of success.
[[noreturn]] void exit_unwritable_slot(int open_errno) {
  char buf[256];
  fprintf(stderr, "%s Can't open lockfile %s (%s) - the slot directory cannot be written; exiting\n",
          log_prefix(buf, sizeof buf), kLockFile, strerror(open_errno));
  exit_runtime(STATUS_RUN_FAILED);
}

void lock_slot_or_exit() {
  char buf[256];
  int rc = lock_runtime_slot();
  if (rc == 0) return;
  if (rc == ERR_OPEN) exit_unwritable_slot(errno);
  fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", log_prefix(buf, sizeof buf),
          rc, kLockRetrySeconds);
  runtime_clock().sleep(kLockRetrySeconds);
  rc = lock_runtime_slot();
  if (rc == 0) return;
  if (rc == ERR_OPEN) exit_unwritable_slot(errno);
  // The slot is another instance's: its marker files are that instance's to write. A marker
  // written from here would be read as the running task's ending, so none is; the process
  // ends with 0 (nothing failed, the client may start it again) and only these lines.
  fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", log_prefix(buf, sizeof buf), rc);
  fprintf(stderr, "%s Another instance holds the slot; nothing of it was changed\n",
          log_prefix(buf, sizeof buf));
  exit_runtime(0);
}

int start_interval_timer() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_worker_tick;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, nullptr)) {
    perror("cirro start_timer_thread() sigaction");
    return -1;
  }
  struct itimerval value;
  value.it_value.tv_sec = 0;
  value.it_value.tv_usec = 100000;
  value.it_interval = value.it_value;
  if (setitimer(ITIMER_REAL, &value, nullptr)) {
    perror("cirro start_timer_thread() setitimer");
    return -1;
  }
  runtime_state.cpu_sampled_by_tick = true;
  return 0;
}

// Steps 2-6 of the start-up, after the forked-worker decision. The interval timer is needed
// only when the runtime acts on control messages itself (it holds or ends the application's
// thread in the tick handler); an application that acts on them, like keldrun, is not woken
// ten times a second for nothing, and its CPU time is read when asked.
int init_runtime_in_process(const RUNTIME_OPTIONS& options, ENV& env) {
  int rc = prepare_runtime(options, env);
  if (rc) return rc;
  // The process that takes the client's quit takes SIGTERM and SIGINT as one.
  if (options.accept_control && cirro_watch_stop_signals()) return ERR_SIGNAL_OP;
  rc = start_timer_thread();
  if (rc) return rc;
  return options.act_on_control ? start_interval_timer() : 0;
}

// The supervisor's side of the forked-worker mode: relays the client's control messages to
// the worker as signals and finishes with the worker's exit status. Never returns.
[[noreturn]] void supervise_worker(pid_t child) {
  char message[MSG_CHANNEL_RECEIVE_SIZE];
  for (;;) {
    runtime_clock().sleep(0.1);
    int tick = runtime_state.tick_count.add(1);
    APP_SEGMENT* seg = runtime_state.segment;
    if (seg) {
      read_heartbeat_channel();
      if (seg->control_in.receive(message)) {
        if (strstr(message, "<suspend/>")) {
          kill(child, SIGSTOP);
        } else if (strstr(message, "<resume/>")) {
          kill(child, SIGCONT);
        } else if (strstr(message, "<quit/>")) {
          kill(child, SIGKILL);
          _exit(0);
        } else if (strstr(message, "<abort/>")) {
          kill(child, SIGKILL);
          _exit(STATUS_ABORTED);
        }
      }
      if (client_is_dead()) {
        kill(child, SIGKILL);
        _exit(0);
      }
    }
    if (tick % 10 == 0) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        // A worker killed by a signal finishes as a shell would report it.
        int code = WIFEXITED(status) ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 1;
        cirro_finish(code);
      }
    }
  }
}

int init_forked_worker(const RUNTIME_OPTIONS& options, ENV& env) {
  pid_t child = env.runner().fork_process();
  if (child < 0) {
    char buf[256];
    fprintf(stderr, "%s fork() failed in cirro_init_runtime\n", log_prefix(buf, sizeof buf));
    return ERR_FORK;
  }
  if (child == 0) {
    RUNTIME_OPTIONS worker = options;
    worker.owns_slot = 0;
    worker.watch_client = 0;
    worker.accept_control = 0;
    worker.fork_worker = 0;
    worker.control_descendants = 0;
    return init_runtime_in_process(worker, env);
  }
  RUNTIME_OPTIONS supervisor = options;
  supervisor.auto_status = 0;
  int rc = prepare_runtime(supervisor, env);
  if (rc) {
    kill(child, SIGKILL);
    return rc;
  }
  supervise_worker(child);
}

}  // namespace

int load_init_data() {
  char buf[256];
  INIT_DATA& data = runtime_init_data();
  free(data.project_preferences);
  data.project_preferences = nullptr;
  data.clear();
  data.checkpoint_period = 300.0;
  FILE* f = file_exists(kInitDataFile) ? open_file(kInitDataFile, "r") : nullptr;
  if (!f) {
    refresh_timer_copies();
    fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
            log_prefix(buf, sizeof buf));
    return ERR_FOPEN;
  }
  int rc = parse_init_data_file(f, data, runtime_clock().now());
  fclose(f);
  refresh_timer_copies();
  if (rc) {
    fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
            log_prefix(buf, sizeof buf));
    return rc;
  }
  return 0;
}

int cirro_copy_init_data(INIT_DATA& out) {
  out = runtime_init_data();
  return 0;
}

int cirro_in_standalone_mode() { return runtime_state.standalone ? 1 : 0; }

int prepare_runtime(const RUNTIME_OPTIONS& options, ENV& env) {
  char buf[256];
  runtime_state.options = options;
  runtime_state.clock = &env.clock();
  runtime_state.runner = &env.runner();
  if (!diagnostics_is_set_up()) {
    int rc = cirro_setup_diagnostics(CIRRO_DIAG_DEFAULTS);
    if (rc) return rc;
  }
  cirro_status.no_heartbeat = 0;
  cirro_status.suspended = 0;
  cirro_status.quit_request = 0;
  cirro_status.abort_request = 0;

  if (options.owns_slot) lock_slot_or_exit();

  if (load_init_data()) {
    runtime_state.standalone = true;
  } else if (runtime_state.standalone) {
    fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
            log_prefix(buf, sizeof buf));
  } else if (attach_runtime_segment()) {
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            log_prefix(buf, sizeof buf), -1);
    runtime_state.standalone = true;
  }

  const INIT_DATA& data = runtime_init_data();
  runtime_state.initial_cpu_time = data.wu_cpu_time;
  runtime_state.fraction_done = -1.0;
  runtime_state.seconds_to_checkpoint =
      checkpoint_interval(data.checkpoint_period, runtime_state.min_checkpoint_interval);
  runtime_state.current_cpu_time = data.wu_cpu_time;
  runtime_state.checkpoint_cpu_time = data.wu_cpu_time;

  if (runtime_state.standalone) runtime_state.options.watch_client = 0;
  runtime_state.heartbeat_deadline = runtime_state.tick_count + kHeartbeatTicks;
  return 0;
}

int cirro_init_runtime(const RUNTIME_OPTIONS& options, ENV& env) {
  if (options.fork_worker) return init_forked_worker(options, env);
  return init_runtime_in_process(options, env);
}

int cirro_init_default() {
  if (!diagnostics_is_set_up()) {
    int rc = cirro_setup_diagnostics(CIRRO_DIAG_DEFAULTS);
    if (rc) return rc;
  }
  return cirro_init_runtime(default_runtime_options(), default_runtime_env());
}

int cirro_init_forked() { return cirro_init_runtime(forked_runtime_options(), default_runtime_env()); }

