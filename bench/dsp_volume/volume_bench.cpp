// Throughput of the intelligent volume's per-frame kernels and of the loudness
// leveller on a stereo stream, reported as frames per second and as the
// real-time multiple (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "IVolSt4.h"
#include "Leveler.h"

namespace {

using kelto::bench::Noise;
using kelto::bench::FlushDenormals;

constexpr double kFs = 48000.0;
constexpr int kFrames = 512;

void SetRates(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] = benchmark::Counter(kFrames / kFs, benchmark::Counter::kIsIterationInvariantRate);
}

// frameMode 1: the headphone path's reduced limiter; 0: the stereo path's full
// leveller/compressor/gate kernel.
void BM_IntelligentVolume(benchmark::State& state) {
  FlushDenormals();
  auto vol = std::make_unique<CIVolSt4>();
  vol->Init(static_cast<float>(kFs), 2, kInitFirst);
  vol->PrepareCoefs<IVolCoefs>()->FrameMode = static_cast<int32_t>(state.range(0));
  vol->UpdateProcessFlag();
  vol->m_Leveler.SetWeightFilterType(2);
  vol->m_PolyComp.SetRatio(0.5f);
  vol->SetGainVolume(6.0f);
  const std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(in.size());
  std::vector<float> work(in);
  for (auto _ : state) {
    for (int n = 0; n < kFrames; ++n) vol->ProcessKernel(&work[2 * n], &out[2 * n]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}
BENCHMARK(BM_IntelligentVolume)->Arg(1)->Arg(0)->ArgName("frameMode");

void BM_Leveler(benchmark::State& state) {
  FlushDenormals();
  CLevelerSt4 lev;
  lev.Init(static_cast<float>(kFs), kInitFirst);
  lev.SetWeightFilterType(static_cast<int>(state.range(0)));
  const std::vector<float> in = Noise(kFrames);
  float sum = 0.0f;
  for (auto _ : state) {
    for (const float x : in) sum += lev.Process(x, 0.0f);
    benchmark::DoNotOptimize(sum);
  }
  SetRates(state);
}
BENCHMARK(BM_Leveler)->Arg(0)->Arg(2)->ArgName("weighting");

}  // namespace
