// Shared pieces of the fuzz targets: a scratch slot directory that each target works in, files
// written from the fuzzer's bytes, a VBoxManage stand-in that prints those bytes, and a check
// that ends the run the way a crash would, so that libFuzzer keeps the input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vm/vbm_runner.h"

/// Aborts with a message when `condition` is false: a broken promise of the code under test
/// is kept by libFuzzer as a crash input, like a sanitizer report.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      abort();                                                                             \
    }                                                                                      \
  } while (0)

/// Makes a fresh scratch directory under $TMPDIR (scripts/fuzz.sh points it into the build
/// directory and removes it afterwards) or /tmp the working directory for the whole run: a
/// target's files never touch the source tree or another run. Called once.
inline void enter_scratch_slot() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/keldrun_fuzz_XXXXXX";
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data()) || chdir(tmpl.data()) != 0) {
    perror("keldrun fuzz: scratch directory");
    abort();
  }
}

/// Writes the bytes as `path` (replacing it).
inline void write_bytes(const char* path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) {
    perror(path);
    abort();
  }
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

/// The bytes as a string, and as a C string cut at the first NUL byte.
inline std::string bytes_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

/// VBoxManage as the fuzzer plays it: every run exits with `exit_status` and prints `out` on
/// standard output and `err` on standard error; the runs are counted.
class FUZZ_RUNNER : public VBM_PROCESS_RUNNER {
 public:
  std::string out, err;
  int exit_status = 0;
  long runs = 0;
  void run(VBM_PROCESS_RUN& run) override {
    ++runs;
    run.outcome = VBM_PROCESS_RUN::EXITED;
    run.output.out = out;
    run.output.err = err;
    run.output.exit_status = exit_status;
    run.error_number = 0;
    run.seconds = 0;
  }
};

/// Removes the trace and replay files that every VBoxManage run appends to, so that a long
/// fuzzing run does not fill the disk.
inline void drop_trace_files() {
  unlink("vbox_trace.txt");
  unlink("vbox_replay.txt");
}
