// The VM's name is an MD5 digest of the result name; the reader handles every XML file keldrun
// sees, one byte at a time.
#include <benchmark/benchmark.h>

#include <string>

#include "support/text_stream.h"
#include "support/util.h"
#include "support/xml_reader.h"

namespace {

void BM_Md5Hex(benchmark::State& state) {
  std::string data(size_t(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(md5_hex(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Hex)->Arg(64)->Arg(1 << 16);

void BM_XmlReaderItems(benchmark::State& state) {
  std::string doc = "<root>\n";
  for (int i = 0; i < 1000; ++i) doc += "  <item>value &amp; more</item>\n  <!-- note -->\n";
  doc += "</root>\n";
  for (auto _ : state) {
    TEXT_STREAM in;
    in.init_buf_read(doc.c_str());
    XML_READER reader(&in);
    int items = 0;
    while (!reader.next_item()) ++items;  // true means the end of input
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_XmlReaderItems);

}  // namespace
