// The surround path's level (chain type 1, reached through parameter 140): the
// chain itself is level-neutral for programme material, so what the listener
// gets is set by the output trims (front -4.3 dB, centre -1.9, LFE 0, rear and
// sides -0.8 dB) and, while it runs, by the renderer as in the headphone path.
// The effect runs as the service's DSP host runs it: eight (or six) channels
// in, the output format's channels out, sound on, parameters set as the store
// would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "MyFXWrapper.h"
#include "host_test_support.h"
#include "myfx_fixture.h"

namespace {

using kelto::test::chain::FloatFormat;

constexpr unsigned kIn = 8;
constexpr unsigned kFrames = 512;
constexpr unsigned kRate = 48000;

// A 1 kHz tone at -20 dBFS in the input channels `mask` selects, through the
// effect for two seconds with `inChannels` input channels; the level of each
// output channel over the last half second against the tone's, in dB.
std::vector<double> LevelsDb(const std::map<unsigned int, double>& settings, unsigned outChannels, unsigned mask,
                             unsigned inChannels = kIn) {
  auto fx = std::make_unique<CMyFXWrapper>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(inChannels, kRate);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(outChannels, kRate);
  EXPECT_TRUE(fx->Initialize(&in, &out, kFrames, kInitFirst, 15, 0, 3, -1));
  fx->ActivateJK(true);
  fx->LockForProcess();
  for (const auto& [id, value] : settings) EXPECT_TRUE(fx->SetParameter(id, value)) << "parameter " << id;
  constexpr double kAmplitude = 0.1;
  std::vector<float> x(kFrames * inChannels, 0.0f), y(kFrames * outChannels, 0.0f);
  std::vector<double> energy(outChannels, 0.0);
  constexpr unsigned kBlocks = 2 * kRate / kFrames;
  constexpr unsigned kMeasured = kRate / 2 / kFrames;
  unsigned long t = 0;
  for (unsigned b = 0; b < kBlocks; ++b) {
    for (unsigned f = 0; f < kFrames; ++f, ++t) {
      const auto s = static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(t) / kRate));
      for (unsigned c = 0; c < inChannels; ++c) x[f * inChannels + c] = (mask >> c) & 1u ? s : 0.0f;
    }
    unsigned inBytes = kFrames * inChannels * 4, outBytes = kFrames * outChannels * 4;
    fx->DoProcessEntry(y.data(), x.data(), &inBytes, &outBytes);
    if (b < kBlocks - kMeasured) continue;
    for (unsigned f = 0; f < kFrames; ++f) {
      for (unsigned c = 0; c < outChannels; ++c) {
        const auto v = static_cast<double>(y[f * outChannels + c]);
        energy[c] += v * v;
      }
    }
  }
  fx.reset();
  hosttest::RemoveAllEffectObjects();
  const double toneEnergy = kAmplitude * kAmplitude / 2.0 * kMeasured * kFrames;
  std::vector<double> db(outChannels);
  for (unsigned c = 0; c < outChannels; ++c) db[c] = 10.0 * std::log10(energy[c] / toneEnergy);
  return db;
}

// Renderer off, all eight channels out: each channel plays at its group's trim.
TEST(SurroundPathLevel, EachChannelPlaysAtItsTrim) {
  const std::vector<double> db = LevelsDb({{2, 0.0}, {2040, 0.0}, {140, 1.0}}, kIn, 0xffu);
  const double trims[kIn] = {-4.3, -4.3, -1.9, 0.0, -0.8, -0.8, -0.8, -0.8};
  for (unsigned c = 0; c < kIn; ++c) EXPECT_NEAR(db[c], trims[c], 1.0) << "channel " << c;
  std::printf("surround path, renderer off:");
  for (unsigned c = 0; c < kIn; ++c) std::printf(" %.2f", db[c]);
  std::printf(" dB\n");
}

// Renderer on, stereo out as the service takes it: the surround path plays the
// front pair as the headphone path does, less the front trim.
TEST(SurroundPathLevel, RenderedFrontPlaysAtTheHeadphoneLevelLessTheFrontTrim) {
  const std::vector<double> headphone = LevelsDb({{2, 0.0}, {2040, 1.0}}, 2, 0x3u);
  const std::vector<double> surround = LevelsDb({{2, 0.0}, {2040, 1.0}, {140, 1.0}}, 2, 0x3u);
  for (unsigned c = 0; c < 2; ++c) EXPECT_NEAR(surround[c] - headphone[c], -4.3, 1.0) << "channel " << c;
  std::printf("rendered: headphone path %.2f / %.2f dB, surround path %.2f / %.2f dB\n", headphone[0], headphone[1],
              surround[0], surround[1]);
}

// With the service's stereo output, what the chain does not render (a bypassed
// block, or the renderer switched off) reaches the listener folded as the
// service folds unprocessed sound: centre at -3 dB on both sides, each rear or
// side channel on its own side. Bypassed, the tone itself is folded; with the
// renderer off, the path's own output of that channel (its trim and volume).
TEST(SurroundPathLevel, StereoOutputHearsCentreAndSurroundsAtTheFoldLevels) {
  struct Case {
    const char* name;
    unsigned channels;
    bool bypassAll;
    unsigned tone;  // the one input channel that carries the tone
    double left, right;  // the fold's gains of that channel
  };
  constexpr double kCentre = 0.7071067811865476;
  const Case cases[] = {
      {"5.1 bypass-all, centre", 6, true, 2, kCentre, kCentre},
      {"5.1 bypass-all, rear right", 6, true, 5, 0.0, 1.0},
      {"7.1 bypass-all, centre", 8, true, 2, kCentre, kCentre},
      {"7.1 bypass-all, side left", 8, true, 6, 1.0, 0.0},
      {"5.1 renderer off, centre", 6, false, 2, kCentre, kCentre},
      {"5.1 renderer off, rear right", 6, false, 5, 0.0, 1.0},
      {"7.1 renderer off, centre", 8, false, 2, kCentre, kCentre},
      {"7.1 renderer off, side left", 8, false, 6, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const std::map<unsigned int, double> settings =
        c.bypassAll ? std::map<unsigned int, double>{{2, 0.0}, {2040, 1.0}, {140, 1.0}, {1, 1.0}}
                    : std::map<unsigned int, double>{{2, 0.0}, {2040, 0.0}, {140, 1.0}};
    const unsigned mask = 1u << c.tone;
    const double reference = c.bypassAll ? 0.0 : LevelsDb(settings, c.channels, mask, c.channels)[c.tone];
    const std::vector<double> stereo = LevelsDb(settings, 2, mask, c.channels);
    const double gains[2] = {c.left, c.right};
    for (unsigned side = 0; side < 2; ++side) {
      if (gains[side] > 0.0) {
        EXPECT_NEAR(stereo[side], reference + 20.0 * std::log10(gains[side]), 0.01) << c.name << ", side " << side;
      } else {
        EXPECT_LT(stereo[side], -100.0) << c.name << ", side " << side;
      }
    }
    std::printf("%s: channel %.2f dB, stereo out %.2f / %.2f dB\n", c.name, reference, stereo[0], stereo[1]);
  }
}

}  // namespace
