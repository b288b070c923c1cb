// The init data is read again on every preference change while the VM runs: reading and writing
// a client-sized init_data.xml must stay far below the monitoring loop's one-second step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "records/init_data.h"
#include "support/files.h"

namespace {

std::string fixture() {
  std::string text;
  read_file_to_string(KELDRUN_SOURCE_DIR "/records/testdata/init_data.xml", text);
  return text;
}

void BM_ParseInitData(benchmark::State& state) {
  std::string text = fixture();
  for (auto _ : state) {
    FILE* f = fmemopen(text.data(), text.size(), "r");
    INIT_DATA data;
    benchmark::DoNotOptimize(parse_init_data_file(f, data, 1e9));
    fclose(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseInitData);

void BM_WriteInitData(benchmark::State& state) {
  std::string text = fixture();
  FILE* in = fmemopen(text.data(), text.size(), "r");
  INIT_DATA data;
  parse_init_data_file(in, data, 1e9);
  fclose(in);
  std::string out(1 << 20, '\0');
  for (auto _ : state) {
    FILE* f = fmemopen(out.data(), out.size(), "w");
    benchmark::DoNotOptimize(write_init_data(f, data));
    fclose(f);
  }
}
BENCHMARK(BM_WriteInitData);

}  // namespace
