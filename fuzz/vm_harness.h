// A VM controller in the scratch slot whose VBoxManage prints the fuzzer's bytes, for the
// targets that read VirtualBox's answers through the controller's own operations.
#pragma once

#include <string>

#include "fuzz/fuzz_support.h"
#include "support/fake_env.h"
#include "vm/vboxmanage/vbox_vm.h"

struct VM_HARNESS {
  FUZZ_RUNNER runner;
  FAKE_ENV env;  // retries and waits pass at once; runs go to `runner`
  INIT_DATA init_data;
  VBOX_JOB job;  // what the controller reads
  vboxmanage::VBOX_VM vm{env, init_data};

  VM_HARNESS() {
    enter_scratch_slot();
    env.use_runner(runner);
    vm.use_job(job);
    vm.install.vbox_version = "7.2.20";
    vm.names.vm_task_name = "cirro_0123456789abcdef";
    vm.names.vm_name = vm.names.vm_task_name;
    vm.install.vbox_home_dir = "home";
  }
  ~VM_HARNESS() { drop_trace_files(); }
};
