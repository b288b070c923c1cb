#include "job/vbox_checkpoint.h"

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}

int VBOX_CHECKPOINT::write() { return 0; }
int VBOX_CHECKPOINT::parse() { return -108; }
