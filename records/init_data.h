// The task's init data: the record the client writes as "init_data.xml" in the slot
// directory (who runs the task, which project and task it is, how to reach the client, the
// resource bounds, timing, the GPU assigned, and the nested host, proxy and preference
// records), its reader and writer, and the "<soft_link>" files with which the slot directory
// refers to files elsewhere.
//
// Text fields are fixed-capacity, NUL-terminated buffers; every copy into them is bounded.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The project's preferences element as text (from "<project_preferences>" to
  // "</project_preferences>" with a line feed), owned by the record; null when none.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char cirro_dir[4096];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];  // secret
  int slot;
  int client_pid;  // 0: not given
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_prefs;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;  // 0 when parsed
  double fraction_done_end;    // 1 when parsed
  char gpu_type[64];
  int gpu_device_num;        // -1: none
  int gpu_opencl_dev_index;  // -1: none
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  std::vector<std::string> app_files;  // written as "app_file", never read
  double checkpoint_period;
  int shm_key;  // -1: use the mapped file
  double wu_cpu_time;

  INIT_DATA();
  INIT_DATA(const INIT_DATA& other);
  INIT_DATA& operator=(const INIT_DATA& other);
  ~INIT_DATA();

  /// Every field to its default and the nested records reset. Neither frees
  /// project_preferences (it is set to null: free it first) nor touches app_files.
  void clear();
};

/// Reads the record from an open file. 0; ERR_XML_PARSE when the root is not "app_init_data" or the
/// file ends before "/app_init_data" (fields read so far stay set); or the error of the
/// preferences parser or of copying project_preferences. `now` (wall-clock seconds) stamps
/// its messages and bounds the preferences' mod_time.
int parse_init_data_file(FILE* f, INIT_DATA& data, double now);

/// Writes the record to an open file, one element per line. Always 0.
int write_init_data(FILE* f, const INIT_DATA& data);

/// Resolves a logical file name: when `name` is a regular file whose first line holds
/// "<soft_link>target</soft_link>", `out` is the target; otherwise (a symbolic link, a file that
/// cannot be read, no soft link) `out` is `name` itself. ERR_NULL_POINTER for a null name, else 0.
int follow_soft_link(const char* name, std::string& out);
/// The same into a caller buffer of `len` bytes (the result is cut to len - 1 bytes).
int follow_soft_link(const char* name, char* out, int len);

/// When the file at `path` is a soft link to "../../<project_subdir>/<rest>", returns
/// <rest>; otherwise an empty string.
std::string soft_link_project_file(const char* project_subdir, const char* path);

/// "projects/<escaped reference>" into `out` (capacity `len`, cut to fit).
void project_dir_path(const char* project_url, char* out, int len);
