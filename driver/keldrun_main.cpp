// keldrun: runs a volunteer-computing task inside a VirtualBox VM under the CIRRO client.
#include <cstdio>

#include "driver/command_line.h"
#include "driver/runtime_port.h"
#include "driver/wrapper.h"
#include "runtime/finish.h"
#include "runtime/runtime.h"
#include "support/clock.h"
#include "support/env.h"
#include "vm/vbm_runner.h"
#include "vm/vboxmanage/vbox_vm.h"

// The seam, the controller and the main line live for the whole process; the process never
// tears them down, whichever way it ends.
static ENV* env;
static INIT_DATA* init_data;
static VBOX_BASE* vm;
static WRAPPER* wrapper;

int main(int argc, char** argv) {
  if (asks_for_version(argc, argv)) {
    printf("%s\n", version_line().c_str());
    return 0;
  }
  // The one seam to the outside: every wait and every program run of keldrun passes on it.
  env = new ENV(system_clock(), system_process_runner());
  cirro_setup_diagnostics(CIRRO_DIAG_DEFAULTS);
  cirro_init_runtime(wrapper_runtime_options(), *env);

  // The main line reads the client's init data into this record; the controller reads it.
  init_data = new INIT_DATA();
  vm = new vboxmanage::VBOX_VM(*env, *init_data);
  wrapper = new WRAPPER(*vm, *init_data, real_runtime_port(), *env);
  if (wrapper->start_up(argc, argv) == WRAPPER::START::JOB_TIME_USED) {
    return STATUS_JOB_TIME_USED;
  }
  wrapper->monitor();
  return 0;
}
