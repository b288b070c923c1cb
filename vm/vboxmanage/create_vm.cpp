// Building the task's VM: one machine in the slot directory, its settings in one command where
// they can go together, the rest command by command.
//
// What to run is create_steps' list; here the controller hands it its inputs, asks beforehand
// what the list needs to know of the host (the bridged interface, the remote-desktop extension
// pack, free ports), and runs the steps in order. Every required step that fails ends the
// creation with its result; create_vm_whole removes what a failed creation made.
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "records/init_data.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/util.h"
#include "vm/vboxmanage/create_steps.h"
#include "vm/vboxmanage/vbox_vm.h"

namespace vboxmanage {

namespace {

// What the controller knows of the VM to make.
CREATE_MACHINE machine_to_create(VBOX_VM& vm) {
  CREATE_MACHINE m;
  m.vm_name = vm.names.vm_task_name;
  m.description = vm.names.vm_task_description;
  m.cpu_count = vm.cpu_count_text;
  vm.slot_dir_path(m.slot_dir);
  m.disk_image_file = vm.names.disk_image_file;
  m.iso_image_file = vm.names.iso_image_file;
  m.cache_disk_file = vm.names.cache_disk_file;
  m.floppy_image_file = vm.names.floppy_image_file;
  m.guest_additions_iso = vm.install.guest_additions_iso;
  m.scratch_dir = vm.install.scratch_dir;
  return m;
}

// The facts of the host; VirtualBox and the system are asked only what the job needs. 0, or
// the result of a free port that could not be found.
int host_facts(VBOX_VM& vm, const VBOX_JOB& job, CREATE_HOST& host) {
  const INIT_DATA& aid = vm.init_data();
  host.slot = aid.slot;
  host.cpu_features = aid.host_info.p_features;
  host.client_major = aid.major_version;
  host.client_minor = aid.minor_version;
  host.client_release = aid.release;
  host.vm_extensions_disabled = aid.vm_extensions_disabled;
  host.bandwidth_groups = vm.is_virtualbox_newer_than(4, 2, 0);
  host.portcount_option = vm.is_virtualbox_newer_than(4, 3, 0);

  if (job.network_bridged_mode) vm.find_default_interface(host.bridged_interface);
  if (job.enable_network && job.pf_guest_port) {
    host.web_api_host_port = vm.pf_host_port;  // from the checkpoint of an earlier run
    if (!host.web_api_host_port) {
      int rc = get_free_port(false, host.web_api_host_port);
      if (rc) return rc;
    }
  }
  if (job.enable_remotedesktop) {
    host.vrdp_extpack = vm.has_vrdp_extpack();
    if (host.vrdp_extpack) {
      int rc = get_free_port(false, host.remote_desktop_port);
      if (rc) return rc;
    }
  }
  return 0;
}

// The floppy image of the guest channel, owned by the controller also when it failed.
int make_floppy_image(VBOX_VM& vm) {
  delete vm.floppy;
  vm.floppy = new FloppyIONS::FloppyIO(vm.names.floppy_image_file.c_str(), 0, vm.clock());
  if (vm.floppy->ready()) return 0;
  log_message("Creating virtual floppy image failed.");
  log_message("Error Code '%d' Error Message '%s'", vm.floppy->error_code,
              vm.floppy->error_text.c_str());
  return ERR_FWRITE;
}

int run_step(VBOX_VM& vm, const CREATE_STEP& step) {
  for (const std::string& line : step.log_lines) log_message("%s", line.c_str());
  switch (step.action) {
    case CREATE_STEP::LOG_ONLY:
      return 0;
    case CREATE_STEP::REFUSE:
      return step.result;
    case CREATE_STEP::MAKE_FLOPPY_IMAGE:
      return make_floppy_image(vm);
    case CREATE_STEP::RUN:
      break;
  }
  std::string output;
  int rc = vm.vbm_popen(step.command, output, step.item.c_str(),
                        step.required ? VBM_REQUIRED : VBM_QUIET);
  return step.required ? rc : 0;
}

// The batch's settings in one modifyvm: on success its steps' log lines follow, as if each
// had run; a failure is left to the steps one by one, which end as they always did (their own
// retries, error message and required rule), so it is neither logged nor retried here
// beyond a session lock.
bool run_batch(VBOX_VM& vm, const std::vector<CREATE_STEP>& steps, const CREATE_BATCH& batch) {
  std::string output;
  if (vm.vbm_popen(batch.command, output, "machine settings", VBM_QUIET) != 0) return false;
  for (size_t i = batch.begin; i < batch.end; ++i) {
    for (const std::string& line : steps[i].log_lines) log_message("%s", line.c_str());
  }
  return true;
}

}  // namespace

int VBOX_VM::create_vm() {
  const VBOX_JOB& job = this->job();
  names.vm_name = names.vm_task_name;
  CREATE_HOST host;
  int rc = host_facts(*this, job, host);
  if (rc) return rc;
  // The ports are the controller's from here: the checkpoint and the client's reports use them.
  if (host.web_api_host_port) pf_host_port = host.web_api_host_port;
  if (host.remote_desktop_port) remote_desktop_host_port = host.remote_desktop_port;

  std::vector<CREATE_STEP> steps = create_steps(job, machine_to_create(*this), host);
  std::vector<CREATE_BATCH> batches = create_batches(steps, names.vm_name);
  size_t next_batch = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (next_batch < batches.size() && batches[next_batch].begin == i) {
      const CREATE_BATCH& batch = batches[next_batch++];
      if (run_batch(*this, steps, batch)) {
        i = batch.end - 1;
        continue;
      }
    }
    rc = run_step(*this, steps[i]);
    if (rc) return rc;
  }
  cpu_cap = 100;  // VirtualBox makes a machine without a cap
  return 0;
}

}  // namespace vboxmanage
