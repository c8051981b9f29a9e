// CQuorHfSt: level-dependent treble lift for one stereo frame at a time.
//
// Each channel is split by a complementary first-order pair at the cutoff
// (high = (x - A x) / 2, low = (x + A x) / 2 with A the first-order all-pass), and
// the high band is multiplied by a gain that tends to 1 / (T + (1 - T) level),
// level being the larger high-band magnitude of the two channels. Quiet treble is
// lifted by up to 1 / T (the configured maximum boost); full-scale treble is left
// as it is. The gain falls within about 0.5 ms and recovers over about 10 ms; it
// is the limiter of the embedded CPolyCompSt, a child of this module's double
// buffer, so both coefficient blocks switch together.
//
// Kernels (index = processing mode): 0 process, 1 processByPass; both (in, out)
// on one interleaved stereo frame, in and out may be the same.
//
// Thread contract
//   Audio thread: process, processByPass, ProcessFrame (current blocks, the
//     all-pass states and the limiter's gain state).
//   Control thread (one at a time, the owner's parameter thread): SetThreshold,
//     SetFrequency, SetByPassValue, SetTcRelMs, GetTcRelMs, CutoffHz; they write
//     the prepare blocks and the owner hands over with SwitchCoefs.
//   Set-up (no block running): Init.
#pragma once

#include <cstdint>

#include "FiltersSt.h"
#include "PolyCompSt.h"
#include "QuorBaseClass.h"

class CQuorHfSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 2;
  using Kernel = void (CQuorHfSt::*)(float* in, float* out);

  // The coefficient block: the first-order all-pass coefficient.
  struct Coefs {
    float c;
  };

  CQuorHfSt();
  ~CQuorHfSt() override;

  // design: the chain's shared design object (kept; the all-pass coefficient is
  // designed at its rate). fs and thresholdDb go to the limiter.
  void Init(CFiltersSt* design, float freqHz, float fs, float thresholdDb, mInitType type);

  // flag != 0: maximum boost `threshold` dB (T = 10^(-threshold / 20));
  // flag == 0: T = threshold2 (linear).
  void SetThreshold(float threshold, unsigned char flag, float threshold2);
  // flag != 0: cutoff 10 * 1.0293022^freqIn + 3990 Hz; flag == 0: freq Hz.
  void SetFrequency(unsigned char freqIn, unsigned char flag, float freq);
  // 1 bypasses; any other value activates.
  void SetByPassValue(unsigned char value);
  // Recovery (gain rise) time of the limiter, ms.
  void SetTcRelMs(float ms);
  float GetTcRelMs() const;

  void process(float* in, float* out);
  void processByPass(float* in, float* out) override;
  // Runs the kernel of the current block's processing mode.
  void ProcessFrame(float* in, float* out);
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? m_Kernels[mode] : nullptr; }

  float CutoffHz() const { return m_fFrequency; }
  const CPolyCompSt& Limiter() const { return m_Limiter; }

 private:
  // The all-pass coefficient for f into the prepare block.
  void DesignCutoff(float freqHz);

  float m_fFrequency = 4500.0f;
  float m_fStateRight = 0.0f;
  float m_fStateLeft = 0.0f;
  CPolyCompSt m_Limiter;
  CFiltersSt* m_pDesign = nullptr;
  float m_fFs = 44100.0f;
  Kernel m_Kernels[kNumKernels];
};
