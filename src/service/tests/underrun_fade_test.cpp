// The fades at the edges of dropouts in the read sound. A dropout is where the
// driver wrote nothing (the reader is told how many frames of each read were
// written); everything written passes bit for bit, digital silence included.
// At a dropout the sound goes on and fades out without a step, comes back
// fading in, never louder than it was, and is exact again a fade's length
// away from the dropout.
#include "KCUnderrunFade.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned kChannels = 8;
constexpr unsigned kRead = 512;
constexpr unsigned kFade = 240;  // 5 ms at 48 kHz

using Gaps = std::vector<std::pair<unsigned, unsigned>>;

// Sound on channels 0 and 1 (the other six silent), processed in reads of
// kRead frames. From the start of each gap [from, to) the driver wrote
// nothing: the read that meets it ends in frames not written (so the gap lasts
// at least to the end of that read); when the driver writes again, it starts
// over ahead of the reader with written silence up to `to`. Returns the left
// channel.
std::vector<float> Faded(const std::vector<float>& sound, Gaps gaps, std::vector<float>* input = nullptr) {
  for (auto& [from, to] : gaps) to = std::max(to, (from + kRead - 1) / kRead * kRead);
  KCUnderrunFade fade;
  fade.Prepare(kChannels);
  fade.SetSampleRate(48000);
  std::vector<float> frames(sound.size() * kChannels, 0.0f);
  for (std::size_t f = 0; f < sound.size(); ++f) {
    const bool inGap = std::any_of(gaps.begin(), gaps.end(), [&](auto g) { return f >= g.first && f < g.second; });
    if (!inGap) frames[f * kChannels] = frames[f * kChannels + 1] = sound[f];
  }
  if (input != nullptr) *input = kelto::test::channelOf(frames, kChannels, 0);
  for (std::size_t at = 0; at < sound.size(); at += kRead) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(kRead, sound.size() - at));
    unsigned written = n;
    for (const auto& [from, to] : gaps) {
      if (from <= at && at < to && to >= at + n) written = 0;
      if (at < from && from < at + n) written = std::min(written, static_cast<unsigned>(from - at));
    }
    fade.Process(frames.data() + at * kChannels, n, written);
  }
  return kelto::test::channelOf(frames, kChannels, 0);
}

float LargestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float step = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i)
    step = std::max(step, std::fabs(x[i] - x[i - 1]));
  return step;
}

// What the driver wrote is the sound, whatever it holds: none of these is a
// dropout, so none is faded, and nothing is made up after a stop.
struct Written {
  const char* name;
  std::vector<float> sound;
};

void PrintTo(const Written& w, std::ostream* os) { *os << w.name; }

class UnderrunFadeWritten : public ::testing::TestWithParam<Written> {};

TEST_P(UnderrunFadeWritten, PassesUnchanged) {
  std::vector<float> input;
  const std::vector<float> out = Faded(GetParam().sound, {}, &input);
  EXPECT_EQ(out, input);
}

std::vector<float> Spliced(std::vector<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<float> kSilence(1000, 0.0f);

INSTANTIATE_TEST_SUITE_P(
    Sounds, UnderrunFadeWritten,
    ::testing::Values(
        Written{"SteadyNoise", kelto::test::whiteNoise(4 * kRead, 3, 0.5)},
        Written{"ZerosBetweenSounds", Spliced({kelto::test::whiteNoise(700, 3, 0.5), kSilence,
                                               kelto::test::whiteNoise(900, 4, 0.5)})},
        Written{"ASingleClick", Spliced({kSilence, {0.9f}, kSilence, kSilence})},
        Written{"AnOnsetAfterSilence", Spliced({kSilence, kelto::test::sine(1500, 1000.0, 48000.0, 0.5, 0.5 * M_PI)})},
        Written{"ATrackEndingInSilence", Spliced({kelto::test::sine(1500, 1000.0, 48000.0, 0.5), kSilence, kSilence})}),
    [](const ::testing::TestParamInfo<Written>& p) { return std::string(p.param.name); });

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
  const std::vector<float> out = Faded(sound, {{g.from, g.to}}, &input);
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
                      Gap{"ToneAtAZeroCrossing", true, 960, 2000}, Gap{"ToneShorterThanTheFade", true, 1480, 1580},
                      Gap{"NoiseAcrossReads", false, 900, 2600}, Gap{"NoiseShorterThanTheFade", false, 1480, 1580}),
    [](const ::testing::TestParamInfo<Gap>& param) { return std::string(param.param.name); });

// Sound for a moment between two gaps: still no step, and silence after.
TEST(UnderrunFade, ABriefReturnBetweenTwoGaps) {
  const std::vector<float> sound = kelto::test::sine(4 * kRead, 1000.0, 48000.0, 0.5);
  std::vector<float> input;
  const std::vector<float> out = Faded(sound, {{600, 1200}, {1220, 4 * kRead}}, &input);
  EXPECT_LE(LargestStep(out, 590, out.size()), 1.1f * LargestStep(input, 0, 600));
  EXPECT_LE(kelto::test::peak(out), kelto::test::peak(input));
  for (std::size_t i = 1220 + kFade; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

// Sound that comes back long after the driver stopped writing is a new
// sound: it starts as it is, where a short dropout would fade it in.
TEST(UnderrunFade, SoundLongAfterADropoutStartsAsItIs) {
  const unsigned n = 24 * kRead;
  const std::vector<float> sound = kelto::test::sine(n, 1000.0, 48000.0, 0.5, 0.5 * M_PI);
  std::vector<float> input;
  const unsigned back = 2 * kRead + 4800 + kRead;  // more than 0.1 s later
  const std::vector<float> out = Faded(sound, {{2 * kRead, back}}, &input);
  for (std::size_t i = 2 * kRead + kFade; i < back; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (std::size_t i = back; i < n; ++i) ASSERT_EQ(out[i], input[i]) << i;
}

TEST(UnderrunFade, ProcessAllocatesNothing) {
  KCUnderrunFade fade;
  fade.Prepare(kChannels);
  std::vector<float> frames(kRead * kChannels, 0.0f);
  const std::vector<float> tone = kelto::test::sine(kRead, 1000.0, 48000.0, 0.5);
  for (unsigned f = 0; f < 300; ++f) frames[f * kChannels] = tone[f];
  kelto::test::AllocationGuard guard;
  for (unsigned written : {kRead, 300u, 0u, kRead}) fade.Process(frames.data(), kRead, written);
  EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
