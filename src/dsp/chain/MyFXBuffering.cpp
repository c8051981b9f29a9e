// CMyFX: double buffering of the whole chain, the preset bracket, the
// echo-cancel source claim and the surround output settings.
#include <algorithm>
#include <cmath>

#include "MyFX.h"
#include "ParamIds.h"
#include "platform.h"

// ---- double buffering ----------------------------------------------------------------

void CMyFX::PreProcessDoubleBuffer() {
  m_Running.store(1, std::memory_order_seq_cst);
  for (int i = 0; i < CQuorBaseClass::kBundleSize; ++i) {
    CQuorBaseClass* entry = m_Bundles[0].BundleEntry(i);
    if (entry == nullptr) break;
    entry->CallSwitchOperation();
  }
}

void CMyFX::PostProcessDoubleBuffer() { m_Running.store(0, std::memory_order_release); }

void CMyFX::EnableDoubleBufferForAllModules() {
  for (int i = 0; i < CQuorBaseClass::kBundleSize; ++i) {
    CQuorBaseClass* entry = m_Bundles[0].BundleEntry(i);
    if (entry == nullptr) break;
    entry->EnableDoubleBuffer();
  }
}

void CMyFX::InitDoubleBufferBundles() {
  for (CQuorBaseClass& bundle : m_Bundles) {
    for (int i = 0; i < CQuorBaseClass::kBundleSize; ++i) bundle.SetBundleEntry(i, nullptr);
  }
  CQuorBaseClass* const bundle0[] = {
      static_cast<CQuorBaseClass*>(this),
      &m_MultiBand,
      &m_QuorHf,
      &m_CenterHf,
      &m_RearHf,
      &m_SidesHf,
      &m_QuorBass,
      &m_CenterBass,
      &m_LfeBass,
      &m_RearBass,
      &m_SidesBass,
      &m_XOver4,
      &m_XOver2,
      &m_CenterXOver,
      &m_LfeXOver,
      &m_RearXOver,
      &m_SidesXOver,
      &m_Quor3D,
      &m_ArbitraryEq,
      &m_Peq[0],
      &m_Peq[1],
      &m_CenterPeq,
      &m_LfePeq,
      &m_RearPeq,
      &m_SidesPeq,
      static_cast<CIVolSt*>(&m_IVolume),
      &m_QuorVolSurr,
      &m_QuorSurr,
      &m_MultiTrim,
      &m_QuorExciter,
      &m_KNSOutput,
      &m_Ambisonics,
  };
  int slot = 0;
  for (CQuorBaseClass* m : bundle0) m_Bundles[0].SetBundleEntry(slot++, m);

  CQuorBaseClass* const bundle1[] = {&m_QuorBass, &m_XOver4, &m_XOver2, &m_Quor3D};
  slot = 0;
  for (CQuorBaseClass* m : bundle1) m_Bundles[1].SetBundleEntry(slot++, m);
  CQuorBaseClass* const bundle2[] = {&m_Quor3D, &m_XOver4};
  slot = 0;
  for (CQuorBaseClass* m : bundle2) m_Bundles[2].SetBundleEntry(slot++, m);
  m_Bundles[1].SetDoubleBufferFlags(&m_Running, &m_Hold);
  m_Bundles[2].SetDoubleBufferFlags(&m_Running, &m_Hold);
}

void CMyFX::InitDoubleBufferForAllModules() {
  m_PresetFadeStep = FadeStepFromLength();
  m_PresetFadeOutGain = 1e-6f;
  m_PresetFadeInGain = 1.0f;
  m_Running.store(0, std::memory_order_release);
  m_Hold.store(0, std::memory_order_release);
  SetDoubleBufferFlags(&m_Running, &m_Hold);
  InitDoubleBufferBundles();
  for (int i = 0; i < CQuorBaseClass::kBundleSize; ++i) {
    CQuorBaseClass* entry = m_Bundles[0].BundleEntry(i);
    if (entry == nullptr) break;
    entry->SetDoubleBufferFlags(&m_Running, &m_Hold);
    entry->SwitchCoefs();
  }
}

float CMyFX::FadeStepFromLength() const {
  if (!(m_ByPassAllFadeLength > 0.0f)) return 1.0f;
  return static_cast<float>(std::pow(0.367879441, -1.0 / (static_cast<double>(m_ByPassAllFadeLength) / 10.0)));
}

// ---- preset bracket -------------------------------------------------------------------

bool CMyFX::SetBeforeAndAfterPreset(bool begin) {
  MYFX_TRACE(6, "Smoothing SetBeforeAndAfterPreset(%d)", begin ? 1 : 0);
  if (begin) {
    if (m_Hold.load(std::memory_order_acquire) != 0) return true;
    MYFX_TRACE(2, "SetBeforeAndAfterPreset - preset configuration start");
    SetModulesXFade(0);
    m_Hold.store(1, std::memory_order_release);
    return true;
  }
  if (m_Hold.load(std::memory_order_acquire) == 0) return true;
  MYFX_TRACE(2, "SetBeforeAndAfterPreset - preset configuration end");
  m_PresetFadeOutGain = 1.0f;
  m_PresetFadeInGain = 1.0f;
  // The DSP platform's sleep, as in the modules' own hand-over waits: a test
  // can then run the blocks this wait spans on a clock of its own.
  DSP_Sleep(50);
  m_Hold.store(0, std::memory_order_release);
  PublishHeadphoneLevel();
  for (int i = 0; i < CQuorBaseClass::kBundleSize; ++i) {
    CQuorBaseClass* entry = m_Bundles[0].BundleEntry(i);
    if (entry == nullptr) break;
    entry->SwitchCoefs();
  }
  m_PresetFadeOutGain = 1e-6f;
  m_PresetFadeInGain = 1e-6f;
  SetModulesXFade(1);
  return true;
}

// ---- echo cancel ------------------------------------------------------------------------

bool CMyFX::LockForProcess() {
  SetModulesXFade(1);
  m_LockedForProcess = 1;
  m_ECSourcePresent = 0;
  if (m_ECMode == 1) {
    MYFX_TRACE(1, "CMyFX.LockForProcess -> EC is supported.");
    bool existed = false;
    // A marker that cannot be created leaves this stream as the source.
    if (ALGSYS_GlobalObject_Create(RENDER_STREAM_GLOBAL_OBJECT_NAME, &existed) == 0) existed = false;
    m_ECSourcePresent = existed ? 1 : 0;
    if (existed) {
      MYFX_TRACE(1, "CMyFX.LockForProcess -> Render Stream [%d] will not be source for EC.",
            static_cast<int>(m_StreamIndex));
      MYFX_TRACE(1, "CMyFX.LockForProcess -> IsRenderECSourceAlreadyPresent -> %s", "Yes");
    } else {
      MYFX_TRACE(1, "CMyFX.LockForProcess -> IsRenderECSourceAlreadyPresent -> %s", "No");
    }
  } else {
    MYFX_TRACE(1, "CMyFX.LockForProcess -> EC is not supported.");
  }
  if (m_ECSourcePresent == 0 && m_ECMode != 2) {
    const int active = m_ECMode == 1 ? 1 : 0;
    MYFX_TRACE(1, "CMyFX.LockForProcess -> m_SharedBuffer.SetRenderActive -> %d. Render Stream [%d] is source for EC.",
          active, static_cast<int>(m_StreamIndex));
    m_SharedBuffer.SetRenderActive(static_cast<signed char>(active));
  }
  return true;
}

bool CMyFX::UnlockForProcess() {
  m_LockedForProcess = 0;
  if (m_ECSourcePresent == 0 && m_ECMode != 2 && m_SharedBuffer.IsAttached()) m_SharedBuffer.SetRenderActive(0);
  const bool removed = ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME) != 0;
  m_ECSourcePresent = 0;
  return removed;
}

bool CMyFX::IsThisStreamWorksAsECSource() { return m_ECMode == 1 && m_ECSourcePresent == 0; }

bool CMyFX::CreateECShardBuffer(mInitType type) {
  const unsigned int frames = std::max(m_MaxFrames, kMinWorkFrames);
  return m_SharedBuffer.Init(&m_InputFormat, 10, frames, type, 1, m_MaxFrames) != 0;
}

void CMyFX::SetOfflineProcessing(signed char on) {
  m_Offline = on != 0 ? 1 : 0;
  if (m_ECMode != 2) m_SharedBuffer.SetOfflineProcessing(on);
}

// ---- LFX and surround output settings ----------------------------------------------------

void CMyFX::SetLFXInputChannel(int channels, unsigned int mask) {
  const auto n = static_cast<unsigned int>(channels);
  if (n == m_LFXInputChannels && mask == m_LFXChannelMask) return;
  m_LFXInputChannels = n;
  m_LFXChannelMask = mask;
  MYFX_TRACE(2, "SetLFXInputChannel: Channels = %d, Channel Mask = 0x%.4x", channels, mask);
}

bool CMyFX::SetNbChannelLFX(int n) {
  if (n < 0 || n > 3) return false;
  m_LFXChannelCount = 2u * static_cast<unsigned int>(n + 1);
  return true;
}

bool CMyFX::SetSurrOutputVolumes(float dB, unsigned int id) {
  if (!(dB >= -80.0f && dB <= 0.0f) || id < QAAP_OUTPUT_VOLUME_FRONT || id > QAAP_OUTPUT_VOLUME_SIDES) return false;
  m_MultiTrim.SetMakeupGains(dB, static_cast<ESurroundOutVolChannel>(id - QAAP_OUTPUT_VOLUME_FRONT));
  m_MultiTrim.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurrOutputDelays(float ms, unsigned int id) {
  if (!(ms >= 0.0f && ms <= 100.0f) || (id != QAAP_DELAY_REAR && id != QAAP_DELAY_SIDES)) return false;
  m_MultiTrim.SetOutputDelays(static_cast<int>(ms), id == QAAP_DELAY_REAR ? SURR_OUT_DELAY_REAR : SURR_OUT_DELAY_SIDES);
  m_MultiTrim.SwitchCoefs();
  return true;
}

bool CMyFX::SetSurrChannelsMute(int mute, unsigned int id) {
  if (static_cast<unsigned int>(mute) > 1) return false;
  ESurroundOutVolChannel group;
  switch (id) {
    case QAAP_MUTE_ACTIVE_CENTER: group = SURR_OUT_VOL_CENTER; break;
    case QAAP_MUTE_ACTIVE_LFE: group = SURR_OUT_VOL_LFE; break;
    case QAAP_MUTE_ACTIVE_REAR: group = SURR_OUT_VOL_REAR; break;
    case QAAP_MUTE_ACTIVE_SIDES: group = SURR_OUT_VOL_SIDES; break;
    case QAAP_MUTE_ACTIVE_FRONT: group = SURR_OUT_VOL_FRONT; break;
    default: return false;
  }
  m_MultiTrim.SetMutes(mute != 0, group);
  m_MultiTrim.SwitchCoefs();
  return true;
}

bool CMyFX::GetQuorSenseInfo(CQuorSenseInfo& info) {
  m_QuorSense.GetQuorSenseInfo(info);
  return true;
}

CPeq* CMyFX::GetEQ(int k) {
  switch (k) {
    case 0: return &m_Peq[0];
    case 1: return &m_Peq[1];
    case 2: return &m_CenterPeq;
    case 3: return &m_LfePeq;
    case 4: return &m_RearPeq;
    case 5: return &m_SidesPeq;
    default: return nullptr;
  }
}
