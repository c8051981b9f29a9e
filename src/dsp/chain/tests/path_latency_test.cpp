// How late an impulse leaves the effect, path by path, with the formats the
// service's DSP host uses (eight interleaved channels in, the two output
// channels written into eight-channel frames, 512-frame blocks at 48 kHz).
// The chain adds nothing of its own: what delays the sound is the volume
// stages' look-ahead (64 frames at 48 kHz, which their limiters need to lower
// the gain before a peak arrives) and, while the renderer runs, the virtual
// room's travel time from the loudspeakers (1.5 m) to the ears.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "AlgFx.h"
#include "host_test_support.h"

namespace {

constexpr unsigned kChannels = 8;
constexpr unsigned kFrames = 512;
constexpr unsigned kRate = 48000;
constexpr int kLookAhead = 64;

// The frame at which an impulse on the front left channel, played after a
// second of silence, first reaches 1 % of its largest output; -1 when it never
// does.
int Onset(const std::map<uint32_t, double>& settings) {
  void* effect = nullptr;
  const ALGFX_AUDIO_FORMAT_tag in{1, 0, kChannels, kRate, 32, 4, 4 * kChannels};
  const ALGFX_AUDIO_FORMAT_tag out{1, 0, 2, kRate, 32, 4, 4 * kChannels};
  EXPECT_TRUE(ALGFX_Initialize(&effect, 0, "APORenderC", &in, &out, nullptr, kFrames, 0, nullptr, nullptr, 0));
  if (effect == nullptr) return -1;
  for (const auto& [id, value] : settings) EXPECT_TRUE(ALGFX_SetParameter(effect, id, value)) << "parameter " << id;
  std::vector<float> x(kFrames * kChannels, 0.0f), y(kFrames * kChannels, 0.0f);
  QAAPO_CHANNEL_INFO_tag inRecords[kChannels];
  QAAPO_CHANNEL_INFO_tag outRecords[2];
  for (unsigned c = 0; c < kChannels; ++c) inRecords[c] = {1, 0, x.data() + c, kFrames, 0, 0};
  for (unsigned c = 0; c < 2; ++c) outRecords[c] = {1, 0, y.data() + c, kFrames, 0, 0};
  for (unsigned b = 0; b < kRate / kFrames; ++b) EXPECT_TRUE(ALGFX_Process(effect, inRecords, outRecords));
  std::vector<float> response;
  for (unsigned b = 0; b < 4; ++b) {
    x[0] = b == 0 ? 0.5f : 0.0f;
    EXPECT_TRUE(ALGFX_Process(effect, inRecords, outRecords));
    for (unsigned f = 0; f < kFrames; ++f) {
      response.push_back(std::fabs(y[f * kChannels]) + std::fabs(y[f * kChannels + 1]));
    }
  }
  ALGFX_Uninitialize(effect);
  hosttest::RemoveAllEffectObjects();
  float peak = 0.0f;
  for (float v : response) peak = std::max(peak, v);
  for (std::size_t i = 0; i < response.size(); ++i) {
    if (peak > 0.0f && response[i] >= 0.01f * peak) return static_cast<int>(i);
  }
  return -1;
}

// Without the renderer the latency is exact: nothing, or the volume stage's
// look-ahead while that stage runs.
TEST(PathLatency, WithoutTheRendererOnlyTheVolumeLookAheadDelays) {
  struct Case {
    const char* path;
    std::map<uint32_t, double> settings;
    int frames;
  };
  const Case cases[] = {
      {"headphone, bypass-all", {{2, 0.0}, {2040, 1.0}, {1, 1.0}}, 0},
      {"headphone, volume on", {{2, 0.0}, {2040, 0.0}}, kLookAhead},
      {"headphone, volume off", {{2, 0.0}, {2040, 0.0}, {20, 0.0}}, 0},
      {"surround, volume on", {{2, 0.0}, {2040, 0.0}, {140, 1.0}}, kLookAhead},
  };
  for (const Case& c : cases) EXPECT_EQ(Onset(c.settings), c.frames) << c.path;
}

// With the renderer the sound arrives after the room's travel time, within the
// head's delays either side (the ear facing a loudspeaker hears it earlier, the
// other later), plus exactly the volume's look-ahead while the volume runs.
TEST(PathLatency, TheRendererAddsTheRoomsTravelTime) {
  const double travel = 1.5 / 343.0 * kRate;
  const double head = 0.55 / (2.0 * M_PI) / 343.0 * kRate;  // a 55 cm head's radius, in frames of sound
  const int rendered = Onset({{2, 0.0}, {2040, 1.0}, {20, 0.0}});
  EXPECT_GE(rendered, static_cast<int>(travel - head));
  EXPECT_LE(rendered, static_cast<int>(travel + 3.0 * head) + 1);
  const int headphone = Onset({{2, 0.0}, {2040, 1.0}});
  const int surround = Onset({{2, 0.0}, {2040, 1.0}, {140, 1.0}});
  EXPECT_EQ(headphone, rendered + kLookAhead) << "headphone, volume on";
  EXPECT_EQ(surround, rendered + kLookAhead) << "surround, volume on";
  std::printf("rendered: %d frames with the volume off, %d (headphone) and %d (surround) with it on\n", rendered,
              headphone, surround);
}

}  // namespace
