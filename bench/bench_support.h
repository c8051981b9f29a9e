// Helpers the audio benchmarks share: a repeatable noise signal, the two
// throughput counters every benchmark reports, and the denormal mode of the
// audio thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "realtime.h"

namespace kelto::bench {

// Uniform noise in [-amplitude, amplitude) from a fixed seed, the same on
// every run.
inline std::vector<float> Noise(std::size_t n, float amplitude = 0.5f, std::uint32_t seed = 12345u) {
  std::vector<float> v(n);
  std::uint32_t state = seed;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * amplitude;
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

// As on the audio thread.
inline void FlushDenormals() { kelto::rt::FlushDenormals(); }

}  // namespace kelto::bench
