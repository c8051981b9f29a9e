// Virtual room geometry: lane loading, limits, scaling, rotation and gains.
#include "AmbisonicsV2ParamIds.h"
#include "AmbisonicsV2.h"
#include "RendererTables.h"
#include "renderer_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelto::test::renderer;

namespace {

// Radians per degree; the tests multiply table and parameter angles in degrees by it to compare
// with the lane angles, which are held in radians.
constexpr float kDeg = 0.017453292f;

// The gain array holds kAmbiNumLanes entries per bank, one bank after another, so this points at
// the start of the bank that m_nCurrentBank selects when it is read.
const float* laneGains(const CAmbisonicsV2& r) { return r.m_pLaneGains + r.m_nCurrentBank.load() * kAmbiNumLanes; }

}  // namespace

TEST(RendererRoom, StereoRoomZeroLanes) {
  // Two inputs give the stereo layout: lanes 0 and 1 are the two speakers, and every later lane
  // comes from row k of the stereo table for room 0.
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kRoom, 0.0f);
  r->SetParam(AmbiParam::kFrontPairAngleDeg, 60.0f);
  r->SetParam(AmbiParam::kStereoDistanceOffset, 0.0f);
  const cCoefs<float>& c = currentBank(*r);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(c.laneType[k], 0);
    EXPECT_EQ(c.laneInput[k], k);
    // The base speaker distance is 1.5 m because the stereo distance offset was set to 0 just
    // above.
    EXPECT_NEAR(c.laneDistance[k], 1.5f, 1e-6f);
    // A front pair angle of 60 degrees is halved to place the left speaker at -30 degrees and the
    // right one at +30 degrees.
    EXPECT_NEAR(c.laneLateral[k], (k == 0 ? -30.0f : 30.0f) * kDeg, 1e-6f);
    EXPECT_NEAR(c.lanePolar[k], 0.0f, 1e-7f);
    EXPECT_EQ(c.directLane[k], k);
  }
  for (int k = 2; k < kAmbiNumLanes; ++k) {
    const RoomRecord& rec = SpatialConfigurationsStereo[0][k];
    // The table's type is capped at 3 before it is cast to int, so any table row with a larger
    // type is counted as type 3.
    EXPECT_EQ(c.laneType[k], static_cast<int>(std::min(rec.type, 3.0f))) << k;
    EXPECT_EQ(c.laneInput[k], static_cast<int>(rec.input)) << k;
    // m_fLaneDistance holds the table distance times 0.34300002 before any distance scale or
    // offset is applied, so it is compared directly with the table.
    EXPECT_FLOAT_EQ(r->m_fLaneDistance[k], rec.distance * 0.34300002f) << k;
    EXPECT_FLOAT_EQ(r->m_fLaneLateral[k], rec.lateral * kDeg) << k;
    EXPECT_FLOAT_EQ(r->m_fLanePolar[k], rec.polar * kDeg) << k;
  }
  // Telling rows of room 0.
  EXPECT_EQ(c.laneType[2], 3);
  EXPECT_NEAR(r->m_fLaneDistance[2], 12.3779f * 0.343f, 1e-3f);
  EXPECT_EQ(c.laneInput[26], 1);
  EXPECT_NEAR(r->m_fLaneLateral[26], -12.3006f * kDeg, 1e-5f);
}

TEST(RendererRoom, EightInputsTakeTheSurroundLayout) {
  auto r = makeRenderer(48000, 8);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kRoom, 0.0f);
  const cCoefs<float>& c = currentBank(*r);
  // Lane k plays input inputs[k], and directLane gives the inverse map. For example, lane 1 plays
  // input 2, so directLane[2] is 1.
  const int inputs[8] = {0, 2, 1, 4, 5, 3, 6, 7};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(c.laneType[k], 0) << k;
    EXPECT_EQ(c.laneInput[k], inputs[k]) << k;
    EXPECT_EQ(c.directLane[inputs[k]], k) << k;
  }
  for (int k = 8; k < kAmbiNumLanes; ++k) {
    // The stereo table's reflection rows start at lane 2, and here they start at lane 8, so
    // surround lane k reads stereo row k - 6.
    const RoomRecord& rec = SpatialConfigurationsStereo[0][k - 6];
    EXPECT_FLOAT_EQ(r->m_fLaneDistance[k], rec.distance * 0.34300002f) << k;
    EXPECT_EQ(c.laneInput[k], static_cast<int>(rec.input)) << k;
  }
  // Speaker widths: front pair, surround pair, back pair, each halved.
  EXPECT_NEAR(c.laneLateral[0], -r->GetParam(AmbiParam::kFrontPairAngleDeg) / 2.0f * kDeg, 1e-6f);
  EXPECT_NEAR(c.laneLateral[2], r->GetParam(AmbiParam::kFrontPairAngleDeg) / 2.0f * kDeg, 1e-6f);
  EXPECT_NEAR(c.laneLateral[4], r->GetParam(AmbiParam::kSidePairAngleDeg) / 2.0f * kDeg, 1e-5f);
  EXPECT_NEAR(c.laneLateral[7], r->GetParam(AmbiParam::kBackPairAngleDeg) / 2.0f * kDeg, 1e-5f);
  EXPECT_NEAR(c.laneLateral[1], 0.0f, 1e-7f);  // the centre keeps its table angle
}

TEST(RendererRoom, ListenerOffsetsAreLimitedToTheRoom) {
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  const float radius = r->calculateBoundingCircleRadius(RoomPolygonCoordinates[0]);
  // This radius of about 38.94 m times the distance scale of 1.2 sets the limit R used in the
  // cases below.
  EXPECT_NEAR(radius, 38.94f, 0.05f);
  r->SetParam(AmbiParam::kLaneDistanceScale, 1.2f);
  r->SetParam(AmbiParam::kLaneDistanceOffsetM, 0.0f);
  const float R = radius * 1.2f;
  struct Case {
    int param;
    float set, expected;
  };
  // Parameters 83 and 81 are clamped to ±R, while 79 is clamped to ±20. Setting 79 to NaN leaves
  // it at -20, which is the value the case before it stored.
  const Case cases[] = {{83, 1000.0f, R},  {83, -1000.0f, -R}, {81, 1000.0f, R}, {81, 2.0f, 2.0f},
                        {79, 100.0f, 20.0f}, {79, -100.0f, -20.0f}, {79, std::nanf(""), -20.0f}};  // NaN is refused
  for (const Case& k : cases) {
    r->SetParam(k.param, k.set);
    EXPECT_NEAR(r->GetParam(k.param), k.expected, 1e-3f) << k.param << " = " << k.set;
  }
  EXPECT_NEAR(currentBank(*r).listenerOffset[0], r->GetParam(AmbiParam::kListenerOffsetXM), 1e-6f);
  EXPECT_NEAR(currentBank(*r).listenerOffset[1], r->GetParam(AmbiParam::kListenerOffsetYM), 1e-6f);
  EXPECT_NEAR(currentBank(*r).listenerOffset[2], r->GetParam(AmbiParam::kListenerOffsetZM), 1e-6f);

  // Speaker distance offsets keep the speaker inside the room and in front of the head.
  r->SetParam(AmbiParam::kStereoDistanceOffset, -10.0f);
  // With a base distance of 1.5 m, any offset below -1.5 is raised to -1.5, so the speaker never
  // ends up behind the listening point.
  EXPECT_NEAR(r->GetParam(AmbiParam::kStereoDistanceOffset), -1.5f, 1e-5f);
  r->SetParam(AmbiParam::kGainLawDistanceOffsetM, 1000.0f);
  // The offset is capped so that 1.5 m plus the offset stays within the scaled room radius R.
  EXPECT_NEAR(r->GetParam(AmbiParam::kGainLawDistanceOffsetM), R - 1.5f, 1e-3f);
}

TEST(RendererRoom, BoundingRadiusIgnoresTheFirstVertex) {
  float square[16][3] = {};
  for (int i = 0; i < 16; ++i) {
    square[i][0] = (i % 2) ? 1.0f : -1.0f;
    square[i][1] = (i % 4 < 2) ? -1.0f : 1.0f;
  }
  // The other fifteen points are the corners (±1, ±1), so the expected radius is sqrt(2). Counting
  // this first point would push it to about 100.
  square[0][0] = 100.0f;  // far away, but not part of the outline
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->calculateBoundingCircleRadius(square), std::sqrt(2.0f), 1e-6f);
}

TEST(RendererRoom, RotationTurnsTheRoomToTheRight) {
  auto r = makeRenderer(48000, 6);
  ASSERT_TRUE(r);
  ASSERT_EQ(currentBank(*r).laneInput[1], 2);  // the centre speaker, straight ahead
  // A yaw of 90 degrees moves the centre lane from 0 to +90 degrees lateral. Rotation does not
  // change its distance.
  r->SetParam(AmbiParam::kRoomYawOffset, 90.0f);
  EXPECT_NEAR(currentBank(*r).laneLateral[1], 90.0f * kDeg, 1e-5f);
  EXPECT_NEAR(currentBank(*r).laneDistance[1], 1.5f + r->GetParam(AmbiParam::kStereoDistanceOffset), 1e-5f);

  r->SetParam(AmbiParam::kRoomYawOffset, 0.0f);
  r->SetParam(AmbiParam::kRoomPitchOffsetDeg, 9.0f);  // tilt about x: the front lane rises
  EXPECT_NEAR(currentBank(*r).lanePolar[1], 9.0f * kDeg, 1e-5f);

  r->SetParam(AmbiParam::kRoomPitchOffsetDeg, 0.0f);
  r->SetParam(AmbiParam::kRoomShiftYM, -1.5f);  // shift the room back onto the head
  EXPECT_NEAR(currentBank(*r).laneDistance[1], r->GetParam(AmbiParam::kStereoDistanceOffset), 1e-5f);
}

TEST(RendererRoom, ReflectionGainSignFollowsTheOrder) {
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kRoom, 0.0f);
  r->SetParam(AmbiParam::kBounceGainDb, 0.0f);
  const cCoefs<float>& c = currentBank(*r);
  const float* g = laneGains(*r);
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    // With the bounce gain at 0 dB, lanes of type 0 or 2 must carry a positive gain and lanes of
    // every other type a negative one.
    if (c.laneType[k] == 0 || c.laneType[k] == 2) {
      EXPECT_GT(g[k], 0.0f) << k;
    } else {
      EXPECT_LT(g[k], 0.0f) << k;
    }
  }
}

TEST(RendererRoom, TwoActiveLanesAreNormalisedToTheTarget) {
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kNormaliseEnergy, 1.0f);
  r->SetParam(AmbiParam::kActiveLanes, 2.0f);
  const float* g = laneGains(*r);
  // With two active lanes, only lanes 0 and 1 carry gain, and the root of the sum of their squares
  // must equal the target.
  EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1]), 0.8913f, 1e-6f);
  for (int k = 2; k < kAmbiNumLanes; ++k) EXPECT_EQ(g[k], 0.0f) << k;
  EXPECT_FLOAT_EQ(r->m_fNormTarget, 0.8913f);

  // Targets by input count.
  const struct {
    int inputs;
    float target;
  } targets[] = {{1, 0.8913f}, {4, 0.8913f}, {6, 1.4855f}, {8, 2.0797f}};
  for (const auto& t : targets) {
    auto s = makeRenderer(48000, t.inputs);
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(s->m_fNormTarget, t.target) << t.inputs;
    double e = 0.0;
    // The energy is summed in double over all lanes, but each square is first computed in float.
    for (int k = 0; k < kAmbiNumLanes; ++k) e += static_cast<double>(laneGains(*s)[k] * laneGains(*s)[k]);
    EXPECT_NEAR(std::sqrt(e), static_cast<double>(t.target), 1e-4) << t.inputs;
  }
}

TEST(RendererRoom, MutesSilenceLaneClasses) {
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kReflectionsOn, 0.0f);
  const cCoefs<float>& c = currentBank(*r);
  // With reflections off, a lane is silent exactly when its type is above 0. The next loop checks
  // the opposite case, where only the type 0 lanes go silent.
  for (int k = 0; k < kAmbiNumLanes; ++k) EXPECT_EQ(laneGains(*r)[k] == 0.0f, c.laneType[k] > 0) << k;
  r->SetParam(AmbiParam::kReflectionsOn, 1.0f);
  r->SetParam(AmbiParam::kDirectOn, 0.0f);
  for (int k = 0; k < kAmbiNumLanes; ++k) EXPECT_EQ(laneGains(*r)[k] == 0.0f, c.laneType[k] == 0) << k;
  r->SetParam(AmbiParam::kActiveLanes, 0.0f);
  for (int k = 0; k < kAmbiNumLanes; ++k) EXPECT_EQ(laneGains(*r)[k], 0.0f);
  EXPECT_EQ(r->m_fLaneNorm, 0.0f);
}

TEST(RendererRoom, DistanceScalingLeavesSpeakersAtTheirDistance) {
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  r->SetParam(AmbiParam::kScaleDirectDistances, 0.0f);
  r->SetParam(AmbiParam::kLaneDistanceScale, 2.0f);
  r->SetParam(AmbiParam::kLaneDistanceOffsetM, 0.0f);
  r->SetParam(AmbiParam::kStereoDistanceOffset, 0.5f);
  const cCoefs<float>& c = currentBank(*r);
  // With speaker scaling off, speaker lane 0 sits at 1.5 + 0.5 = 2.0 m even though the lane scale
  // is 2.
  EXPECT_NEAR(c.laneDistance[0], 2.0f, 1e-5f);
  EXPECT_NEAR(c.directDistance[0], 2.0f, 1e-5f);
  EXPECT_NEAR(c.nearestDirectDistance, 2.0f, 1e-5f);
  EXPECT_NEAR(r->GetParam(AmbiParam::kNearestDirectDistanceM), 2.0f, 1e-5f);
  for (int k = 2; k < kAmbiNumLanes; ++k) {
    EXPECT_NEAR(c.laneDistance[k], r->m_fLaneDistance[k] * 2.0f, 1e-4f) << k;
    // A lane's extra distance is measured against the direct lane that plays the same input.
    const int direct = c.directLane[c.laneInput[k]];
    EXPECT_NEAR(c.laneExtraDistance[k], c.laneDistance[k] - c.laneDistance[direct], 1e-4f) << k;
  }
  // With p152 set the speakers scale too; nothing falls below 0.1 m.
  r->SetParam(AmbiParam::kScaleDirectDistances, 1.0f);
  r->SetParam(AmbiParam::kLaneDistanceScale, 0.0f);
  for (int k = 0; k < kAmbiNumLanes; ++k) EXPECT_GE(currentBank(*r).laneDistance[k], 0.0999f) << k;
}

TEST(RendererRoom, NonFiniteGeometryParametersLeaveTheLanesFinite) {
  // Each of these parameters is set to NaN on a fresh renderer, so a failure points to that single
  // parameter.
  const int params[] = {99, 100, 112, 157, 158, 160, 13, 103, 125};
  for (int p : params) {
    auto r = makeRenderer(48000, 2);
    ASSERT_TRUE(r);
    r->SetParam(p, std::numeric_limits<float>::quiet_NaN());
    const cCoefs<float>& c = currentBank(*r);
    for (int k = 0; k < kAmbiNumLanes; ++k) {
      EXPECT_TRUE(std::isfinite(c.laneDistance[k]) && std::isfinite(c.laneLateral[k]) &&
                  std::isfinite(c.lanePolar[k]) && std::isfinite(laneGains(*r)[k]))
          << "p" << p << " lane " << k;
    }
  }
}

TEST(RendererRoom, SpeakerMuteParameterOfAChannel) {
  auto stereo = makeRenderer(48000, 2);
  ASSERT_TRUE(stereo);
  // Only two speaker channels exist in stereo, so channel 2 has no mute parameter and maps to -1.
  EXPECT_EQ(stereo->MapParamSpeakerMuteFromChannelIndex(0), 141);
  EXPECT_EQ(stereo->MapParamSpeakerMuteFromChannelIndex(1), 142);
  EXPECT_EQ(stereo->MapParamSpeakerMuteFromChannelIndex(2), -1);
  auto surround = makeRenderer(48000, 8);
  ASSERT_TRUE(surround);
  // The eight surround channels map to mute parameter IDs in their own order, and channel 9 is out
  // of range.
  const int expected[8] = {128, 130, 129, 133, 131, 132, 230, 231};
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(surround->MapParamSpeakerMuteFromChannelIndex(ch), expected[ch]) << ch;
  EXPECT_EQ(surround->MapParamSpeakerMuteFromChannelIndex(9), -1);
}
