// Head tracking of the renderer: the per-block pose step, calibration, sensor
// mounting orientations and the coordinate helpers.
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace AmbiParam;

const float SensorOrientations[8][4] = {
    {1.0f, 0.0f, 0.0f, 0.0f},
    {0.651402414f, 0.397506893f, 0.383840293f, -0.519932568f},
    {0.624589264f, -0.391983241f, -0.459288895f, -0.495268852f},
    {0.664876044f, -0.16179356f, 0.627095759f, 0.372174174f},
    {-0.269920707f, -0.699052274f, -0.24350445f, 0.615771294f},
    {0.661972165f, -0.315175742f, -0.616225779f, -0.287616104f},
    {-0.247118548f, -0.619886577f, 0.247350171f, -0.702489138f},
    {1.0f, 0.0f, 0.0f, 0.0f},
};

namespace {

constexpr int kNoDataTimedThreshold = 50;
constexpr float kAutoCalibMaxAngle = 0.52359879f;
// Time constant of each of the two averages of the head that the
// auto-calibration follows. Together they let a smooth swing of +-45 degrees
// with a period up to half a minute move the mean by less than 3 degrees,
// while a head held in a new direction is followed within two to three minutes.
constexpr float kAutoCalibMeanSeconds = 40.0f;
constexpr float kSmoothingMaxAngle = 3.14159274f;

// Squared length a pose's quaternion may have: a rotation is a unit
// quaternion, and trackers deliver them to within float or fixed-point
// rounding. The renderer normalises what it uses, so a few per cent do no harm;
// a zero record (a head-pose block nobody writes yet), a scaled one or a huge
// component is no pose at all.
constexpr double kMinPoseNorm2 = 0.9;
constexpr double kMaxPoseNorm2 = 1.1;

// A pose {w, x, y, z, px, py, pz} is valid when every field is a number and
// its quaternion is a rotation (of unit length, within the bounds above).
bool ValidPose(const float* pose) {
  for (int i = 0; i < 7; ++i) {
    if (!std::isfinite(pose[i])) return false;
  }
  double n2 = 0.0;
  for (int i = 0; i < 4; ++i) n2 += static_cast<double>(pose[i]) * static_cast<double>(pose[i]);
  return n2 >= kMinPoseNorm2 && n2 <= kMaxPoseNorm2;
}

// Farthest a live head position may lie from the calibrated centre. A camera
// loses the face well before a head is 2 m from where it sat at calibration,
// and the Bluetooth tracker reports no position at all; a record beyond that
// is a glitch of the tracker, and taking it would carry the whole room away.
constexpr double kMaxHeadOffsetM = 2.0;

// A live record is taken when it holds a valid pose in [1..7] whose position
// lies within reach of the centre of the calibration in force.
bool AcceptableLiveRecord(const HeadTrackingData_t& r, const cCoefs<float>& B) {
  if (!ValidPose(&r.data[1])) return false;
  double d2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double d = static_cast<double>(r.data[5 + i]) - static_cast<double>(B.zeroPose[4 + i]);
    d2 += d * d;
  }
  return d2 <= kMaxHeadOffsetM * kMaxHeadOffsetM;
}

bool PosesDiffer(const cHeadTrackingStatesQuat<float>& a, const cHeadTrackingStatesQuat<float>& b) {
  return a.w != b.w || a.x != b.x || a.y != b.y || a.z != b.z || a.px != b.px || a.py != b.py || a.pz != b.pz;
}

CQuaternion Conj(const CQuaternion& q) { return q.Inv(); }

// Whether the orientations a and b lie less than the quaternion angle
// maxAngle apart (either sign of a quaternion is the same rotation).
bool WithinAngle(const CQuaternion& a, const CQuaternion& b, float maxAngle) {
  const float dot = a.w() * b.w() + a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
  return std::acos(std::min(1.0f, std::fabs(dot))) < maxAngle;
}

// One step of a running mean of poses: the mean moves the share of the way
// to the pose, along the sphere for its orientation.
void AverageInto(const cHeadTrackingStatesQuat<float>& pose, cHeadTrackingStatesQuat<float>& mean, float share) {
  QuaternionSlerp(pose, mean, share);
  mean.px += share * (pose.px - mean.px);
  mean.py += share * (pose.py - mean.py);
  mean.pz += share * (pose.pz - mean.pz);
}

// Vector part of H(H(a, {0, v}), b).
void SandwichVector(const CQuaternion& a, const float v[3], const CQuaternion& b, float outV[3]) {
  const CQuaternion r = QuaternionHamilton(QuaternionHamilton(a, CQuaternion(0.0f, v[0], v[1], v[2])), b);
  outV[0] = r.x();
  outV[1] = r.y();
  outV[2] = r.z();
}

// Euler angles of a zero pose as stored in kCalibYawDeg, kCalibPitchDeg and
// kCalibRollDeg (degrees, the opposite sign of Quaternion2Angle).
void ZeroPoseAngles(const cHeadTrackingStatesQuat<float>& z, float& a, float& b, float& c) {
  const double w = z.w, x = z.x, y = z.y, zz = z.z;
  a = static_cast<float>(kRadToDeg * std::atan2(2.0 * (w * zz - x * y), w * w + x * x - y * y - zz * zz));
  b = static_cast<float>(kRadToDeg * std::atan2(2.0 * (w * x - y * zz), w * w - x * x - y * y + zz * zz));
  c = static_cast<float>(kRadToDeg * std::asin(2.0 * (w * y + x * zz)));
}

void RotateX(POSITION& p, float s, float c) {
  const float y = p.y * c - p.z * s;
  const float z = p.y * s + p.z * c;
  p.y = y;
  p.z = z;
}
void RotateY(POSITION& p, float s, float c) {
  const float x = p.x * c + p.z * s;
  const float z = -p.x * s + p.z * c;
  p.x = x;
  p.z = z;
}
void RotateZ(POSITION& p, float s, float c) {
  const float x = p.x * c - p.y * s;
  const float y = p.x * s + p.y * c;
  p.x = x;
  p.y = y;
}

}  // namespace

int goIntoTranstionMode(cHeadTrackingStatesQuat<int>& flags, int mode, sStates<float>* states, cCoefs<float>* coefs,
                        int frames) {
  flags.w = 1;
  flags.px = flags.py = flags.pz = 1;
  if (mode == 0) {
    states->m_bTimedTransition = 1;
    const float span = coefs->sampleRate * coefs->transitionTime;
    // A zero or invalid duration jumps in one block instead of producing NaN.
    states->m_fTransitionFraction = span > 0.0f ? std::min(1.0f, static_cast<float>(frames) / span) : 1.0f;
  } else if (mode == 1) {
    states->m_bStepTransition = 1;
  }
  return 1;
}

void CAmbisonicsV2::startTransition(int mode, int frames) {
  goIntoTranstionMode(m_States.m_TransitionFlags, mode, &m_States,
                      &m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)], frames);
}

// ---- per-block pose step (audio thread) ---------------------------------------

void CAmbisonicsV2::updateHeadPose(int frames, const HeadTrackingData_t* live) {
  const cCoefs<float>& B = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)];
  const float blockSeconds = static_cast<float>(frames) / B.sampleRate;
  takeLiveRecord(B, blockSeconds, frames, live);
  cHeadTrackingStatesQuat<float> calibration = calibrationPose(B, blockSeconds);
  cHeadTrackingStatesQuat<float> pose = targetPose(B, calibration, frames);
  // Raw records are rendered as they come: no calibration, no scaling.
  if (B.rawPoseMode == 0) relateToCalibration(B, pose, calibration, frames);
  smoothTowards(pose);
}

// Trackers repeat their last record between updates, so only a changed record
// (or any record, in raw mode) counts as movement. After a short silence the
// pose steps towards a new record, after a longer one it glides; a tracker
// silent for kAmbiNoDataFreeze blocks hands the pose back to the calibration.
// The update window yields the tracker's update rate for the read-outs.
void CAmbisonicsV2::takeLiveRecord(const cCoefs<float>& B, float blockSeconds, int frames,
                                   const HeadTrackingData_t* live) {
  if (!live || !AcceptableLiveRecord(*live, B)) return;
  sStates<float>& s = m_States;
  s.m_HeadState = PoseFromArray(&live->data[1]);
  s.m_bPoseTaken = 1;
  const bool isNew = B.rawPoseMode == 1 || PosesDiffer(s.m_HeadState, s.m_LastHeadState);
  int slot = 0;
  if (isNew) {
    updateCalibrationBuffer(s.m_HeadState);
    startTransition(s.m_nNoDataCount <= kNoDataTimedThreshold ? 1 : 0, frames);
    s.m_nNoDataCount = 0;
    slot = 1;
    s.m_LastHeadState = s.m_HeadState;
  } else if (s.m_nNoDataCount <= kAmbiNoDataFreeze) {
    ++s.m_nNoDataCount;
    if (s.m_nNoDataCount == kAmbiNoDataFreeze) startTransition(0, frames);
  }
  int& entry = s.m_UpdateWindow[s.m_nWindowIdx];
  s.m_nWindowUpdateCount += slot - entry;
  entry = slot;
  s.m_nWindowIdx = (s.m_nWindowIdx + 1) % kAmbiUpdateWindow;
  const float window = static_cast<float>(kAmbiUpdateWindow) * blockSeconds;
  if (window > 0.0f) {
    s.m_fTrackerUpdateRate.store(static_cast<float>(s.m_nWindowUpdateCount) / window, std::memory_order_relaxed);
  }
}

// With auto-calibration the calibration drifts, at a bounded rate, towards
// where the listener faces on average, so that a listener who turns for good
// is followed while one who looks from side to side is not: the drift follows
// a running mean of the head over minutes, not the head itself. Following the
// head (a step towards it in every block) chases every swing and, because a
// head beyond the window is not followed, walks off to the side the head
// turned first. A head outside the window stays out of the mean as well. A
// calibration published by the control side (a new toggle) restarts the drift
// from there. Before a valid pose has come there is no head to drift towards.
cHeadTrackingStatesQuat<float> CAmbisonicsV2::calibrationPose(const cCoefs<float>& B, float blockSeconds) {
  sStates<float>& s = m_States;
  const bool autoCalibration = B.autoCalibRate > 0.0f && B.headTrackingMode == 1;
  cHeadTrackingStatesQuat<float> C;
  if (autoCalibration && B.calibToggle == s.m_nSeenCalibToggle.load(std::memory_order_relaxed)) {
    C = s.m_AutoCalibState;
  } else {
    C = PoseFromArray(B.calibPose);
    s.m_nSeenCalibToggle.store(B.calibToggle, std::memory_order_release);
    s.m_bAutoCalibMeanSet = 0;
  }
  if (autoCalibration) {
    if (s.m_bAutoCalibMeanSet == 0) {
      for (auto& mean : s.m_AutoCalibMean) mean = C;
      s.m_bAutoCalibMeanSet = 1;
    }
    if (s.m_bPoseTaken != 0) {
      if (WithinAngle(QuatOf(s.m_HeadState), QuatOf(C), kAutoCalibMaxAngle)) {
        const float share = std::min(1.0f, blockSeconds / kAutoCalibMeanSeconds);
        const cHeadTrackingStatesQuat<float>* source = &s.m_HeadState;
        for (auto& mean : s.m_AutoCalibMean) {
          AverageInto(*source, mean, share);
          source = &mean;
        }
      }
      cHeadTrackingStatesQuat<int> flags{1, 1, 1, 1, 1, 1, 1};
      int step = 1;
      int timed = 0;
      doSmoothTransitionQuaternion(s.m_AutoCalibMean[1], C, B.autoCalibRate * blockSeconds, 0.01f * blockSeconds,
                                   0.0f, flags, step, timed, 0, kAutoCalibMaxAngle);
    }
    s.m_AutoCalibState = C;
    publishAutoCalib();
    WriteCalibDataToSharedMemory(C);
  }
  return C;
}

// Without tracking the head faces the front; a silent tracker, or none that
// has written a valid pose yet, leaves it at the calibration: the rest pose.
// Switching tracking on or off glides. With rotation off only the head's
// position counts, so both poses lose their rotation.
cHeadTrackingStatesQuat<float> CAmbisonicsV2::targetPose(const cCoefs<float>& B,
                                                         cHeadTrackingStatesQuat<float>& calibration, int frames) {
  sStates<float>& s = m_States;
  cHeadTrackingStatesQuat<float> P;
  if (B.headTrackingMode == 1) {
    const bool atRest = s.m_bPoseTaken == 0 || s.m_nNoDataCount >= kAmbiNoDataFreeze;
    P = atRest ? calibration : s.m_HeadState;
  } else {
    P = IdentityPose();
  }
  if (B.headTrackingMode != s.m_nSeenTrackingOn) {
    startTransition(0, frames);
    s.m_nSeenTrackingOn = B.headTrackingMode;
  }
  if (B.rotationOn != 1) {
    SetQuat(P, CQuaternion(1.0f, 0.0f, 0.0f, 0.0f));
    SetQuat(calibration, CQuaternion(1.0f, 0.0f, 0.0f, 0.0f));
  }
  return P;
}

// The room stays where the listener faced at calibration: the head's turn and
// movement are taken relative to that pose and, for the Bluetooth tracker,
// carried from the sensor's mounting frame into the head's. A new calibration
// glides in instead of jumping.
void CAmbisonicsV2::relateToCalibration(const cCoefs<float>& B, cHeadTrackingStatesQuat<float>& P,
                                        const cHeadTrackingStatesQuat<float>& C, int frames) {
  sStates<float>& s = m_States;
  const float scale = static_cast<float>(B.positionScale);
  const CQuaternion cq = QuatOf(C);
  CQuaternion R = QuaternionHamilton(QuatOf(P), CQuaternion(-cq.w(), cq.x(), cq.y(), cq.z()));
  R.Normalize();
  const float D[3] = {scale * (P.px - C.px), scale * (P.py - C.py), scale * (P.pz - C.pz)};
  float Dr[3];
  SandwichVector(cq, D, Conj(cq), Dr);
  if (B.sensorType == 0) {
    const CQuaternion& O = B.sensorOrientation;
    R = QuaternionHamilton(QuaternionHamilton(Conj(O), R), O);
    const float inFrame[3] = {Dr[0], Dr[1], Dr[2]};
    SandwichVector(Conj(O), inFrame, O, Dr);
  }
  SetQuat(P, R);
  P.px = Dr[0];
  P.py = Dr[1];
  P.pz = Dr[2];
  if (B.poseToggle != s.m_nSeenPoseToggle.load(std::memory_order_relaxed)) {
    startTransition(0, frames);
    s.m_nSeenPoseToggle.store(B.poseToggle, std::memory_order_release);
  }
}

// The rendered pose follows the target in bounded steps so that the lane
// filters never jump. The first pose is taken as it is, and so is every pose
// on the head-data-only path, which renders nothing to smooth.
void CAmbisonicsV2::smoothTowards(const cHeadTrackingStatesQuat<float>& target) {
  sStates<float>& s = m_States;
  m_TargetHeadState = target;
  if (s.m_bSmoothingStarted == 0) {
    s.m_SmoothedHeadState = target;
    if (!m_bHeadDataOnly) s.m_bSmoothingStarted = 1;
  } else if (m_bHeadDataOnly) {
    s.m_SmoothedHeadState = target;
  } else {
    smoothHeadPose();
  }
  publishHeadPose();
}

void CAmbisonicsV2::publishHeadPose() {
  float v[7];
  PoseToArray(m_States.m_SmoothedHeadState, v);
  m_PublishedHeadPose.Publish(v);
}

void CAmbisonicsV2::publishAutoCalib() {
  float v[7];
  PoseToArray(m_States.m_AutoCalibState, v);
  m_PublishedAutoCalib.Publish(v);
}

// The window as a ring of kAmbiCalibrationWindow slots (a pose's slot is its
// ring index modulo the window; the pose ring is a whole number of windows),
// so that a new pose rewrites one slot and the two words after the ring.
static_assert(kAmbiPoseRingSize % kAmbiCalibrationWindow == 0, "the pose ring holds whole windows");

void CAmbisonicsV2::publishCalibWindow() {
  float v[7 * kAmbiCalibrationWindow + 2];
  const int newest = (m_nPoseRingIdx + kAmbiPoseRingSize - 1) % kAmbiPoseRingSize;
  // The slots of the newest window, whichever ring indices they came from.
  for (int k = 0; k < kAmbiCalibrationWindow; ++k) {
    const int index = (newest - k + kAmbiPoseRingSize) % kAmbiPoseRingSize;
    PoseToArray(m_PoseRing[index], v + 7 * (index % kAmbiCalibrationWindow));
  }
  v[7 * kAmbiCalibrationWindow] = m_bPoseRingFilled ? 1.0f : 0.0f;
  v[7 * kAmbiCalibrationWindow + 1] = static_cast<float>(newest);
  m_PublishedCalibWindow.Publish(v);
}

void CAmbisonicsV2::publishNewestCalibPose() {
  const int newest = (m_nPoseRingIdx + kAmbiPoseRingSize - 1) % kAmbiPoseRingSize;
  float pose[7];
  PoseToArray(m_PoseRing[newest], pose);
  const float tail[2] = {m_bPoseRingFilled ? 1.0f : 0.0f, static_cast<float>(newest)};
  // The slot and the tail in one write: a reader sees the old window or the new one.
  m_PublishedCalibWindow.PublishParts(7 * (newest % kAmbiCalibrationWindow), pose, 7, 7 * kAmbiCalibrationWindow,
                                      tail, 2);
}

void CAmbisonicsV2::smoothHeadPose() {
  sStates<float>& s = m_States;
  const cCoefs<float>& B = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)];
  doSmoothTransitionQuaternion(m_TargetHeadState, s.m_SmoothedHeadState, B.transitionAngle, 0.01f,
                               s.m_fTransitionFraction, s.m_TransitionFlags, s.m_bStepTransition,
                               s.m_bTimedTransition, B.rawPoseMode, kSmoothingMaxAngle);
}

// ---- calibration (control thread unless noted) --------------------------------

void CAmbisonicsV2::updateCalibrationBuffer(const cHeadTrackingStatesQuat<float>& pose) {
  m_PoseRing[m_nPoseRingIdx] = pose;
  if (!m_bPoseRingFilled && m_nPoseRingIdx + 1 > kAmbiCalibrationWindow) m_bPoseRingFilled = 1;
  m_nPoseRingIdx = (m_nPoseRingIdx + 1) % kAmbiPoseRingSize;
  publishNewestCalibPose();
}

bool CAmbisonicsV2::calibZeroPosition() {
  float ring[7 * kAmbiCalibrationWindow + 2];
  m_PublishedCalibWindow.Read(ring);
  if (ring[7 * kAmbiCalibrationWindow] == 0.0f) return false;
  // Newest first.
  const int newest = static_cast<int>(ring[7 * kAmbiCalibrationWindow + 1]);
  float window[7 * kAmbiCalibrationWindow];
  for (int k = 0; k < kAmbiCalibrationWindow; ++k) {
    const int slot = ((newest - k) % kAmbiCalibrationWindow + kAmbiCalibrationWindow) % kAmbiCalibrationWindow;
    for (int i = 0; i < 7; ++i) window[7 * k + i] = ring[7 * slot + i];
  }
  cHeadTrackingCoefsQuat<float> mean = PoseFromArray(window);
  float sum[3] = {mean.px, mean.py, mean.pz};
  for (int k = 1; k < kAmbiCalibrationWindow; ++k) {
    const cHeadTrackingCoefsQuat<float> entry = PoseFromArray(window + 7 * k);
    QuaternionSlerp(entry, mean, 1.0f / static_cast<float>(k + 1));
    sum[0] += entry.px;
    sum[1] += entry.py;
    sum[2] += entry.pz;
  }
  mean.px = sum[0] * 0.03125f;
  mean.py = sum[1] * 0.03125f;
  mean.pz = sum[2] * 0.03125f;
  m_ZeroPosition[sensorTypeIndex()] = mean;
  WriteCalibDataToSharedMemory(mean);
  return true;
}

void CAmbisonicsV2::setCalibParamToZeroPosition() {
  const cHeadTrackingStatesQuat<float>& z = m_ZeroPosition[sensorTypeIndex()];
  ZeroPoseAngles(z, m_fParams[kCalibYawDeg], m_fParams[kCalibPitchDeg], m_fParams[kCalibRollDeg]);
  m_fParams[kCalibMinusXM] = -z.px;
  m_fParams[kCalibMinusYM] = -z.py;
  m_fParams[kCalibMinusZM] = -z.pz;
}

void CAmbisonicsV2::updateCalibCoefs() { PoseToArray(m_ZeroPosition[sensorTypeIndex()], prepareBank().zeroPose); }

void CAmbisonicsV2::SetOrComputeCalibrationData(const HeadTrackingData_t* data, bool compute) {
  if (applyCalibrationData(data, compute)) SwitchCoefs();
}

bool CAmbisonicsV2::applyCalibrationData(const HeadTrackingData_t* data, bool compute) {
  if (compute) {
    if (!calibZeroPosition()) return false;
  } else {
    if (!data) return false;
    // One read of the record: it may live in memory that other processes write.
    HeadTrackingData_t record = *data;
    // A calibration that is no pose (a zero or scaled quaternion) would leave
    // the head without a front.
    if (record.data[8] != 1.0f || !(std::fabs(record.data[1]) <= 1.0f) || !ValidPose(&record.data[1])) return false;
    m_ZeroPosition[sensorTypeIndex()] = PoseFromArray(&record.data[1]);
  }
  m_bCalibrationValid = 1;
  updateCalibCoefs();
  setCalibParamToZeroPosition();
  updateOffsets();
  if (AmbiParamToInt(m_fParams[kCalibSmooth]) == 1) flipPoseToggle();
  flipCalibToggle();
  return true;
}

void CAmbisonicsV2::SelectSensorOrientation(int index, bool keepCalibration) {
  if (index < 0 || index > 7) return;
  const CQuaternion S(SensorOrientations[index][0], SensorOrientations[index][1], SensorOrientations[index][2],
                      SensorOrientations[index][3]);
  HeadTrackingData_t record{};
  float published[7];
  m_PublishedAutoCalib.Read(published);
  const cHeadTrackingStatesQuat<float> autoCalib = PoseFromArray(published);
  record.data[5] = autoCalib.px;
  record.data[6] = autoCalib.py;
  record.data[7] = autoCalib.pz;
  record.data[8] = 1.0f;
  CQuaternion q;
  if (keepCalibration) {
    const CQuaternion O = prepareBank().sensorOrientation;
    const CQuaternion K = QuatOf(autoCalib);
    const CQuaternion minusConjO(-O.w(), O.x(), O.y(), O.z());
    q = QuaternionHamilton(S, QuaternionHamilton(minusConjO, K));
  } else {
    q = CQuaternion(-S.w(), S.x(), S.y(), S.z());
  }
  for (int i = 0; i < 4; ++i) record.data[1 + i] = q[i];
  SetOrComputeCalibrationData(&record, false);
  prepareBank().sensorOrientation = S;
  SwitchCoefs();
}

void CAmbisonicsV2::SetCalibrationData(const HeadTrackingData_t* data) {
  SetOrComputeCalibrationData(data, false);
  SwitchCoefs();
}

void CAmbisonicsV2::GetCalibrationData(HeadTrackingData_t* out) const {
  if (!out) return;
  out->data[0] = 0.0f;
  m_PublishedAutoCalib.Read(&out->data[1]);
  out->data[8] = m_bCalibrationValid ? 1.0f : 0.0f;
}

void CAmbisonicsV2::AutoWriteCalibrationDataToSharedMem(HeadTrackingData_t* target, bool enable) {
  m_pSharedCalibration = target;
  m_bAutoWriteCalibration = enable ? 1 : 0;
}

void CAmbisonicsV2::WriteCalibDataToSharedMemory(const cHeadTrackingStatesQuat<float>& pose) {
  if (!m_pSharedCalibration || !m_bAutoWriteCalibration || !(pose.w < 1.0f)) return;
  // The control side reads the record while this runs: float by float.
  float values[8];
  PoseToArray(pose, values);
  values[7] = 1.0f;
  for (std::size_t i = 0; i < std::size(values); ++i)
    std::atomic_ref<float>(m_pSharedCalibration->data[1 + i]).store(values[i], std::memory_order_relaxed);
}

float CAmbisonicsV2::GetTrackerUpdateRate() const {
  return m_States.m_fTrackerUpdateRate.load(std::memory_order_relaxed);
}

void CAmbisonicsV2::GetHeadTrackingMeters(HeadTrackingData_t* out) const {
  if (!out) return;
  out->data[0] = 0.0f;
  m_PublishedHeadPose.Read(&out->data[1]);
}

// ---- coordinate helpers ----------------------------------------------------------

void CAmbisonicsV2::InterauralCart2Sph(POSITION in, POSITION_POL& out) {
  const float yz2 = in.y * in.y + in.z * in.z;
  out.r = std::sqrt(in.x * in.x + yz2);
  out.b = (in.y == 0.0f && in.z == 0.0f) ? 0.0f : std::atan2(in.z, in.y);
  out.a = (in.x == 0.0f && yz2 == 0.0f)
              ? 0.0f
              : static_cast<float>(std::atan2(static_cast<double>(in.x), std::sqrt(static_cast<double>(yz2))));
}

void CAmbisonicsV2::InterauralSph2Cart(POSITION_POL in, POSITION& out) {
  out.x = in.r * std::sin(in.a);
  out.y = in.r * std::cos(in.a) * std::cos(in.b);
  out.z = in.r * std::cos(in.a) * std::sin(in.b);
}

void CAmbisonicsV2::KU100Cart2Sph(POSITION in, POSITION_POL& out) {
  const float xy2 = in.x * in.x + in.y * in.y;
  out.r = std::sqrt(xy2 + in.z * in.z);
  if (in.x == 0.0f && in.y == 0.0f) {
    out.a = 0.0f;
  } else {
    out.a = std::atan2(-in.x, in.y);
    if (out.a < 0.0f) out.a += 6.28318548f;
  }
  out.b = (xy2 == 0.0f && in.z == 0.0f)
              ? 0.0f
              : static_cast<float>(1.5707963267948966 -
                                   std::atan2(static_cast<double>(in.z), std::sqrt(static_cast<double>(xy2))));
}

void CAmbisonicsV2::KU100Sph2Cart(POSITION_POL in, POSITION& out) {
  out.x = -in.r * std::sin(in.a) * std::sin(in.b);
  out.y = in.r * std::cos(in.a) * std::sin(in.b);
  out.z = in.r * std::cos(in.b);
}

void CAmbisonicsV2::Rotate3DObjectInOrder(POSITION in, POSITION& out, ROTATION_TRIGS t, int order) {
  POSITION p = in;
  auto x = [&] { RotateX(p, t.sinB, t.cosB); };
  auto y = [&] { RotateY(p, t.sinC, t.cosC); };
  auto z = [&] { RotateZ(p, t.sinA, t.cosA); };
  switch (order) {
    case 1: x(); z(); y(); break;
    case 2: y(); x(); z(); break;
    case 3: z(); x(); y(); break;
    case 4: z(); y(); x(); break;
    case 5: x(); y(); z(); break;
    default: y(); z(); x(); break;
  }
  out = p;
}

void CAmbisonicsV2::Rotate3DObjectQuaternion(POSITION in, POSITION& out, CQuaternion q) {
  const CQuaternion r = q.Rotate(CQuaternion(0.0f, in.x, in.y, in.z));
  out = {r.x(), r.y(), r.z()};
}

void CAmbisonicsV2::InverseRotation(int order, int& inverse) {
  switch (order) {
    case 1: inverse = 0; break;
    case 2: inverse = 3; break;
    case 3: inverse = 2; break;
    case 4: inverse = 5; break;
    case 5: inverse = 4; break;
    default: inverse = 1; break;
  }
}

double CAmbisonicsV2::MyMod(double x, double y) { return x - y * std::floor(x / y); }

namespace {
template <typename Record>
float PopulationStd(const Record* a, int n, float Record::*field) {
  if (n < 1 || !a) return -1.0f;
  double mean = 0.0;
  for (int i = 0; i < n; ++i) mean += static_cast<double>(a[i].*field);
  mean /= n;
  double sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i].*field) - mean;
    sq += d * d;
  }
  return static_cast<float>(std::sqrt(sq / n));
}
}  // namespace

float CAmbisonicsV2::computeSTDYaw(const cHeadTrackingCoefs<float>* a, int n) {
  return PopulationStd(a, n, &cHeadTrackingCoefs<float>::yaw);
}

float CAmbisonicsV2::computeSTDQuatW(const cHeadTrackingCoefsQuat<float>* a, int n) {
  return PopulationStd(a, n, &cHeadTrackingCoefsQuat<float>::w);
}
