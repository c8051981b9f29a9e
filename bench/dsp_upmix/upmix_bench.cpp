// Throughput of the stereo-to-surround upmixer as the processing paths run it
// (per frame: PreProcess, the selected kernel, PostProcess) for 4, 6 and 8
// output channels, and of the surround output trims on 8-channel frames;
// reported as frames per second and as the real-time multiple (seconds of
// 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "SurroundTrim.h"
#include "UpmixSurrSt.h"

namespace {

constexpr double kFs = 48000.0;
constexpr int kFrames = 512;

using kelto::bench::FlushDenormals;
using kelto::bench::Noise;

void SetRates(benchmark::State& state, double framesPerIteration) {
  kelto::bench::SetRates(state, framesPerIteration, kFs);
}

// One 512-frame block upmixed in place, the stereo pair in slots 0 and 1 of
// each frame, as the headphone path lays it out.
void BM_UpmixStereoTo(benchmark::State& state) {
  FlushDenormals();
  const int channels = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  auto upmix = std::make_unique<CQuorSurrSt>();
  upmix->Init(static_cast<float>(kFs), channels, kInitFirst);
  upmix->SetUpmixModeSurrSt(mode);
  upmix->SetByPassValue(0);
  const auto stereo = Noise(2 * kFrames);
  const std::size_t width = static_cast<std::size_t>(channels);
  std::vector<float> block(kFrames * width);
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFrames; ++f) {
      float* frame = block.data() + f * width;
      frame[0] = stereo[2 * f];
      frame[1] = stereo[2 * f + 1];
      upmix->PreProcess(static_cast<const float*>(frame), frame);
      upmix->RunKernel(frame, frame, 2);
      upmix->PostProcess(static_cast<const float*>(frame), frame);
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}
BENCHMARK(BM_UpmixStereoTo)
    ->ArgNames({"channels", "mode"})
    ->Args({4, 1})
    ->Args({6, 1})
    ->Args({8, 1})
    ->Args({6, 0});

void BM_SurroundTrimsEightChannels(benchmark::State& state) {
  FlushDenormals();
  auto trims = std::make_unique<CMultiTrim>();
  trims->Init(static_cast<float>(kFs), kInitFirst);
  auto block = Noise(8 * kFrames);
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFrames; ++f) trims->RunKernel(block.data() + 8 * f, block.data() + 8 * f, 8);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  SetRates(state, kFrames);
}
BENCHMARK(BM_SurroundTrimsEightChannels);

}  // namespace
