// CQuorExciter: construction, settings and the coefficient design.
#include "Exciter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform.h"

namespace {

// 10^(x / 20) the way the presets were tuned: single-precision power of the
// value rounded to float.
float GainF(double dB) { return std::pow(10.0f, static_cast<float>(dB) / 20.0f); }

// exp(-1 / (ms / 1000 * fs)); a time that is not positive means "follow at once".
float SmoothingPole(double ms, double fs) {
  const double samples = ms * 0.001 * fs;
  return samples > 0.0 ? static_cast<float>(std::exp(-1.0 / samples)) : 0.0f;
}

int32_t RoundToInt(double v) { return static_cast<int32_t>(std::floor(v + 0.5)); }

// Dry and wet gains: silence at or below the mute level (and for a value that is
// not a number); capped so that the gain stays finite.
float GainFromDb(float dB) {
  if (!(dB > CQuorExciter::kMuteGainDb)) return 0.0f;
  return std::pow(10.0f, std::min(dB, CQuorExciter::kMaxGainDb) / 20.0f);
}

}  // namespace

CQuorExciter::CQuorExciter()
    : m_Kernels{&CQuorExciter::process, &CQuorExciter::processByPass, &CQuorExciter::processLightEntry} {
  SetPrepareMode(0);
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
}

CQuorExciter::~CQuorExciter() = default;

void CQuorExciter::Init(float fs, mInitType type) {
  InitBaseClass(static_cast<int>(sizeof(Coefs)), fs, type);
  m_fFs = fs;
  SetExciterCoefs();
  ClearStates();
}

void CQuorExciter::ClearStates() {
  m_Full = FullRateStates{};
  m_Light = LightStates{};
  m_iDitherSeed = 0;
  m_fNoise[0] = 0.0f;
  m_fNoise[1] = 0.0f;
}

// ---- settings ----------------------------------------------------------------------------

void CQuorExciter::SetDryGain(float dB) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorExciter: fDryGainDB=%g\n", static_cast<double>(dB));
  m_fDryGain = GainFromDb(dB);
  SetSyntGain();
}

void CQuorExciter::SetWetGain(float dB) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorExciter: fWetGainDB=%g\n", static_cast<double>(dB));
  m_fWetGain = GainFromDb(dB);
  SetSyntGain();
}

void CQuorExciter::SetPresetIndex(int preset) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorExciter: lPresetIndex=%d\n", preset);
  m_lRecordIndex = std::clamp(preset % 8 + (m_bLight ? 8 : 0), 0, kExciterPresetRecords - 1);
  SetExciterCoefs();
}

void CQuorExciter::SetLightMode(bool light) {
  m_bLight = light;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorExciter: lPresetIndex=%d\n", m_lRecordIndex);
  m_lRecordIndex = std::clamp(m_lRecordIndex % 8 + (light ? 8 : 0), 0, kExciterPresetRecords - 1);
  SetExciterCoefs();
  // The kernel selector follows the light flag unless the module is bypassed.
  SetByPassValue(static_cast<int>(ByPass()));
}

void CQuorExciter::SetByPassValue(int value) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorExciter: Bypass=%d\n", value);
  if (value == 1) {
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
    SetPrepareMode(1);
  } else {
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
    SetPrepareMode(m_bLight ? 2 : 0);
  }
}

// ---- design --------------------------------------------------------------------------------

void CQuorExciter::SetExciterCoefs() {
  auto* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;
  const double* rec = QuorExciterInternalPresets[static_cast<std::size_t>(m_lRecordIndex)].data();
  SetClipper(*c, rec);
  SetIIRXOver(*c, rec);
  SetNormCoefs(*c, rec);
  SetPolynomCoefs(*c, rec);
  Set_High_Pass(*c, rec);
  Set_Low_Pass(*c, rec);
  SetSyntGain();
  SetDither(*c, rec);
  SetSmooth1ordCoefs(*c, rec);
  Set_PhaseMatched(*c, rec);
  SetOutGain(*c, rec);
}

void CQuorExciter::SetClipper(Coefs& c, const double* rec) const {
  const double order = rec[79];
  const double softness = rec[80];
  double e = order > 0.0 ? 1.0 / order : 0.0;
  if (softness > 0.0 && softness < 10.0) e *= 1.0 - 1.0 / softness;
  c.clipT = GainF((rec[78] - rec[82]) * order);
  c.clipE = static_cast<float>(e);
  c.clipN = RoundToInt(order);
  c.clipL = rec[81] > -140.0 ? GainF(rec[81] + rec[82]) : 0.0f;
}

void CQuorExciter::SetIIRXOver(Coefs& c, const double* rec) {
  BIQUAD lp[4];
  // A corner at or above the top of the band is designed just below fs / 2, where
  // the double pole of its low-pass lands on (or, with the single-precision pi of
  // the design, just outside) the unit circle at z = -1, on top of the double
  // zero. The low-pass and its all-pass both tend to the identity there; such a
  // corner is written as pass-through sections, which keep the split
  // complementary and the recursions stable.
  bool passes[4];
  for (int k = 0; k < 4; ++k) {
    ComputeSplitFilter(rec[k] * 0.9375, rec[69 + k], &lp[k]);
    passes[k] = !PolesInside(lp[k]);
  }
  const bool matched = RoundToInt(rec[108]) == 1;
  const auto lowPass = [&](int k, cSingleBiquadCoefs* d, bool first) {
    if (passes[k]) {
      WriteBypassFilter(&lp[k], d);
    } else if (first) {
      WriteFirstBQ(&lp[k], d);
    } else {
      WriteLoopedBQ(&lp[k], d);
    }
  };
  const auto allPass = [&](int k, cSingleBiquadCoefs* d, bool first) {
    if (passes[k]) {
      WriteBypassFilter(&lp[k], d);
    } else if (first) {
      WriteFirstAllpass(&lp[k], d);
    } else {
      WriteLoopedAllpass(&lp[k], d);
    }
  };
  // Phase alignment sections exist only in the phase-matched network.
  const auto alignment = [&](int k, cSingleBiquadCoefs* d, bool first) {
    if (matched) {
      allPass(k, d, first);
    } else {
      WriteBypassFilter(&lp[k], d);
    }
  };
  cSingleBiquadCoefs* s = c.xover;
  // Low branch of the split at corner 1, aligned with the phases of corners 2, 3.
  lowPass(1, &s[0], true);
  lowPass(1, &s[1], false);
  alignment(2, &s[2], false);
  alignment(3, &s[3], false);
  // Bands 0 and 1 (split at corner 0).
  lowPass(0, &s[4], false);
  lowPass(0, &s[5], false);
  allPass(0, &s[6], true);
  // High branch of the split at corner 1, aligned with corner 0.
  allPass(1, &s[7], true);
  alignment(0, &s[8], true);
  // Band 2 (split at corner 2), aligned with corner 3.
  lowPass(2, &s[9], false);
  lowPass(2, &s[10], false);
  alignment(3, &s[11], false);
  allPass(2, &s[12], true);
  // Bands 3 and 4 (split at corner 3).
  lowPass(3, &s[13], true);
  lowPass(3, &s[14], false);
  allPass(3, &s[15], true);
  WriteDirectAllpass(lp);
  for (int k = 0; k < 4; ++k) {
    if (passes[k]) WriteBypassFilter(&lp[k], &c.directAp[k]);
  }
}

void CQuorExciter::SetNormCoefs(Coefs& c, const double* rec) const {
  const double fs = static_cast<double>(m_fFs);
  const float a = SmoothingPole(rec[83], fs);
  const float r = SmoothingPole(rec[84], fs);
  static constexpr int kThreshold[kNumBands] = {109, 115, 116, 117, 118};
  static constexpr int kRange[kNumBands] = {85, 111, 112, 113, 114};
  for (int k = 0; k < kNumBands; ++k) {
    const float g = GainF(rec[kThreshold[k]]);
    const float h = GainF(rec[kRange[k]]);
    const float gh = g * h;
    NormCoefs& n = c.norm[k];
    n.atk = a;
    n.oneMinusAtk = 1.0f - a;
    n.rel = r;
    n.oneMinusRel = 1.0f - r;
    n.invGH = gh <= 1e-6f ? 1e6f : 1.0f / gh;
    n.invH = h <= 1e-6f ? 1e6f : 1.0f / h;
    n.g = g;
  }
}

void CQuorExciter::SetPolynomCoefs(Coefs& c, const double* rec) {
  for (int k = 0; k < kNumBands; ++k) {
    c.polyOrder[k] = RoundToInt(rec[86 + k]);
    c.harmGain[k] = GainF(rec[91 + k]);
  }
}

void CQuorExciter::SetHighPassThrough(Coefs& c) {
  static constexpr float kPassHp[8] = {0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f};
  static constexpr float kPassComp[7] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::memcpy(c.hp, kPassHp, sizeof(kPassHp));
  std::memcpy(c.hpComp, kPassComp, sizeof(kPassComp));
}

void CQuorExciter::Set_High_Pass(Coefs& c, const double* rec) const {
  if (RoundToInt(rec[96]) != 1) {
    SetHighPassThrough(c);
    return;
  }
  BIQUAD ap[2];
  High_Pass_Design(rec[97], rec[98], ap);
  // A high-pass frequency too close to (or beyond) fs / 2 for the bandwidth ratio
  // gives all-passes that are not stable; the stage then passes the signal.
  if (!PolesInside(ap[0]) || !(std::fabs(static_cast<float>(ap[1].a1)) < 1.0f)) {
    SetHighPassThrough(c);
    return;
  }
  const double b = ap[0].a1;
  const double a = ap[0].a2;
  const double q = ap[1].a1;
  const double hp[8] = {0.5, b / 2.0, a / 2.0, a, b, -1.0, q, q};
  const double comp[7] = {-a * q, -(a + b * q), -(q + b), -1.0, q + b, a + b * q, a * q};
  for (int i = 0; i < 8; ++i) c.hp[i] = static_cast<float>(hp[i]);
  for (int i = 0; i < 7; ++i) c.hpComp[i] = static_cast<float>(comp[i]);
}

void CQuorExciter::Set_Low_Pass(Coefs& c, const double* rec) const {
  if (RoundToInt(rec[105]) != 1) {
    WriteBypassFilter(nullptr, &c.lp);
    WriteBypassFilter(nullptr, &c.lpComp);
    return;
  }
  BIQUAD lp{};
  CFiltersSt::O2Butterworth(0, rec[106], &lp, static_cast<int>(m_fFs), CFiltersSt::kTwoPiFloat);
  // Capped just below fs / 2 the section degenerates as the crossover corners do
  // (see SetIIRXOver): it then passes the signal.
  if (!PolesInside(lp)) {
    WriteBypassFilter(&lp, &c.lp);
    WriteBypassFilter(&lp, &c.lpComp);
    return;
  }
  WriteFirstBQ(&lp, &c.lp);
  WriteFirstAllpass(&lp, &c.lpComp);
}

void CQuorExciter::SetSyntGain() {
  auto* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;
  const double* rec = QuorExciterInternalPresets[static_cast<std::size_t>(m_lRecordIndex)].data();
  c->wetOut = m_fWetGain * GainF(rec[99]);
  c->dryOut = m_fDryGain * GainF(rec[100]);
}

void CQuorExciter::SetDither(Coefs& c, const double* rec) {
  c.ditherLevel = GainF(rec[101]);
  c.ditherDepth = GainF(rec[102]);
}

void CQuorExciter::SetSmooth1ordCoefs(Coefs& c, const double* rec) const {
  const double fs = static_cast<double>(m_fFs);
  c.gainRise = SmoothingPole(rec[103], fs);
  c.gainFall = SmoothingPole(rec[104], fs);
}

void CQuorExciter::Set_PhaseMatched(Coefs& c, const double* rec) { c.phaseMatched = RoundToInt(rec[108]); }

void CQuorExciter::SetOutGain(Coefs& c, const double* rec) {
  for (int k = 0; k < kNumBands; ++k) c.bandGain[k] = GainF(rec[17 + 10 * k]);
}
