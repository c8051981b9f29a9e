// Helpers the audio benchmarks share: a repeatable noise signal, the two
// throughput counters every benchmark reports, and the denormal mode of the
// audio thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kelto::bench {

// Uniform noise at half scale from a fixed seed.
inline std::vector<float> Noise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t state = 12345u;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 0.5f;
  }
  return v;
}

// Frames per second and the real-time multiple (seconds of audio at
// sampleRate per CPU second).
inline void SetRates(benchmark::State& state, double framesPerIteration, double sampleRate) {
  state.counters["frames/s"] = benchmark::Counter(framesPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(framesPerIteration / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

inline void FlushDenormals() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040u);  // as on the audio thread
#endif
}

}  // namespace kelto::bench
