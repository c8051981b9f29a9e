// CPolyCompSt: the gain computer shared by the dynamics modules. It touches no
// audio: once per frame the owner passes a linear level to a kernel and scales
// its own samples by the returned gain. Kernels: 0 the
// compressor (soft or hard knee, gain smoothed in double precision), 1 bypass
// (always 1), 2 a limiter curve.
//
// Compressor: the envelope attacks 10 % slower and releases twice as fast as
// the gain; the static gain is (T / v)^r with v = min(1, env + T) (soft knee)
// or max(env, T) (hard knee), so 1 at or below the knee and T^r at full scale.
// The make-up gain is not applied here; the owner reads mMakeUpGain.
//
// Thread contract
//   Audio thread: processClasicCompressor, processLimiter, processBypass,
//     ProcessLevel (current record, mEnv, mGain, mGainResidual), GetEnvAtk/GetEnvRel.
//   Control thread (one at a time, the owner's): the setters and
//     OffsetFromRatio(); they write the prepare record and the plain fields, and
//     the owner hands over (the core is registered as the owner's child).
//     mHardKnee, the make-up gains and mDesiredThreshold act at once.
//   Set-up (no audio block running): Init.
#pragma once

#include <cstdint>

#include "QuorBaseClass.h"

struct PolyCompCoefs {
  float GainAtk;       // gain coefficient while the gain falls
  float GainRel;       // gain coefficient while the gain rises
  float Ratio;         // r, 0 .. 1; the static slope above the knee is 1 - r
  float Threshold;     // T, linear
  float KneeOffset;    // T with the soft knee, 0 with the hard knee
  float LimThreshold;  // L, linear
  float NormGain;      // T^r
  float EnvAtk;        // envelope attack pole
  float EnvRel;        // envelope release pole
};
static_assert(sizeof(PolyCompCoefs) == 9 * sizeof(float));

// 1 - e^(-1 / (0.005 t)) in single precision: with t the sample rate, the
// coefficient of a 5 ms smoother. A t that is not positive gives 1.
float ComputeTc(float t);
// 2^(-4 / r) in single precision.
float OffsetFromRatio(float r);

class CPolyCompSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 3;
  using Kernel = float (CPolyCompSt::*)(float level);

  CPolyCompSt();
  ~CPolyCompSt() override;

  // levelDb is accepted for the owners' sake and has no effect.
  void Init(float fs, float limThresholdDb, float levelDb, float intensity, mInitType initType);

  // Ratio 0.25 .. 0.5 and threshold 2^-16 .. 2^-8 from 0 .. 100 %.
  void SetIntensity(float intensity);
  // Stored only when 0 <= r <= 1.
  void SetRatio(float r);
  // A threshold that is zero, negative, subnormal or not finite is refused (the
  // static gain would be infinite); the previous one stays.
  void SetCompressorThreshold(float dB);
  void SetCompressorThresholdLin(float threshold);
  void SetCompressorDesiredThreshold(float dB);
  void SetMakeUpGain(float dB);
  void UpdateNormGain();
  // A limiter threshold that is not a positive normal float is refused.
  void SetLimThreshold(float value, unsigned char isDb);
  // Negative (or not-a-number) times are taken as 0: instant.
  void SetTcAttackMs(float ms);
  void SetTcRelMs(float ms);

  float GetEnvAtk() const;
  float GetEnvRel() const;
  // 1 - e^(-1 / (a b)) in double precision; 1 when a b is not positive.
  float ComputeTc(float a, float b) const;
  // 2^(-4 / r) with r the prepare record's ratio.
  float OffsetFromRatio() const;

  float processClasicCompressor(float level);
  float processLimiter(float level);
  float processBypass(float level);
  // The kernel-table entry of the current block's processing mode.
  float ProcessLevel(float level) {
    const uint32_t mode = CurrentMode();
    return (this->*mKernelTable[mode < kNumKernels ? mode : 1])(level);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? mKernelTable[mode] : nullptr; }

  float mGain = 1.0f;
  double mGainResidual = 0.0;
  // Free for the owning module; the core never reads them.
  float mOwnerValues[2] = {0.0f, 0.0f};
  double mReleaseMs = 10.0;
  double mAttackMs = 0.5;
  float mFs = 44100.0f;
  float mMakeUpGain = 1.0f;
  float mMakeUpGainReq = 1.0f;
  float mDesiredThreshold = 1.0f;
  float mEnv = 0.0f;

 protected:
  Kernel mKernelTable[kNumKernels];

 public:
  int mHardKnee = 0;

 private:
  // Knee, make-up copy and normalising gain after the threshold changed.
  void RefreshKnee(PolyCompCoefs& c);
  void RefreshNormGain(PolyCompCoefs& c);
  void ApplyIntensity(PolyCompCoefs& c, float intensity);
};
