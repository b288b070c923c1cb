/*
 * Turns the options into what the program finds at start: a directory with its input files, the
 * init data and a cleared shared segment. The session makes the directory first, since everything
 * else except a System V segment is created inside it. Init data is built in memory and written by
 * a separate step, so that the caller can alter single fields and write it again.
 */
#include "sim/client/client_slot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/app_segment.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/util.h"

void init_data_from_options(const CLIENT_OPTIONS& o, int client_pid, INIT_DATA& d) {
  d.clear();
  d.major_version = o.major_version;
  d.minor_version = o.minor_version;
  d.release = o.release;
  copy_string_bounded(d.app_name, o.app_name.c_str(), sizeof d.app_name);
  copy_string_bounded(d.wu_name, o.wu_name.c_str(), sizeof d.wu_name);
  copy_string_bounded(d.result_name, o.result_name.c_str(), sizeof d.result_name);
  copy_string_bounded(d.host_info.p_features, o.p_features.c_str(), sizeof d.host_info.p_features);
  // The host's count is a whole number of at least 1, while the task's share below keeps its
  // fraction: 2.5 gives 2 here and 0.5 gives 1. The upper bound keeps the conversion within int,
  // and NaN fails both comparisons and gives 1.
  d.host_info.p_ncpus = o.ncpus >= 1 && o.ncpus < 1e6 ? (int)o.ncpus : 1;
  d.slot = o.slot;
  d.client_pid = client_pid;
  d.ncpus = o.ncpus;
  d.checkpoint_period = o.checkpoint_period;
  d.shm_key = o.shm_key;
  d.wu_cpu_time = o.wu_cpu_time;
  d.rsc_fpops_bound = o.rsc_fpops_bound;
  // The task covers the whole range of its progress, from 0 to 1.
  d.fraction_done_start = 0;
  d.fraction_done_end = 1;
  d.global_prefs.cpu_usage_limit = o.cpu_usage_limit;
  d.global_prefs.max_bytes_sec_up = o.max_bytes_sec_up;
  d.global_prefs.max_bytes_sec_down = o.max_bytes_sec_down;
  d.global_prefs.daily_xfer_limit_mb = o.daily_xfer_limit_mb;
}

int write_slot_init_data(const std::string& slot_dir, const INIT_DATA& data) {
  std::string path = slot_dir + "/init_data.xml";
  // In the same directory as the target, because rename replaces a file atomically only within one
  // file system.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return ERR_FOPEN;
  write_init_data(f, data);
  // Closing flushes the buffered text, so an error at this point still leaves the earlier
  // init_data.xml in place.
  if (std::fclose(f) != 0) return ERR_FOPEN;
  // Renamed into place so that a program rereading it never sees half a file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return ERR_FOPEN;
  return 0;
}

int CLIENT_SEGMENT::create(const std::string& slot_dir, int key) {
  void* address = nullptr;
  // Remembered because destroy() has to release the segment in the way that matches how it was
  // made.
  shm_key = key;
  int rc;
  if (key == -1) {
    mapped_path = slot_dir + "/cirro_mmap_file";
    rc = create_mapped_file(mapped_path.c_str(), APP_SEGMENT_SIZE, &address);
  } else {
    rc = create_shmem((key_t)key, APP_SEGMENT_SIZE, 0, &address);
  }
  if (rc != 0) return rc;
  // Set only after success, so destroy() after a failed create() does nothing.
  segment = (APP_SEGMENT*)address;
  clear_segment(segment);
  return 0;
}

void CLIENT_SEGMENT::destroy() {
  if (!segment) return;
  if (shm_key == -1) {
    detach_mapped_file(segment, APP_SEGMENT_SIZE);
  } else {
    detach_shmem(segment);
    // A System V segment outlives the processes that used it, so detaching alone would leave it in
    // the system.
    destroy_shmem((key_t)shm_key);
  }
  segment = nullptr;
}

int make_slot_dir(const std::string& slot_dir, std::string& error) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/tmp/s" yields "/tmp" and then, when no slash
    // is left, the whole path.
    pos = slot_dir.find('/', pos + 1);
    partial = slot_dir.substr(0, pos);
    if (partial.empty()) continue;
    // An existing entry is accepted here even if it is a plain file; the check after the loop
    // settles that for the full path.
    if (mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) {
      error = "cannot create " + partial + ": " + std::strerror(errno);
      return -1;
    }
  }
  struct stat st;
  if (stat(slot_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = slot_dir + " is not a directory";
    return -1;
  }
  return 0;
}

int copy_files_into_slot(const std::string& slot_dir, const std::vector<std::string>& files,
                         std::string& error) {
  for (const std::string& file : files) {
    size_t slash = file.find_last_of('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // A path ending in a slash has no base name.
    if (base.empty()) {
      error = "not a file name: " + file;
      return -1;
    }
    int rc = copy_file(file.c_str(), (slot_dir + "/" + base).c_str());
    if (rc != 0) {
      error = "cannot copy " + file + " into the slot: " + std::to_string(rc);
      // Stops at the first failure; files copied before it stay in the slot.
      return -1;
    }
  }
  return 0;
}
