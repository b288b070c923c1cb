/*
 * Turns argv into options in one forward pass; the helper advances the loop's own index, so an
 * option and its value are consumed together.
 */
#include "driver/command_line.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "keldrun_version.h"

namespace {

// True when argv[i] is `name` and a value follows it; then i moves onto the value.
bool take_value(int argc, char** argv, int& i, const char* name) {
  if (strcmp(argv[i], name) != 0) return false;
  // Leaves i on a trailing option, so argv[argc] is never read.
  if (i + 1 >= argc) return false;
  ++i;
  return true;
}

}  // namespace

bool trickles_enabled(double trickle_interval) {
  // atof accepts "inf", which passes the > 0 test, so isfinite must reject it.
  return std::isfinite(trickle_interval) && trickle_interval > 0;
}

void parse_command_line(int argc, char** argv, KELDRUN_OPTIONS& options) {
  for (int i = 1; i < argc; ++i) {
    // Not an else chain: in "--trickle --vmimage 3" the interval becomes 0, then the --vmimage
    // test takes 3.
    if (take_value(argc, argv, i, "--trickle")) options.trickle_interval = atof(argv[i]);
    if (take_value(argc, argv, i, "--nthreads")) options.nthreads = atof(argv[i]);
    if (take_value(argc, argv, i, "--memory_size_mb")) options.memory_size_mb = atof(argv[i]);
    if (take_value(argc, argv, i, "--vmimage")) options.image_number = atoi(argv[i]);
    if (strcmp(argv[i], "--register_only") == 0) options.register_only = true;
  }
}

bool asks_for_version(int argc, char** argv) {
  return argc == 2 && strcmp(argv[1], "--version") == 0;
}

std::string version_line() {
  std::string line = std::string("keldrun ") + KELDRUN_VERSION_TEXT + " (" + KELDRUN_ARCH +
                     "-pc-linux-gnu";
  // The parenthesis opened above is closed below with or without a commit.
  if (*KELDRUN_COMMIT) line += std::string(", commit ") + KELDRUN_COMMIT;
  return line + ")";
}
