// VM creation from any job description: whatever the job asks, creating its VM makes a
// bounded number of VBoxManage runs - at most CREATION_RUNS for the VM itself plus one per
// port-forward rule, and never more rules than the limit (and the web application's).
#include <sys/stat.h>

#include "fuzz/vm_harness.h"
#include "job/vbox_job.h"

namespace {
// The runs of a creation with every option on, rounded up generously; the rules come on top.
constexpr long CREATION_RUNS = 60;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VM_HARNESS h;
  write_bytes("vbox_job.xml", data, size);
  if (h.job.parse() != 0) return 0;  // a refused job makes no VM
  h.vm.names.vm_task_description = "fuzz";
  h.vm.names.disk_image_file = "vm_image.vdi";
  h.vm.cpu_count_text = "1";
  if (h.job.enable_floppyio) h.vm.names.floppy_image_file = "vm_floppy.img";
  if (h.job.enable_cache_disk) h.vm.names.cache_disk_file = "vm_cache.vdi";
  if (h.job.enable_isocontextualization) h.vm.names.iso_image_file = "vm_isocontext.iso";
  h.runner.out = "";
  h.vm.create_vm();
  FUZZ_CHECK(h.job.port_forwards.size() <= static_cast<size_t>(MAX_PORT_FORWARD_RULES) + 1);
  FUZZ_CHECK(h.runner.runs <= CREATION_RUNS + MAX_PORT_FORWARD_RULES + 1);
  return 0;
}
