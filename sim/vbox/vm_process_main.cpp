/*
 * Passes the process arguments on and exits with the result.
 */
#include "sim/vbox/vm_process.h"

int main(int argc, char** argv) { return vboxsim::vm_process_main(argc, argv); }
