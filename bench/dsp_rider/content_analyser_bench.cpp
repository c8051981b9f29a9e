// Throughput of the content analyser on a stereo stream (512-frame blocks, the
// FFT every 512 frames), as frames per second and as the real-time multiple
// (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "ContentAnalyser.h"

namespace {

using kelto::bench::Noise;

constexpr double kFs = 48000.0;

// Blocks arrive back to back at real-time spacing, whatever the CPU time.
struct PacedClock {
  static double Read(void* self) { return static_cast<PacedClock*>(self)->now; }
  double now = 0.0;
};

void BM_ContentAnalyser(benchmark::State& state) {
  kelto::bench::FlushDenormals();
  const int frames = static_cast<int>(state.range(0));
  PacedClock clock;
  auto sense = std::make_unique<CQuorSense>();
  sense->SetClock(&PacedClock::Read, &clock);
  sense->Init(static_cast<float>(kFs));
  std::vector<float> buf = Noise(2 * static_cast<std::size_t>(frames), 0.4f);
  for (auto _ : state) {
    sense->Process(buf.data(), frames, 2, 0);
    clock.now += frames / kFs;
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] = benchmark::Counter(frames / kFs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ContentAnalyser)->Arg(64)->Arg(512);

}  // namespace
