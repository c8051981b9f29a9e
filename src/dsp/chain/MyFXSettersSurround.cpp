// Setters of CMyFX for the stereo-to-surround upmixer, the upmix mode of the
// surround output trims and the linking of the multichannel volume.
#include "MyFX.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::InRange;
using kelto::chain::IsZeroOrOne;
using kelto::params::ParamRange;
using kelto::params::RangeOf;

namespace {

// The ranges come from the parameter catalogue; the integer setters below check their int
// argument, converted to double, against these bounds, so NaN cannot arise and only catalogue
// values pass.
constexpr ParamRange kUpmixMode = RangeOf(QAAP_SURROUND_UPMIX_MODE);
constexpr ParamRange kUpmixEffect = RangeOf(QAAP_SURROUND_UPMIX_EFFECT);
// One range serves all four leveller weights: SetQV360LevelerWeights checks every weight against
// the front weight's range, whichever id it is given.
constexpr ParamRange kLevelerWeight = RangeOf(QAAP_LEVELER_WEIGHT_FRONT);
constexpr ParamRange kLevelerLinkMode = RangeOf(QAAP_LEVELER_MODE);
constexpr ParamRange kLinkMode = RangeOf(QAAP_QV_LINK_MODE);

// Whole-number settings: the bounds of a catalogue range hold whole numbers too.
bool InIntRange(int v, const ParamRange& r) { return InRange(static_cast<double>(v), r.min, r.max); }

}  // namespace

bool CMyFX::SetSurrUpmixByPass(int bypass) {
  // Only the integers 0 and 1 pass; anything else returns false before the upmixer is touched.
  if (bypass != 0 && bypass != 1) return false;
  m_QuorSurr.SetByPassValue(static_cast<unsigned char>(bypass));
  m_QuorSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurroundUPMIXByPass(double bypass) {
  if (!IsZeroOrOne(bypass)) return false;
  // The double has been checked to be exactly 0.0 or 1.0, so the cast to int is exact; 0.5 or NaN
  // returns false instead.
  return SetSurrUpmixByPass(static_cast<int>(bypass));
}

bool CMyFX::SetSurrUpmixMode(int mode) {
  if (!InIntRange(mode, kUpmixMode)) return false;
  m_QuorSurr.SetUpmixModeSurrSt(mode);
  // The mode goes to both the upmixer and the multichannel trim so the two work in the same upmix
  // mode, and both switch coefficients afterwards.
  m_MultiTrim.SetUpmixModeMultiTrim(mode);
  m_QuorSurr.SwitchCoefs();
  m_MultiTrim.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurrUpmixEffect(int effect) {
  if (!InIntRange(effect, kUpmixEffect)) return false;
  m_QuorSurr.SetUpmixEffectSurrSt(effect);
  m_QuorSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetQV360LevelerWeights(float weight, unsigned int id) {
  if (!InRange(static_cast<double>(weight), kLevelerWeight.min, kLevelerWeight.max)) return false;
  switch (id) {
    case QAAP_LEVELER_WEIGHT_FRONT: m_QuorVolSurr.SetQV360LevelerWeight_Front(weight); break;
    case QAAP_LEVELER_WEIGHT_CENTER: m_QuorVolSurr.SetQV360LevelerWeight_Center(weight); break;
    case QAAP_LEVELER_WEIGHT_LFE: m_QuorVolSurr.SetQV360LevelerWeight_LFE(weight); break;
    case QAAP_LEVELER_WEIGHT_REAR_SIDES: m_QuorVolSurr.SetQV360LevelerWeight_RearSide(weight); break;
    // An unknown id returns false without switching coefficients; a weight outside the range has
    // already failed above, whatever the id.
    default: return false;
  }
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetQV360LevelerLinkMode(int mode) {
  if (!InIntRange(mode, kLevelerLinkMode)) return false;
  // Any in-range non-zero mode becomes true, while SetQV360LinkMode passes its int on unchanged.
  m_QuorVolSurr.SetLevelerLinkMode(mode != 0);
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetQV360LinkMode(int mode) {
  if (!InIntRange(mode, kLinkMode)) return false;
  m_QuorVolSurr.SetLinkMode(mode);
  m_QuorVolSurr.SwitchCoefs();
  return true;
}
