// Support for the unit tests of every component: seeded test signals, buffer
// comparison, single-bin spectrum measurement, an allocation guard for
// audio-thread code, environment scopes and child processes.
//
// Link kelto_testsupport_main (kelto_add_test does) to get a main() that gives
// every test process its own KELTO_IPC_NAMESPACE, KELTO_ROOT and HOME, so tests
// never meet each other or the user's real files and IPC objects.
#pragma once

#include "env_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kelto::test {

// ---- signals (all deterministic) --------------------------------------------

// n samples of 0 with `amplitude` at index `at`.
std::vector<float> impulse(std::size_t n, std::size_t at = 0, float amplitude = 1.0f);

// amplitude * sin(2 pi f t + phase), t = i / fs.
std::vector<float> sine(std::size_t n, double freqHz, double fs, double amplitude = 1.0, double phaseRad = 0.0);

// Exponential (log) sweep from f0 to f1 over n samples.
std::vector<float> logSweep(std::size_t n, double f0Hz, double f1Hz, double fs, double amplitude = 1.0);

// Uniform white noise in [-amplitude, amplitude] from a seeded generator.
std::vector<float> whiteNoise(std::size_t n, std::uint32_t seed, double amplitude = 1.0);

// Interleave / pick one channel of an interleaved buffer.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);
std::vector<float> channelOf(std::span<const float> interleaved, std::size_t channels, std::size_t channel);

// ---- measurement -----------------------------------------------------------

struct BufferDiff {
  double maxError = 0.0;      // largest |a[i] - b[i]|
  std::size_t index = 0;      // where it occurs
  double expected = 0.0;      // b[index]
  double actual = 0.0;        // a[index]
  bool sizeMismatch = false;  // sizes differ (only the common prefix is compared)
};

BufferDiff compareBuffers(std::span<const float> actual, std::span<const float> expected);
BufferDiff compareBuffers(std::span<const double> actual, std::span<const double> expected);

// gtest predicate: EXPECT_TRUE(buffersNear(a, b, 1e-6)) reports the worst sample.
::testing::AssertionResult buffersNear(std::span<const float> actual, std::span<const float> expected,
                                       double tolerance);
::testing::AssertionResult buffersNear(std::span<const double> actual, std::span<const double> expected,
                                       double tolerance);

// Amplitude of the component at freqHz (single-bin DFT over the whole span,
// scaled so a full-length sine of amplitude A gives A when the span holds a
// whole number of periods).
double magnitudeAt(std::span<const float> signal, double freqHz, double fs);
inline double toDb(double linear) { return 20.0 * std::log10(linear); }

double rms(std::span<const float> signal);
double peak(std::span<const float> signal);
// Seconds into an interleaved recording of `channels` channels at which a
// sample first rises above 0.001 on any channel; -1 when none does.
double firstSoundSeconds(std::span<const float> interleaved, unsigned channels, double rate);

// ---- allocation guard ------------------------------------------------------

// Counts operator new calls and calls of the C allocation functions (malloc,
// calloc, realloc, aligned_alloc, posix_memalign; operator new only under a
// sanitizer) on the calling thread while it lives:
//   { AllocationGuard g; runBlocks(); EXPECT_EQ(g.count(), 0u); }
class AllocationGuard {
 public:
  AllocationGuard();
  std::size_t count() const;

 private:
  std::size_t start_;
};

// Total allocation calls on the calling thread since it started.
std::size_t threadAllocationCount();

// ---- processes -------------------------------------------------------------

// Runs fn in a forked child and returns its exit status (fn's result), or
// -signal when it died of a signal. A gtest failure inside fn does not reach the
// parent: return non-zero instead. Waits at most timeoutMs: a bound for a child
// that hangs, far above what a slow, loaded machine needs.
int runInChild(const std::function<int()>& fn, int timeoutMs = 120000);

// A directory removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelto::test
