// CLevelerSt / CLevelerSt4: the loudness leveller of the intelligent volume.
//
// Works out a gain for every sample: the detector may be loudness-weighted, a
// peak envelope follows it, and the gain pulls that envelope to the threshold T.
// It never touches audio; its owner calls a kernel once per frame with a
// detector value and multiplies by the gain that comes back.
//
// CLevelerSt's law: gain follows T / max(T, env) with separate rise and fall
//   smoothing.
// CLevelerSt4's law (the one the system runs): the gain is multiplied every
//   sample by a rational step r(x), x = env * gain / T, with r(1) = 1 (hold at
//   equilibrium), r -> c0 > 1 far below the threshold (rise) and r -> c2 < 1 far
//   above it (fall); the gain never leaves [T, 1].
//
// Weighting sets: set 1 is two squared first-order shelves (a cut below ~100 Hz
// and a gentle cut above ~6.5 kHz), set 2 the BS.1770 K-weighting, moved to the
// processing rate with a first-order all-pass substitution. Both are stored as
// halved coefficients.
//
// Thread contract
//   Audio thread: Process (the kernel of the current processing mode), process,
//     processByPass; they read the current record and own the envelope, gain and
//     filter states.
//   Control thread (the owner's, one at a time): every setter; they write the
//     prepare record and plain fields that only the control thread reads. The
//     owner registers the leveller as a double-buffer child and hands over.
//   Set-up (no audio block running): Init.
#pragma once

#include <cstdint>

#include "QuorBaseClass.h"

struct LevelerCoefs {
  // Per set, halved: stage A b2, b0, b1, a2, a1, then stage B in the same order.
  float Weight1[10];
  float Weight2[10];
  float Threshold;    // T, linear
  int32_t WeightType;  // 1 set 1, 2 set 2, otherwise unweighted
  float EnvAtk;
  float EnvRel;
  float GainAtk;
  float GainRel;
  float Poly[4];  // CLevelerSt4 step polynomial c0, c1, c2, c3 (c3 = 1/Q)
};
static_assert(sizeof(LevelerCoefs) == 120);

// One double-precision section {b0, b1, b2, a1, a2} with y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct LevelerSection {
  double b0, b1, b2, a1, a2;
};

// One-pole factor of a smoother with time constant ms at fs: e^(-1 / (ms fs / 1000)).
double LevelerMsToCoef(double ms, double fs);

// The leveller law of CLevelerSt::process on an explicit {envelope, gain} state,
// unweighted input.
float LevelerR(float x, float envAtk, float envRel, float threshold, float gainAtk, float gainRel, float* state);

class CLevelerSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 2;
  // Detector values beyond this (and NaN) are taken as this level, so one bad
  // sample cannot leave the envelope at infinity or NaN for good.
  static constexpr float kMaxDetectorLevel = 1.0e4f;
  using Kernel = float (CLevelerSt::*)(float a, float b);
  using CQuorBaseClass::processByPass;

  CLevelerSt();
  ~CLevelerSt() override;

  virtual void Init(float fs, mInitType initType);
  virtual void SetAtk(float ms);
  virtual float GetAtk() const { return m_fAtkMs; }
  virtual float GetAtkDefault() const { return 70.0f; }
  virtual void SetRel(float ms);
  virtual float GetRel() const { return m_fRelMs; }
  virtual float GetRelDefault() const { return 875.0f; }
  virtual float process(float a, float b);
  virtual float processByPass(float a, float b);

  // The kernel of the current processing mode.
  float Process(float a, float b) {
    const uint32_t mode = CurrentMode();
    return (this->*m_Kernels[mode < kNumKernels ? mode : 1])(a, b);
  }

  // A threshold that is not a positive, finite, normal float is refused.
  void SetLimThrsh(float dB);
  void SetLimThrshLin(float lin);
  void SetLimTarget(float dB);
  void SetMakeupGainDb(float dB);
  void SetWeightFilterON(int on);
  void SetWeightFilterType(int type);
  // 1 bypasses (kernel 1, fade out); any other value activates (kernel 0, fade in).
  void SetByPassValue(unsigned char value);

  float GetLimThrshDb() const { return m_fThresholdDb; }
  float GetlimTargetDb() const { return m_fTargetDb; }
  float GetMakeupGainDb() const { return m_fMakeupDb; }
  float GetlimTargetLin() const { return m_fTargetLin; }
  float GetMakeupGainLin() const { return m_fMakeupLin; }
  int GetWeightFilterON() const { return m_iWeightOn; }

  // Designs that nothing in the chain calls: stage A of set 1 at another corner,
  // and a one-pole step with separate rise and fall factors.
  void UpdateWieghtLowFc(double fc);
  static void Smooth(float x, float rise, float fall, float* state);

  // The weighting filter of set 1 or 2 on one sample (other types pass x).
  float TwoBiquadsNS(float x, const LevelerCoefs& c);

  // States (audio thread; public for the owner's meters and for tests).
  float m_fEnv = 0.0f;
  float m_fGain = 0.0f;

 protected:
  float MsToCoef(float ms) const;
  void DesignWeighting(LevelerCoefs& c) const;

  float m_fThresholdDb = -21.3f;
  // The make-up is not applied here: the intelligent volume adds it to the
  // upper part of its gain curve while the leveller runs. It starts at 0 dB,
  // the parameter's default and the lowest value the effect can set; a
  // negative start would lower every loud frame of the volume by as much.
  float m_fMakeupDb = 0.0f;
  float m_fMakeupLin = 1.0f;
  float m_fTargetDb = -20.0f;
  float m_fTargetLin = 0.1f;
  float m_fFs = 44100.0f;
  float m_fAtkMs = 0.0f;
  float m_fRelMs = 0.0f;
  int m_iWeightOn = 0;
  // {x[n-2], x[n-1], yA[n-2], yA[n-1], spare, yB[n-2], yB[n-1]} per set.
  float m_fFilterState[2][7] = {};
  Kernel m_Kernels[kNumKernels];
};

class CLevelerSt4 : public CLevelerSt {
 public:
  using CQuorBaseClass::processByPass;

  CLevelerSt4() = default;
  ~CLevelerSt4() override = default;

  void Init(float fs, mInitType initType) override;
  // Times are limited to 1 .. 10000 ms; NaN is refused.
  void SetAtk(float ms) override;
  float GetAtkDefault() const override { return 1000.0f; }
  void SetRel(float ms) override;
  float GetRelDefault() const override { return 1000.0f; }
  // 1/Q with Q limited to 0.01 .. 2; NaN is refused.
  void SetQ(float q);
  void SetStepPoly();
  float process(float a, float b) override;
  float processByPass(float a, float b) override;
};
