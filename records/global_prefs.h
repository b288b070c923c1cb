// The volunteer's global preferences: the "global_preferences" element of init_data.xml,
// optionally with "venue" elements that hold alternative sets. keldrun acts on
// cpu_usage_limit and the two bandwidth limits; the rest is carried with the init data.
#pragma once

#include "support/xml_reader.h"

/// One weekday's override of a time window.
struct TIME_SPAN {
  bool present;
  double start_hour;
  double end_hour;
};

/// A daily time window with optional per-weekday overrides (index = day_of_week, 0 to 6).
struct TIME_WINDOW {
  double start_hour;
  double end_hour;
  TIME_SPAN week[7];

  TIME_WINDOW() { clear(); }
  /// Hours 0, no overrides.
  void clear();
  /// Sets the override of `day` (0..6) unless the two hours are equal.
  void set_day(int day, double start, double end);
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  TIME_WINDOW cpu_window;
  double cpu_usage_limit;
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_cpus;
  double max_ncpus_pct;
  TIME_WINDOW net_window;
  bool network_wifi_only;
  double ram_busy_limit_fraction;  // element ram_max_used_busy_pct (percent)
  double ram_idle_limit_fraction;  // element ram_max_used_idle_pct (percent)
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_limit_fraction;  // element vm_max_used_pct (percent)
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;
  bool override_file_present;  // written only

  GLOBAL_PREFS() { reset(); }
  /// Every preference to its default; the time windows cleared. mod_time, the two source
  /// names and host_specific are left alone.
  void set_defaults();
  /// set_defaults, then mod_time 0, source names empty, host_specific false.
  void reset();
  /// The flags a parse starts from: the five yes/no preferences false, network_wifi_only true.
  void reset_flags();
  /// reset, reset_flags, parse_override.
  int parse(XML_READER& xp, const char* host_venue, bool& found_venue, double now);
  /// Reads preferences over the current values up to "/global_preferences" (or the end of
  /// the venue that matches `host_venue`, which is applied from the defaults; other venues
  /// are ignored). Out-of-range values are clamped or ignored, a mod_time after `now`
  /// (wall-clock seconds) becomes `now`. 0, or ERR_XML_PARSE at the end of input.
  int parse_override(XML_READER& xp, const char* host_venue, bool& found_venue, double now);
  /// One "day_prefs" element (the current tag). 0; ERR_XML_PARSE at the end of input or when the
  /// day is missing or not 0..6 (nothing is set then).
  int parse_day(XML_READER& xp);
  int write(TEXT_STREAM& out) const;
};
