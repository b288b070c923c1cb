// keldrun's command line: "--trickle <s>", "--nthreads <n>", "--memory_size_mb <mb>",
// "--vmimage <n>" and "--register_only". Unknown arguments are ignored. `keldrun --version`
// alone prints the version and does nothing else.
#pragma once

#include <string>

struct KELDRUN_OPTIONS {
  double trickle_interval = 0;  // seconds between periodic trickle-ups; 0: none
  double nthreads = 0;          // virtual CPUs; 0: the default
  double memory_size_mb = 0;    // memory override in MB; 0: none
  int image_number = 0;         // numbered image file; 0: the plain one
  bool register_only = false;   // stop after registering or creating the VM
};

/// The one rule that decides whether periodic trickle-ups are on: an interval that is a finite
/// number of seconds above 0. A negative, NaN or infinite `--trickle` value turns them off.
bool trickles_enabled(double trickle_interval);

/// Scans argv[1] .. argv[argc-1] once. Each argument is compared exactly with the option names
/// in the order above; an option with a value takes the next argument (atof / atoi) and the
/// comparisons of that same step go on with the value, so a value is never taken for an option
/// at the next step. An option that needs a value but comes last is ignored.
void parse_command_line(int argc, char** argv, KELDRUN_OPTIONS& options);

/// True for the command line `keldrun --version`, the option alone: main then prints
/// version_line() and exits 0 before the runtime or anything else starts. Among other
/// arguments "--version" is ignored like any unknown one.
bool asks_for_version(int argc, char** argv);

/// "keldrun 7.7.26180 (x86_64-pc-linux-gnu)", with ", commit <id>" before the closing
/// parenthesis when the build was configured with one.
std::string version_line();
