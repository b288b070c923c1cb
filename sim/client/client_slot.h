// The slot a client prepares before it starts a task: the directory, "init_data.xml" and the
// shared segment (System V by key, or the mapped file "cirro_mmap_file").
#pragma once

#include <string>
#include <vector>

#include "records/init_data.h"
#include "sim/client/client_options.h"

struct APP_SEGMENT;

/// The init data the options describe, with `client_pid` as the client's process id.
void init_data_from_options(const CLIENT_OPTIONS& options, int client_pid, INIT_DATA& out);

/// Writes "init_data.xml" into `slot_dir`. 0 or -108.
int write_slot_init_data(const std::string& slot_dir, const INIT_DATA& data);

/// The client's side of the shared segment.
struct CLIENT_SEGMENT {
  APP_SEGMENT* segment = nullptr;
  int shm_key = -1;          // -1: mapped file
  std::string mapped_path;   // the mapped file, when used

  /// Creates and clears the segment. 0 or -144.
  int create(const std::string& slot_dir, int key);
  /// Unmaps (and removes a System V segment). The mapped file is left for inspection.
  void destroy();
};

/// Copies each file into the slot under its base name. 0, or -1 with a message.
int copy_files_into_slot(const std::string& slot_dir, const std::vector<std::string>& files,
                         std::string& error);

/// Creates the slot directory if needed (and its parents). 0 or -1 with a message.
int make_slot_dir(const std::string& slot_dir, std::string& error);
