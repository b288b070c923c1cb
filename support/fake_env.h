// The one fake of the seam (support/env.h) for every test: a clock that moves only when
// something sleeps or the test advances it, and a runner that answers from a script. A test
// that needs a part of its own (a runner with rules, the real runner, a clock that acts on
// sleeping) puts it in with use_runner / use_clock, as the only place a part is swapped.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "support/env.h"

/// A clock for tests: time moves only when sleep() or advance() is called, and then both the
/// wall clock and the monotonic clock move together. step_wall() sets the wall clock alone, as
/// a time service or a user does. The two start far apart, so that code that mixes them up
/// shows it at once.
class FAKE_CLOCK : public CLOCK {
 public:
  explicit FAKE_CLOCK(double start = 1000000.0) : now_(start) {}
  double now() override { return now_; }
  double monotonic() override { return monotonic_; }
  void sleep(double seconds) override {
    if (seconds > 0) advance(seconds);
    total_slept_ += seconds > 0 ? seconds : 0;
    ++sleeps_;
  }
  /// Time passes without anyone sleeping.
  void advance(double seconds) {
    now_ += seconds;
    monotonic_ += seconds;
  }
  /// The wall clock is set forward (or back, when negative); no time passes.
  void step_wall(double seconds) { now_ += seconds; }
  double total_slept() const { return total_slept_; }
  int sleeps() const { return sleeps_; }

 private:
  double now_;
  double monotonic_ = 5000.0;
  double total_slept_ = 0;
  int sleeps_ = 0;
};

/// Text as VBoxManage would print it: the "VBoxManage: error:" lines go to standard error and
/// make the exit status 1, everything else goes to standard output.
inline PROCESS_OUTPUT vbox_printed(const std::string& text) {
  PROCESS_OUTPUT o;
  o.exit_status = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, next - start);
    if (line.compare(0, 18, "VBoxManage: error:") == 0 ||
        line.compare(0, 22, "VBoxManage.exe: error:") == 0) {
      o.err += line;
      o.exit_status = 1;
    } else {
      o.out += line;
    }
    start = next;
  }
  return o;
}

class FAKE_PROCESS_RUNNER : public PROCESS_RUNNER {
 public:
  struct REPLY {
    PROCESS_OUTPUT output;
    PROCESS_RUN::OUTCOME outcome = PROCESS_RUN::EXITED;
    int error_number = 0;  // errno reported when it could not be started
  };

  /// Queues a run that prints `text` as VBoxManage would (see vbox_printed).
  FAKE_PROCESS_RUNNER& prints(const std::string& text) {
    replies.push_back(REPLY{vbox_printed(text), PROCESS_RUN::EXITED, 0});
    return *this;
  }
  /// Queues a run with exactly this output and exit status.
  FAKE_PROCESS_RUNNER& answers(const std::string& out, const std::string& err, int exit_status) {
    PROCESS_OUTPUT o;
    o.out = out;
    o.err = err;
    o.exit_status = exit_status;
    replies.push_back(REPLY{o, PROCESS_RUN::EXITED, 0});
    return *this;
  }
  /// Queues a run that was ended at its deadline (or, with `interrupted`, by the interruption
  /// test) after printing `out`.
  FAKE_PROCESS_RUNNER& hangs(bool interrupted = false, const std::string& out = "") {
    REPLY r;
    r.output.out = out;
    r.outcome = interrupted ? PROCESS_RUN::INTERRUPTED : PROCESS_RUN::TIMED_OUT;
    replies.push_back(r);
    return *this;
  }
  /// Queues a run whose program cannot be started.
  FAKE_PROCESS_RUNNER& fails_to_start(int error_number) {
    REPLY r;
    r.outcome = PROCESS_RUN::NOT_STARTED;
    r.error_number = error_number;
    replies.push_back(r);
    return *this;
  }

  void run(PROCESS_RUN& run) override {
    calls.push_back(run.argv);
    deadlines.push_back(run.deadline);
    interruptible.push_back((bool)run.interrupted);
    REPLY reply;
    reply.output.exit_status = 0;
    if (!replies.empty()) reply = replies[next < replies.size() ? next : replies.size() - 1];
    ++next;
    run.outcome = reply.outcome;
    run.output = reply.outcome == PROCESS_RUN::NOT_STARTED ? PROCESS_OUTPUT() : reply.output;
    if (reply.outcome != PROCESS_RUN::EXITED) run.output.exit_status = -1;
    run.error_number = reply.error_number;
    run.seconds = reply.outcome == PROCESS_RUN::TIMED_OUT ? run.deadline : 0;
  }

  /// Arguments of run `i` after "VBoxManage -q", joined by single blanks (for readable checks).
  std::string call_text(size_t i) const {
    std::string text;
    for (size_t k = 2; k < calls.at(i).size(); ++k) {
      if (k > 2) text += ' ';
      text += calls[i][k];
    }
    return text;
  }

  /// Hands out `fork_result` (-1: none could be started) and counts the forks asked for.
  int fork_process() override {
    ++forks;
    if (fork_result < 0) errno = EAGAIN;
    return fork_result;
  }

  std::vector<REPLY> replies;
  size_t next = 0;
  int fork_result = -1;
  int forks = 0;
  std::vector<std::vector<std::string>> calls;
  std::vector<double> deadlines;    // the deadline of each run
  std::vector<bool> interruptible;  // whether each run had an interruption test
};

/// The fake seam: `fake_clock` and `script` unless a test puts in parts of its own.
class FAKE_ENV : public ENV {
 public:
  FAKE_ENV() : ENV(fake_clock, script) {}

  /// Runs go to `runner` from now on; it must outlive the FAKE_ENV's use.
  void use_runner(PROCESS_RUNNER& runner) { runner_ = &runner; }
  /// Time comes from `clock` from now on; it must outlive the FAKE_ENV's use.
  void use_clock(CLOCK& clock) { clock_ = &clock; }

  FAKE_CLOCK fake_clock;
  FAKE_PROCESS_RUNNER script;
};
