// Throughput of the base64 encoder on one core, for image-sized inputs.
#include "sorvane/base64.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

void BM_Base64Encode(benchmark::State& state) {
  // Fills range(0) bytes from a generator with the fixed seed 1, so every run encodes the same
  // data.
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  std::mt19937 random(1);
  for (char& byte : bytes) byte = static_cast<char>(random());
  std::string text;
  // Reserved once, outside the timed loop; the loop only clears the text before each encoding.
  text.reserve(sorvane::Base64Encoder::encoded_size(bytes.size()));
  for (auto _ : state) {
    text.clear();
    // A fresh encoder on each iteration, so nothing carries over between rounds; finish() comes
    // after update() to flush what remains.
    sorvane::Base64Encoder encoder;
    encoder.update(bytes, text);
    encoder.finish(text);
    benchmark::DoNotOptimize(text.data());
  }
  // Counts input bytes, not base64 text, so the reported rate is of raw image bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20)->Arg(20 << 20);

}  // namespace

BENCHMARK_MAIN();
