// A scripted stand-in for VBM_PROCESS_RUNNER, for tests of code that runs VBoxManage: each run
// takes the next scripted reply (the last one repeats once the script is used up, an empty
// script answers "" with success) and records the argument vector it was given.
#pragma once

#include <string>
#include <vector>

#include "vm/vbm_runner.h"

class FAKE_PROCESS_RUNNER : public VBM_PROCESS_RUNNER {
 public:
  struct REPLY {
    std::string output;
    int result = 0;        // 0: the program ran; -1: it could not be started
    int error_number = 0;  // errno reported with result -1
  };

  /// Queues a run that prints `output`.
  FAKE_PROCESS_RUNNER& prints(const std::string& output) {
    replies.push_back(REPLY{output, 0, 0});
    return *this;
  }
  /// Queues a run whose program cannot be started.
  FAKE_PROCESS_RUNNER& fails_to_start(int error_number) {
    replies.push_back(REPLY{"", -1, error_number});
    return *this;
  }

  int run(const std::vector<std::string>& argv, std::string& output, int& error_number) override {
    calls.push_back(argv);
    REPLY reply;
    if (!replies.empty()) reply = replies[next < replies.size() ? next : replies.size() - 1];
    ++next;
    output = reply.result == 0 ? reply.output : std::string();
    error_number = reply.error_number;
    return reply.result;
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
};
