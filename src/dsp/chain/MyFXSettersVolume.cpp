// Setters of CMyFX for the volume stage: the stereo four-channel intelligent
// volume (with its leveller and compressor) and the four groups of the
// multichannel volume.
#include <algorithm>
#include <cmath>

#include "MyFX.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::Clamp;
using kelto::chain::InRange;
using kelto::chain::IsFinite;
using kelto::chain::IsZeroOrOne;
using kelto::chain::ToFloat;
using kelto::chain::ToInt32;

namespace {

using kelto::params::ParamRange;
using kelto::params::RangeOf;

// The channel argument that addresses every group of the multichannel volume at once.
constexpr unsigned int kAllGroups = 100;
constexpr ParamRange kGain = RangeOf(QAAP_IVOLUME_GAIN);
// The gain setters also take the attenuations below the parameter's range that
// callers of the typed interface may ask for; gains just above the range's top
// count as the top.
constexpr double kMinGainDb = -80.0;
// A gain at most 0.0001 dB above kGain.max passes the setters' range check, and the setters then
// cap it to kGain.max.
constexpr double kMaxGainDb = kGain.max + 0.0001;
constexpr ParamRange kGate = RangeOf(QAAP_IVOLUME_GATE);
constexpr ParamRange kCeiling = RangeOf(QAAP_IVOLUME_CEILING);
constexpr ParamRange kLevelerThreshold = RangeOf(QAAP_LEVELER_THRESHOLD);
constexpr ParamRange kLevelerMakeup = RangeOf(QAAP_LEVELER_MAKEUP);
constexpr ParamRange kCompRatio = RangeOf(QAAP_VOLUME_COMPRESSOR_RATIO);
constexpr ParamRange kCompThreshold = RangeOf(QAAP_VOLUME_COMPRESSOR_THRESHOLD);
constexpr ParamRange kCompAttack = RangeOf(QAAP_VOLUME_COMPRESSOR_ATTACK);
constexpr ParamRange kCompRelease = RangeOf(QAAP_VOLUME_COMPRESSOR_RELEASE);
constexpr ParamRange kCompMakeup = RangeOf(QAAP_VOLUME_COMPRESSOR_MAKEUP);

// Any non-zero bypass value counts as bypassed, whatever type ByPass returns.
bool Bypassed(const CIVolSt& volume) { return static_cast<int>(volume.ByPass()) != 0; }

// Calls f(group) for the group a channel argument addresses: 0..3 one group,
// 100 all four; any other value none.
template <class F>
void ForAddressedGroups(unsigned int channel, F&& f) {
  // The unsigned comparison sends a channel below kGroups to that one group; 100 loops over all
  // groups, and any other value calls f for none.
  if (channel < static_cast<unsigned int>(CQuorVolSurr::kGroups)) {
    f(static_cast<int>(channel));
  } else if (channel == kAllGroups) {
    for (int g = 0; g < CQuorVolSurr::kGroups; ++g) f(g);
  }
}

// The group argument of a CQuorVolSurr group setter, or -1 when the channel
// argument addresses no group (the volume itself would take it as "all").
int GroupArgument(unsigned int channel) {
  // Returns 100 itself for all groups; -1 makes the surround setters skip the set, though they
  // still switch coefficients and return true.
  if (channel < static_cast<unsigned int>(CQuorVolSurr::kGroups)) return static_cast<int>(channel);
  return channel == kAllGroups ? static_cast<int>(kAllGroups) : -1;
}

// Linear gain to dB as 20·log10(gain): 0.5 gives about -6.02 dB, 1 gives 0 dB; zero or negative
// gain reads as -200 dB instead of log10's -infinity or NaN.
double GainDb(float gain) { return gain > 0.0f ? 20.0 * std::log10(static_cast<double>(gain)) : -200.0; }

}  // namespace

// With two input channels only m_IVolume changes and channel is ignored; below two it returns
// false with nothing changed; above two the addressed groups change, each through its CIVolSt4
// base. When curves is true each changed volume that is not bypassed updates its curves before
// coefficients switch. An unaddressed channel such as 7 changes nothing yet still switches and
// returns true.
template <class Apply>
bool CMyFX::ApplyToVolumes(unsigned int channel, bool curves, Apply&& apply) {
  const unsigned int channels = InputChannels();
  if (channels == 2) {
    apply(static_cast<CIVolSt4&>(m_IVolume));
    if (curves && !Bypassed(m_IVolume)) m_IVolume.UpdateCurves();
    m_IVolume.SwitchCoefs();
    return true;
  }
  if (channels < 2) return false;
  ForAddressedGroups(channel, [&](int g) {
    CQVSideChain& group = m_QuorVolSurr.SideChain(g);
    apply(static_cast<CIVolSt4&>(group));
    if (curves && !Bypassed(group)) group.UpdateCurves();
  });
  // One switch for the whole multichannel volume, after every addressed group has taken the new
  // value.
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

// ---- stereo volume stage --------------------------------------------------------------------

bool CMyFX::SetiVolumeGain(double dB) {
  // Accepts from -80 dB up to just above the range top; NaN fails both comparisons.
  if (!InRange(dB, kMinGainDb, kMaxGainDb)) return false;
  // The dB value is capped at kGain.max, scaled by m_RangeFactorVolume and capped again, so a
  // factor above 1 cannot push it past the top; with a factor of 2, -10 dB is stored as -20 dB.
  m_IVolume.SetGainVolume(ToFloat(std::min(std::min(dB, kGain.max) * m_RangeFactorVolume, kGain.max)));
  m_IVolume.SwitchCoefs();
  return true;
}

// Divides by m_RangeFactorVolume to undo the setter's scaling, so -10 dB set with a factor of 2
// reads back as -10 dB unless a cap cut it.
bool CMyFX::GetiVolumeGain(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.GetGainVolume()) / m_RangeFactorVolume;
  return true;
}

bool CMyFX::SetiVolumeDynamic(double dB) {
  if (!IsFinite(dB)) return false;
  // The dB value is stored as a linear amplitude 10^(dB/20): -20 dB gives 0.1, 0 dB gives 1.
  m_IVolume.SetLowFloor(0, 0, static_cast<float>(std::pow(10.0, dB / 20.0)));
  m_IVolume.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeDynamic(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.GetLowFloor());
  return true;
}

bool CMyFX::SetiVolumeLowLevelGain(double dB) {
  if (!IsFinite(dB)) return false;
  // Stored in dB as given, only saturated to the float range by ToFloat; no catalogue range
  // applies.
  m_IVolume.SetLowLevelGain(ToFloat(dB));
  m_IVolume.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeLowLevelGain(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.GetLowLevelGain());
  return true;
}

bool CMyFX::SetiVolumeGate(double dB) {
  if (!InRange(dB, kGate.min, kGate.max)) return false;
  m_IVolume.SetGate(static_cast<float>(dB));
  m_IVolume.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeGate(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.GetGateThreshold());
  return true;
}

bool CMyFX::SetiVolumeLeveler(signed char on) {
  // Any non-zero on gives leveller bypass 0 and zero gives 1; no value is rejected.
  m_IVolume.SetLevelerByPassValue(on != 0 ? 0 : 1);
  m_IVolume.SwitchCoefs();
  return true;
}

// Leveller bypass 0 reads as on (1); any other bypass value reads as 0.
bool CMyFX::GetiVolumeLeveler(signed char* on) {
  if (on == nullptr) return false;
  *on = m_IVolume.GetLevelerByPassValue() == 0 ? 1 : 0;
  return true;
}

bool CMyFX::SetiVolumeHardknee(double value) {
  if (!IsZeroOrOne(value)) return false;
  // The value is exactly 0.0 or 1.0 here, so the cast is exact.
  m_IVolume.SetHardknee(static_cast<unsigned char>(value));
  m_IVolume.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeHardknee(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_IVolume.GetHardknee());
  return true;
}

bool CMyFX::SetiVolumeByPass(double bypass) {
  if (!IsZeroOrOne(bypass)) return false;
  m_IVolume.SetByPassValue(static_cast<unsigned char>(bypass));
  m_IVolume.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeByPass(double* bypass) {
  if (bypass == nullptr) return false;
  *bypass = static_cast<double>(static_cast<int>(m_IVolume.ByPass()));
  return true;
}

bool CMyFX::SetiVolumeCeiling(double dB) {
  if (!InRange(dB, kCeiling.min, kCeiling.max)) return false;
  m_IVolume.SetCeiling(static_cast<float>(dB));
  m_IVolume.SwitchCoefs();
  return true;
}

// Reads the ceiling that SetiVolumeCeiling stores.
bool CMyFX::GetiVolumeTrimOutput(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.GetCeiling());
  return true;
}

bool CMyFX::SetiVolumeSystemVolumeEnable(double value) {
  if (!IsZeroOrOne(value)) return false;
  m_IVolume.SetSystemVolumeEnable(static_cast<unsigned char>(value));
  m_IVolume.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeSystemVolumeEnable(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_IVolume.GetSystemVolumeEnable());
  return true;
}

bool CMyFX::SetiVolumeLevelerThreshold(double dB) {
  if (!IsFinite(dB)) return false;
  // An out-of-range threshold is clamped rather than rejected; only a non-finite value fails. A
  // bypassed volume keeps the new threshold without updating curves or switching coefficients.
  m_IVolume.m_Leveler.SetLimThrsh(static_cast<float>(Clamp(dB, kLevelerThreshold.min, kLevelerThreshold.max)));
  if (!Bypassed(m_IVolume)) {
    m_IVolume.UpdateCurves();
    m_IVolume.SwitchCoefs();
  }
  return true;
}

bool CMyFX::GetiVolumeLevelerThreshold(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.m_Leveler.GetLimThrshDb());
  return true;
}

// ---- surround counterparts (multichannel volume) ----------------------------------------------

bool CMyFX::SetSurriVolumeGain(double dB, unsigned int channel) {
  if (!InRange(dB, kMinGainDb, kMaxGainDb)) return false;
  // A channel that addresses no group skips the set, but coefficients still switch and true is
  // returned; the other surround setters here follow the same rule.
  if (const int g = GroupArgument(channel); g >= 0) {
    // Same cap, scale, cap sequence as SetiVolumeGain; g is 0..3 for one group or 100 for all.
    m_QuorVolSurr.SetSurrGainVolume(ToFloat(std::min(std::min(dB, kGain.max) * m_RangeFactorVolume, kGain.max)), g);
  }
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeDynamic(double dB, unsigned int channel) {
  if (!IsFinite(dB)) return false;
  if (const int g = GroupArgument(channel); g >= 0) {
    // Same 10^(dB/20) conversion as the stereo setter, so -20 dB is stored as 0.1.
    m_QuorVolSurr.SetSurrLowFloor(0, 0, static_cast<float>(std::pow(10.0, dB / 20.0)), g);
  }
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeLowLevelGain(double dB, unsigned int channel) {
  if (!IsFinite(dB)) return false;
  if (const int g = GroupArgument(channel); g >= 0) m_QuorVolSurr.SetSurrLowLevelGain(ToFloat(dB), g);
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeGate(double dB, unsigned int channel) {
  if (!InRange(dB, kGate.min, kGate.max)) return false;
  if (const int g = GroupArgument(channel); g >= 0) m_QuorVolSurr.SetSurrGate(static_cast<float>(dB), g);
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeLeveler(signed char on, unsigned int channel) {
  if (const int g = GroupArgument(channel); g >= 0) {
    // Same inversion as SetiVolumeLeveler: non-zero on gives bypass 0.
    m_QuorVolSurr.SetSurrLevelerByPassValue(static_cast<unsigned char>(on != 0 ? 0 : 1), g);
  }
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeHardknee(double value, unsigned int channel) {
  if (!IsZeroOrOne(value)) return false;
  if (const int g = GroupArgument(channel); g >= 0) {
    m_QuorVolSurr.SetSurrHardknee(static_cast<unsigned char>(value), g);
  }
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeByPass(double bypass, unsigned int channel) {
  if (!IsZeroOrOne(bypass)) return false;
  if (const int g = GroupArgument(channel); g >= 0) {
    m_QuorVolSurr.SetSurrByPassValue(static_cast<unsigned char>(bypass), g);
  }
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeCeiling(double dB, unsigned int channel) {
  if (!InRange(dB, kCeiling.min, kCeiling.max)) return false;
  if (const int g = GroupArgument(channel); g >= 0) m_QuorVolSurr.SetSurrCeiling(static_cast<float>(dB), g);
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurriVolumeLevelerThreshold(double dB, unsigned int channel) {
  if (!IsFinite(dB)) return false;
  const auto value = static_cast<float>(Clamp(dB, kLevelerThreshold.min, kLevelerThreshold.max));
  // Unlike the other surround setters, this one sets each addressed group by index and updates
  // that group's curves when it is not bypassed.
  ForAddressedGroups(channel, [&](int g) {
    m_QuorVolSurr.SetSurrLevelerLimThrsh(value, g);
    CQVSideChain& group = m_QuorVolSurr.SideChain(g);
    if (!Bypassed(group)) group.UpdateCurves();
  });
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

// ---- setters that serve both layouts -----------------------------------------------------------

bool CMyFX::SetiVolumeLevelerMakeupGain(double dB, unsigned int channel) {
  if (!IsFinite(dB)) return false;
  // Clamped to the catalogue range, then routed by ApplyToVolumes with curve updates.
  const auto value = static_cast<float>(Clamp(dB, kLevelerMakeup.min, kLevelerMakeup.max));
  return ApplyToVolumes(channel, true, [value](CIVolSt4& v) { v.m_Leveler.SetMakeupGainDb(value); });
}

// Like the other getters here, reads only m_IVolume, so values set on the multichannel groups do
// not show.
bool CMyFX::GetiVolumeLevelerMakeupGain(double* dB) {
  if (dB == nullptr) return false;
  *dB = static_cast<double>(m_IVolume.m_Leveler.GetMakeupGainDb());
  return true;
}

bool CMyFX::SetiVolumeLevelerWeighing(double value, unsigned int channel) {
  if (!IsFinite(value)) return false;
  // The value is rounded to float, then truncated toward zero with saturation: 2.7 gives 2 and
  // -1.5 gives -1; the type itself is not range-checked here.
  const int type = ToInt32(static_cast<double>(ToFloat(value)));
  return ApplyToVolumes(channel, false, [type](CIVolSt4& v) { v.m_Leveler.SetWeightFilterType(type); });
}

bool CMyFX::GetiVolumeLevelerWeighing(double* value) {
  if (value == nullptr) return false;
  // WeightType comes from the leveller's prepared coefficients; null coefficients read as 0.
  const auto* c = m_IVolume.m_Leveler.PrepareCoefs<LevelerCoefs>();
  *value = c != nullptr ? static_cast<double>(c->WeightType) : 0.0;
  return true;
}

bool CMyFX::SetiVolumeLevelerAttack(double value, unsigned int channel) {
  if (!IsFinite(value)) return false;
  const float ms = ToFloat(value);
  // The attack is only checked to be finite and saturated to float, not clamped to a range; the
  // release and Q setters below do the same.
  return ApplyToVolumes(channel, false, [ms](CIVolSt4& v) { v.m_Leveler.SetAtk(ms); });
}

bool CMyFX::GetiVolumeLevelerAttack(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_IVolume.m_Leveler.GetAtk());
  return true;
}

// A constant, independent of the current attack.
bool CMyFX::GetiVolumeLevelerAttackDefault(double* value) {
  if (value == nullptr) return false;
  *value = 1000.0;
  return true;
}

bool CMyFX::SetiVolumeLevelerRelease(double value, unsigned int channel) {
  if (!IsFinite(value)) return false;
  const float ms = ToFloat(value);
  return ApplyToVolumes(channel, false, [ms](CIVolSt4& v) { v.m_Leveler.SetRel(ms); });
}

bool CMyFX::GetiVolumeLevelerRelease(double* value) {
  if (value == nullptr) return false;
  *value = static_cast<double>(m_IVolume.m_Leveler.GetRel());
  return true;
}

bool CMyFX::GetiVolumeLevelerReleaseDefault(double* value) {
  if (value == nullptr) return false;
  *value = 1000.0;
  return true;
}

bool CMyFX::SetiVolumeLevelerQ(double value, unsigned int channel) {
  if (!IsFinite(value)) return false;
  const float q = ToFloat(value);
  return ApplyToVolumes(channel, false, [q](CIVolSt4& v) { v.m_Leveler.SetQ(q); });
}

// With null coefficients or a stored 1/Q of 0 this returns 0.5, the same value as the default; a
// stored 2.0 reads as Q 0.5.
bool CMyFX::GetiVolumeLevelerQ(double* value) {
  if (value == nullptr) return false;
  // The leveller keeps 1/Q as the last word of its step polynomial.
  const auto* c = m_IVolume.m_Leveler.PrepareCoefs<LevelerCoefs>();
  *value = c != nullptr && c->Poly[3] != 0.0f ? 1.0 / static_cast<double>(c->Poly[3]) : 0.5;
  return true;
}

bool CMyFX::GetiVolumeLevelerQDefault(double* value) {
  if (value == nullptr) return false;
  *value = 0.5;
  return true;
}

bool CMyFX::SetiVolumeCompressorRatio(double ratio, unsigned int channel) {
  if (!IsFinite(ratio)) return false;
  // The volume compressor stops at its top ratio.
  const double r = ratio < kCompRatio.min ? kCompRatio.min : std::min(ratio, kCompRatio.max);
  // The ratio is stored as slope 1 - 1/r: a ratio of 4 gives 0.75, and the minimum ratio 1 (if
  // that is the range's bottom) would give 0.
  const auto slope = static_cast<float>(1.0 - 1.0 / r);
  return ApplyToVolumes(channel, true, [slope](CIVolSt4& v) { v.m_PolyComp.SetRatio(slope); });
}

bool CMyFX::GetiVolumeCompressorRatio(double* ratio) {
  if (ratio == nullptr) return false;
  const auto* c = m_IVolume.m_PolyComp.PrepareCoefs<PolyCompCoefs>();
  // Inverts the setter with r = 1/(1 - slope), so slope 0.75 reads as 4; null coefficients give
  // slope 0 and so ratio 1, and a slope of 1 or more reads as 20.
  const double slope = c != nullptr ? static_cast<double>(c->Ratio) : 0.0;
  *ratio = slope < 1.0 ? 1.0 / (1.0 - slope) : 20.0;
  return true;
}

bool CMyFX::SetiVolumeCompressorThreshold(double dB, unsigned int channel) {
  if (!IsFinite(dB)) return false;
  // Clamped to the catalogue range; curves update for each non-bypassed volume.
  const auto value = static_cast<float>(Clamp(dB, kCompThreshold.min, kCompThreshold.max));
  return ApplyToVolumes(channel, true, [value](CIVolSt4& v) { v.m_PolyComp.SetCompressorDesiredThreshold(value); });
}

// mDesiredThreshold is read as a linear gain and converted to dB by GainDb.
bool CMyFX::GetiVolumeCompressorThreshold(double* dB) {
  if (dB == nullptr) return false;
  *dB = GainDb(m_IVolume.m_PolyComp.mDesiredThreshold);
  return true;
}

bool CMyFX::SetiVolumeCompressorAttack(double ms, unsigned int channel) {
  if (!IsFinite(ms)) return false;
  // Clamped to the catalogue range; attack and release change no curves, so only coefficients
  // switch.
  const auto value = static_cast<float>(Clamp(ms, kCompAttack.min, kCompAttack.max));
  return ApplyToVolumes(channel, false, [value](CIVolSt4& v) { v.m_PolyComp.SetTcAttackMs(value); });
}

// Returns the stored attack in milliseconds as it is.
bool CMyFX::GetiVolumeCompressorAttck(double* ms) {
  if (ms == nullptr) return false;
  *ms = m_IVolume.m_PolyComp.mAttackMs;
  return true;
}

bool CMyFX::SetiVolumeCompressorRelease(double ms, unsigned int channel) {
  if (!IsFinite(ms)) return false;
  const auto value = static_cast<float>(Clamp(ms, kCompRelease.min, kCompRelease.max));
  return ApplyToVolumes(channel, false, [value](CIVolSt4& v) { v.m_PolyComp.SetTcRelMs(value); });
}

bool CMyFX::GetiVolumeCompressorRelease(double* ms) {
  if (ms == nullptr) return false;
  *ms = m_IVolume.m_PolyComp.mReleaseMs;
  return true;
}

bool CMyFX::SetiVolumeCompressorMakeup(double dB, unsigned int channel) {
  if (!IsFinite(dB)) return false;
  const auto value = static_cast<float>(Clamp(dB, kCompMakeup.min, kCompMakeup.max));
  // Clamped to the catalogue range, with curve updates; the getter reads mMakeUpGain back through
  // GainDb.
  return ApplyToVolumes(channel, true, [value](CIVolSt4& v) { v.m_PolyComp.SetMakeUpGain(value); });
}

bool CMyFX::GetiVolumeCompressorMakeup(double* dB) {
  if (dB == nullptr) return false;
  *dB = GainDb(m_IVolume.m_PolyComp.mMakeUpGain);
  return true;
}

bool CMyFX::SetiVolumeCompressor(signed char on, unsigned int channel) {
  // Only 0 and 1 pass here, unlike SetiVolumeLeveler; on 1 becomes compressor bypass 0.
  if (on != 0 && on != 1) return false;
  const unsigned char bypass = on != 0 ? 0 : 1;
  return ApplyToVolumes(channel, false, [bypass](CIVolSt4& v) { v.SetCompressorByPassValue(bypass); });
}

// Reads the compressor's own bypass: 0 reads as on.
bool CMyFX::GetiVolumeCompressor(signed char* on) {
  if (on == nullptr) return false;
  *on = static_cast<int>(m_IVolume.m_PolyComp.ByPass()) != 0 ? 0 : 1;
  return true;
}

bool CMyFX::SetiVolumeCompHardknee(signed char hard, unsigned int channel) {
  // This setter does not use ApplyToVolumes because it also writes the prepared coefficients
  // directly; fewer than two channels return false before any change.
  const unsigned int channels = InputChannels();
  if (channels < 2) return false;
  auto setKnee = [hard](CIVolSt4& v) {
    CPolyCompSt& comp = v.m_PolyComp;
    comp.mHardKnee = hard != 0 ? 1 : 0;
    // With null coefficients only mHardKnee changes; otherwise a hard knee zeroes KneeOffset and a
    // soft knee copies the coefficients' Threshold into it.
    if (auto* c = comp.PrepareCoefs<PolyCompCoefs>(); c != nullptr) c->KneeOffset = hard != 0 ? 0.0f : c->Threshold;
  };
  if (channels == 2) {
    setKnee(m_IVolume);
    // A bypassed volume stage takes the knee with its next curves update.
    if (Bypassed(m_IVolume)) return true;
    m_IVolume.UpdateCurves();
    m_IVolume.SwitchCoefs();
    return true;
  }
  // The knee goes to each addressed group, and the multichannel volume switches once, even when
  // the channel addresses no group.
  ForAddressedGroups(channel, [&](int g) {
    CQVSideChain& group = m_QuorVolSurr.SideChain(g);
    setKnee(group);
    if (!Bypassed(group)) group.UpdateCurves();
  });
  m_QuorVolSurr.SwitchCoefs();
  return true;
}

bool CMyFX::GetiVolumeCompHardknee(signed char* hard) {
  if (hard == nullptr) return false;
  *hard = m_IVolume.m_PolyComp.mHardKnee != 0 ? 1 : 0;
  return true;
}
