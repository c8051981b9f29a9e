/*
 * Init and the setters work out smoothing coefficients, threshold, ratio, knee offset and
 * normalising gain into the base class's prepare record; the kernels read the current record once
 * per frame and advance the envelope and gain that only the audio side keeps. Derived values stay
 * consistent through a chain: ApplyIntensity sets ratio and threshold, RefreshKnee sets the knee
 * offset, and RefreshNormGain copies the requested make-up gain and recomputes T^r. When there is
 * no record, setters store only their plain fields and the compressor and limiter return the last
 * gain.
 */
#include "PolyCompSt.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// 1 - e^(-1 / p) for a smoother whose time constant is p samples. A p that is
// not positive would push the coefficient above 1; it means "instant" instead.
double GainCoef(double p) { return p > 0.0 ? 1.0 - std::exp(-1.0 / p) : 1.0; }

// The matching pole e^(-1 / p), written as 1 - (1 - e^(-1/p)); 0 (instant) when
// p is not positive.
double EnvPole(double p) { return p > 0.0 ? 1.0 - (1.0 - std::exp(-1.0 / p)) : 0.0; }

// A threshold the power law can divide by without overflowing: 1 / FLT_MIN is
// still a finite float.
bool UsableThreshold(float t) { return t >= FLT_MIN && t <= FLT_MAX; }

float DbToLinear(float dB) { return static_cast<float>(std::pow(10.0, static_cast<double>(dB) / 20.0)); }

}  // namespace

// The time constant is 0.005 t samples, so at t = 48000 it is 240 samples and the coefficient is
// about 0.00416. The negated test also sends NaN to 1.
float ComputeTc(float t) {
  const float p = t * 0.005f;
  if (!(p > 0.0f)) return 1.0f;
  return 1.0f - std::exp(-1.0f / p);
}

// r = 0.25 gives 2^-16 and r = 0.5 gives 2^-8, the ends of the intensity range.
float OffsetFromRatio(float r) { return std::exp2(-4.0f / r); }

CPolyCompSt::CPolyCompSt()
    : mKernelTable{&CPolyCompSt::processClasicCompressor, &CPolyCompSt::processBypass,
                   &CPolyCompSt::processLimiter} {
  // Mode 0 indexes processClasicCompressor in the table above.
  SetPrepareMode(0);
}

CPolyCompSt::~CPolyCompSt() = default;

void CPolyCompSt::Init(float fs, float limThresholdDb, float /*levelDb*/, float intensity, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(PolyCompCoefs)), fs, initType);
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  mHardKnee = 0;
  mOwnerValues[0] = 0.0f;
  mOwnerValues[1] = 0.0f;
  mFs = fs;
  mGain = 1.0f;
  mGainResidual = 0.0;
  mReleaseMs = 10.0;
  mEnv = 0.0f;
  auto* c = PrepareCoefs<PolyCompCoefs>();
  if (c != nullptr) {
    const double rate = static_cast<double>(fs);
    c->Threshold = 1.0f;
    // At 48 kHz the gain attack is 24 samples (coefficient about 0.041) and the release 480
    // samples (about 0.0021). The attack matches the default mAttackMs of 0.5 ms.
    c->GainAtk = static_cast<float>(GainCoef(static_cast<double>(0.0005f) * rate));
    c->GainRel = static_cast<float>(GainCoef(static_cast<double>(0.01f) * rate));
    // For example, intensity 50 gives ratio 0.375 and threshold 2^(-4/0.375), about 2^-10.7.
    ApplyIntensity(*c, intensity);
    const float lim = DbToLinear(limThresholdDb);
    // A limiter threshold of 0 would ask for an infinite gain on silence.
    c->LimThreshold = UsableThreshold(lim) ? lim : 1.0f;
    const float pole = static_cast<float>(EnvPole(static_cast<double>(0.005f) * rate));
    c->EnvAtk = pole;
    c->EnvRel = pole;
  }
  // This runs after ApplyIntensity's RefreshNormGain, which copied the earlier request, so Init
  // always leaves both make-up gains at 1.
  mMakeUpGain = 1.0f;
  mMakeUpGainReq = 1.0f;
  if (c != nullptr) c->NormGain = std::pow(c->Threshold, c->Ratio);
}

// ---- settings -------------------------------------------------------------------------

void CPolyCompSt::RefreshNormGain(PolyCompCoefs& c) {
  mMakeUpGain = mMakeUpGainReq;
  c.NormGain = std::pow(c.Threshold, c.Ratio);
}

void CPolyCompSt::RefreshKnee(PolyCompCoefs& c) {
  c.KneeOffset = mHardKnee != 0 ? 0.0f : c.Threshold;
  RefreshNormGain(c);
}

void CPolyCompSt::ApplyIntensity(PolyCompCoefs& c, float intensity) {
  // 0 % maps to 0.25 and 100 % to 0.5, and values outside that range are clamped. A NaN intensity
  // fails the first test and std::min then returns 0.5.
  const float x = intensity * 0.25f / 100.0f + 0.25f;
  c.Ratio = x < 0.25f ? 0.25f : std::min(0.5f, x);
  c.Threshold = std::exp2(-4.0f / c.Ratio);
  RefreshKnee(c);
}

void CPolyCompSt::SetIntensity(float intensity) {
  if (auto* c = PrepareCoefs<PolyCompCoefs>(); c != nullptr) ApplyIntensity(*c, intensity);
}

void CPolyCompSt::SetRatio(float r) {
  auto* c = PrepareCoefs<PolyCompCoefs>();
  if (c == nullptr) return;
  // An out-of-range ratio is dropped, but the make-up copy and T^r are still refreshed.
  if (r >= 0.0f && r <= 1.0f) c->Ratio = r;
  RefreshNormGain(*c);
}

void CPolyCompSt::SetCompressorThreshold(float dB) { SetCompressorThresholdLin(DbToLinear(dB)); }

void CPolyCompSt::SetCompressorThresholdLin(float threshold) {
  auto* c = PrepareCoefs<PolyCompCoefs>();
  if (c == nullptr || !UsableThreshold(threshold)) return;
  c->Threshold = threshold;
  RefreshKnee(*c);
}

void CPolyCompSt::SetCompressorDesiredThreshold(float dB) { mDesiredThreshold = DbToLinear(dB); }

void CPolyCompSt::SetMakeUpGain(float dB) {
  mMakeUpGainReq = DbToLinear(dB);
  mMakeUpGain = mMakeUpGainReq;
  if (auto* c = PrepareCoefs<PolyCompCoefs>(); c != nullptr) RefreshNormGain(*c);
}

void CPolyCompSt::UpdateNormGain() {
  if (auto* c = PrepareCoefs<PolyCompCoefs>(); c != nullptr) {
    RefreshNormGain(*c);
  } else {
    // Without a prepare record only the make-up copy is made.
    mMakeUpGain = mMakeUpGainReq;
  }
}

void CPolyCompSt::SetLimThreshold(float value, unsigned char isDb) {
  auto* c = PrepareCoefs<PolyCompCoefs>();
  // With isDb 0 the value is already linear.
  const float lim = isDb != 0 ? DbToLinear(value) : value;
  if (c != nullptr && UsableThreshold(lim)) c->LimThreshold = lim;
}

void CPolyCompSt::SetTcAttackMs(float ms) {
  // The negated test also turns NaN into 0.
  if (!(ms >= 0.0f)) ms = 0.0f;
  mAttackMs = static_cast<double>(ms);
  auto* c = PrepareCoefs<PolyCompCoefs>();
  if (c == nullptr) return;
  const double rate = static_cast<double>(mFs);
  const float a = static_cast<float>(mAttackMs / 1000.0);
  c->GainAtk = static_cast<float>(GainCoef(static_cast<double>(a) * rate));
  // The envelope attacks 10 % slower than the gain.
  const float b = static_cast<float>(static_cast<double>(1.1f) * mAttackMs / 1000.0);
  c->EnvAtk = static_cast<float>(EnvPole(static_cast<double>(b) * rate));
}

void CPolyCompSt::SetTcRelMs(float ms) {
  if (!(ms >= 0.0f)) ms = 0.0f;
  mReleaseMs = static_cast<double>(ms);
  auto* c = PrepareCoefs<PolyCompCoefs>();
  if (c == nullptr) return;
  const double rate = static_cast<double>(mFs);
  const float a = static_cast<float>(mReleaseMs / 1000.0);
  c->GainRel = static_cast<float>(GainCoef(static_cast<double>(a) * rate));
  // The envelope releases twice as fast as the gain.
  const float b = static_cast<float>(0.5 * mReleaseMs / 1000.0);
  c->EnvRel = static_cast<float>(EnvPole(static_cast<double>(b) * rate));
}

float CPolyCompSt::GetEnvAtk() const {
  const auto* c = CurrentCoefs<PolyCompCoefs>();
  return c != nullptr ? c->EnvAtk : 0.0f;
}

float CPolyCompSt::GetEnvRel() const {
  const auto* c = CurrentCoefs<PolyCompCoefs>();
  return c != nullptr ? c->EnvRel : 0.0f;
}

float CPolyCompSt::ComputeTc(float a, float b) const {
  return static_cast<float>(GainCoef(static_cast<double>(a) * static_cast<double>(b)));
}

// This reads the prepare record, so it reflects a ratio that has not yet been handed over.
float CPolyCompSt::OffsetFromRatio() const {
  const auto* c = PrepareCoefs<PolyCompCoefs>();
  if (c == nullptr) return 0.0f;
  return static_cast<float>(std::exp2(static_cast<double>(-4.0f / c->Ratio)));
}

// ---- kernels ---------------------------------------------------------------------------

float CPolyCompSt::processClasicCompressor(float level) {
  const auto* c = CurrentCoefs<PolyCompCoefs>();
  if (c == nullptr) return mGain;
  const float p = level > mEnv ? c->EnvAtk : c->EnvRel;
  // The envelope is a one-pole smoother. A pole of 0 jumps straight to the level.
  mEnv = level + p * (mEnv - level);
  // Worked case with the soft knee: T = 2^-10, r = 0.375 and envelope 0.5 give v ≈ 0.501 and a
  // target of (T / v)^r ≈ 0.096.
  float v = std::min(1.0f, mEnv + c->KneeOffset);
  v = std::max(-1.0f, v);
  v = std::max(v, c->Threshold);
  // (T / v)^r: exactly 1 at the knee floor rather than T^-r T^r rounded.
  const float target = v > c->Threshold ? std::pow(v, -c->Ratio) * c->NormGain : 1.0f;
  // Double-precision step with the rounding residual carried over, so that tiny
  // coefficients (long times at high rates) still move the float gain.
  const double d = static_cast<double>(target) - static_cast<double>(mGain);
  // A rising gain (d > 0) follows the release coefficient; a falling gain follows the attack
  // coefficient.
  const double k = static_cast<double>(d > 0.0 ? c->GainRel : c->GainAtk);
  const double s = static_cast<double>(mGain) + mGainResidual + d * k;
  mGain = static_cast<float>(s);
  // The part of s lost when rounding to float is kept and added on the next step.
  mGainResidual = static_cast<double>(static_cast<float>(s - static_cast<double>(mGain)));
  return mGain;
}

float CPolyCompSt::processLimiter(float level) {
  const auto* c = CurrentCoefs<PolyCompCoefs>();
  if (c == nullptr) return mGain;
  const float l = c->LimThreshold;
  // A level of 0 gives 1/L and a level of 1 gives 1. For example, L = 0.5 and level 0.5 give 1 /
  // 0.75 ≈ 1.33.
  const float target = 1.0f / (l + (1.0f - l) * level);
  const float d = target - mGain;
  // This is a single-precision step with no carried residual, unlike the compressor.
  mGain += d * (d > 0.0f ? c->GainRel : c->GainAtk);
  return mGain;
}

float CPolyCompSt::processBypass(float /*level*/) { return 1.0f; }
