// Throughput of the psychoacoustic bass and the 3D widening kernels on a stereo
// band record, reported as frames per second and as the real-time multiple
// (seconds of 48 kHz audio per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "Bass.h"
#include "ThreeD.h"

namespace {

using kelto::bench::FlushDenormals;

constexpr float kFs = 48000.0f;
constexpr int kFrames = 512;

// kFrames band records of 8 floats.
std::vector<float> Bands() {
  std::vector<float> v(8 * kFrames);
  std::uint32_t state = 12345u;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 0.25f;
  }
  return v;
}

void SetRates(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(kFrames / static_cast<double>(kFs), benchmark::Counter::kIsIterationInvariantRate);
}

CFiltersSt Design() {
  CFiltersSt f;
  f.Init(kFs, kInitFirst);
  f.mUseTable = false;
  return f;
}

template <class Bass>
void RunBass(benchmark::State& state, Bass& bass) {
  std::vector<float> bands = Bands();
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      float* b = &bands[8 * f];
      float* o = &out[2 * f];
      bass.PreProcess(b, o);
      bass.ProcessFrame(b, o);
      bass.PostProcess(b, o);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}

// Main instance, wideband kernel (the stereo path's default); argument: light mode.
void BM_BassWideband(benchmark::State& state) {
  FlushDenormals();
  CFiltersSt filters = Design();
  CQuorBassSt bass;
  bass.Init(&filters, kFs, 80.0f, 32.0f, 2, 1, kInitFirst);
  bass.SetLightMode(static_cast<int>(state.range(0)));
  bass.SetByPassValue(0);
  RunBass(state, bass);
}
BENCHMARK(BM_BassWideband)->Arg(0)->Arg(1);

// A surround group's single-band instance.
void BM_BassSingleBand(benchmark::State& state) {
  FlushDenormals();
  CFiltersSt filters = Design();
  CQuorBassStSingleBand bass;
  bass.Init(&filters, kFs, 80.0f, 32.0f, 2, 1, kInitFirst);
  bass.SetByPassValue(0);
  RunBass(state, bass);
}
BENCHMARK(BM_BassSingleBand);

// 3D kernels: 0 processCenter (Normal mode), 4 processHeadPhones4, and the extended
// headphone model (argument 5, called directly).
void BM_3D(benchmark::State& state) {
  FlushDenormals();
  CFiltersSt filters = Design();
  C4BandXOverSt xover;
  xover.Init(&filters, 400.0f, 80.0f, 4000.0f, 2, kInitFirst);
  auto m = std::make_unique<CQuor3DSt>();
  m->Init(kFs, &xover, kInitFirst);
  m->SetEffect(67, 1, 0.0f);
  m->SetCenterOnOff(1);
  const auto kernel = state.range(0);
  if (kernel == 4 || kernel == 5) m->SetProcess(4);
  std::vector<float> bands = Bands();
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      float* b = &bands[8 * f];
      float* o = &out[2 * f];
      o[0] = b[0];
      o[1] = b[4];
      if (kernel == 5) {
        m->processHeadPhones(b, o);
      } else {
        m->ProcessFrame(b, o);
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}
BENCHMARK(BM_3D)->Arg(0)->Arg(4)->Arg(5);

}  // namespace
