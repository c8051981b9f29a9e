// Throughput of the multichannel volume on 8-channel 48 kHz frames, per link
// mode (1 to 4 side chains per frame) with and without the leveller link,
// reported as frames per second and as the real-time multiple (seconds of audio
// per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "MultiChannelVolume.h"

namespace {

using kelto::bench::Noise;
using kelto::bench::FlushDenormals;

constexpr double kFs = 48000.0;
constexpr int kFrames = 512;
constexpr int kChannels = 8;

void BM_MultichannelVolume(benchmark::State& state) {
  FlushDenormals();
  auto vol = std::make_unique<CQuorVolSurr>();
  vol->Init(static_cast<float>(kFs), kChannels, kInitFirst);
  vol->SetLinkMode(static_cast<int>(state.range(0)));
  vol->SetLevelerLinkMode(state.range(1) != 0);
  vol->SetSurrLevelerWeightFilterType(2, 100);
  vol->SetSurrGainVolume(6.0f, 100);
  const std::vector<float> in = Noise(static_cast<std::size_t>(kChannels) * kFrames);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int n = 0; n < kFrames; ++n) vol->ProcessKernel(&in[kChannels * n], &out[kChannels * n], kChannels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] = benchmark::Counter(kFrames / kFs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MultichannelVolume)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"linkMode", "levellerLink"});

}  // namespace
