// Throughput of the content analyser on a stereo stream (512-frame blocks, the
// FFT every 512 frames), as frames per second and as the real-time multiple
// (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ContentAnalyser.h"

namespace {

constexpr double kFs = 48000.0;

std::vector<float> Noise(std::size_t n, float amp) {
  std::vector<float> v(n);
  std::uint32_t state = 12345u;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * amp;
  }
  return v;
}

// Blocks arrive back to back at real-time spacing, whatever the CPU time.
struct PacedClock {
  static double Read(void* self) { return static_cast<PacedClock*>(self)->now; }
  double now = 0.0;
};

void BM_ContentAnalyser(benchmark::State& state) {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040u);  // as on the audio thread
#endif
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
