#include "job/vbox_job.h"

#include <cstdio>
#include <cstring>

#include "records/init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text_stream.h"
#include "support/util.h"
#include "support/xml_reader.h"

namespace {

// Rules beyond the TCP port range cannot be meant; expansion stops there.
const int MAX_TCP_PORT = 65535;

// The job file's elements, by kind. Each table names the field an element fills.
struct TEXT_FIELD {
  const char* name;
  std::string VBOX_JOB::*field;
};
const TEXT_FIELD TEXT_FIELDS[] = {
    {"os_name", &VBOX_JOB::os_name},
    {"vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type},
    {"vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model},
    {"fraction_done_filename", &VBOX_JOB::fraction_done_filename},
    {"completion_trigger_file", &VBOX_JOB::completion_trigger_file},
    {"temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file},
};
struct NUMBER_FIELD {
  const char* name;
  double VBOX_JOB::*field;
};
const NUMBER_FIELD NUMBER_FIELDS[] = {
    {"memory_size_mb", &VBOX_JOB::memory_size_mb},
    {"job_duration", &VBOX_JOB::job_duration},
    {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval},
};
struct FLAG_FIELD {
  const char* name;
  bool VBOX_JOB::*field;
};
const FLAG_FIELD FLAG_FIELDS[] = {
    {"enable_dede_dataformat", &VBOX_JOB::enable_dede_dataformat},
    {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
    {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
    {"enable_network", &VBOX_JOB::enable_network},
    {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
    {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
    {"enable_scratch_directory", &VBOX_JOB::enable_scratch_directory},
    {"enable_floppyio", &VBOX_JOB::enable_floppyio},
    {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
    {"enable_vorm", &VBOX_JOB::enable_vorm},
    {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
    {"enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage},
    {"disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints},
};
// The elements read by hand in read_job_element and parse.
const char* const OTHER_ELEMENTS[] = {
    "pf_guest_port",        "pf_host_port", "copy_to_shared", "trickle_trigger_file",
    "intermediate_upload_file", "port_forward",
};
const char* const PORT_FORWARD_ELEMENTS[] = {"is_remote", "host_port", "guest_port", "nports",
                                             nullptr};

// Every element name of the job file, null-terminated, for the warning about unknown ones.
const std::vector<const char*>& job_element_names() {
  static const std::vector<const char*> names = [] {
    std::vector<const char*> v;
    for (const TEXT_FIELD& t : TEXT_FIELDS) v.push_back(t.name);
    for (const NUMBER_FIELD& n : NUMBER_FIELDS) v.push_back(n.name);
    for (const FLAG_FIELD& f : FLAG_FIELDS) v.push_back(f.name);
    for (const char* name : OTHER_ELEMENTS) v.push_back(name);
    v.push_back(nullptr);
    return v;
  }();
  return names;
}

}  // namespace

bool UNKNOWN_ELEMENTS::may_log() {
  if (logged_ > MAX_LOGGED) return false;
  if (++logged_ <= MAX_LOGGED) return true;
  log_message("%s: more than %d unknown elements or stray texts; the rest are not logged",
              where_, MAX_LOGGED);
  return false;
}

void UNKNOWN_ELEMENTS::note(XML_READER& xp) {
  if (!xp.item_is_tag) {
    // The content of an unknown element was announced with it.
    if (open_.empty() && may_log()) log_message("%s: unexpected text %s", where_, xp.tag);
    return;
  }
  if (xp.tag[0] == '/') {
    if (!open_.empty() && open_.back() == xp.tag + 1) {
      open_.pop_back();
    } else if (may_log()) {
      log_message("%s: unexpected text %s", where_, xp.tag);
    }
    return;
  }
  std::string name = xp.tag;
  bool empty_element = !name.empty() && name.back() == '/';
  if (empty_element) name.pop_back();
  const char* nearest = nearest_name(name, known_);
  if (!may_log()) {
  } else if (nearest && name == nearest) {
    // A known element whose value no reader could take (cut, or beyond its size).
    log_message("%s: the value of <%s> cannot be read; the element is skipped", where_,
                name.c_str());
  } else if (nearest) {
    log_message("%s: unknown element <%s> skipped (did you mean <%s>?)", where_, name.c_str(),
                nearest);
  } else {
    log_message("%s: unknown element <%s> skipped", where_, name.c_str());
  }
  // Deep nesting of unknown elements is not followed further; their end tags are then
  // logged as stray text.
  if (!empty_element && open_.size() < 64) open_.push_back(name);
}

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
  UNKNOWN_ELEMENTS unknown("VBOX_PORT_FORWARD::parse()", PORT_FORWARD_ELEMENTS);
  while (!xp.next_item()) {
    if (xp.item_is_tag && xp.tag_is("/port_forward")) {
      if (!host_port) {
        log_message("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_XML_PARSE;
      }
      if (!guest_port) {
        log_message("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_XML_PARSE;
      }
      return 0;
    }
    if (xp.item_is_tag) {
      if (xp.read_bool("is_remote", is_remote)) continue;
      if (xp.read_int("host_port", host_port)) continue;
      if (xp.read_int("guest_port", guest_port)) continue;
      if (xp.read_int("nports", nports)) continue;
    }
    unknown.note(xp);
  }
  return ERR_XML_PARSE;
}

VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_dede_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_vorm = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forwards.clear();
  port_forward_rules_asked = 0;
  minimum_checkpoint_interval = 600;
  // copy_to_shared and trickle_trigger_files are left as they are: they start empty.
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() { return parse("vbox_job.xml"); }

// Appends the rule, or `nports` consecutive rules when it stands for several. Rules past
// MAX_PORT_FORWARD_RULES are counted in `asked` but not stored: a job over the limit is refused
// anyway, and storing them would let a small file take any amount of memory.
static void add_port_forwards(std::vector<VBOX_PORT_FORWARD>& list, long long& asked,
                              const VBOX_PORT_FORWARD& pf) {
  long long count = pf.nports == 0 ? 1 : pf.nports;
  if (count < 0) count = 0;  // a negative count stands for no rule at all
  // The range never holds more than MAX_TCP_PORT ports, and stops at the top of the port
  // range, whatever the start ports are.
  long long top = pf.host_port > pf.guest_port ? pf.host_port : pf.guest_port;
  long long room = top >= MAX_TCP_PORT ? 1 : MAX_TCP_PORT - top + 1;
  if (count > room) count = room;
  if (count > MAX_TCP_PORT) count = MAX_TCP_PORT;
  asked += count;
  VBOX_PORT_FORWARD rule = pf;
  rule.nports = 0;
  for (long long i = 0; i < count && list.size() < static_cast<size_t>(MAX_PORT_FORWARD_RULES);
       ++i) {
    list.push_back(rule);
    ++rule.host_port;
    ++rule.guest_port;
  }
}

// The element readers of the job file; true when one of them took the current element.
static bool read_job_element(XML_READER& xp, VBOX_JOB& job) {
  for (const TEXT_FIELD& t : TEXT_FIELDS) {
    if (xp.read_string(t.name, job.*t.field)) return true;
  }
  for (const NUMBER_FIELD& n : NUMBER_FIELDS) {
    if (xp.read_double(n.name, job.*n.field)) return true;
  }
  for (const FLAG_FIELD& f : FLAG_FIELDS) {
    if (xp.read_bool(f.name, job.*f.field)) return true;
  }
  if (xp.read_int("pf_guest_port", job.pf_guest_port)) return true;
  if (xp.read_int("pf_host_port", job.pf_host_port)) return true;

  std::string s;
  if (xp.read_string("copy_to_shared", s)) {
    job.copy_to_shared.push_back(s);
    return true;
  }
  if (xp.read_string("trickle_trigger_file", s)) {
    job.trickle_trigger_files.push_back(s);
    return true;
  }
  if (xp.read_string("intermediate_upload_file", s)) {
    VBOX_UPLOAD_ENTRY entry;
    entry.file_name = s;
    job.intermediate_upload_files.push_back(entry);
    return true;
  }
  return false;
}

// A duration below 0 (or not a number) would count as used up before the job began.
void VBOX_JOB::drop_duration_out_of_range() {
  if (job_duration >= 0) return;
  log_message("WARNING: vbox_job.xml: job_duration '%f' is not a number of seconds of at least "
              "0; the job has no duration.",
              job_duration);
  job_duration = 0;
}

int VBOX_JOB::parse(const char* logical_name) {
  char path[1024];
  follow_soft_link(logical_name, path, sizeof path);
  FILE* f = open_file(path, "r");
  if (!f) {
    log_message("VBOX_JOB::parse(): can't open job file %s", path);
    return ERR_FOPEN;
  }
  TEXT_STREAM ts;
  ts.init_file(f);
  XML_READER xp(&ts);
  if (!xp.expect_root("vbox_job")) {
    fclose(f);
    return ERR_XML_PARSE;
  }
  UNKNOWN_ELEMENTS unknown("VBOX_JOB::parse()", job_element_names().data());
  while (!xp.next_item()) {
    if (!xp.item_is_tag) {
      unknown.note(xp);
      continue;
    }
    if (xp.tag_is("/vbox_job")) {
      fclose(f);
      drop_duration_out_of_range();
      if (port_forward_rules_asked > MAX_PORT_FORWARD_RULES) {
        log_message(
            "ERROR: vbox_job.xml asks for %lld port-forward rules; at most %d are allowed.",
            port_forward_rules_asked, MAX_PORT_FORWARD_RULES);
        return ERR_XML_PARSE;
      }
      return 0;
    }
    if (read_job_element(xp, *this)) continue;
    if (xp.tag_is("port_forward")) {
      VBOX_PORT_FORWARD pf;
      pf.parse(xp);  // a rule with a missing port is kept all the same
      add_port_forwards(port_forwards, port_forward_rules_asked, pf);
      continue;
    }
    unknown.note(xp);
  }
  fclose(f);
  return ERR_XML_PARSE;
}
