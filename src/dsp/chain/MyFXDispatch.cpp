// CMyFX::SetParameter: the one entry through which every effect parameter
// reaches the chain (stored parameters at load, change notifications from other
// processes, ALGFX_SetParameter), and the defaults by id.
//
// The id picks the setter or module operation; the value is converted as the
// row says (per cent / 100, clamps, truncation, flags, active -> bypass). A
// setter may still refuse the converted value; the dispatcher answers true for
// every id it handles all the same, and false for an id it does not know.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "MyFX.h"
#include "MyFXDispatch.h"
#include "MyFXSettersUtil.h"

using kelto::chain::BypassOf;
using kelto::chain::Clamp;
using kelto::chain::IsFinite;
using kelto::chain::Off;
using kelto::chain::On;
using kelto::chain::ToFloat;
using kelto::chain::ToInt32;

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

constexpr unsigned int kAllGroups = 100;
constexpr unsigned int kMultibandFirst = 181;
constexpr unsigned int kMultibandLast = 300;
constexpr unsigned int kMultibandFields = 15;

// Equaliser bases in the order they are tried, with the bank and the
// right-channel flag each selects.
struct EqBase {
  int base;
  int bank;
  int right;
};
constexpr EqBase kEqBases[] = {{40, 0, 0}, {340, 0, 1}, {45, 1, 0}, {440, 2, 0}, {540, 3, 0}, {640, 4, 0}, {740, 5, 0}};

// Fields of a multiband band id (id 181 + 15 band + field).
enum MultibandField : unsigned int {
  kMbOnOff = 0,
  kMbSolo,
  kMbFiltType,
  kMbFrequency,
  kMbQ,
  kMbMakeup,
  kMbRefMode,
  kMbChanMode,
  kMbCompOnOff,
  kMbCompKnee,
  kMbCompAttack,
  kMbCompRelease,
  kMbCompRatio,
  kMbCompThreshold,
  kMbLimiterMode,
};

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

bool CMyFX::SetParameter(unsigned int id, double value) {
  MYFX_TRACE(2, "SetParameter(%d, %g)", static_cast<int>(id), value);
  // Values come from other processes: one that is not a number is never applied.
  if (!IsFinite(value)) {
    MYFX_TRACE(2, "QuorAudio Error: Parameter %u refused, value is not finite", id);
    return false;
  }
  const bool surround = InputChannels() > 2;

  if (id >= kMultibandFirst && id <= kMultibandLast) {
    const int band = static_cast<int>((id - kMultibandFirst) / kMultibandFields);
    switch ((id - kMultibandFirst) % kMultibandFields) {
      case kMbOnOff: {
        m_StoredMultibandOnOff[band] = ToInt32(value);
        // The compatibility mode runs the two lowest bands only.
        const bool forcedOff = m_CompatibilityMode == 1 && band > 1;
        SetMultibandBypassBand(Off(value) || forcedOff ? 1 : 0, band);
        break;
      }
      case kMbSolo: SetMultibandSolo(On(value) ? 1 : 0, band); break;
      case kMbFiltType: SetMultibandFiltType(ToInt32(value), band); break;
      case kMbFrequency: SetMultibandFrequency(value, band); break;
      case kMbQ: SetMultibandQ(value, band); break;
      case kMbMakeup: SetMultibandCompressorMakeup(value, band); break;
      case kMbRefMode: SetMultibandRefMode(On(value) ? 1 : 0, band); break;
      case kMbChanMode: SetMultibandChanMode(ToInt32(value), band); break;
      case kMbCompOnOff: SetMultibandCompressor(On(value) ? 1 : 0, band); break;
      case kMbCompKnee: SetMultibandCompHardknee(On(value) ? 1 : 0, band); break;
      case kMbCompAttack: SetMultibandCompressorAttack(value, band); break;
      case kMbCompRelease: SetMultibandCompressorRelease(value, band); break;
      case kMbCompRatio: SetMultibandCompressorRatio(value, band); break;
      case kMbCompThreshold: SetMultibandCompressorThreshold(value, band); break;
      default: break;  // the limiter mode has no effect
    }
    return true;
  }

  switch (id) {
    // ---- global and gain ----
    case 0: SetSystemType(value); return true;
    case 1: SetByPassAll(value); return true;
    case 2: SetMute(value); return true;
    case 3: SetBalance(value, 1); return true;
    case 27: SetTrimOutput(value); return true;
    case 32: SetInputGain(value); return true;
    case 33: SetRangeFactor_Volume(value); return true;
    case 34: SetRangeFactor_Bass(value); return true;
    case 35:
      m_StoredTrebleRangeFactor = value;
      SetRangeFactor_Treble(m_CompatibilityMode == 1 ? 0.6 : value);
      return true;
    case 36: SetRangeFactor_3D(value); return true;
    case 143:
      m_CompatibilityMode = ToInt32(value);
      ApplyDSPCompatibilityMode();
      return true;
    case 334:
      if (value == 0.0 || value == 1.0) {
        m_IVolume.SetSystemVolumeEnable(static_cast<unsigned char>(value));
        m_IVolume.SwitchCoefs();
      }
      return true;

    // ---- chain, echo cancel, analyser ----
    case 140: {
      int32_t type = ToInt32(value);
      if (m_RateReduction > 1) type = 2;
      // A value from the store that names no chain type would leave the paths guessing.
      if (type < 0 || type > 3) {
        MYFX_TRACE(2, "QuorAudio Error: chain type %d refused", static_cast<int>(type));
        return true;
      }
      m_ChainType = InputChannels() != 2 && type == 2 ? 0u : static_cast<unsigned int>(type);
      if (auto* c = m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->FrameMode = m_ChainType == 1 ? 1 : 0;
      m_IVolume.UpdateProcessFlag();
      m_IVolume.UpdateCurves();
      m_IVolume.SwitchCoefs();
      return true;
    }
    case 142: m_IgnoreSystemGainForEC = On(value) ? 1 : 0; return true;
    case 144: m_QuorSense.SetByPassValue(Off(value)); return true;
    case 174: SetDiscreteEQMode(value == 1.0); return true;
    case 175: {
      const auto mode = std::min(static_cast<uint32_t>(ToInt32(value)), 2u);
      m_ECMode = mode;
      if (m_LockedForProcess != 0 && m_ECSourcePresent == 0 && mode <= 1) {
        MYFX_TRACE(1, "CMyFX.SetParameter -> m_SharedBuffer.SetRenderActive -> %d", static_cast<int>(mode));
        if (mode == 1 && (!m_SharedBuffer.IsAttached() || m_SharedBuffer.GetFormat() == nullptr)) {
          CreateECShardBuffer(kInitFirst);
        }
        m_SharedBuffer.SetRenderActive(mode == 1 ? 1 : 0);
      }
      return true;
    }
    case 965: SetNbChannelLFX(ToInt32(value)); return true;
    case 2450: m_HeadphoneUpmix = On(value) ? 1 : 0; return true;

    // ---- bass ----
    case 4: case 935: case 944: case 950: case 959: SetQuorBassEffect(value * 0.01, id); return true;
    case 5: case 934: case 943: case 949: case 958: SetQuorBassFrequency(value, id); return true;
    case 6: case 933: case 942: case 948: case 957: SetQuorBassByPass(BypassOf(value), id); return true;
    case 37: SetQuorBassOriginalBass(On(value) ? 1.0 : 0.0); return true;
    case 157: SetQuorBassPreCoIntensity(value); return true;
    case 158: SetQuorBassWideFcRatio(value); return true;
    case 159: SetQuorBassWideIntensityRatio(value); return true;
    case 160: SetQuorBassWideLowpassRatioA(value); return true;
    case 161: SetQuorBassWideLowpassRatioB(value); return true;
    case 162: SetQuorBassHighPassFreqRatio(value); return true;
    case 163: SetQuorBassAmount(value); return true;
    case 307: SetQuorBassSolo(value); return true;
    case 309: SetQuorBassWidebandMode(value); return true;
    case 970:
      MYFX_TRACE(2, "QAAP_LIGHT_QUORBASS = %g", value);
      m_QuorBass.SetLightMode(ToInt32(value));
      m_QuorBass.SwitchCoefs();
      return true;

    // ---- treble ----
    case 7:
      m_StoredTrebleEffect = value * 0.01;
      SetQuorHfEffect(m_StoredTrebleEffect, 7);
      return true;
    case 938: case 953: case 962: SetQuorHfEffect(value * 0.01, id); return true;
    case 8: case 937: case 952: case 961: SetQuorHfFrequency(value, id); return true;
    case 9: case 936: case 951: case 960: SetQuorHfByPass(BypassOf(value), id); return true;

    // ---- 3D and centre ----
    case 10: SetQuor3DEffect(value * 0.01); return true;
    case 11: SetQuor3DSpan(value); return true;
    case 12: SetQuor3DLowFrequency(value); return true;
    case 13: SetQuor3DByPass(BypassOf(value)); return true;
    case 320:
      m_Quor3D.m_fXTalkGainDb = ToFloat(value);
      m_Quor3D.SetHeadPhonesXTalk();
      m_Quor3D.SwitchCoefs();
      return true;
    case 150: SetCenterActive(value); return true;
    case 151: SetCenterGain_Center(value); return true;
    case 152: SetCenterGain_LeftRight(value); return true;

    // ---- intelligent volume and leveller (stereo, and every group with surround input) ----
    case 14: {
      const double v = Clamp(value, 0.0, 20.0);
      SetiVolumeGain(v);
      if (surround) SetSurriVolumeGain(v, kAllGroups);
      return true;
    }
    case 15: {
      const double v = Clamp(value, -80.0, -20.0);
      SetiVolumeDynamic(v);
      if (surround) SetSurriVolumeDynamic(v, kAllGroups);
      return true;
    }
    case 16: {
      const double v = Clamp(value, 0.0, 40.0);
      SetiVolumeLowLevelGain(v);
      if (surround) SetSurriVolumeLowLevelGain(v, kAllGroups);
      return true;
    }
    case 17:
      SetiVolumeGate(value);
      if (surround) SetSurriVolumeGate(value, kAllGroups);
      return true;
    case 19:
      SetiVolumeHardknee(value);
      if (surround) SetSurriVolumeHardknee(value, kAllGroups);
      return true;
    case 20:
      SetiVolumeByPass(BypassOf(value));
      if (surround) SetSurriVolumeByPass(BypassOf(value), kAllGroups);
      return true;
    case 176:
      SetiVolumeCeiling(value);
      if (surround) SetSurriVolumeCeiling(value, kAllGroups);
      return true;
    case 153:
      SetiVolumeLeveler(On(value) ? 1 : 0);
      if (surround) SetSurriVolumeLeveler(On(value) ? 1 : 0, kAllGroups);
      return true;
    case 154:
      m_StoredLevelerTarget = value;
      if (m_CompatibilityMode == 1) ApplyDSPCompatibilityMode();
      return true;
    case 155:
      m_StoredLevelerRange = value;
      if (m_CompatibilityMode == 1) ApplyDSPCompatibilityMode();
      return true;
    case 156: SetiVolumeLevelerWeighing(value, kAllGroups); return true;
    case 171: SetiVolumeLevelerAttack(value, kAllGroups); return true;
    case 172: SetiVolumeLevelerRelease(value, kAllGroups); return true;
    case 173: SetiVolumeLevelerQ(value, kAllGroups); return true;
    case 310:
      m_StoredLevelerMakeup = value;
      if (m_CompatibilityMode != 1) SetiVolumeLevelerMakeupGain(value, kAllGroups);
      return true;
    case 311:
      m_StoredLevelerThreshold = value;
      if (m_CompatibilityMode != 1) {
        SetiVolumeLevelerThreshold(value);
        if (surround) SetSurriVolumeLevelerThreshold(value, kAllGroups);
      }
      return true;
    case 164: SetiVolumeCompressor(On(value) ? 1 : 0, kAllGroups); return true;
    case 165: SetiVolumeCompressorRatio(value, kAllGroups); return true;
    case 166: SetiVolumeCompressorThreshold(value, kAllGroups); return true;
    case 167: SetiVolumeCompressorAttack(value, kAllGroups); return true;
    case 168: SetiVolumeCompressorRelease(value, kAllGroups); return true;
    case 169: SetiVolumeCompressorMakeup(value, kAllGroups); return true;
    case 170: SetiVolumeCompHardknee(On(value) ? 1 : 0, kAllGroups); return true;

    // ---- speaker protection of the volume module ----
    case 2050:
      if (auto* c = m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->ExcursionFlag = value > 0.0 ? 1 : 0;
      for (std::atomic<float>& gain : m_ProtectionGain) gain.store(1.0f, std::memory_order_relaxed);
      m_IVolume.UpdateProcessFlag();
      m_IVolume.SwitchCoefs();
      return true;
    case 2058:
      if (auto* c = m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->ThermalFlag = value > 0.0 ? 1 : 0;
      m_ThermalGain.store(1.0f, std::memory_order_relaxed);
      m_IVolume.UpdateProcessFlag();
      m_IVolume.SwitchCoefs();
      return true;
    case 2052: case 2053: case 2054: case 2055: {
      float* params = ExcursionParamsAccess::Params(m_IVolume);
      params[id - 2052] = ToFloat(value);
      float coefs[5];
      CIVolSt4::RecalcExcursionLpf(params[0], params[1], params[2], params[3],
                                   static_cast<CIVolSt&>(m_IVolume).SampleRate(), coefs);
      m_IVolume.m_ExcursionFilter.Set(coefs);
      m_IVolume.SwitchCoefs();
      return true;
    }
    case 2071: case 2078: m_IVolume.SetTc1(id == 2071 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2072: case 2079: m_IVolume.SetTc2(id == 2072 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2073: case 2080: m_IVolume.SetTc3(id == 2073 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2074: case 2081: m_IVolume.SetRat2(id == 2074 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2075: case 2082: m_IVolume.SetRat3(id == 2075 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2076: case 2083: m_IVolume.SetR2v(id == 2076 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2077: case 2084: m_IVolume.SetR3v(id == 2077 ? 0 : 1, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2085: m_IVolume.SetTmax(ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2086: m_IVolume.SetI2R(ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case 2198: case 2199: m_IVolume.SetExTh(id - 2198, ToFloat(value)); m_IVolume.SwitchCoefs(); return true;

    // ---- multichannel volume and surround outputs ----
    case 901:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetQV360LinkMode(ToInt32(value));
      return true;
    case 902:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetQV360LevelerLinkMode(ToInt32(value));
      return true;
    case 903: case 904: case 905: case 906:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetQV360LevelerWeights(ToFloat(value), id);
      return true;
    case 923: case 924: case 925: case 926: case 927:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetSurrOutputVolumes(ToFloat(value), id);
      return true;
    case 928: case 929:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetSurrOutputDelays(ToFloat(value), id);
      return true;
    case 931: case 940: case 946: case 955: case 964:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetSurrChannelsMute(ToInt32(static_cast<double>(ToFloat(value))), id);
      return true;
    case 930: case 939: case 945: case 954: case 963:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      return true;

    // ---- equalisers ----
    case 21: SetiPeqByPass(BypassOf(value), 0, 21); return true;
    case 39: SetiPeqByPass(BypassOf(value), 1, 21); return true;
    case 932: case 941: case 947: case 956: SetiPeqByPass(BypassOf(value), 0, id); return true;
    case 30: SetAEQBypass(BypassOf(value)); return true;

    // ---- multiband module ----
    case 180: SetMultiBandByPass(Off(value) ? 1 : 0); return true;
    case 972:
      MYFX_TRACE(2, "QAAP_LIGHT_MULTIBAND = %g", value);
      m_MultiBand.SetLightChainMode(ToInt32(value));
      m_MultiBand.SwitchCoefs();
      return true;

    // ---- noise suppression, noise rider, exciter ----
    case 305: m_KNSOutput.SetParameter(cKNSOutput::PARAM_ACTIVE, value); return true;
    case 306: m_KNSOutput.SetParameter(cKNSOutput::PARAM_MODE, value); return true;
    case 2030: m_KNSOutput.SetParameter(cKNSOutput::PARAM_INTENSITY, value); return true;
    case 973:
      MYFX_TRACE(2, "QAAP_LIGHT_QUORNR = %g", value);
      m_KNSOutput.SetLightMode(ToInt32(value));
      m_KNSOutput.SwitchCoefs();
      return true;
    case 308:
      m_NoiseRider.SetByPassValue(static_cast<unsigned char>(1u - static_cast<uint32_t>(ToInt32(value))));
      return true;
    case 301: m_QuorExciter.SetByPassValue(OneMinus(ToInt32(value))); m_QuorExciter.SwitchCoefs(); return true;
    case 302: m_QuorExciter.SetDryGain(ToFloat(value)); m_QuorExciter.SwitchCoefs(); return true;
    case 303: m_QuorExciter.SetWetGain(ToFloat(value)); m_QuorExciter.SwitchCoefs(); return true;
    case 304: m_QuorExciter.SetPresetIndex(ToInt32(value)); m_QuorExciter.SwitchCoefs(); return true;
    case 971:
      MYFX_TRACE(2, "QAAP_LIGHT_EXCITER = %g", value);
      m_QuorExciter.SetLightMode(ToInt32(value) == 1);
      m_QuorExciter.SwitchCoefs();
      return true;

    // ---- upmixer ----
    case 177:
      MYFX_TRACE(2, "QAAP_SURROUND_UPMIX_ACTIVE = %g", value);
      SetSurrUpmixByPass(Off(value) ? 1 : 0);
      return true;
    case 178:
      MYFX_TRACE(2, "QAAP_SURROUND_UPMIX_MODE = %g", value);
      SetSurrUpmixMode(ToInt32(value));
      return true;
    case 179:
      MYFX_TRACE(2, "QAAP_SURROUND_UPMIX_EFFECT = %g", value);
      SetSurrUpmixEffect(ToInt32(value));
      return true;

    // ---- binaural room renderer (the adapter hands its settings over itself) ----
    case 2040:
      m_AmbisonicsOnValue = value;
      UpdateQuorAmbisonicsV2Bypass();
      return true;
    case 2041: m_Ambisonics.SetPresetIndex(ToInt32(value)); return true;
    case 2042: case 2043: m_Ambisonics.SetInputChannelMute(static_cast<int>(id - 2042), ToInt32(value)); return true;
    case 2044: m_Ambisonics.CalibSensor(); return true;
    case 2045: m_Ambisonics.SetRoomYawOffset(ToFloat(value)); return true;
    case 2046: m_Ambisonics.SetGain(ToFloat(value)); return true;
    case 2047: m_Ambisonics.SetReflectionsGain(ToFloat(value)); return true;
    case 2048: m_Ambisonics.SetStereoDistanceOffset(ToFloat(value)); return true;
    case 2049: m_Ambisonics.SetDownmixBypass(ToFloat(value)); return true;
    case 2400: case 2401: case 2402: case 2403: case 2404: case 2405: case 2406: case 2407:
      m_Ambisonics.SetSurroundInputChannelMute(static_cast<int>(id - 2400), ToInt32(value));
      return true;
    case 2408: m_Ambisonics.SetHeadCircumference(ToFloat(value)); return true;
    case 2409: m_Ambisonics.SetInterauralArc(ToFloat(value)); return true;
    case 2412: m_Ambisonics.SetSensorType(ToInt32(value)); return true;
    case 2413: m_Ambisonics.SetCenterReflectionTrim(ToFloat(value)); return true;

    default: break;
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
