// Setters of CMyFX that act on the chain as a whole: system type, bypass of the
// whole chain, mute, balance, input and output trim, system volume, the range
// factors of the user-facing effect amounts, and the DSP compatibility mode.
#include <cmath>

#include "MyFX.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::InRange;
using kelto::chain::IsFinite;
using kelto::chain::IsZeroOrOne;
using kelto::chain::ToInt32;

namespace {

using kelto::params::ParamRange;
using kelto::params::RangeOf;

constexpr ParamRange kBalance = RangeOf(QAAP_BALANCE);
constexpr ParamRange kInputTrim = RangeOf(QAAP_TRIM_INPUT);
constexpr ParamRange kOutputTrim = RangeOf(QAAP_IVOLUME_TRIM_OUTPUT);
static_assert(RangeOf(QAAP_IVOLUME_RANGE_FACTOR).max == CMyFX::kMaxRangeFactor);

// Single-precision 10^(dB/20), as the gains of the chain have always been formed.
float DbToGainF(double dB) { return std::pow(10.0f, static_cast<float>(dB) / 20.0f); }

// A range factor of 0 would make the scaled amounts vanish and their getters
// divide by zero.
double EffectiveRangeFactor(double f) { return f == 0.0 ? 1.0 : f; }

// A range factor stretches or narrows a control's range; 0 means the nominal
// 1. Negative factors would invert a gain or an effect and large ones multiply
// +20 dB into far more, so only the factor's catalogue range is taken.
bool AcceptableRangeFactor(double f, const ParamRange& range) { return InRange(f, range.min, range.max); }

}  // namespace

float CMyFX::OutputTrimsGlobalGain() const {
  if (m_CompatibilityMode == 1) return 1.0f;
  return static_cast<float>(m_OutputTrim) * static_cast<float>(m_Unmuted);
}

// ---- system type ------------------------------------------------------------------------

bool CMyFX::SetSystemType(double value) {
  if (!IsZeroOrOne(value)) return false;
  m_Quor3D.SetProcess(value == 0.0 ? CQuor3DSt::kModeNormal : CQuor3DSt::kModeHeadphones);
  m_Quor3D.SwitchCoefs();
  return true;
}

bool CMyFX::GetSystemType(double* value) {
  if (value == nullptr) return false;
  *value = m_Quor3D.GetMode() == CQuor3DSt::kModeHeadphones ? 1.0 : 0.0;
  return true;
}

// ---- bypass of the whole chain ----------------------------------------------------------

bool CMyFX::SetByPassAll(double value) {
  if (!IsZeroOrOne(value)) return false;
  MYFX_TRACE(2, "BypassAll = %g", value);
  if (value == 1.0) {
    if (m_JustInitialized != 0) {
      // Right after initialisation the processing paths ramp the gain up from the floor.
      m_ByPassAllTarget = 1.0f;
      m_ByPassAllGain = 1e-6f;
      m_ByPassAll = 1;
    } else {
      m_ByPassAllGain = 1.0f;
      m_ByPassAllTarget = 1.0f;
    }
    return true;
  }
  if (m_ByPassAllGain > 1e-6f || m_ByPassAll != 0) {
    m_ByPassAllGain = 1e-6f;
    m_ByPassAllTarget = 1e-6f;
  }
  return true;
}

bool CMyFX::GetByPassAll(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_ByPassAll);
  return true;
}

// ---- mute, balance, trims ---------------------------------------------------------------

bool CMyFX::SetMute(double value) {
  MYFX_TRACE(2, "Mute = %d", static_cast<int>(ToInt32(value)));
  if (!IsZeroOrOne(value)) return false;
  m_Unmuted = value == 1.0 ? 0 : 1;
  PublishHeadphoneLevel();
  SetBalance(m_Balance, 1);
  m_MultiTrim.SetGlobalGain(OutputTrimsGlobalGain());
  m_MultiTrim.SwitchCoefs();
  return true;
}

bool CMyFX::GetMute(double* value) {
  if (value == nullptr) return false;
  *value = m_Unmuted == 0 ? 1.0 : 0.0;
  return true;
}

bool CMyFX::SetBalance(double value, signed char apply) {
  if (!InRange(value, kBalance.min, kBalance.max)) return false;
  // cdAttainFactor: 50 dB per decade of the balance value.
  constexpr double cdAttainFactor = 50.0;
  double left = 1.0;
  double right = 1.0;
  if (value > 0.0) {
    left = value < 100.0 ? std::pow(10.0, -value / cdAttainFactor) : 0.0;
  } else if (value < 0.0) {
    right = value > -100.0 ? std::pow(10.0, value / cdAttainFactor) : 0.0;
  }
  MYFX_TRACE(2, "Balance: L=%g, R=%g", left, right);
  const double scale = m_OutputTrim * static_cast<double>(static_cast<float>(m_Unmuted));
  left *= scale;
  right *= scale;
  if (OwnCoefs* c = apply != 0 ? PrepareOwnCoefs() : CurrentOwnCoefs(); c != nullptr) {
    c->balanceLeft = left;
    c->balanceRight = right;
  }
  m_Balance = value;
  if (apply != 0) SwitchCoefs();
  return true;
}

bool CMyFX::GetBalance(double* value) {
  if (value == nullptr) return false;
  *value = m_Balance;
  return true;
}

bool CMyFX::SetInputGain(double dB) {
  if (!InRange(dB, kInputTrim.min, kInputTrim.max)) return false;
  // Half the trim gain: the processing paths give the 6 dB headroom back later.
  const double factor = 0.5 * static_cast<double>(DbToGainF(dB));
  MYFX_TRACE(2, "InputTrim:=%g, InputFactor=%g", dB, factor);
  if (OwnCoefs* c = PrepareOwnCoefs(); c != nullptr) c->inputFactor = factor;
  SwitchCoefs();
  return true;
}

bool CMyFX::GetInputGain(double* dB) {
  if (dB == nullptr) return false;
  const OwnCoefs* c = CurrentOwnCoefs();
  const double factor = c != nullptr ? c->inputFactor : 0.5;
  *dB = factor > 0.0 ? 20.0 * std::log10(2.0 * factor) : -200.0;
  return true;
}

bool CMyFX::SetTrimOutput(double dB) {
  if (!InRange(dB, kOutputTrim.min, kOutputTrim.max)) return false;
  m_OutputTrim = static_cast<double>(DbToGainF(dB));
  PublishHeadphoneLevel();
  SetBalance(m_Balance, 1);
  m_MultiTrim.SetGlobalGain(OutputTrimsGlobalGain());
  m_MultiTrim.SwitchCoefs();
  return true;
}

// A new trim or mute taken at the next block would step the output before a
// preset hold's fade-out; the hold's end publishes it once the output is down.
void CMyFX::PublishHeadphoneLevel() {
  if (m_Hold.load(std::memory_order_acquire) != 0) return;
  m_HeadphoneLevel.store(m_Unmuted.load() == 1 ? m_OutputTrim.load() : 0.0, std::memory_order_relaxed);
}

bool CMyFX::GetTrimOutput(double* dB) {
  if (dB == nullptr) return false;
  *dB = 20.0 * std::log10(m_OutputTrim);
  return true;
}

// ---- system volume ------------------------------------------------------------------------

bool CMyFX::SetSystemVolume(double dB, signed char flag, double offset, double gainAdB, double gainBdB) {
  MYFX_TRACE(2, "CMyFX::SetSystemVolume = %g", dB);
  // Values that are not finite are not kept either: the compatibility mode
  // re-applies the stored ones later.
  if (!IsFinite(dB) || !IsFinite(offset) || !IsFinite(gainAdB) || !IsFinite(gainBdB)) return false;
  m_StoredSystemVolume = dB;
  m_StoredSystemVolumeOffset = offset;
  m_StoredSystemVolumeFlag = flag;
  if (!(dB <= 0.0) || m_CompatibilityMode == 1) return false;

  const unsigned int channels = InputChannels();
  const float volume = kelto::chain::ToFloat(dB);
  if (channels == 2) {
    m_IVolume.SetSystemVolume(volume);
    m_IVolume.SwitchCoefs();
    m_MultiBand.SetTotalSystemVolume(volume);
    m_MultiBand.SwitchCoefs();
  } else if (channels > 2) {
    m_QuorVolSurr.SetSurrSystemVolume(volume, 100);
    m_QuorVolSurr.SwitchCoefs();
    m_MultiBand.SetTotalSystemVolume(volume);
    m_MultiBand.SwitchCoefs();
  }
  if (channels >= 2) m_NoiseRider.SetSystemVolume(kelto::chain::ToFloat(dB + offset), flag);
  m_SystemVolumeGainA = DbToGainF(gainAdB);
  m_SystemVolumeGainB = DbToGainF(gainBdB);
  return true;
}

bool CMyFX::GetSystemVolume(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_NoiseRider.CurrentSystemVolume());
  return true;
}

// ---- range factors ------------------------------------------------------------------------

bool CMyFX::SetRangeFactor_Volume(double factor) {
  double gain = 0.0;
  if (!AcceptableRangeFactor(factor, RangeOf(QAAP_IVOLUME_RANGE_FACTOR)) || !GetiVolumeGain(&gain)) return false;
  m_RangeFactorVolume = EffectiveRangeFactor(factor);
  MYFX_TRACE(2, "RangeFactor_Volume = %g", factor);
  if (InputChannels() > 2) SetSurriVolumeGain(gain, 100);
  return SetiVolumeGain(gain);
}

bool CMyFX::GetRangeFactor_Volume(double* factor) {
  if (factor == nullptr) return false;
  *factor = m_RangeFactorVolume;
  return true;
}

bool CMyFX::SetRangeFactor_Bass(double factor) {
  double effect = 0.0;
  if (!AcceptableRangeFactor(factor, RangeOf(QAAP_QUOR_BASS_RANGE_FACTOR)) || !GetQuorBassEffect(&effect)) return false;
  m_RangeFactorBass = EffectiveRangeFactor(factor);
  MYFX_TRACE(2, "RangeFactor_Bass = %g", factor);
  return SetQuorBassEffect(effect, 4);
}

bool CMyFX::GetRangeFactor_Bass(double* factor) {
  if (factor == nullptr) return false;
  *factor = m_RangeFactorBass;
  return true;
}

bool CMyFX::SetRangeFactor_Treble(double factor) {
  double effect = 0.0;
  if (!AcceptableRangeFactor(factor, RangeOf(QAAP_QUOR_HF_RANGE_FACTOR)) || !GetQuorHfEffect(&effect)) return false;
  m_RangeFactorTreble = EffectiveRangeFactor(factor);
  MYFX_TRACE(2, "RangeFactor_Treble = %g", factor);
  return SetQuorHfEffect(effect, QAAP_QUOR_HF_EFFECT);
}

bool CMyFX::GetRangeFactor_Treble(double* factor) {
  if (factor == nullptr) return false;
  *factor = m_RangeFactorTreble;
  return true;
}

bool CMyFX::SetRangeFactor_3D(double factor) {
  double effect = 0.0;
  if (!AcceptableRangeFactor(factor, RangeOf(QAAP_QUOR_3D_RANGE_FACTOR)) || !GetQuor3DEffect(&effect)) return false;
  m_RangeFactor3D = EffectiveRangeFactor(factor);
  MYFX_TRACE(2, "RangeFactor_3D = %g", factor);
  return SetQuor3DEffect(effect);
}

bool CMyFX::GetRangeFactor_3D(double* factor) {
  if (factor == nullptr) return false;
  *factor = m_RangeFactor3D;
  return true;
}

// ---- DSP compatibility mode ---------------------------------------------------------------

void CMyFX::ApplyDSPCompatibilityMode() {
  const bool surround = InputChannels() > 2;
  if (m_CompatibilityMode != 1) {
    SetiVolumeLevelerMakeupGain(m_StoredLevelerMakeup, 100);
    SetiVolumeLevelerThreshold(m_StoredLevelerThreshold);
    if (surround) SetSurriVolumeLevelerThreshold(m_StoredLevelerThreshold, 100);
    for (int band = 2; band < 8; ++band) SetMultibandBypassBand(m_StoredMultibandOnOff[band] == 0 ? 1 : 0, band);
    SetSystemVolume(m_StoredSystemVolume, m_StoredSystemVolumeFlag, m_StoredSystemVolumeOffset, 0.0, 0.0);
    SetQuorHfEffect(m_StoredTrebleEffect, QAAP_QUOR_HF_EFFECT);
    SetRangeFactor_Treble(m_StoredTrebleRangeFactor);
    m_MultiTrim.SetGlobalGain(static_cast<float>(m_OutputTrim) * static_cast<float>(m_Unmuted));
    m_QuorBass.SetExtraLowCutoff(m_CompatibilityMode == 0);
    return;
  }
  // The older products levelled towards target + range and kept the upper bands off.
  SetiVolumeLevelerMakeupGain(-m_StoredLevelerRange, 100);
  const double threshold = m_StoredLevelerTarget + m_StoredLevelerRange;
  SetiVolumeLevelerThreshold(threshold);
  if (surround) SetSurriVolumeLevelerThreshold(threshold, 100);
  for (int band = 2; band < 8; ++band) SetMultibandBypassBand(1, band);
  SetRangeFactor_Treble(0.6);
  SetSystemVolume(m_StoredSystemVolume, m_StoredSystemVolumeFlag, m_StoredSystemVolumeOffset, 0.0, 0.0);
  m_MultiTrim.SetGlobalGain(1.0f);
  m_QuorBass.SetExtraLowCutoff(false);
}
