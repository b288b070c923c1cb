// A trickle file from the guest, read within the guest file limit and handed to the runtime,
// which writes it into trickle_up.xml.
#include <string>

#include "driver/guest_file.h"
#include "fuzz/fuzz_support.h"
#include "runtime/trickle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("trickle", data, size);
  std::string text;
  int rc = read_guest_file("trickle", text);
  FUZZ_CHECK(rc == 0);  // the fuzzer's inputs stay far below the limit
  FUZZ_CHECK(text == bytes_text(data, size));
  // The variety is the file's name: any text the job gives.
  std::string variety = bytes_text(data, size < 64 ? size : 64);
  cirro_send_trickle_up(variety.c_str(), text.c_str());
  reset_trickle_state();
  return 0;
}
