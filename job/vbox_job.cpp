#include "job/vbox_job.h"

#include <cstdio>
#include <cstring>

#include "records/init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text_stream.h"
#include "support/xml_reader.h"

namespace {

// Rules beyond the TCP port range cannot be meant; expansion stops there.
const int MAX_TCP_PORT = 65535;

}  // namespace

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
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
    log_message("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.tag);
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
  minimum_checkpoint_interval = 600;
  // copy_to_shared and trickle_trigger_files are left as they are: they start empty.
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() { return parse("vbox_job.xml"); }

// Appends the rule, or `nports` consecutive rules when it stands for several.
static void add_port_forwards(std::vector<VBOX_PORT_FORWARD>& list, const VBOX_PORT_FORWARD& pf) {
  if (pf.nports == 0) {
    list.push_back(pf);
    return;
  }
  VBOX_PORT_FORWARD rule = pf;
  rule.nports = 0;
  // The range never holds more than MAX_TCP_PORT ports, whatever the start ports are.
  for (int i = 0; i < pf.nports && i < MAX_TCP_PORT; ++i) {
    list.push_back(rule);
    if (rule.host_port >= MAX_TCP_PORT || rule.guest_port >= MAX_TCP_PORT) break;
    ++rule.host_port;
    ++rule.guest_port;
  }
}

// The element readers of the job file; true when one of them took the current element.
static bool read_job_element(XML_READER& xp, VBOX_JOB& job) {
  struct TEXT_FIELD {
    const char* name;
    std::string* field;
  };
  const TEXT_FIELD texts[] = {
      {"os_name", &job.os_name},
      {"vm_disk_controller_type", &job.vm_disk_controller_type},
      {"vm_disk_controller_model", &job.vm_disk_controller_model},
      {"fraction_done_filename", &job.fraction_done_filename},
      {"completion_trigger_file", &job.completion_trigger_file},
      {"temporary_exit_trigger_file", &job.temporary_exit_trigger_file},
  };
  for (const TEXT_FIELD& t : texts) {
    if (xp.read_string(t.name, *t.field)) return true;
  }
  struct NUMBER_FIELD {
    const char* name;
    double* field;
  };
  const NUMBER_FIELD numbers[] = {
      {"memory_size_mb", &job.memory_size_mb},
      {"job_duration", &job.job_duration},
      {"minimum_checkpoint_interval", &job.minimum_checkpoint_interval},
  };
  for (const NUMBER_FIELD& n : numbers) {
    if (xp.read_double(n.name, *n.field)) return true;
  }
  struct FLAG_FIELD {
    const char* name;
    bool* field;
  };
  const FLAG_FIELD flags[] = {
      {"enable_dede_dataformat", &job.enable_dede_dataformat},
      {"enable_isocontextualization", &job.enable_isocontextualization},
      {"enable_cache_disk", &job.enable_cache_disk},
      {"enable_network", &job.enable_network},
      {"network_bridged_mode", &job.network_bridged_mode},
      {"enable_shared_directory", &job.enable_shared_directory},
      {"enable_scratch_directory", &job.enable_scratch_directory},
      {"enable_floppyio", &job.enable_floppyio},
      {"enable_remotedesktop", &job.enable_remotedesktop},
      {"enable_vorm", &job.enable_vorm},
      {"enable_graphics_support", &job.enable_graphics_support},
      {"enable_vm_savestate_usage", &job.enable_vm_savestate_usage},
      {"disable_automatic_checkpoints", &job.disable_automatic_checkpoints},
  };
  for (const FLAG_FIELD& f : flags) {
    if (xp.read_bool(f.name, *f.field)) return true;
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
  while (!xp.next_item()) {
    if (!xp.item_is_tag) {
      log_message("VBOX_JOB::parse(): unexpected text %s", xp.tag);
      continue;
    }
    if (xp.tag_is("/vbox_job")) {
      fclose(f);
      return 0;
    }
    if (read_job_element(xp, *this)) continue;
    if (xp.tag_is("port_forward")) {
      VBOX_PORT_FORWARD pf;
      pf.parse(xp);  // a rule with a missing port is kept all the same
      add_port_forwards(port_forwards, pf);
      continue;
    }
    log_message("VBOX_JOB::parse(): unexpected text %s", xp.tag);
  }
  fclose(f);
  return ERR_XML_PARSE;
}
