// Throughput of the ten-band parametric EQ on a stereo stream and of the
// compressor core driven by a stereo peak level, reported as frames per second
// and as the real-time multiple (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Peq.h"
#include "PolyCompSt.h"

namespace {

constexpr double kFs = 48000.0;
constexpr int kFrames = 512;

using kelto::bench::FlushDenormals;
using kelto::bench::Noise;

void SetRates(benchmark::State& state, double framesPerIteration) {
  kelto::bench::SetRates(state, framesPerIteration, kFs);
}

void DesignTenBands(CPeq& peq) {
  peq.Init(static_cast<float>(kFs), kInitFirst);
  const FILTER_TYPE types[CPeq::kNumBands] = {PEQ_HIGH_PASS, PEQ_LOW_SHELF, PEQ_PEAKING, PEQ_PEAKING, PEQ_PEAKING,
                                              PEQ_PEAKING,   PEQ_PEAKING,   PEQ_PEAKING, PEQ_HIGH_SHELF, PEQ_LOW_PASS};
  for (int b = 0; b < CPeq::kNumBands; ++b) {
    peq.SetType(b, types[b], 0);
    peq.SetFrq(b, 30.0f * std::pow(2.0f, static_cast<float>(b)), 0);
    peq.SetGain(b, (b % 2 == 0) ? 3.0f : -4.0f, 0);
    peq.SetdQ(b, 1.2f, 0);
    peq.BiquadCalc(b, 0);
  }
  peq.SetPrepareMode(1);
  peq.SetPrepareBypass(0);
}

// FastProcess, the kernel the effect chain runs, one stereo frame at a time.
void BM_PeqTenBandStereo(benchmark::State& state) {
  FlushDenormals();
  CPeq peq;
  DesignTenBands(peq);
  std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) peq.FastProcess(&in[2 * f], &out[2 * f]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}
BENCHMARK(BM_PeqTenBandStereo);

// The reference path through each section's own states.
void BM_PeqTenBandStereoNormal(benchmark::State& state) {
  FlushDenormals();
  CPeq peq;
  DesignTenBands(peq);
  std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) peq.NormalProcess(&in[2 * f], &out[2 * f]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}
BENCHMARK(BM_PeqTenBandStereoNormal);

// A stereo compressor as its owners run it: peak of the frame in, gain applied.
// Arg 0: compressor kernel, 2: limiter kernel.
void BM_CompressorStereo(benchmark::State& state) {
  FlushDenormals();
  CPolyCompSt comp;
  comp.Init(static_cast<float>(kFs), -3.0f, 1.0f, 60.0f, kInitFirst);
  comp.SetTcAttackMs(5.0f);
  comp.SetTcRelMs(120.0f);
  comp.SetPrepareMode(static_cast<uint32_t>(state.range(0)));
  std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      const float level = std::max(std::fabs(in[2 * f]), std::fabs(in[2 * f + 1]));
      const float g = comp.ProcessLevel(level);
      out[2 * f] = in[2 * f] * g;
      out[2 * f + 1] = in[2 * f + 1] * g;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}
BENCHMARK(BM_CompressorStereo)->Arg(0)->Arg(2);

}  // namespace
