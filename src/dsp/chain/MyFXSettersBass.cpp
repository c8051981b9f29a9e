// Setters of CMyFX for the psychoacoustic bass (main and group instances), the
// treble enhancer, the two crossovers of the stereo chain and the 3D widening
// with its centre controls.
#include <algorithm>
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

// Two settings of the main bass that it keeps without a read-out of its own.
struct BassReadout : CQuorBassSt {
  // Forms a pointer to the member by naming it through this derived struct, then applies it to a
  // plain CQuorBassSt, so the main bass is read in place without being copied or converted.
  static float PreHpRatio(const CQuorBassSt& b) { return b.*(&BassReadout::m_fPreHPRatio); }
  static float WideLowBandRatio(const CQuorBassSt& b) { return b.*(&BassReadout::m_fWideLowBandRatio); }
};

using kelto::params::ParamRange;
using kelto::params::RangeOf;

// The effect setters take fractions of the per-cent effect parameters; amounts
// just above full scale count as full scale.
constexpr double Fraction(double percent) { return percent * 0.01; }
// Slack on the upper bound only, in fraction units: for a range of 0 to 100 per cent,
// InEffectRange accepts fractions from 0 up to 1.0001, and the setters then clamp anything above
// 1.0 back to 1.0.
constexpr double kEffectSlack = 0.0001;
constexpr ParamRange kBassEffect = RangeOf(QAAP_QUOR_BASS_EFFECT);
constexpr ParamRange kTrebleEffect = RangeOf(QAAP_QUOR_HF_EFFECT);
constexpr ParamRange k3DEffect = RangeOf(QAAP_QUOR_3D_EFFECT);

// The value is already a fraction, so both ends of the per-cent range are scaled by 0.01 before
// the test.
bool InEffectRange(double fraction, const ParamRange& r) {
  return InRange(fraction, Fraction(r.min), Fraction(r.max) + kEffectSlack);
}

// Each bound comes from the parameter's entry in the range table, so a setter accepts exactly what
// that table lists; the two compressor times below keep their bounds inline instead.
constexpr ParamRange kBassFrequency = RangeOf(QAAP_QUOR_BASS_FREQUENCY);
constexpr ParamRange kBassHighPassRatio = RangeOf(QAAP_QUOR_BASS_INPUT_HP_RATIO);
constexpr ParamRange kBassPreCompIntensity = RangeOf(QAAP_QUOR_BASS_COMP_INT);
constexpr ParamRange kBassWideFcRatio = RangeOf(QAAP_QUOR_BASS_CUTOFF_RATIO);
constexpr ParamRange kBassWideIntensityRatio = RangeOf(QAAP_QUOR_BASS_INTENSITY_RATIO);
constexpr ParamRange kBassLowpassRatioA = RangeOf(QAAP_QUOR_BASS_OUTPUT_LP_RATIO_A);
constexpr ParamRange kBassLowpassRatioB = RangeOf(QAAP_QUOR_BASS_OUTPUT_LP_RATIO_B);
constexpr ParamRange kBassAmount = RangeOf(QAAP_QUOR_BASS_AMOUNT);
constexpr ParamRange kTrebleFrequency = RangeOf(QAAP_QUOR_HF_FREQUENCY);
constexpr ParamRange k3DLowFrequency = RangeOf(QAAP_QUOR_3D_LOW_FREQUENCY);
constexpr ParamRange kCentreGain = RangeOf(QAAP_CENTER_GAIN_CENTER);
constexpr ParamRange kCentreSidesGain = RangeOf(QAAP_CENTER_GAIN_LEFTRIGHT);

}  // namespace

// ---- instance selection -------------------------------------------------------------------

CQuorBassSt& CMyFX::BassForId(unsigned int id) {
  // Group ids (active, cutoff, intensity of centre, LFE, rear, sides) pick that group's bass;
  // every other id, the main ones included, lands on the main bass.
  switch (id) {
    case QAAP_QUORBASS_ACTIVE_CENTER: case QAAP_QUORBASS_CUTOFF_CENTER: case QAAP_QUORBASS_INTENSITY_CENTER:
      return m_CenterBass;
    case QAAP_QUORBASS_ACTIVE_LFE: case QAAP_QUORBASS_CUTOFF_LFE: case QAAP_QUORBASS_INTENSITY_LFE: return m_LfeBass;
    case QAAP_QUORBASS_ACTIVE_REAR: case QAAP_QUORBASS_CUTOFF_REAR: case QAAP_QUORBASS_INTENSITY_REAR: return m_RearBass;
    case QAAP_QUORBASS_ACTIVE_SIDES: case QAAP_QUORBASS_CUTOFF_SIDES: case QAAP_QUORBASS_INTENSITY_SIDES:
      return m_SidesBass;
    default: return m_QuorBass;
  }
}

// Returns null for any id outside the four groups, and SetQuorBassFrequency uses that null to
// choose the main-chain path.
C2BandXOverSt* CMyFX::GroupXOverForId(unsigned int id) {
  switch (id) {
    case QAAP_QUORBASS_ACTIVE_CENTER: case QAAP_QUORBASS_CUTOFF_CENTER: case QAAP_QUORBASS_INTENSITY_CENTER:
      return &m_CenterXOver;
    case QAAP_QUORBASS_ACTIVE_LFE: case QAAP_QUORBASS_CUTOFF_LFE: case QAAP_QUORBASS_INTENSITY_LFE: return &m_LfeXOver;
    case QAAP_QUORBASS_ACTIVE_REAR: case QAAP_QUORBASS_CUTOFF_REAR: case QAAP_QUORBASS_INTENSITY_REAR:
      return &m_RearXOver;
    case QAAP_QUORBASS_ACTIVE_SIDES: case QAAP_QUORBASS_CUTOFF_SIDES: case QAAP_QUORBASS_INTENSITY_SIDES:
      return &m_SidesXOver;
    default: return nullptr;
  }
}

// There is no LFE treble instance, since the LFE group runs with none, so any id not listed here
// goes to the main treble.
CQuorHfSt* CMyFX::TrebleForId(unsigned int id) {
  switch (id) {
    case QAAP_QUORTREBLE_ACTIVE_CENTER: case QAAP_QUORTREBLE_CUTOFF_CENTER: case QAAP_QUORTREBLE_INTENSITY_CENTER:
      return &m_CenterHf;
    case QAAP_QUORTREBLE_ACTIVE_REAR: case QAAP_QUORTREBLE_CUTOFF_REAR: case QAAP_QUORTREBLE_INTENSITY_REAR:
      return &m_RearHf;
    case QAAP_QUORTREBLE_ACTIVE_SIDES: case QAAP_QUORTREBLE_CUTOFF_SIDES: case QAAP_QUORTREBLE_INTENSITY_SIDES:
      return &m_SidesHf;
    default: return &m_QuorHf;
  }
}

// Solo keeps only the lowest band of both stereo crossovers, so only the bass band is heard;
// otherwise every band passes at unity. The caller still has to switch the crossovers'
// coefficients.
void CMyFX::SetCrossoverSoloGains(bool solo) {
  if (solo) {
    m_XOver2.SetBandsGains(1.0f, 0.0f);
    m_XOver4.SetBandsGains(1.0f, 0.0f, 0.0f, 0.0f);
  } else {
    m_XOver2.SetBandsGains(1.0f, 1.0f);
    m_XOver4.SetBandsGains(1.0f, 1.0f, 1.0f, 1.0f);
  }
}

// ---- bass ---------------------------------------------------------------------------------

bool CMyFX::SetQuorBassEffect(double value, unsigned int id) {
  // Setters share one shape: reject out-of-range or non-finite input with false, store the value,
  // then hand the change over with SwitchCoefs or a bundle switch. Getters return false only for a
  // null pointer.
  if (!InEffectRange(value, kBassEffect)) return false;
  // The fraction is clamped to the top of the range and scaled by 100 and the bass range factor:
  // with a 100 per cent maximum and a factor of 1, a value of 1.00005 becomes an intensity of 100.
  BassForId(id).SetIntensity(static_cast<float>(100.0 * m_RangeFactorBass * std::min(value, Fraction(kBassEffect.max))));
  // The instances switch together whichever one changed.
  m_QuorBass.SwitchCoefs();
  m_CenterBass.SwitchCoefs();
  m_LfeBass.SwitchCoefs();
  m_RearBass.SwitchCoefs();
  m_SidesBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassEffect(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetIntensity()) / (100.0 * m_RangeFactorBass);
  return true;
}

bool CMyFX::SetQuorBassFrequency(double hz, unsigned int id) {
  if (!InRange(hz, kBassFrequency.min, kBassFrequency.max)) return false;
  const auto f = static_cast<float>(hz);
  // Group path: the group's bass and its own two-band crossover take the same corner, so the split
  // feeding the bass matches the bass band.
  if (C2BandXOverSt* xover = GroupXOverForId(id); xover != nullptr) {
    CQuorBassSt& bass = BassForId(id);
    bass.SetFrequency(f);
    xover->SetLowHighFreq(f);
    bass.SwitchCoefs();
    xover->SwitchCoefs();
    return true;
  }
  // Main path: the corner drives the bass, the sub/low split of the four-band crossover and the
  // low/high split of the two-band one together, because DoProcessFront uses either crossover
  // depending on the 3D mode.
  m_QuorBass.SetFrequency(f);
  m_XOver4.SetSubLowFreq(f);
  m_XOver2.SetLowHighFreq(f);
  // The 3D splits follow the sub/low corner.
  m_Quor3D.SetDeltalFTolpoint(0, 0, m_Quor3D.GetLowFreqTolerance());
  // The main-chain changes are handed over through bundle 1 rather than by per-module switches;
  // the 3D setters use bundle 2.
  m_Bundles[1].SwitchCoefs_Bundle();
  return true;
}

bool CMyFX::GetQuorBassFrequency(double* hz) {
  if (hz == nullptr) return false;
  *hz = static_cast<double>(m_QuorBass.GetFrequency());
  return true;
}

bool CMyFX::SetQuorBassByPass(double bypass, unsigned int id) {
  if (!IsZeroOrOne(bypass)) return false;
  CQuorBassSt& bass = BassForId(id);
  bass.SetByPassValue(static_cast<unsigned char>(bypass));
  bass.SwitchCoefs();
  // Only the main bass's bypass touches the stereo crossovers: they are soloed only while the bass
  // is active and its solo mode is set, and bypassing restores all bands.
  if (id == QAAP_QUOR_BASS_ACTIVE) {
    SetCrossoverSoloGains(bypass == 0.0 && m_QuorBass.GetSoloMode() != 0);
    m_XOver2.SwitchCoefs();
    m_XOver4.SwitchCoefs();
    m_QuorBass.SwitchCoefs();
  }
  return true;
}

bool CMyFX::GetQuorBassByPass(double* bypass) {
  if (bypass == nullptr) return false;
  *bypass = static_cast<double>(static_cast<int>(m_QuorBass.ByPass()));
  return true;
}

bool CMyFX::SetQuorBassSolo(double value) {
  if (!IsFinite(value)) return false;
  // Keeps only the low 8 bits of the integer value.
  m_QuorBass.SetSoloMode(static_cast<unsigned char>(ToInt32(value) & 0xFF));
  // A bypassed bass keeps the full mix; the solo gains follow when it is activated.
  if (static_cast<int>(m_QuorBass.ByPass()) != 0) return false;
  // Only exactly 1.0 or 0.0 change the gains; any other finite value stores the mode, leaves the
  // gains as they were, still switches the crossovers and returns true.
  if (value == 1.0) {
    SetCrossoverSoloGains(true);
  } else if (value == 0.0) {
    SetCrossoverSoloGains(false);
  }
  m_XOver2.SwitchCoefs();
  m_XOver4.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassSolo(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetSoloMode());
  return true;
}

bool CMyFX::SetQuorBassHighPassActive(double value) {
  if (!IsZeroOrOne(value)) return false;
  // Reaches the audio thread with the bass module's next hand-over.
  m_QuorBass.SetPreHpON(static_cast<unsigned char>(value));
  return true;
}

bool CMyFX::GetQuorBassHighPassActive(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetPreHpON());
  return true;
}

bool CMyFX::SetQuorBassHighPassFreqRatio(double value) {
  if (!InRange(value, kBassHighPassRatio.min, kBassHighPassRatio.max)) return false;
  m_QuorBass.SetPreHPFrequencyRatio(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassHighPassFreqRatio(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(BassReadout::PreHpRatio(m_QuorBass));
  return true;
}

bool CMyFX::SetQuorBassOriginalBass(double value) {
  if (!IsZeroOrOne(value)) return false;
  m_QuorBass.SetOriginalBassOn(static_cast<unsigned char>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassOriginalBass(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetOriginalBass());
  return true;
}

bool CMyFX::SetQuorBassWidebandMode(double value) {
  if (!IsZeroOrOne(value)) return false;
  m_QuorBass.SetWidebandMode(static_cast<unsigned char>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassWidebandMode(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetWideband());
  return true;
}

bool CMyFX::SetQuorBassPreCoIntensity(double value) {
  if (!InRange(value, kBassPreCompIntensity.min, kBassPreCompIntensity.max)) return false;
  m_QuorBass.SetIntensityPreComp(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassPreCoIntensity(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetPreCompIntensity());
  return true;
}

bool CMyFX::SetQuorBassCompTcAtt(double value) {
  // These bounds are written here rather than taken from the range table, unlike the other bass
  // settings.
  if (!InRange(value, 0.0, 50.0)) return false;
  m_QuorBass.SetCompTc(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassCompTcAtt(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetAttackMs());
  return true;
}

bool CMyFX::SetQuorBassCompTcRel(double value) {
  if (!InRange(value, 0.0, 250.0)) return false;
  m_QuorBass.SetCompTcRel(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassCompTcRel(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetReleaseMs());
  return true;
}

bool CMyFX::SetQuorBassWideFcRatio(double value) {
  if (!InRange(value, kBassWideFcRatio.min, kBassWideFcRatio.max)) return false;
  m_QuorBass.SetFrequencyWideFcRatio(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GeQuorBassWideFcRatio(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.GetWideFcRatio());
  return true;
}

bool CMyFX::SetQuorBassWideIntensityRatio(double value) {
  if (!InRange(value, kBassWideIntensityRatio.min, kBassWideIntensityRatio.max)) return false;
  m_QuorBass.SetIntensityWideLowBandRatio(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassWideIntensityRatio(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(BassReadout::WideLowBandRatio(m_QuorBass));
  return true;
}

bool CMyFX::SetQuorBassWideLowpassRatioA(double value) {
  if (!InRange(value, kBassLowpassRatioA.min, kBassLowpassRatioA.max)) return false;
  m_QuorBass.SetFrequencyWideLowpassRatioA(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassWideLowpassRatioA(double* value) {
  if (value == nullptr) return false;
  // Ratio A shapes the main band's output low-pass, ratio B the wide low band's.
  *value = static_cast<double>(m_QuorBass.BandState(1).OutLpRatio);
  return true;
}

bool CMyFX::SetQuorBassWideLowpassRatioB(double value) {
  if (!InRange(value, kBassLowpassRatioB.min, kBassLowpassRatioB.max)) return false;
  m_QuorBass.SetFrequencyWideLowpassRatioB(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassWideLowpassRatioB(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_QuorBass.BandState(0).OutLpRatio);
  return true;
}

bool CMyFX::SetQuorBassAmount(double value) {
  if (!InRange(value, kBassAmount.min, kBassAmount.max)) return false;
  m_QuorBass.SetAmount(static_cast<float>(value));
  m_QuorBass.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorBassAmount(double* value) {
  if (value == nullptr) return false;
  const QbCoefBlock* block = m_QuorBass.PrepareBlockView();
  *value = block != nullptr ? static_cast<double>(block->m_fAmount) : 0.0;
  return true;
}

// ---- treble -------------------------------------------------------------------------------

bool CMyFX::SetQuorHfEffect(double value, unsigned int id) {
  if (!InEffectRange(value, kTrebleEffect)) return false;
  // The clamped fraction is kept in m_HfEffect whatever instance the id picks, so the getter
  // returns the last effect set on any treble.
  const double effect = std::min(value, Fraction(kTrebleEffect.max));
  m_HfEffect = effect;
  CQuorHfSt* treble = TrebleForId(id);
  // The effect is the maximum treble boost: 20 dB at full scale.
  treble->SetThreshold(static_cast<float>(20.0 * m_RangeFactorTreble * effect), 1, 0.0f);
  treble->SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorHfEffect(double* value) {
  if (value == nullptr) return false;
  *value = m_HfEffect;
  return true;
}

bool CMyFX::SetQuorHfFrequency(double hz, unsigned int id) {
  if (!InRange(hz, kTrebleFrequency.min, kTrebleFrequency.max)) return false;
  // 32 kHz streams keep the corner below Nyquist.
  if (hz > 16000.0 && m_InputFormat.sampleRate == 32000) hz = 16000.0;
  CQuorHfSt* treble = TrebleForId(id);
  treble->SetFrequency(0, 0, static_cast<float>(hz));
  treble->SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorHfFrequency(double* hz) {
  if (hz == nullptr) return false;
  *hz = static_cast<double>(m_QuorHf.CutoffHz());
  return true;
}

bool CMyFX::SetQuorHfByPass(double bypass, unsigned int id) {
  if (!IsZeroOrOne(bypass)) return false;
  CQuorHfSt* treble = TrebleForId(id);
  treble->SetByPassValue(static_cast<unsigned char>(bypass));
  treble->SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorHfByPass(double* bypass) {
  if (bypass == nullptr) return false;
  *bypass = static_cast<double>(static_cast<int>(m_QuorHf.ByPass()));
  return true;
}

// ---- 3D widening and centre ----------------------------------------------------------------

bool CMyFX::SetQuor3DEffect(double value) {
  if (!InEffectRange(value, k3DEffect)) return false;
  // Unlike the bass, there is no factor of 100 here: the clamped fraction is multiplied by the 3D
  // range factor, and the getter divides by that same factor.
  m_Quor3D.SetEffect(0, 0, static_cast<float>(std::min(value, Fraction(k3DEffect.max)) * m_RangeFactor3D));
  m_Bundles[2].SwitchCoefs_Bundle();
  return true;
}

bool CMyFX::GetQuor3DEffect(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_Quor3D.GetEffect()) / m_RangeFactor3D;
  return true;
}

bool CMyFX::SetQuor3DSpan(double value) {
  // Three spans only: narrow, medium (any other value) and wide.
  unsigned char span = 15;
  // Every input is accepted: 0.0 gives 10, 2.0 gives 20, and anything else, NaN included, gives
  // 15.
  if (value == 0.0) {
    span = 10;
  } else if (value == 2.0) {
    span = 20;
  }
  m_Quor3D.SetSpan(span);
  m_Bundles[2].SwitchCoefs_Bundle();
  return true;
}

bool CMyFX::GetQuor3DSpan(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_Quor3D.GetSpan());
  return true;
}

bool CMyFX::SetQuor3DLowFrequency(double value) {
  if (!InRange(value, k3DLowFrequency.min, k3DLowFrequency.max)) return false;
  m_Quor3D.SetDeltalFTolpoint(0, 0, static_cast<float>(value));
  m_Bundles[2].SwitchCoefs_Bundle();
  return true;
}

bool CMyFX::GetQuor3DLowFrequency(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_Quor3D.GetLowFreqTolerance());
  return true;
}

bool CMyFX::SetQuor3DByPass(double bypass) {
  if (!IsZeroOrOne(bypass)) return false;
  m_Quor3D.SetByPass(static_cast<unsigned char>(bypass));
  m_Quor3D.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuor3DByPass(double* bypass) {
  if (bypass == nullptr) return false;
  *bypass = static_cast<double>(static_cast<int>(m_Quor3D.ByPass()));
  return true;
}

bool CMyFX::SetCenterActive(double value) {
  if (!IsZeroOrOne(value)) return false;
  // Any accepted non-zero value becomes 1.
  m_Quor3D.SetCenterOnOff(value != 0.0 ? 1 : 0);
  m_Quor3D.SwitchCoefs();
  return true;
}

bool CMyFX::GetCenterActive(double* value) {
  if (value == nullptr) return false;
  const Quor3DCoefs* c = m_Quor3D.PrepareBlockView();
  *value = c != nullptr && c->m_nCentreOn != 0 ? 1.0 : 0.0;
  return true;
}

bool CMyFX::SetCenterGain_Center(double value) {
  if (!InRange(value, kCentreGain.min, kCentreGain.max)) return false;
  m_Quor3D.SetCenterCgain(static_cast<float>(value));
  m_Quor3D.SwitchCoefs();
  return true;
}

bool CMyFX::GetCenterGain_Center(double* value) {
  if (value == nullptr) return false;
  const Quor3DCoefs* c = m_Quor3D.PrepareBlockView();
  *value = c != nullptr ? static_cast<double>(c->m_fCentreGain) * 50.0 : 0.0;
  return true;
}

bool CMyFX::SetCenterGain_LeftRight(double value) {
  if (!InRange(value, kCentreSidesGain.min, kCentreSidesGain.max)) return false;
  m_Quor3D.SetCenterLRgain(static_cast<float>(value));
  m_Quor3D.SwitchCoefs();
  return true;
}

bool CMyFX::GetCenterGain_LeftRight(double* value) {
  if (value == nullptr) return false;
  const Quor3DCoefs* c = m_Quor3D.PrepareBlockView();
  *value = c != nullptr ? static_cast<double>(c->m_fSidesGain) * 50.0 : 0.0;
  return true;
}
