// The noise-suppressor output stage as the stereo path runs it (one kernel call
// per frame, in place) on 512-frame blocks of noise with a tone that comes and
// goes, in its three configurations (VOICE, MEDIA, light), and one suppressor's
// cascade and eight-lane paths with the same six bands. Reports frames per
// second and the real-time multiple (seconds of audio per CPU second) at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "KNSOutput.h"

namespace {

using kelto::bench::FlushDenormals;

constexpr int kFrames = 512;
constexpr int kBlocks = 64;
constexpr float kFs = 48000.0f;

std::vector<float> Signal() {
  std::vector<float> v(static_cast<std::size_t>(2 * kFrames * kBlocks));
  std::uint32_t state = 12345u;
  for (std::size_t i = 0; i < v.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 0.05f;
    const auto frame = static_cast<float>(i / 2);
    const float tone = ((i / 2) / 4096) % 2 == 0 ? 0.3f * std::sin(0.0916f * frame) : 0.0f;
    v[i] = noise + tone;
  }
  return v;
}

void Report(benchmark::State& state) {
  const auto frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["x realtime"] = benchmark::Counter(frames / static_cast<double>(kFs), benchmark::Counter::kIsRate);
}

// range(0): 0 VOICE, 1 MEDIA, 2 light
void BM_OutputStage(benchmark::State& state) {
  FlushDenormals();
  auto stage = std::make_unique<cKNSOutput>();
  stage->Init(kFs, kInitFirst);
  const auto config = state.range(0);
  stage->SetParameter(cKNSOutput::PARAM_MODE, config == 1 ? 1.0 : 0.0);
  if (config == 2) {
    stage->SetLightMode(1);
    stage->SwitchCoefs();
  }
  stage->SetParameter(cKNSOutput::PARAM_ACTIVE, 1.0);
  const std::vector<float> source = Signal();
  std::vector<float> work(static_cast<std::size_t>(2 * kFrames));
  int block = 0;
  for (auto _ : state) {
    const float* in = source.data() + static_cast<std::size_t>(2 * kFrames * block);
    std::copy(in, in + 2 * kFrames, work.begin());
    for (int f = 0; f < kFrames; ++f) {
      float* frame = work.data() + 2 * f;
      stage->Process(frame, frame);
    }
    benchmark::DoNotOptimize(work.data());
    block = (block + 1) % kBlocks;
  }
  Report(state);
}
BENCHMARK(BM_OutputStage)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"voice0_media1_light2"});

// range(0): 0 cascade, 1 eight-lane pipeline; one stereo suppressor, six bands.
void BM_SuppressorPath(benchmark::State& state) {
  FlushDenormals();
  auto k = std::make_unique<cKNS>();
  k->Init(kFs, 2, kInitFirst);
  const bool cascade = state.range(0) == 0;
  const std::vector<float> source = Signal();
  std::vector<float> work(static_cast<std::size_t>(2 * kFrames));
  int block = 0;
  for (auto _ : state) {
    const float* in = source.data() + static_cast<std::size_t>(2 * kFrames * block);
    std::copy(in, in + 2 * kFrames, work.begin());
    for (int f = 0; f < kFrames; ++f) {
      float* frame = work.data() + 2 * f;
      if (cascade) {
        k->processKNSCascade(frame, frame);
      } else {
        k->processKNSParallelEntry(frame, frame);
      }
    }
    benchmark::DoNotOptimize(work.data());
    block = (block + 1) % kBlocks;
  }
  Report(state);
}
BENCHMARK(BM_SuppressorPath)->Arg(0)->Arg(1)->ArgNames({"cascade0_lanes1"});

}  // namespace
