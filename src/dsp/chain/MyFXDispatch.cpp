// CMyFX::SetParameter: the one entry through which every effect parameter
// reaches the chain (stored parameters at load, change notifications from other
// processes, ALGFX_SetParameter), and the defaults by id.
//
// The id picks its row of the table generated from catalogue/dispatch.csv
// (MyFXDispatchTable.h): the setter or module operation, and how the value is
// converted (per cent / 100, clamps, truncation, flags, active -> bypass); the
// equaliser band fields are decoded from the id. A setter may still refuse the
// converted value; the dispatcher answers true for every id it handles all the
// same, and false for an id it does not know.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <iterator>

#include "MyFX.h"
#include "MyFXDispatch.h"
#include "MyFXDispatchTable.h"
#include "MyFXSettersUtil.h"
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::IsFinite;
using kelto::chain::Off;
using kelto::chain::On;
using kelto::chain::ToFloat;
using kelto::chain::ToInt32;
using kelto::params::ParamRange;
using kelto::params::RangeOf;

bool IsEQParameter(unsigned int id, int base, int* band, int* slot) {
  const auto d = static_cast<int32_t>(id - static_cast<unsigned int>(base));
  const int32_t b = d / 10;
  const int32_t s = d - 10 * b;
  if (static_cast<uint32_t>(b) > 9u || static_cast<uint32_t>(s) > 4u) return false;
  if (band != nullptr) *band = b;
  if (slot != nullptr) *slot = s;
  return true;
}

namespace {

constexpr unsigned int kMultibandFirst = QAAP_QVBAND0_ONOFF;
constexpr unsigned int kMultibandFields = QAAP_QVBAND1_ONOFF - QAAP_QVBAND0_ONOFF;

constexpr ParamRange kChainType = RangeOf(QAAP_CHAIN_TYPE);
// The mode is taken as unsigned, so a negative one is above the top too.
constexpr ParamRange kEchoCancelMode = RangeOf(QAAP_ECHO_CANCELLER_SUPPORT);

// Equaliser bases in the order they are tried, with the bank and the
// right-channel flag each selects.
struct EqBase {
  int base;
  int bank;
  int right;
};
constexpr EqBase kEqBases[] = {
    {QAAP_BAND1_TYPE, 0, 0},        {QAAP_BAND1_R_TYPE, 0, 1},     {QAAP_PEQ2_BAND1_TYPE, 1, 0},
    {QAAP_CENTER_BAND1_TYPE, 2, 0}, {QAAP_LFE_BAND1_TYPE, 3, 0},   {QAAP_REAR_BAND1_TYPE, 4, 0},
    {QAAP_SIDES_BAND1_TYPE, 5, 0},
};
// A bank's ten bands stand ten ids apart, five fields each; its last field is
// the tenth band's active flag.
constexpr unsigned int kBandStride = 10;
constexpr unsigned int kLastBandField = 9 * kBandStride + 4;

// 1 - n without overflow, for the "1 - int(value)" bypass ids.
int OneMinus(int32_t n) { return static_cast<int>(std::clamp<int64_t>(1 - static_cast<int64_t>(n), INT_MIN, INT_MAX)); }

// The model parameters of the excursion limiter ({f0, Qm, Re, R0}) live in the
// volume module without a setter of their own.
struct ExcursionParamsAccess : CIVolSt4 {
  static float* Params(CIVolSt4& v) { return v.*(&ExcursionParamsAccess::m_fExParams); }
};

}  // namespace

void CMyFX::UpdateQuorAmbisonicsV2Bypass() {
  m_Ambisonics.CalibSensorFromSharedMemory();
  const int bypass = m_AmbisonicsOnValue == 0.0 || m_JKActivated == 0 ? 1 : 0;
  m_Ambisonics.SetByPassValue(bypass);
  m_Ambisonics.SwitchCoefs();
}

// ---- handlers of the ids whose handling is more than one setter call ----------------------

namespace kelto::chain::dispatch {

void TrebleRangeFactor(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_StoredTrebleRangeFactor = value;
  fx.SetRangeFactor_Treble(fx.m_CompatibilityMode == 1 ? 0.6 : value);
}

void CompatibilityMode(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_CompatibilityMode = ToInt32(value);
  fx.ApplyDSPCompatibilityMode();
}

void SystemVolumeEnable(CMyFX& fx, unsigned int /*id*/, double value) {
  if (value == 0.0 || value == 1.0) {
    fx.m_IVolume.SetSystemVolumeEnable(static_cast<unsigned char>(value));
    fx.m_IVolume.SwitchCoefs();
  }
}

void ChainType(CMyFX& fx, unsigned int /*id*/, double value) {
  int32_t type = ToInt32(value);
  if (fx.m_RateReduction > 1) type = 2;
  // A value from the store that names no chain type would leave the paths guessing.
  if (type < kChainType.min || type > kChainType.max) {
    MYFX_TRACE(2, "QuorAudio Error: chain type %d refused", static_cast<int>(type));
    return;
  }
  fx.m_ChainType = fx.m_InputFormat.channels != 2 && type == 2 ? 0u : static_cast<unsigned int>(type);
  if (auto* c = fx.m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->FrameMode = fx.m_ChainType == 1 ? 1 : 0;
  fx.m_IVolume.UpdateProcessFlag();
  fx.m_IVolume.UpdateCurves();
  fx.m_IVolume.SwitchCoefs();
}

void IgnoreSystemGainForEc(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_IgnoreSystemGainForEC = On(value) ? 1 : 0;
}

void EchoCancelSupport(CMyFX& fx, unsigned int /*id*/, double value) {
  const auto mode = std::min(static_cast<uint32_t>(ToInt32(value)), static_cast<uint32_t>(kEchoCancelMode.max));
  fx.m_ECMode = mode;
  if (fx.m_LockedForProcess != 0 && fx.m_ECSourcePresent == 0 && mode <= 1) {
    MYFX_TRACE(1, "CMyFX.SetParameter -> m_SharedBuffer.SetRenderActive -> %d", static_cast<int>(mode));
    if (mode == 1 && (!fx.m_SharedBuffer.IsAttached() || fx.m_SharedBuffer.GetFormat() == nullptr)) {
      fx.CreateECShardBuffer(kInitFirst);
    }
    fx.m_SharedBuffer.SetRenderActive(mode == 1 ? 1 : 0);
  }
}

void HeadphoneUpmix(CMyFX& fx, unsigned int /*id*/, double value) { fx.m_HeadphoneUpmix = On(value) ? 1 : 0; }

// The stereo treble amount is kept for the compatibility mode.
void TrebleEffect(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_StoredTrebleEffect = value * 0.01;
  fx.SetQuorHfEffect(fx.m_StoredTrebleEffect, QAAP_QUOR_HF_EFFECT);
}

void CrossTalkGain(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_Quor3D.m_fXTalkGainDb = ToFloat(value);
  fx.m_Quor3D.SetHeadPhonesXTalk();
  fx.m_Quor3D.SwitchCoefs();
}

// Target and range reach the leveller only through the compatibility mode.
void LevelerTarget(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_StoredLevelerTarget = value;
  if (fx.m_CompatibilityMode == 1) fx.ApplyDSPCompatibilityMode();
}

void LevelerRange(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_StoredLevelerRange = value;
  if (fx.m_CompatibilityMode == 1) fx.ApplyDSPCompatibilityMode();
}

// Make-up and threshold are kept; the compatibility mode sets its own.
void LevelerMakeup(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_StoredLevelerMakeup = value;
  if (fx.m_CompatibilityMode != 1) fx.SetiVolumeLevelerMakeupGain(value, kAllGroups);
}

void LevelerThreshold(CMyFX& fx, unsigned int /*id*/, double value) {
  const bool surround = SurroundInput(fx);
  fx.m_StoredLevelerThreshold = value;
  if (fx.m_CompatibilityMode != 1) {
    fx.SetiVolumeLevelerThreshold(value);
    if (surround) fx.SetSurriVolumeLevelerThreshold(value, kAllGroups);
  }
}

// Switching a protection on or off restarts its reported gain at 1.
void ExcursionOnOff(CMyFX& fx, unsigned int /*id*/, double value) {
  if (auto* c = fx.m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->ExcursionFlag = value > 0.0 ? 1 : 0;
  for (std::atomic<float>& gain : fx.m_ProtectionGain) gain.store(1.0f, std::memory_order_relaxed);
  fx.m_IVolume.UpdateProcessFlag();
  fx.m_IVolume.SwitchCoefs();
}

void ThermalOnOff(CMyFX& fx, unsigned int /*id*/, double value) {
  if (auto* c = fx.m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->ThermalFlag = value > 0.0 ? 1 : 0;
  fx.m_ThermalGain.store(1.0f, std::memory_order_relaxed);
  fx.m_IVolume.UpdateProcessFlag();
  fx.m_IVolume.SwitchCoefs();
}

// One of {f0, Qm, Re, R0}; the excursion low pass is recomputed from all four.
void ExcursionModel(CMyFX& fx, unsigned int id, double value) {
  float* params = ExcursionParamsAccess::Params(fx.m_IVolume);
  params[id - QAAP_IVOLUME_EXCURSION_MODEL_F0] = ToFloat(value);
  float coefs[5];
  CIVolSt4::RecalcExcursionLpf(params[0], params[1], params[2], params[3],
                               static_cast<CIVolSt&>(fx.m_IVolume).SampleRate(), coefs);
  fx.m_IVolume.m_ExcursionFilter.Set(coefs);
  fx.m_IVolume.SwitchCoefs();
}

// The compatibility mode runs the two lowest bands only.
void MultibandOnOff(CMyFX& fx, unsigned int id, double value) {
  const int band = static_cast<int>((id - kMultibandFirst) / kMultibandFields);
  fx.m_StoredMultibandOnOff[band] = ToInt32(value);
  const bool forcedOff = fx.m_CompatibilityMode == 1 && band > 1;
  fx.SetMultibandBypassBand(Off(value) || forcedOff ? 1 : 0, band);
}

void NoiseRiderActive(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_NoiseRider.SetByPassValue(static_cast<unsigned char>(1u - static_cast<uint32_t>(ToInt32(value))));
}

void ExciterActive(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_QuorExciter.SetByPassValue(OneMinus(ToInt32(value)));
  fx.m_QuorExciter.SwitchCoefs();
}

void LightExciter(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_QuorExciter.SetLightMode(ToInt32(value) == 1);
  fx.m_QuorExciter.SwitchCoefs();
}

void AmbisonicsActive(CMyFX& fx, unsigned int /*id*/, double value) {
  fx.m_AmbisonicsOnValue = value;
  fx.UpdateQuorAmbisonicsV2Bypass();
}

}  // namespace kelto::chain::dispatch

namespace {

// The table row of an id, or null.
const kelto::chain::dispatch::Row* FindRow(unsigned int id) {
  const auto& rows = kelto::chain::dispatch::kRows;
  const auto* row = std::lower_bound(std::begin(rows), std::end(rows), id,
                                     [](const kelto::chain::dispatch::Row& r, unsigned int i) { return r.id < i; });
  return row != std::end(rows) && row->id == id ? row : nullptr;
}

constexpr bool RowsAscend() {
  const auto& rows = kelto::chain::dispatch::kRows;
  for (std::size_t i = 1; i < std::size(rows); ++i) {
    if (rows[i - 1].id >= rows[i].id) return false;
  }
  return true;
}
static_assert(RowsAscend(), "the lookup needs the rows ascending by id, each id once");

}  // namespace

bool CMyFX::SetParameter(unsigned int id, double value) {
  MYFX_TRACE(2, "SetParameter(%d, %g)", static_cast<int>(id), value);
  // Values come from other processes: one that is not a number is never applied.
  if (!IsFinite(value)) {
    MYFX_TRACE(2, "QuorAudio Error: Parameter %u refused, value is not finite", id);
    return false;
  }

  if (const kelto::chain::dispatch::Row* row = FindRow(id); row != nullptr) {
    using kelto::chain::dispatch::Trace;
    if (row->trace == Trace::kIdValue) MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
    if (row->trace == Trace::kNameValue) MYFX_TRACE(2, "%s = %g", row->name, value);
    if (row->handler != nullptr) row->handler(*this, id, value);
    return true;
  }

  // Every other id: an equaliser band field, or unknown.
  for (const EqBase& eq : kEqBases) {
    int band = 0;
    int slot = 0;
    if (!IsEQParameter(id, eq.base, &band, &slot)) continue;
    MYFX_TRACE(2, "EQParam=%d, EQType=%d, Band=%d, Band-Parameter=%d, Value=%g", static_cast<int>(id), eq.bank, band,
               slot, value);
    switch (slot) {
      case 0: SetPEQType(band, static_cast<unsigned int>(ToInt32(value)), eq.bank, eq.right); break;
      case 1: SetPEQFreq(band, value, eq.bank, eq.right); break;
      case 2: SetPEQGain(band, value, eq.bank, eq.right); break;
      case 3: SetPEQQ(band, value, eq.bank, eq.right); break;
      default: SetPEQActive(band, On(value), eq.bank, eq.right); break;
    }
    return true;
  }
  MYFX_TRACE(2, "QuorAudio Error: Unknown parameter %u", id);
  return false;
}

// ---- defaults ---------------------------------------------------------------------------------

namespace {

// Ids without a catalogue row that have a default all the same.
struct IdDefault {
  unsigned int id;
  double value;
};
constexpr IdDefault kUncataloguedDefaults[] = {
    {QAAP_ACTIVE_FRONT, 1.0},
    {QAAP_MUTE_ACTIVE_FRONT, 0.0},
    {QAAP_AMBISONICSV2_SENSOR_TYPE, 1.0},
    {QAAP_AMBISONICSV2_CENTER_REFLECTION_TRIM, 100.0},
    {QAAP_HEADPHONE_UPMIX_ACTIVE, 0.0},
};

}  // namespace

bool CMyFX::GetDefaultValueForBandParam(unsigned int band, unsigned int slot, double& value) {
  switch (slot) {
    case 0: value = band == 0 ? 4.0 : (band == 9 ? 2.0 : 0.0); return true;  // high pass, high shelf, peak
    case 1: value = 32.0 * static_cast<double>(1u << std::min(band, 30u)); return true;
    case 2:
    case 4: value = 0.0; return true;
    case 3: value = band == 0 ? 0.4 : (band == 9 ? 0.71 : 3.0); return true;
    default: return false;
  }
}

bool CMyFX::GetDefaultParameter(unsigned int id, double& value) {
  if (id == QAAP_QUOR_NR_ACTIVE || id == QAAP_QUOR_NR_MODE || id == QAAP_QUOR_NR_INTENSITY) {
    const unsigned int knsId = id == QAAP_QUOR_NR_ACTIVE ? cKNSOutput::PARAM_ACTIVE
                               : id == QAAP_QUOR_NR_MODE ? cKNSOutput::PARAM_MODE
                                                         : cKNSOutput::PARAM_INTENSITY;
    return cKNSOutput::GetDefaultParameter(knsId, value);
  }

  // Equaliser bands; banks 0 and 1 share their defaults.
  if (id >= QAAP_BAND1_TYPE && id <= QAAP_PEQ2_BAND10_ACTIVE) {
    const unsigned int d = id - QAAP_BAND1_TYPE;
    const unsigned int slot = d % kBandStride;
    return GetDefaultValueForBandParam(d / kBandStride, slot >= 5 ? slot - 5 : slot, value);
  }
  if (IsRightChannelParameter(id)) {
    const unsigned int d = id - QAAP_BAND1_R_TYPE;
    return GetDefaultValueForBandParam(d / kBandStride, d % kBandStride, value);
  }
  for (const unsigned int base :
       {QAAP_CENTER_BAND1_TYPE, QAAP_LFE_BAND1_TYPE, QAAP_REAR_BAND1_TYPE, QAAP_SIDES_BAND1_TYPE}) {
    if (id < base || id > base + kLastBandField) continue;
    const unsigned int band = (id - base) / kBandStride;
    const unsigned int slot = (id - base) % kBandStride;
    MYFX_TRACE(2, "Parameter (%d), Band (%d), Band-Parameter(%d) = %g", static_cast<int>(id), static_cast<int>(band),
               static_cast<int>(slot), value);
    return GetDefaultValueForBandParam(band, slot, value);
  }

  // Every other id: the catalogue's default, the multiband band fields included.
  if (const ParamRange* r = kelto::params::FindParamRange(id); r != nullptr && r->hasDefault) {
    value = r->defaultValue;
    return true;
  }
  for (const IdDefault& d : kUncataloguedDefaults) {
    if (d.id == id) {
      value = d.value;
      return true;
    }
  }
  return false;
}
