// The client's answers about uploads and trickle-downs: the upload status files
// ("cirro_ufs_<name>") and the messages of the trickle-in channel.
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/trickle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("cirro_ufs_result.dat", data, size);
  handle_upload_file_status();
  cirro_upload_status("result.dat");
  std::string text = bytes_text(data, size);
  handle_trickle_in_message(text.c_str());
  char name[64];
  cirro_take_trickle_down(name, sizeof name);
  unlink("cirro_ufs_result.dat");
  reset_trickle_state();
  return 0;
}
