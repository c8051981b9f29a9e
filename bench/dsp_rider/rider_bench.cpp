// Throughput of the noise rider's capture and render kernels (one stereo frame
// per call, as the stereo chain runs them) and of the half duplex speaker fade
// and state machine (per block), as frames per second and as the real-time
// multiple (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "HalfDuplex.h"
#include "NoiseRider.h"
#include "algsys.h"

namespace {

using kelto::bench::Noise;
using kelto::bench::FlushDenormals;

constexpr double kFs = 48000.0;

// The rider and half duplex records are shared segments of the platform layer,
// as in the service.
const bool kHostPlatformInstalled = kelto::algsys::installDspPlatform();
constexpr int kFrames = 512;

void SetRates(benchmark::State& state, double framesPerIteration) {
  state.counters["frames/s"] = benchmark::Counter(framesPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(framesPerIteration / kFs, benchmark::Counter::kIsIterationInvariantRate);
}

class CountingHost : public CSystemUtilityAccess {
 public:
  void SetSystemVolumeDB(float dB) override { last = dB; }
  bool IsSystemVolumeAccessible() override { return true; }
  float last = 0.0f;
};

// The capture kernel on microphone noise, with the shared record attached.
void BM_NoiseRiderAnalyze(benchmark::State& state) {
  FlushDenormals();
  CNoiseRider rider;
  rider.Init(static_cast<float>(kFs), CNoiseRider::kModeCapture, kInitFirst);
  std::vector<float> buf = Noise(2 * kFrames, 0.3f);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i)
      rider.ProcessFrame(&buf[2 * static_cast<std::size_t>(i)], &buf[2 * static_cast<std::size_t>(i)]);
    benchmark::DoNotOptimize(buf.data());
  }
  SetRates(state, kFrames);
  kelto::algsys::removeSharedMemory(kNoiseRiderSharedDataName);
}
BENCHMARK(BM_NoiseRiderAnalyze);

// The render kernel while a capture instance brings new data every frame.
void BM_NoiseRiderRenderWithCapture(benchmark::State& state) {
  FlushDenormals();
  CountingHost host;
  CNoiseRider capture, render;
  capture.Init(static_cast<float>(kFs), CNoiseRider::kModeCapture, kInitFirst);
  render.Init(static_cast<float>(kFs), CNoiseRider::kModeRender, kInitFirst);
  render.SetSystemUtilityAccess(&host);
  render.SetSystemVolume(-30.0f, 0);
  std::vector<float> mic = Noise(2 * kFrames, 0.3f);
  std::vector<float> out = Noise(2 * kFrames, 0.5f);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      const auto at = 2 * static_cast<std::size_t>(i);
      capture.ProcessFrame(&mic[at], &mic[at]);
      render.ProcessFrame(&out[at], &out[at]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRates(state, kFrames);
  kelto::algsys::removeSharedMemory(kNoiseRiderSharedDataName);
}
BENCHMARK(BM_NoiseRiderRenderWithCapture);

// The speaker fade the stereo chain runs on every output block.
void BM_HalfDuplexSpeakerFade(benchmark::State& state) {
  FlushDenormals();
  CHalfDuplex hd;
  hd.Init(kInitFirst, 0);
  std::vector<float> buf = Noise(2 * kFrames, 0.5f);
  int block = 0;
  for (auto _ : state) {
    hd.SetFadeSpk((block++ / 8) % 2);
    hd.processSpkFadeInOut(buf.data(), buf.data(), kFrames, 2);
    benchmark::DoNotOptimize(buf.data());
  }
  SetRates(state, kFrames);
  kelto::algsys::removeSharedMemory(kHalfDuplexSharedDataName);
}
BENCHMARK(BM_HalfDuplexSpeakerFade);

// The capture side: state machine plus microphone fade per block.
void BM_HalfDuplexCapture(benchmark::State& state) {
  FlushDenormals();
  CHalfDuplex hd;
  hd.Init(kInitFirst, 0);
  std::vector<float> nearEnd = Noise(2 * kFrames, 0.5f);
  std::vector<float> farEnd = Noise(2 * kFrames, 0.05f);
  for (auto _ : state) {
    hd.Process(nearEnd.data(), farEnd.data(), nullptr, kFrames, kFrames, 2, 2);
    hd.processMicFadeInOut(nearEnd.data(), nearEnd.data(), kFrames, 2);
    benchmark::DoNotOptimize(nearEnd.data());
  }
  SetRates(state, kFrames);
  kelto::algsys::removeSharedMemory(kHalfDuplexSharedDataName);
}
BENCHMARK(BM_HalfDuplexCapture);

}  // namespace
