#include "support/clock.h"

#include "support/util.h"

namespace {

class SYSTEM_CLOCK : public CLOCK {
 public:
  double now() override { return now_seconds(); }
  double monotonic() override { return monotonic_seconds(); }
  void sleep(double seconds) override { sleep_seconds(seconds); }
};

}  // namespace

// Never destroyed: the runtime's detached timer thread still sleeps on it while exit() runs.
CLOCK& system_clock() {
  static SYSTEM_CLOCK& clock = *new SYSTEM_CLOCK;
  return clock;
}
