// The parameter vector: setting and reading values, the part of the model each
// index refreshes, presets and the mute and calibration shortcuts.
#include "AmbisonicsV2.h"

#include <algorithm>
#include <cmath>

namespace {

bool ValidIndex(int index) { return index >= 0 && index < AMBISONICS_NUM_PARAMS; }

float DbToLinear(float dB) { return static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(dB))); }


// The bank field that holds the plain (int) copy of a parameter, or null.
int* IntCopyField(cCoefs<float>& c, int index) {
  switch (index) {
    case 18: return &c.pinnaOn;
    case 24: return &c.param24;
    case 26: return &c.param26;
    case 27: return &c.dispersionOn;
    case 65: return &c.routeRightToThird;
    case 69: return &c.param69;
    case 70: return &c.param70;
    case 84: return &c.param84;
    case 85: return &c.delaySmoothing;
    case 93: return &c.param93;
    case 95: return &c.rotationOn;
    case 96: return &c.positionScale;
    case 120: return &c.param120;
    case 124: return &c.param124;
    case 144: return &c.param144;
    case 155: return &c.downmixBypass;
    case 167: return &c.param167;
    case 168: return &c.param168;
    case 173: return &c.rawPoseMode;
    case 175: return &c.dispersionStages;
    case 194: return &c.param194;
    case 243: return &c.lightMode;
    default: return nullptr;
  }
}

bool IsGeometryParam(int index) {
  switch (index) {
    case 4: case 5: case 6: case 13: case 14: case 15:
    case 59: case 60: case 61: case 62: case 63: case 64:
    case 67: case 98: case 99: case 100: case 103:
    case 110: case 111: case 112: case 113: case 125:
    case 128: case 129: case 130: case 131: case 132: case 133:
    case 135: case 136: case 137: case 138: case 139: case 140: case 141: case 142:
    case 146: case 147: case 148: case 149: case 150: case 151: case 152:
    case 157: case 158: case 159: case 160: case 161: case 162:
    case 191: case 192: case 230: case 231: case 234: case 235:
      return true;
    default:
      return false;
  }
}

bool IsWallFilterParam(int index) {
  switch (index) {
    case 7: case 87: case 121: case 122: case 123: case 134: case 176: case 177: case 204: case 205:
      return true;
    default:
      return false;
  }
}

}  // namespace

int CAmbisonicsV2::sensorTypeIndex() const {
  return std::clamp(AmbiParamToInt(m_fParams[9]), 0, kAmbiNumSensorTypes - 1);
}

int CAmbisonicsV2::roomIndex() const { return std::clamp(AmbiParamToInt(m_fParams[92]), 0, kAmbiNumRooms - 1); }

void CAmbisonicsV2::SetParam(int index, float value) {
  // Every parameter is a finite number; an infinity or NaN would reach the
  // filters and gains, so the parameter keeps its value.
  if (!ValidIndex(index) || !std::isfinite(value)) return;
  m_fParams[index] = value;
  updateParam(index);
  SwitchCoefs();
}

float CAmbisonicsV2::GetParam(int index) const { return ValidIndex(index) ? m_fParams[index] : 0.0f; }

void CAmbisonicsV2::flipPoseToggle() {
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
  c.distanceOffset = m_fParams[5];
  c.offsetAllLanes = AmbiParamToInt(m_fParams[98]);
  c.airAbsorption = m_fParams[103];
}

void CAmbisonicsV2::readBackDispersion() {
  const int stage = std::clamp(AmbiParamToInt(m_fParams[29]), 0, kAmbiDispersionStages - 1);
  if (AmbiParamToInt(m_fParams[28]) == 0) {
    m_fParams[33] = m_fParams[34 + stage];
    m_fParams[30] = m_fParams[39 + stage];
  } else {
    m_fParams[33] = static_cast<float>(m_DispersionDelayMs[stage]);
    m_fParams[30] = m_DispersionGain[stage];
  }
}

void CAmbisonicsV2::updateParam(int index) {
  if (index < 1 || index >= AMBISONICS_NUM_PARAMS) return;
  const float v = m_fParams[index];

  if (int* field = IntCopyField(prepareBank(), index)) {
    int copy = AmbiParamToInt(v);
    if (index == 175) copy = std::clamp(copy, 0, kAmbiDispersionStages);
    *field = copy;
    if (index == 243) SetJkLightCoefs();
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
    case 1: case 21: case 78: case 79: case 81: case 83:
      updateOffsets();
      flipPoseToggle();
      flipCalibToggle();
      break;
    case 2:
      prepareBank().headTrackingMode = AmbiParamToInt(v);
      flipPoseToggle();
      updateOffsets();
      break;
    case 3:
      prepareBank().outputGainTarget = OutputGainLinear(v);
      break;
    case 8: case 23: case 187: case 188: case 189: case 190:
      updateSpeakerEQFilters();
      break;
    case 9: {
      const int type = sensorTypeIndex();
      prepareBank().sensorType = type;
      HeadTrackingData_t record{};
      PoseToArray(m_ZeroPosition[type], &record.data[1]);
      record.data[8] = 1.0f;
      SetOrComputeCalibrationData(&record, false);
      break;
    }
    case 10: case 11: case 12: case 68: case 101:
      updatePhysicalParams();
      break;
    case 28: case 29:
      prepareBank().dispersionReadBack = AmbiParamToInt(m_fParams[28]);
      readBackDispersion();
      break;
    case 32: case 169: case 170: case 171:
      computeAndSetAllMultiChannelDispersionCoefs();
      break;
    case 66:
      prepareBank().param66Gain = DbToLinear(v);
      break;
    case 88:
      SetOrComputeCalibrationData(nullptr, true);
      break;
    case 89:
      prepareBank().eqCompensationOn = AmbiParamToInt(v);
      updateEQCompensationCoefs();
      break;
    case 91:
      prepareBank().eqCompensationMode = AmbiParamToInt(v);
      updateEQCompensationCoefs();
      break;
    case 92: {
      loadRoomFromSpatialConfig();
      updateDirectIndices();
      geometryPass(false);
      m_bRoomToggle ^= 1;
      prepareBank().roomToggle = m_bRoomToggle;
      break;
    }
    case 94:
      prepareBank().pinnaAmount = PinnaAmount(v);
      updateEQCompensationCoefs();
      break;
    case 102:
      prepareBank().maxDelayStep = v * 0.001f * static_cast<float>(m_nSampleRate);
      break;
    case 153:
      initZeroPosition();
      updateCalibCoefs();
      setCalibParamToZeroPosition();
      updateOffsets();
      m_bCalibrationValid = 0;
      break;
    case 156:
      prepareBank().transitionTime = v;
      break;
    case 182:
      prepareBank().param182 = v;
      break;
    case 172:
      updatePhaseInverter();
      break;
    case 195:
      prepareBank().transitionAngle = v * kDegToRad;
      break;
    case 198:
      prepareBank().updateInterval = AmbiParamToInt(v * 0.001f * static_cast<float>(m_nSampleRate));
      break;
    case 239:
      flipCalibToggle();
      UpdateAutoCalibParams();
      break;
    case 240:
      UpdateAutoCalibParams();
      break;
    case 245:
      prepareBank().bypassGain = DbToLinear(v);
      break;
    default:
      break;
  }
}

void CAmbisonicsV2::SetPresetIndex(int preset) {
  if (preset < 0 || preset >= AMBISONICS_NUM_PRESETS) return;
  constexpr int kKept[4] = {9, 141, 142, 144};
  float kept[4];
  for (int i = 0; i < 4; ++i) kept[i] = m_fParams[kKept[i]];
  m_nPresetIndex = preset;
  for (int k = 0; k < AMBISONICS_NUM_PARAMS; ++k) {
    m_fParams[k] = static_cast<float>(AmbisonicsV2InternalPresets[preset][k]);
  }
  for (int i = 0; i < 4; ++i) m_fParams[kKept[i]] = std::isfinite(kept[i]) ? std::trunc(kept[i]) : 0.0f;
  updateAlg();
  SwitchCoefs();
}

void CAmbisonicsV2::InputChannelMute(int channel, int mute) {
  if (channel < 0 || channel >= 2) return;
  const int index = 141 + channel;
  m_fParams[index] = static_cast<float>(mute);
  updateParam(index);
  SwitchCoefs();
}

void CAmbisonicsV2::SurroundInputChannelMute(int channel, int mute) {
  if (channel >= m_nNumInChans) return;
  const int* idx = m_InputIndices.index;
  int selected = -1;
  if (m_nNumInChans <= 2) {
    if (channel == idx[kRoleL]) {
      selected = 141;
    } else if (channel == idx[kRoleR]) {
      selected = 142;
    }
  } else {
    constexpr int kRoles[8] = {kRoleL, kRoleC, kRoleR, kRoleLs, kRoleRs, kRoleLFE, kRoleLb, kRoleRb};
    constexpr int kMuteParams[8] = {128, 129, 130, 131, 132, 133, 230, 231};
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
  m_fParams[239] = on ? 1.0f : 0.0f;
  updateParam(239);
  SwitchCoefs();
  SwitchCoefs();
}

void CAmbisonicsV2::SetRoomChangeFlag(bool flag) {
  m_bRoomToggle = flag ? 1 : 0;
  prepareBank().roomToggle = m_bRoomToggle;
  SwitchCoefs();
}

void CAmbisonicsV2::UpdateAutoCalibParams() {
  prepareBank().autoCalibRate = m_fParams[239] != 0.0f ? m_fParams[240] * kDegToRad : 0.0f;
}

void CAmbisonicsV2::CalibrateSensor() {
  m_fParams[88] = 0.0f;
  updateParam(88);
  SwitchCoefs();
}

void CAmbisonicsV2::CalibrateSensorSmooth() {
  m_fParams[88] = 1.0f;
  updateParam(88);
  SwitchCoefs();
}
