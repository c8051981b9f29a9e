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
  StartRequestedPresetFade();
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
  m_PresetFadeRequest.store(0, std::memory_order_release);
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

namespace {
// The preset fade-out's floor, and the gain at which the output counts as
// faded out (-80 dB) for the switch at the end of a hold.
constexpr float kPresetFadeFloor = 1.1e-5f;
constexpr float kPresetFadedOut = 1e-4f;
}  // namespace

float CMyFX::PresetFadeGain() const {
  const float fadeIn = m_PresetFadeInGain.load(std::memory_order_relaxed);
  if (fadeIn < 1.0f) return fadeIn;
  const float fadeOut = m_PresetFadeOutGain.load(std::memory_order_relaxed);
  return fadeOut > 1e-6f ? fadeOut : 1.0f;
}

// Only the last fade asked for counts. A fade-in that replaces a fade-out no
// block has started means the modules switched while nothing played: the
// output then comes in from silence.
void CMyFX::RequestPresetFade(uint8_t fade) {
  uint8_t pending = m_PresetFadeRequest.load(std::memory_order_acquire);
  uint8_t next = 0;
  do {
    next = fade;
    if (fade == kPresetFadeIn && (pending & (kPresetFadeOut | kPresetFadeUnheard)) != 0) next |= kPresetFadeUnheard;
  } while (!m_PresetFadeRequest.compare_exchange_weak(pending, next, std::memory_order_acq_rel));
}

// The gains change here and in the per-frame fade only, both on the audio
// thread, so a fade asked for while another runs takes over from the gain the
// output has, never from full gain.
void CMyFX::StartRequestedPresetFade() {
  if (m_PresetFadeRequest.load(std::memory_order_relaxed) == 0) return;
  const uint8_t fade = m_PresetFadeRequest.exchange(0, std::memory_order_acq_rel);
  const float gain = PresetFadeGain();
  if ((fade & kPresetFadeOut) != 0) {
    m_PresetFadeInGain.store(1.0f, std::memory_order_relaxed);
    m_PresetFadeOutGain.store(std::max(gain, kPresetFadeFloor), std::memory_order_relaxed);
  } else if ((fade & kPresetFadeIn) != 0) {
    m_PresetFadeOutGain.store(1e-6f, std::memory_order_relaxed);
    const float from = (fade & kPresetFadeUnheard) != 0 ? 1e-6f : std::clamp(gain, 1e-6f, 1.0f);
    m_PresetFadeInGain.store(from, std::memory_order_relaxed);
  }
}

// The hold's fixed wait covers the fade when blocks come on time; an audio
// thread that fell behind gets the time it needs, so the modules never switch
// while the output is still loud.
void CMyFX::WaitForPresetFadeOut() {
  constexpr int kLongestWaitMs = 1000;
  constexpr int kNothingPlayingMs = 100;
  float last = PresetFadeGain();
  int unchangedMs = 0;
  for (int waited = 0; waited < kLongestWaitMs && unchangedMs < kNothingPlayingMs; ++waited) {
    if ((m_PresetFadeRequest.load(std::memory_order_acquire) & kPresetFadeOut) == 0 &&
        PresetFadeGain() <= kPresetFadedOut)
      return;
    DSP_Sleep(1);
    const float now = PresetFadeGain();
    unchangedMs = now == last ? unchangedMs + 1 : 0;
    last = now;
  }
}

bool CMyFX::SetBeforeAndAfterPreset(bool begin) {
  MYFX_TRACE(6, "Smoothing SetBeforeAndAfterPreset(%d)", begin ? 1 : 0);
  if (begin) {
    if (m_Hold.load(std::memory_order_acquire) != 0) return true;
    MYFX_TRACE(2, "SetBeforeAndAfterPreset - preset configuration start");
    SetModulesXFade(0);
    m_Hold.store(1, std::memory_order_release);
    // A hold that comes while the last one's fade-in still runs turns it
    // back down from where it stands.
    if (m_PresetFadeInGain.load(std::memory_order_relaxed) < 1.0f ||
        (m_PresetFadeRequest.load(std::memory_order_acquire) & kPresetFadeIn) != 0)
      RequestPresetFade(kPresetFadeOut);
    return true;
  }
  if (m_Hold.load(std::memory_order_acquire) == 0) return true;
  MYFX_TRACE(2, "SetBeforeAndAfterPreset - preset configuration end");
  RequestPresetFade(kPresetFadeOut);
  // The DSP platform's sleep, as in the modules' own hand-over waits: a test
  // can then run the blocks this wait spans on a clock of its own.
  DSP_Sleep(50);
  WaitForPresetFadeOut();
  m_Hold.store(0, std::memory_order_release);
  PublishHeadphoneLevel();
  for (int i = 0; i < CQuorBaseClass::kBundleSize; ++i) {
    CQuorBaseClass* entry = m_Bundles[0].BundleEntry(i);
    if (entry == nullptr) break;
    entry->SwitchCoefs();
  }
  RequestPresetFade(kPresetFadeIn);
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
