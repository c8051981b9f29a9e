// libQuorAudioAPO.so as the service uses it: loaded at run time, its three
// entry points bound by name, the shell library loaded by it from the system
// folder. Run under dbus-run-session: the shell's change notifications travel
// over the session bus and are delivered on this program's main loop.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MyFX.h"
#include "QAAPO.h"
#include "dispatch.h"
#include "library_test_support.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;
using kelto::test::chain::FloatFormat;

TEST(ApoLibrary, ExportsExactlyTheEntryPointsTheEffectInterfaceAndTheFactory) {
  const std::string command = std::string("nm -D --defined-only '") + KELTO_APO_LIBRARY + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    found.insert(text.substr(text.find_last_of(' ') + 1));
  }
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed";
  const std::set<std::string> expected = {
      "QAAPO_Initialize",       "QAAPO_Process",         "QAAPO_Uninitialize",       "ALGFX_Initialize",
      "ALGFX_Process",          "ALGFX_Uninitialize",    "ALGFX_SetParameter",       "ALGFX_SetParametersArray",
      "ALGFX_GetParameterDefault", "ALGFX_Smoothing_Begin", "ALGFX_Reinitialize",    "ALGFX_Enable",
      "ALGFX_GetParameter",     "ALGFX_GetParametersArray", "ALGFX_GetFXInfo",       "ALGFX_GetAPIInfo",
      "CreateFXLib"};
  EXPECT_EQ(found, expected);
}

#ifdef KELTO_SHELL_LIBRARY

class ApoWithShell : public ::testing::Test {
 protected:
  void SetUp() override {
    apotest::removeEverything();
    apotest::install(KELTO_SHELL_LIBRARY, "libQuorAudioShell.so");
    library = ::dlopen(KELTO_APO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    initialize = reinterpret_cast<QAAPO_InitializeFn>(::dlsym(library, "QAAPO_Initialize"));
    process = reinterpret_cast<QAAPO_ProcessFn>(::dlsym(library, "QAAPO_Process"));
    uninitialize = reinterpret_cast<QAAPO_UninitializeFn>(::dlsym(library, "QAAPO_Uninitialize"));
    ASSERT_TRUE(initialize && process && uninitialize);
  }
  void TearDown() override {
    if (handle != nullptr) uninitialize(handle);
    apotest::removeEverything();
  }

  // The effect behind the handle, through its own interface (the calls run the
  // library's code).
  CMyFX& Effect() { return *static_cast<CMyFX*>(static_cast<QAAPOHandle*>(handle)->effect); }
  double Trim() {
    double dB = 0;
    return Effect().GetTrimOutput(&dB) ? dB : 1e9;
  }

  void* library = nullptr;
  QAAPO_InitializeFn initialize = nullptr;
  QAAPO_ProcessFn process = nullptr;
  QAAPO_UninitializeFn uninitialize = nullptr;
  void* handle = nullptr;
};

TEST_F(ApoWithShell, FullCycleLoadsTheStoreRendersAndFollowsChangesFromAnotherProcess) {
  apotest::writeStore({{"Param27", -6.0}, {"Param2", 0.0}, {"Param335", 0.0}, {"Version", 3.0}});
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8);
  handle = initialize("APORenderC", &in, &out, 512, 0, 0, nullptr);
  ASSERT_NE(handle, nullptr);

  // Stored parameters, the headphone chain, two output channels.
  EXPECT_NEAR(Trim(), -6.0, 1e-4);
  EXPECT_FALSE(Effect().GetFadeOnSilentEnable());
  EXPECT_TRUE(Effect().IsJKActivated());
  EXPECT_EQ(Effect().m_ChainType.load(), 3u);
  EXPECT_EQ(Effect().GetNumOutputChannels(), 2u);

  apotest::ServiceBuffers buffers(512);
  int dummy = 0;
  EXPECT_EQ(process(handle, 0, buffers.inRecords, buffers.outRecords, nullptr, nullptr), 0);
  EXPECT_EQ(process(handle, 512, buffers.inRecords, buffers.outRecords, &dummy, nullptr), 0);
  EXPECT_EQ(process(handle, 512, nullptr, buffers.outRecords, nullptr, nullptr), 0);
  for (float v : buffers.output) ASSERT_EQ(v, 7.0f) << "refused calls write nothing";
  for (int b = 0; b < 8; ++b) ASSERT_EQ(process(handle, 512, buffers.inRecords, buffers.outRecords, nullptr, &dummy), 1);
  double energy = 0;
  for (unsigned f = 0; f < 512; ++f) {
    for (unsigned c = 0; c < 2; ++c) {
      const double v = buffers.output[f * 8 + c];
      ASSERT_TRUE(std::isfinite(v));
      energy += v * v;
    }
    for (unsigned c = 2; c < 8; ++c) ASSERT_EQ(buffers.output[f * 8 + c], 7.0f);
  }
  EXPECT_GT(energy, 0.0);

  // The shell starts listening on the main queue; once that has run, a change
  // made by another process reaches the chain.
  bool listening = false;
  d::mainQueue().async([&] { listening = true; });
  ASSERT_EQ(d::runMainUntil([&] { return listening; }, 10s), d::RunResult::done);
  ASSERT_EQ(apotest::runProgram({KELTO_APO_SHELL_PEER, KELTO_SHELL_LIBRARY, "set", "27", "-12"}), 0);
  EXPECT_EQ(d::runMainUntil([&] { return std::fabs(Trim() + 12.0) < 1e-4; }, 20s), d::RunResult::done);

  ASSERT_EQ(apotest::runProgram({KELTO_APO_SHELL_PEER, KELTO_SHELL_LIBRARY, "array", "335", "1", "27", "-3"}), 0);
  EXPECT_EQ(d::runMainUntil([&] { return Effect().GetFadeOnSilentEnable() && std::fabs(Trim() + 3.0) < 1e-4; }, 20s),
            d::RunResult::done);

  EXPECT_TRUE(uninitialize(handle));
  handle = nullptr;
  EXPECT_TRUE(uninitialize(nullptr));
}


#if defined(KELTO_ENLIST_PRESET)

// Plays as the service's audio thread does: 512-frame blocks of a 250 Hz tone
// of 0.25 on the front pair at the pace of a 48 kHz device. A thread that falls
// behind plays the blocks it owes at once, so every block is processed and
// what is heard depends on the library alone. Keeps the left ear.
class ServiceAudioThread {
 public:
  static constexpr unsigned kRate = 48000;
  static constexpr unsigned kFrames = 512;

  ServiceAudioThread(QAAPO_ProcessFn process, void* handle, std::size_t capacityFrames)
      : m_process(process), m_handle(handle), m_buffers(kFrames) {
    m_left.resize(capacityFrames);
    m_thread = std::thread([this] { Run(); });
  }
  ~ServiceAudioThread() { Stop(); }

  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  std::size_t Frames() const { return m_written.load(std::memory_order_acquire); }
  const std::vector<float>& Left() const { return m_left; }
  bool Failed() const { return m_failed.load(); }

 private:
  void Run() {
    const auto blockTime = std::chrono::nanoseconds(1'000'000'000LL * kFrames / kRate);
    auto due = std::chrono::steady_clock::now();
    uint64_t frame = 0;
    while (!m_stop.load()) {
      std::this_thread::sleep_until(due);
      due += blockTime;
      for (unsigned f = 0; f < kFrames; ++f, ++frame) {
        const double t = static_cast<double>(frame) / kRate;
        const auto x = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 250.0 * t));
        m_buffers.input[f * 8] = m_buffers.input[f * 8 + 1] = x;
      }
      if (m_process(m_handle, kFrames, m_buffers.inRecords, m_buffers.outRecords, nullptr, nullptr) != 1)
        m_failed.store(true);
      const std::size_t at = m_written.load(std::memory_order_relaxed);
      if (at + kFrames > m_left.size()) break;
      for (unsigned f = 0; f < kFrames; ++f) m_left[at + f] = m_buffers.output[f * 8];
      m_written.store(at + kFrames, std::memory_order_release);
    }
  }

  QAAPO_ProcessFn m_process;
  void* m_handle;
  apotest::ServiceBuffers m_buffers;
  std::vector<float> m_left;
  std::atomic<std::size_t> m_written{0};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::thread m_thread;
};

float LargestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float largest = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
    largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
  return largest;
}

// The peak of every 5 ms from `from` to `to`, for a failure message.
std::string Course(const std::vector<float>& x, std::size_t from, std::size_t to) {
  std::ostringstream text;
  constexpr std::size_t kSlice = ServiceAudioThread::kRate / 200;
  for (std::size_t i = from; i + kSlice <= std::min(to, x.size()); i += kSlice) {
    float p = 0.0f;
    for (std::size_t k = i; k < i + kSlice; ++k) p = std::max(p, std::fabs(x[k]));
    text << (i == from ? "" : " ") << static_cast<int>(p * 1000.0f + 0.5f);
  }
  return text.str() + " (x 0.001)";
}

// A listening mode chosen in the control application travels as it does in the
// running system: another process switches the preset type bits through its own
// shell library, that shell writes the store and posts its notifications, and
// the DSP library, loaded as the service loads it with the shipped presets
// registered, applies them while a tone plays. Every change, also two that come
// 50 ms apart, must be one fade out and one fade in: no step between samples
// well above the tone's own. Each room keeps its level whenever it is chosen.
TEST_F(ApoWithShell, ListeningModesChosenInTheAppFadeOutAndInWithoutAClick) {
  apotest::install(KELTO_ENLIST_PRESET, "EnlistPreset");
  const std::string preset = kelto::host::systemPath(apotest::kPresetFile);
  std::filesystem::create_directories(std::filesystem::path(preset).parent_path());
  std::filesystem::copy_file(KELTO_JKPRESET_FILE, preset, std::filesystem::copy_options::overwrite_existing);
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8);
  handle = initialize("APORenderC", &in, &out, 512, 0, 0, nullptr);
  ASSERT_NE(handle, nullptr);
  bool listening = false;
  d::mainQueue().async([&] { listening = true; });
  ASSERT_EQ(d::runMainUntil([&] { return listening; }, 10s), d::RunResult::done);

  // Runs the peer, with this program's main loop running all the while.
  const auto choose = [](std::vector<std::string> modes, int gapMs) {
    std::vector<std::string> args = {KELTO_APO_SHELL_PEER, KELTO_SHELL_LIBRARY, "modes", std::to_string(gapMs)};
    args.insert(args.end(), modes.begin(), modes.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = -1;
    bool reaped = false;
    const bool ended =
        d::runMainUntil([&] { return reaped || (reaped = ::waitpid(pid, &status, WNOHANG) == pid); }, 60s) ==
        d::RunResult::done;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(choose({"0"}, 0), 0);

  constexpr std::size_t kRate = ServiceAudioThread::kRate;
  struct Change {
    std::vector<std::string> modes;
    int gapMs;
  };
  const Change changes[] = {{{"1"}, 0}, {{"2"}, 0}, {{"0"}, 0}, {{"1"}, 0}, {{"0"}, 0}, {{"2", "1"}, 50}};
  ServiceAudioThread audio(process, handle, kRate * 30);
  // A second and a half of sound after each change, however long the
  // machine takes to play it.
  const auto playOn = [&](std::size_t from) {
    return d::runMainUntil([&] { return audio.Frames() >= from + kRate * 3 / 2; }, 60s) == d::RunResult::done;
  };
  ASSERT_TRUE(playOn(0));
  std::vector<std::size_t> starts;
  for (const Change& c : changes) {
    starts.push_back(audio.Frames());
    ASSERT_EQ(choose(c.modes, c.gapMs), 0);
    ASSERT_TRUE(playOn(audio.Frames()));
  }
  starts.push_back(audio.Frames());
  audio.Stop();
  ASSERT_FALSE(audio.Failed());
  const std::vector<float>& left = audio.Left();

  constexpr std::size_t kQuarter = kRate / 4;
  std::map<std::string, std::vector<double>> levels;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const std::string room = changes[i].modes.back();
    SCOPED_TRACE("change " + std::to_string(i) + " to mode " + room);
    const std::size_t start = starts[i];
    const std::size_t next = starts[i + 1];
    const float steady = std::max(LargestStep(left, start - kQuarter, start), LargestStep(left, next - kQuarter, next));
    ASSERT_GT(steady, 0.0f) << "the tone is heard";
    EXPECT_LE(LargestStep(left, start, next - kQuarter), 3.0f * steady)
        << "steady step " << steady << "; peak per 5 ms: " << Course(left, start, start + kRate * 6 / 10);
    levels[room].push_back(kelto::test::toDb(
        kelto::test::rms(std::span<const float>(left.data() + next - kQuarter, kQuarter))));
  }
  // Each room sounds alike every time, and the modes are heard apart.
  for (const auto& [room, dB] : levels)
    for (double v : dB) EXPECT_NEAR(v, dB.front(), 0.1) << "mode " << room;
  EXPECT_GT(std::fabs(levels["2"].front() - levels["0"].front()), 3.0);
  EXPECT_GT(std::fabs(levels["1"].front() - levels["0"].front()), 0.5);
}

#endif  // KELTO_ENLIST_PRESET

#endif  // KELTO_SHELL_LIBRARY

}  // namespace
