// The headphone path of the effect object as the service runs it: 48 kHz,
// 512-frame blocks of stereo, 5.1 or 7.1 noise in, binaural stereo out, the
// renderer on with a slowly turning head, the upmixer on for stereo input.
// Reports frames per second and the real-time multiple (seconds of audio per
// CPU second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "MyFX.h"
#include "algsys.h"

namespace {

using kelto::bench::Noise;

constexpr unsigned kFrames = 512;
constexpr unsigned kRate = 48000;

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
  PrivateIpcNamespace ipc;
  auto fx = std::make_unique<BenchHost>();
  const ALGFX_AUDIO_FORMAT_tag in{1, 0, channels, kRate, 32, 4, 4 * channels};
  const ALGFX_AUDIO_FORMAT_tag out{1, 0, 2, kRate, 32, 4, 8};
  if (!fx->Initialize(&in, &out, kFrames, kInitFirst, 15, 0, 3, -1) || !fx->m_Ambisonics.IsSharedMemoryOpen()) {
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
  std::vector<float> input = Noise(static_cast<std::size_t>(kFrames) * channels * blocks, 0.25f);
  std::vector<float> output(2 * kFrames);
  unsigned bytes = kFrames * channels * 4u;
  unsigned block = 0;
  std::uint32_t tick = 0;
  auto run = [&] {
    const float half = 0.25f * std::sin(0.002f * static_cast<float>(tick++));
    HeadTrackingData_t& live = fx->m_Ambisonics.SharedData()->live;
    live.data[1] = std::cos(half);
    live.data[4] = std::sin(half);
    const float* blockIn = input.data() + static_cast<std::size_t>(block) * kFrames * channels;
    fx->DoProcessJk_SFX_Block(output.data(), blockIn, &bytes);
    block = (block + 1) % blocks;
  };
  for (int b = 0; b < 200; ++b) run();  // caches, first-block jumps, CPU clock
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(output.data());
  }
  fx->UnlockForProcess();
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_x"] =
      benchmark::Counter(kFrames / static_cast<double>(kRate), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_HeadphonePath)->ArgName("channels")->Arg(2)->Arg(6)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
