// The shared segment's messages from the client: a channel holding any bytes (also no
// terminating NUL), and the heartbeat and control messages it carries.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/app_segment.h"
#include "runtime/status.h"
#include "runtime/ticker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The channel as the client may leave it: any bytes in all 1024, the flag set.
  MESSAGE_CHANNEL channel;
  memset(channel.buf, 0, sizeof channel.buf);
  memcpy(channel.buf, data, size < sizeof channel.buf ? size : sizeof channel.buf);
  channel.buf[0] = 1;
  char message[MSG_CHANNEL_RECEIVE_SIZE];
  if (channel.receive(message)) {
    FUZZ_CHECK(memchr(message, 0, sizeof message) != nullptr);
    handle_heartbeat_message(message);
    handle_control_message(message);
  }
  std::string text = bytes_text(data, size);
  handle_heartbeat_message(text.c_str());
  handle_control_message(text.c_str());
  MESSAGE_CHANNEL out;
  memset(out.buf, 0, sizeof out.buf);
  out.send(text.c_str());
  FUZZ_CHECK(out.receive(message));
  return 0;
}
