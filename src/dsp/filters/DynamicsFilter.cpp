/*
 * Designs the coefficient record of one dynamic band and answers frequency-response queries on it.
 * The setters store band parameters in fields, then UpdateBandsCoefs writes the prepare record
 * from PrepareCoefs. UpdateFixed or UpdateStaggered places the gain-structure sections and the
 * detector. BuildMappingTable then evaluates the just-designed sections through GetGainAtFc to
 * fill the table that DynamicsFilterMapGain reads on the audio side. Every design helper divides
 * by mFs, so Init stores the rate before its first design; while PrepareCoefs returns null, no
 * setter designs anything.
 */
#include "DynamicsFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Q of the complex pole pair of a third-order Butterworth split, and the factor
// of the shelf structures.
constexpr float kSplitQ = 1.0f;
constexpr float kShelfQ = 0.707f;

// Limits v to lo .. hi; a value that is not a number gives lo.
float Limit(float v, float lo, float hi) { return v > hi ? hi : (v >= lo ? v : lo); }

// Value on the unit circle at angle w, with z1 = e^-jw; for real coefficients the magnitude is 1
// wherever the denominator is non-zero, so the structures built from it differ only through its
// phase.
std::complex<double> AllPass2(double a2, double a1, double w) {
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  return (a2 + a1 * z1 + z2) / (1.0 + a1 * z1 + a2 * z2);
}

// First-order counterpart, A1 evaluated at angle w.
std::complex<double> AllPass1(double d, double w) {
  const std::complex<double> z1 = std::polar(1.0, -w);
  return (d + z1) / (1.0 + d * z1);
}

}  // namespace

// Interpolates linearly in the natural log of the magnitude between table entries j and j+1,
// mapping L values back to linear section gains G.
float DynamicsFilterMapGain(const DynamicsFilterCoefs& c, float gainLinear) {
  if (c.mType != 0) return gainLinear;
  const float v = std::log(gainLinear + 1e-5f);
  const float* L = c.mMapLogMag;
  int j = 0;
  // The comparisons pick the largest j from 1 to 8 with v > L[j], or 0 when v is at or below L[1];
  // this assumes the L values ascend with the index.
  if (v > L[5]) {
    if (v > L[7]) {
      j = v > L[8] ? 8 : 7;
    } else {
      j = v > L[6] ? 6 : 5;
    }
  } else if (v > L[3]) {
    j = v > L[4] ? 4 : 3;
  } else if (v > L[2]) {
    j = 2;
  } else {
    j = v > L[1] ? 1 : 0;
  }
  // t is 0 at L[j] and 1 at L[j+1], and outside that span the end segments extrapolate; a flat
  // segment has inverse slope 0, so t is 0 and G[j] is returned. Example: gainLinear 1 gives v ≈
  // 1e-5 just above L[7] = 0 (the 0 dB entry), so with L[8] above it the result is about G[7] = 1.
  const float t = (v - L[j]) * c.mMapInvSlope[j];
  return c.mMapGain[j + 1] * t + (1.0f - t) * c.mMapGain[j];
}

CDynamicsFilter::CDynamicsFilter() = default;
CDynamicsFilter::~CDynamicsFilter() = default;

// The rate is stored before the first design because every helper divides by mFs, and the rate
// factor goes into the record before UpdateFixed reads it from there. The record restarts as a
// band with sign +1 whatever type was set earlier.
void CDynamicsFilter::Init(float fs, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(DynamicsFilterCoefs)), fs, initType);
  mFs = fs;
  mRateFactor = mLightMode != 0 ? 2.0f : 1.0f;
  if (auto* r = PrepareCoefs<DynamicsFilterCoefs>(); r != nullptr) {
    r->mType = 0;
    r->mShelfSign = 1.0f;
    r->mRateFactor = mRateFactor;
  }
  // The kernels' states are cleared here; the setters leave them as they are.
  std::fill(std::begin(mDetState), std::end(mDetState), 0.0f);
  std::fill(std::begin(mGainState), std::end(mGainState), 0.0f);
  UpdateBandsCoefs(false, 1.0f);
}

// ---- setters ----------------------------------------------------------------------

void CDynamicsFilter::SetBand(float freq, float q, int type, bool staggered, float stageRatio) {
  // Unlike SetBandFrequency and SetBandQ, freq and q are stored without limiting, and the type
  // reaches the record only when one exists.
  mFrequency = freq;
  mQ = q;
  if (auto* r = PrepareCoefs<DynamicsFilterCoefs>(); r != nullptr) r->mType = ValidType(type);
  UpdateBandsCoefs(staggered, stageRatio);
}

void CDynamicsFilter::SetBandType(int type) {
  // Without a prepare record nothing is stored and nothing is designed.
  auto* r = PrepareCoefs<DynamicsFilterCoefs>();
  if (r == nullptr) return;
  r->mType = ValidType(type);
  UpdateBandsCoefs(false, 1.0f);
}

void CDynamicsFilter::SetBandFrequency(float freq) {
  mFrequency = Limit(freq, 30.0f, 21000.0f);
  UpdateBandsCoefs(false, 1.0f);
}

void CDynamicsFilter::SetBandQ(float q) {
  mQ = Limit(q, 0.35f, 60.0f);
  UpdateBandsCoefs(false, 1.0f);
}

// In light mode the fixed design runs the detector at twice the band frequency (fd in UpdateFixed
// reads the record's factor).
void CDynamicsFilter::SetLightMode(int on) {
  mLightMode = on;
  mRateFactor = on != 0 ? 2.0f : 1.0f;
  if (auto* r = PrepareCoefs<DynamicsFilterCoefs>(); r != nullptr) r->mRateFactor = mRateFactor;
  UpdateBandsCoefs(false, 1.0f);
}

// ---- design -------------------------------------------------------------------------

void CDynamicsFilter::UpdateBandsCoefs(bool staggered, float stageRatio) {
  auto* r = PrepareCoefs<DynamicsFilterCoefs>();
  if (r == nullptr) return;
  // The staggered path redesigns only the band-type sections and detector, whatever the stored
  // type; the fixed path also sets the sign and rebuilds the table.
  if (staggered) {
    UpdateStaggered(*r, stageRatio);
  } else {
    UpdateFixed(*r);
  }
}

void CDynamicsFilter::UpdateGainMappingTable() {
  if (auto* r = PrepareCoefs<DynamicsFilterCoefs>(); r != nullptr) BuildMappingTable(*r);
}

// A_ab is the product of first-order all-passes at fa and fb folded into one pair (det[0..1]); A_a
// and A_b are second-order sections at fa and fb with Q 1.
void CDynamicsFilter::DesignBandDetector(DynamicsFilterCoefs& r, float fa, float fb) {
  float da = My_Ord1_AP(fa);
  float db = My_Ord1_AP(fb);
  MyDoubleOrd1_AP(&da, &db);
  r.mDetCoefs[0] = da;
  r.mDetCoefs[1] = db;
  My_Ord2_AP(&r.mDetCoefs[2], &r.mDetCoefs[3], fa, kSplitQ);
  My_Ord2_AP(&r.mDetCoefs[4], &r.mDetCoefs[5], fb, kSplitQ);
}

void CDynamicsFilter::UpdateFixed(DynamicsFilterCoefs& r) {
  const float f = mFrequency;
  const float half = mFs / 2.0f;
  // High bands get no narrower than Q 0.55; mQ itself keeps what was set.
  const float qe = f > 4000.0f ? std::max(0.55f, mQ) : mQ;
  // The three sections lie 4.5 / Qe semitones apart.
  const float spacing = std::exp2(4.5f / (12.0f * qe));
  // Ends as the highest section frequency, which sets the detector width below.
  float topSection = f;
  if (r.mType == 0) {
    // Sections at f / spacing, f and f · spacing: with qe 1 the spacing is 2^0.375 ≈ 1.297, so f =
    // 1000 gives about 771, 1000 and 1297 Hz. Each section's Q grows with (fi / (fs/2))², e.g.
    // 1297 Hz at 48 kHz gets qe · 1.003.
    float link = f / spacing;
    for (int i = 0; i < 3; ++i) {
      if (i > 0) link = link * spacing;
      const float fi = Limit(link, 20.0f, 20000.0f);
      const float x = fi / half;
      My_Ord2_AP_fixQ(&r.mApCoefs[2 * i], &r.mApCoefs[2 * i + 1], fi, qe * (1.0f + x * x));
      topSection = fi;
    }
  } else {
    // Shelf types use a first-order all-pass at f (ap[2]) and a second-order pair at f with Q
    // 0.707 (ap[0..1]); ap[3] is set to 0.
    r.mApCoefs[2] = My_Ord1_AP(f);
    r.mApCoefs[3] = 0.0f;
    My_Ord2_AP(&r.mApCoefs[0], &r.mApCoefs[1], f, kShelfQ);
  }
  r.mShelfSign = r.mType == 2 ? -1.0f : 1.0f;
  const float fd = f * r.mRateFactor;
  if (r.mType == 0) {
    const float x = topSection / half;
    const float qh = qe * (1.0f + x * x);
    // 1.5 times the upper-edge ratio of a band-pass of quality qh.
    const float m = 0.75f * (1.0f / qh + std::sqrt(1.0f / (qh * qh) + 4.0f));
    // Example: qh 1 gives m = 0.75 (1 + √5) ≈ 2.43, so fd = 1000 Hz puts the detector edges at
    // about 412 and 2427 Hz before clamping to 20 .. 20000.
    DesignBandDetector(r, std::max(20.0f, fd / m), std::min(20000.0f, fd * m));
  } else {
    // The shelf detector uses only det[0..2]; the rest are zeroed.
    My_Ord2_AP(&r.mDetCoefs[0], &r.mDetCoefs[1], fd, kShelfQ);
    r.mDetCoefs[2] = My_Ord1_AP(fd);
    r.mDetCoefs[3] = 0.0f;
    r.mDetCoefs[4] = 0.0f;
    r.mDetCoefs[5] = 0.0f;
  }
  // The table comes after the sections because BuildMappingTable evaluates them; for shelves L_i
  // reduces to ln(G_i + 1e-5), apart from the 0 dB entry.
  BuildMappingTable(r);
}

void CDynamicsFilter::UpdateStaggered(DynamicsFilterCoefs& r, float stageRatio) {
  const float f = mFrequency;
  const float half = mFs / 2.0f;
  const float qe = f > 4000.0f ? std::max(0.55f, mQ) : mQ;
  // Sections at f / stageRatio, f and f · stageRatio. Example qe 2, fi 12 kHz at 48 kHz: x = 0.5,
  // x³ = 0.125, qi = 2 · 0.625 / 0.9375 ≈ 1.33.
  float link = f / stageRatio;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) link = link * stageRatio;
    const float fi = Limit(link, 20.0f, 20000.0f);
    const float x = fi / half;
    const float x3 = x * x * x;
    // Sections get wider towards high frequencies, down to 0.375 Qe at fs / 2.
    const float qi = std::max(0.55f, qe * (0.5f + x3) / (0.5f + 3.5f * x3));
    My_Ord2_AP(&r.mApCoefs[2 * i], &r.mApCoefs[2 * i + 1], fi, qi);
  }
  // qe 7.2 gives m = 2, a detector from f/2 to 2f; this path uses f, not the light-mode fd.
  const float m = std::sqrt(0.55556f * qe);
  DesignBandDetector(r, std::max(20.0f, f / m), std::min(20000.0f, f * m));
}

// The 0 dB entry is set exactly to gain 1 and L 0 without evaluation; every other entry takes L
// from the sections already in r at mFrequency, e.g. -6 dB gives G ≈ 0.501. A rise under 1e-5
// counts as flat and gets inverse slope 0; only slopes 0..8 are written.
void CDynamicsFilter::BuildMappingTable(DynamicsFilterCoefs& r) const {
  for (int i = 0; i < kMapSize; ++i) {
    const float dB = GainMapTableOutDB[i];
    if (dB == 0.0f) {
      r.mMapGain[i] = 1.0f;
      r.mMapLogMag[i] = 0.0f;
    } else {
      const float g = std::pow(10.0f, dB / 20.0f);
      r.mMapGain[i] = g;
      r.mMapLogMag[i] = static_cast<float>(
          std::log(GetGainAtFc(r, static_cast<double>(g), static_cast<double>(mFrequency)) + 1e-5));
    }
    if (i >= 1) {
      const float delta = r.mMapLogMag[i] - r.mMapLogMag[i - 1];
      r.mMapInvSlope[i - 1] = delta > 1e-5f ? 1.0f / delta : 0.0f;
    }
  }
}

// ---- queries ----------------------------------------------------------------------------

double CDynamicsFilter::GetGainAtFc(const DynamicsFilterCoefs& r, double g, double freq) const {
  // Shelf records map one to one. For the band type each section contributes |(1 + A)/2 + g (1 −
  // A)/2|; g = 1 makes each factor exactly 1 at every w.
  if (r.mType != 0) return g;
  // Frequencies above fs/2 are evaluated at fs/2.
  const double w = kTwoPi * std::min(0.5, freq / static_cast<double>(mFs));
  double product = 1.0;
  for (int k = 0; k < 3; ++k) {
    const std::complex<double> a = AllPass2(static_cast<double>(r.mApCoefs[2 * k]),
                                            static_cast<double>(r.mApCoefs[2 * k + 1]), w);
    product *= std::abs(0.5 * (1.0 + a) + 0.5 * g * (1.0 - a));
  }
  return product;
}

double CDynamicsFilter::GetGainAtFc(double g, double freq) const {
  const auto* r = PrepareCoefs<DynamicsFilterCoefs>();
  // Without a prepare record the gain passes through.
  return r != nullptr ? GetGainAtFc(*r, g, freq) : g;
}

double CDynamicsFilter::GetAllPassStructureResponseMagnitude(double w, double g, int k) const {
  const auto* r = PrepareCoefs<DynamicsFilterCoefs>();
  // Without a record, or with k outside 0..2, the result is 1.
  if (r == nullptr || k < 0 || k > 2) return 1.0;
  const std::complex<double> a =
      AllPass2(static_cast<double>(r->mApCoefs[2 * k]), static_cast<double>(r->mApCoefs[2 * k + 1]), w);
  return std::abs(0.5 * (1.0 + a) + 0.5 * g * (1.0 - a));
}

double CDynamicsFilter::GetBandPassStructureResponseMagnitude(double w) const {
  const auto* r = PrepareCoefs<DynamicsFilterCoefs>();
  if (r == nullptr) return 0.0;
  const auto* d = r->mDetCoefs;
  std::complex<double> h;
  if (r->mType == 0) {
    const auto ab = AllPass2(static_cast<double>(d[0]), static_cast<double>(d[1]), w);
    const auto a = AllPass2(static_cast<double>(d[2]), static_cast<double>(d[3]), w);
    const auto b = AllPass2(static_cast<double>(d[4]), static_cast<double>(d[5]), w);
    h = 0.5 * (a * b - ab);
  } else {
    // The half of the complementary split the shelf's detector runs.
    const auto a2 = AllPass2(static_cast<double>(d[0]), static_cast<double>(d[1]), w);
    const auto a1 = AllPass1(static_cast<double>(d[2]), w);
    h = 0.5 * (a2 + static_cast<double>(r->mShelfSign) * a1);
  }
  // 10 log10 |h|² equals 20 log10 |h|, the detector magnitude in dB.
  return 10.0 * std::log10(std::norm(h));
}

double CDynamicsFilter::GetShelfStructureResponseMagnitude(double w, double g) const {
  // Reads the shelf layout (ap[0..1], ap[2]) whatever the stored type.
  const auto* r = PrepareCoefs<DynamicsFilterCoefs>();
  if (r == nullptr) return 1.0;
  const auto a2 = AllPass2(static_cast<double>(r->mApCoefs[0]), static_cast<double>(r->mApCoefs[1]), w);
  const auto a1 = AllPass1(static_cast<double>(r->mApCoefs[2]), w);
  const double s = static_cast<double>(r->mShelfSign);
  // The structure the owners run: g times one half of the split plus the other half.
  return std::abs(0.5 * (g * (a1 + s * a2) + (a1 - s * a2)));
}

// ---- design helpers -------------------------------------------------------------------

float CDynamicsFilter::My_Ord1_AP(float freq) const {
  // d = (sin w − 1) / cos w equals −tan(π/4 − w/2); at freq = fs/8, w = π/4 and d ≈ −0.414.
  // Frequencies above fs/2 are capped, and a cos of exactly 0 returns 0.
  const float x = std::min(0.5f, freq / mFs);
  const float w = 6.2831855f * x;
  const float c = std::cos(w);
  if (c == 0.0f) return 0.0f;
  return static_cast<float>((std::sin(static_cast<double>(w)) - 1.0) / static_cast<double>(c));
}

// (da + z^-1)(db + z^-1) expands to da·db + (da + db) z^-1 + z^-2, and the denominator expands the
// same way, so a2 = da·db and a1 = da + db.
void CDynamicsFilter::MyDoubleOrd1_AP(float* a, float* b) {
  const float da = *a;
  const float db = *b;
  *a = da * db;
  *b = da + db;
}

// A bandwidth of w / q radians: t = tan(w / 2q) sets a2, and a1 = −cos w (1 + a2) centres the
// section at w. Example 1000 Hz at 48 kHz, q 1: w ≈ 0.131, t ≈ 0.0655, a2 ≈ 0.877, a1 ≈ −1.861.
void CDynamicsFilter::My_Ord2_AP_fixQ(float* a2, float* a1, float freq, float q) const {
  const float x = std::min(0.5f, freq / mFs);
  const float w = 6.2831855f * x;
  const double t = std::tan(static_cast<double>(w / (q + q)));
  const float num = static_cast<float>(1.0 - t);
  const float den = static_cast<float>(1.0 + t);
  const float p2 = num / den;
  *a2 = p2;
  *a1 = -static_cast<float>(std::cos(static_cast<double>(w))) * (1.0f + p2);
}

void CDynamicsFilter::My_Ord2_AP(float* a2, float* a1, float freq, float q) const {
  const double x = std::min(0.49999999, static_cast<double>(freq / mFs));
  const double w = 6.2831854820251465 * x;
  const double s = std::sin(w);
  const double c = std::cos(w);
  // The cap keeps w just under π; c or q of 0 gives the pair (0, 0), that is A2 = z^-2.
  if (c == 0.0 || q == 0.0f) {
    *a2 = 0.0f;
    *a1 = 0.0f;
    return;
  }
  // u is the first-order coefficient at w, moved inside the unit circle when |u| exceeds 1.
  double u = (s - 1.0) / c;
  if (std::fabs(u) > 1.0) u = (-1.0 - s) / c;
  // The half-band all-pass (k + z^-2) / (1 + k z^-2), moved to w; atan 0.5 sets
  // its pole radius for q = 1.
  const double t = std::tan(0.46364760900080615 / static_cast<double>(q));
  const double k = (1.0 - t) / (1.0 + t);
  // Example q 1 at fs/8: k = 1/3, u ≈ −0.414, n ≈ 0.946, a2 ≈ 0.478, a1 ≈ −1.044.
  const double n = 1.0 / (1.0 + k * u * u);
  *a2 = static_cast<float>((k + u * u) * n);
  *a1 = static_cast<float>(2.0 * u * (1.0 + k) * n);
}
