// The headphone chain's level at full scale: a source mastered to 0 dBFS
// (pink noise and a square wave, peaks at exactly 1.0) leaves the chain below
// full scale, so the output's clamp never acts on it. The chain runs as the
// service runs it (eight channels in and out, the sound on the front pair),
// with the service's start-up settings and with every listening mode of the
// shipped presets file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MyFXWrapper.h"
#include "host_test_support.h"
#include "myfx_fixture.h"
#include "preset.h"
#include "preset_set.h"

namespace {

using kelto::test::chain::FloatFormat;

constexpr unsigned kChannels = 8;
constexpr unsigned kFrames = 512;
constexpr unsigned kRate = 48000;
constexpr unsigned kBlocks = 4 * kRate / kFrames;

// Pink noise (a sum of one-pole filtered white noise, -3 dB per octave),
// scaled so that its largest sample is exactly 1.
std::vector<float> PinkNoise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  double b[7] = {};
  std::vector<double> x(n);
  double peak = 0.0;
  for (double& v : x) {
    const double w = white(random);
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    v = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
    b[6] = w * 0.115926;
    peak = std::max(peak, std::fabs(v));
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(x[i] / peak);
  return out;
}

// A 1 kHz square wave between -1 and 1.
std::vector<float> Square(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i / (kRate / 2000)) % 2 == 0 ? 1.0f : -1.0f;
  return out;
}

using Settings = std::map<unsigned int, double>;

// The parameters a listening mode of the shipped file puts in force: the base
// preset of its pair, with the mode's own values over it.
Settings ListeningMode(const CQuorAudioPresetSet& set, unsigned int tags) {
  Settings values;
  for (const unsigned int t : {0u, tags}) {
    const CQuorAudioPreset* p = set.FindPreset(0, 0, t);
    if (p == nullptr) continue;
    for (std::size_t i = 0; i < p->m_ParamIds.size(); ++i) values[p->m_ParamIds[i]] = p->m_ParamValues[i];
  }
  return values;
}

struct Result {
  unsigned atClamp = 0;
  float peak = 0.0f;
};

// The source on the front pair of eight channels, through the effect as the
// service's DSP host runs it; the output's front pair (which the service
// passes on as it is) counted at the clamp, |x| >= 1.
Result RunAtFullScale(const Settings& settings, const std::vector<float>& left, const std::vector<float>& right) {
  Result r;
  auto fx = std::make_unique<CMyFXWrapper>();
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(kChannels, kRate);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(kChannels, kRate);
  EXPECT_TRUE(fx->Initialize(&in, &out, kFrames, kInitFirst, 15, 0, 3, -1));
  fx->ActivateJK(true);
  fx->LockForProcess();
  for (const auto& [id, value] : settings) EXPECT_TRUE(fx->SetParameter(id, value)) << "parameter " << id;
  std::vector<float> x(kFrames * kChannels, 0.0f), y(kFrames * kChannels, 0.0f);
  for (unsigned b = 0; b < kBlocks; ++b) {
    for (unsigned f = 0; f < kFrames; ++f) {
      x[f * kChannels] = left[b * kFrames + f];
      x[f * kChannels + 1] = right[b * kFrames + f];
    }
    unsigned inBytes = kFrames * kChannels * 4, outBytes = inBytes;
    fx->DoProcessEntry(y.data(), x.data(), &inBytes, &outBytes);
    for (unsigned f = 0; f < kFrames; ++f) {
      for (unsigned c = 0; c < 2; ++c) {
        const float v = std::fabs(y[f * kChannels + c]);
        r.peak = std::max(r.peak, v);
        if (!(v < 1.0f)) ++r.atClamp;
      }
    }
  }
  fx.reset();
  hosttest::RemoveAllEffectObjects();
  return r;
}

struct Mode {
  const char* name;
  unsigned int tags;  // 0: the service's start-up settings, no presets
};

class FullScaleSource : public ::testing::TestWithParam<Mode> {};

TEST_P(FullScaleSource, NeverReachesTheClamp) {
  const Mode mode = GetParam();
  Settings settings{{2, 0.0}, {2040, 1.0}};  // sound on, renderer on
  if (mode.tags != 0) {
    CQuorAudioPresetSet set;
    ASSERT_TRUE(set.LoadFile(KELTO_JKPRESET_FILE)) << set.m_strError;
    settings = ListeningMode(set, mode.tags);
    ASSERT_FALSE(settings.empty()) << "the shipped file has no such listening mode";
  }
  const std::size_t n = static_cast<std::size_t>(kBlocks) * kFrames;
  const Result pink = RunAtFullScale(settings, PinkNoise(n, 1), PinkNoise(n, 2));
  const std::vector<float> square = Square(n);
  const Result sq = RunAtFullScale(settings, square, square);
  EXPECT_EQ(pink.atClamp, 0u) << "pink noise, peak " << pink.peak;
  EXPECT_EQ(sq.atClamp, 0u) << "square wave, peak " << sq.peak;
  EXPECT_GT(pink.peak, 0.25f) << "the chain plays the source";
  std::printf("%s: pink noise peak %.4f (%u samples at the clamp), square wave peak %.4f (%u)\n", mode.name,
              static_cast<double>(pink.peak), pink.atClamp, static_cast<double>(sq.peak), sq.atClamp);
}

INSTANTIATE_TEST_SUITE_P(ServiceAndListeningModes, FullScaleSource,
                         ::testing::Values(Mode{"StartUp", 0}, Mode{"MovieTheater", 0x4000}, Mode{"Multimedia", 0x8000},
                                           Mode{"Voice", 0x10000}),
                         [](const ::testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

}  // namespace
