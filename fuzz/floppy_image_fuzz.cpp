// The floppy image, whose guest half the guest writes: what the host side receives from it.
#include <string>

#include "floppy/floppyio.h"
#include "fuzz/fuzz_support.h"
#include "support/clock.h"
#include "support/fake_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  write_bytes("floppy.img", data, size);
  FAKE_CLOCK clock;
  FloppyIONS::FloppyIO floppy("floppy.img", FloppyIONS::F_NORESET | FloppyIONS::F_NOCREATE,
                              clock);
  floppy.timeout = 1;
  std::string text;
  floppy.receive(text);
  FUZZ_CHECK(text.size() <= static_cast<size_t>(floppy.size_in));
  floppy.send(text);
  return 0;
}
