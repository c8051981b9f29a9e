// Filter design primitives of the renderer: Butterworth sections, first- and
// second-order shelves, the prescribed-Nyquist-gain peaking section, analog
// second-order sections through the bilinear transform, and the level-
// normalisation shelf pair.
//
// Frequencies are held at 0.49 fs (the pre-warp limit of the bilinear
// transform), so that every section is stable at every device rate.
//
// Design runs in double precision into a BIQUAD record; the bank gets the
// section rounded to float. A design that comes out non-finite (a degenerate
// frequency, Q or gain) is replaced by a pass-through section so that the
// audio thread never sees an infinity or a NaN.
#include "AmbisonicsV2.h"
#include "AmbisonicsV2ParamIds.h"

#include "FiltersSt.h"
#include "bilinear.h"

#include <cmath>
#include <limits>

using namespace AmbiParam;

namespace {

// Turns frequency, gain and Q settings into filter sections for the renderer's coefficient bank.
// Each designer computes in double into a BIQUAD or a local section. StoreSection then rounds the
// result into a cBQCoefs<float> record, substituting a pass-through when any coefficient is
// non-finite or too large for float. Switched-off or zero-gain stages write an identity section
// rather than leaving the record untouched. updateGainNormalizationBiquad also reads the lane
// gains and lane types of the bank being prepared, and it stores two normalisation factors in
// members.
constexpr double kTwoPi = CFiltersSt::kTwoPiDouble;
// This is the float-precision 2π, used by the s-domain builders below. Their angular frequency
// therefore carries float rounding, while Omega uses the double constant.
constexpr double kTwoPiF = CFiltersSt::kTwoPiFloat;

// True only for a finite value whose magnitude fits in a float, so the later cast neither
// overflows to infinity nor carries a NaN.
bool FitsFloat(double v) {
  return std::isfinite(v) && std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

void SetPassThrough(BIQUAD* bq) {
  bq->b0 = 1.0;
  bq->b1 = bq->b2 = bq->a1 = bq->a2 = 0.0;
}

// The float record holds b2, b1, b0, a2, a1 in that order (see StoreSection), so the 1.0f in third
// place is b0.
void SetPassThrough(cBQCoefs<float>* c) { *c = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}; }

// Design frequencies stop just below Nyquist: right at it the all-pass
// substitution puts the poles of a section on the unit circle, which float
// coefficients cannot keep inside (a wall or feed filter meant for 44.1 kHz at
// an 8 or 11 kHz device).
double DesignHz(double f, int fs) {
  // With the 0.49 fs clamp, 5000 Hz at an 8000 Hz device is designed at 3920 Hz. Lower frequencies
  // are returned unchanged.
  const double top = kMaxWarpFraction * static_cast<double>(fs);
  return f > top ? top : f;
}

double Omega(double f, int fs) { return CFiltersSt::Translate_Frequency(DesignHz(f, fs), fs, kTwoPi); }

double Alpha(double w) { return CFiltersSt::O1_Allp_90deg(w); }

// Rounds a bilinear result into the bank record; non-finite results pass through.
void StoreSection(double b0, double b1, double b2, double a1, double a2, cBQCoefs<float>* c) {
  // If any one of the five values fails FitsFloat, the whole record becomes pass-through, and none
  // of the computed values is kept.
  if (!FitsFloat(b0) || !FitsFloat(b1) || !FitsFloat(b2) || !FitsFloat(a1) || !FitsFloat(a2)) {
    SetPassThrough(c);
    return;
  }
  *c = {static_cast<float>(b2), static_cast<float>(b1), static_cast<float>(b0), static_cast<float>(a2),
        static_cast<float>(a1)};
}

// Identity first-order section {b0 1, b1 0, a1 0} written as a biquad record.
BIQUAD IdentitySection() { return {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}; }

}  // namespace

// Reads only b0, b1, b2, a1 and a2 and passes them through StoreSection, so the same non-finite
// fallback applies.
void CAmbisonicsV2::convertBiquadToCoefs(const BIQUAD* in, cBQCoefs<float>* out) {
  StoreSection(in->b0, in->b1, in->b2, in->a1, in->a2, out);
}

// Resets both the double design record and the float bank record, so the two agree for a
// switched-off stage.
void CAmbisonicsV2::updatePassThruBiquad(BIQUAD* in, cBQCoefs<float>* out) {
  SetPassThrough(in);
  SetPassThrough(out);
}

void CAmbisonicsV2::updateButterworth(bool highPass, BIQUAD* bq, cBQCoefs<float>* c, double f, int fs, bool on) {
  if (!on) {
    updatePassThruBiquad(bq, c);
    return;
  }
  // The integer flag is 1 when highPass is set and 0 otherwise. The frequency goes through
  // DesignHz directly rather than through Omega.
  CFiltersSt::O2Butterworth(highPass ? 1 : 0, DesignHz(f, fs), bq, fs, kTwoPi);
  convertBiquadToCoefs(bq, c);
}

void CAmbisonicsV2::updateButterworthFirstOrder(cO1Coefs<float>* c, double f, int fs, bool on) {
  if (!on) {
    *c = {1.0f, 0.0f, 0.0f, 0.0f};
    return;
  }
  const double alpha = Alpha(Omega(f, fs));
  if (!std::isfinite(alpha)) {
    *c = {1.0f, 0.0f, 1.0f, 0.0f};
    return;
  }
  // Both leading coefficients are (alpha + 1) / 2 and the last is alpha. For example, alpha 0
  // gives {0.5, 0.5, 1, 0}, and alpha -0.5 gives {0.25, 0.25, 1, -0.5}.
  const auto b = static_cast<float>((alpha + 1.0) / 2.0);
  *c = {b, b, 1.0f, static_cast<float>(alpha)};
}

// Builds a first-order shelf in the b0, b1 and a1 slots of a biquad record and zeroes b2 and a2.
// The value w is stored even for zero gain. Type 0 and the other types differ only in the sign of
// h.
void CAmbisonicsV2::Shelv(int mode, int type, double f, double gDb, BIQUAD* bq, int fs) {
  const double w = Omega(f, fs);
  bq->w = w;
  bq->b2 = bq->a2 = 0.0;
  if (gDb == 0.0) {
    bq->b0 = 1.0;
    bq->b1 = bq->a1 = 0.0;
    return;
  }
  const double alpha = Alpha(w);
  const double g = std::pow(10.0, gDb / 20.0);
  // Mode 0 designs at g itself. Any other mode fixes G at 10, the linear 20 dB gain, and maps the
  // prototype to g below.
  const double G = mode == 0 ? g : 10.0;
  const double h = (G - 1.0) / 2.0;
  const double cc = (G + 1.0) / 2.0;
  const double s = type == 0 ? h : -h;
  const double p0 = cc + s * alpha;
  const double p1 = s + cc * alpha;
  if (mode == 0) {
    bq->b0 = p0;
    bq->b1 = p1;
    bq->a1 = alpha;
    return;
  }
  // The 20 dB prototype P mapped to gain g by H = (k P + m) / (m P + k).
  const double k = (G * g - 1.0) / ((G - 1.0) * (g + 1.0));
  const double m = 1.0 - k;
  const double D = m * p0 + k;
  bq->b0 = (k * p0 + m) / D;
  bq->b1 = (k * p1 + m * alpha) / D;
  bq->a1 = (k * alpha + m * p1) / D;
}

void CAmbisonicsV2::updateShelvesSecondOrder(BIQUAD* bq, cBQCoefs<float>* c, double fLow, double gLowDb,
                                             double fHigh, double gHighDb, int fs, bool lowOn, bool highOn) {
  // The record becomes pass-through only when both shelves are off. Otherwise an off or zero-gain
  // shelf stays an identity factor, so DoubleOrd1 still receives two sections.
  if (!lowOn && !highOn) {
    updatePassThruBiquad(bq, c);
    return;
  }
  BIQUAD low = IdentitySection();
  BIQUAD high = IdentitySection();
  // Both shelves use the prototype-mapping mode 1; the low one is type 0 and the high one type 1.
  if (lowOn && gLowDb != 0.0) Shelv(1, 0, fLow, gLowDb, &low, fs);
  if (highOn && gHighDb != 0.0) Shelv(1, 1, fHigh, gHighDb, &high, fs);
  CFiltersSt::DoubleOrd1(low, high, bq);
  convertBiquadToCoefs(bq, c);
}

namespace {

// Second-order shelf with gain A^2 at DC (low) or at fs/2 (high).
void DesignAnalogShelf(bool high, double A, double f, double Q, BIQUAD* bq, int fs) {
  const double w = Omega(f, fs);
  bq->w = w;
  const double q = std::pow(10.0, 0.05 * std::fabs(A / 2.0));
  const double sw = std::sqrt(2.0) * w / Q;
  const double kappa = sw * sw / q;
  const double R = std::sqrt(4.0 * w * w * w * w + kappa * kappa);
  const double d0 = 1.0 / (Q * std::sqrt(q));
  if (!high) {
    // wp is capped at 3.14, just below π, so tan(wp / 2) stays finite. The high branch has no such
    // cap.
    const double wp = std::fmin(std::sqrt((kappa + R) / 2.0), 3.14);
    const double t = std::tan(wp / 2.0);
    const double t2 = t * t;
    const double d = t * d0;
    // Each branch scales by n, the reciprocal of its a0 term, so the stored section has a0 equal
    // to 1.
    const double n = 1.0 / (t2 / A + d + 1.0);
    bq->b0 = (1.0 + d + A * t2) * n;
    bq->b1 = 2.0 * (A * t2 - 1.0) * n;
    bq->b2 = (A * t2 - d + 1.0) * n;
    bq->a1 = 2.0 * (t2 / A - 1.0) * n;
    bq->a2 = (t2 / A - d + 1.0) * n;
  } else {
    const double wp = std::sqrt((R - kappa) / 2.0);
    const double t = std::tan(wp / 2.0);
    const double t2 = t * t;
    const double d = t * d0;
    const double n = 1.0 / (t2 + d + 1.0 / A);
    bq->b0 = (A + d + t2) * n;
    bq->b1 = 2.0 * (t2 - A) * n;
    bq->b2 = (A - d + t2) * n;
    bq->a1 = 2.0 * (t2 - 1.0 / A) * n;
    bq->a2 = (t2 - d + 1.0 / A) * n;
  }
}

}  // namespace

// A is 10^(gDb/40), the square root of the linear gain; for example, gDb 12 gives A ≈ 1.995 and A²
// ≈ 3.98. Type 0 takes the low branch of DesignAnalogShelf and any other value the high branch.
// Zero gain returns a pass-through without setting w.
void CAmbisonicsV2::AnalogShelv(int type, double f, double gDb, double Q, BIQUAD* bq, int fs) {
  if (gDb == 0.0) {
    SetPassThrough(bq);
    return;
  }
  DesignAnalogShelf(type != 0, std::pow(10.0, 0.5 * 0.05 * gDb), f, Q, bq, fs);
}

void CAmbisonicsV2::updateEMOShelf(bool high, BIQUAD* bq, cBQCoefs<float>* c, double f, double gDb, double Q, int fs,
                                   bool on) {
  if (!on || gDb == 0.0) {
    updatePassThruBiquad(bq, c);
    return;
  }
  // 0.025 * gDb equals the 0.5 * 0.05 * gDb used in AnalogShelv, so both reach the same A for the
  // same gain. This path also writes the float record.
  DesignAnalogShelf(high, std::pow(10.0, 0.025 * gDb), f, Q, bq, fs);
  convertBiquadToCoefs(bq, c);
}

void CAmbisonicsV2::AnalogBell(double f, double gDb, double Q, int cutMode, BIQUAD* bq, int fs) {
  // Gains within ±0.099 dB are treated as flat and give a pass-through section.
  if (std::fabs(gDb) <= 0.099) {
    SetPassThrough(bq);
    return;
  }
  constexpr double kPiSq = 9.869604401089358;
  const double g = std::pow(10.0, gDb / 20.0);
  // d is ((fs / 2) / f)^0.9 capped at dMax. At fs 48000, f 1000 and Q 1, the power is about 17.5,
  // so the cap (1 + √5) / 2 ≈ 1.618 applies, giving e ≈ 2.618.
  double d = std::pow((static_cast<double>(fs) / 2.0) / f, 0.9);
  const double dMax = (1.0 + std::sqrt(1.0 + 4.0 * Q * Q)) / (2.0 * Q);
  if (d > dMax) d = dMax;
  const double e = (1.0 - d * d) * (1.0 - d * d);
  double GB2;
  // Both branches keep GB2 strictly between 1 and G2 whenever e is positive, which keeps F
  // positive. With cutMode non-zero, a cut (g below 1) uses the reciprocal form, and
  // updateEMOFilter always passes cutMode 1.
  if (cutMode == 0 || g >= 1.0) {
    const double dg = d * g / Q;
    const double dq = d / Q;
    GB2 = (e + dg * dg) / (e + dq * dq);
  } else {
    const double dq = d / Q;
    const double dqg = d / (Q * g);
    GB2 = (e + dq * dq) / (e + dqg * dqg);
  }
  const double G2 = g * g;
  const double w0 = Omega(f, fs);
  bq->w = w0;
  const double delta = (d - 1.0 / d) * w0;
  const double F = (GB2 - 1.0) / (G2 - GB2);
  const double w0sqMinusPiSq = w0 * w0 - kPiSq;
  // G12 is a squared gain built from G2, F, delta and w0² − π². Its square root G1, together with
  // W2 (tan²(w0 / 2) scaled by a ratio of G2 and G12), feeds the closed-form coefficients.
  const double G12 = (G2 * kPiSq * delta * delta * F + w0sqMinusPiSq * w0sqMinusPiSq) /
                     (w0sqMinusPiSq * w0sqMinusPiSq + kPiSq * delta * delta * F);
  const double G1 = std::sqrt(G12);
  const double tanHalf = std::tan(w0 / 2.0);
  const double W2 = std::sqrt((G2 - G12) / (G2 - 1.0)) * tanHalf * tanHalf;
  const double DW = (1.0 + std::sqrt((GB2 - 1.0) / (GB2 - G12)) * W2) * std::tan(delta / 2.0);
  const double C =
      DW * DW * std::fabs(GB2 - G12) - 2.0 * W2 * (std::fabs(GB2 - G1) - std::sqrt((GB2 - 1.0) * (GB2 - G12)));
  const double D = 2.0 * W2 * (std::fabs(G2 - G1) - std::sqrt((G2 - 1.0) * (G2 - G12)));
  const double A = std::sqrt((C + D) / std::fabs(G2 - GB2));
  const double B = std::sqrt((G2 * C + GB2 * D) / std::fabs(G2 - GB2));
  // E is the a0 term, so the stored section is normalised to a0 equal to 1.
  const double E = 1.0 + A + W2;
  bq->b0 = (G1 + B + W2) / E;
  bq->b1 = -2.0 * (G1 - W2) / E;
  bq->b2 = (G1 - B + W2) / E;
  bq->a1 = -2.0 * (1.0 - W2) / E;
  bq->a2 = (1.0 - A + W2) / E;
}

void CAmbisonicsV2::updateEMOFilter(int kind, int shelfType, cBQCoefs<float>* c, double f, double gDb, double Q,
                                    int fs, bool on) {
  // Kind 1 is the shelf and kind 0 the bell. Any other kind, or a disabled stage, writes
  // pass-through.
  if (!on || (kind != 0 && kind != 1)) {
    SetPassThrough(c);
    return;
  }
  BIQUAD bq{};
  if (kind == 1) {
    AnalogShelv(shelfType, f, gDb, Q, &bq, fs);
  } else {
    AnalogBell(f, gDb, Q, 1, &bq, fs);
  }
  convertBiquadToCoefs(&bq, c);
}

// Each linear gain is split by square root between numerator and denominator, so dividing a
// numerator term by its matching denominator term returns the full gain. For example, gLow 4 gives
// a = 2, num[2] = 2 and den[2] = 0.5. The roots are rounded through float, and index 0 holds the
// w0² terms, the reverse of SFilterSection's order.
void CAmbisonicsV2::GetSFilterSymmetric(double w0, double Q, double gLow, double gMid, double gHigh, double* num,
                                        double* den) {
  const double a = static_cast<float>(std::sqrt(gLow));
  const double b = static_cast<float>(std::sqrt(gMid));
  const double c = static_cast<float>(std::sqrt(gHigh));
  num[0] = c / (w0 * w0);
  num[1] = b / (w0 * Q);
  num[2] = a;
  den[0] = 1.0 / (c * w0 * w0);
  den[1] = 1.0 / (Q * b * w0);
  den[2] = 1.0 / a;
}

namespace {

struct Section {
  double b0, b1, b2, a0, a1, a2;
};

// Analog section with the three dB gains, bilinear at fs pre-warped at fWarp.
Section SFilterSection(double f0, double Q, double gLowDb, double gMidDb, double gHighDb, int fs, double fWarp) {
  const double w = kTwoPiF * f0;
  // Dividing each numerator term by its denominator term gives the three linear gains. For
  // example, gHighDb 6 makes num[2] about 1.995 / w² against den[2] = 1 / w².
  const double num[3] = {std::pow(10.0, gLowDb / 20.0), std::pow(10.0, gMidDb / 20.0) / (Q * w),
                         std::pow(10.0, gHighDb / 20.0) / (w * w)};
  const double den[3] = {1.0, 1.0 / (Q * w), 1.0 / (w * w)};
  Section s{};
  // Only b0, b1, b2, a1 and a2 of the result reach StoreSection; a0 is not passed on.
  biq_wrraped(num, den, fs, s.b0, s.b1, s.b2, s.a0, s.a1, s.a2, fWarp);
  return s;
}

}  // namespace

void CAmbisonicsV2::updateBiquadFromSFilter(cBQCoefs<float>* c, double f0, double Q, double gLowDb, double gMidDb,
                                            double gHighDb, int fs, float fWarp, bool on) {
  if (!on) {
    SetPassThrough(c);
    return;
  }
  const Section s = SFilterSection(f0, Q, gLowDb, gMidDb, gHighDb, fs, fWarp);
  StoreSection(s.b0, s.b1, s.b2, s.a1, s.a2, c);
}

void CAmbisonicsV2::updateBiquadWithFactor(cBQCoefs<float>* c, double f0, double Q, double gLowDb, double gMidDb,
                                           double gHighDb, int fs, float fWarp, bool on, float k) {
  if (!on) {
    SetPassThrough(c);
    return;
  }
  const Section s = SFilterSection(f0, Q, gLowDb, gMidDb, gHighDb, fs, fWarp);
  const double kd = k;
  // This is a coefficient-wise blend of the designed section and the identity. k = 1 keeps the
  // section, k = 0 gives pass-through, and k = 0.5 gives b0 = 0.5 s.b0 + 0.5 and halves every
  // other coefficient. rest is formed in float before widening.
  const double rest = 1.0f - k;
  StoreSection(kd * s.b0 + rest, kd * s.b1, kd * s.b2, kd * s.a1, kd * s.a2, c);
}

void CAmbisonicsV2::updateBiquadAnalogGainsDynamicWarp(cBQCoefs<float>* c, double f0, double Q, double gLow,
                                                       double gMid, double gHigh, double outGain, int fs, bool on) {
  if (!on) {
    SetPassThrough(c);
    return;
  }
  // This uses the same square-root split as GetSFilterSymmetric, with three differences: index 0
  // holds the constant terms, the gains are linear instead of dB, and the warp frequency is f0
  // itself.
  const double w = kTwoPiF * f0;
  const double a = std::sqrt(static_cast<float>(gLow));
  const double b = std::sqrt(static_cast<float>(gMid));
  const double cc = std::sqrt(static_cast<float>(gHigh));
  const double num[3] = {a, b / (Q * w), cc / (w * w)};
  const double den[3] = {1.0 / a, 1.0 / (Q * w * b), 1.0 / (w * w * cc)};
  Section s{};
  biq_wrraped(num, den, fs, s.b0, s.b1, s.b2, s.a0, s.a1, s.a2, f0);
  // outGain scales only the numerator, so it multiplies the whole response; for example, outGain
  // 0.5 halves the gain at every frequency.
  StoreSection(s.b0 * outGain, s.b1 * outGain, s.b2 * outGain, s.a1, s.a2, c);
}

void CAmbisonicsV2::updateGainNormalizationBiquad(cBQCoefs<float>* c, int fs) {
  const float* p = m_fParams;
  // The stage is active only for wall filter type 2 with kNormaliseEnergy non-zero. Otherwise the
  // stage is pass-through, and the two norm members keep their earlier values.
  if (AmbiParamToInt(p[kWallFilterType]) != 2 || p[kNormaliseEnergy] == 0.0f) {
    SetPassThrough(c);
    return;
  }
  const double lowDb = WallShelfGainDb(p[kWallLowShelfGainDb]);
  const double highDb = WallShelfGainDb(p[kWallHighShelfGainDb]);
  const double lowLin = std::pow(10.0, lowDb / 20.0);
  const double highLin = std::pow(10.0, highDb / 20.0);
  // GL and GH are power gains, the squares of the linear shelf gains. For example, 6 dB gives a
  // linear 1.995 and a power near 3.98.
  const auto GL = static_cast<float>(lowLin * lowLin);
  const auto GH = static_cast<float>(highLin * highLin);

  const cCoefs<float>& bank = prepareBank();
  // Lane gains come from m_pLaneGains, offset by the acquire-loaded prepare index times
  // kAmbiNumLanes.
  const float* gains = m_pLaneGains + m_nPrepareBank.load(std::memory_order_acquire) * kAmbiNumLanes;
  m_fLowShelfNorm = 0.0f;
  m_fHighShelfNorm = 0.0f;
  double SL = 0.0, SH = 0.0;
  for (int k = 0; k < kAmbiNumLanes; ++k) {
    const double e = static_cast<double>(gains[k]) * static_cast<double>(gains[k]);
    const int n = bank.laneType[k];
    // Each lane adds its squared gain, weighted by the shelf power raised to laneType when that is
    // positive. For example, two lanes of gain 1 with types 1 and 0, and GL 4, give SL = 4 + 1 =
    // 5.
    if (n > 0) {
      SL += e * std::pow(static_cast<double>(GL), n);
      SH += e * std::pow(static_cast<double>(GH), n);
    } else {
      SL += e;
      SH += e;
    }
  }
  const double T = m_fNormTarget;
  // With SL 5 and a target of 1, the low factor is 1 / √5 ≈ 0.447. A zero, negative or non-finite
  // sum gives 0.
  m_fLowShelfNorm = SL > 0.0 && std::isfinite(SL) ? static_cast<float>(T / std::sqrt(SL)) : 0.0f;
  m_fHighShelfNorm = SH > 0.0 && std::isfinite(SH) ? static_cast<float>(T / std::sqrt(SH)) : 0.0f;

  BIQUAD low = IdentitySection();
  BIQUAD high = IdentitySection();
  const double lowNormDb = CFiltersSt::GainTodb(m_fLowShelfNorm);
  const double highNormDb = CFiltersSt::GainTodb(m_fHighShelfNorm);
  // Each factor becomes a mode-1 shelf only when its dB value is non-zero. The low shelf sits at
  // the wall low-shelf frequency and the high one at the wall filter frequency.
  if (lowNormDb != 0.0) Shelv(1, 0, p[kWallLowShelfFreqHz], lowNormDb, &low, fs);
  if (highNormDb != 0.0) Shelv(1, 1, p[kWallFilterFreqHz], highNormDb, &high, fs);
  BIQUAD product{};
  CFiltersSt::DoubleOrd1(low, high, &product);
  convertBiquadToCoefs(&product, c);
}

float ScaleFromToRange(float x, float inLow, float inHigh, float outLow, float outHigh) {
  // Empty or reversed ranges, and NaN bounds, return 0. The mapping does not clamp: 5 in [0, 10]
  // maps to 150 in [100, 200], and 20 maps to 300.
  if (!(inHigh > inLow) || !(outHigh > outLow)) return 0.0f;
  return outLow + (x - inLow) / (inHigh - inLow) * (outHigh - outLow);
}
