// Throughput of the FFT and the polyphase rate converters, reported as frames
// per second and as the real-time multiple (seconds of audio per CPU second).
#include "fft.h"
#include "rate_converters.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kTaps = 129;
constexpr int kChannels = 2;

std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t state = 12345u;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

void setRates(benchmark::State& state, double framesPerIteration, double sampleRate) {
  state.counters["frames/s"] = benchmark::Counter(framesPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(framesPerIteration / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

struct FftBuffers {
  explicit FftBuffers(int n)
      : twiddles(static_cast<std::size_t>(n / 2)), bitReverse(static_cast<std::size_t>(n)),
        work(static_cast<std::size_t>(n) + static_cast<std::size_t>(n / 2)), x(noise(static_cast<std::size_t>(n))),
        X(static_cast<std::size_t>(n / 2)), y(static_cast<std::size_t>(n)) {
    UpdateFFTTables(n, twiddles.data(), bitReverse.data());
  }
  std::vector<cmplxFFT> twiddles;
  std::vector<int> bitReverse;
  std::vector<cmplxFFT> work;
  std::vector<float> x;
  std::vector<cmplxFFT> X;
  std::vector<float> y;
};

// One transform per N samples of a 48 kHz stream (no overlap).
void BM_RealForwardFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FftBuffers b(n);
  FFT fft(n, b.twiddles.data(), b.bitReverse.data(), b.work.data());
  for (auto _ : state) {
    fft.rcfft(b.x.data(), b.X.data());
    benchmark::DoNotOptimize(b.X.data());
    benchmark::ClobberMemory();
  }
  setRates(state, n, 48000.0);
}
BENCHMARK(BM_RealForwardFft)->Arg(512)->Arg(4096);

void BM_RealInverseFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FftBuffers b(n);
  FFT fft(n, b.twiddles.data(), b.bitReverse.data(), b.work.data());
  fft.rcfft(b.x.data(), b.X.data());
  for (auto _ : state) {
    fft.crifft(b.X.data(), b.y.data());
    benchmark::DoNotOptimize(b.y.data());
    benchmark::ClobberMemory();
  }
  setRates(state, n, 48000.0);
}
BENCHMARK(BM_RealInverseFft)->Arg(512)->Arg(4096);

// Stereo 256-frame blocks at the rates where the converters engage: by 2 at
// 96 kHz, by 4 at 192 kHz. Rates count input frames at the input rate.
void BM_DownSample(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  IDownSample down(factor, 256, kTaps, kChannels);
  const std::vector<float> in = noise(256 * kChannels);
  std::vector<float> out(256 * kChannels);
  int produced = 0;
  for (auto _ : state) {
    down.DownSample(in.data(), 256, out.data(), &produced, 1);
    benchmark::DoNotOptimize(out.data());
  }
  setRates(state, 256, 48000.0 * factor);
}
BENCHMARK(BM_DownSample)->Arg(2)->Arg(4);

// Rates count output frames at the output rate.
void BM_UpSample(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  IUpSample up(factor, 256, kTaps, kChannels);
  const int inFrames = 256 / factor;
  const std::vector<float> in = noise(static_cast<std::size_t>(inFrames * kChannels));
  std::vector<float> out(256 * kChannels);
  int produced = 0;
  for (auto _ : state) {
    up.UpSample(in.data(), inFrames, out.data(), &produced, 1);
    benchmark::DoNotOptimize(out.data());
  }
  setRates(state, 256, 48000.0 * factor);
}
BENCHMARK(BM_UpSample)->Arg(2)->Arg(4);

// The host wrapper's path: decimate a block, (process,) interpolate it back.
void BM_DownUpRoundTrip(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  IDownSample down(factor, 256, kTaps, kChannels);
  IUpSample up(factor, 256, kTaps, kChannels);
  const std::vector<float> in = noise(256 * kChannels);
  std::vector<float> mid(256 * kChannels), out(256 * kChannels);
  int midFrames = 0, outFrames = 0;
  for (auto _ : state) {
    down.DownSample(in.data(), 256, mid.data(), &midFrames, 1);
    up.UpSample(mid.data(), midFrames, out.data(), &outFrames, 1);
    benchmark::DoNotOptimize(out.data());
  }
  setRates(state, 256, 48000.0 * factor);
}
BENCHMARK(BM_DownUpRoundTrip)->Arg(2)->Arg(4);

}  // namespace
