// keldrun's one seam to the outside: the clocks, sleeping and running a program. main makes
// one ENV from the real parts and hands it down to the main line, the VM controller and the
// runtime; tests hand in a FAKE_ENV (support/fake_env.h) and script both parts.
#pragma once

#include "support/clock.h"
#include "support/process_run.h"

class ENV {
 public:
  /// Both parts must outlive the ENV.
  ENV(CLOCK& clock, PROCESS_RUNNER& runner) : clock_(&clock), runner_(&runner) {}
  ENV(const ENV&) = delete;
  ENV& operator=(const ENV&) = delete;

  /// Wall-clock time in seconds since the epoch.
  double now() { return clock_->now(); }
  /// Seconds on the monotonic clock, which every wait, deadline and interval reads (see
  /// CLOCK::monotonic).
  double monotonic() { return clock_->monotonic(); }
  /// Returns after at least about `seconds` of monotonic time (a fake clock just advances).
  void sleep(double seconds) { clock_->sleep(seconds); }
  /// Returns once the monotonic clock has reached `deadline` (see CLOCK::deadline_after).
  void sleep_until(double deadline) { clock_->sleep_until(deadline); }
  /// Runs one program (see PROCESS_RUNNER::run).
  void run(PROCESS_RUN& run) { runner_->run(run); }

  CLOCK& clock() { return *clock_; }
  PROCESS_RUNNER& runner() { return *runner_; }

 protected:
  CLOCK* clock_;
  PROCESS_RUNNER* runner_;
};
