// Fixed filters, head model and input gains of the coefficient bank (control
// thread; everything is written into the prepare bank).
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include "RendererTables.h"

#include <algorithm>
#include <cmath>

using namespace AmbiParam;

namespace {

constexpr float kSpeedOfSound = 343.0f;
// The head radius is kept between 1 cm and 1 m and non-finite settings fall
// back to neutral values, so the head model is finite for any parameters.
constexpr float kMinHeadRadiusM = 0.01f;
constexpr float kMaxHeadRadiusM = 1.0f;
constexpr double kPi = 3.141592653589793;

float FiniteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

float DbToLinear(float dB) { return static_cast<float>(std::pow(10.0, static_cast<double>(dB) / 20.0)); }

// A channel-group gain held in the output gain's range.
float ChannelGainLinear(float dB) {
  return DbToLinear(static_cast<float>(
      std::clamp(static_cast<double>(dB), kAmbiMinOutputGainDb, kAmbiMaxOutputGainDb)));
}

int RateIndex(int fs) {
  switch (fs) {
    case 48000: return 1;
    case 88200: return 2;
    case 96000: return 3;
    case 176400: return 4;
    case 192000: return 5;
    default: return 0;  // 44100 and every rate without a set of its own
  }
}

bool ValidChannel(int index) { return index >= 0 && index < kAmbiMaxInputs; }

}  // namespace

void CAmbisonicsV2::updateWallFilters() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  const int fs = m_nSampleRate;
  const int type = AmbiParamToInt(p[kWallFilterType]);
  c.wallFilterType = type;
  const double f = p[kWallFilterFreqHz];
  switch (type) {
    case 0: {
      // Each further reflection order sees a lower corner (steps of 0.2 taken
      // in single precision).
      const double f1 = 0.7999999970197678 * f;
      const double f2 = 0.5999999940395355 * f;
      updateButterworthFirstOrder(&c.wallFirstOrder[0], f, fs, true);
      updateButterworthFirstOrder(&c.wallFirstOrder[1], f1, fs, true);
      updateButterworthFirstOrder(&c.wallFirstOrder[2], f2, fs, true);
      break;
    }
    case 1:
      updateButterworth(false, &m_bqWall, &c.wallBiquad, f, fs, true);
      break;
    case 2:
    case 3:
      updateShelvesSecondOrder(&m_bqWall, &c.wallBiquad, p[kWallLowShelfFreqHz],
                               WallShelfGainDb(p[kWallLowShelfGainDb]), f, WallShelfGainDb(p[kWallHighShelfGainDb]),
                               fs, p[kWallLowShelfOn] != 0.0f, p[kWallHighShelfOn] != 0.0f);
      break;
    default:
      break;
  }
  updateButterworth(false, &m_bqFeedLowPass, &c.feedLowPass, p[kFeedLowPassFreqHz], fs, p[kFeedLowPassOn] != 0.0f);
}

void CAmbisonicsV2::updateSpeakerEQFilters() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  updateEMOShelf(true, &m_bqSpeakerShelf, &c.speakerShelf, p[kSpeakerShelfFreqHz], p[kSpeakerShelfGainDb],
                 p[kSpeakerShelfQ], m_nSampleRate, p[kSpeakerShelfOn] != 0.0f);
  updateButterworth(true, &m_bqSpeakerHighPass, &c.speakerHighPass, p[kSpeakerHighPassFreqHz], m_nSampleRate,
                    p[kSpeakerHighPassOn] != 0.0f);
}

// Every listed rate has a set fitted at that rate (see the table's
// generator); every other rate takes the 44.1 kHz set as it stands.
int CAmbisonicsV2::EQCompensationSetIndex(int fs) { return RateIndex(fs); }

void CAmbisonicsV2::updateEQCompensationCoefs() {
  cCoefs<float>& c = prepareBank();
  const int fs = m_nSampleRate;
  const int mode = AmbiParamToInt(m_fParams[kEqCompensationMode]);
  for (auto& section : c.eqCompensation) section = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  if (mode == 1) {
    const int set = EQCompensationSetIndex(fs);
    const float (*sections)[5] = m_OptimizedEQCompensationCoefs[set];
    for (int j = 0; j < kEqCompensationSections; ++j) {
      const float* r = sections[j];
      const double gain = j == 0 ? static_cast<double>(m_OptimizedEQCompenstionGain[set]) : 1.0;
      updateBiquadAnalogGainsDynamicWarp(&c.eqCompensation[j], r[3], r[4], r[0], r[1], r[2], gain, fs, true);
    }
  } else if (mode == 2) {
    for (int j = 0; j < 2; ++j) {
      const float* r = EQPresenceCoefs[2 + j];
      updateBiquadFromSFilter(&c.eqCompensation[j], r[3], r[4], r[0], r[1], r[2], fs, 5000.0f, true);
    }
    updateShelvesSecondOrder(&m_bqScratch, &c.eqCompensation[2], 20.0, -2.5, 6000.0, 0.699999988079071, fs, true,
                             true);
  }
}

void CAmbisonicsV2::updateLfeLowPass() {
  updateButterworth(false, &m_bqLfeLowPass, &prepareBank().lfeLowPass, 150.0, m_nSampleRate, true);
}

void CAmbisonicsV2::updatePhysicalParams() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  // Head radius from the circumference (cm); a zero, negative or absurd size
  // would make the ear angle and corner rate infinite.
  float r = (p[kHeadCircumferenceCm] * 0.01f) / 6.2831855f;
  if (!(r >= kMinHeadRadiusM)) r = kMinHeadRadiusM;
  if (r > kMaxHeadRadiusM) r = kMaxHeadRadiusM;
  const float tau = r / kSpeedOfSound;
  // Half the angle between the ears from the interaural arc (cm).
  double theta = (static_cast<double>(p[kInterauralArcCm]) * 0.01) / (2.0 * static_cast<double>(r));
  if (!std::isfinite(theta)) theta = kPi / 2.0;
  const float tilt = FiniteOr(p[kEarTiltDeg], 0.0f) * kDegToRad;
  // The shadow's angle scale: 180 / (angle of least shadow); below 1 degree the
  // cosine would turn over arbitrarily often.
  float minShadowAngle = FiniteOr(p[kHeadShadowMinAngleDeg], 180.0f);
  if (std::fabs(minShadowAngle) < 1.0f) minShadowAngle = 1.0f;

  c.headDelay = tau;
  c.headCornerRate = kSpeedOfSound / r;
  c.shadowAlphaHalf =
      0.5f * std::clamp(FiniteOr(p[kHeadShadowAlpha], 0.0f), kAmbiMinShadowAlpha, kAmbiMaxShadowAlpha);
  c.shadowAngleScale = 180.0f / minShadowAngle;
  c.headRadius = r;
  c.earAngle = static_cast<float>(theta);
  c.earTilt = tilt;
  c.shadowZeroDelay = ShadowZeroDelayScale(FiniteOr(p[kShadowZeroDelayScale], 1.0f)) * r / kSpeedOfSound;

  const int fs = m_nSampleRate > 0 ? m_nSampleRate : 48000;
  const double halfW = 3.141592653589793 * PinnaWarpHz(fs);
  const double Tw = std::tan(halfW / fs) / halfW;
  const double norm = Tw + static_cast<double>(tau);
  const bool usable = std::isfinite(Tw) && norm != 0.0;
  c.shadowB0Norm = usable ? static_cast<float>(norm / norm) : 1.0f;
  c.shadowPole = usable ? static_cast<float>((Tw - static_cast<double>(tau)) / norm) : 0.0f;
  c.warpedPeriod = usable ? static_cast<float>(Tw) : static_cast<float>(tau);
  c.shadowNorm = usable ? static_cast<float>(norm) : 2.0f * tau;

  const float th = static_cast<float>(theta);
  const float sinT = std::sin(th), cosT = std::cos(th);
  const float sinP = std::sin(tilt), cosP = std::cos(tilt);
  m_LeftEar[0] = r * std::sin(-th);
  m_LeftEar[1] = r * cosT * cosP;
  m_LeftEar[2] = r * cosT * sinP;
  m_RightEar[0] = r * sinT;
  m_RightEar[1] = r * cosT * cosP;
  m_RightEar[2] = r * cosT * sinP;
  for (int i = 0; i < 3; ++i) {
    c.leftEar[i] = m_LeftEar[i];
    c.rightEar[i] = m_RightEar[i];
  }
}

void CAmbisonicsV2::updateChannelGainCoefs() {
  cCoefs<float>& c = prepareBank();
  const float* p = m_fParams;
  const int n = m_nNumInChans;
  if (n <= 2) {
    const float g = ChannelGainLinear(p[kGainLrDb]);
    m_ChannelGain[0] = p[kMuteLeft] != 0.0f ? 0.0f : g;
    m_ChannelGain[1] = n < 2 ? 0.0f : (p[kMuteRight] != 0.0f ? 0.0f : g);
    c.channelGain[0] = m_ChannelGain[0];
    c.channelGain[1] = m_ChannelGain[1];
    return;
  }
  struct Role {
    int role;
    int gainParam;
    int muteParam;
  };
  static constexpr Role kRoles[8] = {{kRoleL, kGainLrDb, kMuteSurroundL},     {kRoleR, kGainLrDb, kMuteSurroundR},
                                     {kRoleLs, kGainLsRsDb, kMuteSurroundLs}, {kRoleRs, kGainLsRsDb, kMuteSurroundRs},
                                     {kRoleC, kGainCDb, kMuteSurroundC},      {kRoleLFE, kGainLfeDb, kMuteSurroundLfe},
                                     {kRoleLb, kGainLbRbDb, kMuteSurroundLb}, {kRoleRb, kGainLbRbDb, kMuteSurroundRb}};
  for (const Role& role : kRoles) {
    const int index = m_InputIndices.index[role.role];
    // The indices come from outside; one beyond the eight channels has no gain slot.
    if (!ValidChannel(index)) continue;
    m_ChannelGain[index] = p[role.muteParam] != 0.0f ? 0.0f : ChannelGainLinear(p[role.gainParam]);
  }
  for (int i = 0; i < kAmbiMaxInputs; ++i) c.channelGain[i] = m_ChannelGain[i];
}

void CAmbisonicsV2::updateReflectiveSurroundGainsAndNorms() {
  cCoefs<float>& c = prepareBank();
  for (float& norm : c.channelNorm) norm = 1.0f;
  const int n = m_nNumInChans;
  if (n < 3) return;
  const float* gains = m_pLaneGains + m_nPrepareBank.load(std::memory_order_acquire) * kAmbiNumLanes;
  double S = 0.0;
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    if (c.laneType[k] > 0) S += static_cast<double>(gains[k]) * static_cast<double>(gains[k]);
  }
  c.centreTrim = static_cast<float>((static_cast<double>(m_fParams[kCenterReflectionTrim]) / 100.0) * 0.707);
  c.lfeTrim = m_fParams[kLfeReflectionWeight];

  // Keeps a channel's energy when its share of the reflections is trimmed.
  auto norm = [&](int role, float trim) -> void {
    const int index = m_InputIndices.index[role];
    if (!ValidChannel(index)) return;
    const double w = gains[m_nDirectLane[index]];
    const double t = trim;
    const double num = 0.5 * S + w * w;
    const double den = S * t * t + w * w;
    const double ratio = num / den;
    c.channelNorm[index] = den > 0.0 && std::isfinite(ratio) ? static_cast<float>(std::sqrt(ratio)) : 1.0f;
  };
  if (n == 6 || n == 8) norm(kRoleLFE, c.lfeTrim);
  if (n >= 5) norm(kRoleC, c.centreTrim);
}
