// CQuorExciter kernels: the full-rate kernel (both channels through CDVec2 lanes),
// the light kernel (mono harmonics, block and per-frame paths) and the bypass.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Exciter.h"
#include "ExciterCrossover.h"

namespace {

using kelto::exciter::CrossoverNetwork;

constexpr int kCoefWords = 5 * CQuorExciter::kNumSections;
constexpr uint32_t kLcgMultiplier = 10368889u;
// Scales the signed 32-bit generator output to about +-0.418.
constexpr double kNoiseScale = 1.9469298422334938e-10;
// Bit pattern of 0.9700 as a signed integer; the power approximation works on
// the exponent field relative to it.
constexpr int32_t kPowPivot = 1064866808;
constexpr float kPowPivotF = 1064866816.0f;
// Largest bit pattern the approximation may produce (a finite float).
constexpr float kPowMaxBitsF = 2139094912.0f;

// y^e from the float's bit pattern (exponent-field approximation).
float PowApprox(float y, float e) {
  int32_t bits = 0;
  std::memcpy(&bits, &y, sizeof(bits));
  // The exponent field acts as a base-2 logarithm in bit units, so scaling the pattern's distance
  // from the pivot by e and adding the pivot back approximates y^e; e = 1 returns about y, and e =
  // 0 returns the pivot value, about 0.97.
  float r = static_cast<float>(bits - kPowPivot) * e + kPowPivotF;
  // Written as !(r > 0) so a NaN also lands here; negative patterns and NaN become the +0 pattern.
  if (!(r > 0.0f)) r = 0.0f;
  // The cap keeps the int32 conversion in range and the result out of the infinity and NaN
  // patterns.
  if (r > kPowMaxBitsF) r = kPowMaxBitsF;
  const auto j = static_cast<int32_t>(r);
  float s = 0.0f;
  std::memcpy(&s, &j, sizeof(s));
  return s;
}

// v^m by repeated multiplication; m <= 1 leaves v.
float IntPower(float v, int32_t m) {
  float w = v;
  // Odd m keeps the sign and even m folds it: v = -2 gives -8 for m = 3 and 4 for m = 2.
  for (int32_t i = 1; i < m; ++i) w *= v;
  return w;
}

// One wet high-pass stage, (AP2 - AP1) / 2, in double precision.
template <class S>
float HpStage(const float* h, S& s, float xf) {
  const double x = static_cast<double>(xf);
  // Lattice first-order all-pass, w[n] = x - q w[n-1], whose output q w[n] + w[n-1] is formed in
  // the return value.
  const double w1 = x - static_cast<double>(h[7]) * s.w1;
  // Half of the second-order all-pass (a + b z^-1 + z^-2) / (1 + b z^-1 + a z^-2), with the halves
  // taken from h[0..2].
  const double y = static_cast<double>(h[2]) * x + static_cast<double>(h[1]) * s.x1 +
                   static_cast<double>(h[0]) * s.x2 - static_cast<double>(h[4]) * s.y1 -
                   static_cast<double>(h[3]) * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  // y - (q w[n] + w[n-1]) / 2 gives AP2/2 - AP1/2, using the old s.w1 as w[n-1] before it is
  // overwritten.
  const double out = y - 0.5 * (static_cast<double>(h[6]) * w1 - static_cast<double>(h[5]) * s.w1);
  s.w1 = w1;
  return static_cast<float>(out);
}

// One direct-form section in double precision.
template <class C, class S>
float SectionD(const C& c, S& s, float xf) {
  const double x = static_cast<double>(xf);
  // Only the coefficients are float; the history stays in double, so rounding happens only on the
  // returned value.
  const double y = static_cast<double>(c.b0) * x + static_cast<double>(c.b1) * s.x1 +
                   static_cast<double>(c.b2) * s.x2 - static_cast<double>(c.a1) * s.y1 -
                   static_cast<double>(c.a2) * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return static_cast<float>(y);
}

// The same in single precision.
template <class C, class S>
float SectionF(const C& c, S& s, float x) {
  // Used for the direct all-passes of the light kernel.
  const float y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

// Third-order dry compensation -AP1 AP2 in double precision.
template <class S>
float Compensation(const float* k, S& s, float xf) {
  const double x = static_cast<double>(xf);
  // The denominator (1, q+b, a+bq, aq) is the product of the two all-pass denominators, and the
  // numerator is their negated mirror, so one third-order recursion gives -AP1 AP2.
  const double y = static_cast<double>(k[0]) * x + static_cast<double>(k[1]) * s.x1 +
                   static_cast<double>(k[2]) * s.x2 + static_cast<double>(k[3]) * s.x3 -
                   static_cast<double>(k[4]) * s.y1 - static_cast<double>(k[5]) * s.y2 -
                   static_cast<double>(k[6]) * s.y3;
  s.x3 = s.x2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y3 = s.y2;
  s.y2 = s.y1;
  s.y1 = y;
  return static_cast<float>(y);
}

// The 80 section words in record order {b2, b1, b0, a2, a1} per section.
void FlattenSections(const CQuorExciter::Coefs& c, float* words) {
  for (int j = 0; j < CQuorExciter::kNumSections; ++j) {
    const CQuorExciter::cSingleBiquadCoefs& s = c.xover[j];
    float* w = words + 5 * j;
    // b2 comes first because the network multiplies c[0] with the oldest input x[n-2].
    w[0] = s.b2;
    w[1] = s.b1;
    w[2] = s.b0;
    w[3] = s.a2;
    w[4] = s.a1;
  }
}

// Envelope follower of one band: fast rise, release no faster than the level.
float FollowEnvelope(const CQuorExciter::NormCoefs& n, float env, float ax) {
  // If the level is above the envelope, a one-pole rise toward it. Otherwise the decay is floored
  // at the level: env 1, rel 0.9 gives 0.9 for ax 0.5 and 0.95 for ax 0.95.
  if (ax > env) return ax * n.oneMinusAtk + n.atk * env;
  return std::max(n.rel * env, ax);
}

// Clip-gain smoothing: the rise coefficient while the gain is below its target.
float SmoothGain(const CQuorExciter::Coefs& c, float gs, float target) {
  const float delta = gs - target;
  // A negative delta means the gain is below its target. For gs 0.2, target 1 and gainRise 0.9,
  // the new gain is 1 - 0.8 * 0.9 = 0.28.
  return target + delta * (delta < 0.0f ? c.gainRise : c.gainFall);
}

}  // namespace

// ---- crossover ------------------------------------------------------------------------------

void CQuorExciter::BQLoop(int n, CDVec2* acc, CDVec2* coefficients, CDVec2* junctions) {
  kelto::exciter::CascadeLoop(n, *acc, coefficients, junctions);
}

void CQuorExciter::crossover_func_5(CDVec2 x, CDVec2* b0, CDVec2* b1, CDVec2* b2, CDVec2* b3, CDVec2* b4,
                                    CDVec2* coefs, CDVec2* states) {
  CrossoverNetwork(x, b0, b1, b2, b3, b4, coefs, states);
}

void CQuorExciter::crossover_func_5(float x, float* b0, float* b1, float* b2, float* b3, float* b4, float* coefs,
                                    float* states) {
  CrossoverNetwork(x, b0, b1, b2, b3, b4, coefs, states);
}

// The template's layout constants must match the state arrays sized in the class.
static_assert(kelto::exciter::kStateCount == CQuorExciter::kCrossoverStates);

// ---- dispatch and bypass --------------------------------------------------------------------

void CQuorExciter::ProcessBlock(float* in, float* out, int n) {
  // Modes of 3 or more have no kernel and fall back to a copy.
  const Kernel k = KernelAt(CurrentMode());
  if (k == nullptr) {
    processByPass(in, out, n);
    return;
  }
  (this->*k)(in, out, n);
}

void CQuorExciter::processByPass(float* in, float* out, int n) {
  if (in == out) return;
  // Only whole pairs are copied; with odd n the last float of out is left as it was.
  for (int i = 0; i + 1 < n; i += 2) {
    out[i] = in[i];
    out[i + 1] = in[i + 1];
  }
}

// ---- full rate --------------------------------------------------------------------------------

void CQuorExciter::process(float* in, float* out, int n) {
  // Without a current block the input is copied through.
  const Coefs* c = CurrentCoefs<Coefs>();
  if (c == nullptr) {
    processByPass(in, out, n);
    return;
  }
  const int frames = n / 2;
  if (frames <= 0) return;

  // The block is switched only between blocks, so one widening serves the block.
  float words[kCoefWords];
  FlattenSections(*c, words);
  CDVec2 wide[kCoefWords];
  // Each word is widened into both lanes, so both channels run identical coefficients.
  for (int i = 0; i < kCoefWords; ++i) wide[i] = CDVec2(static_cast<double>(words[i]));

  FullRateStates& st = m_Full;
  // Each frame's input is read before its output is written, which lets in and out be the same
  // buffer.
  for (int f = 0; f < frames; ++f) {
    float* io = in + 2 * f;
    const float xl = io[0];
    const float xr = io[1];
    CDVec2 b[kNumBands];
    crossover_func_5(CDVec2(static_cast<double>(xl), static_cast<double>(xr)), &b[0], &b[1], &b[2], &b[3], &b[4],
                     wide, st.xover);

    const auto seed = static_cast<uint32_t>(m_iDitherSeed);
    // Two steps of an unsigned linear congruential generator with increment 1, wrapping modulo
    // 2^32; the right channel gets the first step and the left channel the second.
    const uint32_t s1 = seed * kLcgMultiplier + 1u;
    const uint32_t s2 = s1 * kLcgMultiplier + 1u;
    m_iDitherSeed = static_cast<int32_t>(s2);
    m_fNoise[0] = static_cast<float>(static_cast<double>(static_cast<int32_t>(s2)) * kNoiseScale);
    m_fNoise[1] = static_cast<float>(static_cast<double>(static_cast<int32_t>(s1)) * kNoiseScale);

    float result[2];
    for (int ch = 0; ch < 2; ++ch) {
      float band[kNumBands];
      for (int k = 0; k < kNumBands; ++k) band[k] = static_cast<float>(ch == 0 ? b[k].l : b[k].r);
      // The dry signal is rebuilt as the sum of all five bands: band 0 here, and bands 1 to 4
      // inside the loop.
      float dry = band[0];
      float wet = 0.0f;
      for (int k = 1; k < kNumBands; ++k) {
        const NormCoefs& nc = c->norm[k];
        float x = band[k];
        dry = dry + x;
        // Because bandGain is applied after the band is added to dry, it shapes only the wet path.
        x = x * c->bandGain[k];
        const float ax = std::fabs(x);
        float& env = st.env[k - 1][ch];
        env = FollowEnvelope(nc, env, ax);
        // The normaliser divisor. For g 0.1 and h 2, with invH 0.5 and invGH 5, env 0.05 gives
        // max(0.55, 0.5) = 0.55.
        const float d = std::max(nc.invH + env, std::max(nc.g, env) * nc.invGH);
        const float u = x / d;
        const float au = std::fabs(u);
        const float p = c->clipN <= 1 ? au : IntPower(au, c->clipN);
        // Soft-clip gain (T / (p + T))^E; with E = 0 the approximation is skipped and the gain is
        // 1.
        const float s = c->clipE == 0.0f ? 1.0f : PowApprox(c->clipT / (p + c->clipT), c->clipE);
        const float target = std::fabs(s * c->clipL);
        float& gs = st.gain[k - 1][ch];
        gs = SmoothGain(*c, gs, target);
        // The gain-shaped value is raised to the band's order, then multiplied back by d to
        // restore its level.
        const float w = IntPower(u * gs, c->polyOrder[k]);
        wet = wet + c->harmGain[k] * d * w;
      }
      // Dither adds noise scaled by a fixed level plus a share of the wet level.
      wet = wet + (c->ditherDepth * wet + c->ditherLevel) * m_fNoise[ch];

      wet = HpStage(c->hp, st.hp[ch][0], wet);
      wet = HpStage(c->hp, st.hp[ch][1], wet);
      wet = SectionD(c->lp, st.lp[ch][0], wet);
      wet = SectionD(c->lp, st.lp[ch][1], wet);

      // When phase-matched, dry passes through the same all-pass product and low-pass as wet, so
      // the two stay aligned.
      if (c->phaseMatched != 0) {
        dry = Compensation(c->hpComp, st.dryComp[ch], dry);
        dry = SectionD(c->lpComp, st.lpComp[ch], dry);
      }
      // Only the wet part is clamped to +-kWetClamp; dry is added unclamped.
      result[ch] = std::clamp(wet * c->wetOut, -kWetClamp, kWetClamp) + dry * c->dryOut;
    }
    float* o = out + 2 * f;
    o[0] = result[0];
    o[1] = result[1];
  }
}

// ---- light -------------------------------------------------------------------------------------

void CQuorExciter::processLightEntry(float* in, float* out, int n) {
  // 32 floats make one 16-frame chunk. These kernels never reset the latch, so after one block of
  // another length every later block takes processLight.
  if (n % 32 == 0 && m_iLightLatch == 0) {
    processLightBuffer(in, out, n);
    return;
  }
  processLight(in, out, n);
  // Once a block of another length was seen, the per-frame path stays chosen.
  m_iLightLatch = 1;
}

float CQuorExciter::LightHarmonics(const Coefs& c, const float* bands) {
  float wet = 0.0f;
  for (int k = 1; k < kNumBands; ++k) {
    const NormCoefs& nc = c.norm[k];
    const float x = bands[k] * c.bandGain[k];
    float& env = m_Light.env[k - 1];
    env = FollowEnvelope(nc, env, std::fabs(x));
    // The light divisor is max(g, invH + env) * invGH, which differs from the full-rate form.
    const float d = std::max(nc.g, nc.invH + env) * nc.invGH;
    const float u = x / d;
    // clipN and clipE are not read here; the target equals the full-rate form with N = 1 and E =
    // 1.
    const float target = c.clipL * c.clipT / (std::fabs(u) + c.clipT);
    float& gs = m_Light.gain[k - 1];
    gs = SmoothGain(c, gs, target);
    const float w = IntPower(u * gs, c.polyOrder[k]);
    wet = wet + c.harmGain[k] * d * w;
  }
  return wet;
}

void CQuorExciter::process4BandsParallel(float (*bands)[kNumBands], float* wet) {
  const Coefs* c = CurrentCoefs<Coefs>();
  if (c == nullptr) {
    // Without a current block the chunk's harmonics are silence.
    for (int f = 0; f < kLightChunkFrames; ++f) wet[f] = 0.0f;
    return;
  }
  // Lane i carries band i + 1; the lane constants are gathered once per chunk.
  constexpr int kLanes = 4;
  float gain[kLanes], atk[kLanes], oneMinusAtk[kLanes], rel[kLanes], invH[kLanes], invGH[kLanes], g[kLanes],
      harm[kLanes];
  int32_t order[kLanes];
  // Every lane runs maxOrder - 1 multiplies and holds w once its own order is reached. For orders
  // {3, 2, 1, 1}, lane 0 gets v^3, lane 1 gets v^2, and lanes 2 and 3 get v.
  int32_t maxOrder = 1;
  for (int i = 0; i < kLanes; ++i) {
    const NormCoefs& nc = c->norm[i + 1];
    gain[i] = c->bandGain[i + 1];
    atk[i] = nc.atk;
    oneMinusAtk[i] = nc.oneMinusAtk;
    rel[i] = nc.rel;
    invH[i] = nc.invH;
    invGH[i] = nc.invGH;
    g[i] = nc.g;
    harm[i] = c->harmGain[i + 1];
    order[i] = c->polyOrder[i + 1];
    maxOrder = std::max(maxOrder, order[i]);
  }
  const float lt = c->clipL * c->clipT;
  float* env = m_Light.env;
  float* gs = m_Light.gain;
  for (int f = 0; f < kLightChunkFrames; ++f) {
    float term[kLanes];
    for (int i = 0; i < kLanes; ++i) {
      const float x = bands[f][i + 1] * gain[i];
      const float ax = std::fabs(x);
      env[i] = ax > env[i] ? ax * oneMinusAtk[i] + atk[i] * env[i] : std::max(rel[i] * env[i], ax);
      const float d = std::max(g[i], invH[i] + env[i]) * invGH[i];
      const float u = x / d;
      const float target = lt / (std::fabs(u) + c->clipT);
      const float delta = gs[i] - target;
      gs[i] = target + delta * (delta < 0.0f ? c->gainRise : c->gainFall);
      const float v = u * gs[i];
      float w = v;
      for (int32_t m = 1; m < maxOrder; ++m) w = m < order[i] ? w * v : w;
      term[i] = harm[i] * d * w;
    }
    float sum = 0.0f;
    // Lanes are summed in band order, as in LightHarmonics.
    for (int i = 0; i < kLanes; ++i) sum = sum + term[i];
    wet[f] = sum;
  }
}

void CQuorExciter::LightFinishFrame(const Coefs& c, const float* in, float* out, float wet) {
  // One high-pass stage and one low-pass section run on the mono wet, which is then added equally
  // to both channels without a clamp.
  float y = HpStage(c.hp, m_Light.hp, wet);
  y = SectionD(c.lp, m_Light.lp, y);
  const float wetValue = y * c.wetOut;
  // The input is copied first because out may alias in.
  const float x[2] = {in[0], in[1]};
  for (int ch = 0; ch < 2; ++ch) {
    float a = x[ch];
    // The dry path always passes the four direct all-passes, whatever phaseMatched holds.
    for (int k = 0; k < 4; ++k) a = SectionF(c.directAp[k], m_Light.ap[ch][k], a);
    out[ch] = a * c.dryOut + wetValue;
  }
}

void CQuorExciter::processLightBuffer(float* in, float* out, int n) {
  const Coefs* c = CurrentCoefs<Coefs>();
  if (c == nullptr) {
    processByPass(in, out, n);
    return;
  }
  float words[kCoefWords];
  FlattenSections(*c, words);
  constexpr int kChunkFloats = 2 * kLightChunkFrames;
  // Only whole chunks are processed; any float beyond the last chunk is left untouched.
  for (int base = 0; base + kChunkFloats <= n; base += kChunkFloats) {
    float bands[kLightChunkFrames][kNumBands];
    float wet[kLightChunkFrames];
    // The crossover runs for all 16 frames before the harmonics; each stage keeps its own state,
    // so the order within a frame is preserved.
    for (int f = 0; f < kLightChunkFrames; ++f) {
      const float* x = in + base + 2 * f;
      // The harmonics come from the mono average of the two channels.
      const float m = (x[0] + x[1]) * 0.5f;
      float* b = bands[f];
      crossover_func_5(m, &b[0], &b[1], &b[2], &b[3], &b[4], words, m_Light.xover);
    }
    process4BandsParallel(bands, wet);
    for (int f = 0; f < kLightChunkFrames; ++f) LightFinishFrame(*c, in + base + 2 * f, out + base + 2 * f, wet[f]);
  }
}

void CQuorExciter::processLight(float* in, float* out, int n) {
  const Coefs* c = CurrentCoefs<Coefs>();
  if (c == nullptr) {
    processByPass(in, out, n);
    return;
  }
  const int frames = n / 2;
  if (frames <= 0) return;
  float words[kCoefWords];
  FlattenSections(*c, words);
  for (int f = 0; f < frames; ++f) {
    const float* x = in + 2 * f;
    const float m = (x[0] + x[1]) * 0.5f;
    float b[kNumBands];
    crossover_func_5(m, &b[0], &b[1], &b[2], &b[3], &b[4], words, m_Light.xover);
    LightFinishFrame(*c, x, out + 2 * f, LightHarmonics(*c, b));
  }
}
