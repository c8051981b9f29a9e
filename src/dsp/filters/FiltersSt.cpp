/*
 * Designs first- and second-order all-pass coefficients and biquad sections in single and double
 * precision. Init stores the running rate and fills mApfTable at a fixed 44.1 kHz, one first-order
 * coefficient and one (a1, a2) pair per entry on a geometric frequency grid. SetApfsCoefs then
 * either looks an entry up through TableEntry, which rescales the frequency by mFsRatio, or, with
 * mUseTable false, designs from the clamped normalised frequency and moves the result inside the
 * unit circle. Init must run before SetApfsCoefs, which reads mFs, mFsRatio and the table. The
 * static helpers build Butterworth and bilinear sections, move a section through a first-order
 * all-pass substitution of z^-1, and evaluate magnitudes.
 */
#include "FiltersSt.h"

#include <cmath>
#include <complex>

namespace {

// The constants below are the exact values the designs were tuned with; several
// are truncated or single-precision forms of pi.
constexpr double kPiD = 3.14159265358979;
constexpr double kTwoPiD = 6.28318530717958;
constexpr float kPiF = 3.1415927410125732f;
constexpr float kTwoPiF = 6.2831854820251465f;
constexpr double kAtanHalf = 0.46364760900080615;
constexpr double kLog10TableStep = 0.012542917902213863;
constexpr float kTableF0 = 5.146511077880859f;
constexpr float kTableStep = 1.0293022394180298f;

// Step 1 of the all-pass design: d = (sin w - 1) / cos w, 0 when cos w is 0.
template <class T>
T FirstOrder(T s, T c) {
  return c == T(0) ? T(0) : (s - T(1)) / c;
}

// The same with the root inside the unit circle.
template <class T>
T FirstOrderStable(T s, T c) {
  if (c == T(0)) return T(0);
  T d = (s - T(1)) / c;
  // The two candidates multiply to (1 − s²)/c² = 1, so when one lies outside the unit circle the
  // other is its reciprocal inside.
  if (std::fabs(d) > T(1)) d = (T(-1) - s) / c;
  return d;
}

// A NaN or too small normalised frequency goes to the lower limit, a too large one to the upper.
float ClampDirectF(float x) {
  if (!(x >= CFiltersSt::kMinNormFreqF)) x = CFiltersSt::kMinNormFreqF;
  if (x > CFiltersSt::kMaxNormFreqF) x = CFiltersSt::kMaxNormFreqF;
  return x;
}

double ClampDirectD(double x) {
  if (!(x >= CFiltersSt::kMinNormFreq)) x = CFiltersSt::kMinNormFreq;
  if (x > CFiltersSt::kMaxNormFreq) x = CFiltersSt::kMaxNormFreq;
  return x;
}

// Only the top is limited; zero or negative ratios pass unchanged.
double CapNorm(double x) { return x > CFiltersSt::kMaxNormFreq ? CFiltersSt::kMaxNormFreq : x; }

// Just below fs/2 the designs put a pole within rounding distance of z = -1, and
// single precision (in which every filter runs) can land it on the unit circle.
// Such a coefficient set is moved one representable step inside.
void StabiliseFirstOrder(float& d) {
  // nextafter(1, 0) is the largest float below 1; the sign is kept.
  if (std::fabs(d) >= 1.0f) d = std::copysign(std::nextafter(1.0f, 0.0f), d);
}

void StabilisePair(float& a1, float& a2) {
  if (std::fabs(a2) >= 1.0f) a2 = std::copysign(std::nextafter(1.0f, 0.0f), a2);
  // Real poles stay inside while |a1| < 1 + a2 (exact for floats in double).
  const double limit = 1.0 + static_cast<double>(a2);
  if (static_cast<double>(std::fabs(a1)) >= limit) {
    // m starts at the limit rounded to float and steps down until strictly below it in double;
    // e.g. a2 0.5 and a1 1.6 give a1 = 1.4999999.
    auto m = static_cast<float>(limit);
    while (static_cast<double>(m) >= limit) m = std::nextafter(m, 0.0f);
    a1 = std::copysign(m, a1);
  }
}

// Stability triangle of 1 + a1 z^-1 + a2 z^-2, checked on the unrounded double values.
bool PairInside(double a1, double a2) { return std::fabs(a2) < 1.0 && std::fabs(a1) < 1.0 + a2; }

// The double-precision results are used by filters that run in single precision:
// they are kept when they stay inside the unit circle after rounding, else replaced
// by the stabilised single-precision values.
void StabiliseFirstOrder(double& d) {
  auto f = static_cast<float>(d);
  StabiliseFirstOrder(f);
  // d is replaced when stabilising moved its float rounding or when d itself is not below 1 in
  // magnitude (NaN included). Example: 0.99999999 rounds to the float 1.0, is moved to 0.99999994,
  // and that value becomes d.
  if (static_cast<double>(f) != static_cast<double>(static_cast<float>(d)) || !(std::fabs(d) < 1.0)) {
    d = static_cast<double>(f);
  }
}

// pair holds (a1, a2) in that order, the layout Ord2ApCoefs writes; both are replaced together.
void StabilisePair(double* pair) {
  auto a1 = static_cast<float>(pair[0]);
  auto a2 = static_cast<float>(pair[1]);
  const float r1 = a1;
  const float r2 = a2;
  StabilisePair(a1, a2);
  if (a1 != r1 || a2 != r2 || !PairInside(pair[0], pair[1])) {
    pair[0] = static_cast<double>(a1);
    pair[1] = static_cast<double>(a2);
  }
}

}  // namespace

// mUseTable starts true, so table lookup is the default.
CFiltersSt::CFiltersSt() : mApfTable{}, mTableFs(0.0f), mFs(0.0f), mFsRatio(0.0f), mUseTable(true) {}

CFiltersSt::~CFiltersSt() = default;

// initType is not used; every call refills the table.
void CFiltersSt::Init(float fs, mInitType /*initType*/) {
  mFs = fs;
  // The table is always designed at 44.1 kHz; mFsRatio lets TableEntry reuse it at the running
  // rate.
  mFsRatio = fs / 44100.0f;
  mTableFs = 44100.0f;
  InitFiltersTable();
}

void CFiltersSt::InitFiltersTable() {
  // Entry k lies at kTableF0 · kTableStep^k, multiplied up in float; [0] holds the first-order
  // coefficient, [1..2] the (a1, a2) pair.
  float f = kTableF0;
  for (int k = 0; k < kTableSize; ++k) {
    if (k > 0) f *= kTableStep;
    const float x = f / mTableFs;
    mApfTable[k][0] = Ord1ApCoef(x);
    Ord2ApCoefs(x, &mApfTable[k][1]);
  }
}

int CFiltersSt::TableEntry(float freq) const {
  // Dividing by mFsRatio maps the frequency to the one with the same normalised value at 44.1 kHz.
  // Ratios at or below 1e-10, and NaN, take 1e-10 and so entry 0. The index rounds by adding 0.5
  // before truncation; e.g. freq = 5 · mFsRatio gives log 0, i = 0.5, clamped to 1, entry 0.
  const float ratio = freq / (5.0f * mFsRatio);
  const double r = ratio > 1e-10f ? static_cast<double>(ratio) : 1e-10;
  double i = std::log10(r) / kLog10TableStep + 0.5;
  // Clamped before the conversion: an infinite or NaN ratio must not reach the cast.
  if (!(i >= 1.0)) i = 1.0;
  if (i > static_cast<double>(kTableSize)) i = kTableSize;
  return static_cast<int>(i) - 1;
}

void CFiltersSt::SetApfsCoefs(float* out, float freq, int order, float factor) const {
  // Orders outside 1..3 write nothing. out holds {d} for order 1, {a1, a2} for order 2, {d, a1,
  // a2} for order 3; factor is ignored in table mode.
  if (order < 1 || order > 3) return;
  if (mUseTable) {
    const float* e = mApfTable[TableEntry(freq)];
    if (order == 1) {
      out[0] = e[0];
    } else if (order == 2) {
      out[0] = e[1];
      out[1] = e[2];
    } else {
      out[0] = e[0];
      out[1] = e[1];
      out[2] = e[2];
    }
    return;
  }
  const float x = ClampDirectF(freq / mFs);
  float* pair = out;
  // Orders 1 and 3 write d first and put the pair after it.
  if (order != 2) {
    out[0] = Ord1ApCoef(x);
    StabiliseFirstOrder(out[0]);
    pair = out + 1;
  }
  if (order == 1) return;
  // A factor above 1 selects the design whose pole radius comes from tan(kAtanHalf / factor); 1 or
  // less selects the one tied to the centre frequency.
  if (factor > 1.0f) {
    Ord2ApCoefs(x, pair, factor);
  } else {
    Ord2ApCoefs(x, pair);
  }
  StabilisePair(pair[0], pair[1]);
}

void CFiltersSt::SetApfsCoefs(double* out, float freq, int order, double factor) const {
  if (order < 1 || order > 3) return;
  if (mUseTable) {
    const float* e = mApfTable[TableEntry(freq)];
    if (order == 1) {
      out[0] = static_cast<double>(e[0]);
    } else if (order == 2) {
      out[0] = static_cast<double>(e[1]);
      out[1] = static_cast<double>(e[2]);
    } else {
      out[0] = static_cast<double>(e[0]);
      out[1] = static_cast<double>(e[1]);
      out[2] = static_cast<double>(e[2]);
    }
    return;
  }
  // Same layout and choices in double; the stabilisation keeps the double values unless their
  // float rounding leaves the unit circle.
  const double x = ClampDirectD(static_cast<double>(freq / mFs));
  double* pair = out;
  if (order != 2) {
    out[0] = Ord1ApCoef(x);
    StabiliseFirstOrder(out[0]);
    pair = out + 1;
  }
  if (order == 1) return;
  if (factor > 1.0) {
    Ord2ApCoefs(x, pair, factor);
  } else {
    Ord2ApCoefs(x, pair);
  }
  StabilisePair(pair);
}

float CFiltersSt::Ord1ApCoef(float x) {
  const float w = kTwoPiF * x;
  return FirstOrder(std::sin(w), std::cos(w));
}

double CFiltersSt::Ord1ApCoef(double x) {
  const double w = kTwoPiD * x;
  return FirstOrder(std::sin(w), std::cos(w));
}

// w is half the angular frequency: t = tan(πx) gives k = a2, and −cos 2w (1 + k) centres the
// section at 2πx. Example x = 1/8: t ≈ 0.414, k ≈ 0.414, out ≈ {−1.0, 0.414}.
void CFiltersSt::Ord2ApCoefs(float x, float* out) {
  const float w = kPiF * x;
  const float t = std::tan(w);
  const float k = (1.0f - t) / (1.0f + t);
  // The cosine is taken in double and rounded to float.
  const auto c2 = static_cast<float>(std::cos(2.0 * static_cast<double>(w)));
  out[0] = -c2 * (1.0f + k);
  out[1] = k;
}

void CFiltersSt::Ord2ApCoefs(double x, double* out) {
  const double w = kPiD * x;
  const double t = std::tan(w);
  const double k = (1.0 - t) / (1.0 + t);
  out[0] = -std::cos(2.0 * w) * (1.0 + k);
  out[1] = k;
}

void CFiltersSt::Ord2ApCoefs(float x, float* out, float factor) {
  // The half-band all-pass (k + z^-2) / (1 + k z^-2), moved to w.
  const float w = kTwoPiF * x;
  const float d2 = FirstOrderStable(std::sin(w), std::cos(w));
  // factor 2 gives t = tan(0.2318) ≈ 0.236 and k ≈ 0.618; out is (a1, a2), the reverse of the (a2,
  // a1) order DynamicsFilter uses.
  const auto t = static_cast<float>(std::tan(kAtanHalf / static_cast<double>(factor)));
  const float k = (1.0f - t) / (1.0f + t);
  const float n = 1.0f / (1.0f + k * d2 * d2);
  out[0] = 2.0f * d2 * (1.0f + k) * n;
  out[1] = (k + d2 * d2) * n;
}

void CFiltersSt::Ord2ApCoefs(double x, double* out, double factor) {
  const double w = kTwoPiD * x;
  const double d2 = FirstOrderStable(std::sin(w), std::cos(w));
  const double t = std::tan(kAtanHalf / factor);
  const double k = (1.0 - t) / (1.0 + t);
  const double n = 1.0 / (1.0 + k * d2 * d2);
  out[0] = 2.0 * d2 * (1.0 + k) * n;
  out[1] = (k + d2 * d2) * n;
}

// Replaces z^-1 by (alpha + z^-1) / (1 + alpha z^-1) in numerator and denominator, then divides by
// the new constant denominator term; alpha 0 returns s unchanged.
FiltersStDoubleBiQuadCoefs CFiltersSt::AllpassSubstitute(const FiltersStDoubleBiQuadCoefs& s, double alpha) {
  const double a2sq = alpha * alpha;
  const double n = 1.0 / (1.0 + alpha * s.a1 + a2sq * s.a2);
  return {
      (s.b0 + alpha * s.b1 + a2sq * s.b2) * n,
      (2.0 * alpha * (s.b0 + s.b2) + (1.0 + a2sq) * s.b1) * n,
      (s.b2 + alpha * s.b1 + a2sq * s.b0) * n,
      (2.0 * alpha + 2.0 * alpha * s.a2 + (1.0 + a2sq) * s.a1) * n,
      (s.a2 + alpha * s.a1 + a2sq) * n,
  };
}

// The same substitution, with alpha chosen so that the response at angle theta under fsOld appears
// at omega under fsNew, the same freq in Hz. Equal rates, or d = 0 (e.g. freq 0), give alpha 0 and
// out equal to in.
void CFiltersSt::ChangeBiquadFs(const double* in, float fsOld, float freq, double* out, float fsNew) {
  const double theta = static_cast<double>(kTwoPiF) * static_cast<double>(freq / fsOld);
  const double omega = static_cast<double>(kTwoPiF) * static_cast<double>(freq / fsNew);
  const double d = 1.0 - std::cos(theta + omega);
  const auto alpha = static_cast<float>(d == 0.0 ? 0.0 : (std::cos(theta) - std::cos(omega)) / d);
  // The mapping terms are formed in single precision.
  const float alphaSq = alpha * alpha;
  const float twoAlpha = 2.0f * alpha;
  const float onePlusSq = 1.0f + alphaSq;
  const double a = static_cast<double>(alpha);
  const double aa = static_cast<double>(alphaSq);
  const double ta = static_cast<double>(twoAlpha);
  const double op = static_cast<double>(onePlusSq);
  // All five inputs are read before any output is written, so in and out may be the same array;
  // the layout is {b0, b1, b2, a1, a2}.
  const double b0 = in[0];
  const double b1 = in[1];
  const double b2 = in[2];
  const double a1 = in[3];
  const double a2 = in[4];
  const double n = 1.0 / (1.0 + a * a1 + aa * a2);
  out[0] = (b0 + a * b1 + aa * b2) * n;
  out[1] = (ta * (b0 + b2) + op * b1) * n;
  out[2] = (b2 + a * b1 + aa * b0) * n;
  out[3] = (ta + ta * a2 + op * a1) * n;
  out[4] = (a2 + a * a1 + aa) * n;
}

// High-pass half (1 − A1)/2: 0 at w = 0, where A1 = 1, and 1 at w = π, where A1 = −1.
double CFiltersSt::GetAP1HPFStructureResponseMagnitude(double w, float d) {
  const double dd = static_cast<double>(d);
  const std::complex<double> zInv = std::polar(1.0, -w);
  const std::complex<double> a1 = (dd + zInv) / (1.0 + dd * zInv);
  const double re = (1.0 - a1.real()) / 2.0;
  const double im = a1.imag() / 2.0;
  return std::sqrt(re * re + im * im);
}

// w is in radians; the coefficient moves the quarter-rate point π/2 to w and is kept inside the
// unit circle.
double CFiltersSt::O1_Allp_90deg(double w) { return FirstOrderStable(std::sin(w), std::cos(w)); }

double CFiltersSt::Translate_Frequency(double f, int fs, double twoPi) {
  return twoPi * CapNorm(f / static_cast<double>(fs));
}

// Moves the half-band prototype's quarter-rate cutoff to freq by substituting z^-1 with the
// all-pass from O1_Allp_90deg; type 0 is low-pass, other types high-pass. The angle used is
// returned.
double CFiltersSt::O2ButterworthSection(int type, double freq, int fs, double twoPi, FiltersStDoubleBiQuadCoefs* out) {
  // Half-band Butterworth 0.29289 (1 +/- z^-1)^2 / (1 + 0.17157 z^-2); the low-
  // and high-pass prototypes carry slightly different roundings.
  static constexpr FiltersStDoubleBiQuadCoefs kLowPass{0.292893218813452, 0.585786437626904, 0.292893218813452, 0.0,
                                                       0.17157287525381};
  static constexpr FiltersStDoubleBiQuadCoefs kHighPass{0.292893218813453, -0.585786437626906, 0.292893218813453,
                                                        0.0, 0.17157287525381};
  const double w = Translate_Frequency(freq, fs, twoPi);
  *out = AllpassSubstitute(type == 0 ? kLowPass : kHighPass, O1_Allp_90deg(w));
  return w;
}

double CFiltersSt::BiquadBilinearSection(const FiltersStDoubleBiQuadCoefs& in, double freq, int fs, double twoPi,
                                         FiltersStDoubleBiQuadCoefs* out) {
  const double w = Translate_Frequency(freq, fs, twoPi);
  *out = AllpassSubstitute(in, O1_Allp_90deg(w));
  return w;
}

void CFiltersSt::O2Butterworth(int type, double freq, FiltersStDoubleBiQuadCoefs* out, int fs) {
  O2ButterworthSection(type, freq, fs, kTwoPi9, out);
}

void CFiltersSt::BiquadBilinear(const FiltersStDoubleBiQuadCoefs* in, FiltersStDoubleBiQuadCoefs* out, double freq,
                                int fs) {
  // Copied first, so in and out may be the same section.
  const FiltersStDoubleBiQuadCoefs proto = *in;
  BiquadBilinearSection(proto, freq, fs, kTwoPi9, out);
}

// num and den are in descending powers of s (s², s, 1), the order GetSFilter writes; s becomes 2fs
// (1 − z^-1)/(1 + z^-1) without pre-warping, and the s² and s terms of the caller's arrays stay
// scaled.
void CFiltersSt::Bilinear(double* num, double* den, double fs, FiltersStDoubleBiQuadCoefs* out) {
  const double k = 2.0 * fs;
  num[0] *= k * k;
  num[1] *= k;
  den[0] *= k * k;
  den[1] *= k;
  // The outputs are normalised by the new a0.
  const double m = 1.0 / (den[0] + den[1] + den[2]);
  out->b0 = (num[0] + num[1] + num[2]) * m;
  out->b1 = 2.0 * (num[2] - num[0]) * m;
  out->b2 = (num[0] + num[2] - num[1]) * m;
  out->a1 = 2.0 * (den[2] - den[0]) * m;
  out->a2 = (den[0] + den[2] - den[1]) * m;
}

// order / 2 sections are written, one per conjugate pole pair, so an odd order is designed as the
// even order below it and an order under 2 writes none. a = 2fs / (2π freq) is the unwarped
// bilinear scale; section j has the analog denominator s² + beta s + 1. Example order 4: beta ≈
// 0.765 and 1.848.
void CFiltersSt::Butterworth(int type, int order, double freq, FiltersStDoubleBiQuadCoefs* out, int fs) {
  const int n = order / 2;
  const int bigN = 2 * n;
  const double a = 2.0 * static_cast<double>(fs) / (static_cast<double>(kTwoPiF) * freq);
  const double aa = a * a;
  for (int j = 1; j <= n; ++j) {
    const double theta = static_cast<double>(kPiF) * static_cast<double>(2 * j + bigN - 1) / static_cast<double>(2 * bigN);
    const double beta = -2.0 * std::cos(theta);
    const double m = 1.0 / (1.0 + aa + beta * a);
    FiltersStDoubleBiQuadCoefs& s = out[j - 1];
    s.a1 = 2.0 * (1.0 - aa) * m;
    s.a2 = (1.0 + aa - beta * a) * m;
    // Type 0 takes the numerator (1 + z^-1)², other types a² (1 − z^-1)², both scaled by m = 1/a0.
    if (type == 0) {
      s.b0 = m;
      s.b1 = 2.0 * m;
      s.b2 = m;
    } else {
      s.b0 = aa * m;
      s.b1 = -2.0 * aa * m;
      s.b2 = aa * m;
    }
  }
}

// Returns the positive x with x² − 1/x² = 1/r² − 2, since y = x² solves y² − u y − 1 = 0. Example
// r = 1: u = −1, y ≈ 0.618, x ≈ 0.786.
double CFiltersSt::FindLowHighRatio(double r) {
  const double u = 1.0 / (r * r) - 2.0;
  return std::sqrt((u + std::sqrt(u * u + 4.0)) / 2.0);
}

// The −144 dB floor starts below 6.31e-08, close to where 20 log10 itself reaches −144.
double CFiltersSt::GainTodb(double g) { return g < 6.31e-08 ? -144.0 : 20.0 * std::log10(g); }

// Numerator g2 (s/w0)² + g1 (s/w0)/q + g0 over (s/w0)² + (s/w0)/q + 1, stored in descending powers
// for Bilinear.
void GetSFilter(double w0, double q, double g0, double g1, double g2, double* num, double* den) {
  num[0] = g2 / (w0 * w0);
  num[1] = g1 / (w0 * q);
  num[2] = g0;
  den[0] = 1.0 / (w0 * w0);
  den[1] = 1.0 / (w0 * q);
  den[2] = 1.0;
}

// Example: −6 dB gives about 0.501.
double dbToGain(double dB) { return std::pow(10.0, dB / 20.0); }
