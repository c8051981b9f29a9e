// Throughput of the harmonic exciter's kernels and of the treble enhancer on a
// stereo stream, reported as frames per second and as the real-time multiple
// (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdint>
#include <vector>

#include "Exciter.h"
#include "FiltersSt.h"
#include "Treble.h"

namespace {

constexpr double kFs = 48000.0;
constexpr int kFrames = 512;

using kelto::bench::FlushDenormals;
using kelto::bench::Noise;

void SetRates(benchmark::State& state, double framesPerIteration) {
  kelto::bench::SetRates(state, framesPerIteration, kFs);
}

enum class Path { kFullRate, kLightBlock, kLightPerFrame };

void RunExciter(benchmark::State& state, Path path) {
  FlushDenormals();
  CQuorExciter ex;
  ex.Init(static_cast<float>(kFs), kInitFirst);
  ex.SetLightMode(path != Path::kFullRate);
  ex.SetPresetIndex(2);
  const std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> io = in;
  if (path == Path::kLightPerFrame) ex.ProcessBlock(io.data(), io.data(), 2);  // latches the per-frame path
  for (auto _ : state) {
    io = in;
    ex.ProcessBlock(io.data(), io.data(), 2 * kFrames);
    benchmark::DoNotOptimize(io.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}

void BM_ExciterFullRate(benchmark::State& state) { RunExciter(state, Path::kFullRate); }
void BM_ExciterLightBlock(benchmark::State& state) { RunExciter(state, Path::kLightBlock); }
void BM_ExciterLightPerFrame(benchmark::State& state) { RunExciter(state, Path::kLightPerFrame); }
BENCHMARK(BM_ExciterFullRate);
BENCHMARK(BM_ExciterLightBlock);
BENCHMARK(BM_ExciterLightPerFrame);

// The treble enhancer is run per frame by the chain.
void BM_TrebleStereo(benchmark::State& state) {
  FlushDenormals();
  CFiltersSt design;
  design.Init(static_cast<float>(kFs), kInitFirst);
  CQuorHfSt hf;
  hf.Init(&design, 4500.0f, static_cast<float>(kFs), -10.0f, kInitFirst);
  hf.SetThreshold(8.0f, 1, 0.0f);
  const std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(in.size());
  std::vector<float> src = in;
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) hf.ProcessFrame(&src[2 * static_cast<std::size_t>(f)], &out[2 * static_cast<std::size_t>(f)]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}
BENCHMARK(BM_TrebleStereo);

}  // namespace
