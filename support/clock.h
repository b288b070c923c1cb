// Time and sleeping behind one small interface, so that loops with one-second steps, retries
// with delays and timeouts can run against a fake clock in tests.
#pragma once

class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock time in seconds since the epoch, with microseconds.
  virtual double now() = 0;
  /// Returns after at least about `seconds` (a fake clock just advances).
  virtual void sleep(double seconds) = 0;
};

/// The real clock: now_seconds() and sleep_seconds().
Clock& system_clock();
