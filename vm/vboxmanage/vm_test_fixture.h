// Test support for the VM life-cycle operations: a VBoxManage stand-in that answers by what
// the command asks (the first rule whose text occurs in the command line), and a fixture that
// runs each test in a fresh slot directory with a fake clock and known init data.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "support/clock.h"
#include "support/fake_env.h"
#include "support/test_dir.h"
#include "vm/vbm_runner.h"
#include "vm/vboxmanage/vbox_vm.h"

class RULE_RUNNER : public VBM_PROCESS_RUNNER {
 public:
  /// Commands whose line (arguments after "-q" joined by blanks) contains `text` print the
  /// given outputs in turn; the last one repeats.
  RULE_RUNNER& on(const std::string& text, std::vector<std::string> outputs) {
    rules.push_back(RULE{text, std::move(outputs), 0});
    return *this;
  }
  RULE_RUNNER& on(const std::string& text, const std::string& output) {
    return on(text, std::vector<std::string>{output});
  }

  void run(VBM_PROCESS_RUN& run) override {
    const std::vector<std::string>& argv = run.argv;
    std::string line;
    for (size_t k = 2; k < argv.size(); ++k) {
      if (k > 2) line += ' ';
      line += argv[k];
    }
    calls.push_back(line);
    argvs.push_back(argv);
    std::string output;
    for (RULE& rule : rules) {
      if (line.find(rule.text) == std::string::npos) continue;
      if (!rule.outputs.empty()) {
        output = rule.outputs[rule.next < rule.outputs.size() ? rule.next : rule.outputs.size() - 1];
        ++rule.next;
      }
      break;
    }
    run.error_number = 0;
    run.seconds = 0;
    if (output == HANGS) {
      run.outcome = VBM_PROCESS_RUN::TIMED_OUT;
      run.output = VBM_OUTPUT();
      return;
    }
    run.outcome = VBM_PROCESS_RUN::EXITED;
    run.output = vbox_printed(output);
  }

  /// An output that stands for a run ended at its deadline.
  static constexpr const char* HANGS = "<hangs>";

  /// The recorded command lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.find(text) != std::string::npos) out.push_back(c);
    }
    return out;
  }
  bool ran(const std::string& text) const { return !matching(text).empty(); }

  /// Every recorded run as its arguments after "-q" joined by '|', so that argument
  /// boundaries show.
  std::vector<std::string> argument_lists() const {
    std::vector<std::string> out;
    for (const auto& argv : argvs) {
      std::string line;
      for (size_t k = 2; k < argv.size(); ++k) {
        if (k > 2) line += '|';
        line += argv[k];
      }
      out.push_back(line);
    }
    return out;
  }

  struct RULE {
    std::string text;
    std::vector<std::string> outputs;
    size_t next;
  };
  std::vector<RULE> rules;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> argvs;
};

/// A VirtualBox failure as VBoxManage prints it (not one of the busy codes); a rule's output is
/// split as VBoxManage prints it (vbox_printed): error lines on standard error, exit status 1.
inline std::string vbox_error(const char* code = "0x80bb0004") {
  return std::string("VBoxManage: error: failed\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (") +
         code + "), component X\n";
}

class VmTest : public ::testing::Test {
 protected:
  TEST_DIR slot_dir_{TEST_DIR::ENTER};  // the slot directory, the working directory of a test
  void SetUp() override {
    slot_ = slot_dir_.path();

    INIT_DATA& aid = init_data_;
    aid.clear();
    aid.slot = 3;
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 20;
    strcpy(aid.host_info.p_features, "fpu vme vmx sse2");
    strcpy(aid.project_dir, "/projects/test");

    env_.use_runner(runner_);
    vm_.use_job(job_);
    vm_.install.vbox_version = "7.2.20";
    vm_.names.vm_task_name = "cirro_0123456789abcdef";
    vm_.names.vm_name = vm_.names.vm_task_name;
    vm_.names.vm_task_description = "task description";
    vm_.cpu_count_text = "2";
    job_.os_name = "Linux26";
    job_.memory_size_mb = 1024;
    vm_.names.disk_image_file = "vm_image.vdi";
    vm_.names.iso_image_file = "vm_image.iso";
    vm_.names.cache_disk_file = "vm_cache.vdi";
    vm_.names.floppy_image_file = "vm_floppy.img";
  }

  /// Writes `text` to `path` (relative to the slot directory), creating the folders.
  void write_file(const std::string& path, const std::string& text) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string command = "mkdir -p '" + path.substr(0, slash) + "'";
      ASSERT_EQ(system(command.c_str()), 0);
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  std::string vm_log_path() const { return vm_.names.vm_task_name + "/Logs/VBox.log"; }

  std::string slot_;
  RULE_RUNNER runner_;
  FAKE_ENV env_;  // its runs go to runner_
  FAKE_CLOCK& clock_ = env_.fake_clock;
  INIT_DATA init_data_;  // the client's init data as the main line would hand it in
  VBOX_JOB job_;  // the controller reads it: a test sets what its job asks
  vboxmanage::VBOX_VM vm_{env_, init_data_};
};

/// The text of a file of testdata/vbox-samples.
inline std::string sample(const char* name) {
  std::ifstream in(std::string(KELDRUN_SAMPLES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The command lines of the traced runs so far ("vbox_replay.txt" of the working directory),
/// with "VBoxManage -q " in front, as the trace, replay and error texts show them: blank for
/// blank and quote for quote, which the argument vectors cannot show.
inline std::vector<std::string> replayed_commands() {
  std::ifstream in("vbox_replay.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// `line` with "N" replaced by the VM name and "SLOT" by the slot directory.
inline std::string with_names(std::string line, const std::string& vm_name,
                              const std::string& slot) {
  auto replace = [&line](const std::string& key, const std::string& value) {
    for (size_t at = 0; (at = line.find(key, at)) != std::string::npos; at += value.size()) {
      line.replace(at, key.size(), value);
    }
  };
  replace("N", vm_name);  // first: the slot path may hold an "N" of its own
  replace("SLOT", slot);
  return line;
}

/// The messages of the wrapper log lines in `captured` standard error, without their
/// "<date> <time> (<pid>): " prefix; lines of other kinds are left out.
inline std::vector<std::string> logged_messages(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    start = end + 1;
    size_t prefix_end = line.find("): ");
    if (line.size() > 20 && line[4] == '-' && line[13] == ':' && prefix_end != std::string::npos) {
      out.push_back(line.substr(prefix_end + 3));
    }
  }
  return out;
}
