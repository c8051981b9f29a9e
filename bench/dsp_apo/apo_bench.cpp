// Blocks through the effect host: the interleave layer and the headphone
// chain as the service runs them, and the stereo chain with its budget check
// at 48 kHz and, in the light chain type, at 96 kHz behind the converters.
// Reports frames per second and the real-time multiple (seconds of audio per
// CPU second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "AlgFx.h"
#include "MyFXWrapper.h"
#include "algsys.h"

namespace {

using kelto::bench::Noise;

constexpr unsigned kFrames = 512;

ALGFX_AUDIO_FORMAT_tag Format(unsigned channels, unsigned rate) {
  return ALGFX_AUDIO_FORMAT_tag{1, 0, channels, rate, 32, 4, 4 * channels};
}

// The effect's named objects live in a namespace of this run and are removed
// afterwards, so the benchmark never meets a running system's.
struct PrivateIpcNamespace {
  PrivateIpcNamespace() {
    const std::string ns = "bench-apo-" + std::to_string(getpid());
    setenv("KELTO_IPC_NAMESPACE", ns.c_str(), 1);
  }
  ~PrivateIpcNamespace() {
    char meter[32];
    CMeterIPC::FormatName(meter, kMeterBlockName, 0, 1);
    char stereoMeter[32];
    CMeterIPC::FormatName(stereoMeter, "QuorAudioGFX", 0, 1);
    for (const char* name : {static_cast<const char*>(meter), static_cast<const char*>(stereoMeter),
                             JK_SHARED_MEMORY_NAME, kEchoRingName,
                             kEchoRingOfflineName, kNoiseRiderSharedDataName, kHalfDuplexSharedDataName})
      kelto::algsys::removeSharedMemory(name);
    ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
  }
};

void Counters(benchmark::State& state, unsigned rate) {
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(kFrames / static_cast<double>(rate), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ServiceBlock(benchmark::State& state) {
  kelto::bench::FlushDenormals();
  PrivateIpcNamespace ipc;
  const ALGFX_AUDIO_FORMAT_tag in = Format(8, 48000);
  ALGFX_AUDIO_FORMAT_tag out = Format(2, 48000);
  out.bytesPerFrame = 32;
  void* effect = nullptr;
  if (!ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, nullptr, kFrames, 0, nullptr, nullptr, 0)) {
    state.SkipWithError("no effect");
    return;
  }
  ALGFX_SetParameter(effect, 2, 0.0);
  ALGFX_SetParameter(effect, 2040, 1.0);  // renderer on
  std::vector<float> input = Noise(kFrames * 8, 0.25f, 4242u);
  std::vector<float> output(kFrames * 8);
  QAAPO_CHANNEL_INFO_tag inRecords[8] = {};
  QAAPO_CHANNEL_INFO_tag outRecords[2] = {};
  for (unsigned c = 0; c < 8; ++c) inRecords[c] = {1, 0, input.data() + c, kFrames, 0, 0};
  for (unsigned c = 0; c < 2; ++c) outRecords[c] = {1, 0, output.data() + c, kFrames, 0, 0};
  for (int b = 0; b < 100; ++b) ALGFX_Process(effect, inRecords, outRecords);
  for (auto _ : state) {
    ALGFX_Process(effect, inRecords, outRecords);
    benchmark::DoNotOptimize(output.data());
  }
  Counters(state, 48000);
  ALGFX_Uninitialize(effect);
}
BENCHMARK(BM_ServiceBlock)->Unit(benchmark::kMicrosecond);

void BM_StereoHost(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  const int chainType = static_cast<int>(state.range(1));
  PrivateIpcNamespace ipc;
  {
    CMyFXWrapper fx;
    const ALGFX_AUDIO_FORMAT_tag in = Format(2, rate);
    const ALGFX_AUDIO_FORMAT_tag out = Format(2, rate);
    if (!fx.Initialize(&in, &out, kFrames, kInitFirst, 0, 0, chainType, -1)) {
      state.SkipWithError("no effect");
      return;
    }
    fx.LockForProcess();
    fx.SetParameter(2, 0.0);
    fx.SetParameter(322, 1.0);     // budget watched ...
    fx.SetParameter(323, 1e6);     // ... but never exceeded
    const std::vector<float> input = Noise(kFrames * 2, 0.25f, 4242u);
    std::vector<float> output(kFrames * 2);
    for (int b = 0; b < 100; ++b) {
      unsigned ib = kFrames * 8, ob = kFrames * 8;
      fx.DoProcessEntry(output.data(), input.data(), &ib, &ob);
    }
    for (auto _ : state) {
      unsigned ib = kFrames * 8, ob = kFrames * 8;
      fx.DoProcessEntry(output.data(), input.data(), &ib, &ob);
      benchmark::DoNotOptimize(output.data());
    }
    Counters(state, rate);
    fx.UnlockForProcess();
  }
}
BENCHMARK(BM_StereoHost)
    ->ArgNames({"fs", "chain"})
    ->Args({48000, 0})
    ->Args({96000, 2})
    ->Args({192000, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
