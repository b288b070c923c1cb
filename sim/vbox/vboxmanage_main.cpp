// The stand-in VBoxManage: build/sim/bin/VBoxManage.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "sim/vbox/sim_util.h"
#include "sim/vbox/vbm_commands.h"

int main(int argc, char** argv) {
  char exe[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length. If it
  // fails, the current directory serves as the tool folder.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string tool_dir = n > 0 ? vboxsim::dir_name(std::string(exe, (size_t)n)) : ".";
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = vboxsim::run_vboxmanage(args, tool_dir, stdout, stderr);
  fflush(stdout);
  fflush(stderr);
  return rc;
}
