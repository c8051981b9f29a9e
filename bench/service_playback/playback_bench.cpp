// The playback engine's render callback, one output cycle at a time: the
// ring buffer taken (from memory here; the ring read itself is measured by
// bench_service_reader), non-finite samples cleared, the DSP run or left out,
// the fold to stereo, and the capture hand-over. "NoDsp" is the service
// without the DSP library; "Dsp" runs libQuorAudioAPO.so on the headphone
// stream with the renderer on (when the library is built).
//
// Runs in a temporary root, home and IPC namespace of its own, removed at the
// end. The DSP library reaches its parameter store only with a session bus:
// run under dbus-run-session.
#include "KCDSPHost.h"
#include "KCPlayback.h"
#include "KCPreferences.h"
#include "audio_hal.h"
#include "output_unit.h"
#include "ipc_cleanup.h"
#include "paths.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(KELTO_APO_LIBRARY)
#include "defaults.h"
#endif

namespace {

namespace hal = kelto::host::hal;

// The bench's own root, home and IPC namespace.
struct Sandbox {
  std::string root;
  Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/root");
    std::filesystem::create_directories(root + "/home");
    ::setenv("KELTO_ROOT", (root + "/root").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("KELTO_IPC_NAMESPACE", ("bench" + std::to_string(::getpid())).c_str(), 1);
    // The segments its programs make are noted there, for the clean-up at the end.
    ::setenv(kelto::test::kIpcLedgerVariable, (root + "/sysv-ledger").c_str(), 0);
#if defined(KELTO_APO_LIBRARY)
    const std::string folder = kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk");
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(KELTO_APO_LIBRARY, folder + "/libQuorAudioAPO.so");
    std::filesystem::create_symlink(KELTO_SHELL_LIBRARY, folder + "/libQuorAudioShell.so");
    // Without the installer's preset the effect starts muted: unmute it and
    // switch the renderer on.
    kelto::host::defaults::Suite suite("group.Kelto.Quor.Defaults");
    const char* key = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
    suite.setValueCreatingKey(key, "Param2", 0.0);
    suite.setValueCreatingKey(key, "Param2040", 1.0);
#endif
  }
  ~Sandbox() {
    // What the DSP library left behind in this process's namespace.
    kelto::test::RemoveIpcObjectsOf(::getpid());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

// The ring's 8 channels of noise, handed out as the driver would.
class NoiseReader : public I_KeltoVirtualDevice {
 public:
  NoiseReader() : noise_(8 * 4096) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.25f, 0.25f);
    for (float& v : noise_) v = dist(rng);
  }
  int Read(float* buffer, unsigned frames, unsigned long long) override {
    if (buffer != nullptr) std::memcpy(buffer, noise_.data(), std::size_t{frames} * 8 * sizeof(float));
    return 0;
  }
  int SetSampleRate(unsigned long) override { return 0; }
  int Setup() override { return 0; }
  int Cleanup() override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  unsigned NumChannels() override { return 8; }

 private:
  std::vector<float> noise_;
};

void RenderCallback(benchmark::State& state, bool withDsp) {
  Sandbox& box = sandbox();
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  hal::resetSim();
  hal::setSimIOPacing(hal::SimIOPacing::manual);
  hal::SimAudioSystem::DeviceOptions speakers;
  speakers.transport = hal::kTransportBuiltIn;
  hal::sim().setDefaultOutputDevice(hal::sim().addOutputDevice("Speakers", speakers));
  hal::SimAudioSystem::DeviceOptions virt;
  virt.outputChannels = 8;
  hal::sim().addOutputDevice("Jk Headphones", virt);

  {
    KCPreferences prefs((box.root + "/KeltoLoop.Preferences").c_str());
    prefs.SetDeviceName("Speakers", true);
    prefs.SetSampleRate(48000);
    prefs.SetBufferSize(static_cast<unsigned short>(frames));
    prefs.SetBypassAPOProcessing(false);
    std::unique_ptr<I_QuorAudioAPO> dsp = withDsp ? std::make_unique<KCQuorAudioAPO>()
                                                  : std::make_unique<KCQuorAudioAPO>(KCQuorAudioAPO::EntryPoints{});
    KCQuorAudioAPO* host = static_cast<KCQuorAudioAPO*>(dsp.get());
    KCPlayback engine(prefs, KCPlayback::Parts{std::make_unique<NoiseReader>(), std::move(dsp), nullptr});
    if (engine.RestartPlayback() != 0) {
      state.SkipWithError("playback did not start");
    } else if (withDsp && !host->IsInitialized()) {
      state.SkipWithError("the DSP library is missing or found no parameter store (run under dbus-run-session)");
    } else {
      std::vector<float> out(2 * std::size_t{frames});
      hal::AudioBufferList list;
      list.numberBuffers = 1;
      list.buffers[0] = {2, static_cast<std::uint32_t>(out.size() * sizeof(float)), out.data()};
      hal::AudioTimeStamp stamp;
      // Past the start silence, and warm.
      for (std::uint32_t i = engine.SilenceCountdown() + 20; i > 0; --i)
        KCPlayback::AudioIOProc(&engine, nullptr, &stamp, 0, frames, &list);
      for (auto _ : state) {
        KCPlayback::AudioIOProc(&engine, nullptr, &stamp, 0, frames, &list);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
      }
      const double done = static_cast<double>(state.iterations()) * frames;
      state.counters["frames/s"] = benchmark::Counter(done, benchmark::Counter::kIsRate);
      state.counters["x realtime @48k"] = benchmark::Counter(done / 48000.0, benchmark::Counter::kIsRate);
    }
  }
  hal::resetSim();
}

void NoDsp(benchmark::State& state) { RenderCallback(state, false); }
#if defined(KELTO_APO_LIBRARY)
void Dsp(benchmark::State& state) { RenderCallback(state, true); }
#endif

}  // namespace

BENCHMARK(NoDsp)->Arg(128)->Arg(512)->Arg(1024);
#if defined(KELTO_APO_LIBRARY)
BENCHMARK(Dsp)->Arg(128)->Arg(512)->Arg(1024);
#endif
