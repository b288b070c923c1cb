// vbox_job.xml, written by the project: whatever it holds, the rules stay within their limit.
#include "fuzz/fuzz_support.h"
#include "job/vbox_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("vbox_job.xml", data, size);
  VBOX_JOB job;
  int rc = job.parse();
  FUZZ_CHECK(job.port_forwards.size() <= static_cast<size_t>(MAX_PORT_FORWARD_RULES));
  FUZZ_CHECK(job.port_forward_rules_asked >= static_cast<long long>(job.port_forwards.size()));
  if (rc == 0) FUZZ_CHECK(job.port_forward_rules_asked <= MAX_PORT_FORWARD_RULES);
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) FUZZ_CHECK(pf.nports == 0);
  return 0;
}
