// The virtual printer on the sample receipt of an npm encoder library and on hostile jobs:
// interpreting and drawing, each beside a reference measured in the same run (a bare copy of
// the same bytes).
//
//   build/bin/virtual_printer_bench [--benchmark_filter=...]

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "escpos_document.hpp"
#include "receipt_render.hpp"

// fontconfig keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

namespace vp = norvo::virtual_printer;
using Bytes = std::vector<std::uint8_t>;

Bytes sample() {
  std::ifstream in(std::string(NORVO_RECEIPTS) + "/pos-encoder-receipt.bin", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// 10000 graphics stores announcing 65535 x 65535 dots with one data byte, each printed.
Bytes hostile_stores() {
  Bytes b = {0x1B, 0x40};
  const Bytes store = {0x1D, '(', 'L', 11, 0, 48, 112, 48, 1, 1, 49, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  const Bytes print = {0x1D, '(', 'L', 2, 0, 48, 50};
  for (int i = 0; i < 10000; ++i) {
    b.insert(b.end(), store.begin(), store.end());
    b.insert(b.end(), print.begin(), print.end());
  }
  return b;
}

void run_interpret(benchmark::State& state, const Bytes& job) {
  for (auto _ : state) {
    vp::Document d = vp::interpret_escpos(job, 576);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.size()));
}

void run_reference(benchmark::State& state, const Bytes& job) {
  for (auto _ : state) {
    Bytes copy(job.size());
    std::memcpy(copy.data(), job.data(), job.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.size()));
}

void BM_InterpretSampleReceipt(benchmark::State& s) {
  run_interpret(s, sample());
}
void BM_ReferenceCopySampleReceipt(benchmark::State& s) {
  run_reference(s, sample());
}
void BM_InterpretHostileGraphicsStores(benchmark::State& s) {
  run_interpret(s, hostile_stores());
}
void BM_ReferenceCopyHostileGraphicsStores(benchmark::State& s) {
  run_reference(s, hostile_stores());
}

void BM_RenderSampleReceipt(benchmark::State& state) {
  const vp::Document d = vp::interpret_escpos(sample(), 576);
  for (auto _ : state) {
    auto r = vp::render_document(d);
    auto png = r->png();
    benchmark::DoNotOptimize(png);
  }
}

BENCHMARK(BM_InterpretSampleReceipt);
BENCHMARK(BM_ReferenceCopySampleReceipt);
BENCHMARK(BM_InterpretHostileGraphicsStores)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceCopyHostileGraphicsStores);
BENCHMARK(BM_RenderSampleReceipt)->Unit(benchmark::kMillisecond);

}  // namespace
