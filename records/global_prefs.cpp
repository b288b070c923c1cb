/*
 * Keeps a host's preferences and converts them from and to XML. A full read starts by resetting
 * the object, while an override read starts from the values already there, so elements it lacks
 * leave the earlier settings alone; both then run the same loop. That loop deals with venue
 * sections itself and hands other elements to a per-element parser, which corrects some
 * out-of-range numbers and passes day sections to a reader of their own. Limits given as
 * percentages in the XML are held as fractions for RAM and VM memory, so reading divides by 100
 * and writing multiplies by 100.
 */
#include "records/global_prefs.h"

#include <cstring>

#include "records/xml_fields.h"
#include "support/errors.h"
#include "support/util.h"

void TIME_WINDOW::clear() {
  start_hour = end_hour = 0;
  for (TIME_SPAN& d : week) {
    d.present = false;
    d.start_hour = d.end_hour = 0;
  }
}

// Stores nothing when the day is outside 0 to 6, the bounds of `week`, or when both hours are
// equal; the day then keeps whatever it held. A span of 22 to 6 is accepted, since only equality
// is tested.
void TIME_WINDOW::set_day(int day, double start, double end) {
  if (day < 0 || day > 6 || start == end) return;
  week[day].present = true;
  week[day].start_hour = start;
  week[day].end_hour = end;
}

// Leaves source_project, source_scheduler, mod_time and host_specific untouched. parse_override
// relies on this when it starts a matching venue: the preferences start afresh, but where they
// came from and when they changed survive.
void GLOBAL_PREFS::set_defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_window.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  net_window.clear();
  network_wifi_only = false;
  ram_busy_limit_fraction = 0.5;
  ram_idle_limit_fraction = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_limit_fraction = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
  override_file_present = false;
}

void GLOBAL_PREFS::reset() {
  set_defaults();
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  mod_time = 0;
  host_specific = false;
}

// Must run after set_defaults, because it replaces some of those defaults with the values that
// hold when a flag's element is absent. For example run_if_user_active goes from true to false,
// and network_wifi_only from false to true. run_gpu_if_user_active is not set here; it is already
// false from set_defaults.
void GLOBAL_PREFS::reset_flags() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

// The two resets make the result independent of the object's former contents. A caller that wants
// to layer a second document over the current values must call parse_override directly, as this
// would wipe them.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue, bool& found_venue, double now) {
  reset();
  reset_flags();
  return parse_override(xp, host_venue, found_venue, now);
}

static double not_negative(double x) { return x < 0 ? 0 : x; }

// One preference element; every tag that is not a preference is skipped whole. The clamps
// keep out-of-range values from reaching the scheduler and the VM limits.
static void parse_pref(GLOBAL_PREFS& p, XML_READER& xp, double now) {
  // `x` and `n` take values that must be converted or checked before they reach the object, so
  // that a rejected number leaves the previous setting in place.
  double x = 0;
  int n = 0;
  if (read_text(xp, "source_project", p.source_project, sizeof(p.source_project))) return;
  if (read_text(xp, "source_scheduler", p.source_scheduler, sizeof(p.source_scheduler))) return;
  if (xp.read_double("mod_time", p.mod_time)) {
    // A stamp later than the caller's clock is cut to `now`, so mod_time never lies in the future
    // relative to that clock.
    if (p.mod_time > now) p.mod_time = now;
    return;
  }
  if (xp.read_double("battery_charge_min_pct", p.battery_charge_min_pct)) return;
  if (xp.read_double("battery_max_temperature", p.battery_max_temperature)) return;
  if (read_flag(xp, "run_on_batteries", p.run_on_batteries)) return;
  if (read_flag(xp, "run_if_user_active", p.run_if_user_active)) return;
  if (read_flag(xp, "run_gpu_if_user_active", p.run_gpu_if_user_active)) return;
  if (xp.read_double("idle_time_to_run", p.idle_time_to_run)) return;
  if (xp.read_double("suspend_if_no_recent_input", p.suspend_if_no_recent_input)) return;
  if (xp.read_double("suspend_cpu_usage", p.suspend_cpu_usage)) return;
  // These four apply to the window as a whole. The same tag names inside "day_prefs" are consumed
  // by parse_day and so do not overwrite them.
  if (xp.read_double("start_hour", p.cpu_window.start_hour)) return;
  if (xp.read_double("end_hour", p.cpu_window.end_hour)) return;
  if (xp.read_double("net_start_hour", p.net_window.start_hour)) return;
  if (xp.read_double("net_end_hour", p.net_window.end_hour)) return;
  if (xp.tag_is("day_prefs")) {
    p.parse_day(xp);
    return;
  }
  if (read_flag(xp, "leave_apps_in_memory", p.leave_apps_in_memory)) return;
  if (read_flag(xp, "confirm_before_connecting", p.confirm_before_connecting)) return;
  if (read_flag(xp, "hangup_if_dialed", p.hangup_if_dialed)) return;
  if (read_flag(xp, "dont_verify_images", p.dont_verify_images)) return;
  if (xp.read_double("work_buf_min_days", p.work_buf_min_days)) {
    p.work_buf_min_days = not_negative(p.work_buf_min_days);
    return;
  }
  if (xp.read_double("work_buf_additional_days", p.work_buf_additional_days)) {
    p.work_buf_additional_days = not_negative(p.work_buf_additional_days);
    return;
  }
  if (xp.read_double("max_ncpus_pct", p.max_ncpus_pct)) {
    p.max_ncpus_pct = not_negative(p.max_ncpus_pct);
    // Together with the line above this keeps the value within 0 to 100: -5 becomes 0 and 150
    // becomes 100.
    if (p.max_ncpus_pct > 100) p.max_ncpus_pct = 100;
    return;
  }
  if (xp.read_int("max_cpus", p.max_cpus)) {
    if (p.max_cpus < 0) p.max_cpus = 0;
    return;
  }
  if (xp.read_double("disk_interval", p.disk_interval)) {
    p.disk_interval = not_negative(p.disk_interval);
    return;
  }
  if (xp.read_double("cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes)) {
    // Zero, negative and tiny periods are replaced by the default of 60 minutes instead of being
    // clamped to the nearest limit, so the stored period is not zero.
    if (p.cpu_scheduling_period_minutes < 0.0001) p.cpu_scheduling_period_minutes = 60;
    return;
  }
  if (xp.read_double("disk_max_used_gb", p.disk_max_used_gb)) return;
  if (xp.read_double("disk_max_used_pct", p.disk_max_used_pct)) return;
  if (xp.read_double("disk_min_free_gb", p.disk_min_free_gb)) return;
  if (xp.read_double("vm_max_used_pct", x)) {
    // 75 is stored as 0.75. Unlike the two RAM limits below, 0 has no special meaning here and
    // stays 0.
    p.vm_limit_fraction = x / 100;
    return;
  }
  if (xp.read_double("ram_max_used_busy_pct", x)) {
    // A percentage of 0 is read as no restriction: it becomes 100 and is stored as 1.0, while 50
    // gives 0.5.
    p.ram_busy_limit_fraction = (x == 0 ? 100 : x) / 100;
    return;
  }
  if (xp.read_double("ram_max_used_idle_pct", x)) {
    p.ram_idle_limit_fraction = (x == 0 ? 100 : x) / 100;
    return;
  }
  if (xp.read_double("max_bytes_sec_up", p.max_bytes_sec_up)) {
    p.max_bytes_sec_up = not_negative(p.max_bytes_sec_up);
    return;
  }
  if (xp.read_double("max_bytes_sec_down", p.max_bytes_sec_down)) {
    p.max_bytes_sec_down = not_negative(p.max_bytes_sec_down);
    return;
  }
  if (xp.read_double("cpu_usage_limit", x)) {
    // Out-of-range values are ignored, not clamped: with 100 in force, an element of 0 or 150
    // leaves 100.
    if (x > 0 && x <= 100) p.cpu_usage_limit = x;
    return;
  }
  if (xp.read_double("daily_xfer_limit_mb", x)) {
    if (x >= 0) p.daily_xfer_limit_mb = x;
    return;
  }
  if (xp.read_int("daily_xfer_period_days", n)) {
    if (n >= 0) p.daily_xfer_period_days = n;
    return;
  }
  if (read_flag(xp, "network_wifi_only", p.network_wifi_only)) return;
  if (read_flag(xp, "host_specific", p.host_specific)) return;
  // The name is copied first because xp.tag is the reader's own buffer and changes as the reader
  // moves on, while the skip needs the name to find the matching end.
  char tag[sizeof(xp.tag)];
  copy_string_bounded(tag, xp.tag, sizeof(tag));
  xp.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
}

// Returns 0 at the end tag or at the end of the matching venue, and ERR_XML_PARSE when input runs
// out first. On that error the values read so far remain in the object, and found_venue may
// already be true.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                 double now) {
  char attrs[256];
  bool in_venue = false;
  bool in_matching_venue = false;
  found_venue = false;
  if (host_venue == nullptr) host_venue = "";
  while (!xp.next_item(attrs, sizeof(attrs))) {
    if (!xp.item_is_tag) continue;
    // Skipping the opening tag lets the caller start either before it or just after it.
    if (xp.tag_is("global_preferences")) continue;
    if (xp.tag_is("/global_preferences")) return 0;
    if (in_venue) {
      if (xp.tag_is("/venue")) {
        // The matching venue settles the result, so reading stops here. General elements after it
        // are not applied, and the rest of the document is left unread in `xp`.
        if (in_matching_venue) return 0;
        in_venue = false;
        continue;
      }
      // Contents of another host's venue are stepped over item by item until "/venue", so none of
      // them reach parse_pref.
      if (!in_matching_venue) continue;
    } else if (strstr(xp.tag, "venue")) {
      char venue_name[256];
      attribute_value(attrs, "name", venue_name, sizeof(venue_name));
      in_venue = true;
      in_matching_venue = !strcmp(venue_name, host_venue);
      if (in_matching_venue) {
        // A venue replaces the general preferences read before it instead of adding to them. If
        // the general part set max_cpus to 4 and the venue does not name it, the result is 0.
        set_defaults();
        reset_flags();
        found_venue = true;
      }
      continue;
    }
    parse_pref(*this, xp, now);
  }
  return ERR_XML_PARSE;
}

// Values are gathered in locals and applied only at "/day_prefs", since day_of_week may come after
// the hours. A missing or out-of-range day gives ERR_XML_PARSE with both windows unchanged.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
  int day = -1;
  double start = 0, end = 0, net_start = 0, net_end = 0;
  bool have_cpu = false, have_net = false;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/day_prefs")) {
      if (day < 0 || day > 6) return ERR_XML_PARSE;
      if (have_cpu) cpu_window.set_day(day, start, end);
      if (have_net) net_window.set_day(day, net_start, net_end);
      return 0;
    }
    if (xp.read_int("day_of_week", day)) continue;
    if (xp.read_double("start_hour", start)) {
      // Either hour alone is enough to mark the span as given; the other stays 0, so a lone
      // start_hour of 8 is stored as 8 to 0.
      have_cpu = true;
      continue;
    }
    if (xp.read_double("end_hour", end)) {
      have_cpu = true;
      continue;
    }
    if (xp.read_double("net_start_hour", net_start)) {
      have_net = true;
      continue;
    }
    if (xp.read_double("net_end_hour", net_end)) {
      have_net = true;
      continue;
    }
    char tag[sizeof(xp.tag)];
    copy_string_bounded(tag, xp.tag, sizeof(tag));
    xp.skip_element(tag, true, "GLOBAL_PREFS::parse_day");
  }
  return ERR_XML_PARSE;
}

// Flags are written as 0 or 1 and the three memory fractions as percentages, 0.75 as 75, which is
// the form parse_pref reads. The format string and the argument list must be kept in the same
// order.
int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
  out.printf(
      "<global_preferences>\n"
      "   <source_project>%s</source_project>\n"
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <start_hour>%f</start_hour>\n"
      "   <end_hour>%f</end_hour>\n"
      "   <net_start_hour>%f</net_start_hour>\n"
      "   <net_end_hour>%f</net_end_hour>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <override_file_present>%d</override_file_present>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n",
      source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
      run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
      suspend_if_no_recent_input, suspend_cpu_usage, cpu_window.start_hour,
      cpu_window.end_hour, net_window.start_hour, net_window.end_hour,
      leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0,
      hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0, work_buf_min_days,
      work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes, disk_interval,
      disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_limit_fraction * 100,
      ram_busy_limit_fraction * 100, ram_idle_limit_fraction * 100, idle_time_to_run,
      max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb,
      daily_xfer_period_days, override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
  // Zero is expressed by leaving the element out. parse reads that back as 0 through its reset,
  // whereas parse_override would keep the max_cpus already in the object.
  if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
  for (int day = 0; day < 7; day++) {
    const TIME_SPAN& cpu = cpu_window.week[day];
    const TIME_SPAN& net = net_window.week[day];
    // Days without a span of their own are omitted; when only one window has a span, only its pair
    // of hours is written, so reading it back leaves the other window's day alone.
    if (!cpu.present && !net.present) continue;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
      out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                 cpu.start_hour, cpu.end_hour);
    }
    if (net.present) {
      out.printf(
          "      <net_start_hour>%.02f</net_start_hour>\n"
          "      <net_end_hour>%.02f</net_end_hour>\n",
          net.start_hour, net.end_hour);
    }
    out.printf("   </day_prefs>\n");
  }
  out.printf("</global_preferences>\n");
  return 0;
}
