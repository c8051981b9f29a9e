// The shipped default presets (the committed JkPreset.mps) with the DSP
// library and the control application's engine control: the effect switch
// changes what the headphones hear in every listening mode. The DSP runs in
// this process, and its first start registers the file through the real
// EnlistPreset; the application's requests come from jk_engine, another
// process, so they arrive as the shell's change notifications do in the
// service. Run under dbus-run-session.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AmbisonicsV2.h"
#include "MyFX.h"
#include "QAAPO.h"
#include "dispatch.h"
#include "library_test_support.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;
namespace fs = std::filesystem;
using kelto::test::chain::FloatFormat;

constexpr double kRate = 48000.0;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.25;  // -12 dBFS on the front pair
constexpr unsigned kBlock = 512;

struct Levels {
  double leftDb;
  double rightDb;
};

class ShippedPresets : public ::testing::Test {
 public:
  enum class Preset { shipped, missing, damaged };

 protected:
  void SetUp() override { StartDsp(Preset::shipped); }

  // Installs the preset file as given and starts the DSP, whose first start
  // registers it when it can.
  void StartDsp(Preset file) {
    apotest::removeEverything();
    apotest::install(KELTO_SHELL_LIBRARY, "libQuorAudioShell.so");
    apotest::install(KELTO_ENLIST_PRESET, "EnlistPreset");
    const fs::path preset = kelto::host::systemPath(apotest::kPresetFile);
    fs::create_directories(preset.parent_path());
    fs::remove(preset);
    if (file == Preset::shipped) fs::copy_file(KELTO_JKPRESET_FILE, preset);
    if (file == Preset::damaged) std::ofstream(preset, std::ios::binary) << "BPAM\x01";

    const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
    const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8);
    handle = QAAPO_Initialize("APORenderC", &in, &out, kBlock, 0, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    // The shell starts listening on the main queue; once a block queued after
    // that has run, changes from other processes reach the effect.
    bool listening = false;
    d::mainQueue().async([&] { listening = true; });
    ASSERT_EQ(d::runMainUntil([&] { return listening; }, 20s), d::RunResult::done);
  }
  void TearDown() override {
    if (handle != nullptr) QAAPO_Uninitialize(handle);
    apotest::uninstall("EnlistPreset");
    apotest::removeEverything();
  }

  CMyFX& Effect() { return *static_cast<CMyFX*>(static_cast<QAAPOHandle*>(handle)->effect); }
  int RoomPreset() {
    return static_cast<CAmbisonicsV2*>(Effect().m_Ambisonics.RendererHandle())->m_nPresetIndex;
  }
  static std::optional<double> Stored(unsigned id) {
    kelto::host::defaults::Suite suite(apotest::kSuite);
    auto v = suite.value(apotest::kGeneralKey, "Param" + std::to_string(id));
    return v ? v->asDouble() : std::nullopt;
  }

  // Plays the tone through the effect for `seconds` and measures the last half
  // second of each output channel.
  Levels Render(double seconds) {
    apotest::ServiceBuffers buffers(kBlock);
    std::vector<float> left, right;
    const auto blocks = static_cast<unsigned>(seconds * kRate / kBlock);
    for (unsigned b = 0; b < blocks; ++b) {
      for (unsigned f = 0; f < kBlock; ++f, ++sample_) {
        const auto v = static_cast<float>(kToneAmplitude * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(sample_) / kRate));
        for (unsigned c = 0; c < apotest::ServiceBuffers::kChannels; ++c) buffers.input[f * 8 + c] = c < 2 ? v : 0.0f;
      }
      EXPECT_EQ(QAAPO_Process(handle, kBlock, buffers.inRecords, buffers.outRecords, nullptr, nullptr), 1);
      if (static_cast<double>(blocks - b) * kBlock > 0.5 * kRate) continue;
      for (unsigned f = 0; f < kBlock; ++f) {
        left.push_back(buffers.output[f * 8]);
        right.push_back(buffers.output[f * 8 + 1]);
      }
    }
    return {kelto::test::toDb(kelto::test::magnitudeAt(left, kToneHz, kRate)),
            kelto::test::toDb(kelto::test::magnitudeAt(right, kToneHz, kRate))};
  }

  // Renders the tone for a while and prints its levels; how far the louder
  // difference from the dry tone is, dB.
  double DistanceFromDry(const std::string& what) {
    const double dryDb = kelto::test::toDb(kToneAmplitude);
    const Levels levels = Render(1.5);
    std::printf("%s: left %.1f dBFS, right %.1f dBFS (dry %.1f)\n", what.c_str(), levels.leftDb, levels.rightDb, dryDb);
    return std::max(std::fabs(levels.leftDb - dryDb), std::fabs(levels.rightDb - dryDb));
  }

  void* handle = nullptr;
  unsigned long sample_ = 0;
};

// Runs the engine control in its own process with the given requests.
int Engine(const std::vector<std::string>& requests) {
  std::vector<std::string> args = {KELTO_JK_ENGINE};
  args.insert(args.end(), requests.begin(), requests.end());
  return apotest::runProgram(args);
}

TEST_F(ShippedPresets, TheSwitchChangesTheSoundInEveryListeningMode) {
  ASSERT_TRUE(kelto::host::defaults::Suite(apotest::kSuite).value(apotest::kDefaultPresetsKey, "DefaultPreset"))
      << "the first start registered the shipped file";
  struct Mode {
    const char* name;
    int roomPreset;  // the renderer's room preset the mode selects
  };
  const Mode modes[] = {{"0", 0}, {"1", 1}, {"2", 2}};
  for (const Mode& mode : modes) {
    for (const bool on : {false, true}) {
      SCOPED_TRACE(std::string("listening mode ") + mode.name + (on ? ", switch on" : ", switch off"));
      ASSERT_EQ(Engine({"mode", mode.name, "switch", on ? "on" : "off"}), 0);
      const double live = on ? 1.0 : 0.0;
      // A mode change is applied under the preset hold, which ends once the
      // notifications have settled.
      EXPECT_EQ(d::runMainUntil(
                    [&] {
                      return Effect().m_AmbisonicsOnValue == live && RoomPreset() == mode.roomPreset &&
                             Effect().m_Hold.load() == 0;
                    },
                    20s),
                d::RunResult::done)
          << "the effect has the switch at " << Effect().m_AmbisonicsOnValue << " and room preset " << RoomPreset();
      EXPECT_EQ(Stored(2040), live) << "the active value in the store";
      const double offDry = DistanceFromDry(std::string("mode ") + mode.name + ", switch " + (on ? "on" : "off"));
      if (on)
        EXPECT_GT(offDry, 1.0) << "rendered";
      else
        EXPECT_LT(offDry, 0.5) << "the dry tone";
    }
  }
}

// The default presets cannot be registered (the file is missing or
// damaged): the DSP plays with basic settings, and the switch still decides
// whether the renderer runs; what the engine control sets is the active value
// the DSP loads at its next start.
class PresetsThatCannotBeRegistered : public ShippedPresets,
                                      public ::testing::WithParamInterface<ShippedPresets::Preset> {
 protected:
  void SetUp() override { StartDsp(GetParam()); }
};

TEST_P(PresetsThatCannotBeRegistered, TheSwitchStillDecidesWhetherTheEffectPlays) {
  ASSERT_FALSE(kelto::host::defaults::Suite(apotest::kSuite).value(apotest::kDefaultPresetsKey, "DefaultPreset"))
      << "nothing could be registered";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    ASSERT_EQ(Engine({"switch", on ? "on" : "off"}), 0) << "the engine control takes the switch";
    const double live = on ? 1.0 : 0.0;
    EXPECT_EQ(d::runMainUntil([&] { return Effect().m_AmbisonicsOnValue == live; }, 20s), d::RunResult::done);
    EXPECT_EQ(Stored(2040), live) << "the active value in the store";
    const double offDry = DistanceFromDry(std::string("no presets, switch ") + (on ? "on" : "off"));
    if (on)
      EXPECT_GT(offDry, 1.0) << "rendered with basic settings";
    else
      EXPECT_LT(offDry, 0.5) << "the dry tone";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PresetsThatCannotBeRegistered,
                         ::testing::Values(ShippedPresets::Preset::missing, ShippedPresets::Preset::damaged),
                         [](const ::testing::TestParamInfo<ShippedPresets::Preset>& p) {
                           return std::string(p.param == ShippedPresets::Preset::missing ? "Missing" : "Damaged");
                         });

}  // namespace
