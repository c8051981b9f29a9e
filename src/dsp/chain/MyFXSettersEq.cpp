// Setters of CMyFX for the parametric equalisers (stereo banks 0 and 1 and the
// four surround groups' equalisers) and the arbitrary equaliser.
#include <algorithm>

#include "MyFX.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::IsFinite;
using kelto::chain::IsZeroOrOne;

namespace {

// Every bank's band types share the first band's range.
constexpr kelto::params::ParamRange kBandType = kelto::params::RangeOf(QAAP_BAND1_TYPE);
static_assert(kBandType.max == static_cast<double>(PEQ_HIGH_PASS));

bool ValidBand(int band) { return band >= 0 && band < CPeq::kNumBands; }

// Bank 0, 1: the stereo banks; 2 centre, 3 LFE, 4 rear, 5 sides.
CPeq* BankOf(CMyFX& fx, int bank) {
  switch (bank) {
    case 0: return &fx.m_Peq[0];
    case 1: return &fx.m_Peq[1];
    case 2: return &fx.m_CenterPeq;
    case 3: return &fx.m_LfePeq;
    case 4: return &fx.m_RearPeq;
    case 5: return &fx.m_SidesPeq;
    default: return nullptr;
  }
}

// The equaliser an active id switches: a surround group's, else stereo bank 0 or 1.
CPeq* BypassTarget(CMyFX& fx, int bank, unsigned int id) {
  switch (id) {
    case QAAP_QUOREQ_ACTIVE_CENTER: return &fx.m_CenterPeq;
    case QAAP_QUOREQ_ACTIVE_LFE: return &fx.m_LfePeq;
    case QAAP_QUOREQ_ACTIVE_REAR: return &fx.m_RearPeq;
    case QAAP_QUOREQ_ACTIVE_SIDES: return &fx.m_SidesPeq;
    default: return bank == 0 || bank == 1 ? &fx.m_Peq[bank] : nullptr;
  }
}

// Kernel 1 equalises, kernel 0 passes; the bypass cross-fade follows the value.
void SetEqualiserBypass(CQuorBaseClass& eq, double bypass) {
  eq.SetPrepareMode(bypass == 0.0 ? 1u : 0u);
  eq.SetPrepareBypass(bypass == 0.0 ? 0 : 1);
  eq.SetXfadeMultiplier(bypass == 1.0 ? eq.Step() : eq.InverseStep());
}

// One band operation on the bank's equaliser, then the design and the hand-over.
template <class Op>
bool ApplyBand(CMyFX& fx, int band, int bank, int channel, Op&& op) {
  CPeq* peq = BankOf(fx, bank);
  if (peq == nullptr || !ValidBand(band)) return false;
  op(*peq);
  peq->BiquadCalc(band, channel);
  peq->SwitchCoefs();
  return true;
}

}  // namespace

bool CMyFX::SetPEQType(int band, unsigned int type, int bank, int channel) {
  // Only the five filter types exist; anything else would be designed as unity.
  if (static_cast<double>(type) < kBandType.min || static_cast<double>(type) > kBandType.max) return false;
  return ApplyBand(*this, band, bank, channel,
                   [&](CPeq& peq) { peq.SetType(band, static_cast<FILTER_TYPE>(type), channel); });
}

bool CMyFX::SetPEQFreq(int band, double hz, int bank, int channel) {
  if (!IsFinite(hz)) return false;
  return ApplyBand(*this, band, bank, channel, [&](CPeq& peq) {
    const double limited = std::max(std::min(hz, static_cast<double>(peq.MaxFrq())), static_cast<double>(peq.MinFrq()));
    peq.SetFrq(band, static_cast<float>(limited), channel);
  });
}

bool CMyFX::SetPEQGain(int band, double dB, int bank, int channel) {
  if (!IsFinite(dB)) return false;
  return ApplyBand(*this, band, bank, channel,
                   [&](CPeq& peq) { peq.SetGain(band, kelto::chain::ToFloat(dB), channel); });
}

bool CMyFX::SetPEQQ(int band, double q, int bank, int channel) {
  if (!IsFinite(q)) return false;
  return ApplyBand(*this, band, bank, channel, [&](CPeq& peq) { peq.SetdQ(band, kelto::chain::ToFloat(q), channel); });
}

bool CMyFX::SetPEQActive(int band, bool active, int bank, int channel) {
  return ApplyBand(*this, band, bank, channel, [&](CPeq& peq) { peq.SetBypassi(band, active ? 0 : 1, channel); });
}

bool CMyFX::GetPEQGain(int band, double* dB, int bank) {
  if (dB == nullptr || !ValidBand(band)) return false;
  const CPeq& peq = m_Peq[bank == 1 ? 1 : 0];
  *dB = static_cast<double>(peq.GetGain(band, 0));
  return true;
}

bool CMyFX::SetiPeqByPass(double bypass, int bank, unsigned int id) {
  if (!IsZeroOrOne(bypass)) return false;
  CPeq* eq = BypassTarget(*this, bank, id);
  if (eq == nullptr) return false;
  MYFX_TRACE(2, "QuorPEQ: Bypass=%d", bypass == 1.0 ? 1 : 0);
  SetEqualiserBypass(*eq, bypass);
  eq->SwitchCoefs();
  return true;
}

bool CMyFX::GetiPeqByPass(double* bypass, int bank) {
  if (bypass == nullptr) return false;
  const CPeq& peq = m_Peq[bank == 1 ? 1 : 0];
  *bypass = static_cast<int>(peq.ByPass()) != 0 ? 1.0 : 0.0;
  return true;
}

bool CMyFX::SetAEQBypass(double bypass) {
  if (!IsZeroOrOne(bypass)) return false;
  MYFX_TRACE(2, "QuorAEQ: Bypass=%d", bypass == 1.0 ? 1 : 0);
  SetEqualiserBypass(m_ArbitraryEq, bypass);
  m_ArbitraryEq.SwitchCoefs();
  return true;
}

bool CMyFX::GetAEQBypass(double* bypass) {
  if (bypass == nullptr) return false;
  *bypass = m_ArbitraryEq.PrepareMode() != 0 ? 0.0 : 1.0;
  return true;
}

bool CMyFX::SetAEQ(const void* /*data*/, unsigned int /*size*/) { return false; }

bool CMyFX::SetDiscreteEQMode(bool on) {
  MYFX_TRACE(2, "Discrete EQ Mode is %s", on ? "ON" : "OFF");
  CPeq& bank0 = m_Peq[0];
  bank0.mDiscreteMode = on;
  for (int band = 0; band < CPeq::kNumBands; ++band) bank0.BiquadCalc(band, on ? 1 : 0);
  bank0.SwitchCoefs();
  return true;
}

// The five fields of the ten right-channel bands; the band layout repeats every ten ids.
bool CMyFX::IsRightChannelParameter(unsigned int id) {
  return id >= QAAP_BAND1_R_TYPE && id <= QAAP_BAND10_R_ACTIVE && (id - QAAP_BAND1_R_TYPE) % 10 <= 4;
}
