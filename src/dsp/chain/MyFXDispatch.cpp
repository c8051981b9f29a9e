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

constexpr unsigned int kMultibandFirst = 181;
constexpr unsigned int kMultibandLast = 300;
constexpr unsigned int kMultibandFields = 15;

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
constexpr EqBase kEqBases[] = {{40, 0, 0}, {340, 0, 1}, {45, 1, 0}, {440, 2, 0}, {540, 3, 0}, {640, 4, 0}, {740, 5, 0}};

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

struct DefaultRange {
  unsigned int first;
  unsigned int last;
  double value;
};

// Ids with a fixed default, as ranges of consecutive ids.
constexpr DefaultRange kDefaults[] = {
    {0, 3, 0.0},         {4, 4, 0.5},         {5, 5, 50.0},        {6, 6, 0.0},         {9, 9, 0.0},
    {11, 11, 1.0},       {12, 14, 0.0},       {15, 15, -80.0},     {16, 16, 0.0},       {17, 17, -140.0},
    {18, 18, 0.0},       {19, 19, 1.0},       {20, 21, 0.0},       {22, 22, 1.0},       {23, 23, -21.3},
    {24, 24, 0.0},       {25, 25, -21.3},     {27, 28, 0.0},       {29, 29, 20.0},      {30, 30, 0.0},
    {32, 32, 0.0},       {33, 36, 1.0},       {37, 37, 0.0},       {39, 39, 0.0},       {140, 140, 0.0},
    {142, 143, 0.0},     {144, 144, 1.0},     {150, 150, 0.0},     {151, 152, 50.0},    {153, 153, 0.0},
    {154, 154, -8.0},    {155, 155, 0.0},     {156, 156, 1.0},     {157, 157, 50.0},    {158, 158, 0.5},
    {159, 159, 1.0},     {160, 161, 20.0},    {162, 162, 0.0},     {163, 164, 1.0},     {165, 165, 4.08},
    {166, 166, -10.0},   {167, 167, 5.0},     {168, 168, 50.0},    {169, 170, 0.0},     {171, 172, 1000.0},
    {173, 173, 0.5},     {174, 174, 0.0},     {175, 175, 1.0},     {176, 177, 0.0},     {178, 178, 1.0},
    {179, 179, 100.0},   {180, 180, 0.0},     {301, 304, 0.0},     {307, 308, 0.0},     {309, 309, 1.0},
    {310, 310, 0.0},     {311, 311, -8.0},    {320, 320, -8.0},    {334, 334, 1.0},     {901, 902, 0.0},
    {903, 906, 0.5},     {923, 929, 0.0},     {930, 930, 1.0},     {931, 933, 0.0},     {934, 934, 20.0},
    {935, 936, 0.0},     {937, 937, 500.0},   {938, 938, 0.0},     {939, 939, 1.0},     {940, 942, 0.0},
    {943, 943, 20.0},    {944, 944, 0.0},     {945, 945, 1.0},     {946, 948, 0.0},     {949, 949, 20.0},
    {950, 951, 0.0},     {952, 952, 500.0},   {953, 953, 0.0},     {954, 954, 1.0},     {955, 957, 0.0},
    {958, 958, 20.0},    {959, 960, 0.0},     {961, 961, 500.0},   {962, 962, 0.0},     {963, 963, 1.0},
    {964, 965, 0.0},     {970, 973, 1.0},     {2001, 2002, 0.0},   {2040, 2046, 0.0},   {2047, 2047, 17.0},
    {2048, 2051, 0.0},   {2052, 2052, 200.0}, {2053, 2053, static_cast<double>(1.4f)},   {2054, 2054, 1.0},
    {2055, 2055, 1.5},   {2056, 2056, -106.0}, {2057, 2058, 0.0},  {2060, 2060, 0.0},   {2061, 2061, 2000.0},
    {2062, 2062, 1.0},   {2063, 2063, 2.0},   {2064, 2064, 1.0},   {2065, 2065, 2.0},   {2066, 2066, 1.0},
    {2067, 2067, 2.0},   {2068, 2068, 1.0},   {2069, 2069, 2.0},   {2070, 2070, 100.0}, {2071, 2071, 2.0},
    {2072, 2072, 40.0},  {2073, 2073, 200.0}, {2074, 2075, static_cast<double>(0.68f)},  {2076, 2076, 1000.0},
    {2077, 2077, 20000.0}, {2078, 2078, 2.0}, {2079, 2079, 40.0},  {2080, 2080, 200.0},
    {2081, 2082, static_cast<double>(0.68f)}, {2083, 2083, 1000.0}, {2084, 2084, 20000.0}, {2085, 2085, 70.0},
    {2086, 2086, static_cast<double>(4.45f)}, {2087, 2088, 20.0}, {2089, 2091, 0.0},     {2192, 2193, 0.0},
    {2194, 2195, -1.0},  {2196, 2199, 0.0},   {2400, 2407, 0.0},   {2408, 2408, 55.0},  {2409, 2409, 25.0},
    {2412, 2412, 1.0},   {2413, 2413, 100.0}, {2450, 2450, 0.0},
};

// Defaults of the multiband band fields, by field.
constexpr double kMultibandDefaults[kMultibandFields] = {
    0.0,   // on/off
    0.0,   // solo
    0.0,   // filter type
    500.0, // frequency
    1.65,  // Q
    0.0,   // make-up
    0.0,   // reference mode
    0.0,   // channel mode
    1.0,   // compressor on/off
    0.0,   // knee
    5.0,   // attack
    50.0,  // release
    1.0,   // ratio
    0.0,   // threshold
    0.0,   // limiter mode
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
  if (id == 305 || id == 306 || id == 2030) {
    const unsigned int knsId = id == 305 ? cKNSOutput::PARAM_ACTIVE
                                         : (id == 306 ? cKNSOutput::PARAM_MODE : cKNSOutput::PARAM_INTENSITY);
    return cKNSOutput::GetDefaultParameter(knsId, value);
  }
  if (id >= kMultibandFirst && id <= kMultibandLast) {
    value = kMultibandDefaults[(id - kMultibandFirst) % kMultibandFields];
    return true;
  }
  for (const DefaultRange& r : kDefaults) {
    if (id >= r.first && id <= r.last) {
      value = r.value;
      return true;
    }
  }

  // Equaliser bands; banks 0 and 1 share their defaults.
  const unsigned int d = id - 40;
  if (id >= 40 && id <= 139) {
    const unsigned int slot = d % 10;
    return GetDefaultValueForBandParam(d / 10, slot >= 5 ? slot - 5 : slot, value);
  }
  if (id >= 340 && id <= 434 && d % 10 <= 4) return GetDefaultValueForBandParam(d / 10 - 30, d % 10, value);
  for (const unsigned int base : {440u, 540u, 640u, 740u}) {
    if (id < base || id > base + 94) continue;
    const unsigned int band = (id - base) / 10;
    const unsigned int slot = (id - base) % 10;
    MYFX_TRACE(2, "Parameter (%d), Band (%d), Band-Parameter(%d) = %g", static_cast<int>(id), static_cast<int>(band),
               static_cast<int>(slot), value);
    return GetDefaultValueForBandParam(band, slot, value);
  }
  return false;
}
