#include "support/clock.h"

#include "support/util.h"

namespace {

class SYSTEM_CLOCK : public Clock {
 public:
  double now() override { return now_seconds(); }
  double monotonic() override { return monotonic_seconds(); }
  void sleep(double seconds) override { sleep_seconds(seconds); }
};

}  // namespace

Clock& system_clock() {
  static SYSTEM_CLOCK clock;
  return clock;
}
