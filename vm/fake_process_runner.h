// A scripted stand-in for VBM_PROCESS_RUNNER, for tests of code that runs VBoxManage: each run
// takes the next scripted reply (the last one repeats once the script is used up, an empty
// script answers "" with success) and records the run it was given.
#pragma once

#include <string>
#include <vector>

#include "vm/vbm_runner.h"

/// Text as VBoxManage would print it: the "VBoxManage: error:" lines go to standard error and
/// make the exit status 1, everything else goes to standard output.
inline VBM_OUTPUT vbox_printed(const std::string& text) {
  VBM_OUTPUT o;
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

class FAKE_PROCESS_RUNNER : public VBM_PROCESS_RUNNER {
 public:
  struct REPLY {
    VBM_OUTPUT output;
    VBM_PROCESS_RUN::OUTCOME outcome = VBM_PROCESS_RUN::EXITED;
    int error_number = 0;  // errno reported when it could not be started
  };

  /// Queues a run that prints `text` as VBoxManage would (see vbox_printed).
  FAKE_PROCESS_RUNNER& prints(const std::string& text) {
    replies.push_back(REPLY{vbox_printed(text), VBM_PROCESS_RUN::EXITED, 0});
    return *this;
  }
  /// Queues a run with exactly this output and exit status.
  FAKE_PROCESS_RUNNER& answers(const std::string& out, const std::string& err, int exit_status) {
    VBM_OUTPUT o;
    o.out = out;
    o.err = err;
    o.exit_status = exit_status;
    replies.push_back(REPLY{o, VBM_PROCESS_RUN::EXITED, 0});
    return *this;
  }
  /// Queues a run that was ended at its deadline (or, with `interrupted`, by the interruption
  /// test) after printing `out`.
  FAKE_PROCESS_RUNNER& hangs(bool interrupted = false, const std::string& out = "") {
    REPLY r;
    r.output.out = out;
    r.outcome = interrupted ? VBM_PROCESS_RUN::INTERRUPTED : VBM_PROCESS_RUN::TIMED_OUT;
    replies.push_back(r);
    return *this;
  }
  /// Queues a run whose program cannot be started.
  FAKE_PROCESS_RUNNER& fails_to_start(int error_number) {
    REPLY r;
    r.outcome = VBM_PROCESS_RUN::NOT_STARTED;
    r.error_number = error_number;
    replies.push_back(r);
    return *this;
  }

  void run(VBM_PROCESS_RUN& run) override {
    calls.push_back(run.argv);
    deadlines.push_back(run.deadline);
    interruptible.push_back((bool)run.interrupted);
    REPLY reply;
    reply.output.exit_status = 0;
    if (!replies.empty()) reply = replies[next < replies.size() ? next : replies.size() - 1];
    ++next;
    run.outcome = reply.outcome;
    run.output = reply.outcome == VBM_PROCESS_RUN::NOT_STARTED ? VBM_OUTPUT() : reply.output;
    if (reply.outcome != VBM_PROCESS_RUN::EXITED) run.output.exit_status = -1;
    run.error_number = reply.error_number;
    run.seconds = reply.outcome == VBM_PROCESS_RUN::TIMED_OUT ? run.deadline : 0;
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

  std::vector<REPLY> replies;
  size_t next = 0;
  std::vector<std::vector<std::string>> calls;
  std::vector<double> deadlines;    // the deadline of each run
  std::vector<bool> interruptible;  // whether each run had an interruption test
};
