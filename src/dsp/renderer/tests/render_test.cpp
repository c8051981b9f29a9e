// Block processing of the renderer: stability for every input count, the
// latency of the compensation pipeline, the renderer's own bypass and downmix
// outputs, the reflection feed of three and four inputs, the head's level
// difference between the ears at every rate, and the audio path's
// allocation-free blocks.
#include "renderer_test_util.h"

#include "AmbisonicsV2Lanes.h"
#include "AmbisonicsV2ParamIds.h"
#include "testsupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kelto::test::renderer;

constexpr int kFs = 48000;
constexpr int kBlock = 512;

std::vector<float> noiseBlock(int frames, int channels, std::uint32_t seed) {
  return kelto::test::whiteNoise(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels), seed, 0.5);
}

void run(CAmbisonicsV2& r, const std::vector<float>& in, std::vector<float>& out, int frames,
         HeadTrackingData_t* head = nullptr) {
  AmbisonicsProcessAudio(&r, in.data(), out.data(), frames, head ? head->data : nullptr);
}

// ---- stability ----------------------------------------------------------------------

class RendererInputCount : public ::testing::TestWithParam<int> {};

TEST_P(RendererInputCount, TenSecondsOfNoiseStayFinite) {
  const int inputs = GetParam();
  auto r = makeRenderer(kFs, inputs, 2);
  ASSERT_TRUE(r);
  std::vector<float> out(kBlock * 2);
  const int blocks = 10 * kFs / kBlock;
  double energy = 0.0;
  bool finite = true;
  for (int b = 0; b < blocks; ++b) {
    // The head turns slowly all the time, so the transitions and mid-block
    // filter updates run too.
    HeadTrackingData_t head = yawRecord(0.6f * std::sin(0.01f * static_cast<float>(b)));
    const auto in = noiseBlock(kBlock, inputs, static_cast<std::uint32_t>(b + 1));
    run(*r, in, out, kBlock, &head);
    for (float v : out) {
      finite = finite && std::isfinite(v);
      energy += static_cast<double>(v) * static_cast<double>(v);
    }
  }
  EXPECT_TRUE(finite);
  EXPECT_GT(energy, 0.0);
}

INSTANTIATE_TEST_SUITE_P(OneToEight, RendererInputCount, ::testing::Range(1, 9));

// Every rate the service accepts, with every preset: the sections designed for
// another rate (the 44.1 kHz compensation set, the 5 kHz pre-warp) must stay
// stable when their frequencies lie at or above the device's Nyquist frequency.
struct RateAndPreset {
  int fs;
  int preset;
};

class RendererRateAndPreset : public ::testing::TestWithParam<RateAndPreset> {};

TEST_P(RendererRateAndPreset, OneSecondOfNoiseStaysFiniteAndBounded) {
  const auto [fs, preset] = GetParam();
  auto r = makeRenderer(fs, 2, 2);
  ASSERT_TRUE(r);
  AmbisonicsSetPresetIndex(r.get(), preset);
  EXPECT_TRUE(bankIsStable(currentBank(*r)));
  std::vector<float> out(kBlock * 2);
  float peak = 0.0f;
  bool finite = true;
  for (int done = 0, b = 0; done < fs; done += kBlock, ++b) {
    const auto in = noiseBlock(kBlock, 2, static_cast<std::uint32_t>(b + 1));
    run(*r, in, out, kBlock);
    for (float v : out) {
      finite = finite && std::isfinite(v);
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
  }
  EXPECT_TRUE(finite);
  // Noise of amplitude 0.5 through the room: a few units at most, far from the
  // growth of an unstable section.
  EXPECT_LT(peak, 10.0f);
}

std::vector<RateAndPreset> ratesTimesPresets() {
  std::vector<RateAndPreset> cases;
  for (int fs : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000}) {
    for (int preset = 0; preset < AMBISONICS_NUM_PRESETS; ++preset) cases.push_back({fs, preset});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryRate, RendererRateAndPreset, ::testing::ValuesIn(ratesTimesPresets()),
                         [](const ::testing::TestParamInfo<RateAndPreset>& param) {
                           return std::to_string(param.param.fs) + "Hz_preset" + std::to_string(param.param.preset);
                         });

// ---- the head's shadow at every rate --------------------------------------------------

// Tones 37 Hz apart from 50 Hz up to below topHz, with fixed random phases:
// noise band-limited exactly, the same at every rate.
std::vector<float> multitone(int fs, int frames, double topHz) {
  std::mt19937 random(17);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  std::vector<double> sum(static_cast<std::size_t>(frames), 0.0);
  for (double f = 50.0; f < topHz; f += 37.0) {
    const double p = phase(random);
    for (int n = 0; n < frames; ++n) sum[static_cast<std::size_t>(n)] += std::sin(2.0 * M_PI * f * n / fs + p);
  }
  double peak = 0.0;
  for (double v : sum) peak = std::max(peak, std::fabs(v));
  std::vector<float> out(sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<float>(0.3 * sum[i] / peak);
  return out;
}

// Left over right ear level (dB) of a mono source at 90 degrees to the right,
// heard by a head at the room's centre, after the room has settled.
double interauralLevelDb(int fs, double topHz) {
  auto r = makeRenderer(fs, 1, 2);
  if (!r) return 0.0;
  AmbisonicsSetParam(r.get(), AmbiParam::kSensorType, 0.0f);
  AmbisonicsSetParam(r.get(), AmbiParam::kHeadTrackingOn, 0.0f);
  AmbisonicsSetParam(r.get(), AmbiParam::kMonoLateralDeg, 90.0f);
  const int frames = 3 * fs / 2;
  const std::vector<float> in = multitone(fs, frames, topHz);
  std::vector<float> out(2 * static_cast<std::size_t>(frames));
  constexpr int kPiece = 256;
  for (int done = 0; done + kPiece <= frames; done += kPiece)
    AmbisonicsProcessAudio(r.get(), in.data() + done, out.data() + 2 * static_cast<std::size_t>(done), kPiece,
                           nullptr);
  double left = 0.0, right = 0.0;
  for (int n = frames / 3; n < frames; ++n) {
    const double l = out[2 * static_cast<std::size_t>(n)], rr = out[2 * static_cast<std::size_t>(n) + 1];
    left += l * l;
    right += rr * rr;
  }
  return 10.0 * std::log10(left / right);
}

// Content below 1.5 kHz, and below 3.5 kHz (what an 8 kHz device still
// carries), keeps the level difference it has at 48 kHz: the shadow and the
// pinna are designed for the frequencies each rate holds.
class HeadShadowAtRate : public ::testing::TestWithParam<int> {};

TEST_P(HeadShadowAtRate, KeepsTheLevelDifferenceBetweenTheEarsOf48kHz) {
  const int fs = GetParam();
  for (double top : {1500.0, 3500.0}) {
    const double reference = interauralLevelDb(48000, top);
    const double ild = interauralLevelDb(fs, top);
    EXPECT_LT(reference, -3.0) << "the far ear is the quieter one";
    EXPECT_NEAR(ild, reference, 1.5) << "content below " << top << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRate, HeadShadowAtRate,
                         ::testing::Values(8000, 11025, 16000, 22050, 32000, 44100, 96000, 192000),
                         [](const ::testing::TestParamInfo<int>& param) { return std::to_string(param.param) + "Hz"; });

// ---- latency ------------------------------------------------------------------------

// First sample index whose magnitude is not 0, or -1.
int firstNonZero(const std::vector<float>& interleaved, int channels, int channel) {
  const int frames = static_cast<int>(interleaved.size()) / channels;
  for (int n = 0; n < frames; ++n) {
    if (interleaved[static_cast<std::size_t>(n * channels + channel)] != 0.0f) return n;
  }
  return -1;
}

TEST(RendererLatency, ImpulseArrivesElevenSamplesAfterTheLaneDelay) {
  struct Case {
    int inputs;
    int channel;  // where the impulse enters
  };
  for (const Case& c : {Case{2, 0}, Case{2, 1}, Case{6, 2}, Case{1, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.inputs << " inputs, impulse on " << c.channel);
    auto r = makeRenderer(kFs, c.inputs, 2);
    ASSERT_TRUE(r);
    std::vector<float> in(static_cast<std::size_t>(kBlock * c.inputs), 0.0f), out(kBlock * 2);
    // Silence first: the lane delays settle on their whole-sample targets.
    for (int b = 0; b < 20; ++b) run(*r, in, out, kBlock);
    in[static_cast<std::size_t>(c.channel)] = 1.0f;
    run(*r, in, out, kBlock);

    const cCoefs<float>& B = currentBank(*r);
    for (int ear = 0; ear < 2; ++ear) {
      // The shortest path from that channel: its direct lane (reflections
      // travel further).
      int direct = kAmbiHistoryLength;
      for (int k = 0; k < kAmbiNumLanes; ++k) {
        if (B.laneType[k] == 0 && B.laneInput[k] == c.channel)
          direct = std::min(direct, r->m_pLaneFilters->delay[k][ear]);
      }
      for (int k = 0; k < kAmbiNumLanes; ++k) {
        if (B.laneType[k] > 0) {
          EXPECT_GT(r->m_pLaneFilters->delay[k][ear], direct) << "lane " << k;
        }
      }
      ASSERT_LT(direct, kBlock - 11);
      EXPECT_EQ(firstNonZero(out, 2, ear), 11 + direct) << "ear " << ear;
    }
  }
}

// ---- output stage -------------------------------------------------------------------

// The renderer's own bypass: dry inputs times the bypass gain, channels
// without an input silent.
TEST(RendererOutputs, OwnBypassPassesDryInputsAndSilencesMissingOnes) {
  struct Case {
    int inputs, outputs;
    std::vector<float> expectedPerUnitGain;  // for input frame {1, 2, 3, ...}
  };
  const Case cases[] = {
      {1, 2, {0.70710678f, 0.70710678f}},
      {2, 3, {1.0f, 2.0f, 0.0f}},
      {3, 4, {1.0f, 2.0f, 3.0f, 0.0f}},
      {6, 2, {1.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inputs << " in, " << c.outputs << " out");
    auto r = makeRenderer(kFs, c.inputs, c.outputs);
    ASSERT_TRUE(r);
    r->SetParam(245, -6.0f);  // bypass gain
    const float g = currentBank(*r).bypassGain;
    r->m_Coefs[r->m_nPrepareBank.load()].bypassValue = 1;
    r->SwitchCoefs();
    std::vector<float> in(static_cast<std::size_t>(64 * c.inputs)),
        out(static_cast<std::size_t>(64 * c.outputs), -9.0f);
    for (int n = 0; n < 64; ++n) {
      for (int ch = 0; ch < c.inputs; ++ch)
        in[static_cast<std::size_t>(n * c.inputs + ch)] = static_cast<float>(ch + 1);
    }
    run(*r, in, out, 64);
    for (int ch = 0; ch < c.outputs; ++ch) {
      EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(63 * c.outputs + ch)],
                      c.expectedPerUnitGain[static_cast<std::size_t>(ch)] * g)
          << "output " << ch;
    }
  }
}

// With downmixBypass the ears carry the reflection feed pair. Three inputs are
// L, R, C; four add the LFE at its trim; six and eight as their layouts say.
TEST(RendererOutputs, DownmixBypassSendsTheFeedPairToTheEars) {
  struct Case {
    int inputs;
    float left, right;  // for a constant frame {1, 2, 4, 8, 16, 32, 64, 128}, trims applied below
  };
  // centre trim t = p191 / 100 x 0.707 (p191 = 100), LFE trim l = p192.
  const float t = static_cast<float>(1.0 * 0.707);
  for (int inputs : {3, 4, 6, 8}) {
    SCOPED_TRACE(::testing::Message() << inputs << " inputs");
    auto r = makeRenderer(kFs, inputs, 2);
    ASSERT_TRUE(r);
    r->SetParam(191, 100.0f);
    r->SetParam(192, 0.5f);
    r->SetParam(155, 1.0f);
    r->SetParam(245, 0.0f);
    const cCoefs<float>& B = currentBank(*r);
    ASSERT_EQ(B.downmixBypass, 1);
    ASSERT_FLOAT_EQ(B.centreTrim, t);
    const float l = B.lfeTrim;

    std::vector<float> in(static_cast<std::size_t>(256 * inputs)), out(256 * 2);
    const float frame[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    for (int n = 0; n < 256; ++n) std::copy(frame, frame + inputs, in.begin() + n * inputs);
    run(*r, in, out, 256);

    // The history holds each input times its gain and norm; the LFE is low-passed.
    auto h = [&](int ch) { return r->m_pHistory[static_cast<std::size_t>(ch) * kAmbiHistoryLength + 255]; };
    float L = h(0) + t * h(2), R = t * h(2) + h(1);
    if (inputs >= 5) {
      L += h(4);
      R += h(5);
    }
    if (inputs >= 7) {
      L += h(6);
      R += h(7);
    }
    if (inputs == 4 || inputs == 6 || inputs == 8) {
      L += l * h(3);
      R += l * h(3);
    }
    EXPECT_NEAR(out[255 * 2], L * B.bypassGain, 1e-4f * std::fabs(L));
    EXPECT_NEAR(out[255 * 2 + 1], R * B.bypassGain, 1e-4f * std::fabs(R));
    // Three and four inputs feed the reflections too.
    EXPECT_NE(r->m_pReflectionFeed[255], 0.0f);
  }
}

TEST(RendererOutputs, RightEarGoesToTheThirdOutputOnlyWithThreeOrMoreInputs) {
  for (int inputs : {2, 6}) {
    auto r = makeRenderer(kFs, inputs, 3);
    ASSERT_TRUE(r);
    r->SetParam(65, 1.0f);
    const auto in = noiseBlock(kBlock, inputs, 7);
    std::vector<float> out(kBlock * 3);
    for (int b = 0; b < 4; ++b) run(*r, in, out, kBlock);
    double e[3] = {0, 0, 0};
    for (int n = 0; n < kBlock; ++n) {
      for (int ch = 0; ch < 3; ++ch) e[ch] += std::fabs(static_cast<double>(out[static_cast<std::size_t>(n * 3 + ch)]));
    }
    EXPECT_GT(e[0], 0.0);
    if (inputs == 2) {
      EXPECT_GT(e[1], 0.0);
      EXPECT_EQ(e[2], 0.0);
    } else {
      EXPECT_EQ(e[1], 0.0);
      EXPECT_GT(e[2], 0.0);
    }
  }
}

// The smooth-bypass path replaces the bank's own bypass for the block it runs
// (without writing the bank a setter may be writing).
TEST(RendererOutputs, SmoothBypassBlockIgnoresTheBanksBypassValue) {
  auto a = makeRenderer(kFs, 2, 2);
  auto b = makeRenderer(kFs, 2, 2);
  ASSERT_TRUE(a && b);
  a->m_fXfadeGain = 1.0f;
  b->m_fXfadeGain = 1.0f;
  a->m_Coefs[a->m_nPrepareBank.load()].bypassValue = 1;
  a->SwitchCoefs();
  const auto in = noiseBlock(kBlock, 2, 3);
  std::vector<float> outA(kBlock * 2), outB(kBlock * 2);
  for (int i = 0; i < 3; ++i) {
    AmbisonicsProcessAudioSmoothBypass(a.get(), in.data(), outA.data(), kBlock, nullptr);
    AmbisonicsProcessAudioSmoothBypass(b.get(), in.data(), outB.data(), kBlock, nullptr);
  }
  EXPECT_EQ(currentBank(*a).bypassValue, 1);
  EXPECT_TRUE(kelto::test::buffersNear(outA, outB, 0.0));
}

// ---- state ---------------------------------------------------------------------------

TEST(RendererState, SilentReflectionsLeaveTheWallStatesAlone) {
  auto r = makeRenderer(kFs, 2, 2);
  ASSERT_TRUE(r);
  // Whatever the stages hold stays put while no reflection sounds; running a
  // stage would move these values.
  for (int i = 0; i < 96; ++i) r->m_pWallStates[i] = 0.25f + 0.01f * static_cast<float>(i);
  std::vector<float> before(r->m_pWallStates, r->m_pWallStates + 96);
  std::vector<float> in(kBlock * 2, 0.0f), out(kBlock * 2);
  run(*r, in, out, kBlock);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), r->m_pWallStates));

  // Sound in the reflections moves them.
  const auto noise = noiseBlock(kBlock, 2, 11);
  for (int b = 0; b < 8; ++b) run(*r, noise, out, kBlock);
  EXPECT_FALSE(std::equal(before.begin(), before.end(), r->m_pWallStates));
}

TEST(RendererState, HeadDataOnlyDuringARunningBlockDoesNothing) {
  auto r = makeRenderer(kFs, 2, 2);
  ASSERT_TRUE(r);
  HeadTrackingData_t head = yawRecord(0.5f);
  r->m_bProcessing.store(1);
  AmbisonicsProcessHeadDataOnly(r.get(), head.data);
  r->m_bProcessing.store(0);
  EXPECT_EQ(r->m_States.m_HeadState.w, 1.0f);
  AmbisonicsProcessHeadDataOnly(r.get(), head.data);
  EXPECT_FLOAT_EQ(r->m_States.m_HeadState.w, head.data[1]);
}

TEST(RendererAudioThread, RenderedBlocksDoNotAllocate) {
  for (int inputs : {2, 6, 8}) {
    auto r = makeRenderer(kFs, inputs, 2);
    ASSERT_TRUE(r);
    r->SetParam(243, 1.0f);  // the 32-lane pinna form as well
    const auto in = noiseBlock(kBlock, inputs, 5);
    std::vector<float> out(kBlock * 2);
    HeadTrackingData_t head = yawRecord(0.0f);
    for (int i = 0; i < 4; ++i) run(*r, in, out, kBlock, &head);
    kelto::test::AllocationGuard guard;
    for (int i = 0; i < 20; ++i) {
      head = yawRecord(0.05f * static_cast<float>(i));
      run(*r, in, out, kBlock, &head);
    }
    EXPECT_EQ(guard.count(), 0u) << inputs << " inputs";
  }
}

}  // namespace
