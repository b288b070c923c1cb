// Time and sleeping behind one small interface, so that loops with one-second steps, retries
// with delays and timeouts can run against a fake clock in tests.
//
// Two clocks: the wall clock (now) says what time it is, for time stamps, log lines and the
// times the client reads; the monotonic clock says how much time has passed and never steps
// when the wall clock is set. Every wait, deadline and interval reads the monotonic one.
#pragma once

class CLOCK {
 public:
  virtual ~CLOCK() = default;
  /// Wall-clock time in seconds since the epoch, with microseconds.
  virtual double now() = 0;
  /// Seconds since an arbitrary start; moves on at the pace of time and never steps back or
  /// jumps when the wall clock is set.
  virtual double monotonic() = 0;
  /// Returns after at least about `seconds` of monotonic time (a fake clock just advances).
  virtual void sleep(double seconds) = 0;

  /// The monotonic time `seconds` from now, for deadline_passed and sleep_until.
  double deadline_after(double seconds) { return monotonic() + seconds; }
  /// True once the monotonic clock has reached `deadline`.
  bool deadline_passed(double deadline) { return monotonic() >= deadline; }
  /// Monotonic seconds left until `deadline` (0 or below once it has passed).
  double seconds_left(double deadline) { return deadline - monotonic(); }
  /// Returns once the monotonic clock has reached `deadline`; at once when it has.
  void sleep_until(double deadline) {
    double left = seconds_left(deadline);
    if (left > 0) sleep(left);
  }
};

/// The real clock: now_seconds(), monotonic_seconds() and sleep_seconds().
CLOCK& system_clock();
