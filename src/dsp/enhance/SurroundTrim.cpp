#include "SurroundTrim.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform.h"

namespace {

constexpr int kRingMask = CMultiTrim::kRingFloats - 1;

// Truncation to a frame count inside [lo, hi]; NaN gives lo. Delays outside the
// ring could only read stale frames, and out-of-range conversions are undefined.
int32_t Frames(double x, int32_t lo, int32_t hi) {
  if (!(x >= static_cast<double>(lo))) return lo;
  if (x >= static_cast<double>(hi)) return hi;
  return static_cast<int32_t>(x);
}

float SaneRate(float fs) {
  if (!std::isfinite(fs) || fs < 1.0f) {
    DSP_DoTrace(__FILE__, __LINE__, 0, nullptr, "MultiTrim: unusable sampling rate %g, using 48000",
                   static_cast<double>(fs));
    return 48000.0f;
  }
  return fs;
}

}  // namespace

CMultiTrim::CMultiTrim() : m_Kernels{&CMultiTrim::process, &CMultiTrim::processByPass} { SetPrepareMode(0); }

CMultiTrim::~CMultiTrim() = default;

void CMultiTrim::Init(float fs, mInitType type) {
  fs = SaneRate(fs);
  InitBaseClass(static_cast<int>(sizeof(Coefs)), fs, type);
  m_fSampleRateHz = fs;
  std::memset(m_fRing, 0, sizeof(m_fRing));
  m_iRingWrite = 0;
  Coefs* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;  // allocation failure, reported by the base class
  constexpr int32_t kLast = kRingFrames - 1;
  const double rate = fs;
  c->d1 = Frames(rate * 0.006, 0, kLast);
  c->d3 = c->d1;
  const int32_t rear = Frames(static_cast<double>(m_fRearDelayMs) * 0.001 * rate, 0, kLast) - Frames(rate * 0.003, 0, kLast);
  c->d0 = std::clamp(rear, 0, std::max(0, kMaxRearDelay - c->d1));
  // The rear pair is read behind the side pair: the whole chain of delays
  // must stay inside the ring, or the rear would wrap round to before the sides.
  c->d2 = Frames(static_cast<double>(m_fSideDelayMs) * 0.001 * rate, 0, kLast - c->d3 - c->d0 - c->d1);
  SetMakeupTrim();
}

void CMultiTrim::SetDelays() {
  Coefs* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;
  constexpr int32_t kLast = kRingFrames - 1;
  const float f = m_fSampleRateHz * 0.001f;
  c->d1 = Frames(static_cast<double>(6.0f * f), 0, kLast);
  c->d3 = c->d1;
  const int32_t rear =
      Frames(static_cast<double>(m_fRearDelayMs * f), 0, kLast) - Frames(static_cast<double>(3.0f * f), 0, kLast);
  c->d0 = std::clamp(rear, 0, std::max(0, kMaxRearDelay - c->d1));
  c->d2 = Frames(static_cast<double>(m_fSideDelayMs * f), 0, kLast - c->d3 - c->d0 - c->d1);
}

void CMultiTrim::SetMakeupTrim() {
  Coefs* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;
  for (int i = 0; i < kGroups; ++i) {
    const float level = m_fGlobalGain * m_fOn[i];
    c->g[i] = static_cast<float>(static_cast<double>(level) * std::pow(10.0, static_cast<double>(m_fMakeupDb[i]) * 0.05));
  }
}

void CMultiTrim::SetUpmixModeMultiTrim(int mode) {
  m_iUpmixMode = mode;
  SetDelays();
  SetMakeupTrim();
}

void CMultiTrim::SetMakeupGains(float dB, ESurroundOutVolChannel group) {
  if (group >= 0 && group < kGroups) m_fMakeupDb[group] = dB;
  SetMakeupTrim();
}

void CMultiTrim::SetMutes(bool mute, ESurroundOutVolChannel group) {
  if (group >= 0 && group < kGroups) m_fOn[group] = mute ? 0.0f : 1.0f;
  SetMakeupTrim();
}

void CMultiTrim::SetOutputDelays(int ms, ESurroundOutDelaysChannel group) {
  if (group == SURR_OUT_DELAY_REAR) {
    m_fRearDelayMs = static_cast<float>(ms);
  } else if (group == SURR_OUT_DELAY_SIDES) {
    m_fSideDelayMs = static_cast<float>(ms);
  }
  SetDelays();
}

void CMultiTrim::SetGlobalGain(float gain) {
  m_fGlobalGain = gain;
  SetMakeupTrim();
}

// ---- audio thread ----------------------------------------------------------------------

void CMultiTrim::processByPass(const float* in, float* out, int n) {
  if (in == out) return;
  for (int i = 0; i < n; ++i) out[i] = in[i];
}

void CMultiTrim::process(const float* in, float* out, int channels) {
  const Coefs* cp = CurrentCoefs<Coefs>();
  if (cp == nullptr) {
    processByPass(in, out, channels);
    return;
  }
  const Coefs& c = *cp;
  // The ring keeps eight slots per frame; a wider frame stores its first eight.
  const int stored = std::clamp(channels, 0, 8);
  const int w = (m_iRingWrite - 8) & kRingMask;
  m_iRingWrite = w;
  float* const ring = m_fRing;
  for (int i = 0; i < stored; ++i) ring[w + i] = in[i];

  // Undelayed slots. Every input sample is read before its output slot is
  // written, so in place gives the same result.
  static constexpr int kGroupOfSlot[4] = {0, 0, 1, 2};
  const int direct = std::min(channels, 4);
  for (int s = 0; s < direct; ++s) out[s] = c.g[kGroupOfSlot[s]] * in[s];

  auto frame = [w](int frames) { return (w + 8 * frames) & kRingMask; };
  switch (channels) {
    case 8: {
      // Side right d2, side left d2 + d3, rear right + d0, rear left + d1.
      int p = c.d2;
      out[7] = c.g[4] * ring[frame(p) + 7];
      p += c.d3;
      out[6] = c.g[4] * ring[frame(p) + 6];
      p += c.d0;
      out[5] = c.g[3] * ring[frame(p) + 5];
      p += c.d1;
      out[4] = c.g[3] * ring[frame(p) + 4];
      break;
    }
    case 6:
      out[5] = c.g[3] * ring[frame(c.d0) + 5];
      out[4] = c.g[3] * ring[frame(c.d0 + c.d1) + 4];
      break;
    case 4:
      out[3] = c.g[3] * ring[frame(c.d0) + 3];
      out[2] = c.g[3] * ring[frame(c.d0 + c.d1) + 2];
      break;
    default:
      // A layout the stage does not know: slots beyond the front four pass unchanged.
      if (in != out) {
        for (int i = 4; i < channels; ++i) out[i] = in[i];
      }
      break;
  }
}
