// The fades at the edges of dropouts in the read sound: steady sound and
// short runs of zeros pass bit for bit; at a gap the sound goes on and fades
// out without a step, comes back fading in, never louder than it was, and is
// exact again a fade's length away from the gap.
#include "KCUnderrunFade.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr unsigned kChannels = 8;
constexpr unsigned kRead = 512;
constexpr unsigned kFade = 240;  // 5 ms at 48 kHz

// Sound on channels 0 and 1 (the other six silent), cut to zeros over
// [gapFrom, gapTo), processed in reads of kRead frames. Returns the left channel.
std::vector<float> Faded(const std::vector<float>& sound, unsigned gapFrom, unsigned gapTo,
                         std::vector<float>* input = nullptr) {
  KCUnderrunFade fade;
  fade.Prepare(kChannels);
  fade.SetSampleRate(48000);
  std::vector<float> frames(sound.size() * kChannels, 0.0f);
  for (std::size_t f = 0; f < sound.size(); ++f) {
    if (f >= gapFrom && f < gapTo) continue;
    frames[f * kChannels] = frames[f * kChannels + 1] = sound[f];
  }
  if (input != nullptr) *input = kelto::test::channelOf(frames, kChannels, 0);
  for (std::size_t at = 0; at < sound.size(); at += kRead) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(kRead, sound.size() - at));
    fade.Process(frames.data() + at * kChannels, n);
  }
  return kelto::test::channelOf(frames, kChannels, 0);
}

float LargestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float step = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i)
    step = std::max(step, std::fabs(x[i] - x[i - 1]));
  return step;
}

TEST(UnderrunFade, SteadySoundAndShortZeroRunsPassUnchanged) {
  std::vector<float> sound = kelto::test::whiteNoise(4 * kRead, 3, 0.5);
  std::fill(sound.begin() + 700, sound.begin() + 707, 0.0f);  // 7 zero frames: part of the sound
  std::vector<float> input;
  const std::vector<float> out = Faded(sound, 0, 0, &input);
  EXPECT_EQ(out, input);
}

struct Gap {
  const char* name;
  bool tone;  // a 1 kHz tone, else noise
  unsigned from;
  unsigned to;
};

class UnderrunFadeGap : public ::testing::TestWithParam<Gap> {};

TEST_P(UnderrunFadeGap, FadesWithoutAStepAndNeverLouder) {
  const Gap g = GetParam();
  const std::size_t n = 8 * kRead;
  const std::vector<float> sound =
      g.tone ? kelto::test::sine(n, 1000.0, 48000.0, 0.5) : kelto::test::whiteNoise(n, 5, 0.5);
  std::vector<float> input;
  const std::vector<float> out = Faded(sound, g.from, g.to, &input);
  const float ownStep = LargestStep(input, 0, g.from);
  const double ownPeak = kelto::test::peak(input);
  // A tone's steps stay its own; noise steps anyway, but no larger than it does.
  EXPECT_LE(LargestStep(out, g.from - 2, g.to + kFade), (g.tone ? 1.1f : 1.0f) * ownStep);
  EXPECT_LE(kelto::test::peak(out), ownPeak);
  for (std::size_t i = 0; i < g.from; ++i) ASSERT_EQ(out[i], input[i]) << "before the gap, frame " << i;
  for (std::size_t i = g.from + kFade; i < g.to; ++i) ASSERT_EQ(out[i], 0.0f) << "inside the gap, frame " << i;
  for (std::size_t i = g.to + kFade; i < n; ++i) ASSERT_EQ(out[i], input[i]) << "after the gap, frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, UnderrunFadeGap,
    ::testing::Values(Gap{"ToneAcrossReads", true, 900, 2600}, Gap{"ToneWholeRead", true, 1024, 1536},
                      Gap{"ToneAtAZeroCrossing", true, 960, 2000}, Gap{"ToneShorterThanTheFade", true, 1100, 1200},
                      Gap{"NoiseAcrossReads", false, 900, 2600}, Gap{"NoiseShorterThanTheFade", false, 1100, 1200}),
    [](const ::testing::TestParamInfo<Gap>& param) { return std::string(param.param.name); });

// Sound for a moment between two gaps: still no step, and silence after.
TEST(UnderrunFade, ABriefReturnBetweenTwoGaps) {
  const std::vector<float> sound = kelto::test::sine(4 * kRead, 1000.0, 48000.0, 0.5);
  std::vector<float> input;
  std::vector<float> cut = sound;
  std::fill(cut.begin() + 600, cut.begin() + 1200, 0.0f);
  std::fill(cut.begin() + 1220, cut.end(), 0.0f);  // 20 frames of sound in between
  const std::vector<float> out = Faded(cut, 0, 0, &input);
  EXPECT_LE(LargestStep(out, 590, out.size()), 1.1f * LargestStep(input, 0, 600));
  EXPECT_LE(kelto::test::peak(out), kelto::test::peak(input));
  for (std::size_t i = 1220 + kFade; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(UnderrunFade, ProcessAllocatesNothing) {
  KCUnderrunFade fade;
  fade.Prepare(kChannels);
  std::vector<float> frames(kRead * kChannels, 0.0f);
  const std::vector<float> tone = kelto::test::sine(kRead, 1000.0, 48000.0, 0.5);
  for (unsigned f = 0; f < 300; ++f) frames[f * kChannels] = tone[f];
  kelto::test::AllocationGuard guard;
  for (int i = 0; i < 4; ++i) fade.Process(frames.data(), kRead);
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
