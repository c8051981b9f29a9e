/*
 * Designs and runs the gain computers of both levellers. Init fills the prepare record with a
 * default threshold, smoothing factors derived from times at the sample rate, and both weighting
 * sets; the setters rewrite single fields of that record; process reads the current record,
 * weights and rectifies the detector, follows it with a peak envelope and moves the gain.
 * CLevelerSt4 reuses the base Init and weighting but replaces the timing and the gain law with a
 * rational step polynomial, which SetStepPoly rebuilds after every timing or Q change. Filter
 * designs are computed in double and stored halved as float.
 */
#include "Leveler.h"

#include <cfloat>
#include <cmath>

#include "platform.h"

namespace {

// The design constants were tuned with 2 pi rounded to float.
constexpr double kTwoPi = 6.2831854820251465;
// Caps the normalised target frequency just under half the rate, so a design angle always stays
// below pi.
constexpr double kMaxNormFreq = 0.49999999;

// Set 1 prototypes (first-order FIR sections) and the angles they were drawn at.
constexpr double kLowP0 = 0.6774066984653473;
constexpr double kLowP1 = -0.3225933015346527;
constexpr double kLowCos = 0.4762180566939802;
constexpr double kLowSin = 0.8793272215043778;
constexpr double kLowFc = 100.0;
constexpr double kHighP0 = 0.8539728820323944;
constexpr double kHighP1 = 0.1460271179676056;
constexpr double kHighCos = -0.17099737127491857;
constexpr double kHighSin = 0.9852714849304569;
constexpr double kHighFc = 6500.0;

// BS.1770 K-weighting as published for 48 kHz.
constexpr LevelerSection kShelf48k{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                                   0.73248077421585};
constexpr LevelerSection kHighPass48k{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
// cos(pi/2) as the float angle gives it, and that angle in double.
constexpr double kCosHalfPiF = -4.371139000186241e-08;
constexpr double kHalfPiF = 1.5707963705062866;

// The all-pass substitution z^-1 -> (z^-1 + k) / (1 + k z^-1) that moves the
// prototype angle theta (cos, cos(theta + w) given) to the target angle w.
double SubstitutionCoef(double cosTheta, double cosW, double cosSum) {
  // When cos(theta + w) is 1 the coefficient falls back to 0, the identity substitution, which
  // leaves the prototype unchanged.
  const double den = 1.0 - cosSum;
  return den == 0.0 ? 0.0 : (cosTheta - cosW) / den;
}

// A first-order FIR prototype p0 + p1 z^-1 moved by k, then squared.
LevelerSection SquaredFirstOrder(double p0, double p1, double k) {
  // Substituting into p0 + p1 z^-1 gives (n0 + n1 z^-1) / (1 + k z^-1); squaring yields numerator
  // n0², 2 n0 n1, n1² and denominator 1 + 2k z^-1 + k² z^-2. With k = 0 this is just the squared
  // prototype, p0², 2 p0 p1, p1², 0, 0.
  const double n0 = p0 + p1 * k;
  const double n1 = p0 * k + p1;
  return LevelerSection{n0 * n0, 2.0 * n0 * n1, n1 * n1, 2.0 * k, k * k};
}

LevelerSection MoveSet1Stage(double p0, double p1, double cosTheta, double sinTheta, double fc, int fsInt) {
  // cos(theta + w) is built from the prototype's stored cos and sin with the angle-addition
  // formula, so theta itself is never needed.
  const double w = kTwoPi * std::fmin(kMaxNormFreq, fc / static_cast<double>(fsInt));
  const double cw = std::cos(w);
  const double cosSum = cosTheta * cw - sinTheta * std::sin(w);
  return SquaredFirstOrder(p0, p1, SubstitutionCoef(cosTheta, cw, cosSum));
}

// Applies the same all-pass substitution to a full biquad, then divides everything by the new
// leading denominator term 1 + a1 k + a2 k² so the section is monic again; k = 0 returns it
// unchanged.
LevelerSection Substitute(const LevelerSection& s, double k) {
  const double kk = k * k;
  const double d = 1.0 / (1.0 + s.a1 * k + s.a2 * kk);
  return LevelerSection{(s.b0 + s.b1 * k + s.b2 * kk) * d, (2.0 * (s.b0 + s.b2) * k + s.b1 * (1.0 + kk)) * d,
                        (s.b0 * kk + s.b1 * k + s.b2) * d, (2.0 * k * (1.0 + s.a2) + s.a1 * (1.0 + kk)) * d,
                        (kk + s.a1 * k + s.a2) * d};
}

// The stored order b2, b0, b1, a2, a1 is the order TwoBiquadsNS reads as k[0] to k[4] (and k[5] to
// k[9] for stage B).
void StoreHalved(const LevelerSection& s, float* out) {
  out[0] = static_cast<float>(s.b2 * 0.5);
  out[1] = static_cast<float>(s.b0 * 0.5);
  out[2] = static_cast<float>(s.b1 * 0.5);
  out[3] = static_cast<float>(s.a2 * 0.5);
  out[4] = static_cast<float>(s.a1 * 0.5);
}

int TruncatedRate(float fs) {
  // The negated test also catches NaN; NaN and rates below 1 Hz become 1, rates too large for int
  // are capped, and anything else is truncated, so 44100.7 becomes 44100.
  if (!(fs >= 1.0f)) return 1;
  if (fs >= 2.0e9f) return 2000000000;
  return static_cast<int>(fs);
}

// Comparisons with NaN are false, so NaN, zero, negatives, subnormals and infinities all fail.
bool UsableThreshold(float t) { return t >= FLT_MIN && t <= FLT_MAX; }

// NaN fails the comparison and becomes the maximum level; a large negative value also becomes the
// positive maximum, which is harmless since the result is rectified.
float Sanitise(float x) { return std::fabs(x) <= CLevelerSt::kMaxDetectorLevel ? x : CLevelerSt::kMaxDetectorLevel; }

// NaN would pass straight through both tests, so every caller rejects NaN before calling.
float ClampTime(float ms) { return ms < 1.0f ? 1.0f : (ms > 10000.0f ? 10000.0f : ms); }

}  // namespace

double LevelerMsToCoef(double ms, double fs) { return std::pow(0.367879441, 1.0 / (ms * fs * 0.001)); }

// Example: threshold 0.1 and envelope 0.4 give a target of 0.25; the gain uses gainRel while
// climbing toward a higher target and gainAtk while dropping.
float LevelerR(float x, float envAtk, float envRel, float threshold, float gainAtk, float gainRel, float* state) {
  const float p = std::fabs(x);
  float env = state[0];
  env = p + (env - p) * (p > env ? envAtk : envRel);
  state[0] = env;
  const float gt = threshold / (env > threshold ? env : threshold);
  float gain = state[1];
  gain = gt + (gain - gt) * (gt > gain ? gainRel : gainAtk);
  state[1] = gain;
  return gain;
}

// ---- CLevelerSt --------------------------------------------------------------------

CLevelerSt::CLevelerSt() : m_Kernels{&CLevelerSt::process, &CLevelerSt::processByPass} {
  // A new leveller starts with kernel 0 (process) selected and not bypassed.
  SetPrepareMode(0);
  SetPrepareBypass(0);
}

CLevelerSt::~CLevelerSt() = default;

float CLevelerSt::MsToCoef(float ms) const {
  // For example, 10 ms at 48000 Hz spans 480 samples, which gives e^(-1/480) ≈ 0.99792.
  return static_cast<float>(LevelerMsToCoef(static_cast<double>(ms), static_cast<double>(m_fFs)));
}

void CLevelerSt::DesignWeighting(LevelerCoefs& c) const {
  // Set 1 is always redesigned from its prototypes at the truncated rate; stage A goes into slots
  // 0..4 and stage B into 5..9.
  const int fsInt = TruncatedRate(m_fFs);
  StoreHalved(MoveSet1Stage(kLowP0, kLowP1, kLowCos, kLowSin, kLowFc, fsInt), &c.Weight1[0]);
  StoreHalved(MoveSet1Stage(kHighP0, kHighP1, kHighCos, kHighSin, kHighFc, fsInt), &c.Weight1[5]);
  LevelerSection shelf = kShelf48k;
  LevelerSection highPass = kHighPass48k;
  // At exactly 48000 the published K-weighting coefficients are used unchanged.
  if (fsInt != 48000) {
    // Quarter-rate of the 48 kHz design (12 kHz) goes to 12 kHz here, or lower
    // when 12 kHz lies too close to this rate's Nyquist frequency.
    const double fs = static_cast<double>(fsInt);
    // At 44100, min(48000, 83790) · 0.25 / 44100 ≈ 0.272, which is the 12 kHz angle; below about
    // 25263 Hz, 1.9·fs takes over, so 16000 and 8000 both land at 0.475 of the rate.
    const double w = kTwoPi * std::fmin(kMaxNormFreq, std::fmin(48000.0, 1.9 * fs) * 0.25 / fs);
    const double k = SubstitutionCoef(kCosHalfPiF, std::cos(w), std::cos(w + kHalfPiF));
    shelf = Substitute(shelf, k);
    highPass = Substitute(highPass, k);
  }
  StoreHalved(shelf, &c.Weight2[0]);
  StoreHalved(highPass, &c.Weight2[5]);
}

void CLevelerSt::Init(float fs, mInitType initType) {
  // InitBaseClass sizes the coefficient record; the base law then starts from envelope and gain 0.
  InitBaseClass(static_cast<int>(sizeof(LevelerCoefs)), fs, initType);
  m_fFs = fs;
  m_fThresholdDb = -21.3f;
  m_fMakeupDb = 0.0f;
  m_fMakeupLin = 1.0f;
  m_fTargetDb = -20.0f;
  m_fTargetLin = 0.1f;
  m_fEnv = 0.0f;
  m_fGain = 0.0f;
  // Defaults go into the record only when a prepare record exists; the plain fields above are
  // reset either way.
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) {
    c->Threshold = 0.08609938621520996f;
    c->EnvAtk = MsToCoef(76.0f);
    c->EnvRel = MsToCoef(875.0f);
    c->GainAtk = MsToCoef(12.0f);
    c->GainRel = MsToCoef(2580.0f);
    DesignWeighting(*c);
  }
  // Clears the memory of both weighting sets, so switching sets later begins from silence.
  for (auto& s : m_fFilterState) {
    for (float& v : s) v = 0.0f;
  }
  m_iWeightOn = 1;
}

void CLevelerSt::SetAtk(float ms) {
  // A negative time would make the smoother diverge; 0 is instant.
  if (!(ms >= 0.0f)) ms = 0.0f;
  m_fAtkMs = ms;
  // The gain smoother uses twice the envelope time, so a 50 ms attack smooths the gain over 100
  // ms.
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) {
    c->EnvAtk = MsToCoef(ms);
    c->GainAtk = MsToCoef(2.0f * ms);
  }
}

void CLevelerSt::SetRel(float ms) {
  if (!(ms >= 0.0f)) ms = 0.0f;
  m_fRelMs = ms;
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) {
    c->EnvRel = MsToCoef(ms);
    c->GainRel = MsToCoef(2.0f * ms);
  }
}

void CLevelerSt::SetLimThrsh(float dB) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "Leveler: Threshold=%g", static_cast<double>(dB));
  const float t = std::pow(10.0f, dB / 20.0f);
  // Refused values leave both the stored dB and the record untouched; -800 dB, for example, gives
  // a subnormal linear value and is refused.
  auto* c = PrepareCoefs<LevelerCoefs>();
  if (!UsableThreshold(t)) return;
  m_fThresholdDb = dB;
  if (c != nullptr) c->Threshold = t;
}

void CLevelerSt::SetLimThrshLin(float lin) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "Leveler: Threshold=%g", static_cast<double>(lin));
  if (!UsableThreshold(lin)) return;
  // The dB copy kept for the getter is derived from the accepted linear value.
  m_fThresholdDb = 20.0f * std::log10(lin);
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) c->Threshold = lin;
}

void CLevelerSt::SetLimTarget(float dB) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "Leveler: Target=%g", static_cast<double>(dB));
  m_fTargetDb = dB;
  // The linear target carries a 6 dB offset: -20 dB gives 10^(-26/20) ≈ 0.0501.
  m_fTargetLin = std::pow(10.0f, (dB - 6.0f) / 20.0f);
}

void CLevelerSt::SetMakeupGainDb(float dB) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "Leveler: Range=%g", static_cast<double>(dB));
  m_fMakeupDb = dB;
  m_fMakeupLin = std::pow(10.0f, dB / 20.0f);
}

void CLevelerSt::SetWeightFilterON(int on) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "Leveler: WeightFilter=%d", on);
  // Only stored for the getter: the kernels pick the weighting from WeightType alone.
  m_iWeightOn = on;
}

void CLevelerSt::SetWeightFilterType(int type) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "Leveler: WeightFilterType=%d", type);
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) c->WeightType = type;
}

void CLevelerSt::SetByPassValue(unsigned char value) {
  // Value 1 selects kernel 1 (processByPass) in the prepare record; any other value selects kernel
  // 0.
  if (value == 1) {
    SetPrepareMode(1);
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
  } else {
    SetPrepareMode(0);
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
  }
}

void CLevelerSt::UpdateWieghtLowFc(double fc) {
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) {
    // Only stage A of set 1 is replaced; stage B keeps the corner set by DesignWeighting.
    StoreHalved(MoveSet1Stage(kLowP0, kLowP1, kLowCos, kLowSin, fc, TruncatedRate(m_fFs)), &c->Weight1[0]);
  }
}

void CLevelerSt::Smooth(float x, float rise, float fall, float* state) {
  *state = x + (*state - x) * (x > *state ? rise : fall);
}

float CLevelerSt::TwoBiquadsNS(float x, const LevelerCoefs& c) {
  const float* k;
  float* s;
  // Each set has its own state row, so switching sets resumes that set's own memory.
  if (c.WeightType == 1) {
    k = c.Weight1;
    s = m_fFilterState[0];
  } else if (c.WeightType == 2) {
    k = c.Weight2;
    s = m_fFilterState[1];
  } else {
    return x;
  }
  // Halved coefficients keep every product of the section's sum small; the sum is doubled.
  const float ya = 2.0f * (k[1] * x + k[2] * s[1] + k[0] * s[0] - k[3] * s[2] - k[4] * s[3]);
  // Stage B takes its input history from stage A's output memory s[3] and s[2], read before the
  // shift below moves them along.
  const float yb = 2.0f * (k[6] * ya + k[7] * s[3] + k[5] * s[2] - k[8] * s[5] - k[9] * s[6]);
  // One shift serves both stages, since stage A's outputs double as stage B's inputs; slot 4 is
  // never touched.
  s[0] = s[1];
  s[1] = x;
  s[2] = s[3];
  s[3] = ya;
  s[5] = s[6];
  s[6] = yb;
  return yb;
}

float CLevelerSt::process(float a, float /*b*/) {
  const auto* c = CurrentCoefs<LevelerCoefs>();
  // With no current record the gain is unity.
  if (c == nullptr) return 1.0f;
  // The input is sanitised before the weighting filter, so NaN or huge values never reach the
  // filter states.
  const float p = std::fabs(TwoBiquadsNS(Sanitise(a), *c));
  m_fEnv = p + (m_fEnv - p) * (p > m_fEnv ? c->EnvAtk : c->EnvRel);
  const float t = c->Threshold;
  const float gt = t / (m_fEnv > t ? m_fEnv : t);
  // Example: threshold 0.1 and envelope 0.2 give a target of 0.5; the gain approaches it through
  // GainAtk from above and through GainRel from below.
  m_fGain = gt + (m_fGain - gt) * (gt > m_fGain ? c->GainRel : c->GainAtk);
  return m_fGain;
}

float CLevelerSt::processByPass(float a, float b) {
  // The states keep moving so that leaving bypass does not jump.
  process(a, b);
  return 10000.0f;
}

// ---- CLevelerSt4 ---------------------------------------------------------------------

void CLevelerSt4::Init(float fs, mInitType initType) {
  // Evaluated before the base Init runs, so IsInitialized reflects the state before this call.
  const bool freshRecord = initType == kInitFirst || !IsInitialized();
  CLevelerSt::Init(fs, initType);
  // Until a Q is set the step polynomial uses Q = 0.5.
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr && freshRecord) c->Poly[3] = 2.0f;
  // These virtual calls reach the CLevelerSt4 versions, which replace the base timing and rebuild
  // Poly[0..2] around the Poly[3] set just above.
  SetAtk(1000.0f);
  SetRel(1000.0f);
  // The gain starts at the top of its range [T, 1], not at the base law's 0.
  m_fGain = 1.0f;
}

void CLevelerSt4::SetAtk(float ms) {
  if (std::isnan(ms)) return;
  ms = ClampTime(ms);
  m_fAtkMs = ms;
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) {
    // The envelope runs at half the gain time; 1000 ms at 48 kHz gives e^(-1/24000).
    c->EnvAtk = MsToCoef(0.5f * ms);
    c->GainAtk = MsToCoef(ms);
  }
  SetStepPoly();
}

void CLevelerSt4::SetRel(float ms) {
  if (std::isnan(ms)) return;
  ms = ClampTime(ms);
  m_fRelMs = ms;
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) {
    c->EnvRel = MsToCoef(0.5f * ms);
    // Inverting GainRel makes c0 larger than 1, the per-sample rise factor far below the
    // threshold; 1000 ms at 48 kHz gives about 1.0000208.
    c->GainRel = 1.0f / MsToCoef(ms);
  }
  SetStepPoly();
}

void CLevelerSt4::SetQ(float q) {
  if (std::isnan(q)) return;
  // Poly[3] = 1/Q therefore lies in 0.5 .. 100; Q = 0.5 reproduces the default of 2.
  q = q < 0.01f ? 0.01f : (q > 2.0f ? 2.0f : q);
  if (auto* c = PrepareCoefs<LevelerCoefs>(); c != nullptr) c->Poly[3] = 1.0f / q;
  SetStepPoly();
}

void CLevelerSt4::SetStepPoly() {
  auto* c = PrepareCoefs<LevelerCoefs>();
  if (c == nullptr) return;
  c->Poly[0] = c->GainRel;
  c->Poly[2] = c->GainAtk;
  // r(1) = (c0 + c1 + c2) / (2 + c3) = 1: the gain holds at the threshold.
  c->Poly[1] = static_cast<float>(static_cast<double>(c->Poly[3]) + 2.0 - static_cast<double>(c->Poly[2]) -
                                  static_cast<double>(c->Poly[0]));
}

float CLevelerSt4::process(float a, float b) {
  const auto* c = CurrentCoefs<LevelerCoefs>();
  if (c == nullptr) return 1.0f;
  // The detector is the larger of the weighted |a| and the unweighted |b|.
  const float wa = std::fabs(TwoBiquadsNS(Sanitise(a), *c));
  const float ab = std::fabs(Sanitise(b));
  const float p = wa > ab ? wa : ab;
  m_fEnv = p + (m_fEnv - p) * (p > m_fEnv ? c->EnvAtk : c->EnvRel);
  const float t = c->Threshold;
  // x is 1 when the envelope, scaled by the present gain, sits exactly at the threshold.
  const float x = m_fEnv * m_fGain / t;
  const float x2 = x * x;
  const float num = c->Poly[2] * x2 + c->Poly[1] * x + c->Poly[0];
  const float den = x2 + c->Poly[3] * x;
  // The +1 completes the denominator x² + c3 x + 1, so r(0) = c0 (rise) and r tends to c2 for
  // large x (fall).
  const float r = static_cast<float>(static_cast<double>(num) / (static_cast<double>(den) + 1.0));
  const float g = m_fGain * r;
  // Written so that a NaN step leaves the gain at a bound rather than NaN.
  const float upper = g < 1.0f ? g : 1.0f;
  m_fGain = upper > t ? upper : t;
  return m_fGain;
}

float CLevelerSt4::processByPass(float a, float b) {
  // The envelope and gain keep moving while the returned gain is unity.
  process(a, b);
  return 1.0f;
}
