// Setters of CMyFX for the eight-band multiband dynamics: the module's bypass and,
// per band, bypass, solo, filter, reference and channel mode and the band
// compressor. Every accepted change ends with the module's hand-over.
#include <cmath>

#include "MyFX.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::Clamp;
using kelto::chain::InRange;
using kelto::chain::IsFinite;

namespace {

using kelto::params::ParamRange;
using kelto::params::RangeOf;

// Every band's fields share band 0's ranges.
constexpr ParamRange kFrequency = RangeOf(QAAP_QVBAND0_FREQUENCY);
constexpr ParamRange kQ = RangeOf(QAAP_QVBAND0_Q);
constexpr ParamRange kMakeup = RangeOf(QAAP_QVBAND0_MAKEUP);
// Attack, release, ratio, threshold and makeup only bound the compressor setters further down,
// which clamp into these ranges; frequency and Q are instead checked and rejected when out of
// range.
constexpr ParamRange kAttack = RangeOf(QAAP_QVBAND0_COMP_ATK);
constexpr ParamRange kRelease = RangeOf(QAAP_QVBAND0_COMP_REL);
constexpr ParamRange kRatio = RangeOf(QAAP_QVBAND0_COMP_RATIO);
constexpr ParamRange kThreshold = RangeOf(QAAP_QVBAND0_COMP_THR);

// A band index is valid from 0 to one less than the module's band count; it is checked before any
// per-band array or Band() access below.
bool ValidBand(int band) { return band >= 0 && band < CMultiBand::kNumBands; }

}  // namespace

// Only 0 and 1 are accepted. Any other value returns false and leaves the module and its hand-over
// untouched.
bool CMyFX::SetMultiBandByPass(int bypass) {
  if (bypass != 0 && bypass != 1) return false;
  m_MultiBand.SetByPassValue(bypass);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultiBandByPass(int* bypass) {
  if (bypass == nullptr) return false;
  *bypass = static_cast<int>(m_MultiBand.ByPass());
  return true;
}

// Only the band index is checked; the bypass value reaches the module as given. The compatibility
// mode uses this setter for bands 2 to 7.
bool CMyFX::SetMultibandBypassBand(int bypass, int band) {
  if (!ValidBand(band)) return false;
  m_MultiBand.SetBandByPassValue(bypass, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandBypassBand(int* bypass, int band) {
  if (bypass == nullptr || !ValidBand(band)) return false;
  // Reads the prepare-side coefficient set rather than anything the module keeps apart. With no
  // set it reports 0, that is not bypassed, and still returns true.
  const auto* r = m_MultiBand.PrepareCoefs<CMultiBand::Coefs>();
  *bypass = r != nullptr ? r->mUserBypass[band] : 0;
  return true;
}

bool CMyFX::SetMultibandSolo(int on, int band) {
  if (!ValidBand(band)) return false;
  m_MultiBand.SetBandSolo(on, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandSolo(int* on, int band) {
  if (on == nullptr || !ValidBand(band)) return false;
  *on = m_MultiBand.Solo(band);
  return true;
}

bool CMyFX::SetMultibandRefMode(int mode, int band) {
  if (!ValidBand(band)) return false;
  m_MultiBand.SetBandRefMode(mode, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandRefMode(int* mode, int band) {
  if (mode == nullptr || !ValidBand(band)) return false;
  // Like the bypass getter, a missing coefficient set reads as mode 0 with success.
  const auto* r = m_MultiBand.PrepareCoefs<CMultiBand::Coefs>();
  *mode = r != nullptr ? r->mRefMode[band] : 0;
  return true;
}

bool CMyFX::SetMultibandChanMode(int mode, int band) {
  if (!ValidBand(band)) return false;
  m_MultiBand.SetBandChannelMode(mode, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandChanMode(int* mode, int band) {
  if (mode == nullptr || !ValidBand(band)) return false;
  *mode = m_MultiBand.Band(band).ChannelMode();
  return true;
}

bool CMyFX::SetMultibandFiltType(int type, int band) {
  if (!ValidBand(band)) return false;
  m_MultiBand.SetBandType(type, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandFiltType(int* type, int band) {
  if (type == nullptr || !ValidBand(band)) return false;
  // The filter type is read from the band filter's prepare-side coefficients; without them the
  // type reads as 0.
  const auto* f = m_MultiBand.Band(band).Filter().PrepareCoefs<DynamicsFilterCoefs>();
  *type = f != nullptr ? f->mType : 0;
  return true;
}

bool CMyFX::SetMultibandFrequency(double hz, int band) {
  // An out-of-range frequency is refused with false and nothing changes, where the compressor
  // fields would be clamped instead.
  if (!InRange(hz, kFrequency.min, kFrequency.max) || !ValidBand(band)) return false;
  m_MultiBand.SetBandFrequency(hz, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandFrequency(double* hz, int band) {
  if (hz == nullptr || !ValidBand(band)) return false;
  *hz = static_cast<double>(m_MultiBand.Band(band).Filter().Frequency());
  return true;
}

bool CMyFX::SetMultibandQ(double q, int band) {
  if (!InRange(q, kQ.min, kQ.max) || !ValidBand(band)) return false;
  m_MultiBand.SetBandQ(q, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandQ(double* q, int band) {
  if (q == nullptr || !ValidBand(band)) return false;
  *q = static_cast<double>(m_MultiBand.Band(band).Filter().Q());
  return true;
}

bool CMyFX::SetMultibandCompressor(signed char on, int band) {
  if (!ValidBand(band)) return false;
  // The on value is passed through unchecked.
  m_MultiBand.SetBandCompressorOnOff(on, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompressor(signed char* on, int band) {
  if (on == nullptr || !ValidBand(band)) return false;
  const auto* r = m_MultiBand.Band(band).PrepareCoefs<DynamicBandCoefs>();
  *on = r != nullptr && r->mCompressorBypass == 0 ? 1 : 0;
  return true;
}

bool CMyFX::SetMultibandCompHardknee(signed char hard, int band) {
  if (!ValidBand(band)) return false;
  m_MultiBand.SetBandCompressorHardKnee(hard, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompHardknee(signed char* hard, int band) {
  if (hard == nullptr || !ValidBand(band)) return false;
  *hard = m_MultiBand.Band(band).Compressor().mHardKnee != 0 ? 1 : 0;
  return true;
}

// The band compressor setters below accept any band index and ignore one
// outside 0..7, as the module does.

bool CMyFX::SetMultibandCompressorRatio(double ratio, int band) {
  // A non-finite value fails. A finite value for a band outside 0..7 succeeds but changes nothing
  // and skips the hand-over.
  if (!IsFinite(ratio)) return false;
  if (!ValidBand(band)) return true;
  // Unlike the volume compressor, the top ratio and above is a limiter (slope 1).
  double slope = 0.0;
  // The module takes a slope, not a ratio. A ratio of 4 inside the range gives 1 - 1/4 = 0.75, and
  // 2 gives 0.5. At or below the range minimum the slope stays 0, meaning no compression. At or
  // above the maximum it is 1.
  if (ratio >= kRatio.max) {
    slope = 1.0;
  } else if (ratio > kRatio.min) {
    slope = 1.0 - 1.0 / ratio;
  }
  m_MultiBand.SetBandCompressorRatio(slope, band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompressorRatio(double* ratio, int band) {
  if (ratio == nullptr || !ValidBand(band)) return false;
  const auto* c = m_MultiBand.Band(band).Compressor().PrepareCoefs<PolyCompCoefs>();
  const double slope = c != nullptr ? static_cast<double>(c->Ratio) : 0.0;
  *ratio = slope >= 1.0 ? 20.0 : 1.0 / (1.0 - slope);
  return true;
}

bool CMyFX::SetMultibandCompressorThreshold(double dB, int band) {
  if (!IsFinite(dB)) return false;
  if (!ValidBand(band)) return true;
  // Out-of-range thresholds are stored at the nearest bound, so reading back can differ from what
  // was set.
  m_MultiBand.SetBandCompressorThreshold(Clamp(dB, kThreshold.min, kThreshold.max), band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompressorThreshold(double* dB, int band) {
  if (dB == nullptr || !ValidBand(band)) return false;
  *dB = static_cast<double>(m_MultiBand.ThresholdDb(band));
  return true;
}

bool CMyFX::SetMultibandCompressorAttack(double ms, int band) {
  if (!IsFinite(ms)) return false;
  if (!ValidBand(band)) return true;
  m_MultiBand.SetBandCompressorAttack(Clamp(ms, kAttack.min, kAttack.max), band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompressorAttck(double* ms, int band) {
  if (ms == nullptr || !ValidBand(band)) return false;
  *ms = static_cast<double>(m_MultiBand.AttackMs(band));
  return true;
}

bool CMyFX::SetMultibandCompressorRelease(double ms, int band) {
  if (!IsFinite(ms)) return false;
  if (!ValidBand(band)) return true;
  m_MultiBand.SetBandCompressorRelease(Clamp(ms, kRelease.min, kRelease.max), band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompressorRelease(double* ms, int band) {
  if (ms == nullptr || !ValidBand(band)) return false;
  *ms = static_cast<double>(m_MultiBand.ReleaseMs(band));
  return true;
}

bool CMyFX::SetMultibandCompressorMakeup(double dB, int band) {
  if (!IsFinite(dB)) return false;
  if (!ValidBand(band)) return true;
  m_MultiBand.SetBandCompressorMakeup(Clamp(dB, kMakeup.min, kMakeup.max), band);
  m_MultiBand.SwitchCoefs();
  return true;
}

bool CMyFX::GetMultibandCompressorMakeup(double* dB, int band) {
  if (dB == nullptr || !ValidBand(band)) return false;
  const auto* r = m_MultiBand.Band(band).PrepareCoefs<DynamicBandCoefs>();
  *dB = r != nullptr && r->mMakeup > 0.0f ? 20.0 * std::log10(static_cast<double>(r->mMakeup)) : 0.0;
  return true;
}
