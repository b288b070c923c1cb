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

/// A clock for tests: time moves only when sleep() or advance() is called.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1000000.0) : now_(start) {}
  double now() override { return now_; }
  void sleep(double seconds) override {
    if (seconds > 0) now_ += seconds;
    total_slept_ += seconds > 0 ? seconds : 0;
    ++sleeps_;
  }
  void advance(double seconds) { now_ += seconds; }
  double total_slept() const { return total_slept_; }
  int sleeps() const { return sleeps_; }

 private:
  double now_;
  double total_slept_ = 0;
  int sleeps_ = 0;
};
