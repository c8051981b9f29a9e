// Per-block lane filters: directions, ear delays, head shadow and pinna sections;
// and, rendered in the room, the pinna against the head's level difference.
#include "AmbisonicsV2ParamIds.h"
#include "AmbisonicsV2.h"
#include "AmbisonicsV2Lanes.h"
#include "RendererTables.h"
#include "renderer_test_util.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace kelto::test::renderer;

namespace {

// Degrees to radians, as a float.
constexpr float kDeg = 0.017453292f;

// A bank from a 48 kHz stereo renderer (55/25 cm head, tilt -170 degrees) with
// its lanes replaced by the ones a test places; every lane starts empty.
struct LaneFixture {
  // 48 kHz with two channels. The head size and tilt are set on the renderer before its bank is
  // copied, so the copy carries the head delay they give.
  RendererPtr renderer = makeRenderer(48000, 2);
  cCoefs<float> bank{};
  // Points into the renderer's own states, so run() updates those and the tests read them back
  // through this pointer.
  sStates<float>* states = nullptr;
  // Lane filter outputs, zeroed in the constructor; the outputs of empty lanes keep whatever they
  // already hold.
  std::unique_ptr<sLaneFilters> out = std::make_unique<sLaneFilters>();
  float gainIn[kAmbiNumLanes] = {};

  LaneFixture() {
    renderer->SetParam(AmbiParam::kHeadCircumferenceCm, 55.0f);
    renderer->SetParam(AmbiParam::kInterauralArcCm, 25.0f);
    renderer->SetParam(AmbiParam::kEarTiltDeg, -170.0f);
    // Half of a 25 cm arc on a 55 cm head is π × 25/55 ≈ 1.428 rad. The frontal test uses this as
    // each ear's angle.
    bank = currentBank(*renderer);
    states = &renderer->m_States;
    std::memset(static_cast<void*>(out.get()), 0, sizeof(sLaneFilters));
    for (int k = 0; k < kAmbiNumLanes; ++k) {
      // Type −1 and input −1 mark a lane as empty. Distance 1 and zero angles give any lane placed
      // later a defined starting point.
      bank.laneType[k] = -1;
      bank.laneInput[k] = -1;
      bank.laneDistance[k] = 1.0f;
      bank.laneLateral[k] = bank.lanePolar[k] = bank.laneExtraDistance[k] = 0.0f;
      gainIn[k] = 0.0f;
    }
    bank.delaySmoothing = 1;
    bank.airAbsorption = 0.0f;
    // Matching the toggle copy to the bank's toggle makes the first run a same-room run, so lane
    // delays are smoothed rather than jumped.
    states->m_nRoomToggleCopy = bank.roomToggle;
    states->m_SmoothedHeadState = IdentityPose();
    std::memset(states->m_fLaneDelay, 0, sizeof(states->m_fLaneDelay));
  }
  // Angles come in as degrees and are stored as radians; the gain goes into the lane's input gain.
  void place(int lane, int type, int input, float distance, float lateralDeg, float polarDeg, float gain = 1.0f) {
    bank.laneType[lane] = type;
    bank.laneInput[lane] = input;
    bank.laneDistance[lane] = distance;
    bank.laneLateral[lane] = lateralDeg * kDeg;
    bank.lanePolar[lane] = polarDeg * kDeg;
    gainIn[lane] = gain;
  }
  // Recomputes every lane's filters from the bank, the states and the input gains, writing into
  // out.
  void run() { ComputeAllFilters(bank, *states, gainIn, *out); }
  // Head-shadow gain at high frequencies of one lane and ear.
  float shadowHighGain(int lane, int ear) const {
    // The response of the first-order section at z = −1, the Nyquist frequency, is (n0 − n1)/(d0 −
    // d1).
    const auto& n = out->shadowNum[lane][ear];
    const auto& d = out->shadowDen[lane][ear];
    return (n[0] - n[1]) / (d[0] - d[1]);
  }
};

// The section the grid's values give through the bilinear transform.
cBQCoefs<float> designed(const float* v, double K, double K2) {
  // Each section has five values: f0 in Hz, Q and three gains. With w = 2π f0, kq = K/(Q w) and kw
  // = K2/w², every coefficient is divided by N = 1 + kq + kw.
  const double f0 = v[0], Q = v[1], gDC = v[2], gMid = v[3], gHigh = v[4];
  const double w = 6.2831854820251465 * f0;
  const double kq = K / (Q * w);
  const double kw = K2 / (w * w);
  const double N = 1.0 + kq + kw;
  return {static_cast<float>((gDC - gMid * kq + gHigh * kw) / N), static_cast<float>(2.0 * (gDC - gHigh * kw) / N),
          static_cast<float>((gDC + gMid * kq + gHigh * kw) / N), static_cast<float>((1.0 - kq + kw) / N),
          static_cast<float>(2.0 * (1.0 - kw) / N)};
}

void expectSame(const cBQCoefs<float>& a, const cBQCoefs<float>& b, float tol, const char* what) {
  EXPECT_NEAR(a.b0, b.b0, tol) << what;
  EXPECT_NEAR(a.b1, b.b1, tol) << what;
  EXPECT_NEAR(a.b2, b.b2, tol) << what;
  EXPECT_NEAR(a.a1, b.a1, tol) << what;
  EXPECT_NEAR(a.a2, b.a2, tol) << what;
}

}  // namespace

TEST(RendererLaneFilters, FrontalLaneHasEqualEarDelays) {
  LaneFixture f;
  // Lane 0 has type 0, is fed by input 0 and sits 2 m straight ahead with gain 0.7. The gain and
  // the travel time 2/343 s must come through unchanged.
  f.place(0, 0, 0, 2.0f, 0.0f, 0.0f, 0.7f);
  f.run();
  EXPECT_NEAR(f.out->azimuth[0], 0.0f, 1e-6f);
  // Straight ahead is azimuth 0 at zenith π/2, the horizontal plane.
  EXPECT_NEAR(f.out->zenith[0], M_PI / 2.0, 1e-6);
  EXPECT_NEAR(f.out->laneGain[0], 0.7f, 1e-6f);
  EXPECT_NEAR(f.out->laneTime[0], 2.0f / 343.0f, 1e-9f);
  EXPECT_EQ(f.out->delay[0][0], f.out->delay[0][1]);

  // Both ears see the lane at acos(cos(ear angle) cos(tilt)) = 98.1 degrees.
  const double tau = f.bank.headDelay;
  // 1.4279967 is the fixture's ear angle π × 25/55. cos 1.428 ≈ 0.142 and cos(−170°) ≈ −0.985;
  // their product, −0.140, gives 98.05 degrees.
  const double theta = std::acos(std::cos(1.4279967) * std::cos(-170.0 * M_PI / 180.0));
  EXPECT_NEAR(theta * 180.0 / M_PI, 98.1, 0.1);
  // The expected time is the travel time, plus two head delays, plus the head delay scaled by how
  // far θ lies past 90 degrees. Floored at 48 kHz, it must match both ears.
  const double t = 2.0 / 343.0 + 2.0 * tau + tau * (theta - M_PI / 2.0);
  EXPECT_EQ(f.out->delay[0][0], static_cast<int>(std::floor(48000.0 * t)));
  EXPECT_NEAR(f.shadowHighGain(0, 0), f.shadowHighGain(0, 1), 1e-6f);
}

TEST(RendererLaneFilters, LaneOnTheLeftReachesTheLeftEarFirstAndLouder) {
  LaneFixture f;
  // Lateral −90 puts the lane on the left, which is azimuth π/2 counter-clockwise from the front.
  f.place(0, 0, 0, 2.0f, -90.0f, 0.0f);
  f.run();
  EXPECT_NEAR(f.out->azimuth[0], M_PI / 2.0, 1e-5);
  EXPECT_LT(f.out->delay[0][0], f.out->delay[0][1]);
  // At Nyquist the near ear's shadow section gives about 2, a lift, and the far ear's gives less
  // than 0.5.
  EXPECT_NEAR(f.shadowHighGain(0, 0), 2.0f, 0.1f);
  EXPECT_LT(f.shadowHighGain(0, 1), 0.5f);
  // Unit gain at DC on both ears.
  for (int ear = 0; ear < 2; ++ear) {
    const auto& n = f.out->shadowNum[0][ear];
    const auto& d = f.out->shadowDen[0][ear];
    // At z = 1 each section gives (n0 + n1)/(d0 + d1) = 1. The vector form holds lane 0's
    // coefficients in slot 0.
    EXPECT_NEAR((n[0] + n[1]) / (d[0] + d[1]), 1.0f, 1e-4f);
    EXPECT_EQ(f.out->shadowVec[ear].b0[0], n[0]);
    EXPECT_EQ(f.out->shadowVec[ear].a1[0], d[1]);
  }
  // A head turned 90 degrees to the left faces the lane: equal delays again.
  const float half = 0.25f * static_cast<float>(M_PI);
  // A pose is a quaternion w, x, y, z followed by three position values. cos 45° and sin 45° about
  // z turn the head 90 degrees, so the azimuth lands at 0 or just under 2π. Hence the test takes
  // the smaller of az and 2π − az.
  f.states->m_SmoothedHeadState = {std::cos(half), 0.0f, 0.0f, std::sin(half), 0.0f, 0.0f, 0.0f};
  f.run();
  const float az = f.out->azimuth[0];
  EXPECT_LT(std::min(az, 6.2831855f - az), 1e-5f);
  EXPECT_EQ(f.out->delay[0][0], f.out->delay[0][1]);
}

TEST(RendererLaneFilters, LaneAtTheHeadPosition) {
  LaneFixture f;
  f.place(0, 0, 0, 0.0f, 0.0f, 0.0f);
  f.run();
  // A distance of 0 is timed as 0.1 m, and both angles fall back to 0.
  EXPECT_NEAR(f.out->laneTime[0], 0.1f / 343.0f, 1e-9f);
  EXPECT_EQ(f.out->azimuth[0], 0.0f);
  EXPECT_EQ(f.out->zenith[0], 0.0f);
}

TEST(RendererLaneFilters, RawPoseKeepsTheReflectionsExtraPath) {
  LaneFixture f;
  f.place(0, 0, 0, 2.0f, 0.0f, 0.0f);
  f.place(1, 1, 0, 5.0f, 90.0f, 0.0f);
  // Lane 1 has type 1 and sits 5 m to the right with 3 m of extra path. Input 0's direct lane is
  // lane 0, and the pose moves the head 0.5 m along its second position value.
  f.bank.laneExtraDistance[1] = 3.0f;
  f.bank.directLane[0] = 0;
  f.states->m_SmoothedHeadState = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f};

  f.bank.rawPoseMode = 1;
  f.run();
  // With raw poses both lanes shorten by the same 0.5 m: 2 − 0.5 = 1.5 and 5 − 0.5 = 4.5.
  EXPECT_NEAR(f.out->laneTime[0] * 343.0f, 1.5f, 1e-5f);
  EXPECT_NEAR(f.out->laneTime[1] * 343.0f, 4.5f, 1e-5f);

  f.bank.rawPoseMode = 0;
  f.run();
  // Without raw poses, lane 1's path is the straight distance from the moved head: √(5² + 0.5²) =
  // √25.25 ≈ 5.025 m.
  EXPECT_NEAR(f.out->laneTime[1] * 343.0f, std::sqrt(25.25f), 1e-5f);
}

TEST(RendererLaneFilters, PinnaAmountZeroFlattensEverySection) {
  LaneFixture f;
  // With an amount of 0, each of the three sections on both ears is a plain gain of 1/3
  // (0.33333334 as a float), in the per-lane array and in the 8-wide vector.
  f.bank.pinnaOn = 1;
  f.bank.pinnaAmount = 0.0f;
  f.place(0, 0, 0, 2.0f, 20.0f, 10.0f);
  f.run();
  for (int ear = 0; ear < 2; ++ear) {
    for (int j = 0; j < 3; ++j) {
      const cBQCoefs<float>& s = f.out->pinna[0][ear][j];
      EXPECT_EQ(s.b0, 0.33333334f);
      EXPECT_EQ(s.b1, 0.0f);
      EXPECT_EQ(s.b2, 0.0f);
      EXPECT_EQ(s.a1, 0.0f);
      EXPECT_EQ(s.a2, 0.0f);
      EXPECT_EQ(f.out->pinnaVec8[ear][j].b0[0], 0.33333334f);
    }
  }
}

TEST(RendererLaneFilters, GridLookupPassesThroughTheMeasuredRecords) {
  const float K = 92548.34f;
  // K2 is K squared, worked out in double and then rounded to float.
  const float K2 = static_cast<float>(92548.34 * 92548.34);
  const float step = static_cast<float>(kPinnaGridStepRad);
  struct Case {
    int a, z;
  };
  // Grid points are azimuth and zenith indices, each multiplied by kPinnaGridStepRad; the corner
  // (0, 0) and row 88 are included. At an exact grid point the lookup must return the sections
  // designed from that record's 15 values, 5 per section.
  const Case cases[] = {{0, 44}, {45, 44}, {90, 44}, {135, 44}, {0, 0}, {17, 88}};
  for (const Case& k : cases) {
    cBQCoefs<float> s[3];
    getPinna2DigitalCoefs3DSerial(static_cast<float>(k.a) * step, static_cast<float>(k.z) * step,
                                  PinnaModelParams3DSerial, &s[0], &s[1], &s[2], K, K2, 1.0f);
    for (int j = 0; j < 3; ++j) {
      expectSame(s[j], designed(&PinnaModelParams3DSerial[k.a][k.z][5 * j], K, K2), 2e-5f, "grid point");
    }
  }
  // The tuned record straight ahead, section 1: a notch near 6.2 kHz.
  const float ahead[5] = {6157.53f, 1.51238f, 1.0f, 0.334819f, 0.620412f};
  // The listed values have six digits, so the tolerance is 1e-4 rather than 2e-5.
  cBQCoefs<float> s[3];
  getPinna2DigitalCoefs3DSerial(0.0f, 44.0f * step, PinnaModelParams3DSerial, &s[0], &s[1], &s[2], K, K2, 1.0f);
  expectSame(s[1], designed(ahead, K, K2), 1e-4f, "tuned record");
}

TEST(RendererLaneFilters, AzimuthWrapsAndZenithStaysOnTheGrid) {
  // K2 here is 92548.34² ≈ 8.565e9, written out.
  const float K = 92548.34f, K2 = 8.565e9f;
  cBQCoefs<float> a[3], b[3];
  // Azimuth 2π, 6.2831855 as a float, must give the same sections as azimuth 0.
  getPinna2DigitalCoefs3DSerial(6.2831855f, 1.0f, PinnaModelParams3DSerial, &a[0], &a[1], &a[2], K, K2, 1.0f);
  getPinna2DigitalCoefs3DSerial(0.0f, 1.0f, PinnaModelParams3DSerial, &b[0], &b[1], &b[2], K, K2, 1.0f);
  for (int j = 0; j < 3; ++j) expectSame(a[j], b[j], 1e-4f, "2 pi wraps to 0");

  // Zenith beyond the last row uses row 88; NaN and negative inputs stay on the grid.
  getPinna2DigitalCoefs3DSerial(0.0f, 10.0f, PinnaModelParams3DSerial, &a[0], &a[1], &a[2], K, K2, 1.0f);
  for (int j = 0; j < 3; ++j) expectSame(a[j], designed(&PinnaModelParams3DSerial[0][88][5 * j], K, K2), 2e-5f, "row 88");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN, −5 and 1e30 go in as both angles, and every section must still have finite coefficients.
  for (float bad : {nan, -5.0f, 1e30f}) {
    getPinna2DigitalCoefs3DSerial(bad, bad, PinnaModelParams3DSerial, &a[0], &a[1], &a[2], K, K2, 1.0f);
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isfinite(a[j].b0) && std::isfinite(a[j].a1)) << bad;
  }

  // In the lane filters the right ear looks up the mirrored azimuth.
  LaneFixture f;
  f.bank.pinnaOn = 1;
  f.bank.pinnaAmount = 1.0f;
  f.place(0, 0, 0, 2.0f, 0.0f, 0.0f);
  f.run();
  // A lane straight ahead mirrors onto itself, so the two ears' sections must agree.
  for (int j = 0; j < 3; ++j) expectSame(f.out->pinna[0][0][j], f.out->pinna[0][1][j], 1e-4f, "front is symmetric");
}

TEST(RendererLaneFilters, LightModeFiltersEveryLane) {
  LaneFixture f;
  f.bank.pinnaOn = 1;
  f.bank.pinnaAmount = 0.0f;
  // Lanes 0 and 1 have type 0 and are fed by inputs 0 and 1; the rest have type 2 and are fed by
  // input 0. Lane k sits at 3.0 + 0.1k m.
  for (int k = 0; k < kAmbiNumLanes; ++k) f.place(k, k < 2 ? 0 : 2, k < 2 ? k : 0, 3.0f + 0.1f * static_cast<float>(k), 10.0f, 5.0f);

  f.bank.lightMode = 0;
  f.run();
  // With lightMode 0, lane 7 gets the flat sections while lane 8 keeps the fixture's zero and slot
  // 20 of the 32-wide vector stays 0. With lightMode 1, lane 20 is filtered too.
  EXPECT_EQ(f.out->pinna[7][0][0].b0, 0.33333334f);
  EXPECT_EQ(f.out->pinna[8][0][0].b0, 0.0f);  // untouched
  EXPECT_EQ(f.out->pinnaVec32[0][0].b0[20], 0.0f);

  f.bank.lightMode = 1;
  f.run();
  EXPECT_EQ(f.out->pinna[20][1][2].b0, 0.33333334f);
  EXPECT_EQ(f.out->pinnaVec32[1][2].b0[20], 0.33333334f);
}

TEST(RendererLaneFilters, EmptyLanesKeepTheirOutputs) {
  LaneFixture f;
  f.place(0, 0, 0, 2.0f, 0.0f, 0.0f);
  // Lane 5 is empty. The values written into its outputs must survive the run, and its smoothed
  // delay must stay 0.
  f.out->delay[5][0] = 1234;
  f.out->shadowNum[5][1][0] = 7.0f;
  f.run();
  EXPECT_EQ(f.out->delay[5][0], 1234);
  EXPECT_EQ(f.out->shadowNum[5][1][0], 7.0f);
  EXPECT_EQ(f.states->m_fLaneDelay[5][0], 0.0f);
}

TEST(RendererLaneFilters, LaneDelaysStartAtTheirDistanceAndJumpOnANewRoom) {
  LaneFixture f;
  // 3.43 m at 343 m/s is 10 ms, or 480 samples at 48 kHz. Both ears start from this delay on the
  // lane's first use.
  f.place(0, 0, 0, 3.43f, -90.0f, 0.0f);
  f.run();
  // First use, smoothing on, same room: the nominal distance delay.
  EXPECT_NEAR(f.states->m_fLaneDelay[0][0], 480.0f, 1e-2f);
  EXPECT_NEAR(f.states->m_fLaneDelay[0][1], 480.0f, 1e-2f);

  f.bank.roomToggle ^= 1;  // a new room: straight to the ear delays
  f.run();
  EXPECT_NEAR(f.states->m_fLaneDelay[0][0], static_cast<float>(f.out->delay[0][0]), 1.0f);
  EXPECT_NEAR(f.states->m_fLaneDelay[0][1], static_cast<float>(f.out->delay[0][1]), 1.0f);
  // The lane is on the left, so the left ear's delay is the shorter one.
  EXPECT_LT(f.states->m_fLaneDelay[0][0], f.states->m_fLaneDelay[0][1]);
}

TEST(RendererLaneFilters, DelaysStayInsideTheHistoryAndNaNPosesAreHarmless) {
  LaneFixture f;
  f.bank.pinnaOn = 1;
  f.bank.pinnaAmount = 1.0f;
  // With smoothing off, delays go straight to their computed values.
  f.bank.delaySmoothing = 0;
  f.place(0, 0, 0, 1000.0f, 0.0f, 0.0f);  // 2.9 s away
  f.place(1, 0, 1, 2.0f, 30.0f, 0.0f);
  f.run();
  // 1000 m takes about 2.92 s, roughly 139,900 samples at 48 kHz, and the delay is held at
  // kAmbiHistoryLength − 1.
  EXPECT_EQ(f.out->delay[0][0], kAmbiHistoryLength - 1);
  EXPECT_LE(f.states->m_fLaneDelay[0][1], static_cast<float>(kAmbiHistoryLength - 1));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The pose gets NaN in two quaternion values and two position values. Delays must stay within
  // the history, and every filter value must stay finite.
  f.states->m_SmoothedHeadState = {nan, nan, 0.0f, 0.0f, nan, 0.0f, nan};
  f.run();
  for (int k = 0; k < 2; ++k) {
    for (int ear = 0; ear < 2; ++ear) {
      EXPECT_GE(f.out->delay[k][ear], 0);
      EXPECT_LT(f.out->delay[k][ear], kAmbiHistoryLength);
      EXPECT_TRUE(std::isfinite(f.states->m_fLaneDelay[k][ear]));
      EXPECT_TRUE(std::isfinite(f.out->shadowNum[k][ear][0]));
      for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isfinite(f.out->pinna[k][ear][j].b0));
    }
    EXPECT_TRUE(std::isfinite(f.out->laneGain[k]));
  }
}

TEST(RendererLaneFilters, BlocksUpdateTheLaneFiltersWithoutAllocating) {
  auto r = makeRenderer(48000, 2);
  ASSERT_TRUE(r);
  std::vector<float> in(2 * 256, 0.0f), out(2 * 256, 0.0f);
  // A head-tracking record with yaw 0.3, copied into 12 floats and passed with every block.
  const HeadTrackingData_t head = yawRecord(0.3f);
  float record[12];
  std::memcpy(record, head.data, sizeof(record));
  r->ProcessAudio(in.data(), out.data(), 256, record);  // warm-up
  {
    // The guard counts allocations while it lives; the eight blocks after the warm-up must make
    // none.
    kelto::test::AllocationGuard guard;
    for (int b = 0; b < 8; ++b) r->ProcessAudio(in.data(), out.data(), 256, record);
    EXPECT_EQ(guard.count(), 0u);
  }
  // After the blocks the states' toggle copy matches the bank, and every lane has a positive delay
  // and a finite gain.
  EXPECT_EQ(r->m_States.m_nRoomToggleCopy, currentBank(*r).roomToggle);
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    EXPECT_GT(r->m_pLaneFilters->delay[k][0], 0) << k;
    EXPECT_TRUE(std::isfinite(r->m_pLaneFilters->laneGain[k])) << k;
  }
  // A new room: its lanes jump to their delays in the next block.
  r->SetParam(AmbiParam::kRoom, 17.0f);
  // The room change flips the bank's toggle, so the copy differs until the next block. That block
  // jumps every lane's smoothed delay to within one sample of its ear delay.
  EXPECT_NE(r->m_States.m_nRoomToggleCopy, currentBank(*r).roomToggle);
  r->ProcessAudio(in.data(), out.data(), 256, record);
  EXPECT_EQ(r->m_States.m_nRoomToggleCopy, currentBank(*r).roomToggle);
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    EXPECT_NEAR(r->m_States.m_fLaneDelay[k][0], static_cast<float>(r->m_pLaneFilters->delay[k][0]), 1.0f) << k;
  }
}

// ---- the pinna against the head's level difference ------------------------------

namespace {

// A mono source in the default room, pinna on, heard by a head held still in
// one pose (raw poses: no calibration in between).
struct HeldHeadRender {
  double lateralDeg;       // the source's lateral angle in head coordinates, + right
  double leftOverRightDb;  // broadband: white noise, after the room has settled
  int leftMinusRightDelay;  // of the source's direct lane, in samples
};

HeldHeadRender renderHeldHead(float sourceLateralDeg, float sourcePolarDeg, const float q[4]) {
  // One second at 48 kHz in pieces of 256 frames. 48000 is not a multiple of 256, so the loop
  // stops after 187 pieces and the last 128 output frames stay 0.
  constexpr int kRate = 48000, kPiece = 256, kFrames = kRate;
  auto r = makeRenderer(kRate, 1, 2);
  if (!r) {
    ADD_FAILURE() << "no renderer";
    return {};
  }
  // Raw poses skip calibration, so the pose in each record is the pose that gets rendered.
  AmbisonicsSetParam(r.get(), AmbiParam::kRawPose, 1.0f);
  // With one input, the mono source's lateral and polar angles place it in the room.
  AmbisonicsSetParam(r.get(), AmbiParam::kMonoLateralDeg, sourceLateralDeg);
  AmbisonicsSetParam(r.get(), AmbiParam::kMonoPolarDeg, sourcePolarDeg);
  const std::vector<float> in = kelto::test::whiteNoise(kFrames, 5, 0.3);
  std::vector<float> out(2 * static_cast<std::size_t>(kFrames));
  for (int done = 0; done + kPiece <= kFrames; done += kPiece) {
    // The same held pose goes with every piece.
    HeadTrackingData_t head = headRecord(q);
    AmbisonicsProcessAudio(r.get(), in.data() + done, out.data() + 2 * static_cast<std::size_t>(done), kPiece,
                           head.data);
  }
  double left = 0.0, right = 0.0;
  // Energy is summed from frame 16000, a third of a second in, once the room has settled.
  for (std::size_t n = kFrames / 3; n < static_cast<std::size_t>(kFrames); ++n) {
    left += static_cast<double>(out[2 * n]) * static_cast<double>(out[2 * n]);
    right += static_cast<double>(out[2 * n + 1]) * static_cast<double>(out[2 * n + 1]);
  }
  // The source's direct lane supplies the direction and the ear delays.
  const int lane = currentBank(*r).directLane[0];
  const sLaneFilters& lanes = *r->m_pLaneFilters;
  // Azimuth counter-clockwise from the front, zenith from straight up.
  const double zenith = lanes.zenith[lane], azimuth = lanes.azimuth[lane];
  // x = −sin(zenith) sin(azimuth) is the rightward component, because azimuth runs
  // counter-clockwise. A lane on the left, at azimuth π/2 and zenith π/2, gives x = −1 and a
  // lateral angle of −90.
  const double x = -std::sin(zenith) * std::sin(azimuth);
  // The level difference is 10 log10 of the ratio of the two energies, positive when the left ear
  // is louder.
  return {std::asin(x) * 180.0 / M_PI, 10.0 * std::log10(left / right), lanes.delay[lane][0] - lanes.delay[lane][1]};
}

}  // namespace

// Whatever the pose, a source well off to one side reaches one ear first, and
// that ear must be the louder one: the pinna shapes each ear's spectrum but
// may not hand the far ear more level than the head's shadow takes from it.
TEST(PinnaInTheRoom, EarThatHearsASideSourceFirstIsTheLouderInEveryPose) {
  constexpr double kSidewaysDeg = 30.0;  // from this lateral angle in head coordinates on
  // The near ear must lead by at least 1 dB.
  constexpr double kMinNearOverFarDb = 1.0;
  struct Pose {
    const char* name;
    float q[4];
  };
  // These are half-angle quaternions w, x, y, z: c and s give the 45 degree pitches and rolls, and
  // cTurn and sTurn give the 60 degree turn.
  const float c = std::cos(0.5f * 45.0f * kDeg), s = std::sin(0.5f * 45.0f * kDeg);
  const float cTurn = std::cos(0.5f * 60.0f * kDeg), sTurn = std::sin(0.5f * 60.0f * kDeg);
  const Pose poses[] = {
      {"level", {1.0f, 0.0f, 0.0f, 0.0f}},      {"nose up 45", {c, s, 0.0f, 0.0f}},
      {"nose down 45", {c, -s, 0.0f, 0.0f}},    {"right ear down 45", {c, 0.0f, s, 0.0f}},
      {"right ear up 45", {c, 0.0f, -s, 0.0f}}, {"turned left 60", {cTurn, 0.0f, 0.0f, sTurn}},
  };
  // In the room: lateral + right, polar 0 ahead and 90 above; with polar 0 a
  // lateral beyond 90 lies behind.
  struct Source {
    float lateralDeg, polarDeg;
  };
  const Source sources[] = {{30, 0},  {60, 0},  {90, 0},   {120, 0},  {150, 0},  {-30, 0},  {-60, 0},
                            {-90, 0}, {-120, 0}, {-150, 0}, {45, 45}, {45, 135}, {-45, 45}, {-45, 135}};
  for (const Pose& pose : poses) {
    for (const Source& source : sources) {
      const HeldHeadRender ears = renderHeldHead(source.lateralDeg, source.polarDeg, pose.q);
      // Only sources at least 30 degrees to a side in head coordinates are judged; 0.01 degree of
      // slack keeps a source at exactly 30 in the set.
      if (std::fabs(ears.lateralDeg) < kSidewaysDeg - 0.01) continue;
      SCOPED_TRACE(testing::Message() << pose.name << ", source at lateral " << source.lateralDeg << ", polar "
                                      << source.polarDeg << " (" << ears.lateralDeg << " in head coordinates)");
      // A side source must reach one ear first.
      ASSERT_NE(ears.leftMinusRightDelay, 0);
      // A positive difference means the left ear hears later, so the right ear is the near one and
      // its lead is −leftOverRightDb.
      const double nearOverFarDb = ears.leftMinusRightDelay > 0 ? -ears.leftOverRightDb : ears.leftOverRightDb;
      EXPECT_GE(nearOverFarDb, kMinNearOverFarDb)
          << "left over right " << ears.leftOverRightDb << " dB, left delay minus right " << ears.leftMinusRightDelay
          << " samples";
    }
  }
}
