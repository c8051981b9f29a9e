// Biquad and crossover processing as the effect chain calls it (one frame per
// call). Counters: frames/s, and rt_x = seconds of 48 kHz audio per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "BiquadSt.h"
#include "FiltersSt.h"
#include "XOverSt.h"

namespace {

using kelto::bench::Noise;

// Used only for the rt_x counter; the coefficient designs below pass their own 48000.0f.
constexpr double kRate = 48000.0;
constexpr int kFrames = 4096;

// Total frames are iterations times kFrames, and kIsRate divides by elapsed seconds. For example,
// 1000 iterations give 4,096,000 frames, and rt_x is 85.33 seconds of audio over the run's time.
void Report(benchmark::State& state) {
  const auto frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["rt_x"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}

void BM_BiquadStereoFrame(benchmark::State& state) {
  float c[5];
  // Coefficients are designed once, outside the timed loop, so only processing is measured.
  CBiquadSt::ComputeMitraBiquad(0, 1000.0f, 1.4f, 6.0f, 48000.0f, c);
  CBiquadSt bq;
  bq.Init(c, kInitFirst, 2);
  const std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    // Input and output are interleaved stereo, so frame i occupies elements 2*i and 2*i+1.
    for (int i = 0; i < kFrames; ++i) bq.processMultiChannel(&in[2 * i], &out[2 * i]);
    // These two calls keep the compiler from dropping the output writes as unused.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_BiquadStereoFrame);

void BM_BiquadMonoSample(benchmark::State& state) {
  float c[5];
  CBiquadSt::ComputeMitraBiquad(0, 1000.0f, 1.4f, 6.0f, 48000.0f, c);
  CBiquadSt bq;
  bq.Init(c, kInitFirst, 1);
  const std::vector<float> in = Noise(kFrames);
  std::vector<float> out(kFrames);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) out[i] = bq.process(in[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_BiquadMonoSample);

void BM_TwoBandCrossoverStereo(benchmark::State& state) {
  CFiltersSt filters;
  filters.Init(48000.0f, kInitFirst);
  C2BandXOverSt xo;
  xo.Init(&filters, 120.0f, 2, kInitFirst);
  const std::vector<float> in = Noise(2 * kFrames);
  // Each input frame gets an 8-float output slot at 8*i, so the output holds eight floats per
  // frame.
  std::vector<float> out(8 * kFrames);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) xo.process(&in[2 * i], &out[8 * i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_TwoBandCrossoverStereo);

void BM_FourBandCrossoverStereo(benchmark::State& state) {
  CFiltersSt filters;
  filters.Init(48000.0f, kInitFirst);
  C4BandXOverSt xo;
  xo.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  const std::vector<float> in = Noise(2 * kFrames);
  std::vector<float> out(8 * kFrames);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) xo.process(&in[2 * i], &out[8 * i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_FourBandCrossoverStereo);

// A setter's design cost: table lookup against direct computation.
void BM_SetApfsCoefs(benchmark::State& state) {
  CFiltersSt filters;
  filters.Init(48000.0f, kInitFirst);
  // Arg(1) runs the table lookup and Arg(0) runs direct computation.
  filters.mUseTable = state.range(0) != 0;
  float c[3];
  float f = 20.0f;
  for (auto _ : state) {
    filters.SetApfsCoefs(c, f, 3, 1.0f);
    benchmark::DoNotOptimize(c);
    // The frequency rises 1% per call from 20 Hz, about 695 steps, and wraps to 20 Hz once it
    // reaches 20000, so successive calls rarely repeat a frequency.
    f = f < 20000.0f ? f * 1.01f : 20.0f;
  }
}
// This benchmark calls no Report, so only time per call is shown.
BENCHMARK(BM_SetApfsCoefs)->Arg(1)->Arg(0)->ArgNames({"table"});

}  // namespace
