// Head tracking: quaternion helpers, pose smoothing, the per-block pose step,
// calibration and sensor orientation.
#include "AmbisonicsV2ParamIds.h"
#include "renderer_test_util.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kelto::test::renderer;

constexpr int kFrames = 512;
constexpr float kPi = 3.14159265f;

float deg2rad(float d) { return d * kPi / 180.0f; }

// Quaternion angle between two orientations (half the rotation between them).
float halfAngle(const CQuaternion& a, const CQuaternion& b) {
  // The absolute value treats q and -q as the same rotation. The clamp keeps float rounding just
  // above 1 from sending acos to NaN. Equal orientations, or opposite signs of the same one, give
  // 0.
  const float dot = a.w() * b.w() + a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
  return std::acos(std::min(1.0f, std::fabs(dot)));
}

cHeadTrackingStatesQuat<float> yawPose(float angleRad) {
  // Reads the pose from data[1] onward, in the order w, x, y, z, px, py, pz that LiveRecordCase
  // also writes into a record.
  const HeadTrackingData_t h = yawRecord(angleRad);
  return PoseFromArray(&h.data[1]);
}

// ---- quaternion helpers -----------------------------------------------------

TEST(Quaternion, EulerRoundTripNegatesTheAngles) {
  // Each triple is in degrees. The last rows push the middle angle towards plus or minus 90
  // degrees, where Euler conversions lose precision first.
  const float cases[][3] = {{30, 0, 0},      {0, 20, 0},      {0, 0, 45},    {30, -20, 10},
                            {-120, 45, -60}, {170, -80, 30}, {10, 170, -85}};
  for (const auto& c : cases) {
    float q[4];
    // Angle2Quaternion takes half angles in radians, and Quaternion2Angle returns full angles in
    // degrees with the sign flipped. For example, {30, -20, 10} comes back as {-30, 20, -10}.
    const float a = deg2rad(c[0]) / 2, b = deg2rad(c[1]) / 2, cc = deg2rad(c[2]) / 2;
    Angle2Quaternion(a, b, cc, q);
    float x, y, z;
    Quaternion2Angle(q, x, y, z);
    EXPECT_NEAR(x, -c[0], 1e-3) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_NEAR(y, -c[1], 1e-3) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_NEAR(z, -c[2], 1e-3) << c[0] << " " << c[1] << " " << c[2];
  }
}

TEST(Quaternion, ProductOperatorReversesTheHamiltonOrder) {
  const CQuaternion a(0.5f, 0.5f, -0.5f, 0.5f);
  const CQuaternion b(0.8f, 0.0f, 0.6f, 0.0f);
  // a * b must equal the Hamilton product taken in the order b then a. The i * j = k check below
  // pins QuaternionHamilton to the Hamilton convention, so the operator's order is fixed as well.
  const CQuaternion h = QuaternionHamilton(b, a);
  const CQuaternion p = a * b;
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(p[i], h[i]);
  // Hamilton: i * j = k.
  const CQuaternion k = QuaternionHamilton(CQuaternion(0, 1, 0, 0), CQuaternion(0, 0, 1, 0));
  EXPECT_FLOAT_EQ(k.z(), 1.0f);
}

TEST(Quaternion, RotateIsConjugateSandwich) {
  // conj(q) v q with q a +90 degree turn about z takes +x to -y.
  const float s = std::sqrt(0.5f);
  // q = (cos 45, 0, 0, sin 45) is a 90 degree turn about z. The sandwich conj(q) v q turns the
  // opposite way to q v conj(q), so +x lands on -y rather than +y.
  const CQuaternion q(s, 0, 0, s);
  POSITION out{};
  CAmbisonicsV2::Rotate3DObjectQuaternion({1.0f, 0.0f, 0.0f}, out, q);
  EXPECT_NEAR(out.x, 0.0f, 1e-6);
  EXPECT_NEAR(out.y, -1.0f, 1e-6);
  EXPECT_NEAR(out.z, 0.0f, 1e-6);
}

TEST(Quaternion, NormalizeFallsBackToIdentity) {
  // A zero quaternion has no direction to scale to. Normalize must return the identity instead of
  // dividing by a zero length.
  CQuaternion zero(0, 0, 0, 0);
  zero.Normalize();
  EXPECT_EQ(zero.w(), 1.0f);
  EXPECT_EQ(zero.x(), 0.0f);
  // (2, 0, 0, 2) has length 2 sqrt 2, so each non-zero component becomes 1 / sqrt 2.
  CQuaternion q(2, 0, 0, 2);
  q.Normalize();
  EXPECT_NEAR(q.w(), std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(q.z(), std::sqrt(0.5f), 1e-6);
}

TEST(Quaternion, SlerpMovesTheFractionOfTheAngle) {
  cHeadTrackingCoefsQuat<float> state = IdentityPose();
  state.px = 3.0f;
  cHeadTrackingCoefsQuat<float> target = IdentityPose();
  // The target is a half angle of 0.4 rad about z. A slerp fraction of 0.25 must leave the state
  // 0.1 rad from the identity and its px at 3.
  target.w = std::cos(0.4f);
  target.z = std::sin(0.4f);
  QuaternionSlerp(target, state, 0.25f);
  EXPECT_NEAR(halfAngle(QuatOf(state), CQuaternion(1, 0, 0, 0)), 0.1f, 1e-5);
  EXPECT_EQ(state.px, 3.0f);  // positions untouched
  // The opposite sign of the same rotation is approached the short way.
  cHeadTrackingCoefsQuat<float> s2 = IdentityPose();
  cHeadTrackingCoefsQuat<float> negated = target;
  // -target is the same rotation. A fraction of 0.5 reaches 0.2 only if the slerp flips the sign
  // and takes the short arc.
  negated.w = -negated.w;
  negated.z = -negated.z;
  QuaternionSlerp(negated, s2, 0.5f);
  EXPECT_NEAR(halfAngle(QuatOf(s2), CQuaternion(1, 0, 0, 0)), 0.2f, 1e-5);
}

// Holds the step and timed flags on entry, the per-block angle step, the timed fraction and the
// largest angle allowed, and what the state and both flags should be after one call.
struct SmoothCase {
  const char* name;
  int stepped, timed;
  float angleStep, fraction, maxAngle;
  float expectedAngleFromStart;
  int expectedStepped, expectedTimed;
};

TEST(PoseSmoothing, OneBlockOfEachTransitionKind) {
  const float theta = 0.5f;  // quaternion angle of the target
  // The target's half angle is 0.5. Stepped moves 0.01 and stays stepped. Timed covers a quarter,
  // 0.25 x 0.5 = 0.125. A step of 0.6 overshoots 0.5, so the state lands on the target and both
  // flags clear. A largest angle of 0.4 below 0.5 leaves the state at the start and clears both
  // flags.
  const SmoothCase cases[] = {
      {"stepped", 1, 0, 0.01f, 0.0f, 3.14159274f, 0.01f, 1, 0},
      {"timed", 0, 1, 0.01f, 0.25f, 3.14159274f, 0.125f, 0, 1},
      {"step covers the rest", 1, 0, 0.6f, 0.0f, 3.14159274f, 0.5f, 0, 0},
      {"beyond the largest angle", 1, 0, 0.01f, 0.0f, 0.4f, 0.0f, 0, 0},
  };
  for (const auto& c : cases) {
    cHeadTrackingStatesQuat<float> state = IdentityPose();
    cHeadTrackingStatesQuat<float> target = IdentityPose();
    target.w = std::cos(theta);
    target.z = std::sin(theta);
    cHeadTrackingStatesQuat<int> flags{1, 0, 0, 0, 0, 0, 0};
    int stepped = c.stepped, timed = c.timed;
    doSmoothTransitionQuaternion(target, state, c.angleStep, 0.01f, c.fraction, flags, stepped, timed, 0,
                                 c.maxAngle);
    EXPECT_NEAR(halfAngle(QuatOf(state), CQuaternion(1, 0, 0, 0)), c.expectedAngleFromStart, 1e-4) << c.name;
    EXPECT_EQ(stepped, c.expectedStepped) << c.name;
    EXPECT_EQ(timed, c.expectedTimed) << c.name;
  }
}

TEST(PoseSmoothing, PositionsMoveByAtMostTheStep) {
  cHeadTrackingStatesQuat<float> state = IdentityPose();
  cHeadTrackingStatesQuat<float> target = IdentityPose();
  target.px = 0.1f;
  target.py = -0.005f;
  cHeadTrackingStatesQuat<int> flags{0, 0, 0, 0, 1, 1, 1};
  int stepped = 1, timed = 0;
  // Positions step 0.01 per block. px, 0.1 away, moves 0.01 and keeps its flag. py, only 0.005
  // away, is reached and its flag clears. stepped stays 1 because px is still pending.
  doSmoothTransitionQuaternion(target, state, 0.01f, 0.01f, 0.0f, flags, stepped, timed, 0, 3.14159274f);
  EXPECT_FLOAT_EQ(state.px, 0.01f);
  EXPECT_FLOAT_EQ(state.py, -0.005f);  // within one step: taken, flag cleared
  EXPECT_EQ(flags.px, 1);
  EXPECT_EQ(flags.py, 0);
  EXPECT_EQ(stepped, 1);
}

TEST(PoseSmoothing, RawPoseModeStepsPositionsByTheViewingAngle) {
  cHeadTrackingStatesQuat<float> state = IdentityPose();
  cHeadTrackingStatesQuat<float> target = IdentityPose();
  target.py = 3.5f;  // 2 m in front of the point (0, 1.5, 0)
  cHeadTrackingStatesQuat<int> flags{0, 0, 0, 0, 1, 1, 1};
  int stepped = 1, timed = 0;
  // With the raw-pose argument set to 1, the position step is the distance at which the viewing
  // angle changes by twice the 0.1 step. At 2 m that is 2 tan(0.2), about 0.405 m, along py.
  doSmoothTransitionQuaternion(target, state, 0.1f, 0.01f, 0.0f, flags, stepped, timed, 1, 3.14159274f);
  EXPECT_NEAR(state.py, std::tan(0.2) * 2.0, 1e-5);
}

TEST(PoseSmoothing, WithoutATransitionTheTargetIsTaken) {
  cHeadTrackingStatesQuat<float> state = IdentityPose();
  const cHeadTrackingStatesQuat<float> target{0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f};
  cHeadTrackingStatesQuat<int> flags{1, 1, 1, 1, 1, 1, 1};
  int stepped = 0, timed = 0;
  // With neither transition flag set, the state takes the target in one call and every flag
  // clears, including those of components that were already equal.
  doSmoothTransitionQuaternion(target, state, 0.01f, 0.01f, 0.0f, flags, stepped, timed, 0, 3.14159274f);
  EXPECT_EQ(state.x, 1.0f);
  EXPECT_EQ(state.pz, 3.0f);
  EXPECT_EQ(flags.w, 0);
  EXPECT_EQ(flags.px, 0);
}

// ---- coordinate helpers ------------------------------------------------------

TEST(RendererGeometryHelpers, RotationOrdersAndInverses) {
  const float a = 0.3f, b = -0.7f, c = 1.1f;
  // The trig record lists sinA, cosA, sinB, cosB, sinC, cosC, one pair per angle.
  const ROTATION_TRIGS t{std::sin(a), std::cos(a), std::sin(b), std::cos(b), std::sin(c), std::cos(c)};
  const POSITION p{0.3f, -1.2f, 0.8f};
  POSITION o0{}, o7{};
  CAmbisonicsV2::Rotate3DObjectInOrder(p, o0, t, 0);
  CAmbisonicsV2::Rotate3DObjectInOrder(p, o7, t, 7);
  // Order 7 gives exactly the output of order 0. InverseRotation below also maps 7, like 0, to 1.
  EXPECT_EQ(o0.x, o7.x);
  EXPECT_EQ(o0.y, o7.y);
  EXPECT_EQ(o0.z, o7.z);
  // Order 5 is Rz(A) Ry(C) Rx(B): with only A non-zero a point on +x turns towards +y.
  const ROTATION_TRIGS yawOnly{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  POSITION o5{};
  CAmbisonicsV2::Rotate3DObjectInOrder({1.0f, 0.0f, 0.0f}, o5, yawOnly, 5);
  EXPECT_NEAR(o5.x, 0.0f, 1e-7);
  EXPECT_NEAR(o5.y, 1.0f, 1e-7);

  // Orders come in inverse pairs, 0 with 1, 2 with 3 and 4 with 5. The out-of-range 7 and -1 map
  // to 1, the inverse given for 0.
  const int expected[][2] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {7, 1}, {-1, 1}};
  for (const auto& e : expected) {
    int inverse = -9;
    CAmbisonicsV2::InverseRotation(e[0], inverse);
    EXPECT_EQ(inverse, e[1]) << e[0];
  }
  // Each order followed by its inverse sequence with negated angles returns the point.
  const ROTATION_TRIGS back{-t.sinA, t.cosA, -t.sinB, t.cosB, -t.sinC, t.cosC};
  for (int order = 0; order <= 5; ++order) {
    int inverse = 0;
    CAmbisonicsV2::InverseRotation(order, inverse);
    POSITION there{}, again{};
    CAmbisonicsV2::Rotate3DObjectInOrder(p, there, t, order);
    CAmbisonicsV2::Rotate3DObjectInOrder(there, again, back, inverse);
    EXPECT_NEAR(again.x, p.x, 1e-5) << order;
    EXPECT_NEAR(again.y, p.y, 1e-5) << order;
    EXPECT_NEAR(again.z, p.z, 1e-5) << order;
  }
}

TEST(RendererGeometryHelpers, SphericalConversions) {
  // The points include one on the z axis only and one behind and below the origin. Each must
  // survive both the interaural and the KU100 round trips.
  const POSITION points[] = {{0.5f, 1.0f, 0.2f}, {-1.0f, -0.3f, 0.7f}, {0.0f, 0.0f, 2.0f}, {-0.2f, 0.0f, -0.1f}};
  for (const auto& p : points) {
    POSITION_POL pol{};
    POSITION back{};
    CAmbisonicsV2::InterauralCart2Sph(p, pol);
    CAmbisonicsV2::InterauralSph2Cart(pol, back);
    EXPECT_NEAR(back.x, p.x, 1e-5);
    EXPECT_NEAR(back.y, p.y, 1e-5);
    EXPECT_NEAR(back.z, p.z, 1e-5);
    CAmbisonicsV2::KU100Cart2Sph(p, pol);
    EXPECT_GE(pol.a, 0.0f);
    CAmbisonicsV2::KU100Sph2Cart(pol, back);
    EXPECT_NEAR(back.x, p.x, 1e-5);
    EXPECT_NEAR(back.y, p.y, 1e-5);
    EXPECT_NEAR(back.z, p.z, 1e-5);
  }
  POSITION_POL left{};
  CAmbisonicsV2::KU100Cart2Sph({-1.0f, 0.0f, 0.0f}, left);
  // KU100 azimuth is never negative, and the point on -x comes out at +90 degrees.
  EXPECT_NEAR(left.a, kPi / 2, 1e-6);  // 90 degrees is the left side
  POSITION_POL origin{};
  // The origin has no direction, but both angles must come out as plain zeros.
  CAmbisonicsV2::InterauralCart2Sph({0.0f, 0.0f, 0.0f}, origin);
  EXPECT_EQ(origin.a, 0.0f);
  EXPECT_EQ(origin.b, 0.0f);
}

TEST(RendererGeometryHelpers, StatisticsAndModulo) {
  // With no data, both statistics return -1 as a marker instead of dividing by zero.
  EXPECT_EQ(CAmbisonicsV2::computeSTDQuatW(nullptr, 0), -1.0f);
  EXPECT_EQ(CAmbisonicsV2::computeSTDYaw(nullptr, 0), -1.0f);
  cHeadTrackingCoefsQuat<float> poses[4] = {};
  const float ws[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  for (int i = 0; i < 4; ++i) poses[i].w = ws[i];
  // With w values 1 to 4, the mean is 2.5 and the squared deviations sum to 5. The result is the
  // population deviation sqrt(5 / 4) = sqrt(1.25).
  EXPECT_NEAR(CAmbisonicsV2::computeSTDQuatW(poses, 4), std::sqrt(1.25), 1e-6);
  // Unlike fmod, MyMod returns a result in [0, m), so -1 wraps to 359 and 725 to 5.
  EXPECT_DOUBLE_EQ(CAmbisonicsV2::MyMod(-1.0, 360.0), 359.0);
  EXPECT_DOUBLE_EQ(CAmbisonicsV2::MyMod(725.0, 360.0), 5.0);
}

// ---- per-block pose step -------------------------------------------------------

class HeadPose : public ::testing::Test {
 protected:
  void SetUp() override {
    r = makeRenderer();
    ASSERT_TRUE(r);
  }
  // Runs blocks until no transition is left.
  void settle(const HeadTrackingData_t& record, int blocks = 200) {
    // 200 blocks of 512 frames at the 48 kHz used throughout are about 2.1 s.
    for (int i = 0; i < blocks; ++i) poseBlock(*r, kFrames, &record);
  }
  sStates<float>& s() { return r->m_States; }
  RendererPtr r;
};

TEST_F(HeadPose, UpdateRateCountsAcceptedPosesOverThirtyTwoBlocks) {
  HeadTrackingData_t h{};
  for (int i = 1; i <= 32; ++i) {
    h = yawRecord(0.01f * static_cast<float>(i));
    poseBlock(*r, kFrames, &h);
  }
  // Every one of the 32 blocks brings a new pose. That is 32 poses in 32 x 512 / 48000 = 0.341 s,
  // or 93.75 per second.
  EXPECT_NEAR(AmbisonicsGetTrackerUpdateRate(r.get()), 93.75f, 1e-3);
  const HeadTrackingData_t same = h;
  // A repeated record is not counted as a new pose. After 16 repeats, half of the last 32 blocks
  // had one, giving 46.875. After 32 repeats the rate is 0.
  for (int i = 0; i < 16; ++i) poseBlock(*r, kFrames, &same);
  EXPECT_NEAR(r->GetTrackerUpdateRate(), 93.75f / 2, 1e-3);
  for (int i = 0; i < 16; ++i) poseBlock(*r, kFrames, &same);
  EXPECT_EQ(r->GetTrackerUpdateRate(), 0.0f);
}

TEST_F(HeadPose, RawPoseModeTakesEveryRecord) {
  r->SetParam(AmbiParam::kRawPose, 1.0f);
  const HeadTrackingData_t same = yawRecord(0.2f);
  // In raw-pose mode an identical record still counts. The rate stays at the full 93.75 and the
  // no-data counter never starts.
  for (int i = 0; i < 32; ++i) poseBlock(*r, kFrames, &same);
  EXPECT_NEAR(r->GetTrackerUpdateRate(), 93.75f, 1e-3);
  EXPECT_EQ(s().m_nNoDataCount, 0);
}

// Which live records are poses: every field a number and the quaternion a
// rotation (unit length within a few per cent). Anything else leaves the
// head, the counters and the calibration as they were.
struct LiveRecordCase {
  const char* name;
  float record[7];  // w, x, y, z, px, py, pz
  bool taken;
};

void PrintTo(const LiveRecordCase& c, std::ostream* os) { *os << c.name; }

class LiveRecordRule : public ::testing::TestWithParam<LiveRecordCase> {};

TEST_P(LiveRecordRule, TakesOnlyValidPoses) {
  const LiveRecordCase& c = GetParam();
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  const HeadTrackingData_t good = yawRecord(0.3f);
  // Four accepted poses give a settled baseline. The snapshot that follows is what a refused
  // record must leave untouched.
  for (int i = 0; i < 4; ++i) poseBlock(*r, kFrames, &good);
  sStates<float>& s = r->m_States;
  const auto head = s.m_HeadState;
  const auto calibration = s.m_AutoCalibState;
  const int noData = s.m_nNoDataCount;
  const int windowIdx = s.m_nWindowIdx;
  const int ringIdx = r->m_nPoseRingIdx;

  HeadTrackingData_t record{};
  for (int i = 0; i < 7; ++i) record.data[1 + i] = c.record[i];
  poseBlock(*r, kFrames, &record);
  if (c.taken) {
    EXPECT_EQ(s.m_HeadState.w, c.record[0]);
    EXPECT_EQ(s.m_HeadState.z, c.record[3]);
    // An accepted pose advances the pose ring by one slot, wrapping at kAmbiPoseRingSize.
    EXPECT_EQ(r->m_nPoseRingIdx, (ringIdx + 1) % kAmbiPoseRingSize);
  } else {
    EXPECT_EQ(s.m_HeadState.w, head.w);
    EXPECT_EQ(s.m_HeadState.z, head.z);
    EXPECT_EQ(s.m_nNoDataCount, noData);
    EXPECT_EQ(s.m_nWindowIdx, windowIdx);
    EXPECT_EQ(r->m_nPoseRingIdx, ringIdx);
    // The calibration follows the last valid pose at its own pace, not the record.
    EXPECT_LT(halfAngle(QuatOf(s.m_AutoCalibState), QuatOf(calibration)), 1e-3f);
  }
  HeadTrackingData_t meters{};
  r->GetHeadTrackingMeters(&meters);
  // The meters must stay finite even when the record just offered held NaN or infinity.
  for (int i = 1; i <= 7; ++i) EXPECT_TRUE(std::isfinite(meters.data[i])) << "meter " << i;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Unit length is checked with a tolerance. {0.8, 0.615} has a length of about 1.009 and is taken,
// while lengths 2 and 0.5 are refused. The half turn with w = 0 is a valid rotation. The reach
// pair differs only in z, 2.05 against -1.95, with py at -0.7.
INSTANTIATE_TEST_SUITE_P(
    Records, LiveRecordRule,
    ::testing::Values(LiveRecordCase{"zero", {0, 0, 0, 0, 0, 0, 0}, false},
                      LiveRecordCase{"wZeroShort", {0, 0, 0, 0.5f, 0, 0, 0}, false},
                      LiveRecordCase{"halfTurnWithWZero", {0, 0, 0, 1, 0, 0, 0}, true},
                      LiveRecordCase{"scaledByTwo", {1.6f, 0, 0, 1.2f, 0, 0, 0}, false},
                      LiveRecordCase{"scaledByHalf", {0.4f, 0, 0, 0.3f, 0, 0, 0}, false},
                      LiveRecordCase{"wAboveOne", {1.5f, 0, 0, 0, 0, 0, 0}, false},
                      LiveRecordCase{"hugeComponent", {0.8f, 1.0e30f, 0, 0.6f, 0, 0, 0}, false},
                      LiveRecordCase{"nanW", {kNaN, 0, 0, 0, 0, 0, 0}, false},
                      LiveRecordCase{"nanX", {1, kNaN, 0, 0, 0, 0, 0}, false},
                      LiveRecordCase{"infiniteZ", {0.8f, 0, 0, kInf, 0, 0, 0}, false},
                      LiveRecordCase{"nanPosition", {1, 0, 0, 0, kNaN, 0, 0}, false},
                      LiveRecordCase{"infinitePosition", {1, 0, 0, 0, 0, 0, -kInf}, false},
                      LiveRecordCase{"fiftyMetresAhead", {1, 0, 0, 0, 0, 50.0f, 0}, false},
                      LiveRecordCase{"astronomicalPosition", {1, 0, 0, 0, 1.0e30f, 0, 0}, false},
                      LiveRecordCase{"justBeyondReach", {1, 0, 0, 0, 0, -0.7f, 2.05f}, false},
                      LiveRecordCase{"justWithinReach", {1, 0, 0, 0, 0, -0.7f, -1.95f}, true},
                      LiveRecordCase{"valid", {0.8f, 0, 0, 0.6f, 0, 0.1f, 0}, true},
                      LiveRecordCase{"validRoundedByATracker", {0.8f, 0, 0, 0.615f, 0, 0, 0}, true}),
    [](const ::testing::TestParamInfo<LiveRecordCase>& param) { return std::string(param.param.name); });

// A tracker that glitches to a position no head can have (tens of metres, or
// a huge finite number) for a fifth of a second: the renderer goes on as if
// the records had not come. The sound, the rendered head and every piece of
// the calibration stay exactly those of a tracker that kept its pose.
TEST(HeadPoseGlitch, FarPositionsChangeNeitherTheSoundNorTheCalibration) {
  constexpr int kBlocks = 200;
  constexpr int kGlitchFrom = 60, kGlitchBlocks = 20;  // 0.21 s at 48 kHz
  const float rest[3] = {0.02f, -0.68f, 0.01f};        // near the camera's centre
  const HeadTrackingData_t atRest = yawRecord(0.1f, rest);

  struct Run {
    std::vector<float> out;
    HeadTrackingData_t shared{};
    cHeadTrackingStatesQuat<float> calibration{}, smoothed{};
    int ringIdx = 0;
  };
  // Each run builds a fresh renderer and feeds the same deterministic input, so the glitch records
  // are the only possible source of a difference between runs.
  auto render = [&](const float* glitchPosition) {
    Run run;
    auto r = makeRenderer();
    // Write-back into run.shared is on, so the calibration the renderer publishes is compared as
    // well.
    AmbisonicsAutoWriteCalibrationDataToSharedMem(r.get(), &run.shared, true);
    std::vector<float> out(2 * kFrames);
    for (int b = 0; b < kBlocks; ++b) {
      HeadTrackingData_t head = atRest;
      if (glitchPosition && b >= kGlitchFrom && b < kGlitchFrom + kGlitchBlocks) {
        for (int i = 0; i < 3; ++i) head.data[5 + i] = glitchPosition[i];
      }
      std::vector<float> in(2 * kFrames);
      // The sample index keeps counting across blocks, so the input is one continuous signal at
      // every block boundary.
      for (int n = 0; n < 2 * kFrames; ++n) in[n] = 0.3f * std::sin(0.37f * static_cast<float>(b * 2 * kFrames + n));
      AmbisonicsProcessAudio(r.get(), in.data(), out.data(), kFrames, head.data);
      run.out.insert(run.out.end(), out.begin(), out.end());
    }
    run.calibration = r->m_States.m_AutoCalibState;
    run.smoothed = r->m_States.m_SmoothedHeadState;
    run.ringIdx = r->m_nPoseRingIdx;
    return run;
  };

  const Run reference = render(nullptr);
  const float fiftyMetres[3] = {0.0f, 50.0f, 0.0f};
  const float huge[3] = {1.0e30f, -1.0e30f, 1.0e30f};
  for (const float* glitch : {fiftyMetres, huge}) {
    SCOPED_TRACE(glitch[0]);
    const Run glitched = render(glitch);
    ASSERT_EQ(glitched.out.size(), reference.out.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < reference.out.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(glitched.out[i]) - static_cast<double>(reference.out[i])));
    // The difference must be exactly zero, not just within a tolerance.
    EXPECT_EQ(worst, 0.0) << "the ears heard the glitch";
    // memcmp compares bytes, so even a rounding-level change in the smoothed head or the
    // calibration fails.
    EXPECT_EQ(std::memcmp(&glitched.smoothed, &reference.smoothed, sizeof reference.smoothed), 0);
    EXPECT_EQ(std::memcmp(&glitched.calibration, &reference.calibration, sizeof reference.calibration), 0);
    EXPECT_EQ(std::memcmp(&glitched.shared, &reference.shared, sizeof reference.shared), 0);
    // Refused records do not enter the pose ring the calibration is computed from.
    EXPECT_EQ(glitched.ringIdx, reference.ringIdx);
  }
}

TEST_F(HeadPose, NullRecordIsNoRecord) {
  const HeadTrackingData_t good = yawRecord(0.3f);
  poseBlock(*r, kFrames, &good);
  const int windowIdx = s().m_nWindowIdx;
  // A null record must leave the window index untouched, as a refused record does.
  poseBlock(*r, kFrames, nullptr);
  EXPECT_EQ(s().m_nWindowIdx, windowIdx);
}

// Until a tracker writes a valid pose (the head-pose block of a newcomer holds
// zeros), the head rests at the calibration and the calibration stays put:
// the image is the one a tracker at the calibrated pose gives, and it does not
// wander, also beyond the freeze of a silent tracker.
TEST_F(HeadPose, WithoutAValidPoseTheHeadRestsAtTheCalibration) {
  for (const float sensor : {0.0f, 1.0f}) {
    SCOPED_TRACE(sensor);
    r->SetParam(AmbiParam::kSensorType, sensor);
    // Resets the states after the sensor type changes, so each pass starts from that sensor's own
    // calibration.
    r->InitStatesOnly();
    const HeadTrackingData_t zero{};
    poseBlock(*r, kFrames, &zero);
    const auto rest = s().m_SmoothedHeadState;
    const auto calibration = s().m_AutoCalibState;
    // The rest is the identity at the origin for both sensor types, since the head is expressed
    // relative to the calibration.
    EXPECT_TRUE(sameRotation(QuatOf(rest), CQuaternion(1, 0, 0, 0), 1e-6f));
    EXPECT_EQ(rest.px, 0.0f);
    EXPECT_EQ(rest.py, 0.0f);
    EXPECT_EQ(rest.pz, 0.0f);
    // The loop runs 100 blocks past kAmbiNoDataFreeze, so a switch to the frozen-tracker path, if
    // one happened, would show here as movement.
    for (int block = 0; block < kAmbiNoDataFreeze + 100; ++block) {
      poseBlock(*r, kFrames, &zero);
      ASSERT_EQ(s().m_SmoothedHeadState.py, rest.py) << "block " << block;
      ASSERT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), QuatOf(rest), 1e-6f)) << "block " << block;
    }
    EXPECT_EQ(s().m_AutoCalibState.py, calibration.py);
    EXPECT_TRUE(sameRotation(QuatOf(s().m_AutoCalibState), QuatOf(calibration), 1e-6f));

    // A tracker at the calibrated pose renders the same rest.
    HeadTrackingData_t atCalibration{};
    // Feeds the calibration itself back as a live pose. It must render exactly the same rest as
    // having no pose at all.
    PoseToArray(calibration, &atCalibration.data[1]);
    for (int block = 0; block < 50; ++block) poseBlock(*r, kFrames, &atCalibration);
    EXPECT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), QuatOf(rest), 1e-6f));
    EXPECT_NEAR(s().m_SmoothedHeadState.py, rest.py, 1e-6f);
  }
}

TEST_F(HeadPose, FrozenTrackerReturnsToTheCalibratedFront) {
  // Auto-calibration is off, so the front stays at the identity and only the head moves.
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  const HeadTrackingData_t turned = yawRecord(deg2rad(40.0f));
  poseBlock(*r, kFrames, &turned);
  ASSERT_EQ(s().m_nNoDataCount, 0);
  // After one new pose and kAmbiNoDataFreeze - 1 repeats, the counter sits one short of the
  // freeze. The head has settled at 20 degrees of half angle, half of the 40 degree turn.
  for (int block = 1; block < kAmbiNoDataFreeze; ++block) poseBlock(*r, kFrames, &turned);
  ASSERT_EQ(s().m_nNoDataCount, kAmbiNoDataFreeze - 1);
  ASSERT_EQ(s().m_bTimedTransition, 0);
  const float before = halfAngle(QuatOf(s().m_SmoothedHeadState), CQuaternion(1, 0, 0, 0));
  EXPECT_NEAR(before, deg2rad(20.0f), 1e-4);

  poseBlock(*r, kFrames, &turned);  // unchanged block number 2048
  EXPECT_EQ(s().m_nNoDataCount, kAmbiNoDataFreeze);
  EXPECT_EQ(s().m_bTimedTransition, 1);
  // The timed fraction is 512 / (48000 x 0.2) = 0.0533 per block, a return to the front in 0.2 s.
  // One block takes the half angle from 20 to about 18.93 degrees.
  EXPECT_NEAR(s().m_fTransitionFraction, 512.0f / (48000.0f * 0.2f), 1e-6);
  const float after = halfAngle(QuatOf(s().m_SmoothedHeadState), CQuaternion(1, 0, 0, 0));
  EXPECT_NEAR(after, before * (1.0f - s().m_fTransitionFraction), 1e-4);

  settle(turned);
  // After 200 more repeats the counter stands at kAmbiNoDataFreeze + 1, so it stops counting
  // there.
  EXPECT_EQ(s().m_nNoDataCount, kAmbiNoDataFreeze + 1);
  EXPECT_NEAR(halfAngle(QuatOf(s().m_SmoothedHeadState), CQuaternion(1, 0, 0, 0)), 0.0f, 1e-3);
  ASSERT_EQ(s().m_bTimedTransition, 0);

  // The first new pose after a long stall starts a timed transition.
  const HeadTrackingData_t moved = yawRecord(deg2rad(41.0f));
  // One degree more than the held pose counts as a new pose. It resets the counter and, after the
  // stall, starts a timed rather than a stepped transition.
  poseBlock(*r, kFrames, &moved);
  EXPECT_EQ(s().m_nNoDataCount, 0);
  EXPECT_EQ(s().m_bTimedTransition, 1);
  EXPECT_EQ(s().m_bStepTransition, 0);
}

TEST_F(HeadPose, StreamingPosesStepTowardsTheHead) {
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  // Twenty blocks keep the pause short, so the next pose is treated as streaming.
  settle(yawRecord(0.0f), 20);  // a pause of at most 50 blocks
  // A new pose after a short pause moves at most transitionAngle per block.
  const HeadTrackingData_t a = yawRecord(deg2rad(30.0f));
  poseBlock(*r, kFrames, &a);
  EXPECT_EQ(s().m_bStepTransition, 1);
  EXPECT_EQ(s().m_bTimedTransition, 0);
  // The target is 15 degrees of half angle away, but one block moves the head only 1 degree of
  // half angle, which is 2 degrees of turn.
  EXPECT_NEAR(halfAngle(QuatOf(s().m_SmoothedHeadState), CQuaternion(1, 0, 0, 0)), deg2rad(1.0f), 1e-4);
}

TEST_F(HeadPose, TrackingOffTargetsTheFront) {
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  const HeadTrackingData_t turned = yawRecord(deg2rad(40.0f));
  settle(turned);
  r->SetParam(AmbiParam::kHeadTrackingOn, 0.0f);
  // Switching tracking off changes the target to the front and moves the head there by a timed
  // transition, not in one jump.
  poseBlock(*r, kFrames, &turned);
  EXPECT_EQ(s().m_bTimedTransition, 1);
  settle(turned);
  EXPECT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), CQuaternion(1, 0, 0, 0), 1e-5f));
}

TEST_F(HeadPose, RotationOffKeepsTranslation) {
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  const float pos[3] = {0.1f, 0.0f, 0.0f};
  const HeadTrackingData_t h = yawRecord(deg2rad(30.0f), pos);
  r->SetParam(AmbiParam::kRotationOn, 0.0f);
  poseBlock(*r, kFrames, &h);  // the first block takes the target unsmoothed
  EXPECT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), CQuaternion(1, 0, 0, 0), 1e-6f));
  // Camera zero pose sits at y = -0.7: the head is 0.7 in front of it.
  EXPECT_NEAR(s().m_SmoothedHeadState.px, 0.1f, 1e-6);
  EXPECT_NEAR(s().m_SmoothedHeadState.py, 0.7f, 1e-6);

  r->SetParam(AmbiParam::kRotationOn, 1.0f);
  r->InitStatesOnly();
  poseBlock(*r, kFrames, &h);
  // After rotation is switched back on and the states are reset, the first block takes the
  // record's quaternion as it stands.
  EXPECT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), quatOf(&h.data[1]), 1e-6f));
}

TEST_F(HeadPose, HeadOnlyPassTakesThePoseWithoutSmoothing) {
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  const HeadTrackingData_t a = yawRecord(deg2rad(10.0f));
  poseBlock(*r, kFrames, &a);
  HeadTrackingData_t b = yawRecord(deg2rad(70.0f));
  AmbisonicsProcessHeadDataOnly(r.get(), b.data);
  // The head-only call applies the pose at once, with no smoothing, and clears m_bHeadDataOnly
  // when it returns.
  EXPECT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), quatOf(&b.data[1]), 1e-6f));
  EXPECT_EQ(r->m_bHeadDataOnly, 0);

  // Refused while a block runs.
  HeadTrackingData_t c = yawRecord(deg2rad(-50.0f));
  // Between Pre- and PostProcessDoubleBuffer a block is in progress, so the head-only call must
  // leave the head as it was.
  r->PreProcessDoubleBuffer();
  AmbisonicsProcessHeadDataOnly(r.get(), c.data);
  r->PostProcessDoubleBuffer();
  EXPECT_TRUE(sameRotation(QuatOf(s().m_SmoothedHeadState), quatOf(&b.data[1]), 1e-6f));

  HeadTrackingData_t meters{};
  // data[9] is pre-set to check that the meters leave that slot as the caller wrote it, while
  // data[0] is written as 0.
  meters.data[9] = 123.0f;
  AmbisonicsGetHeadTrackingMeters(r.get(), &meters);
  EXPECT_EQ(meters.data[0], 0.0f);
  EXPECT_EQ(meters.data[1], s().m_SmoothedHeadState.w);
  EXPECT_EQ(meters.data[4], s().m_SmoothedHeadState.z);
  EXPECT_EQ(meters.data[9], 123.0f);
}

// ---- calibration ----------------------------------------------------------------

TEST_F(HeadPose, CalibrationMeanOfEqualPosesIsThatPose) {
  // This pose is not a unit quaternion, since cos^2 + 0.1^2 + sin^2 = 1.01. It is normalized
  // before use, so the mean can be compared with a true rotation.
  const cHeadTrackingStatesQuat<float> pose = {std::cos(0.3f), 0.1f, 0.0f, std::sin(0.3f), 0.05f, -0.6f, 0.02f};
  cHeadTrackingStatesQuat<float> unit = pose;
  CQuaternion q = QuatOf(unit);
  q.Normalize();
  SetQuat(unit, q);
  // Thirty-two poses do not fill the ring, and CalibrateSensor leaves the zero pose unchanged
  // until there are more.
  for (int i = 0; i < 32; ++i) r->updateCalibrationBuffer(unit);
  EXPECT_EQ(r->m_bPoseRingFilled, 0);  // not more than 32 yet
  const auto before = r->m_ZeroPosition[1];
  r->CalibrateSensor();
  EXPECT_EQ(r->m_ZeroPosition[1].w, before.w);

  // The 33rd pose is enough for a calibration.
  r->updateCalibrationBuffer(unit);
  r->CalibrateSensor();
  // The running mean walks the sphere in float: equal poses come back within
  // its rounding (a few 1e-5 of a degree).
  const auto& z = r->m_ZeroPosition[r->sensorTypeIndex()];
  EXPECT_NEAR(z.w, unit.w, 1e-4);
  EXPECT_NEAR(z.x, unit.x, 1e-4);
  EXPECT_NEAR(z.z, unit.z, 1e-4);
  EXPECT_NEAR(z.px, unit.px, 1e-6);
  EXPECT_NEAR(z.py, unit.py, 1e-6);
  EXPECT_NEAR(z.pz, unit.pz, 1e-6);
  float stored[7];
  PoseToArray(z, stored);
  // The zero pose published in the bank is bit-identical to the stored pose in array form.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(currentBank(*r).zeroPose[i], stored[i]);
}

TEST_F(HeadPose, CalibrationMeanOfOpposedTurnsIsTheFront) {
  for (int i = 0; i < 40; ++i) {
    cHeadTrackingStatesQuat<float> p = IdentityPose();
    // Turns alternate between -10 and +10 degrees, with px alternating between 0 and 0.2.
    const float half = deg2rad(i % 2 ? 10.0f : -10.0f) / 2;
    p.w = std::cos(half);
    p.z = std::sin(half);
    p.px = i % 2 ? 0.2f : 0.0f;
    r->updateCalibrationBuffer(p);
  }
  r->CalibrateSensor();
  const auto& z = r->m_ZeroPosition[r->sensorTypeIndex()];
  // The mean turn is zero and the mean px is 0.1. The parameters report the yaw as 0 and the
  // minus-x offset as the negated position, -0.1.
  EXPECT_NEAR(z.z, 0.0f, 1e-5);
  EXPECT_NEAR(z.px, 0.1f, 1e-6);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibYawDeg), 0.0f, 1e-3);
  EXPECT_NEAR(r->GetParam(AmbiParam::kCalibMinusXM), -0.1f, 1e-6);
}

// Each new pose rewrites one slot of the published window; the calibration
// must see the same window, newest first, as when the whole window is
// published, also after the pose ring wraps.
TEST_F(HeadPose, CalibrationFromTheUpdatedWindowEqualsTheWholeWindow) {
  for (int poses : {33, 40, 257, 300}) {
    r = makeRenderer();
    ASSERT_TRUE(r);
    for (int i = 0; i < poses; ++i) {
      cHeadTrackingStatesQuat<float> p = IdentityPose();
      // (i x 37) mod 90 - 45 spreads the turns over -45 to 44 degrees in a sequence that does not
      // repeat over short spans.
      const float half = deg2rad(static_cast<float>((i * 37) % 90) - 45.0f) / 2;
      p.w = std::cos(half);
      p.z = std::sin(half);
      p.px = 0.01f * static_cast<float>(i % 17);
      r->updateCalibrationBuffer(p);
    }
    r->CalibrateSensor();
    const auto updated = r->m_ZeroPosition[r->sensorTypeIndex()];
    r->publishCalibWindow();
    r->CalibrateSensor();
    const auto whole = r->m_ZeroPosition[r->sensorTypeIndex()];
    // The zero poses must be bit-identical, not merely close.
    EXPECT_EQ(0, std::memcmp(&updated, &whole, sizeof updated)) << poses << " poses";
  }
}

TEST_F(HeadPose, TwoCalibrationRequestsBetweenBlocksMakeOneTransition) {
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  for (int i = 0; i < 40; ++i) {
    // Small jitter of 0, 0.1 and 0.2 degrees makes each block a new pose, so the ring and the
    // window fill.
    const HeadTrackingData_t h = yawRecord(deg2rad(20.0f + 0.1f * static_cast<float>(i % 3)));
    poseBlock(*r, kFrames, &h);
  }
  const HeadTrackingData_t still = yawRecord(deg2rad(20.0f));
  settle(still);
  ASSERT_EQ(s().m_bTimedTransition, 0);
  ASSERT_EQ(r->m_bPoseToggle, s().m_nSeenPoseToggle.load());

  AmbisonicsCalibSensorSmooth(r.get());
  AmbisonicsCalibSensorSmooth(r.get());
  // Two requests before a block flip the toggle only once, relative to the last toggle the block
  // saw. The bank carries the new toggle.
  EXPECT_NE(r->m_bPoseToggle, s().m_nSeenPoseToggle.load());
  EXPECT_EQ(currentBank(*r).poseToggle, r->m_bPoseToggle);

  poseBlock(*r, kFrames, &still);
  // The block takes in the toggle and starts a single timed transition towards the new front.
  EXPECT_EQ(s().m_nSeenPoseToggle.load(), r->m_bPoseToggle);
  EXPECT_EQ(s().m_bTimedTransition, 1);

  // Once seen, the next request flips again.
  const int seen = r->m_bPoseToggle;
  AmbisonicsCalibSensorSmooth(r.get());
  EXPECT_NE(r->m_bPoseToggle, seen);
}

TEST_F(HeadPose, ImmediateCalibrationStartsNoTransition) {
  r->SetParam(AmbiParam::kCalibSmooth, 1.0f);
  for (int i = 0; i < 40; ++i) r->updateCalibrationBuffer(yawPose(0.1f));
  const int toggle = r->m_bPoseToggle;
  // With smoothing requested, the immediate call still calibrates at once. It resets kCalibSmooth
  // to 0, leaves the toggle alone and marks the calibration valid.
  AmbisonicsCalibSensor(r.get());
  EXPECT_EQ(r->GetParam(AmbiParam::kCalibSmooth), 0.0f);
  EXPECT_EQ(r->m_bPoseToggle, toggle);
  EXPECT_EQ(r->m_bCalibrationValid, 1);
}

TEST_F(HeadPose, SensorOrientationZeroStoresTheNegatedIdentity) {
  for (int index : {0, 7}) {
    // Orientations 0 and 7 both store the negated identity with w = -1. They keep py from the live
    // calibration.
    AmbisonicsSelectSensorOrientation(r.get(), index, false);
    const auto& z = r->m_ZeroPosition[r->sensorTypeIndex()];
    EXPECT_EQ(z.w, -1.0f);
    EXPECT_EQ(z.x, 0.0f);
    EXPECT_EQ(z.y, 0.0f);
    EXPECT_EQ(z.z, 0.0f);
    EXPECT_EQ(z.py, s().m_AutoCalibState.py);
    EXPECT_EQ(currentBank(*r).zeroPose[0], -1.0f);
  }
  AmbisonicsSelectSensorOrientation(r.get(), 3, false);
  EXPECT_EQ(currentBank(*r).sensorOrientation.w(), SensorOrientations[3][0]);
  // The stored zero pose is the chosen orientation with w negated and the vector part as given.
  EXPECT_EQ(r->m_ZeroPosition[r->sensorTypeIndex()].w, -SensorOrientations[3][0]);
  EXPECT_EQ(r->m_ZeroPosition[r->sensorTypeIndex()].x, SensorOrientations[3][1]);
  // Indices outside 0 to 7 are refused and leave orientation 3 selected.
  for (int index : {-1, 8, 100}) {
    AmbisonicsSelectSensorOrientation(r.get(), index, false);
    EXPECT_EQ(currentBank(*r).sensorOrientation.w(), SensorOrientations[3][0]) << index;
  }
}

TEST_F(HeadPose, SensorOrientationCanKeepTheCalibration) {
  // The live calibration follows a head held turned for three minutes.
  const HeadTrackingData_t h = yawRecord(deg2rad(30.0f));
  // 180 x 48000 / 512 = 16875 blocks is three minutes. By then the live calibration has turned
  // well away from the identity.
  for (int i = 0; i < 180 * 48000 / kFrames; ++i) poseBlock(*r, kFrames, &h);
  const CQuaternion K = QuatOf(s().m_AutoCalibState);
  ASSERT_GT(halfAngle(K, CQuaternion(1, 0, 0, 0)), 0.1f);
  AmbisonicsSelectSensorOrientation(r.get(), 2, true);  // from the identity mounting
  const CQuaternion S(SensorOrientations[2][0], SensorOrientations[2][1], SensorOrientations[2][2],
                      SensorOrientations[2][3]);
  // With the calibration kept, the zero pose is the Hamilton product of the new orientation and
  // the negated live calibration.
  const CQuaternion expected = QuaternionHamilton(S, CQuaternion(-K.w(), -K.x(), -K.y(), -K.z()));
  const auto& z = r->m_ZeroPosition[r->sensorTypeIndex()];
  EXPECT_NEAR(z.w, expected.w(), 1e-6);
  EXPECT_NEAR(z.x, expected.x(), 1e-6);
  EXPECT_NEAR(z.y, expected.y(), 1e-6);
  EXPECT_NEAR(z.z, expected.z(), 1e-6);
}

TEST_F(HeadPose, CalibrationRecordsAreCheckedBeforeUse) {
  const auto before = r->m_ZeroPosition[r->sensorTypeIndex()];
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Bad {
    int slot;
    float value;
  };
  // From the unit quaternion {0.8, 0, 0, 0.6}: no valid mark, |w| above 1, a
  // quaternion that is no rotation (w or z gone, a huge component), NaNs.
  const Bad cases[] = {{8, 0.99f}, {8, 0.0f}, {1, 1.01f}, {1, 0.0f}, {4, 0.0f},
                       {2, 1.0e30f}, {1, nan}, {3, nan}, {6, nan}};
  // Each case spoils one slot of the valid unit record {0.8, 0, 0, 0.6}, which has its mark at
  // data[8] = 1. The zero pose must not change.
  for (const auto& c : cases) {
    HeadTrackingData_t rec{};
    rec.data[1] = 0.8f;
    rec.data[4] = 0.6f;
    rec.data[8] = 1.0f;
    rec.data[c.slot] = c.value;
    AmbisonicsSetCalibrationData(r.get(), &rec);
    EXPECT_EQ(r->m_ZeroPosition[r->sensorTypeIndex()].w, before.w) << "slot " << c.slot;
  }
  // A null record must be accepted without effect.
  AmbisonicsSetCalibrationData(r.get(), nullptr);

  HeadTrackingData_t good{};
  good.data[1] = 0.6f;
  good.data[4] = 0.8f;
  good.data[6] = -0.5f;
  good.data[8] = 1.0f;
  AmbisonicsSetCalibrationData(r.get(), &good);
  EXPECT_EQ(r->m_ZeroPosition[r->sensorTypeIndex()].w, 0.6f);
  // The bank's zeroPose is the record shifted down by one slot, so data[4] appears at zeroPose[3].
  // A py of -0.5 is reported as a minus-y of +0.5.
  EXPECT_EQ(currentBank(*r).zeroPose[3], 0.8f);
  EXPECT_FLOAT_EQ(r->GetParam(AmbiParam::kCalibMinusYM), 0.5f);
}

TEST_F(HeadPose, CalibrationsAreWrittenBackOnlyFromTheRingAndTheDrift) {
  HeadTrackingData_t shared{};
  AmbisonicsAutoWriteCalibrationDataToSharedMem(r.get(), &shared, true);
  HeadTrackingData_t rec{};
  rec.data[1] = 0.6f;
  rec.data[4] = 0.8f;
  rec.data[8] = 1.0f;
  AmbisonicsSetCalibrationData(r.get(), &rec);
  // Setting calibration data never writes it back to the shared record, whose mark stays 0.
  EXPECT_EQ(shared.data[8], 0.0f);  // the set form never writes back

  for (int i = 0; i < 40; ++i) r->updateCalibrationBuffer(yawPose(0.2f));
  AmbisonicsCalibSensor(r.get());
  EXPECT_EQ(shared.data[8], 1.0f);
  // yawPose(0.2) is a 0.2 rad turn, so its z component is sin(0.1). A calibration made from the
  // ring is written back with its mark set.
  EXPECT_NEAR(shared.data[4], std::sin(0.1f), 1e-5);

  // Auto-calibration drift writes the live calibration every block.
  shared = {};
  const HeadTrackingData_t h = yawRecord(0.3f);
  poseBlock(*r, kFrames, &h);
  poseBlock(*r, kFrames, &h);
  EXPECT_EQ(shared.data[8], 1.0f);
  HeadTrackingData_t calibration{};
  AmbisonicsGetCalibrationData(r.get(), &calibration);
  // The written-back record matches what AmbisonicsGetCalibrationData returns in slots 1 to 7, and
  // both carry the mark.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(shared.data[i], calibration.data[i]) << i;
  EXPECT_EQ(calibration.data[8], 1.0f);

  // Disabled: nothing is written.
  AmbisonicsAutoWriteCalibrationDataToSharedMem(r.get(), &shared, false);
  shared = {};
  poseBlock(*r, kFrames, &h);
  EXPECT_EQ(shared.data[8], 0.0f);
}

// Signed turn about the vertical of an orientation, in degrees.
double yawDegrees(const cHeadTrackingStatesQuat<float>& p) {
  // q and -q are the same turn. Forcing w to be non-negative keeps the result within -180 to 180
  // degrees rather than wrapping past it.
  const float s = p.w < 0.0f ? -1.0f : 1.0f;  // either sign is the same rotation
  // The turn is twice the half angle, atan2(z, w), converted to degrees.
  return 2.0 * std::atan2(static_cast<double>(s * p.z), static_cast<double>(s * p.w)) * 180.0 / M_PI;
}

// A camera head record turned by yawDeg, at the camera's centre.
HeadTrackingData_t cameraHead(double yawDeg) {
  // The camera's centre here is py = -0.7, the zero pose of sensor type 1 checked in
  // SensorTypeSwitchesTheZeroPose.
  const float atCentre[3] = {0.0f, -0.7f, 0.0f};
  return yawRecord(deg2rad(static_cast<float>(yawDeg)), atCentre);
}

// A listener who keeps looking from side to side, 45 degrees each way, for
// ten minutes (the clock is the block count): the automatic re-centring stays
// on the middle of the swing whichever way the head turned first, whatever
// the shape and pace of the swing and whatever the block size.
struct SwingCase {
  const char* name;
  double periodS;
  int frames;
  double (*shape)(double phase);  // phase 0..1 of one swing -> -1..1, +1 first
};

void PrintTo(const SwingCase& c, std::ostream* os) { *os << c.name; }

double sineSwing(double phase) { return std::sin(2.0 * M_PI * phase); }
double triangleSwing(double phase) {
  // Shifting by a quarter makes the triangle start at 0 and reach +1 at phase 0.25. At u = 0.5 it
  // gives 3 - 2 = 1.
  const double u = std::fmod(phase + 0.25, 1.0);
  return u < 0.5 ? 4.0 * u - 1.0 : 3.0 - 4.0 * u;
}
// Turns over a fifth of the half swing, holds, turns back, holds on the other side.
double holdingSwing(double phase) {
  // The head rises over phases 0 to 0.1, holds +1 until 0.4, falls to -1 by 0.6, holds until 0.9
  // and returns to 0 at 1.
  const double ramp = 0.1;
  if (phase < ramp) return phase / ramp;
  if (phase < 0.5 - ramp) return 1.0;
  if (phase < 0.5 + ramp) return 1.0 - (phase - (0.5 - ramp)) / ramp;
  if (phase < 1.0 - ramp) return -1.0;
  return -1.0 + (phase - (1.0 - ramp)) / ramp;
}

class AutoRecentring : public ::testing::TestWithParam<SwingCase> {};

TEST_P(AutoRecentring, StaysOnTheMiddleOfASymmetricSwing) {
  const SwingCase& c = GetParam();
  auto r = makeRenderer();
  ASSERT_TRUE(r);
  ASSERT_GT(currentBank(*r).autoCalibRate, 0.0f) << "the presets re-centre on their own";
  const double T = c.frames / 48000.0;
  // Ten minutes at 512 frames is 600 / (512 / 48000) = 56250 blocks.
  const int blocks = static_cast<int>(600.0 / T);
  double worst = 0.0;
  for (int b = 0; b < blocks; ++b) {
    const double phase = std::fmod(b * T / c.periodS, 1.0);
    const HeadTrackingData_t head = cameraHead(45.0 * c.shape(phase));
    poseBlock(*r, c.frames, &head);
    // The check takes the worst deviation over the whole run, not just the value at the end, so a
    // drift that later comes back still fails.
    worst = std::max(worst, std::fabs(yawDegrees(r->m_States.m_AutoCalibState)));
  }
  EXPECT_LE(worst, 3.0) << "largest turn of the calibration away from the middle, degrees";
  const auto& C = r->m_States.m_AutoCalibState;
  // Only yaw changes, so the calibration must not tilt about the other axes.
  EXPECT_NEAR(C.x, 0.0f, 1e-4f);
  EXPECT_NEAR(C.y, 0.0f, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(
    TenMinutes, AutoRecentring,
    ::testing::Values(SwingCase{"sine4s", 4.0, 512, sineSwing}, SwingCase{"sine20s", 20.0, 512, sineSwing},
                      SwingCase{"sine20sSmallBlocks", 20.0, 128, sineSwing},
                      SwingCase{"sine20sLargeBlocks", 20.0, 2048, sineSwing},
                      SwingCase{"triangle30s", 30.0, 512, triangleSwing},
                      SwingCase{"holding10s", 10.0, 512, holdingSwing}),
    [](const ::testing::TestParamInfo<SwingCase>& param) { return std::string(param.param.name); });

// A listener who settles facing a new direction is followed, never faster than
// the set rate; one who turns far away (beyond the window) is not followed.
TEST_F(HeadPose, AutoCalibrationFollowsASettledTurnAtItsRateAndIgnoresLargeTurns) {
  // 60 x 48000 / 512 = 5625 blocks per minute.
  const int blocksPerMinute = 60 * 48000 / kFrames;
  const HeadTrackingData_t settled = cameraHead(20.0);
  for (int b = 0; b < 4 * blocksPerMinute; ++b) poseBlock(*r, kFrames, &settled);
  EXPECT_NEAR(yawDegrees(s().m_AutoCalibState), 20.0, 2.0) << "after four minutes";

  // A slow rate (0.02 degrees of quaternion angle per second, twice that of
  // turn) holds the calibration back: once behind the head's mean it moves at
  // the rate.
  auto slow = makeRenderer();
  ASSERT_TRUE(slow);
  slow->SetParam(AmbiParam::kAutoCalibMaxRateDegPerS, 0.02f);
  for (int b = 0; b < 2 * blocksPerMinute; ++b) poseBlock(*slow, kFrames, &settled);
  const double atTwoMinutes = yawDegrees(slow->m_States.m_AutoCalibState);
  for (int b = 0; b < 2 * blocksPerMinute; ++b) poseBlock(*slow, kFrames, &settled);
  // Over the last 120 s, 0.02 degrees of quaternion angle per second is 0.04 degrees of turn per
  // second. That comes to 4.8 degrees, within 0.05.
  EXPECT_NEAR(yawDegrees(slow->m_States.m_AutoCalibState) - atTwoMinutes, 2.0 * 0.02 * 120.0, 0.05);

  // Looking far away for a minute: the calibration stays where the listener sat.
  const HeadTrackingData_t large = cameraHead(130.0);
  // A 130 degree turn lies outside the window the calibration follows. A minute of it moves the
  // calibration less than 0.5 degrees from 20.
  for (int b = 0; b < blocksPerMinute; ++b) poseBlock(*r, kFrames, &large);
  EXPECT_NEAR(yawDegrees(s().m_AutoCalibState), 20.0, 0.5);
}

TEST_F(HeadPose, ResettingTheZeroPosesClearsTheCalibration) {
  r->SetParam(AmbiParam::kSensorType, 1.0f);
  HeadTrackingData_t rec{};
  rec.data[1] = 0.6f;
  rec.data[4] = 0.8f;
  rec.data[8] = 1.0f;
  AmbisonicsSetCalibrationData(r.get(), &rec);
  r->SetParam(AmbiParam::kResetZeroPoses, 1.0f);
  EXPECT_EQ(r->m_bCalibrationValid, 0);
  // The reset restores sensor type 1's zero pose, the identity at py -0.7, and marks the
  // calibration invalid.
  EXPECT_EQ(r->m_ZeroPosition[1].w, 1.0f);
  EXPECT_EQ(r->m_ZeroPosition[1].py, -0.7f);
  for (int i = 104; i <= 106; ++i) EXPECT_EQ(r->GetParam(i), 0.0f) << i;
  EXPECT_EQ(r->GetParam(AmbiParam::kCalibMinusXM), 0.0f);
  // The minus-y parameter reports the negated py, 0.7. The record read back carries no valid mark.
  EXPECT_FLOAT_EQ(r->GetParam(AmbiParam::kCalibMinusYM), 0.7f);
  EXPECT_EQ(r->GetParam(AmbiParam::kCalibMinusZM), 0.0f);
  HeadTrackingData_t out{};
  AmbisonicsGetCalibrationData(r.get(), &out);
  EXPECT_EQ(out.data[8], 0.0f);
}

TEST_F(HeadPose, SensorTypeSwitchesTheZeroPose) {
  AmbisonicsSetSensorType(r.get(), 0);
  EXPECT_EQ(currentBank(*r).sensorType, 0);
  EXPECT_EQ(currentBank(*r).zeroPose[0], 1.0f);
  EXPECT_EQ(currentBank(*r).zeroPose[5], 0.0f);
  AmbisonicsSetSensorType(r.get(), 1);
  // Switching sensor type swaps the bank's zero pose. Its py is 0 for type 0 and -0.7 for type 1.
  EXPECT_EQ(currentBank(*r).zeroPose[5], -0.7f);
}

TEST_F(HeadPose, ListenerOffsetChangeRequestsATransition) {
  AmbisonicsSetAutoCalibrationOnOff(r.get(), false);
  settle(yawRecord(0.0f));
  const int toggle = r->m_bPoseToggle;
  r->SetParam(AmbiParam::kListenerOffsetYM, 0.5f);
  // Two offset changes before a block flip the toggle once. Each offset is added to the zero pose,
  // so calibPose[5] = 0.5 + -0.7 = -0.2.
  r->SetParam(AmbiParam::kListenerOffsetXM, 0.2f);  // second request before a block: no second flip
  EXPECT_NE(r->m_bPoseToggle, toggle);
  EXPECT_FLOAT_EQ(currentBank(*r).calibPose[4], 0.2f);
  EXPECT_FLOAT_EQ(currentBank(*r).calibPose[5], 0.5f + -0.7f);
}

}  // namespace
