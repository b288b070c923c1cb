// The guest's completion and temporary-exit trigger files: a status that is 0 or 1, a delay
// within its range, a message within the guest file limit.
#include <string>

#include "driver/guest_file.h"
#include "driver/guest_reports.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("trigger", data, size);
  int status = -1;
  bool notice = false;
  std::string message;
  read_completion_trigger("trigger", status, notice, message);
  FUZZ_CHECK(status == 0 || status == 1);
  FUZZ_CHECK(message.size() <= static_cast<size_t>(MAX_GUEST_FILE_SIZE));
  int delay = -1;
  read_temporary_exit_trigger("trigger", delay, notice, message);
  FUZZ_CHECK(delay >= MIN_TEMPORARY_EXIT_DELAY && delay <= MAX_TEMPORARY_EXIT_DELAY);
  std::string text = bytes_text(data, size);
  bool nonzero;
  leading_whole_number(text.c_str(), nonzero);
  return 0;
}
