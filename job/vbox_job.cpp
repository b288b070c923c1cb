#include "job/vbox_job.h"

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER&) { return -112; }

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
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() { return parse("vbox_job.xml"); }
int VBOX_JOB::parse(const char*) { return -108; }
