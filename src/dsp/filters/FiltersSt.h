// CFiltersSt: the filter-design service of the DSP library.
//
// SetApfsCoefs gives the all-pass coefficients from which crossovers and band
// splitters build complementary (sum/difference) splits: for a split frequency, the
// coefficient d of a first-order all-pass A1(z) = (d + z^-1) / (1 + d z^-1) and the
// pair (a1, a2) of a second-order all-pass
// A2(z) = (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2); pairs come a1 first.
// It answers from a 288-entry table on a 1/24-octave grid (mUseTable true, the
// default) or by direct computation.
//
// The class also carries the stateless design routines that several modules use
// (Butterworth sections, bilinear transforms, all-pass frequency mapping, decibel
// conversions); they are static and any thread may call them.
//
// Thread contract: Init and InitFiltersTable rewrite the table and rates and run
// only while the owner (re-)initialises. SetApfsCoefs only reads, so setters on
// any control threads may call it together. Nothing here runs on the audio thread.
#pragma once

#include <concepts>

#include "algsys_types.h"
#include "filter_records.h"

// A double-precision section record with the designed angular frequency `w`.
template <class R>
concept BiquadDesignRecord = requires(R r) {
  { r.b0 } -> std::convertible_to<double>;
  { r.b1 } -> std::convertible_to<double>;
  { r.b2 } -> std::convertible_to<double>;
  { r.a1 } -> std::convertible_to<double>;
  { r.a2 } -> std::convertible_to<double>;
  { r.w } -> std::convertible_to<double>;
};

// A record that starts with the five section coefficients.
template <class R>
concept BiquadCoefficientRecord = requires(R r) {
  { r.b0 } -> std::convertible_to<double>;
  { r.b1 } -> std::convertible_to<double>;
  { r.b2 } -> std::convertible_to<double>;
  { r.a1 } -> std::convertible_to<double>;
  { r.a2 } -> std::convertible_to<double>;
};

class CFiltersSt {
 public:
  static constexpr int kTableSize = 288;
  // The three roundings of 2 pi that the design routines' users were tuned with.
  static constexpr double kTwoPi9 = 6.283185307;              // surround upmixer, 3D widening, O2Butterworth
  static constexpr double kTwoPiDouble = 6.283185307179586;   // renderer
  static constexpr double kTwoPiFloat = 6.2831854820251465;   // exciter, leveller, float routines
  // Highest normalised design frequency: no pole reaches the unit circle.
  static constexpr double kMaxNormFreq = 0.49999999;
  // The largest float not above kMaxNormFreq (0.49999999 itself rounds to 0.5f).
  static constexpr float kMaxNormFreqF = 0.49999997f;
  // Lowest normalised frequency of direct-mode SetApfsCoefs (5 Hz at 44.1 kHz).
  static constexpr double kMinNormFreq = 0.00011337869;
  static constexpr float kMinNormFreqF = 0.00011337868636474013f;

  CFiltersSt();
  virtual ~CFiltersSt();
  CFiltersSt(const CFiltersSt&) = default;
  CFiltersSt& operator=(const CFiltersSt&) = default;

  // Stores the rate and rebuilds the table (initType does not matter).
  void Init(float fs, mInitType initType);
  void InitFiltersTable();

  // order 1: out = [d]; order 2: [a1, a2]; order 3: [d, a1, a2]. In direct mode a
  // factor above 1.0 selects the Q form of the pair; table mode ignores it.
  // Other orders write nothing.
  void SetApfsCoefs(float* out, float freq, int order, float factor) const;
  void SetApfsCoefs(double* out, float freq, int order, double factor) const;

  // x is a normalised frequency f / fs.
  static float Ord1ApCoef(float x);
  static double Ord1ApCoef(double x);
  static void Ord2ApCoefs(float x, float* out);
  static void Ord2ApCoefs(double x, double* out);
  static void Ord2ApCoefs(float x, float* out, float factor);
  static void Ord2ApCoefs(double x, double* out, double factor);

  // Re-maps a section {b0, b1, b2, a1, a2} designed at fsOld so that its response at
  // freq under fsOld lies at freq under fsNew. in and out may be the same array.
  static void ChangeBiquadFs(const double* in, float fsOld, float freq, double* out, float fsNew);
  // |1 - A1(e^jw)| / 2: the high-pass output of the first-order all-pass structure.
  static double GetAP1HPFStructureResponseMagnitude(double w, float d);
  // Second-order Butterworth low-pass (type 0) or high-pass at freq, capped at
  // 0.49999999 fs, 2 pi = kTwoPi9.
  static void O2Butterworth(int type, double freq, FiltersStDoubleBiQuadCoefs* out, int fs);
  // Bilinear transform without pre-warping of num/den (index 0 = s^2 term);
  // scales num[0], num[1], den[0], den[1] in place.
  static void Bilinear(double* num, double* den, double fs, FiltersStDoubleBiQuadCoefs* out);
  // order / 2 sections of a Butterworth low-pass (type 0) or high-pass; an odd
  // order loses its first-order part. The first section has the highest Q.
  static void Butterworth(int type, int order, double freq, FiltersStDoubleBiQuadCoefs* out, int fs);
  // Moves a half-band prototype (characteristic frequency fs/4) to freq, 2 pi = kTwoPi9.
  static void BiquadBilinear(const FiltersStDoubleBiQuadCoefs* in, FiltersStDoubleBiQuadCoefs* out, double freq,
                             int fs);

  // ---- routines shared with the modules that design their own sections ----
  // First-order coefficient with -90 degrees at w (stable root; 0 when cos w is 0).
  static double O1_Allp_90deg(double w);
  // 2 pi min(0.49999999, f / fs).
  static double Translate_Frequency(double f, int fs, double twoPi);
  // Replaces z^-1 by (z^-1 + alpha) / (1 + alpha z^-1) in the section.
  static FiltersStDoubleBiQuadCoefs AllpassSubstitute(const FiltersStDoubleBiQuadCoefs& s, double alpha);
  // The section designs behind the record templates; they return the angular
  // frequency they designed for.
  static double O2ButterworthSection(int type, double freq, int fs, double twoPi, FiltersStDoubleBiQuadCoefs* out);
  static double BiquadBilinearSection(const FiltersStDoubleBiQuadCoefs& in, double freq, int fs, double twoPi,
                                      FiltersStDoubleBiQuadCoefs* out);

  template <BiquadDesignRecord R>
  static void O2Butterworth(int type, double freq, R* out, int fs, double twoPi) {
    FiltersStDoubleBiQuadCoefs s{};
    out->w = O2ButterworthSection(type, freq, fs, twoPi, &s);
    Store(s, out);
  }
  template <BiquadDesignRecord R>
  static void BiquadBilinear(R in, R* out, double freq, int fs, double twoPi) {
    FiltersStDoubleBiQuadCoefs s{};
    out->w = BiquadBilinearSection(Load(in), freq, fs, twoPi, &s);
    Store(s, out);
  }
  // Product of two first-order sections (b0 + b1 z^-1) / (1 + a1 z^-1); other
  // fields of out stay as they are.
  template <BiquadCoefficientRecord R>
  static void DoubleOrd1(R p, R q, R* out) {
    out->b0 = p.b0 * q.b0;
    out->b1 = p.b0 * q.b1 + p.b1 * q.b0;
    out->b2 = p.b1 * q.b1;
    out->a1 = p.a1 + q.a1;
    out->a2 = p.a1 * q.a1;
  }
  // The y > 0 with y^2 - 1/y^2 = 1/r^2 - 2: pole frequency over -3 dB frequency of a
  // second-order low-pass of quality r.
  static double FindLowHighRatio(double r);
  // 20 log10 g; -144.0 below 6.31e-8.
  static double GainTodb(double g);

  float mApfTable[kTableSize][3];
  float mTableFs;
  float mFs;
  float mFsRatio;
  bool mUseTable;

 private:
  template <BiquadCoefficientRecord R>
  static FiltersStDoubleBiQuadCoefs Load(const R& r) {
    return {r.b0, r.b1, r.b2, r.a1, r.a2};
  }
  template <BiquadCoefficientRecord R>
  static void Store(const FiltersStDoubleBiQuadCoefs& s, R* r) {
    r->b0 = s.b0;
    r->b1 = s.b1;
    r->b2 = s.b2;
    r->a1 = s.a1;
    r->a2 = s.a2;
  }
  int TableEntry(float freq) const;
};

// Analog section (g2 (s/w0)^2 + g1 s/(w0 q) + g0) / ((s/w0)^2 + s/(w0 q) + 1) for
// CFiltersSt::Bilinear: num = {g2/w0^2, g1/(w0 q), g0}, den = {1/w0^2, 1/(w0 q), 1}.
void GetSFilter(double w0, double q, double g0, double g1, double g2, double* num, double* den);
// 10^(dB / 20)
double dbToGain(double dB);
