// CDynamicsFilter: the filter of one dynamic band, a band whose gain follows a
// level detector from frame to frame. For a band frequency, Q and band type it
// designs two structures into its double-buffered record:
//   - the detector, which picks the band out of the owner's side chain (a
//     band-pass for the band type, the low or high half of a third-order
//     complementary all-pass split for the shelves);
//   - the gain structure, which applies the owner's gain to the band (three
//     all-pass equaliser sections for the band type, an all-pass shelf else).
// Three equaliser sections together exceed each section's gain at the band
// frequency, so the record also carries a gain mapping table from which the
// owner interpolates the section gain that gives a wanted magnitude there
// (DynamicsFilterMapGain).
//
// The class runs no audio: the owners' kernels run both structures from the
// current record, keeping the filter state in mDetState and mGainState. The
// owner registers the filter as a double-buffer child so that its record
// switches together with the owner's.
//
// Structures, all-pass pairs stored (a2, a1):
//   A1(z) = (d + z^-1) / (1 + d z^-1),
//   A2(z) = (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2).
//   Detector, band:   1/2 (A_a A_b - A_ab) u    (pairs det[2..3], det[4..5], det[0..1])
//   Detector, shelf:  1/2 (A2 + s A1) u          (pair det[0..1], d = det[2], s = shelf sign)
//   Gain, band:       prod_k 1/2 ((1 + A_k) + g (1 - A_k)) v   (pairs ap[2k..2k+1])
//   Gain, shelf:      1/2 (g (A1 + s A2) + (A1 - s A2)) v      (pair ap[0..1], d = ap[2])
//
// Thread contract
//   Audio thread (the owner's kernels): read CurrentCoefs<DynamicsFilterCoefs>(),
//     read and write mDetState / mGainState.
//   Control thread (one at a time, the owner's): the setters, UpdateBandsCoefs,
//     UpdateGainMappingTable and the queries; they write the fields and the prepare
//     record only, and the owner hands over.
//   Set-up (no audio block running): Init, which also clears the states.
#pragma once

#include <cstdint>

#include "QuorBaseClass.h"

struct DynamicsFilterCoefs {
  int32_t mType;           // word 0: 0 band, 1 low shelf, 2 high shelf (above 2: as 1)
  float mDetCoefs[6];      // words 1-6
  float mApCoefs[6];       // words 7-12
  float mShelfSign;        // word 13: -1 for the high shelf, +1 otherwise
  float mMapLogMag[10];    // words 14-23: L_i = ln(magnitude at the band frequency + 1e-5)
  float mMapGain[10];      // words 24-33: G_i, linear section gain
  float mMapInvSlope[10];  // words 34-43: 1 / (L_(i+1) - L_i), 0 for a flat segment
  float mRateFactor;       // word 44: 2 in light mode, else 1
};
static_assert(sizeof(DynamicsFilterCoefs) == 45 * 4);

// The section gain g that gives the magnitude gainLinear at the band frequency
// of a band-type record (interpolated on the natural log of the magnitude; the
// end segments extrapolate). The shelves use gainLinear itself.
float DynamicsFilterMapGain(const DynamicsFilterCoefs& coefs, float gainLinear);

class CDynamicsFilter : public CQuorBaseClass {
 public:
  static constexpr int kMapSize = 10;
  // Section gains of the mapping table in dB; entry 7 is the 0 dB entry.
  static constexpr float GainMapTableOutDB[kMapSize] = {-56.5f, -45.0f, -35.0f, -25.0f, -18.0f,
                                                        -12.0f, -6.0f,  0.0f,   5.0f,   10.0f};

  CDynamicsFilter();
  ~CDynamicsFilter() override;

  void Init(float fs, mInitType initType);

  // Setters called before Init only store their fields (the record does not
  // exist yet). A negative band type is designed and stored as a low shelf,
  // like every type above 2.
  void SetBand(float freq, float q, int type, bool staggered, float stageRatio);
  void SetBandType(int type);
  void SetBandFrequency(float freq);  // limited to 30 .. 21000 Hz
  void SetBandQ(float q);             // limited to 0.35 .. 60
  void SetLightMode(int on);

  // Fixed mode (staggered false; the ratio is ignored) or the noise suppressor's
  // staggered mode, which leaves type, sign and table as they are.
  void UpdateBandsCoefs(bool staggered, float stageRatio);
  void UpdateGainMappingTable();

  // Queries on the prepare record.
  double GetGainAtFc(double g, double freq) const;
  double GetAllPassStructureResponseMagnitude(double w, double g, int k) const;
  // Detector response in dB.
  double GetBandPassStructureResponseMagnitude(double w) const;
  double GetShelfStructureResponseMagnitude(double w, double g) const;

  // Design helpers (they read mFs).
  float My_Ord1_AP(float freq) const;
  static void MyDoubleOrd1_AP(float* a, float* b);
  void My_Ord2_AP_fixQ(float* a2, float* a1, float freq, float q) const;
  void My_Ord2_AP(float* a2, float* a1, float freq, float q) const;

  float Fs() const { return mFs; }
  float Frequency() const { return mFrequency; }
  float Q() const { return mQ; }
  int LightMode() const { return mLightMode; }
  float RateFactor() const { return mRateFactor; }

 protected:
  float mFs = 44100.0f;
  float mFrequency = 1000.0f;
  float mQ = 1.0f;
  int mLightMode = 0;
  float mRateFactor = 1.0f;

 public:
  // Filter states of the owner's kernels (room for two channels); Init clears them.
  float mDetState[20] = {};
  float mGainState[24] = {};

 private:
  static int ValidType(int type) { return type < 0 ? 1 : type; }
  void UpdateFixed(DynamicsFilterCoefs& r);
  void UpdateStaggered(DynamicsFilterCoefs& r, float stageRatio);
  void DesignBandDetector(DynamicsFilterCoefs& r, float fa, float fb);
  void BuildMappingTable(DynamicsFilterCoefs& r) const;
  double GetGainAtFc(const DynamicsFilterCoefs& r, double g, double freq) const;
};
