// keldrun's command line: NUL bytes separate the arguments.
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"keldrun"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  // The last argument has no NUL after it and is added even when empty, so empty input still
  // yields two entries.
  args.push_back(current);
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not change from here on.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  KELDRUN_OPTIONS options;
  parse_command_line(static_cast<int>(args.size()), argv.data(), options);
  trickles_enabled(options.trickle_interval);
  return 0;
}
