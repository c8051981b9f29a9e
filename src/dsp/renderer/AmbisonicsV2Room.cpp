// Room geometry of the coefficient bank: the 32 source lanes (virtual speakers
// and image-source reflections), listener-offset limits, distance scaling,
// room rotation and the per-lane gains (control thread, prepare bank only).
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include "RendererTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace AmbiParam;

namespace {

constexpr float kMetresPerMs = 0.34300002f;

// Keeps x inside [lo, hi] in the given order of min and max; a NaN setting
// (which no comparison would catch) becomes the limited 0.
float LimitMinThenMax(float x, float hi, float lo) {
  if (std::isnan(x)) x = 0.0f;
  // Example: x = 5, hi = 3, lo = -3 gives 3, and x = -7 gives -3; if hi is below lo, the result is
  // always lo because the max is taken last.
  return std::max(std::min(x, hi), lo);
}
float LimitMaxThenMin(float x, float lo, float hi) {
  if (std::isnan(x)) x = 0.0f;
  return std::min(std::max(x, lo), hi);
}

// Returns the first role whose slot in idx holds this input, or -1 when no role does, which sends
// the lane to the switch's default case below.
int LaneRole(const MULTICHANNEL_INDICES& idx, int input) {
  for (int role = 0; role < kAmbiMaxInputs; ++role) {
    if (idx.index[role] == input) return role;
  }
  return -1;
}

bool ValidInput(int input) { return input >= 0 && input < kAmbiMaxInputs; }

// Geometry parameters as the lanes use them: a non-finite setting counts as 0
// so that no lane position becomes NaN.
float Geo(const float* p, int k) { return std::isfinite(p[k]) ? p[k] : 0.0f; }

}  // namespace

// Rooms at or beyond kRoomOutlines all share the last outline.
int CAmbisonicsV2::outlineIndex() const { return std::min(roomIndex(), kRoomOutlines - 1); }

// Each bank owns a block of kAmbiNumLanes gains, so bank 1 starts kAmbiNumLanes floats into
// m_pLaneGains.
float* CAmbisonicsV2::prepareLaneGains() {
  return m_pLaneGains + m_nPrepareBank.load(std::memory_order_acquire) * kAmbiNumLanes;
}

// Lanes below n take direct sources from the stereo table when n < 3 and from the surround table
// otherwise; every later lane takes the room's reflection rows from row 2 on. For example, with n
// = 2 lane 2 reads row 2, and with n = 6 lane 6 reads row 2. Angles are stored in radians.
void CAmbisonicsV2::loadRoomFromSpatialConfig() {
  cCoefs<float>& c = prepareBank();
  const int n = std::clamp(m_nNumInChans, 1, kAmbiMaxInputs);
  const int room = roomIndex();
  std::fill(std::begin(c.laneType), std::end(c.laneType), -1);
  std::fill(std::begin(c.laneInput), std::end(c.laneInput), -1);
  // Poisoned first: every lane must be written below.
  const float unset = std::numeric_limits<float>::quiet_NaN();
  std::fill(std::begin(m_fLaneDistance), std::end(m_fLaneDistance), unset);
  std::fill(std::begin(m_fLaneLateral), std::end(m_fLaneLateral), unset);
  std::fill(std::begin(m_fLanePolar), std::end(m_fLanePolar), unset);

  for (int k = 0; k < kAmbiNumLanes; ++k) {
    // The room's own direct pair is skipped: its reflections follow the
    // layout's direct lanes in order of distance.
    const RoomRecord& r = k < n ? (n < 3 ? DirectSourceConfiguration[k] : DirectSourceConfigurationSurround[k])
                                : SpatialConfigurationsStereo[room][k - n + 2];
    // Capping the type at 3 bounds the reflection order that updateTables turns into repeated
    // bounce-gain factors.
    c.laneType[k] = static_cast<int>(std::min(r.type, 3.0f));
    m_fLaneDistance[k] = r.distance * kMetresPerMs;
    m_fLaneLateral[k] = r.lateral * kDegToRad;
    m_fLanePolar[k] = r.polar * kDegToRad;
    c.laneInput[k] = static_cast<int>(r.input);
  }
}

// For each input below n, the first type-0 lane fed by that input becomes its direct lane; inputs
// with no such lane, and inputs at or above n, point at lane 0.
void CAmbisonicsV2::updateDirectIndices() {
  cCoefs<float>& c = prepareBank();
  const int n = std::clamp(m_nNumInChans, 1, kAmbiMaxInputs);
  for (int i = 0; i < kAmbiMaxInputs; ++i) m_nDirectLane[i] = 0;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < kAmbiNumLanes; ++k) {
      if (c.laneType[k] == 0 && c.laneInput[k] == i) {
        m_nDirectLane[i] = k;
        break;
      }
    }
  }
  for (int i = 0; i < kAmbiMaxInputs; ++i) c.directLane[i] = m_nDirectLane[i];
}

// Finds the largest squared distance in the x-y plane between vertex pairs, starting from index 1,
// and returns half its root, ignoring z. Example: vertices (0,0) and (6,8) give d2 = 100 and a
// radius of 5.
float CAmbisonicsV2::calculateBoundingCircleRadius(const float (*vertices)[3]) {
  float largest = 0.0f;
  for (int i = 1; i < 16; ++i) {
    for (int j = i + 1; j < 16; ++j) {
      const float dx = vertices[i][0] - vertices[j][0];
      const float dy = vertices[i][1] - vertices[j][1];
      const float d2 = dx * dx + dy * dy;
      if (d2 > largest) largest = d2;
    }
  }
  return static_cast<float>(0.5 * std::sqrt(static_cast<double>(largest)));
}

// Clamps the listener and distance-offset parameters in place in m_fParams, then copies the
// listener offset into the prepare bank. It reads m_fLaneDistance, so loadRoomFromSpatialConfig
// must have run first.
void CAmbisonicsV2::doPositionLimiting() {
  cCoefs<float>& c = prepareBank();
  float* p = m_fParams;
  const float (*outline)[3] = RoomPolygonCoordinates[outlineIndex()];
  m_fRoomRadius = calculateBoundingCircleRadius(outline);
  // R is the outline radius scaled and offset the same way ScaleAllDistances treats reflection
  // lanes.
  const float R = m_fRoomRadius * Geo(p, kLaneDistanceScale) + Geo(p, kLaneDistanceOffsetM);
  float d = m_fLaneDistance[0];
  // When direct distances are scaled, lane 0's distance gets the same scale and offset so the
  // limits below match its final distance.
  if (AmbiParamToInt(p[kScaleDirectDistances]) == 1) d = Geo(p, kLaneDistanceOffsetM) + Geo(p, kLaneDistanceScale) * d;
  const float z0 = outline[0][2];
  const float z15 = outline[15][2];

  p[kListenerOffsetYM] = LimitMinThenMax(p[kListenerOffsetYM], R, -R);
  p[kListenerOffsetXM] = LimitMinThenMax(p[kListenerOffsetXM], R, -R);
  // Z is measured from the outline's vertex 0 height. Example: z0 = -1.5 and z15 = 1.0 allow Z in
  // [1.5, 2.5].
  p[kListenerOffsetZM] = LimitMaxThenMin(p[kListenerOffsetZM], -z0, z15 - z0);
  // Keeps lane 0's distance plus this offset inside [0, R].
  p[kGainLawDistanceOffsetM] = LimitMaxThenMin(p[kGainLawDistanceOffsetM], -d, R - d);
  p[kStereoDistanceOffset] = LimitMaxThenMin(p[kStereoDistanceOffset], -d, R - d);

  m_fListenerOffset[0] = c.listenerOffset[0] = p[kListenerOffsetXM];
  m_fListenerOffset[1] = c.listenerOffset[1] = p[kListenerOffsetYM];
  m_fListenerOffset[2] = c.listenerOffset[2] = p[kListenerOffsetZM];
}

// Starts every lane from its table geometry, then moves the direct lanes by the stereo distance
// offset and spreads their angles by layout. The smallest adjusted direct distance is written back
// to the parameters, and it stays infinity when no lane has type 0.
void CAmbisonicsV2::AdjustStereoAngleAndDistance() {
  cCoefs<float>& c = prepareBank();
  float* p = m_fParams;
  const int n = std::clamp(m_nNumInChans, 1, kAmbiMaxInputs);
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    c.lanePolar[k] = m_fLanePolar[k];
    m_fLaneDistanceAdj[k] = m_fLaneDistance[k];
    c.laneLateral[k] = m_fLaneLateral[k];
  }
  float nearest = std::numeric_limits<float>::infinity();
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    if (c.laneType[k] != 0) continue;
    m_fLaneDistanceAdj[k] = m_fLaneDistance[k] + Geo(p, kStereoDistanceOffset);
    nearest = std::min(nearest, m_fLaneDistanceAdj[k]);
    if (n == 2) {
      // Example: a front pair angle of 60 gives half = 30 degrees, about 0.5236 rad, so the left
      // lane sits at -0.5236.
      const float half = (Geo(p, kFrontPairAngleDeg) / 2.0f) * kDegToRad;
      // Input 0 goes to the negative side and any higher input to the positive side.
      c.laneLateral[k] = static_cast<float>(c.laneInput[k]) - 0.5f < 0.0f ? -half : half;
    } else if (n < 2) {
      c.laneLateral[k] = Geo(p, kMonoLateralDeg) * kDegToRad;
      c.lanePolar[k] = Geo(p, kMonoPolarDeg) * kDegToRad;
    } else {
      switch (LaneRole(m_InputIndices, c.laneInput[k])) {
        case kRoleL: c.laneLateral[k] = -(Geo(p, kFrontPairAngleDeg) / 2.0f) * kDegToRad; break;
        case kRoleR: c.laneLateral[k] = (Geo(p, kFrontPairAngleDeg) / 2.0f) * kDegToRad; break;
        case kRoleLs: c.laneLateral[k] = -(Geo(p, kSidePairAngleDeg) / 2.0f) * kDegToRad; break;
        case kRoleRs: c.laneLateral[k] = (Geo(p, kSidePairAngleDeg) / 2.0f) * kDegToRad; break;
        case kRoleLb: c.laneLateral[k] = -(Geo(p, kBackPairAngleDeg) / 2.0f) * kDegToRad; break;
        case kRoleRb: c.laneLateral[k] = (Geo(p, kBackPairAngleDeg) / 2.0f) * kDegToRad; break;
        default: break;  // centre and LFE keep their table angles
      }
    }
  }
  p[kNearestDirectDistanceM] = nearest;
}

// Reflection lanes are always scaled and offset; direct lanes are scaled only when
// kScaleDirectDistances is nonzero.
void CAmbisonicsV2::ScaleAllDistances() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  const bool scaleDirect = p[kScaleDirectDistances] != 0.0f;
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    float d = (c.laneType[k] == 0 && !scaleDirect)
                  ? m_fLaneDistanceAdj[k]
                  : m_fLaneDistanceAdj[k] * Geo(p, kLaneDistanceScale) + Geo(p, kLaneDistanceOffsetM);
    // Example: scale 0.5, offset -2 and adjusted distance 3 give -0.5, which is raised to the 0.1
    // floor.
    c.laneDistance[k] = d > 0.1f ? d : 0.1f;  // also catches a NaN scale
  }
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    const int input = c.laneInput[k];
    c.laneExtraDistance[k] =
        ValidInput(input) ? c.laneDistance[k] - c.laneDistance[m_nDirectLane[input]] : 0.0f;
  }
}

// Converts each lane to Cartesian form, rotates it by negated yaw, pitch and roll, shifts it, and
// converts back. It works on the distances ScaleAllDistances wrote and leaves laneExtraDistance at
// its earlier values.
void CAmbisonicsV2::ShiftAndRotateRoom() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  const float A = -Geo(p, kRoomYawOffset) * kDegToRad;
  const float B = Geo(p, kRoomPitchOffsetDeg) * kDegToRad;
  const float C = Geo(p, kRoomRollOffsetDeg) * kDegToRad;
  const ROTATION_TRIGS t{std::sin(A), std::cos(A), std::sin(B), std::cos(B), std::sin(C), std::cos(C)};
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    POSITION pos{};
    InterauralSph2Cart({c.laneDistance[k], c.laneLateral[k], c.lanePolar[k]}, pos);
    POSITION turned{};
    Rotate3DObjectInOrder(pos, turned, t, 0);
    turned.x += Geo(p, kRoomShiftXM);
    turned.y += Geo(p, kRoomShiftYM);
    turned.z += Geo(p, kRoomShiftZM);
    POSITION_POL out{};
    InterauralCart2Sph(turned, out);
    c.laneDistance[k] = out.r;
    c.laneLateral[k] = out.a;
    c.lanePolar[k] = out.b;
  }
}

// Each input below n takes the shifted distance of its first direct lane; inputs without one keep
// 0.7. The nearest value counts only those first n inputs.
void CAmbisonicsV2::updateDirectSourceCoefs() {
  cCoefs<float>& c = prepareBank();
  const int n = std::clamp(m_nNumInChans, 1, kAmbiMaxInputs);
  for (float& d : m_fDirectDistance) d = 0.7f;
  float nearest = std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < kAmbiNumLanes; ++k) {
      if (c.laneType[k] == 0 && c.laneInput[k] == i) {
        m_fDirectDistance[i] = c.laneDistance[k];
        break;
      }
    }
    nearest = std::min(nearest, m_fDirectDistance[i]);
  }
  for (int i = 0; i < kAmbiMaxInputs; ++i) c.directDistance[i] = m_fDirectDistance[i];
  c.nearestDirectDistance = nearest;
}

// Each active lane's gain is the lane-0 law distance over its own law distance, one factor of -g
// per reflection order, an air-absorption term over the lane distance, and wallShare for
// reflections. Example: D0 = 2 and Dk = 4 at order 2 with g = 0.5 give 0.5 × 0.25 = 0.125 before
// absorption and wallShare.
void CAmbisonicsV2::updateTables() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  const int n = std::clamp(m_nNumInChans, 1, kAmbiMaxInputs);
  float* gains = prepareLaneGains();

  m_nActiveLanes = AmbiParamToInt(p[kActiveLanes]);
  // Converts decibels to linear gain, so -6 dB gives about 0.501.
  const double g = std::pow(10.0, static_cast<double>(p[kBounceGainDb]) / 20.0);
  m_fReflectionGain = static_cast<float>(g);
  const bool offsetAll = AmbiParamToInt(p[kOffsetAllLanes]) == 1;
  // A setting of 100 gives a factor of 6.
  const double wallShare = static_cast<double>(p[kAllReflectionsGain]) / 100.0 * 6.0;

  auto lawDistance = [&](int k) -> double {
    const bool direct = c.laneType[k] == 0;
    return static_cast<double>(c.laneDistance[k]) +
           ((direct || offsetAll) ? static_cast<double>(p[kGainLawDistanceOffsetM]) : 0.0);
  };
  const double D0 = lawDistance(0);
  double E = 0.0;
  double laneGain[kAmbiNumLanes];
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    double gain = 0.0;
    if (k < m_nActiveLanes && c.laneType[k] >= 0) {
      const double Dk = lawDistance(k);
      // A zero or negative law distance falls back to unit gain rather than dividing by it.
      gain = Dk > 0.0 ? D0 / Dk : 1.0;
      for (int order = 0; order < c.laneType[k]; ++order) gain *= -g;
      gain *= std::pow(10.0, static_cast<double>(AirAbsorptionDbPerM(p[kAirAbsorptionDbPerM])) *
                                 static_cast<double>(c.laneDistance[k]) / 20.0);
      if (c.laneType[k] > 0) gain *= wallShare;
      if (!std::isfinite(gain)) gain = 0.0;
    }
    laneGain[k] = gain;
    E += gain * gain;
  }

  // Three and four inputs fall through to the same target as stereo.
  m_fNormTarget = n <= 2 ? 0.8913f : (n == 5 || n == 6) ? 1.4855f : (n >= 7) ? 2.0797f : 0.8913f;
  double norm;
  // Zero or non-finite energy sets every gain to 0.
  if (!(E > 0.0) || !std::isfinite(E)) {
    norm = 0.0;
  } else if (p[kNormaliseEnergy] != 0.0f) {
    // Energy mode scales the gains so that the root of their summed squares equals the target.
    norm = static_cast<double>(m_fNormTarget) / std::sqrt(E);
  } else {
    norm = D0 > 0.0 ? 1.0 / D0 : 1.0;
  }
  m_fLaneNorm = static_cast<float>(norm);
  for (int k = 0; k < kAmbiNumLanes; ++k) gains[k] = static_cast<float>(laneGain[k]) * m_fLaneNorm;

  updateGainNormalizationBiquad(&c.levelNormShelves, m_nSampleRate);

  for (int k = 0; k < kAmbiNumLanes; ++k) {
    // Mutes are applied after normalisation, so the norm still counts the muted lanes and the
    // remaining lanes keep their level.
    if (c.laneType[k] > 0 && p[kReflectionsOn] == 0.0f) gains[k] = 0.0f;
    if (c.laneType[k] == 0 && p[kDirectOn] == 0.0f) gains[k] = 0.0f;
  }
}

// Maps an input channel to its mute parameter. Layouts of two or fewer channels check only the L
// and R roles; larger ones search the eight roles in a fixed order, the first match wins, and -1
// means no match.
int CAmbisonicsV2::MapParamSpeakerMuteFromChannelIndex(int channel) {
  const int* idx = m_InputIndices.index;
  if (m_nNumInChans <= 2) {
    if (channel == idx[kRoleL]) return kMuteLeft;
    if (channel == idx[kRoleR]) return kMuteRight;
    return -1;
  }
  constexpr int kRoles[8] = {kRoleL, kRoleC, kRoleR, kRoleLs, kRoleRs, kRoleLFE, kRoleLb, kRoleRb};
  constexpr int kMuteParams[8] = {kMuteSurroundL,  kMuteSurroundC,   kMuteSurroundR,  kMuteSurroundLs,
                                  kMuteSurroundRs, kMuteSurroundLfe, kMuteSurroundLb, kMuteSurroundRb};
  for (int i = 0; i < 8; ++i) {
    if (channel == idx[kRoles[i]]) return kMuteParams[i];
  }
  return -1;
}
