// The VM's execution log as it grows: the follower reads what the VM process appended, in
// whatever pieces it arrives, and its state-change lines.
//
// The first byte picks where the log is cut into the pieces that are appended between two
// looks; the rest is the log. Whatever the pieces, the follower hands out the same whole
// lines, in order and each once, and finds the same state changes as a look at the whole log.
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vm/vm_log_follow.h"

namespace {

struct SEEN {
  std::string lines;
  bool state_changed = false;
  std::string last_state;
  VM_LOG_FOLLOWER::STATUS status = VM_LOG_FOLLOWER::NOT_STARTED;
};

void add(SEEN& seen, const VM_LOG_FOLLOWER::NEWS& news) {
  seen.lines += news.lines;
  seen.state_changed = seen.state_changed || news.state_changed;
  if (!news.last_state.empty()) seen.last_state = news.last_state;
}

// The log appended in pieces of `step` bytes (0: all at once), a look after each.
SEEN follow(const std::string& log, size_t step) {
  const char* path = "VBox.log";
  std::ofstream(path, std::ios::trunc | std::ios::binary).flush();
  VM_LOG_FOLLOWER follower;
  follower.start(path, 0);
  SEEN seen;
  for (size_t at = 0; at < log.size();) {
    size_t n = step == 0 || log.size() - at < step ? log.size() - at : step;
    std::ofstream(path, std::ios::app | std::ios::binary).write(log.data() + at, (long)n);
    at += n;
    add(seen, follower.read());
  }
  add(seen, follower.read());
  seen.status = follower.status();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_slot();
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 97;
  std::string log = bytes_text(data + 1, size - 1);

  SEEN whole = follow(log, 0);
  SEEN pieces = follow(log, step);
  FUZZ_CHECK(whole.status == pieces.status);
  if (whole.status == VM_LOG_FOLLOWER::FOLLOWING) {
    FUZZ_CHECK(whole.lines == pieces.lines);
    FUZZ_CHECK(whole.state_changed == pieces.state_changed);
    FUZZ_CHECK(whole.last_state == pieces.last_state);
    // Every whole line, and nothing of the last one before its line feed.
    size_t last_feed = log.rfind('\n');
    FUZZ_CHECK(whole.lines == (last_feed == std::string::npos ? "" : log.substr(0, last_feed + 1)));
  }
  if (!whole.last_state.empty()) FUZZ_CHECK(is_vm_process_state(whole.last_state));

  // Each line on its own: a change names two known states.
  size_t line_start = 0, line_end;
  while ((line_end = log.find('\n', line_start)) != std::string::npos) {
    VM_STATE_LINE line = parse_vm_state_line(log.substr(line_start, line_end - line_start));
    if (line.kind == VM_STATE_LINE::CHANGE) {
      FUZZ_CHECK(is_vm_process_state(line.from) && is_vm_process_state(line.to));
    }
    line_start = line_end + 1;
  }
  return 0;
}
