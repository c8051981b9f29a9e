// CQuorExciter: harmonic exciter for a stereo stream.
//
// The input is split into five bands by a complementary IIR crossover; each of
// the four upper bands is level-normalised, shaped by a smoothed soft-clip gain,
// raised to an integer power (odd powers keep the sign, even powers fold it) and
// scaled back to its level. The sum of those harmonics is band-limited by a
// third-order high-pass and a Butterworth low-pass, then mixed with the
// untouched input, each side with its own gain. The tuning lives in the
// built-in preset table: eight presets for the full-rate kernel and eight light twins for the
// cheaper light kernel (mono harmonics, single-precision crossover).
//
// Kernels (index = processing mode of the coefficient block):
//   0 process            full rate, both channels through CDVec2 lanes
//   1 processByPass      copies the block
//   2 processLightEntry  light processing (block path on multiples of 16 frames,
//                        per-frame path otherwise; see processLightEntry)
// Every kernel takes (in, out, n) with n the number of floats of an interleaved
// stereo block; in and out may be the same buffer.
//
// Thread contract
//   Audio thread: the kernels (process, processByPass(in, out, n), processLightEntry,
//     processLightBuffer, processLight, process4BandsParallel, ProcessBlock). They
//     read only the current coefficient block and the processing states, which
//     belong to the audio thread alone.
//   Control thread (one at a time, the owner's parameter thread): SetDryGain,
//     SetWetGain, SetPresetIndex, SetLightMode, SetByPassValue, SetExciterCoefs.
//     They write the prepare block and the plain members (record index, light
//     flag, gains); the owner then hands the block over with SwitchCoefs.
//   Set-up (no block running): Init.
#pragma once

#include <array>
#include <cstdint>

#include "DVec2.h"
#include "FiltersSt.h"
#include "QuorBaseClass.h"

inline constexpr int kExciterPresetRecords = 16;
inline constexpr int kExciterPresetFields = 120;
using ExciterPresetTable = std::array<std::array<double, kExciterPresetFields>, kExciterPresetRecords>;

// Records 0..7: the full-rate presets; record 8 + p: the light twin of preset p.
extern const ExciterPresetTable QuorExciterInternalPresets;

class CQuorExciter : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 3;
  static constexpr int kNumBands = 5;
  static constexpr int kNumSections = 16;
  // Frames per chunk of the light block path.
  static constexpr int kLightChunkFrames = 16;
  // Dry and wet gains at or below this are silence; above kMaxGainDb they are capped.
  static constexpr float kMuteGainDb = -60.0f;
  static constexpr float kMaxGainDb = 60.0f;
  // Largest magnitude of the wet signal of the full-rate kernel.
  static constexpr float kWetClamp = 4.0f;
  // States of one crossover network (per lane): see ExciterCrossover.h.
  static constexpr int kCrossoverStates = 50;

  // One designed section: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, then the
  // design bookkeeping, among it the angular frequency w = 2 pi f / fs.
  using BIQUAD = ExciterBIQUAD;

  // One section as the kernels read it.
  struct cSingleBiquadCoefs {
    float b2;
    float b1;
    float b0;
    float a2;
    float a1;
  };
  static_assert(sizeof(cSingleBiquadCoefs) == 5 * sizeof(float));

  // Level normaliser of one band: threshold g and range h (linear).
  struct NormCoefs {
    float atk;          // envelope attack coefficient a
    float oneMinusAtk;  // 1 - a
    float rel;          // envelope release coefficient r
    float oneMinusRel;  // 1 - r
    float invGH;        // 1 / (g h)
    float invH;         // 1 / h
    float g;
  };
  static_assert(sizeof(NormCoefs) == 7 * sizeof(float));

  // The coefficient block: a flat record of 4-byte words.
  struct Coefs {
    cSingleBiquadCoefs xover[kNumSections];
    float bandGain[kNumBands];
    NormCoefs norm[kNumBands];
    float gainRise;
    float gainFall;
    float clipT;
    float clipE;
    int32_t clipN;
    float clipL;
    int32_t polyOrder[kNumBands];
    float harmGain[kNumBands];
    float ditherLevel;  // D1
    float ditherDepth;  // D2
    // 0.5, b/2, a/2, a, b, -1, q, q: (AP2 - AP1) / 2
    float hp[8];
    // -a q, -(a + b q), -(q + b), -1, q + b, a + b q, a q: -AP1 AP2
    float hpComp[7];
    cSingleBiquadCoefs lp;
    cSingleBiquadCoefs lpComp;
    float wetOut;
    float dryOut;
    int32_t phaseMatched;
    cSingleBiquadCoefs directAp[4];
  };
  static_assert(sizeof(Coefs) % sizeof(float) == 0);

  using Kernel = void (CQuorExciter::*)(float* in, float* out, int n);

  CQuorExciter();
  ~CQuorExciter() override;

  // Designs the current record for fs and clears every processing state.
  void Init(float fs, mInitType type);

  void SetDryGain(float dB);
  void SetWetGain(float dB);
  // Preset 0..7; other values fold into range.
  void SetPresetIndex(int preset);
  void SetLightMode(bool light);
  // 1 bypasses; any other value activates (and selects the light or full kernel).
  void SetByPassValue(int value);
  // Designs the whole prepare block from the selected record and the sample rate.
  void SetExciterCoefs();

  // ---- kernels ------------------------------------------------------------------
  void process(float* in, float* out, int n);
  using CQuorBaseClass::processByPass;
  void processByPass(float* in, float* out, int n);
  // Block path when n is a multiple of 32 and no odd block was seen yet, else the
  // per-frame path, which then stays chosen for the life of the object.
  void processLightEntry(float* in, float* out, int n);
  void processLightBuffer(float* in, float* out, int n);
  void processLight(float* in, float* out, int n);
  // Harmonics of 16 frames of five band values each (the four upper bands in parallel).
  void process4BandsParallel(float (*bands)[kNumBands], float* wet);
  // Runs the kernel of the current block's processing mode.
  void ProcessBlock(float* in, float* out, int n);
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? m_Kernels[mode] : nullptr; }

  // One frame through the five-band network; coefs are the 80 section words of
  // Coefs::xover (widened to both lanes for the CDVec2 form), states hold
  // kCrossoverStates values, zero at the start.
  static void crossover_func_5(CDVec2 x, CDVec2* b0, CDVec2* b1, CDVec2* b2, CDVec2* b3, CDVec2* b4, CDVec2* coefs,
                               CDVec2* states);
  static void crossover_func_5(float x, float* b0, float* b1, float* b2, float* b3, float* b4, float* coefs,
                               float* states);
  // n steps of a direct-form-I cascade: coefficients point at {a2, a1} of the first
  // section followed by {b2, b1, b0} of the next; junctions hold three outputs per
  // section ({y[n-3], y[n-2], y[n-1]} in, {y[n-2], y[n-1], y[n]} out); acc holds
  // the first section's feed-forward sum in and the next one's out.
  static void BQLoop(int n, CDVec2* acc, CDVec2* coefficients, CDVec2* junctions);

  // ---- observation -----------------------------------------------------------------
  int RecordIndex() const { return m_lRecordIndex; }
  bool LightMode() const { return m_bLight; }
  int LightLatch() const { return m_iLightLatch; }
  float DryGain() const { return m_fDryGain; }
  float WetGain() const { return m_fWetGain; }

 protected:
  // ---- design routines (all arithmetic in double precision) -------------------------
  // Low-pass with its -3 dB point at f (capped at 0.49999999 fs) and quality q.
  void ComputeSplitFilter(double f, double q, BIQUAD* lp) const;
  // w = f / fs: coefficient of the first-order all-pass (q + z^-1) / (1 + q z^-1).
  static double ord1ap(double w);
  // w = f / fs, bandwidth ratio r: denominator (1, a1, a2) of the second-order
  // all-pass centred at f.
  static void ord2ap(double w, double r, double* a0, double* a1, double* a2);
  // out[0]: denominator (1, b, a) of the second-order all-pass, out[1]:
  // denominator (1, q) of the first-order one; every other coefficient 0.
  void High_Pass_Design(double f, double r, BIQUAD* out) const;

  // Section writers: (b2, b1, b0, a2, a1) of s; the all-pass with the poles of s;
  // the pass-through section.
  static void WriteFirstBQ(const BIQUAD* s, cSingleBiquadCoefs* d);
  static void WriteLoopedBQ(const BIQUAD* s, cSingleBiquadCoefs* d);
  static void WriteFirstAllpass(const BIQUAD* s, cSingleBiquadCoefs* d);
  static void WriteLoopedAllpass(const BIQUAD* s, cSingleBiquadCoefs* d);
  static void WriteBypassFilter(const BIQUAD* s, cSingleBiquadCoefs* d);
  // The all-passes of the four corner low-passes s[0..3] into the prepare block.
  void WriteDirectAllpass(const BIQUAD* s);
  // Whether the poles of s, as the kernels store them (single precision), lie
  // strictly inside the unit circle.
  static bool PolesInside(const BIQUAD& s);

  // Steps of SetExciterCoefs, each filling its own fields of the prepare block.
  void SetClipper(Coefs& c, const double* rec) const;
  void SetIIRXOver(Coefs& c, const double* rec);
  void SetNormCoefs(Coefs& c, const double* rec) const;
  static void SetPolynomCoefs(Coefs& c, const double* rec);
  void Set_High_Pass(Coefs& c, const double* rec) const;
  static void SetHighPassThrough(Coefs& c);
  void Set_Low_Pass(Coefs& c, const double* rec) const;
  void SetSyntGain();
  static void SetDither(Coefs& c, const double* rec);
  void SetSmooth1ordCoefs(Coefs& c, const double* rec) const;
  static void Set_PhaseMatched(Coefs& c, const double* rec);
  static void SetOutGain(Coefs& c, const double* rec);

 private:
  // Wet high-pass stage: first-order lattice state, input and output history.
  struct HpState {
    double w1, x1, x2, y1, y2;
  };
  struct SectionState {
    double x1, x2, y1, y2;
  };
  struct CompState {
    double x1, x2, x3, y1, y2, y3;
  };
  struct FloatSectionState {
    float x1, x2, y1, y2;
  };
  struct FullRateStates {
    CDVec2 xover[kCrossoverStates];
    float env[4][2];
    float gain[4][2];
    HpState hp[2][2];        // [channel][stage]
    SectionState lp[2][2];   // [channel][stage]
    CompState dryComp[2];
    SectionState lpComp[2];
  };
  struct LightStates {
    float xover[kCrossoverStates];
    float env[4];
    float gain[4];
    HpState hp;
    SectionState lp;
    FloatSectionState ap[2][4];  // [channel][corner]
  };

  void ClearStates();
  // Harmonics of one frame of the light kernel (per-frame form).
  float LightHarmonics(const Coefs& c, const float* bands);
  // Wet filters and the direct all-passes of one light frame; writes out[0..1].
  void LightFinishFrame(const Coefs& c, const float* in, float* out, float wet);

  int32_t m_lRecordIndex = 0;
  float m_fFs = 44100.0f;
  float m_fDryGain = 1.0f;
  float m_fWetGain = 1.0f;
  bool m_bLight = false;
  int32_t m_iLightLatch = 0;

  FullRateStates m_Full{};
  LightStates m_Light{};
  int32_t m_iDitherSeed = 0;
  float m_fNoise[2] = {0.0f, 0.0f};

  Kernel m_Kernels[kNumKernels];
};
