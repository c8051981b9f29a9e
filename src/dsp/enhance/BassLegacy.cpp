// The older single-generator kernels of the bass module (frame kernels 1-3 and
// the two block kernels) with their selectors and helpers. They run on the
// object-held legacy coefficients that the setters in Bass.cpp keep up to date,
// in single precision.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Bass.h"
#include "BassInternal.h"
#include "PolyCompSt.h"

using kelto::dsp::bass::Clamp;
using kelto::dsp::bass::PairStepF;

// ---- selection and helpers --------------------------------------------------------------

void CQuorBassSt::SetMainProcess(unsigned char selector) {
  // Any nonzero selector forces decimation 2, so the generator rate halves (48000 Hz becomes 24000
  // Hz). The attack coefficient and all legacy pairs are then redesigned for that rate, and the
  // selector becomes the prepare block's mode.
  SetPrepareMode(selector);
  m_nDecimation = selector != 0 ? 2 : 1;
  m_fRate = SampleRate() / static_cast<float>(m_nDecimation);
  m_fAttackCoef = ComputeTc(m_fRate);
  DesignLegacyPairs();
}

void CQuorBassSt::SetDecimatedMode(unsigned char on) {
  m_nDecimation = on != 0 ? 2 : 1;
  m_fRate = SampleRate() / static_cast<float>(m_nDecimation);
  m_fAttackCoef = ComputeTc(m_fRate);
  // Only the two generator pairs depend on the decimation. With F = 80 Hz and decimation 2, the
  // quarter pair lands at 80 x 0.25 x 2 = 40 Hz and the D pair at 160 Hz.
  Design(m_LegacyPairQuarter,
         static_cast<float>(static_cast<double>(m_fFrequency) * 0.25 * static_cast<double>(m_nDecimation)));
  Design(m_LegacyPairD, static_cast<float>(m_nDecimation) * m_fFrequency);
  // While bypassed the mode stays 0; otherwise the mode number equals the decimation, 1 or 2.
  if (static_cast<int>(ByPass()) == 0) SetPrepareMode(m_nDecimation);
}

// The caller must supply room for six floats. A null pointer writes nothing. Slots 1 and 2 are
// always 1 and slots 3-5 are the coefficients of the pair at F.
void CQuorBassSt::GetParams(float* out) const {
  if (out == nullptr) return;
  out[0] = m_fRate;
  out[1] = 1.0f;
  out[2] = 1.0f;
  out[3] = m_LegacyPairF[0];
  out[4] = m_LegacyPairF[1];
  out[5] = m_LegacyPairF[2];
}

float CQuorBassSt::msToTcCoef(float ms) const {
  // This is a one-pole coefficient at the current, possibly decimated, rate. For 10 ms at 48000 Hz
  // the time constant is 480 samples, giving 1 - exp(-1/480) ≈ 0.00208. With ms = 0 the exponent
  // is minus infinity and the result is 1.
  return static_cast<float>(1.0 - std::exp(-1.0 / (static_cast<double>(ms) * 0.001 * static_cast<double>(m_fRate))));
}

void CQuorBassSt::Smooth2(float x, float down, float up, float* state) {
  // The state moves a fraction of the way towards x: by up when x is above it, by down otherwise.
  // For example, state 0.5, x 1.0 and up 0.1 give 0.55.
  const float d = x - *state;
  *state += d * (d > 0.0f ? up : down);
}

// ---- frame kernels --------------------------------------------------------------------------

void CQuorBassSt::processFrameSpeech(float* bands, float* out) {
  const QbCoefBlock* c = CurrentCoefs<QbCoefBlock>();
  // With no current block the amount is 0, so this kernel outputs silence.
  const float amount = c != nullptr ? c->m_fAmount : 0.0f;
  float m = (bands[0] + bands[4]) * 0.5f;
  if (m_bPreHpOn != 0) m = PairStepF(m, m_LegacyPairPreHP, m_LegacyStPreHP).hp;
  // The speech path has no pre-compressor; the mono mix is only halved before the multiplier.
  float y = Clamp(0.5f * m);
  y = Clamp(y + m_fLegacyK * y);
  const float a = PairStepF(y, m_LegacyPairQuarter, m_LegacyStA).hp;
  const float b = PairStepF(a, m_LegacyPairF, m_LegacyStB).hp;
  const float e = std::min(1.0f, std::fabs(b) + m_fOffset);
  const float raw = std::pow(e, -m_fRatio);
  float delta = (raw - m_fLegacyLevelGain) * m_fAttackCoef;
  // Only rising steps of the level gain are halved; falling steps use the full attack coefficient.
  if (delta > 0.0f) delta *= 0.5f;
  m_fLegacyLevelGain += delta;
  m_fLegacyK = Clamp(0.25f * a * m_fLegacyLevelGain);
  const float v = Clamp(-m_fLegacyLevelGain * b);
  // Both sides get the wet signal alone, with no dry band 0.
  out[0] = out[1] = amount * m_fOutScale * v;
}

void CQuorBassSt::processFrame(float* bands, float* out) {
  const QbCoefBlock* c = CurrentCoefs<QbCoefBlock>();
  const float amount = c != nullptr ? c->m_fAmount : 0.0f;
  // Both sides' band 0 are mixed to mono, so the generator is shared by left and right.
  float m = (bands[0] + bands[4]) * 0.5f;
  if (m_bPreHpOn != 0) m = PairStepF(m, m_LegacyPairPreHP, m_LegacyStPreHP).hp;
  // Quieter input gets more pre-compressor gain. With |m| = 0.25, offset 0.0039 and exponent 0.5,
  // e ≈ 0.254 and the target gain is ≈ 1.98. Capping e at 1 keeps the target at 1 or above for a
  // positive exponent.
  const float e = std::min(1.0f, std::fabs(m) + m_fPreCompOffset);
  Smooth2(std::pow(e, -m_fPreCompRatio), m_fAttackCoef, m_fReleaseCoef, &m_fLegacyPreCompGain);
  float y = Clamp(m * m_fLegacyPreCompGain * 0.5f);
  // The multiplier by (1 + k) uses the k from the previous frame, which is what creates the
  // harmonics.
  y = Clamp(y + m_fLegacyK * y);
  const float a = PairStepF(y, m_LegacyPairQuarter, m_LegacyStA).hp;
  const float b = PairStepF(a, m_LegacyPairF, m_LegacyStB).hp;
  const float e2 = std::min(1.0f, std::fabs(b) + m_fOffset);
  Smooth2(std::pow(e2, -m_fRatio), m_fAttackCoef, m_fReleaseCoef, &m_fLegacyLevelGain);
  // This k, from this frame's high-pass A output and level gain, is read on the next frame.
  m_fLegacyK = Clamp(0.25f * a * m_fLegacyLevelGain);
  const float v = Clamp(-m_fLegacyLevelGain * b);
  // DryGain 1 keeps each side's own band 0 under the shared wet signal; DryGain 0 drops the
  // fundamental.
  out[0] = m_fDryGain * bands[0] + amount * m_fOutScale * v;
  out[1] = m_fDryGain * bands[4] + amount * m_fOutScale * v;
}

void CQuorBassSt::processFrameWithDecimation2(float* bands, float* out) {
  // Both smoothings rise at half the attack rate: each half runs on every second frame.
  const float rise = m_fAttackCoef * 0.5f;
  // Frames that run the input half repeat the last held output unchanged.
  float value = m_fHeldBand1;
  if (m_nPhase != 0) {
    float m = (bands[0] + bands[4]) * 0.5f;
    if (m_bPreHpOn != 0) m = PairStepF(m, m_LegacyPairPreHP, m_LegacyStPreHP).hp;
    const float e = std::min(1.0f, std::fabs(m) + m_fPreCompOffset);
    Smooth2(std::pow(e, -m_fPreCompRatio), m_fAttackCoef, rise, &m_fLegacyPreCompGain);
    float y = Clamp(m * m_fLegacyPreCompGain * 0.5f);
    y = Clamp(y + m_fLegacyK * y);
    m_fHeldFilterA = PairStepF(y, m_LegacyPairQuarter, m_LegacyStA).hp;
    m_nPhase = 0;
  } else {
    const float b = PairStepF(m_fHeldFilterA, m_LegacyPairD, m_LegacyStB).hp;
    const float e2 = std::min(1.0f, std::fabs(b) + m_fOffset);
    Smooth2(std::pow(e2, -m_fRatio), m_fAttackCoef, rise, &m_fLegacyLevelGain);
    m_fLegacyK = Clamp(0.25f * m_fHeldFilterA * m_fLegacyLevelGain);
    const float held = m_fLegacyLevelGain * b;
    // The new output is averaged with the previous one. For example, held values 0.2 then 0.4 give
    // an output of -0.3.
    value = (m_fHeldBand1 + held) * 0.5f;
    m_fHeldBand1 = held;
    m_nPhase = 1;
  }
  out[0] = out[1] = Clamp(-value);
}

// ---- block kernels ------------------------------------------------------------------------------

void CQuorBassSt::process(float* in, unsigned int frames, float* out, unsigned int /*unused*/) {
  // With no channels, out is left untouched. In bypass the whole interleaved block is copied, and
  // memmove tolerates overlapping buffers.
  if (m_nChannels < 1) return;
  const auto stride = static_cast<unsigned int>(m_nChannels);
  if (static_cast<int>(ByPass()) != 0) {
    if (in != out) std::memmove(out, in, sizeof(float) * stride * frames);
    return;
  }
  // A one-channel stride has no right sample: the channel stands for both sides.
  const unsigned int rightOffset = stride > 1 ? 1u : 0u;
  const float rise = m_fAttackCoef * 0.5f;
  for (unsigned int f = 0; f < frames; ++f) {
    const float* x = in + f * stride;
    float* o = out + f * stride;
    // Each side is split at F. The low part feeds the generator and the high part passes straight
    // to the output.
    const auto left = PairStepF(x[0], m_LegacyPairF, m_LegacySplitStL);
    const auto right = PairStepF(x[rightOffset], m_LegacyPairF, m_LegacySplitStR);
    float m = (left.lp + right.lp) * 0.5f;
    if (m_bPreHpOn != 0) m = PairStepF(m, m_LegacyPairPreHP, m_LegacyStPreHP).hp;
    const float e = std::min(1.0f, std::fabs(m) + m_fPreCompOffset);
    Smooth2(std::pow(e, -m_fPreCompRatio), m_fAttackCoef, rise, &m_fLegacyPreCompGain);
    float y = Clamp(m * m_fLegacyPreCompGain * 0.5f);
    y = Clamp(y + m_fLegacyK * y);
    const float a = PairStepF(y, m_LegacyPairQuarter, m_LegacyStA).hp;
    const float b = PairStepF(a, m_LegacyPairF, m_LegacyStB).hp;
    const float e2 = std::min(1.0f, std::fabs(b) + m_fOffset);
    Smooth2(std::pow(e2, -m_fRatio), m_fAttackCoef, rise, &m_fLegacyLevelGain);
    m_fLegacyK = Clamp(0.25f * a * m_fLegacyLevelGain);
    const float v = m_fLegacyLevelGain * b;
    // Subtracting v replaces the content below F with the negated generated signal; the result is
    // clamped to ±1.
    o[0] = Clamp(left.hp - v);
    if (stride > 1) o[1] = Clamp(right.hp - v);
  }
}

// The split runs on every frame, while the generator alternates halves. The phase and held values
// persist across calls, so the alternation continues over block boundaries.
void CQuorBassSt::processWithDecimation2(float* in, unsigned int frames, float* out, unsigned int /*unused*/) {
  if (m_nChannels < 1) return;
  const auto stride = static_cast<unsigned int>(m_nChannels);
  if (static_cast<int>(ByPass()) != 0) {
    if (in != out) std::memmove(out, in, sizeof(float) * stride * frames);
    return;
  }
  // A one-channel stride has no right sample: the channel stands for both sides.
  const unsigned int rightOffset = stride > 1 ? 1u : 0u;
  const float rise = m_fAttackCoef * 0.5f;
  for (unsigned int f = 0; f < frames; ++f) {
    const float* x = in + f * stride;
    float* o = out + f * stride;
    const auto left = PairStepF(x[0], m_LegacyPairF, m_LegacySplitStL);
    const auto right = PairStepF(x[rightOffset], m_LegacyPairF, m_LegacySplitStR);
    float value = m_fHeldBand1;
    if (m_nPhase != 0) {
      float m = (left.lp + right.lp) * 0.5f;
      if (m_bPreHpOn != 0) m = PairStepF(m, m_LegacyPairPreHP, m_LegacyStPreHP).hp;
      const float e = std::min(1.0f, std::fabs(m) + m_fPreCompOffset);
      Smooth2(std::pow(e, -m_fPreCompRatio), m_fAttackCoef, rise, &m_fLegacyPreCompGain);
      float y = Clamp(m * m_fLegacyPreCompGain * 0.5f);
      y = Clamp(y + m_fLegacyK * y);
      m_fHeldFilterA = PairStepF(y, m_LegacyPairQuarter, m_LegacyStA).hp;
      m_nPhase = 0;
    } else {
      const float b = PairStepF(m_fHeldFilterA, m_LegacyPairD, m_LegacyStB).hp;
      const float e2 = std::min(1.0f, std::fabs(b) + m_fOffset);
      Smooth2(std::pow(e2, -m_fRatio), m_fAttackCoef, rise, &m_fLegacyLevelGain);
      m_fLegacyK = Clamp(0.25f * m_fHeldFilterA * m_fLegacyLevelGain);
      const float held = m_fLegacyLevelGain * b;
      value = (m_fHeldBand1 + held) * 0.5f;
      m_fHeldBand1 = held;
      m_nPhase = 1;
    }
    o[0] = Clamp(left.hp - value);
    if (stride > 1) o[1] = Clamp(right.hp - value);
  }
}
