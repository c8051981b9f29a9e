// The full coefficient update and its narrower operations: head model, fixed
// filters, compensation EQ, input gains and norms.
#include "AmbisonicsV2ParamIds.h"
#include "AmbisonicsV2.h"
#include "filter_response.h"
#include "RendererTables.h"
#include "renderer_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace kelto::test::renderer;

namespace {

// Multiplies the complex responses of the n sections at f before taking the magnitude, so the
// cascade is judged as one filter with phase taken into account. The result is converted to dB. A
// product that is exactly zero at f gives minus infinity.
double cascadeDb(const cBQCoefs<float>* sections, int n, double f, double fs) {
  std::complex<double> h = 1.0;
  for (int j = 0; j < n; ++j) h *= responseAt(sections[j], f, fs);
  return 20.0 * std::log10(std::abs(h));
}

// Collects the head-model scalars and both three-component ear positions into one array. It
// returns false at the first NaN or infinity, and the degenerate-input tests rely on this one
// check.
bool headModelFinite(const cCoefs<float>& c) {
  const float v[] = {c.headDelay,   c.headCornerRate, c.shadowAlphaHalf, c.shadowAngleScale, c.headRadius,
                     c.earAngle,    c.earTilt,        c.shadowZeroDelay, c.shadowB0Norm,     c.shadowPole,
                     c.warpedPeriod, c.shadowNorm,    c.leftEar[0],      c.leftEar[1],       c.leftEar[2],
                     c.rightEar[0], c.rightEar[1],    c.rightEar[2],     c.bilinearK,        c.bilinearK2};
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

// The expected values follow from a 55 cm circumference. The radius is 0.55 / (2π) = 0.0875352 m.
// The delay is that radius over 343 m/s, which is 255.2 µs. The ear angle is the 0.25 m arc over
// twice the radius, 2.856 / 2 = 1.428 rad, or 81.82 degrees.
TEST(RendererCoefUpdate, HeadModelOfA55By25CentimetreHead) {
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kHeadCircumferenceCm, 55.0f);
  r->SetParam(AmbiParam::kInterauralArcCm, 25.0f);
  r->SetParam(AmbiParam::kEarTiltDeg, -170.0f);
  const cCoefs<float>& c = currentBank(*r);
  EXPECT_NEAR(c.headRadius, 0.0875352f, 1e-7f);
  EXPECT_NEAR(c.headDelay, 0.000255205f, 1e-9f);
  EXPECT_NEAR(c.earAngle, 1.4279967f, 1e-6f);
  EXPECT_NEAR(c.earAngle * 57.29578f, 81.82f, 0.005f);
  EXPECT_NEAR(c.shadowPole, -0.843865f, 1e-6f);
  EXPECT_FLOAT_EQ(c.shadowB0Norm, 1.0f);
  EXPECT_NEAR(c.bilinearK, 92548.34f, 0.01f);
  // Only the relation bilinearK2 = bilinearK squared is checked here. The square is near 8.6e9, so
  // a float tolerance of 1e4 is needed.
  EXPECT_NEAR(c.bilinearK2, 92548.34f * 92548.34f, 1e4f);
  EXPECT_NEAR(c.headCornerRate, 343.0f / 0.0875352f, 0.01f);
  // Ears lie slightly behind and below the centre, left at -x, right at +x.
  EXPECT_LT(c.leftEar[0], 0.0f);
  EXPECT_GT(c.rightEar[0], 0.0f);
  // Both ears must lie on the sphere of the head radius to within 1e-6 m, whatever their sign
  // pattern.
  for (const float* ear : {c.leftEar, c.rightEar}) {
    EXPECT_LT(ear[1], 0.0f);
    EXPECT_LT(ear[2], 0.0f);
    EXPECT_NEAR(std::sqrt(ear[0] * ear[0] + ear[1] * ear[1] + ear[2] * ear[2]), c.headRadius, 1e-6f);
  }
}

TEST(RendererCoefUpdate, DegenerateHeadParametersKeepTheModelFinite) {
  struct Case {
    int param;
    float value;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Raw parameter ids are used as they stand. Each case builds a fresh renderer, so a zero,
  // negative, NaN or infinite value in one case cannot carry into the next.
  const Case cases[] = {{10, 0.0f}, {10, -30.0f}, {10, nan}, {10, inf}, {68, 0.0f}, {68, nan},
                        {12, 0.0f}, {12, nan},    {11, nan}, {174, nan}, {101, inf}};
  for (const Case& k : cases) {
    auto r = makeRenderer(48000);
    ASSERT_TRUE(r);
    r->SetParam(k.param, k.value);
    EXPECT_TRUE(headModelFinite(currentBank(*r))) << "p" << k.param << " = " << k.value;
  }
  // A head of size 0 together with an arc of 0.
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kHeadCircumferenceCm, 0.0f);
  r->SetParam(AmbiParam::kInterauralArcCm, 0.0f);
  EXPECT_TRUE(headModelFinite(currentBank(*r)));
}

TEST(RendererCoefUpdate, DegenerateRatesKeepTheFiltersFinite) {
  // Rates of 0, negative and 1 Hz push the design formulas towards division by zero or huge
  // tangent arguments. Every filter in the bank must still be finite for both compensation modes
  // that design sections.
  for (int fs : {0, -48000, 1, 8000}) {
    auto r = makeRenderer(fs);
    ASSERT_TRUE(r);
    for (int mode : {1, 2}) {
      r->SetParam(AmbiParam::kEqCompensationMode, static_cast<float>(mode));
      const cCoefs<float>& c = currentBank(*r);
      EXPECT_TRUE(headModelFinite(c)) << fs;
      const cBQCoefs<float>* filters[] = {&c.wallBiquad,   &c.feedLowPass,     &c.lfeLowPass,
                                          &c.speakerShelf, &c.speakerHighPass, &c.levelNormShelves};
      for (const auto* f : filters) EXPECT_TRUE(allFinite(*f)) << fs;
      for (const auto& f : c.eqCompensation) EXPECT_TRUE(allFinite(f)) << fs << "/" << mode;
    }
  }
}

TEST(RendererCoefUpdate, GainSmoothingPairs) {
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  const cCoefs<float>& c = currentBank(*r);
  // Pair 0 holds coef 1 and oneMinusCoef 0. In pairs 1 and 2 the two values add up to one, and
  // pair 2's coef is close to half of pair 1's.
  EXPECT_EQ(c.smoothing[0].coef, 1.0f);
  EXPECT_EQ(c.smoothing[0].oneMinusCoef, 0.0f);
  EXPECT_NEAR(c.smoothing[1].coef, 0.000208312f, 1e-9f);
  EXPECT_NEAR(c.smoothing[1].oneMinusCoef, 0.999792f, 1e-6f);
  EXPECT_NEAR(c.smoothing[2].coef, 0.000104161f, 1e-9f);
  EXPECT_NEAR(c.smoothing[2].oneMinusCoef, 0.999896f, 1e-6f);
}

TEST(RendererCoefUpdate, DispersionDelaysStayInsideTheirLines) {
  auto r = makeRenderer(192000);
  ASSERT_TRUE(r);
  // 500 ms at 192 kHz asks for 96000 samples. Every stage delay must still be clamped into the
  // range from 0 up to, but not including, kAmbiDispersionLength.
  r->SetParam(AmbiParam::kDispersionBaseDelayMs, 500.0f);  // ms: far beyond 8192 samples
  for (const auto& stage : currentBank(*r).dispersionStage) {
    EXPECT_GE(stage.stageDelay, 0);
    EXPECT_LT(stage.stageDelay, kAmbiDispersionLength);
  }
  // A stage count of 40 must be clamped to no more than kAmbiDispersionStages.
  r->SetParam(AmbiParam::kDispersionStages, 40.0f);
  EXPECT_LE(currentBank(*r).dispersionStages, kAmbiDispersionStages);
}

TEST(RendererCoefUpdate, WallFiltersByType) {
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kWallFilterFreqHz, 4000.0f);

  r->SetParam(AmbiParam::kWallFilterType, 0.0f);
  const cCoefs<float>& c = currentBank(*r);
  EXPECT_EQ(c.wallFilterType, 0);
  // Type 0 is three first-order low passes: one at the set corner and two at lower fractions of
  // it. For 4000 Hz at 48 kHz, t = tan(π/12) = 0.2679, so b0 = 0.2679 / 1.2679 = 0.2113.
  const double corners[3] = {4000.0, 0.7999999970197678 * 4000.0, 0.5999999940395355 * 4000.0};
  for (int n = 0; n < 3; ++n) {
    const double t = std::tan(M_PI * corners[n] / 48000.0);
    EXPECT_NEAR(c.wallFirstOrder[n].b0, t / (1.0 + t), 1e-6) << n;
  }

  r->SetParam(AmbiParam::kWallFilterType, 1.0f);
  // Type 1 is one biquad that is at half power, -3.0103 dB, at the corner.
  EXPECT_NEAR(magnitudeDb(currentBank(*r).wallBiquad, 4000.0, 48000.0), -3.0103, 0.01);

  r->SetParam(AmbiParam::kWallFilterType, 2.0f);
  r->SetParam(AmbiParam::kWallLowShelfGainDb, -2.0f);
  r->SetParam(AmbiParam::kWallHighShelfGainDb, -2.5f);
  // Type 2 is a shelf pair. Its low gain shows at DC and its high gain at fs/2, each exact to 1e-3
  // dB.
  EXPECT_NEAR(magnitudeDb(currentBank(*r).wallBiquad, 0.0, 48000.0), -2.0, 1e-3);
  EXPECT_NEAR(magnitudeDb(currentBank(*r).wallBiquad, 24000.0, 48000.0), -2.5, 1e-3);

  // An unknown type keeps the last design.
  const cBQCoefs<float> kept = currentBank(*r).wallBiquad;
  r->SetParam(AmbiParam::kWallFilterType, 7.0f);
  EXPECT_EQ(std::memcmp(&currentBank(*r).wallBiquad, &kept, sizeof(kept)), 0);

  // With the feed low pass off, its section is pass-through. The LFE low pass is checked for a -3
  // dB point at 150 Hz without being set in this test.
  r->SetParam(AmbiParam::kFeedLowPassOn, 0.0f);
  EXPECT_TRUE(isPassThrough(currentBank(*r).feedLowPass));
  r->SetParam(AmbiParam::kFeedLowPassOn, 1.0f);
  r->SetParam(AmbiParam::kFeedLowPassFreqHz, 5200.0f);
  EXPECT_NEAR(magnitudeDb(currentBank(*r).feedLowPass, 5200.0, 48000.0), -3.0103, 0.01);
  EXPECT_NEAR(magnitudeDb(currentBank(*r).lfeLowPass, 150.0, 48000.0), -3.0103, 0.01);
}

TEST(RendererCoefUpdate, SpeakerEqualiser) {
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kSpeakerShelfOn, 1.0f);
  r->SetParam(AmbiParam::kSpeakerShelfFreqHz, 8000.0f);
  r->SetParam(AmbiParam::kSpeakerShelfQ, 0.7f);
  r->SetParam(AmbiParam::kSpeakerShelfGainDb, 4.0f);
  // The high end is read at 23999 Hz rather than exactly at fs/2, with a 0.05 dB tolerance. Near
  // DC the shelf must be flat. A gain of 0 dB must give a pass-through section.
  EXPECT_NEAR(magnitudeDb(currentBank(*r).speakerShelf, 23999.0, 48000.0), 4.0, 0.05);
  EXPECT_NEAR(magnitudeDb(currentBank(*r).speakerShelf, 10.0, 48000.0), 0.0, 0.01);
  r->SetParam(AmbiParam::kSpeakerShelfGainDb, 0.0f);
  EXPECT_TRUE(isPassThrough(currentBank(*r).speakerShelf));

  r->SetParam(AmbiParam::kSpeakerHighPassOn, 1.0f);
  r->SetParam(AmbiParam::kSpeakerHighPassFreqHz, 40.0f);
  // The high pass must be at -3 dB at its 40 Hz corner. Switching it off returns it to
  // pass-through.
  EXPECT_NEAR(magnitudeDb(currentBank(*r).speakerHighPass, 40.0, 48000.0), -3.0103, 0.01);
  r->SetParam(AmbiParam::kSpeakerHighPassOn, 0.0f);
  EXPECT_TRUE(isPassThrough(currentBank(*r).speakerHighPass));
}

TEST(RendererCoefUpdate, CompensationSoundsTheSameAtEveryRate) {
  auto ref = makeRenderer(44100);
  ASSERT_TRUE(ref);
  ref->SetParam(AmbiParam::kEqCompensationMode, 1.0f);
  const cCoefs<float> at44 = currentBank(*ref);
  std::vector<double> freqs;
  // Frequencies step by 2 % from 20 Hz, giving a logarithmic grid of a few hundred points. 16 kHz
  // is appended so the top edge is always compared.
  for (double f = 20.0; f <= 16000.0; f *= 1.02) freqs.push_back(f);
  freqs.push_back(16000.0);

  for (int fs : {48000, 96000, 192000, 88200, 176400}) {
    auto r = makeRenderer(fs);
    ASSERT_TRUE(r);
    r->SetParam(AmbiParam::kEqCompensationMode, 1.0f);
    const cCoefs<float>& c = currentBank(*r);
    double worst = 0.0;
    for (double f : freqs) {
      // All twelve sections are cascaded at each rate and compared with the 44.1 kHz cascade. The
      // worst absolute difference over the grid must stay within 0.5 dB.
      const double d = std::fabs(cascadeDb(c.eqCompensation, 12, f, fs) - cascadeDb(at44.eqCompensation, 12, f, 44100));
      worst = std::max(worst, d);
    }
    EXPECT_LE(worst, 0.5) << fs;
  }
}

TEST(RendererCoefUpdate, UnlistedRatesUseTheFortyFourKilohertzSet) {
  // 48 kHz maps to set 1 and 192 kHz to set 5. 44.1 kHz, 22.05 kHz and 32 kHz all give set 0.
  for (int fs : {44100, 22050, 32000}) EXPECT_EQ(CAmbisonicsV2::EQCompensationSetIndex(fs), 0) << fs;
  EXPECT_EQ(CAmbisonicsV2::EQCompensationSetIndex(48000), 1);
  EXPECT_EQ(CAmbisonicsV2::EQCompensationSetIndex(192000), 5);
  // 22.05 kHz designs the 44.1 kHz records and gain as they stand.
  auto r = makeRenderer(22050);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kEqCompensationMode, 1.0f);
  for (int j = 0; j < kEqCompensationSections; ++j) {
    // Record fields 3, 4, 0, 1 and 2 are passed to the design call in that order, and only section
    // 0 takes the set gain. The bank must match bit for bit, so the renderer must make the same
    // call with the same argument types.
    const float* rec = m_OptimizedEQCompensationCoefs[0][j];
    const double gain = j == 0 ? static_cast<double>(m_OptimizedEQCompenstionGain[0]) : 1.0;
    cBQCoefs<float> expected{};
    CAmbisonicsV2::updateBiquadAnalogGainsDynamicWarp(&expected, rec[3], rec[4], rec[0], rec[1], rec[2], gain, 22050,
                                                      true);
    EXPECT_EQ(std::memcmp(&expected, &currentBank(*r).eqCompensation[j], sizeof(expected)), 0) << j;
  }
}

TEST(RendererCoefUpdate, CompensationModes) {
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kEqCompensationMode, 2.0f);
  const cCoefs<float>& c = currentBank(*r);
  // Mode 2 designs only sections 0 to 2. They are read at their centre, at DC and at fs/2, and
  // sections 3 to 11 must stay pass-through.
  EXPECT_NEAR(magnitudeDb(c.eqCompensation[0], 1530.0, 48000.0), 2.2, 0.05);
  EXPECT_NEAR(magnitudeDb(c.eqCompensation[1], 85.0, 48000.0), 2.8, 0.05);
  EXPECT_NEAR(magnitudeDb(c.eqCompensation[2], 0.0, 48000.0), -2.5, 1e-3);
  EXPECT_NEAR(magnitudeDb(c.eqCompensation[2], 24000.0, 48000.0), 0.7, 1e-3);
  for (int j = 3; j < 12; ++j) EXPECT_TRUE(isPassThrough(c.eqCompensation[j])) << j;

  // Mode 0 returns all twelve sections to pass-through, including the three that mode 2 designed.
  r->SetParam(AmbiParam::kEqCompensationMode, 0.0f);
  for (int j = 0; j < 12; ++j) EXPECT_TRUE(isPassThrough(currentBank(*r).eqCompensation[j])) << j;

  // Mode 1: every section is designed and finite, the first carries the gain.
  r->SetParam(AmbiParam::kEqCompensationMode, 1.0f);
  for (int j = 0; j < 12; ++j) {
    EXPECT_FALSE(isPassThrough(currentBank(*r).eqCompensation[j])) << j;
    EXPECT_TRUE(allFinite(currentBank(*r).eqCompensation[j])) << j;
  }
}

TEST(RendererCoefUpdate, ChannelGainsAndMutes) {
  {
    // With a single input, channel 1's gain reads zero even though the right mute is set to 0.
    auto r = makeRenderer(48000, 1);
    ASSERT_TRUE(r);
    r->SetParam(AmbiParam::kMuteRight, 0.0f);
    EXPECT_EQ(currentBank(*r).channelGain[1], 0.0f);
  }
  {
    auto r = makeRenderer(48000, 2);
    ASSERT_TRUE(r);
    // -6 dB gives 10^(-6/20) = 0.501187 on both left and right. Muting the left then zeroes
    // channel 0 only.
    r->SetParam(AmbiParam::kGainLrDb, -6.0f);
    EXPECT_NEAR(currentBank(*r).channelGain[0], 0.501187f, 1e-6f);
    r->SetParam(AmbiParam::kMuteLeft, 1.0f);
    EXPECT_EQ(currentBank(*r).channelGain[0], 0.0f);
    EXPECT_NEAR(currentBank(*r).channelGain[1], 0.501187f, 1e-6f);
  }
  {
    // Eight inputs in another channel order: gains land at each role's channel.
    auto r = makeRenderer(48000, 8);
    ASSERT_TRUE(r);
    // A role's gain lands at the channel named by its position in the order. The centre (position
    // 2) goes to channel 3. The LFE (position 3) goes to channel 2, where the mute zeroes it. The
    // back pair (positions 6 and 7) goes to channels 4 and 5 at 10^(-3/20) = 0.707946.
    const MULTICHANNEL_INDICES order{{0, 1, 3, 2, 6, 7, 4, 5}};
    r->SetInputStem(&order);
    r->SetParam(AmbiParam::kGainCDb, -6.0f);         // centre
    r->SetParam(AmbiParam::kGainLfeDb, -12.0f);      // LFE
    r->SetParam(AmbiParam::kMuteSurroundLfe, 1.0f);  // LFE muted
    r->SetParam(AmbiParam::kGainLbRbDb, -3.0f);      // back pair
    const cCoefs<float>& c = currentBank(*r);
    EXPECT_NEAR(c.channelGain[3], 0.501187f, 1e-6f);
    EXPECT_EQ(c.channelGain[2], 0.0f);
    EXPECT_NEAR(c.channelGain[4], 0.707946f, 1e-6f);
    EXPECT_NEAR(c.channelGain[5], 0.707946f, 1e-6f);

    // Indices outside the eight channels are refused, and never index a gain.
    const MULTICHANNEL_INDICES bad{{0, 1, 2, 3, 4, 5, 6, 99}};
    // The 99 is refused, so index 7 keeps the 5 from the earlier order. Writing -4 straight into
    // the member then checks that both gain updates stay finite with an out-of-range index.
    r->SetInputStem(&bad);
    EXPECT_EQ(r->m_InputIndices.index[7], 5);
    r->m_InputIndices.index[7] = -4;
    r->updateChannelGainCoefs();
    r->updateReflectiveSurroundGainsAndNorms();
    for (float g : r->m_ChannelGain) EXPECT_TRUE(std::isfinite(g));
  }
}

TEST(RendererCoefUpdate, SurroundNormsByInputCount) {
  struct Case {
    int inputs;
    bool lfeNorm, centreNorm;
  };
  // The table sets, per input count, which norms move away from 1. Channel 3's norm moves only at
  // 6 and 8 inputs. Channel 2's norm moves at 5 inputs and above.
  const Case cases[] = {{4, false, false}, {5, false, true}, {6, true, true}, {7, false, true}, {8, true, true}};
  for (const Case& k : cases) {
    auto r = makeRenderer(48000, k.inputs);
    ASSERT_TRUE(r);
    r->SetParam(AmbiParam::kCenterReflectionTrim, 60.0f);
    r->SetParam(AmbiParam::kLfeReflectionWeight, 0.184f);
    const cCoefs<float>& c = currentBank(*r);
    // The trim of 60 gives 0.60 × 0.707 = 0.4242. The LFE weight of 0.184 passes through
    // unchanged.
    EXPECT_NEAR(c.centreTrim, 0.6f * 0.707f, 1e-6f) << k.inputs;
    EXPECT_NEAR(c.lfeTrim, 0.184f, 1e-7f) << k.inputs;
    EXPECT_EQ(c.channelNorm[3] != 1.0f, k.lfeNorm) << k.inputs;
    EXPECT_EQ(c.channelNorm[2] != 1.0f, k.centreNorm) << k.inputs;
    for (int ch : {0, 1, 4, 5, 6, 7}) EXPECT_EQ(c.channelNorm[ch], 1.0f) << k.inputs << "/" << ch;
    for (float n : c.channelNorm) EXPECT_TRUE(std::isfinite(n));
  }
  // A centre trim of 0 with a silent centre lane must not divide by zero.
  auto r = makeRenderer(48000, 6);
  ASSERT_TRUE(r);
  // With direct lanes off and a centre trim of 0, the centre contributes nothing. The norms must
  // still come out finite rather than dividing by zero.
  r->SetParam(AmbiParam::kDirectOn, 0.0f);  // direct lanes muted
  r->SetParam(AmbiParam::kCenterReflectionTrim, 0.0f);
  for (float n : currentBank(*r).channelNorm) EXPECT_TRUE(std::isfinite(n));
}

TEST(RendererCoefUpdate, FullUpdateIsRepeatableExceptTheRoomToggle) {
  for (int inputs : {2, 6, 8}) {
    auto r = makeRenderer(48000, inputs);
    ASSERT_TRUE(r);
    // After a first full update, the prepare bank, its lane gains and the parameter array are
    // snapshotted. A second run must flip roomToggle and leave everything else byte-identical. The
    // toggle is copied back before the memcmp, so it is the only field allowed to differ.
    r->updateAlg();
    const int bank = r->m_nPrepareBank.load();
    const cCoefs<float> first = r->m_Coefs[bank];
    float gains[kAmbiNumLanes];
    std::memcpy(gains, r->m_pLaneGains + bank * kAmbiNumLanes, sizeof(gains));
    float params[AMBISONICS_NUM_PARAMS];
    std::memcpy(params, r->m_fParams, sizeof(params));

    r->updateAlg();
    cCoefs<float> second = r->m_Coefs[bank];
    EXPECT_NE(second.roomToggle, first.roomToggle);
    second.roomToggle = first.roomToggle;
    EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0) << inputs;
    EXPECT_EQ(std::memcmp(gains, r->m_pLaneGains + bank * kAmbiNumLanes, sizeof(gains)), 0) << inputs;
    EXPECT_EQ(std::memcmp(params, r->m_fParams, sizeof(params)), 0) << inputs;
  }
}

TEST(RendererCoefUpdate, ZeroPoseAnglesAreReported) {
  auto r = makeRenderer(48000);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kSensorType, 1.0f);
  // After the reset, the reported calibration angles are 0. The position reads 0, 0.7, 0 on the
  // three axes.
  r->SetParam(AmbiParam::kResetZeroPoses, 1.0f);  // back to the built-in zero poses
  r->updateAlg();
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibYawDeg), 0.0f, 1e-6f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibPitchDeg), 0.0f, 1e-6f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibRollDeg), 0.0f, 1e-6f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibMinusXM), 0.0f, 1e-6f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibMinusYM), 0.7f, 1e-6f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibMinusZM), 0.0f, 1e-6f);
}

TEST(RendererCoefUpdate, ScaleFromToRange) {
  // 5 in the range 0 to 10 maps to 150 in the range 100 to 200. A reversed source range or an
  // empty target range returns 0.
  EXPECT_FLOAT_EQ(ScaleFromToRange(5.0f, 0.0f, 10.0f, 100.0f, 200.0f), 150.0f);
  EXPECT_EQ(ScaleFromToRange(5.0f, 10.0f, 0.0f, 100.0f, 200.0f), 0.0f);
  EXPECT_EQ(ScaleFromToRange(5.0f, 0.0f, 10.0f, 200.0f, 200.0f), 0.0f);
}
