// What a task carries from one run to the next besides the VM and its snapshots: elapsed and
// CPU time so far and the two host ports of the guest's services. Kept in
// "vbox_checkpoint.xml" in the slot directory; the ports are also announced once per slot
// directory in "vbox_webapi.xml" and "vbox_remote_desktop.xml".
#pragma once

#include <cstdio>

struct VBOX_CHECKPOINT {
  double elapsed_time;
  double cpu_time;
  int webapi_port;
  int remote_desktop_port;

  VBOX_CHECKPOINT() { clear(); }
  ~VBOX_CHECKPOINT() { clear(); }
  void clear();
  /// Stores the two times and writes the files; returns write()'s result.
  int update(double elapsed_time, double cpu_time);
  /// Rewrites "vbox_checkpoint.xml" crash-safe (a temporary file synced and renamed over it,
  /// so a crash leaves the old or the new file, never a cut one), and writes the two port files
  /// when they do not exist yet. 0; a negative code when the checkpoint file could not be
  /// replaced (the old one is then left intact).
  int write();
  /// Reads "vbox_checkpoint.xml": 0; ERR_FOPEN when it cannot be opened (record unchanged);
  /// ERR_XML_PARSE when the root is wrong or the input ends early (values read so far are kept;
  /// logged). A time that is not a finite number of at least 0, or a port outside 0 .. 65535, is
  /// logged and replaced by 0, the first run's value.
  int parse();

 private:
  int read_checkpoint(FILE* f);
  void drop_values_out_of_range();
};
