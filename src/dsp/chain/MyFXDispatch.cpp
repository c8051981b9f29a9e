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
#include "ParamIds.h"
#include "ParamRanges.h"

using kelto::chain::BypassOf;
using kelto::chain::Clamp;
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

constexpr unsigned int kAllGroups = 100;
constexpr unsigned int kMultibandFirst = 181;
constexpr unsigned int kMultibandLast = 300;
constexpr unsigned int kMultibandFields = 15;

constexpr ParamRange kChainType = RangeOf(QAAP_CHAIN_TYPE);
// The mode is taken as unsigned, so a negative one is above the top too.
constexpr ParamRange kEchoCancelMode = RangeOf(QAAP_ECHO_CANCELLER_SUPPORT);
constexpr ParamRange kVolumeGain = RangeOf(QAAP_IVOLUME_GAIN);
constexpr ParamRange kVolumeDynamic = RangeOf(QAAP_IVOLUME_DYNAMIC);
constexpr ParamRange kVolumeLowLevelGain = RangeOf(QAAP_IVOLUME_LOW_LEVEL_GAIN);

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
    case QAAP_SYSTEM_TYPE: SetSystemType(value); return true;
    case QAAP_BYPASS_ALL: SetByPassAll(value); return true;
    case QAAP_MUTE: SetMute(value); return true;
    case QAAP_BALANCE: SetBalance(value, 1); return true;
    case QAAP_IVOLUME_TRIM_OUTPUT: SetTrimOutput(value); return true;
    case QAAP_TRIM_INPUT: SetInputGain(value); return true;
    case QAAP_IVOLUME_RANGE_FACTOR: SetRangeFactor_Volume(value); return true;
    case QAAP_QUOR_BASS_RANGE_FACTOR: SetRangeFactor_Bass(value); return true;
    case QAAP_QUOR_HF_RANGE_FACTOR:
      m_StoredTrebleRangeFactor = value;
      SetRangeFactor_Treble(m_CompatibilityMode == 1 ? 0.6 : value);
      return true;
    case QAAP_QUOR_3D_RANGE_FACTOR: SetRangeFactor_3D(value); return true;
    case QAAP_COMPATIBILITY_MODE_DSP:
      m_CompatibilityMode = ToInt32(value);
      ApplyDSPCompatibilityMode();
      return true;
    case QAAP_VOLUME_SYSTEM_VOLUME_ENABLE:
      if (value == 0.0 || value == 1.0) {
        m_IVolume.SetSystemVolumeEnable(static_cast<unsigned char>(value));
        m_IVolume.SwitchCoefs();
      }
      return true;

    // ---- chain, echo cancel, analyser ----
    case QAAP_CHAIN_TYPE: {
      int32_t type = ToInt32(value);
      if (m_RateReduction > 1) type = 2;
      // A value from the store that names no chain type would leave the paths guessing.
      if (type < kChainType.min || type > kChainType.max) {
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
    case QAAP_IGNORE_SYSTEM_GAIN_FOR_EC: m_IgnoreSystemGainForEC = On(value) ? 1 : 0; return true;
    case QAAP_QUORSENSE_ACTIVATE: m_QuorSense.SetByPassValue(Off(value)); return true;
    case QAAP_DISCRETE_EQ_MODE: SetDiscreteEQMode(value == 1.0); return true;
    case QAAP_ECHO_CANCELLER_SUPPORT: {
      const auto mode = std::min(static_cast<uint32_t>(ToInt32(value)), static_cast<uint32_t>(kEchoCancelMode.max));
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
    case QAAP_NUMBER_CHANNELS_LFX: SetNbChannelLFX(ToInt32(value)); return true;
    case QAAP_HEADPHONE_UPMIX_ACTIVE: m_HeadphoneUpmix = On(value) ? 1 : 0; return true;

    // ---- bass ----
    case QAAP_QUOR_BASS_EFFECT:
    case QAAP_QUORBASS_INTENSITY_CENTER:
    case QAAP_QUORBASS_INTENSITY_LFE:
    case QAAP_QUORBASS_INTENSITY_REAR:
    case QAAP_QUORBASS_INTENSITY_SIDES: SetQuorBassEffect(value * 0.01, id); return true;
    case QAAP_QUOR_BASS_FREQUENCY:
    case QAAP_QUORBASS_CUTOFF_CENTER:
    case QAAP_QUORBASS_CUTOFF_LFE:
    case QAAP_QUORBASS_CUTOFF_REAR:
    case QAAP_QUORBASS_CUTOFF_SIDES: SetQuorBassFrequency(value, id); return true;
    case QAAP_QUOR_BASS_ACTIVE:
    case QAAP_QUORBASS_ACTIVE_CENTER:
    case QAAP_QUORBASS_ACTIVE_LFE:
    case QAAP_QUORBASS_ACTIVE_REAR:
    case QAAP_QUORBASS_ACTIVE_SIDES: SetQuorBassByPass(BypassOf(value), id); return true;
    case QAAP_QUOR_BASS_ORIGINAL_BASS: SetQuorBassOriginalBass(On(value) ? 1.0 : 0.0); return true;
    case QAAP_QUOR_BASS_COMP_INT: SetQuorBassPreCoIntensity(value); return true;
    case QAAP_QUOR_BASS_CUTOFF_RATIO: SetQuorBassWideFcRatio(value); return true;
    case QAAP_QUOR_BASS_INTENSITY_RATIO: SetQuorBassWideIntensityRatio(value); return true;
    case QAAP_QUOR_BASS_OUTPUT_LP_RATIO_A: SetQuorBassWideLowpassRatioA(value); return true;
    case QAAP_QUOR_BASS_OUTPUT_LP_RATIO_B: SetQuorBassWideLowpassRatioB(value); return true;
    case QAAP_QUOR_BASS_INPUT_HP_RATIO: SetQuorBassHighPassFreqRatio(value); return true;
    case QAAP_QUOR_BASS_AMOUNT: SetQuorBassAmount(value); return true;
    case QAAP_QUOR_BASS_SOLO: SetQuorBassSolo(value); return true;
    case QAAP_QUOR_BASS_WIDEBAND_MODE: SetQuorBassWidebandMode(value); return true;
    case QAAP_LIGHT_QUORBASS:
      MYFX_TRACE(2, "QAAP_LIGHT_QUORBASS = %g", value);
      m_QuorBass.SetLightMode(ToInt32(value));
      m_QuorBass.SwitchCoefs();
      return true;

    // ---- treble ----
    case QAAP_QUOR_HF_EFFECT:
      m_StoredTrebleEffect = value * 0.01;
      SetQuorHfEffect(m_StoredTrebleEffect, 7);
      return true;
    case QAAP_QUORTREBLE_INTENSITY_CENTER:
    case QAAP_QUORTREBLE_INTENSITY_REAR:
    case QAAP_QUORTREBLE_INTENSITY_SIDES: SetQuorHfEffect(value * 0.01, id); return true;
    case QAAP_QUOR_HF_FREQUENCY:
    case QAAP_QUORTREBLE_CUTOFF_CENTER:
    case QAAP_QUORTREBLE_CUTOFF_REAR:
    case QAAP_QUORTREBLE_CUTOFF_SIDES: SetQuorHfFrequency(value, id); return true;
    case QAAP_QUOR_HF_ACTIVE:
    case QAAP_QUORTREBLE_ACTIVE_CENTER:
    case QAAP_QUORTREBLE_ACTIVE_REAR:
    case QAAP_QUORTREBLE_ACTIVE_SIDES: SetQuorHfByPass(BypassOf(value), id); return true;

    // ---- 3D and centre ----
    case QAAP_QUOR_3D_EFFECT: SetQuor3DEffect(value * 0.01); return true;
    case QAAP_QUOR_3D_SPAN: SetQuor3DSpan(value); return true;
    case QAAP_QUOR_3D_LOW_FREQUENCY: SetQuor3DLowFrequency(value); return true;
    case QAAP_QUOR_3D_ACTIVE: SetQuor3DByPass(BypassOf(value)); return true;
    case QAAP_QUORSPACE_X_GAIN:
      m_Quor3D.m_fXTalkGainDb = ToFloat(value);
      m_Quor3D.SetHeadPhonesXTalk();
      m_Quor3D.SwitchCoefs();
      return true;
    case QAAP_CENTER_ACTIVE: SetCenterActive(value); return true;
    case QAAP_CENTER_GAIN_CENTER: SetCenterGain_Center(value); return true;
    case QAAP_CENTER_GAIN_LEFTRIGHT: SetCenterGain_LeftRight(value); return true;

    // ---- intelligent volume and leveller (stereo, and every group with surround input) ----
    case QAAP_IVOLUME_GAIN: {
      const double v = Clamp(value, kVolumeGain.min, kVolumeGain.max);
      SetiVolumeGain(v);
      if (surround) SetSurriVolumeGain(v, kAllGroups);
      return true;
    }
    case QAAP_IVOLUME_DYNAMIC: {
      const double v = Clamp(value, kVolumeDynamic.min, kVolumeDynamic.max);
      SetiVolumeDynamic(v);
      if (surround) SetSurriVolumeDynamic(v, kAllGroups);
      return true;
    }
    case QAAP_IVOLUME_LOW_LEVEL_GAIN: {
      const double v = Clamp(value, kVolumeLowLevelGain.min, kVolumeLowLevelGain.max);
      SetiVolumeLowLevelGain(v);
      if (surround) SetSurriVolumeLowLevelGain(v, kAllGroups);
      return true;
    }
    case QAAP_IVOLUME_GATE:
      SetiVolumeGate(value);
      if (surround) SetSurriVolumeGate(value, kAllGroups);
      return true;
    case QAAP_IVOLUME_HARDKNEE:
      SetiVolumeHardknee(value);
      if (surround) SetSurriVolumeHardknee(value, kAllGroups);
      return true;
    case QAAP_IVOLUME_ACTIVE:
      SetiVolumeByPass(BypassOf(value));
      if (surround) SetSurriVolumeByPass(BypassOf(value), kAllGroups);
      return true;
    case QAAP_IVOLUME_CEILING:
      SetiVolumeCeiling(value);
      if (surround) SetSurriVolumeCeiling(value, kAllGroups);
      return true;
    case QAAP_LEVELER_ACTIVE:
      SetiVolumeLeveler(On(value) ? 1 : 0);
      if (surround) SetSurriVolumeLeveler(On(value) ? 1 : 0, kAllGroups);
      return true;
    case QAAP_LEVELER_TARGET:
      m_StoredLevelerTarget = value;
      if (m_CompatibilityMode == 1) ApplyDSPCompatibilityMode();
      return true;
    case QAAP_LEVELER_RANGE:
      m_StoredLevelerRange = value;
      if (m_CompatibilityMode == 1) ApplyDSPCompatibilityMode();
      return true;
    case QAAP_LEVELER_CURVE: SetiVolumeLevelerWeighing(value, kAllGroups); return true;
    case QAAP_LEVELER_ATTACK: SetiVolumeLevelerAttack(value, kAllGroups); return true;
    case QAAP_LEVELER_RELEASE: SetiVolumeLevelerRelease(value, kAllGroups); return true;
    case QAAP_LEVELER_Q: SetiVolumeLevelerQ(value, kAllGroups); return true;
    case QAAP_LEVELER_MAKEUP:
      m_StoredLevelerMakeup = value;
      if (m_CompatibilityMode != 1) SetiVolumeLevelerMakeupGain(value, kAllGroups);
      return true;
    case QAAP_LEVELER_THRESHOLD:
      m_StoredLevelerThreshold = value;
      if (m_CompatibilityMode != 1) {
        SetiVolumeLevelerThreshold(value);
        if (surround) SetSurriVolumeLevelerThreshold(value, kAllGroups);
      }
      return true;
    case QAAP_VOLUME_COMPRESSOR_ACTIVE: SetiVolumeCompressor(On(value) ? 1 : 0, kAllGroups); return true;
    case QAAP_VOLUME_COMPRESSOR_RATIO: SetiVolumeCompressorRatio(value, kAllGroups); return true;
    case QAAP_VOLUME_COMPRESSOR_THRESHOLD: SetiVolumeCompressorThreshold(value, kAllGroups); return true;
    case QAAP_VOLUME_COMPRESSOR_ATTACK: SetiVolumeCompressorAttack(value, kAllGroups); return true;
    case QAAP_VOLUME_COMPRESSOR_RELEASE: SetiVolumeCompressorRelease(value, kAllGroups); return true;
    case QAAP_VOLUME_COMPRESSOR_MAKEUP: SetiVolumeCompressorMakeup(value, kAllGroups); return true;
    case QAAP_VOLUME_COMPRESSOR_KNEE: SetiVolumeCompHardknee(On(value) ? 1 : 0, kAllGroups); return true;

    // ---- speaker protection of the volume module ----
    case QAAP_IVOLUME_EXCURSION_ON_OFF:
      if (auto* c = m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->ExcursionFlag = value > 0.0 ? 1 : 0;
      for (std::atomic<float>& gain : m_ProtectionGain) gain.store(1.0f, std::memory_order_relaxed);
      m_IVolume.UpdateProcessFlag();
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_THERMAL_ON_OFF:
      if (auto* c = m_IVolume.PrepareCoefs<IVolCoefs>(); c != nullptr) c->ThermalFlag = value > 0.0 ? 1 : 0;
      m_ThermalGain.store(1.0f, std::memory_order_relaxed);
      m_IVolume.UpdateProcessFlag();
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_EXCURSION_MODEL_F0:
    case QAAP_IVOLUME_EXCURSION_MODEL_QM:
    case QAAP_IVOLUME_EXCURSION_MODEL_RE:
    case QAAP_IVOLUME_EXCURSION_MODEL_R0: {
      float* params = ExcursionParamsAccess::Params(m_IVolume);
      params[id - QAAP_IVOLUME_EXCURSION_MODEL_F0] = ToFloat(value);
      float coefs[5];
      CIVolSt4::RecalcExcursionLpf(params[0], params[1], params[2], params[3],
                                   static_cast<CIVolSt&>(m_IVolume).SampleRate(), coefs);
      m_IVolume.m_ExcursionFilter.Set(coefs);
      m_IVolume.SwitchCoefs();
      return true;
    }
    case QAAP_IVOLUME_TC1_L:
    case QAAP_IVOLUME_TC1_R:
      m_IVolume.SetTc1(id == QAAP_IVOLUME_TC1_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_TC2_L:
    case QAAP_IVOLUME_TC2_R:
      m_IVolume.SetTc2(id == QAAP_IVOLUME_TC2_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_TC3_L:
    case QAAP_IVOLUME_TC3_R:
      m_IVolume.SetTc3(id == QAAP_IVOLUME_TC3_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_RAT2_L:
    case QAAP_IVOLUME_RAT2_R:
      m_IVolume.SetRat2(id == QAAP_IVOLUME_RAT2_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_RAT3_L:
    case QAAP_IVOLUME_RAT3_R:
      m_IVolume.SetRat3(id == QAAP_IVOLUME_RAT3_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_R2V_L:
    case QAAP_IVOLUME_R2V_R:
      m_IVolume.SetR2v(id == QAAP_IVOLUME_R2V_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_R3V_L:
    case QAAP_IVOLUME_R3V_R:
      m_IVolume.SetR3v(id == QAAP_IVOLUME_R3V_L ? 0 : 1, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;
    case QAAP_IVOLUME_TMAX: m_IVolume.SetTmax(ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case QAAP_IVOLUME_I2R: m_IVolume.SetI2R(ToFloat(value)); m_IVolume.SwitchCoefs(); return true;
    case QAAP_IVOLUME_EXCURSION_THRESHOLD_L:
    case QAAP_IVOLUME_EXCURSION_THRESHOLD_R:
      m_IVolume.SetExTh(id - QAAP_IVOLUME_EXCURSION_THRESHOLD_L, ToFloat(value));
      m_IVolume.SwitchCoefs();
      return true;

    // ---- multichannel volume and surround outputs ----
    case QAAP_QV_LINK_MODE:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetQV360LinkMode(ToInt32(value));
      return true;
    case QAAP_LEVELER_MODE:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetQV360LevelerLinkMode(ToInt32(value));
      return true;
    case QAAP_LEVELER_WEIGHT_FRONT:
    case QAAP_LEVELER_WEIGHT_CENTER:
    case QAAP_LEVELER_WEIGHT_LFE:
    case QAAP_LEVELER_WEIGHT_REAR_SIDES:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetQV360LevelerWeights(ToFloat(value), id);
      return true;
    case QAAP_OUTPUT_VOLUME_FRONT:
    case QAAP_OUTPUT_VOLUME_CENTER:
    case QAAP_OUTPUT_VOLUME_LFE:
    case QAAP_OUTPUT_VOLUME_REAR:
    case QAAP_OUTPUT_VOLUME_SIDES:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetSurrOutputVolumes(ToFloat(value), id);
      return true;
    case QAAP_DELAY_REAR: case QAAP_DELAY_SIDES:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetSurrOutputDelays(ToFloat(value), id);
      return true;
    case QAAP_MUTE_ACTIVE_CENTER:
    case QAAP_MUTE_ACTIVE_LFE:
    case QAAP_MUTE_ACTIVE_REAR:
    case QAAP_MUTE_ACTIVE_SIDES:
    case QAAP_MUTE_ACTIVE_FRONT:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      SetSurrChannelsMute(ToInt32(static_cast<double>(ToFloat(value))), id);
      return true;
    case QAAP_ACTIVE_CENTER: case QAAP_ACTIVE_LFE: case QAAP_ACTIVE_REAR: case QAAP_ACTIVE_SIDES: case QAAP_ACTIVE_FRONT:
      MYFX_TRACE(2, "Parameter (%d) = %g", static_cast<int>(id), value);
      return true;

    // ---- equalisers ----
    case QAAP_IPEQ_ACTIVE: SetiPeqByPass(BypassOf(value), 0, 21); return true;
    case QAAP_IPEQ_2_ACTIVE: SetiPeqByPass(BypassOf(value), 1, 21); return true;
    case QAAP_QUOREQ_ACTIVE_CENTER:
    case QAAP_QUOREQ_ACTIVE_LFE:
    case QAAP_QUOREQ_ACTIVE_REAR:
    case QAAP_QUOREQ_ACTIVE_SIDES: SetiPeqByPass(BypassOf(value), 0, id); return true;
    case QAAP_AEQ_ACTIVE: SetAEQBypass(BypassOf(value)); return true;

    // ---- multiband module ----
    case QAAP_MULTIBAND_ACTIVE: SetMultiBandByPass(Off(value) ? 1 : 0); return true;
    case QAAP_LIGHT_MULTIBAND:
      MYFX_TRACE(2, "QAAP_LIGHT_MULTIBAND = %g", value);
      m_MultiBand.SetLightChainMode(ToInt32(value));
      m_MultiBand.SwitchCoefs();
      return true;

    // ---- noise suppression, noise rider, exciter ----
    case QAAP_QUOR_NR_ACTIVE: m_KNSOutput.SetParameter(cKNSOutput::PARAM_ACTIVE, value); return true;
    case QAAP_QUOR_NR_MODE: m_KNSOutput.SetParameter(cKNSOutput::PARAM_MODE, value); return true;
    case QAAP_QUOR_NR_INTENSITY: m_KNSOutput.SetParameter(cKNSOutput::PARAM_INTENSITY, value); return true;
    case QAAP_LIGHT_QUORNR:
      MYFX_TRACE(2, "QAAP_LIGHT_QUORNR = %g", value);
      m_KNSOutput.SetLightMode(ToInt32(value));
      m_KNSOutput.SwitchCoefs();
      return true;
    case QAAP_NOISE_RIDER_ACTIVE:
      m_NoiseRider.SetByPassValue(static_cast<unsigned char>(1u - static_cast<uint32_t>(ToInt32(value))));
      return true;
    case QAAP_EXCITER_ACTIVE:
      m_QuorExciter.SetByPassValue(OneMinus(ToInt32(value)));
      m_QuorExciter.SwitchCoefs();
      return true;
    case QAAP_EXCITER_DRY_GAIN: m_QuorExciter.SetDryGain(ToFloat(value)); m_QuorExciter.SwitchCoefs(); return true;
    case QAAP_EXCITER_WET_GAIN: m_QuorExciter.SetWetGain(ToFloat(value)); m_QuorExciter.SwitchCoefs(); return true;
    case QAAP_EXCITER_PRESET: m_QuorExciter.SetPresetIndex(ToInt32(value)); m_QuorExciter.SwitchCoefs(); return true;
    case QAAP_LIGHT_EXCITER:
      MYFX_TRACE(2, "QAAP_LIGHT_EXCITER = %g", value);
      m_QuorExciter.SetLightMode(ToInt32(value) == 1);
      m_QuorExciter.SwitchCoefs();
      return true;

    // ---- upmixer ----
    case QAAP_SURROUND_UPMIX_ACTIVE:
      MYFX_TRACE(2, "QAAP_SURROUND_UPMIX_ACTIVE = %g", value);
      SetSurrUpmixByPass(Off(value) ? 1 : 0);
      return true;
    case QAAP_SURROUND_UPMIX_MODE:
      MYFX_TRACE(2, "QAAP_SURROUND_UPMIX_MODE = %g", value);
      SetSurrUpmixMode(ToInt32(value));
      return true;
    case QAAP_SURROUND_UPMIX_EFFECT:
      MYFX_TRACE(2, "QAAP_SURROUND_UPMIX_EFFECT = %g", value);
      SetSurrUpmixEffect(ToInt32(value));
      return true;

    // ---- binaural room renderer (the adapter hands its settings over itself) ----
    case QAAP_AMBISONICSV2_ACTIVE:
      m_AmbisonicsOnValue = value;
      UpdateQuorAmbisonicsV2Bypass();
      return true;
    case QAAP_AMBISONICSV2_PRESET: m_Ambisonics.SetPresetIndex(ToInt32(value)); return true;
    case QAAP_AMBISONICSV2_MUTE_LEFT:
    case QAAP_AMBISONICSV2_MUTE_RIGHT:
      m_Ambisonics.SetInputChannelMute(static_cast<int>(id - QAAP_AMBISONICSV2_MUTE_LEFT), ToInt32(value));
      return true;
    case QAAP_AMBISONICSV2_CALIB: m_Ambisonics.CalibSensor(); return true;
    case QAAP_AMBISONICSV2_ROOM_YAW_OFFSET: m_Ambisonics.SetRoomYawOffset(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_GAIN: m_Ambisonics.SetGain(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_ALL_REFLECTIONS_GAIN: m_Ambisonics.SetReflectionsGain(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_STEREO_DISTANCE_OFFSET: m_Ambisonics.SetStereoDistanceOffset(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_DOWNMIX_BYPASS: m_Ambisonics.SetDownmixBypass(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_MUTE_SOURCE_0:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_1:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_2:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_3:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_4:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_5:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_6:
    case QAAP_AMBISONICSV2_MUTE_SOURCE_7:
      m_Ambisonics.SetSurroundInputChannelMute(static_cast<int>(id - QAAP_AMBISONICSV2_MUTE_SOURCE_0), ToInt32(value));
      return true;
    case QAAP_AMBISONICSV2_HEAD_CIRCUMFERENCE_CM: m_Ambisonics.SetHeadCircumference(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_INTERAURAL_ARC_CM: m_Ambisonics.SetInterauralArc(ToFloat(value)); return true;
    case QAAP_AMBISONICSV2_SENSOR_TYPE: m_Ambisonics.SetSensorType(ToInt32(value)); return true;
    case QAAP_AMBISONICSV2_CENTER_REFLECTION_TRIM: m_Ambisonics.SetCenterReflectionTrim(ToFloat(value)); return true;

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
