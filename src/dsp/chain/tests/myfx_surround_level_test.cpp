// The surround path's level (chain type 1, reached through parameter 140): the
// chain itself is level-neutral for programme material, so what the listener
// gets is set by the output trims (front -4.3 dB, centre -1.9, LFE 0, rear and
// sides -0.8 dB) and, while it runs, by the renderer as in the headphone path.
// The effect runs as the service's DSP host runs it: eight channels in, the
// output format's channels out, sound on, parameters set as the store would.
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
// effect for two seconds; the level of each output channel over the last half
// second against the tone's, in dB.
std::vector<double> LevelsDb(const std::map<unsigned int, double>& settings, unsigned outChannels, unsigned mask) {
  auto fx = std::make_unique<CMyFXWrapper>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(kIn, kRate);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(outChannels, kRate);
  EXPECT_TRUE(fx->Initialize(&in, &out, kFrames, kInitFirst, 15, 0, 3, -1));
  fx->ActivateJK(true);
  fx->LockForProcess();
  for (const auto& [id, value] : settings) EXPECT_TRUE(fx->SetParameter(id, value)) << "parameter " << id;
  constexpr double kAmplitude = 0.1;
  std::vector<float> x(kFrames * kIn, 0.0f), y(kFrames * outChannels, 0.0f);
  std::vector<double> energy(outChannels, 0.0);
  constexpr unsigned kBlocks = 2 * kRate / kFrames;
  constexpr unsigned kMeasured = kRate / 2 / kFrames;
  unsigned long t = 0;
  for (unsigned b = 0; b < kBlocks; ++b) {
    for (unsigned f = 0; f < kFrames; ++f, ++t) {
      const auto s = static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(t) / kRate));
      for (unsigned c = 0; c < kIn; ++c) x[f * kIn + c] = (mask >> c) & 1u ? s : 0.0f;
    }
    unsigned inBytes = kFrames * kIn * 4, outBytes = kFrames * outChannels * 4;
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

}  // namespace
