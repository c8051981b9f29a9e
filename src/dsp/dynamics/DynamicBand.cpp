/*
 * Runs one dynamic band per stereo frame. Process in the header picks one of four kernels, and the
 * three active ones go through ProcessChannels. ProcessChannels runs SideChain, which filters the
 * side-chain frame through the detector and turns its level into a compressor gain. It then
 * applies make-up times that gain through BandFilter. Detect and BandFilter each switch between a
 * peaking structure of second-order all-pass sections (filter type 0) and a shelf built from a
 * second-order and a first-order all-pass, with per-channel histories in mDetState and mBandState.
 */
#include "DynamicBand.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform.h"

namespace {

// Second-order all-pass (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2) on one
// sample, from the input history {x[n-1], x[n-2]} and output history yh.
inline float Ap2(float a2, float a1, float x, const float* xh, const float* yh) {
  return a2 * x + a1 * xh[0] + xh[1] - a1 * yh[0] - a2 * yh[1];
}

// First-order all-pass (d + z^-1) / (1 + d z^-1).
inline float Ap1(float d, float x, float x1, float y1) { return d * x + x1 - d * y1; }

inline void Push(float* h, float v) {
  h[1] = h[0];
  h[0] = v;
}

}  // namespace

// The table order matches KernelForChannelMode: 0 bypass, 1 both, 2 left, 3 right. The band starts
// prepared on kernel 0.
CDynamicBand::CDynamicBand()
    : mKernelTable{&CDynamicBand::processByPass, &CDynamicBand::processBandStereoBoth,
                   &CDynamicBand::processBandStereoLeft, &CDynamicBand::processBandStereoRight} {
  SetPrepareMode(0);
  SetPrepareBypass(0);
  RegisterChildToFatherDoubleBuffer(&mCompressor);
  RegisterChildToFatherDoubleBuffer(&mFilter);
}

CDynamicBand::~CDynamicBand() = default;

void CDynamicBand::Init(float fs, int /*channels*/, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(DynamicBandCoefs)), fs, initType);
  if (auto* r = PrepareCoefs<DynamicBandCoefs>(); r != nullptr) {
    r->mCompressorBypass = 0;
    r->mSolo = 0;
    r->mMakeup = 1.0f;
    r->mLightMode = mLightMode;
  }
  mFs = fs;
  mGainState = 1.0f;
  // A toggle of 1 makes the first frame run the full side chain even in light mode.
  mFrameToggle = 1;
  // A fresh band does not compress: ratio 0, threshold and make-up 0 dB.
  mCompressor.Init(fs, 0.0f, 1.0f, 32.0f, initType);
  mCompressor.SetRatio(0.0f);
  mCompressor.SetCompressorThreshold(0.0f);
  mCompressor.SetMakeUpGain(0.0f);
  mFilter.Init(fs, initType);
}

void CDynamicBand::InitStates() { mGainState = 1.0f; }

// ---- settings ------------------------------------------------------------------------

void CDynamicBand::SetByPassValue(int v) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CDynamicBand: Bypass=%d", v);
  // Bypass always selects kernel 0; leaving bypass restores the kernel of the stored channel mode.
  if (v > 0) {
    SetPrepareMode(0);
    SetPrepareBypass(1);
  } else {
    SetPrepareMode(KernelForChannelMode(mChannelMode));
    SetPrepareBypass(0);
  }
}

void CDynamicBand::SetCompressorByPassValue(int v) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CDynamicBand: CompressorBypass=%d", v);
  if (auto* r = PrepareCoefs<DynamicBandCoefs>(); r != nullptr) r->mCompressorBypass = v;
}

void CDynamicBand::SetMakeup(float dB) {
  const float g = dBToGain(dB);
  // A make-up of +inf or NaN dB would turn the band's output into inf or NaN.
  if (!std::isfinite(g)) return;
  if (auto* r = PrepareCoefs<DynamicBandCoefs>(); r != nullptr) r->mMakeup = g;
}

void CDynamicBand::SetChannelMode(int m) {
  mChannelMode = m;
  // While bypassed, the mode is only stored, and SetByPassValue picks it up when bypass ends.
  SetPrepareMode(static_cast<int>(ByPass()) != 0 ? 0u : KernelForChannelMode(m));
}

void CDynamicBand::SetLightMode(int l) {
  mLightMode = l;
  if (auto* r = PrepareCoefs<DynamicBandCoefs>(); r != nullptr) r->mLightMode = l;
  mFilter.SetLightMode(l);
}

float CDynamicBand::dBToGain(float dB) {
  // For example, 400 dB gives 1e20, which is still finite. 800 dB gives 1e40, which is above the
  // float maximum near 3.4e38, so infinity is returned and SetMakeup refuses it.
  const double g = std::pow(10.0, static_cast<double>(dB) / 20.0);
  // Beyond the float range the conversion itself would be undefined.
  return g > static_cast<double>(std::numeric_limits<float>::max()) ? std::numeric_limits<float>::infinity()
                                                                    : static_cast<float>(g);
}

// Gains at or below 1e-10, including zero and negative gains, read as -200 dB.
float CDynamicBand::GainToDB(float g) { return 20.0f * std::log10(std::max(g, 1e-10f)); }

// ---- kernels ---------------------------------------------------------------------------

float CDynamicBand::Detect(const DynamicsFilterCoefs& f, float s, int ch) {
  float* st = mDetState[ch];
  const float* c = f.mDetCoefs;
  if (f.mType == 0) {
    // Band-pass as the difference of two all-pass branches: C(B(s)) - A(s).
    const float a = Ap2(c[0], c[1], s, &st[0], &st[2]);
    const float b = Ap2(c[2], c[3], s, &st[0], &st[4]);
    const float y = Ap2(c[4], c[5], b, &st[4], &st[6]);
    // The shared input history st[0..1] is pushed only after both branches have read it.
    Push(&st[0], s);
    Push(&st[2], a);
    Push(&st[4], b);
    Push(&st[6], y);
    return y - a;
  }
  // One half of a complementary split: low for sign +1, high for sign -1.
  const float a = Ap2(c[0], c[1], s, &st[0], &st[2]);
  const float p = Ap1(c[2], s, st[0], st[4]);
  Push(&st[0], s);
  Push(&st[2], a);
  st[4] = p;
  return a + f.mShelfSign * p;
}

float CDynamicBand::BandFilter(const DynamicsFilterCoefs& f, float x, float gain, float mapped, int ch) {
  float* st = mBandState[ch];
  const float* c = f.mApCoefs;
  if (f.mType == 0) {
    // Three Regalia-Mitra sections; the halving at the input and the missing
    // halving of the last section cancel, so m = 1 passes x unchanged.
    const float m = mapped;
    const float u0 = x * 0.5f;
    const float a1 = Ap2(c[0], c[1], u0, &st[0], &st[2]);
    const float u1 = (a1 + (u0 - a1) * m + u0) * 0.5f;
    const float a2 = Ap2(c[2], c[3], u1, &st[4], &st[6]);
    const float u2 = (a2 + (u1 - a2) * m + u1) * 0.5f;
    const float a3 = Ap2(c[4], c[5], u2, &st[8], &st[10]);
    Push(&st[0], u0);
    Push(&st[2], a1);
    Push(&st[4], u1);
    Push(&st[6], a2);
    Push(&st[8], u2);
    Push(&st[10], a3);
    return a3 + (u2 - a3) * m + u2;
  }
  const float u = x * 0.5f;
  const float ap2 = Ap2(c[0], c[1], u, &st[0], &st[2]);
  const float a = f.mShelfSign * ap2;
  const float b = Ap1(c[2], u, st[0], st[4]);
  Push(&st[0], u);
  Push(&st[2], ap2);
  st[4] = b;
  // With gain 1 this is (b + a) - a + b = 2 b, the first-order all-pass of x, so the level is
  // unchanged. Other gains scale the b + a part while b - a passes unscaled.
  return (b + a) * gain - a + b;
}

float CDynamicBand::SideChain(const DynamicBandCoefs& r, const DynamicsFilterCoefs& f, const float* sc, float* d,
                              int first, int last) {
  float g;
  // In light mode the detector and compressor run only on frames where the toggle is 1. The gain
  // applied on those frames is the mean of the new and the previous gain.
  if (mFrameToggle == 1 || r.mLightMode == 0) {
    float level = 0.0f;
    for (int ch = first; ch <= last; ++ch) {
      d[ch] = Detect(f, sc[ch] * 0.5f, ch);
      // The loudest detector magnitude among the channels in range sets one gain for all of them.
      level = std::max(level, std::fabs(d[ch]));
    }
    const float gnew = mCompressor.ProcessLevel(level);
    g = r.mLightMode != 0 ? (gnew + mGainState) / 2.0f : gnew;
    mGainState = gnew;
  } else {
    // On skipped frames the held gain is reused, and d carries the raw side-chain samples rather
    // than detector output.
    g = mGainState;
    for (int ch = first; ch <= last; ++ch) d[ch] = sc[ch];
  }
  mFrameToggle = 1 - mFrameToggle;
  // Compressor bypass overrides only the returned gain; mGainState and the compressor keep
  // tracking the level.
  if (r.mCompressorBypass != 0) g = 1.0f;
  // The meter shows the gain before make-up.
  mAttenMeter.store(g, std::memory_order_relaxed);
  return g;
}

template <int First, int Last>
void CDynamicBand::ProcessChannels(float* in, float* out, float* sc) {
  const auto* r = CurrentCoefs<DynamicBandCoefs>();
  const auto* f = mFilter.CurrentCoefs<DynamicsFilterCoefs>();
  // Without a current record for either the band or its filter, the frame passes through
  // unchanged.
  if (r == nullptr || f == nullptr) {
    processByPass(in, out, sc);
    return;
  }
  float d[2] = {sc[0], sc[1]};
  const float g = SideChain(*r, *f, sc, d, First, Last);
  // The left-only kernel hands its detector signal on; the right-only one does not.
  if constexpr (First == 0) {
    for (int ch = First; ch <= Last; ++ch) sc[ch] = d[ch];
  }
  const float gain = r->mMakeup * g;
  // Only the peaking structure maps the gain through DynamicsFilterMapGain; the shelf takes it
  // directly.
  const float mapped = f->mType == 0 ? DynamicsFilterMapGain(*f, gain) : gain;
  // Single-channel kernels pass the other channel through unfiltered, or silence it in solo.
  // kOther is -1 for the stereo kernel.
  constexpr int kOther = First == Last ? 1 - First : -1;
  float other = 0.0f;
  if constexpr (kOther >= 0) other = r->mSolo != 0 ? 0.0f : in[kOther];
  for (int ch = First; ch <= Last; ++ch) {
    // Solo runs the detector signal through the band filter in place of the input.
    const float x = r->mSolo != 0 ? d[ch] : in[ch];
    out[ch] = BandFilter(*f, x, gain, mapped, ch);
  }
  if constexpr (kOther >= 0) out[kOther] = other;
}

void CDynamicBand::processByPass(float* in, float* out, float* /*sc*/) {
  out[0] = in[0];
  out[1] = in[1];
  mAttenMeter.store(1.0f, std::memory_order_relaxed);
}

void CDynamicBand::processBandStereoBoth(float* in, float* out, float* sc) { ProcessChannels<0, 1>(in, out, sc); }

void CDynamicBand::processBandStereoLeft(float* in, float* out, float* sc) { ProcessChannels<0, 0>(in, out, sc); }

void CDynamicBand::processBandStereoRight(float* in, float* out, float* sc) { ProcessChannels<1, 1>(in, out, sc); }
