// CQuorAmbisnoicsV2 as the effect chain runs it (PreProcess, the rendering
// kernel, PostProcess) on 512-frame blocks of noise with a head that keeps
// turning, so the pose transitions and mid-block filter updates are included.
// Reports frames per second and the real-time multiple (seconds of audio per
// CPU second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "QuorAmbisonicsV2.h"
#include "algsys.h"

namespace {

// The adapter attaches its head-pose block through the platform layer, as in
// the service.
const bool kHostPlatformInstalled = kelto::algsys::installDspPlatform();

using kelto::bench::Noise;
using kelto::bench::FlushDenormals;

constexpr int kFrames = 512;

// The head-pose block of this run lives in its own namespace and is removed
// afterwards, so the benchmark never meets a running system's block.
struct PrivateIpcNamespace {
  PrivateIpcNamespace() {
    const std::string ns = "bench-renderer-" + std::to_string(getpid());
    setenv("KELTO_IPC_NAMESPACE", ns.c_str(), 1);
  }
  ~PrivateIpcNamespace() { kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME); }
};

void BM_Adapter(benchmark::State& state) {
  const int inputs = static_cast<int>(state.range(0));
  const auto fs = static_cast<float>(state.range(1));
  FlushDenormals();
  PrivateIpcNamespace ipc;
  CQuorAmbisnoicsV2 adapter;
  adapter.Init(fs, inputs, 2, kInitFirst);
  adapter.SetNumSamplesPerBuffer(kFrames);
  if (!adapter.IsSharedMemoryOpen() || !adapter.RendererHandle()) {
    state.SkipWithError("adapter could not be initialised");
    return;
  }
  const int blocks = 64;
  std::vector<float> in = Noise(static_cast<std::size_t>(kFrames * inputs * blocks), 0.25f);
  std::vector<float> out(kFrames * 2);
  int block = 0;
  std::uint32_t tick = 0;
  // Warm-up: caches, the renderer's first-block jumps and the CPU clock.
  for (int b = 0; b < 200; ++b) {
    float* blockIn = in.data() + static_cast<std::size_t>((b % blocks) * kFrames * inputs);
    adapter.PreProcess(blockIn, out.data());
    adapter.process(blockIn, out.data());
    adapter.PostProcess(blockIn, out.data());
  }
  for (auto _ : state) {
    // A new pose every block: a slow head turn.
    const float half = 0.25f * std::sin(0.002f * static_cast<float>(tick++));
    HeadTrackingData_t& live = adapter.SharedData()->live;
    live.data[1] = std::cos(half);
    live.data[4] = std::sin(half);
    float* blockIn = in.data() + static_cast<std::size_t>(block * kFrames * inputs);
    adapter.PreProcess(blockIn, out.data());
    adapter.process(blockIn, out.data());
    adapter.PostProcess(blockIn, out.data());
    benchmark::DoNotOptimize(out.data());
    block = (block + 1) % blocks;
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(kFrames / static_cast<double>(fs), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Adapter)
    ->ArgNames({"inputs", "fs"})
    ->Args({2, 48000})
    ->Args({6, 48000})
    ->Args({8, 48000})
    ->Args({8, 96000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
