// A listening mode chosen in the control application, heard where the user
// hears it: another program switches the preset type bits through its shell
// library, the running KeltoLoop's DSP library takes the notifications, and
// the change reaches the headphones of a private PipeWire while pw-play plays
// a tone into "Jk Headphones". The session helpers: pipewire_session.h.
#include "pipewire_session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kelto::test::pipewire;
using namespace std::chrono_literals;

constexpr std::size_t kSlice = 240;  // 5 ms

// The largest sample of the left channel in every 5 ms.
std::vector<float> Envelope(const Recording& r) {
  std::vector<float> peaks;
  const std::size_t frames = r.frames.size() / 2;
  for (std::size_t at = 0; at + kSlice <= frames; at += kSlice) {
    float p = 0.0f;
    for (std::size_t i = at; i < at + kSlice; ++i) p = std::max(p, std::fabs(r.frames[2 * i]));
    peaks.push_back(p);
  }
  return peaks;
}

float Median(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Dip {
  std::size_t first;  // slices
  std::size_t end;
};

// Runs of at least 50 ms, with the tone before and after them, at which it
// is all but gone (below `floor`): the silence in the middle of a mode
// change. A lost cycle of a loaded graph is shorter.
std::vector<Dip> Dips(const std::vector<float>& envelope, float floor) {
  std::vector<Dip> dips;
  std::size_t start = 0;
  bool heard = false;
  bool quiet = false;
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    const bool now = envelope[i] < floor;
    if (now && !quiet) start = i;
    if (!now && quiet && heard && i - start >= 10) dips.push_back({start, i});
    heard = heard || !now;
    quiet = now;
  }
  return dips;
}

// Three mode changes, 0 to 1, 1 to 2 and 2 to 0, each two seconds after the
// last. Each is one stretch of silence between the old room and the new one,
// nothing around it louder than the louder of the two, and each room plays
// at its own level.
TEST_F(PipeWireService, AListeningModeChosenThroughTheShellLibraryIsHeardWithoutABurst) {
  const fs::path root = std::getenv("KELTO_ROOT");
  const fs::path tool = root / "Library/Application Support/Kelto/KeltoJk/EnlistPreset";
  const fs::path presets = root / "Library/Application Support/Kelto/Preset/JkPreset.mps";
  fs::create_directories(tool.parent_path());
  fs::create_directories(presets.parent_path());
  if (!fs::exists(fs::symlink_status(tool))) fs::create_symlink(KELTO_ENLIST_PRESET, tool);
  fs::copy_file(KELTO_JKPRESET_FILE, presets, fs::copy_options::overwrite_existing);
  ServiceOptions o;
  o.bypass = false;
  startService(o);

  const std::string source = file("tone.wav", tones(16.0, {{250, 0.25}, {250, 0.25}}), 2);
  std::atomic<bool> allChosen{true};
  std::thread changes;
  const Recording r = record({"pw-play", "--target", "jk_headphones", source}, [&] {
    const std::string recording = (dir_ / ("rec" + std::to_string(recordings_ - 1) + ".wav")).string();
    changes = std::thread([&, recording] {
      // From the moment the tone is heard, however long the player took.
      eventually(
          [&] {
            unsigned channels = 0;
            const std::vector<float> sofar = readWav(recording, &channels);
            return std::any_of(sofar.begin(), sofar.end(), [](float v) { return std::fabs(v) > 0.01f; });
          },
          60s);
      for (const char* mode : {"1", "2", "0"}) {
        std::this_thread::sleep_for(2s);
        if (run({KELTO_APO_SHELL_PEER, KELTO_SHELL_LIBRARY, "modes", "0", mode}) != 0) allChosen = false;
      }
    });
  });
  changes.join();
  ASSERT_TRUE(allChosen) << "the shell library refused a mode";
  ASSERT_TRUE(r.allFinite());

  const std::vector<float> envelope = Envelope(r);
  const float typical = Median(envelope);
  ASSERT_GT(typical, 0.02f) << "the rendered tone is missing";
  const std::vector<Dip> dips = Dips(envelope, 0.05f * typical);
  ASSERT_EQ(dips.size(), 3u) << "one silence per change";

  const auto levelOver = [&](std::size_t from, std::size_t to) {
    return Median(std::vector<float>(envelope.begin() + static_cast<std::ptrdiff_t>(from),
                                     envelope.begin() + static_cast<std::ptrdiff_t>(std::min(to, envelope.size()))));
  };
  constexpr std::size_t kAround = 30;  // 150 ms
  constexpr std::size_t kSettled = 100;  // 500 ms
  std::vector<float> before, after;
  for (const Dip& d : dips) {
    ASSERT_GE(d.first, kAround + kSettled);
    const std::size_t from = d.first - kAround;
    const std::size_t to = std::min(d.end + kAround, envelope.size());
    before.push_back(levelOver(from - kSettled, from));
    after.push_back(levelOver(to, to + kSettled));
    const float loudest = *std::max_element(envelope.begin() + static_cast<std::ptrdiff_t>(from),
                                            envelope.begin() + static_cast<std::ptrdiff_t>(to));
    EXPECT_LE(loudest, 1.26f * std::max(before.back(), after.back()))
        << "a burst around the change at " << static_cast<double>(d.first * kSlice) / kRate << " s";
  }
  const auto dB = [](float a, float b) { return 20.0 * std::log10(static_cast<double>(a) / static_cast<double>(b)); };
  // Multimedia a little below Movie Theater, Voice well above both, and Movie
  // Theater as loud as it was before.
  EXPECT_LT(dB(after[0], before[0]), -0.5);
  EXPECT_GT(dB(after[1], before[1]), 4.0);
  EXPECT_NEAR(dB(after[2], before[0]), 0.0, 0.5);
}

}  // namespace
