/*
 * Holds what VM code shares: running VBoxManage, watching the VM's log and a few queries about
 * paths and versions. Commands go through one wrapper that adds the environment's runner and clock
 * and this object's options, so the deadlines and the lock wait set here apply to each of them.
 * After follow_vm_log, refresh_vm_log takes in just the news; once the follower stops, it reads
 * the log's tail again at each call.
 */
#include "vm/vbox_base.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "floppy/floppyio.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"

bool operator<(const VM_LOG_TIMESTAMP& a, const VM_LOG_TIMESTAMP& b) {
  if (a.hours != b.hours) return a.hours < b.hours;
  if (a.minutes != b.minutes) return a.minutes < b.minutes;
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.fraction < b.fraction;
}

bool operator==(const VM_LOG_TIMESTAMP& a, const VM_LOG_TIMESTAMP& b) {
  return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds &&
         a.fraction == b.fraction;
}

VBOX_BASE::VBOX_BASE(ENV& env, const INIT_DATA& init_data)
    : env_(env),
      init_data_(init_data) {
  options_.deadlines = vbm_deadlines_from_environment();
}

VBOX_BASE::~VBOX_BASE() {
  delete floppy;
  floppy = nullptr;
}

int VBOX_BASE::vbm_popen(const VBM_COMMAND& command, VBM_OUTPUT& output, const char* item,
                         VBM_POLICY policy) {
  // Counts calls, not runs: the retries inside the free function are not added. The leading :: is
  // needed to reach that function, as the plain name finds the members.
  ++vbm_commands_run;
  return ::vbm_popen(env_.runner(), env_.clock(), options_, command, output, item, policy);
}

int VBOX_BASE::vbm_popen(const VBM_COMMAND& command, std::string& output, const char* item,
                         VBM_POLICY policy) {
  VBM_OUTPUT full;
  int rc = vbm_popen(command, full, item, policy);
  // Standard output is copied on failure too; the error text and the notes are dropped.
  output = full.out;
  return rc;
}

void VBOX_BASE::expect_session_release(double seconds) {
  double until = env_.clock().deadline_after(seconds);
  // The wait is only ever extended: asking for 60 s right after 180 s leaves the later time in
  // place.
  if (until > options_.lock_wait_until) options_.lock_wait_until = until;
}

namespace {

// The execution log's tail that `vm_log` keeps: the last whole lines within this many bytes.
constexpr size_t VM_LOG_TAIL = 8192;

// Cutting by bytes can split a line, so everything up to the first line break left is dropped too.
// A tail without a line break becomes empty.
void keep_tail(std::string& tail, const std::string& lines) {
  tail += lines;
  if (tail.size() <= VM_LOG_TAIL) return;
  tail.erase(0, tail.size() - VM_LOG_TAIL);
  size_t first_line_end = tail.find('\n');
  tail.erase(0, first_line_end == std::string::npos ? tail.size() : first_line_end + 1);
}

}  // namespace

void VBOX_BASE::refresh_vm_log() {
  if (vm_log_follower.following()) {
    VM_LOG_FOLLOWER::NEWS news = vm_log_follower.read();
    if (news.state_changed) polled.log_state_changed = true;
    if (!news.last_state.empty()) polled.log_vm_state = news.last_state;
    keep_tail(polled.vm_log, news.lines);
    relay_guest_log_lines(news.lines);
    // The read itself may end the following, and then control goes on to the full read below.
    if (vm_log_follower.following()) return;
    // From now on the tail is read again at each look, as for a log that is not followed.
    polled.log_state_changed = true;
  }
  read_vm_log(polled.vm_log, true, VM_LOG_TAIL);
  report_guest_log_entries();
}

void VBOX_BASE::follow_vm_log() {
  vm_log_follower.start(names.vm_task_name + "/Logs/VBox.log");
  polled.vm_log.clear();
  polled.log_vm_state.clear();
}

bool VBOX_BASE::slot_dir_path(std::string& path) {
  // As long as the system allows: the buffer grows until the path fits.
  std::string buffer(4096, '\0');
  while (getcwd(&buffer[0], buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      path.clear();
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
  path = buffer.c_str();
  return !path.empty();
}

bool VBOX_BASE::has_machine_configuration() {
  std::string slot;
  slot_dir_path(slot);
  std::string path = slot + "/" + names.vm_task_name + "/" + names.vm_task_name + ".vbox";
  return file_exists(path.c_str());
}

// Compares numbers, not text, so 7.0.10 is newer than 7.0.9. An equal version or one that cannot
// be parsed gives false.
bool VBOX_BASE::is_virtualbox_newer_than(int major, int minor, int patch) {
  int have_major = 0, have_minor = 0, have_patch = 0;
  if (std::sscanf(install.vbox_version.c_str(), "%d.%d.%d", &have_major, &have_minor,
                  &have_patch) != 3)
    return false;
  if (have_major != major) return have_major > major;
  if (have_minor != minor) return have_minor > minor;
  return have_patch > patch;
}

int VBOX_BASE::write_floppy(std::string& data) {
  // 1 means there is no floppy channel to use; 0 only says that the data was handed to it.
  if (!job().enable_floppyio || !floppy) return 1;
  floppy->send(data);
  return 0;
}

int VBOX_BASE::read_floppy(std::string& data) {
  if (!job().enable_floppyio || !floppy) return 1;
  floppy->receive(data);
  return 0;
}

int VBOX_BASE::launch_service_process() { return ERR_EXEC; }

// The VM is always started through VBoxManage; starting its process directly is not
// supported on this platform.
int VBOX_BASE::launch_vm_process() { return ERR_EXEC; }
