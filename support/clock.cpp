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

CLOCK& system_clock() {
  static SYSTEM_CLOCK clock;
  return clock;
}
