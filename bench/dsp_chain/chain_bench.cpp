// The headphone path of the effect object as the service runs it: blocks of
// stereo, 5.1 or 7.1 noise in, binaural stereo out, the renderer on with a
// slowly turning head, the upmixer on for stereo input, the built-in default
// settings (no preset file is installed here). 7.1 runs at 48 kHz with 128-
// and 512-frame blocks and at 44.1, 96 and 192 kHz with 512. Reports frames
// per second and the real-time multiple (seconds of audio per CPU second).
//
// BM_MotionToSound measures how fast a head turn reaches the ears: a 1 kHz
// tone plays from the centre channel with the head facing it; at a known
// sample time a 90-degree turn is written into the head-pose block, as a
// tracker would, and the output's left/right balance (1 ms windows) is
// followed until it has moved half-way to its new value. The pose is written
// half a buffer into a block (a tracker is not synchronous with the audio), so
// the block after it picks it up. Reported in milliseconds: the measured time
// from the write to the half-way point in the rendered output (pickup wait
// plus the renderer's pose smoothing and filter updates), the device buffer
// the service's output adds on top (one buffer), and their sum.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "MyFX.h"
#include "algsys.h"
#include "bench_support.h"

namespace {

// The host operations the headphone path never calls.
class BenchHost : public CMyFX {
 public:
  int CheckProcTime() override { return 1; }
  void StartMeasureSection(int) override {}
  void StopMeasureSection(int) override {}
  void SetModulesXFade(int on) override {
    CQuorBaseClass* modules[] = {&m_QuorBass,   &m_QuorHf,    &m_Peq[0],     &m_Peq[1],  &m_ArbitraryEq,
                                 &m_MultiBand, &m_KNSOutput, &m_Ambisonics, &m_QuorSurr};
    for (CQuorBaseClass* m : modules) m->SetXfade(on, m_LockedForProcess != 0);
  }
  void DoProcessEntry(float* out, const float* in, unsigned int* inBytes, unsigned int*) override {
    DoProcessJk_SFX_Block(out, in, inBytes);
  }
  void SetFadeFromProcessToMute() override {}
  void SetFadeFromMuteToProcess() override {}
  bool GetFadeOnSilentEnable() override { return true; }
  unsigned int GetNumInputChannels() override { return m_InputFormat.channels; }
  unsigned int GetNumOutputChannels() override { return m_OutputFormat.channels; }
};


// The named objects of this run live in their own namespace and are removed
// afterwards, so the benchmark never meets a running system's blocks.
struct PrivateIpcNamespace {
  PrivateIpcNamespace() {
    const std::string ns = "bench-chain-" + std::to_string(getpid());
    setenv("KELTO_IPC_NAMESPACE", ns.c_str(), 1);
  }
  ~PrivateIpcNamespace() {
    char meter[32];
    CMeterIPC::FormatName(meter, kMeterBlockName, 0, 1);
    kelto::algsys::removeSharedMemory(meter);
    kelto::algsys::removeSharedMemory(JK_SHARED_MEMORY_NAME);
    kelto::algsys::removeSharedMemory(kEchoRingName);
    kelto::algsys::removeSharedMemory(kNoiseRiderSharedDataName);
    kelto::algsys::removeSharedMemory(kHalfDuplexSharedDataName);
    ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
  }
};

void BM_HeadphonePath(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto rate = static_cast<unsigned>(state.range(1));
  const auto frames = static_cast<unsigned>(state.range(2));
  kelto::bench::FlushDenormals();
  PrivateIpcNamespace ipc;
  auto fx = std::make_unique<BenchHost>();
  const ALGFX_AUDIO_FORMAT_tag in{1, 0, channels, rate, 32, 4, 4 * channels};
  const ALGFX_AUDIO_FORMAT_tag out{1, 0, 2, rate, 32, 4, 8};
  if (!fx->Initialize(&in, &out, frames, kInitFirst, 15, 0, 3, -1) || !fx->m_Ambisonics.IsSharedMemoryOpen()) {
    state.SkipWithError("effect could not be initialised");
    return;
  }
  fx->m_AmbisonicsOnValue = 1.0;
  fx->ActivateJK(true);
  fx->LockForProcess();
  fx->m_Unmuted.store(1);
  fx->m_QuorSurr.SetByPassValue(0);
  fx->m_QuorSurr.SwitchCoefs();

  const unsigned blocks = 64;
  std::vector<float> input = kelto::bench::Noise(static_cast<std::size_t>(frames) * channels * blocks);
  std::vector<float> output(2 * frames);
  unsigned bytes = frames * channels * 4u;
  unsigned block = 0;
  std::uint32_t tick = 0;
  auto run = [&] {
    const float half = 0.25f * std::sin(0.002f * static_cast<float>(tick++));
    HeadTrackingData_t& live = fx->m_Ambisonics.SharedData()->live;
    live.data[1] = std::cos(half);
    live.data[4] = std::sin(half);
    const float* blockIn = input.data() + static_cast<std::size_t>(block) * frames * channels;
    fx->DoProcessJk_SFX_Block(output.data(), blockIn, &bytes);
    block = (block + 1) % blocks;
  };
  for (int b = 0; b < 200; ++b) run();  // caches, first-block jumps, CPU clock
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(output.data());
  }
  fx->UnlockForProcess();
  kelto::bench::SetRates(state, frames, rate);
}

BENCHMARK(BM_HeadphonePath)
    ->ArgNames({"channels", "fs", "frames"})
    ->Args({2, 48000, 512})
    ->Args({6, 48000, 512})
    ->Args({8, 48000, 512})
    ->Args({8, 48000, 128})
    ->Args({8, 44100, 512})
    ->Args({8, 96000, 512})
    ->Args({8, 192000, 512})
    ->Unit(benchmark::kMicrosecond);


// Sets up the headphone path for 7.1 input as the service runs it.
std::unique_ptr<BenchHost> MakeHeadphonePath(unsigned channels, unsigned rate, unsigned frames) {
  auto fx = std::make_unique<BenchHost>();
  const ALGFX_AUDIO_FORMAT_tag in{1, 0, channels, rate, 32, 4, 4 * channels};
  const ALGFX_AUDIO_FORMAT_tag out{1, 0, 2, rate, 32, 4, 8};
  if (!fx->Initialize(&in, &out, frames, kInitFirst, 15, 0, 3, -1) || !fx->m_Ambisonics.IsSharedMemoryOpen()) {
    return nullptr;
  }
  fx->m_AmbisonicsOnValue = 1.0;
  fx->ActivateJK(true);
  fx->LockForProcess();
  fx->m_Unmuted.store(1);
  return fx;
}

void WriteYaw(BenchHost& fx, double yawRad) {
  HeadTrackingData_t& live = fx.m_Ambisonics.SharedData()->live;
  live.data[1] = static_cast<float>(std::cos(0.5 * yawRad));
  live.data[2] = 0.0f;
  live.data[3] = 0.0f;
  live.data[4] = static_cast<float>(std::sin(0.5 * yawRad));
}

void BM_MotionToSound(benchmark::State& state) {
  const auto frames = static_cast<unsigned>(state.range(0));
  constexpr unsigned kChannels = 8, kRate = 48000, kCentre = 2;
  constexpr double kToneHz = 1000.0;
  constexpr unsigned kWindow = kRate / 1000;  // one period of the tone
  kelto::bench::FlushDenormals();
  PrivateIpcNamespace ipc;
  double measuredMs = 0.0;
  for (auto _ : state) {
    auto fx = MakeHeadphonePath(kChannels, kRate, frames);
    if (!fx) {
      state.SkipWithError("effect could not be initialised");
      return;
    }
    const unsigned before = 2 * kRate, after = 2 * kRate;  // settle, then follow the turn
    const unsigned blocks = (before + after) / frames;
    const unsigned turnBlock = before / frames;
    // The turn is written half a buffer into turnBlock.
    const double turnSample = (turnBlock + 0.5) * frames;
    std::vector<float> in(static_cast<std::size_t>(frames) * kChannels, 0.0f), out(2 * frames);
    std::vector<float> left, right;
    left.reserve(static_cast<std::size_t>(blocks) * frames);
    right.reserve(left.capacity());
    unsigned bytes = frames * kChannels * 4u;
    std::uint64_t t = 0;
    WriteYaw(*fx, 0.0);
    for (unsigned b = 0; b < blocks; ++b) {
      if (b == turnBlock + 1) WriteYaw(*fx, std::numbers::pi / 2);
      for (unsigned n = 0; n < frames; ++n, ++t) {
        in[static_cast<std::size_t>(n) * kChannels + kCentre] =
            0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(t) / kRate));
      }
      fx->DoProcessJk_SFX_Block(out.data(), in.data(), &bytes);
      for (unsigned n = 0; n < frames; ++n) {
        left.push_back(out[2 * n]);
        right.push_back(out[2 * n + 1]);
      }
    }
    fx->UnlockForProcess();

    // Balance in dB per window, and the times at the window centres.
    auto balanceAt = [&](std::size_t w) {
      double l = 0.0, r = 0.0;
      for (std::size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) {
        l += static_cast<double>(left[i]) * static_cast<double>(left[i]);
        r += static_cast<double>(right[i]) * static_cast<double>(right[i]);
      }
      return 10.0 * std::log10((l + 1e-20) / (r + 1e-20));
    };
    const std::size_t windows = left.size() / kWindow;
    const std::size_t turnWindow = static_cast<std::size_t>(turnSample) / kWindow;
    double start = 0.0, end = 0.0;
    for (std::size_t w = turnWindow - 200; w < turnWindow - 100; ++w) start += balanceAt(w) / 100.0;
    for (std::size_t w = windows - 100; w < windows; ++w) end += balanceAt(w) / 100.0;
    const double half = 0.5 * (start + end);
    const bool rising = end > start;
    double crossing = -1.0;
    for (std::size_t w = turnWindow; w < windows; ++w) {
      const double v = balanceAt(w);
      if (rising ? v >= half : v <= half) {
        crossing = (static_cast<double>(w) + 0.5) * kWindow;
        break;
      }
    }
    if (crossing < 0.0 || std::fabs(end - start) < 1.0) {
      state.SkipWithError("the balance did not move with the turn");
      return;
    }
    measuredMs = 1000.0 * (crossing - turnSample) / kRate;
    state.counters["balance_start_dB"] = start;
    state.counters["balance_end_dB"] = end;
  }
  const double bufferMs = 1000.0 * frames / kRate;
  state.counters["render_ms"] = measuredMs;
  state.counters["device_buffer_ms"] = bufferMs;
  state.counters["motion_to_sound_ms"] = measuredMs + bufferMs;
}

BENCHMARK(BM_MotionToSound)->ArgName("frames")->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
