// Throughput of the eight-band dynamics on a stereo stream, both passes per
// frame as the stereo path runs them: the cascade kernel against the parallel
// lane kernels (eight lanes, and the four-lane form when bands 4..7 are off).
// Reported as frames per second and as the real-time multiple (seconds of
// 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "MultiBand.h"

namespace {

using kelto::bench::Noise;
using kelto::bench::FlushDenormals;

constexpr float kFs = 48000.0f;
constexpr int kFrames = 512;

void SetRates(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(kFrames / static_cast<double>(kFs), benchmark::Counter::kIsIterationInvariantRate);
}

// `bands` active bands on both channels, each compressing, alternating between
// band and shelf structures; the last third of them after the volume stage.
void Configure(CMultiBand& mb, int bands) {
  mb.Init(kFs, 2, kInitFirst);
  mb.SetByPassValue(0);
  for (int b = 0; b < bands; ++b) {
    mb.SetBandType(b % 3 == 2 ? 2 : 0, b);
    mb.SetBandFrequency(80.0 * (1 << b), b);
    mb.SetBandQ(1.2, b);
    mb.SetBandCompressorRatio(0.5, b);
    mb.SetBandCompressorThreshold(-30.0, b);
    mb.SetBandCompressorAttack(5.0, b);
    mb.SetBandCompressorRelease(80.0, b);
    mb.SetBandCompressorMakeup(2.0, b);
    mb.SetBandRefMode(3 * b >= 2 * bands ? 1 : 0, b);
    mb.SetBandByPassValue(0, b);
  }
}

void Run(benchmark::State& state, CMultiBand::Kernel kernel) {
  FlushDenormals();
  CMultiBand mb;
  Configure(mb, static_cast<int>(state.range(0)));
  std::vector<float> in = Noise(2 * kFrames, 0.5f, 2024u);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      float mid[2];
      (mb.*kernel)(&in[2 * static_cast<std::size_t>(f)], mid, 0);
      (mb.*kernel)(mid, &out[2 * static_cast<std::size_t>(f)], 1);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}

void BM_MultiBandCascade(benchmark::State& state) { Run(state, &CMultiBand::processMultiBandCascade); }
// With four bands the upper lane group is idle and the four-lane form runs.
void BM_MultiBandParallel(benchmark::State& state) { Run(state, &CMultiBand::processMultiBandParallel); }

BENCHMARK(BM_MultiBandCascade)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_MultiBandParallel)->Arg(4)->Arg(8);

}  // namespace
