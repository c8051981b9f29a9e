// The full coefficient update (updateAlg) and the small updates it shares with
// the single-parameter refresh. Everything here writes the prepare bank; the
// caller publishes.
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include "RendererTables.h"
#include "bilinear.h"

#include <algorithm>
#include <cmath>

using namespace AmbiParam;

namespace {

constexpr double kGoldenRatio = 0.6180339887498949;

float DbToLinear(float dB) { return static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(dB))); }

}  // namespace

const double GOLDEN_RATIO = kGoldenRatio;

double SinglePoleIIRTimeToCoef(double t, double fs) { return t * fs > 0.0 ? 1.0 - std::exp(-1.0 / (t * fs)) : 1.0; }

float OutputGainLinear(float dB) {
  const double held = std::clamp(static_cast<double>(dB), kAmbiMinOutputGainDb, kAmbiMaxOutputGainDb);
  return static_cast<float>(std::pow(10.0, 0.05 * held));
}

float BypassGainLinear(float dB) { return OutputGainLinear(dB); }

float AirAbsorptionDbPerM(float value) {
  return std::clamp(value, kAmbiMinAirAbsorptionDbPerM, kAmbiMaxAirAbsorptionDbPerM);
}

float WallShelfGainDb(float dB) { return std::clamp(dB, kAmbiMinWallShelfGainDb, kAmbiMaxWallShelfGainDb); }

float ShadowZeroDelayScale(float scale) { return std::clamp(scale, kAmbiMinShadowZeroScale, kAmbiMaxShadowZeroScale); }

float PinnaAmount(float amount) { return std::clamp(amount, 0.0f, 1.0f); }

double PinnaWarpHz(int fs) { return 5000.0 * std::min(1.0, static_cast<double>(fs) / 48000.0); }

void CAmbisonicsV2::updateAlg() {
  updateFormatAndCalibrationCoefs();
  updateSwitchesAndOutputGains();
  updateFixedFiltersAndHeadModel();
  updatePinnaAndDispersionCoefs();
  updateInputRoutingAndTransitionCoefs();
  updateTrackingAndSmoothingCoefs();
  updateRoomLanes();
  markNewRoom();
  updateLaneGainsAndWarping();
  copyPlainParams();
}

// The calibration pose is built on the zero pose of the selected sensor, so
// both come first; the angle read-outs then show what the bank holds.
void CAmbisonicsV2::updateFormatAndCalibrationCoefs() {
  cCoefs<float>& c = prepareBank();
  c.numInputs = m_nNumInChans;
  c.numOutputs = m_nNumOutChans;
  updateCalibCoefs();
  setCalibParamToZeroPosition();
  updateOffsets();
}

void CAmbisonicsV2::updateSwitchesAndOutputGains() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  c.headTrackingMode = AmbiParamToInt(p[kHeadTrackingOn]);
  c.sensorType = sensorTypeIndex();
  c.outputGainTarget = OutputGainLinear(p[kGain]);
  c.bypassGain = BypassGainLinear(p[kBypassGainDb]);
  c.rotationOn = AmbiParamToInt(p[kRotationOn]);
  c.positionScale = AmbiParamToInt(p[kPositionScale]);
}

// Filters that depend on the rate and their own parameters only, not on the
// room or the pose.
void CAmbisonicsV2::updateFixedFiltersAndHeadModel() {
  updateWallFilters();
  updateSpeakerEQFilters();
  updateEQCompensationCoefs();
  updateLfeLowPass();
  updatePhysicalParams();
}

void CAmbisonicsV2::updatePinnaAndDispersionCoefs() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  c.pinnaOn = AmbiParamToInt(p[kPinnaOn]);
  c.pinnaAmount = PinnaAmount(p[kPinnaAmount]);
  c.dispersionOn = AmbiParamToInt(p[kDispersionOn]);
  c.dispersionStages = std::clamp(AmbiParamToInt(p[kDispersionStages]), 0, kAmbiDispersionStages);
  c.dispersionReadBack = AmbiParamToInt(p[kDispersionReadDesigned]);
  computeAndSetAllMultiChannelDispersionCoefs();
}

// The trims set here hold for up to two inputs; with more, the surround norms
// of the lane-gain stage set them again, scaled.
void CAmbisonicsV2::updateInputRoutingAndTransitionCoefs() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  updateChannelGainCoefs();
  c.centreTrim = p[kCenterReflectionTrim];
  c.lfeTrim = p[kLfeReflectionWeight];
  c.downmixBypass = AmbiParamToInt(p[kDownmixBypass]);
  c.routeRightToThird = AmbiParamToInt(p[kRouteRightToThird]);
  c.delaySmoothing = AmbiParamToInt(p[kDelaySmoothing]);
  c.maxDelayStep = p[kMaxDelaySlew] * 0.001f * static_cast<float>(m_nSampleRate);
  c.transitionTime = p[kTransitionTimeS];
  c.transitionAngle = p[kTransitionMaxStepDeg] * kDegToRad;
  updatePhaseInverter();
  c.rawPoseMode = AmbiParamToInt(p[kRawPose]);
  c.timeOrigin = m_fInitUptimeMs;
  c.updateInterval = AmbiParamToInt(0.001f * p[kUpdateIntervalMs] * static_cast<float>(m_nSampleRate));
}

// What the audio thread's per-block steps outside the lanes read:
// auto-calibration, light mode, gain smoothing and the bypass cross-fade.
void CAmbisonicsV2::updateTrackingAndSmoothingCoefs() {
  cCoefs<float>& c = prepareBank();
  UpdateAutoCalibParams();
  c.calibToggle = m_bCalibToggle;
  SetJkLightCoefs();
  UpdateGainSmoothCoefs();
  const float fiveMs = 0.005f * static_cast<float>(m_nSampleRate);
  m_fXfadeStepDown = static_cast<float>(std::exp(-1.0 / static_cast<double>(fiveMs)));
  m_fXfadeStepUp = 1.0f / m_fXfadeStepDown;
  UpdateInputChannelIndicesCoefs();
}

// The lanes of the room and the input layout, placed around the listener.
void CAmbisonicsV2::updateRoomLanes() {
  loadRoomFromSpatialConfig();
  updateDirectIndices();
  doPositionLimiting();
  AdjustStereoAngleAndDistance();
  ScaleAllDistances();
  ShiftAndRotateRoom();
  updateDirectSourceCoefs();
}

// A full update always counts as a new room: the audio thread makes the lane
// delays jump instead of gliding to them.
void CAmbisonicsV2::markNewRoom() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  updateNonLinearGainCoefs();
  m_bRoomToggle ^= 1;
  c.roomToggle = m_bRoomToggle;
  c.poseToggle = m_bPoseToggle;
  c.sampleRate = static_cast<float>(m_nSampleRate);
  c.distanceOffset = p[kGainLawDistanceOffsetM];
  c.offsetAllLanes = AmbiParamToInt(p[kOffsetAllLanes]);
}

// Lane gains need the final lane distances; the surround norms need the gains.
void CAmbisonicsV2::updateLaneGainsAndWarping() {
  updateTables();
  updateReflectiveSurroundGainsAndNorms();
  updateBilinearConstants();
}

// Copies that only the single-parameter refresh names; a full update must
// leave the bank as a sequence of single refreshes would.
void CAmbisonicsV2::copyPlainParams() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  c.eqCompensationOn = AmbiParamToInt(p[kEqCompensationOn]);
  c.eqCompensationMode = AmbiParamToInt(p[kEqCompensationMode]);
  c.param66Gain = DbToLinear(p[kBankCopy66Db]);
  c.param182 = p[kBankCopy182];
  c.param24 = AmbiParamToInt(p[kBankCopy24]);
  c.param26 = AmbiParamToInt(p[kBankCopy26]);
  c.param69 = AmbiParamToInt(p[kBankCopy69]);
  c.param70 = AmbiParamToInt(p[kBankCopy70]);
  c.param84 = AmbiParamToInt(p[kBankCopy84]);
  c.param93 = AmbiParamToInt(p[kBankCopy93]);
  c.param120 = AmbiParamToInt(p[kBankCopy120]);
  c.param124 = AmbiParamToInt(p[kBankCopy124]);
  c.param144 = AmbiParamToInt(p[kBankCopy144]);
  c.param167 = AmbiParamToInt(p[kBankCopy167]);
  c.param168 = AmbiParamToInt(p[kBankCopy168]);
  c.param194 = AmbiParamToInt(p[kBankCopy194]);
}

void CAmbisonicsV2::updateOffsets() {
  doPositionLimiting();
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  m_fOffsetAngles[0] = c.offsetAngles[0] = p[kListenerYawDeg];
  m_fOffsetAngles[1] = c.offsetAngles[1] = p[kListenerPitchDeg];
  m_fOffsetAngles[2] = c.offsetAngles[2] = p[kListenerRollDeg];

  float q0[4];
  const float a = p[kListenerYawDeg] * kDegToRad, b = p[kListenerPitchDeg] * kDegToRad,
              cc = p[kListenerRollDeg] * kDegToRad;
  Angle2Quaternion(a, b, cc, q0);
  m_OffsetState = {q0[0], q0[1], q0[2], q0[3], m_fListenerOffset[0], m_fListenerOffset[1], m_fListenerOffset[2]};
  if (p[kHeadTrackingOn] != 0.0f) {
    const cHeadTrackingStatesQuat<float>& z = m_ZeroPosition[sensorTypeIndex()];
    CQuaternion q = QuaternionHamilton(QuatOf(z), CQuaternion(q0[0], q0[1], q0[2], q0[3]));
    q.Normalize();
    SetQuat(m_OffsetState, q);
    m_OffsetState.px = m_fListenerOffset[0] + z.px;
    m_OffsetState.py = m_fListenerOffset[1] + z.py;
    m_OffsetState.pz = m_fListenerOffset[2] + z.pz;
  }
  PoseToArray(m_OffsetState, c.calibPose);
}

void CAmbisonicsV2::computeAndSetAllMultiChannelDispersionCoefs() {
  cCoefs<float>& c = prepareBank();
  const double baseDelayMs = m_fParams[kDispersionBaseDelayMs];
  const double baseGain = m_fParams[kDispersionBaseGain];
  const double spread = m_fParams[kDispersionSpread];
  const float psi = m_fParams[kDispersionRotationDeg] * kDegToRad;
  const float cosPsi = std::cos(psi), sinPsi = std::sin(psi);
  for (int k = 0; k < kAmbiDispersionStages; ++k) {
    const double ratio = std::pow(GOLDEN_RATIO, static_cast<double>(k) * spread - 1.0);
    m_DispersionDelayMs[k] = baseDelayMs * ratio;
    const double samples = baseDelayMs * ratio * 0.0010000000474974513 * m_nSampleRate + 0.5;
    // The delay lines hold 8192 samples; longer delays are kept inside them.
    const double bounded = std::isfinite(samples) ? std::clamp(samples, 0.0, kAmbiDispersionLength - 1.0) : 0.0;
    c.dispersionStage[k].stageDelay = static_cast<int>(bounded);
    // A base gain outside [0, 1) (or a spread so large that the ratio rounds
    // the power to 1) would leave the stage without decay.
    const double gain = std::pow(std::clamp(baseGain, 0.0, kAmbiMaxDispersionGain), ratio);
    m_DispersionGain[k] = static_cast<float>(std::isfinite(gain) ? std::min(gain, kAmbiMaxDispersionGain) : 0.0);
    c.dispersionStage[k].stageGain = m_DispersionGain[k];
    c.dispersionStage[k].cosRot = cosPsi;
    c.dispersionStage[k].sinRot = sinPsi;
  }
}

void CAmbisonicsV2::updateBilinearConstants() {
  cCoefs<float>& c = prepareBank();
  const double w = 6.283185307179586 * PinnaWarpHz(m_nSampleRate);
  double K = w / std::tan(0.5 * w / m_nSampleRate);
  // A rate of 0 has no bilinear constant; 0 keeps the pinna sections finite.
  if (!std::isfinite(K) || !std::isfinite(K * K) || std::fabs(K * K) > 3.0e38) K = 0.0;
  c.bilinearK = static_cast<float>(K);
  c.bilinearK2 = static_cast<float>(K * K);
}

void CAmbisonicsV2::updatePhaseInverter() {
  prepareBank().polarity = AmbiParamToInt(m_fParams[kPolarityInverted]) == 1 ? -1.0f : 1.0f;
}

void CAmbisonicsV2::updateNonLinearGainCoefs() {
  prepareBank().airAbsorption = AirAbsorptionDbPerM(m_fParams[kAirAbsorptionDbPerM]);
}

void CAmbisonicsV2::UpdateGainSmoothCoefs() {
  cCoefs<float>& c = prepareBank();
  for (int i = 0; i < 3; ++i) {
    const double seconds = GAIN_SMOOTHING_TIME_SEC[i];
    const float coef = static_cast<float>(SinglePoleIIRTimeToCoef(seconds, m_nSampleRate));
    c.smoothing[i] = {coef, 1.0f - coef};
  }
}

void CAmbisonicsV2::SetJkLightCoefs() {
  cCoefs<float>& c = prepareBank();
  c.lightMode = AmbiParamToInt(m_fParams[kPinnaAllLanes]);
  c.lightModeReserved[0] = 0;
  c.lightModeReserved[1] = 0;
}

void CAmbisonicsV2::UpdateInputChannelIndicesCoefs() {
  cCoefs<float>& c = prepareBank();
  for (int i = 0; i < kAmbiMaxInputs; ++i) c.channelIndex[i] = m_InputIndices.index[i];
}
