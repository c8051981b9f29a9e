// CMyFX: construction, destruction, the renderer switch, the host hooks of the
// noise rider and format negotiation.
#include "MyFX.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMinRateHz = 32000;
constexpr uint32_t kMaxRateHz = 192000;

// The effect chain is where the modules meet the host: wherever an effect can
// be made (the effect library the service loads, the programs that link the
// chain), the modules trace, sleep and share blocks through the platform layer.
[[maybe_unused]] const bool g_hostPlatformInstalled = kelto::algsys::installDspPlatform();

}  // namespace

CMyFX::CMyFX() = default;

CMyFX::~CMyFX() {
  ALGSYS_GlobalObject_Destroy(RENDER_STREAM_GLOBAL_OBJECT_NAME);
  std::free(m_pHeadphoneWork);
  m_pHeadphoneWork = nullptr;
  // Members go in reverse order of construction (m_MeterIPC first), then the
  // CQuorBaseClass part.
}

void CMyFX::ActivateJK(bool on) {
  m_JKActivated = on ? 1 : 0;
  m_Ambisonics.CalibSensorFromSharedMemory();
  const int bypass = (m_AmbisonicsOnValue != 0.0 && m_JKActivated != 0) ? 0 : 1;
  m_Ambisonics.SetByPassValue(bypass);
  m_Ambisonics.SwitchCoefs();
}

bool CMyFX::IsJKActivated() { return m_JKActivated != 0; }

void CMyFX::SetSystemUtilityAccess(CSystemUtilityAccess* access) {
  if (m_Offline == 0) m_NoiseRider.SetSystemUtilityAccess(access);
}

void CMyFX::OnQueueIsEmpty() { m_NoiseRider.OnQueueIsEmpty(); }

bool CMyFX::IsFormatSupported(const ALGFX_AUDIO_FORMAT_tag* format) {
  if (format == nullptr) return false;
  if (format->sampleType != 0) return false;
  const uint32_t ch = format->channels;
  if (ch != 2 && ch != 4 && ch != 6 && ch != 8) return false;
  if (format->sampleRate == 0 || format->bytesPerSample == 0) return false;
  if (format->bitsPerSample != 32) return false;
  return ch * format->bitsPerSample / 8 == 4 * ch;
}

bool CMyFX::CompareEqual(const ALGFX_AUDIO_FORMAT_tag* a, const ALGFX_AUDIO_FORMAT_tag* b) {
  if (!IsFormatSupported(a) || !IsFormatSupported(b)) return false;
  return a->channels == b->channels && a->sampleRate == b->sampleRate && a->bytesPerSample == b->bytesPerSample &&
         a->sampleType == b->sampleType && a->bitsPerSample == b->bitsPerSample;
}

bool CMyFX::SuggestCloserFormat(const ALGFX_AUDIO_FORMAT_tag* in, ALGFX_AUDIO_FORMAT_tag* out) {
  if (in == nullptr || out == nullptr) return false;
  *out = *in;
  if (out->sampleType == 1) {
    // A 32-bit float sample takes 4 bytes; keeping the integer container size
    // would suggest a format no host can lay out.
    out->sampleType = 0;
    out->bitsPerSample = 32;
    out->bytesPerSample = 4;
    out->bytesPerFrame = 4 * out->channels;
  }
  if (out->sampleRate < kMinRateHz) out->sampleRate = kMinRateHz;
  if (out->sampleRate > kMaxRateHz) out->sampleRate = kMaxRateHz;
  if (std::memcmp(out, in, sizeof(ALGFX_AUDIO_FORMAT_tag)) == 0) return false;
  return IsFormatSupported(out);
}

bool CMyFX::SupportDownmix(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out) {
  if (!IsFormatSupported(in) || !IsFormatSupported(out)) return false;
  if (in->sampleRate != out->sampleRate || in->bitsPerSample != out->bitsPerSample) return false;
  if (out->channels != 2) return false;
  if (in->channels == 6) return in->bytesPerFrame == 3 * out->bytesPerFrame;
  if (in->channels == 8) return in->bytesPerFrame == 4 * out->bytesPerFrame;
  return false;
}
