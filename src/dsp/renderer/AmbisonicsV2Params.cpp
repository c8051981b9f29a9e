// The parameter vector: setting and reading values, the part of the model each
// index refreshes, presets and the mute and calibration shortcuts.
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include <algorithm>
#include <cmath>

using namespace AmbiParam;

namespace {

bool ValidIndex(int index) { return index >= 0 && index < AMBISONICS_NUM_PARAMS; }

// Computed in double, then narrowed. For example, -6 dB gives 10^-0.3, about 0.501.
float DbToLinear(float dB) { return static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(dB))); }


// The bank field that holds the plain (int) copy of a parameter, or null.
int* IntCopyField(cCoefs<float>& c, int index) {
  switch (index) {
    case kPinnaOn: return &c.pinnaOn;
    case kBankCopy24: return &c.param24;
    case kBankCopy26: return &c.param26;
    case kDispersionOn: return &c.dispersionOn;
    case kRouteRightToThird: return &c.routeRightToThird;
    case kBankCopy69: return &c.param69;
    case kBankCopy70: return &c.param70;
    case kBankCopy84: return &c.param84;
    case kDelaySmoothing: return &c.delaySmoothing;
    case kBankCopy93: return &c.param93;
    case kRotationOn: return &c.rotationOn;
    case kPositionScale: return &c.positionScale;
    case kBankCopy120: return &c.param120;
    case kBankCopy124: return &c.param124;
    case kBankCopy144: return &c.param144;
    case kDownmixBypass: return &c.downmixBypass;
    case kBankCopy167: return &c.param167;
    case kBankCopy168: return &c.param168;
    case kRawPose: return &c.rawPoseMode;
    case kDispersionStages: return &c.dispersionStages;
    case kBankCopy194: return &c.param194;
    case kPinnaAllLanes: return &c.lightMode;
    default: return nullptr;
  }
}

// Any of these indices reruns the whole geometryPass, including the channel gains.
bool IsGeometryParam(int index) {
  switch (index) {
    case kActiveLanes: case kGainLawDistanceOffsetM: case kGeometry6: case kBounceGainDb: case kGeometry14:
    case kGeometry15: case kGeometry59: case kGeometry60: case kGeometry61: case kGeometry62: case kGeometry63:
    case kGeometry64: case kReflectionsOn: case kOffsetAllLanes: case kLaneDistanceScale: case kLaneDistanceOffsetM:
    case kAirAbsorptionDbPerM: case kNearestDirectDistanceM: case kStereoDistanceOffset: case kFrontPairAngleDeg:
    case kGeometry113: case kAllReflectionsGain: case kMuteSurroundL: case kMuteSurroundC: case kMuteSurroundR:
    case kMuteSurroundLs: case kMuteSurroundRs: case kMuteSurroundLfe: case kGainLrDb: case kGainLsRsDb: case kGainCDb:
    case kGainLfeDb: case kSidePairAngleDeg: case kGeometry140: case kMuteLeft: case kMuteRight: case kDirectOn:
    case kMonoLateralDeg: case kGeometry148: case kMonoPolarDeg: case kGeometry150: case kNormaliseEnergy:
    case kScaleDirectDistances: case kRoomYawOffset: case kRoomPitchOffsetDeg: case kRoomRollOffsetDeg:
    case kRoomShiftXM: case kRoomShiftYM: case kRoomShiftZM: case kCenterReflectionTrim: case kLfeReflectionWeight:
    case kMuteSurroundLb: case kMuteSurroundRb: case kGainLbRbDb: case kBackPairAngleDeg:
      return true;
    default:
      return false;
  }
}

bool IsWallFilterParam(int index) {
  switch (index) {
    case kWallFilterFreqHz: case kWallFilterType: case kWallLowShelfFreqHz: case kWallHighShelfGainDb:
    case kWallLowShelfGainDb: case kWallFilter134: case kFeedLowPassOn: case kFeedLowPassFreqHz: case kWallLowShelfOn:
    case kWallHighShelfOn:
      return true;
    default:
      return false;
  }
}

}  // namespace

int CAmbisonicsV2::sensorTypeIndex() const {
  // An out-of-range value picks the nearest valid type; a value that converts to -1 selects type
  // 0.
  return std::clamp(AmbiParamToInt(m_fParams[kSensorType]), 0, kAmbiNumSensorTypes - 1);
}

int CAmbisonicsV2::roomIndex() const { return std::clamp(AmbiParamToInt(m_fParams[kRoom]), 0, kAmbiNumRooms - 1); }

void CAmbisonicsV2::SetParam(int index, float value) {
  // A rejected value leaves both banks untouched, so nothing is switched.
  if (storeParam(index, value)) SwitchCoefs();
}

// Stores and refreshes but never switches banks, so callers can batch several settings and switch
// once.
bool CAmbisonicsV2::storeParam(int index, float value) {
  // Every parameter is a finite number; an infinity or NaN would reach the
  // filters and gains, so the parameter keeps its value.
  if (!ValidIndex(index) || !std::isfinite(value)) return false;
  m_fParams[index] = value;
  updateParam(index);
  return true;
}

float CAmbisonicsV2::GetParam(int index) const { return ValidIndex(index) ? m_fParams[index] : 0.0f; }

void CAmbisonicsV2::flipPoseToggle() {
  // Flips only after the audio thread has acknowledged the previous flip. A second flip before
  // then would restore the old value, and the audio thread would see no change.
  if (m_bPoseToggle == m_States.m_nSeenPoseToggle.load(std::memory_order_acquire)) {
    m_bPoseToggle ^= 1;
    prepareBank().poseToggle = m_bPoseToggle;
  }
}

void CAmbisonicsV2::flipCalibToggle() {
  if (m_bCalibToggle == m_States.m_nSeenCalibToggle.load(std::memory_order_acquire)) {
    m_bCalibToggle ^= 1;
    prepareBank().calibToggle = m_bCalibToggle;
  }
}

// Runs the model steps in a fixed order, then copies distance offset, lane offset and air
// absorption into the prepare bank. A room change passes false to skip updateChannelGainCoefs.
void CAmbisonicsV2::geometryPass(bool withChannelGains) {
  if (withChannelGains) updateChannelGainCoefs();
  doPositionLimiting();
  AdjustStereoAngleAndDistance();
  ScaleAllDistances();
  ShiftAndRotateRoom();
  updateDirectSourceCoefs();
  updateTables();
  updateReflectiveSurroundGainsAndNorms();
  cCoefs<float>& c = prepareBank();
  c.distanceOffset = m_fParams[kGainLawDistanceOffsetM];
  c.offsetAllLanes = AmbiParamToInt(m_fParams[kOffsetAllLanes]);
  c.airAbsorption = AirAbsorptionDbPerM(m_fParams[kAirAbsorptionDbPerM]);
}

void CAmbisonicsV2::readBackDispersion() {
  // The stage is clamped to a valid index; for example, 99 reads the last stage.
  const int stage = std::clamp(AmbiParamToInt(m_fParams[kDispersionReadStage]), 0, kAmbiDispersionStages - 1);
  // Writes the read-back parameters directly, without updateParam, so reading them back triggers
  // no refresh.
  if (AmbiParamToInt(m_fParams[kDispersionReadDesigned]) == 0) {
    m_fParams[kDispersionReadDelayMs] = m_fParams[kDispersionStageDelaysMs + stage];
    m_fParams[kDispersionReadGain] = m_fParams[kDispersionStageGains + stage];
  } else {
    m_fParams[kDispersionReadDelayMs] = static_cast<float>(m_DispersionDelayMs[stage]);
    m_fParams[kDispersionReadGain] = m_DispersionGain[stage];
  }
}

void CAmbisonicsV2::updateParam(int index) {
  // Index 0 is never refreshed.
  if (index < 1 || index >= AMBISONICS_NUM_PARAMS) return;
  const float v = m_fParams[index];

  if (int* field = IntCopyField(prepareBank(), index)) {
    int copy = AmbiParamToInt(v);
    // A count of stages, so kAmbiDispersionStages itself is allowed, unlike the stage index in
    // readBackDispersion.
    if (index == kDispersionStages) copy = std::clamp(copy, 0, kAmbiDispersionStages);
    *field = copy;
    if (index == kPinnaAllLanes) SetJkLightCoefs();
    return;
  }
  if (IsGeometryParam(index)) {
    geometryPass(true);
    return;
  }
  if (IsWallFilterParam(index)) {
    updateWallFilters();
    updateTables();
    return;
  }

  switch (index) {
    // Offsets first, then both toggles, so the audio thread picks up the new offsets as a pose and
    // a calibration change.
    case kListenerYawDeg: case kListenerPitchDeg: case kListenerRollDeg: case kListenerOffsetZM: case kListenerOffsetXM:
    case kListenerOffsetYM:
      updateOffsets();
      flipPoseToggle();
      flipCalibToggle();
      break;
    case kHeadTrackingOn:
      prepareBank().headTrackingMode = AmbiParamToInt(v);
      flipPoseToggle();
      updateOffsets();
      break;
    case kGain:
      prepareBank().outputGainTarget = OutputGainLinear(v);
      break;
    case kSpeakerShelfFreqHz: case kSpeakerShelfOn: case kSpeakerHighPassFreqHz: case kSpeakerHighPassOn:
    case kSpeakerShelfGainDb: case kSpeakerShelfQ:
      updateSpeakerEQFilters();
      break;
    case kSensorType: {
      const int type = sensorTypeIndex();
      prepareBank().sensorType = type;
      // A record holding only the zero pose of the new type from data[1] on, plus data[8] = 1,
      // applied without smoothing.
      HeadTrackingData_t record{};
      PoseToArray(m_ZeroPosition[type], &record.data[1]);
      record.data[8] = 1.0f;
      applyCalibrationData(&record, false);
      break;
    }
    case kHeadCircumferenceCm: case kHeadShadowAlpha: case kHeadShadowMinAngleDeg: case kInterauralArcCm:
    case kEarTiltDeg:
      updatePhysicalParams();
      break;
    case kDispersionReadDesigned: case kDispersionReadStage:
      prepareBank().dispersionReadBack = AmbiParamToInt(m_fParams[kDispersionReadDesigned]);
      readBackDispersion();
      break;
    case kDispersionRotationDeg: case kDispersionBaseDelayMs: case kDispersionBaseGain: case kDispersionSpread:
      computeAndSetAllMultiChannelDispersionCoefs();
      break;
    case kBankCopy66Db:
      prepareBank().param66Gain = DbToLinear(v);
      break;
    case kCalibSmooth:
      applyCalibrationData(nullptr, true);
      break;
    case kEqCompensationOn:
      prepareBank().eqCompensationOn = AmbiParamToInt(v);
      updateEQCompensationCoefs();
      break;
    case kEqCompensationMode:
      prepareBank().eqCompensationMode = AmbiParamToInt(v);
      updateEQCompensationCoefs();
      break;
    // The room toggle always flips here, with no wait for the audio thread as in flipPoseToggle.
    case kRoom: {
      loadRoomFromSpatialConfig();
      updateDirectIndices();
      geometryPass(false);
      m_bRoomToggle ^= 1;
      prepareBank().roomToggle = m_bRoomToggle;
      break;
    }
    case kPinnaAmount:
      prepareBank().pinnaAmount = PinnaAmount(v);
      updateEQCompensationCoefs();
      break;
    case kMaxDelaySlew:
      // Scaled by 0.001 times the sample rate; for example, 2 at 48000 Hz gives a step of 96
      // samples.
      prepareBank().maxDelayStep = v * 0.001f * static_cast<float>(m_nSampleRate);
      break;
    case kResetZeroPoses:
      initZeroPosition();
      updateCalibCoefs();
      setCalibParamToZeroPosition();
      updateOffsets();
      // Recorded calibration no longer matches the reset zero poses.
      m_bCalibrationValid = 0;
      break;
    case kTransitionTimeS:
      prepareBank().transitionTime = v;
      break;
    case kBankCopy182:
      prepareBank().param182 = v;
      break;
    case kPolarityInverted:
      updatePhaseInverter();
      break;
    case kTransitionMaxStepDeg:
      prepareBank().transitionAngle = v * kDegToRad;
      break;
    case kUpdateIntervalMs:
      // For example, 10 at 48000 Hz gives an interval of 480 samples.
      prepareBank().updateInterval = AmbiParamToInt(v * 0.001f * static_cast<float>(m_nSampleRate));
      break;
    case kAutoCalibOn:
      flipCalibToggle();
      UpdateAutoCalibParams();
      break;
    case kAutoCalibMaxRateDegPerS:
      UpdateAutoCalibParams();
      break;
    case kBypassGainDb:
      prepareBank().bypassGain = BypassGainLinear(v);
      break;
    default:
      break;
  }
}

void CAmbisonicsV2::SetPresetIndex(int preset) {
  if (loadPreset(preset)) SwitchCoefs();
}

void CAmbisonicsV2::SetPresetIndexKeeping(int preset, const int* kept, int count) {
  // A null list keeps nothing, and the count is clamped to the parameter count, which is the size
  // of values.
  const int n = kept ? std::clamp(count, 0, AMBISONICS_NUM_PARAMS) : 0;
  float values[AMBISONICS_NUM_PARAMS];
  // Read before the preset overwrites them. An invalid index reads 0, which storeParam later
  // rejects. With duplicate indices, the later one wins.
  for (int i = 0; i < n; ++i) values[i] = GetParam(kept[i]);
  bool changed = loadPreset(preset);
  // The kept values go back one by one, each with its own refresh, so that
  // the prepare bank ends as a sequence of single settings would leave it;
  // the audio thread only ever sees the finished bank.
  for (int i = 0; i < n; ++i) changed = storeParam(kept[i], values[i]) || changed;
  if (changed) SwitchCoefs();
}

bool CAmbisonicsV2::loadPreset(int preset) {
  // An out-of-range preset changes nothing and returns false.
  if (preset < 0 || preset >= AMBISONICS_NUM_PRESETS) return false;
  // These four survive every preset load.
  constexpr int kKept[4] = {kSensorType, kMuteLeft, kMuteRight, kBankCopy144};
  float kept[4];
  for (int i = 0; i < 4; ++i) kept[i] = m_fParams[kKept[i]];
  m_nPresetIndex = preset;
  for (int k = 0; k < AMBISONICS_NUM_PARAMS; ++k) {
    m_fParams[k] = static_cast<float>(AmbisonicsV2InternalPresets[preset][k]);
  }
  // Restored as whole numbers, so 2.7 becomes 2; a non-finite value becomes 0.
  for (int i = 0; i < 4; ++i) m_fParams[kKept[i]] = std::isfinite(kept[i]) ? std::trunc(kept[i]) : 0.0f;
  updateAlg();
  return true;
}

void CAmbisonicsV2::InputChannelMute(int channel, int mute) {
  // Channel 0 maps to kMuteLeft and channel 1 to kMuteLeft + 1. The value skips storeParam's
  // finite check.
  if (channel < 0 || channel >= 2) return;
  const int index = kMuteLeft + channel;
  m_fParams[index] = static_cast<float>(mute);
  updateParam(index);
  SwitchCoefs();
}

void CAmbisonicsV2::SurroundInputChannelMute(int channel, int mute) {
  // Only rejects channels above the input count. A channel that matches no role index falls
  // through to the selected < 0 return.
  if (channel >= m_nNumInChans) return;
  const int* idx = m_InputIndices.index;
  int selected = -1;
  // One or two inputs use the left and right mutes; more inputs use the eight surround mutes, and
  // the first matching role wins.
  if (m_nNumInChans <= 2) {
    if (channel == idx[kRoleL]) {
      selected = kMuteLeft;
    } else if (channel == idx[kRoleR]) {
      selected = kMuteRight;
    }
  } else {
    constexpr int kRoles[8] = {kRoleL, kRoleC, kRoleR, kRoleLs, kRoleRs, kRoleLFE, kRoleLb, kRoleRb};
    constexpr int kMuteParams[8] = {kMuteSurroundL,  kMuteSurroundC,   kMuteSurroundR,  kMuteSurroundLs,
                                    kMuteSurroundRs, kMuteSurroundLfe, kMuteSurroundLb, kMuteSurroundRb};
    for (int i = 0; i < 8 && selected < 0; ++i) {
      if (channel == idx[kRoles[i]]) selected = kMuteParams[i];
    }
  }
  if (selected < 0) return;
  m_fParams[selected] = static_cast<float>(mute);
  updateParam(selected);
  SwitchCoefs();
}

void CAmbisonicsV2::SetAutoCalibrationOnOff(bool on) {
  m_fParams[kAutoCalibOn] = on ? 1.0f : 0.0f;
  updateParam(kAutoCalibOn);
  SwitchCoefs();
  SwitchCoefs();
}

void CAmbisonicsV2::SetRoomChangeFlag(bool flag) {
  // Sets the toggle to the given value rather than flipping it, then publishes it at once.
  m_bRoomToggle = flag ? 1 : 0;
  prepareBank().roomToggle = m_bRoomToggle;
  SwitchCoefs();
}

void CAmbisonicsV2::UpdateAutoCalibParams() {
  // Zero while auto-calibration is off. For example, 90 deg/s gives about 1.571 rad/s.
  prepareBank().autoCalibRate =
      m_fParams[kAutoCalibOn] != 0.0f ? m_fParams[kAutoCalibMaxRateDegPerS] * kDegToRad : 0.0f;
}

void CAmbisonicsV2::CalibrateSensor() {
  // The stored 0, versus 1 in CalibrateSensorSmooth, is the only difference between the two calls;
  // both reach applyCalibrationData(nullptr, true) through updateParam.
  m_fParams[kCalibSmooth] = 0.0f;
  updateParam(kCalibSmooth);
  SwitchCoefs();
}

void CAmbisonicsV2::CalibrateSensorSmooth() {
  m_fParams[kCalibSmooth] = 1.0f;
  updateParam(kCalibSmooth);
  SwitchCoefs();
}
