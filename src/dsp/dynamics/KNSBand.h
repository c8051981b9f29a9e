// cKNSBand: one band slot of the adaptive noise suppressor cKNS.
//
// The band is a time-domain dynamic equaliser: its filter (CDynamicsFilter)
// picks the band out of a side chain, the estimator tracks that band's noise
// floor N and long-term peak level L, derives an adaptive threshold, and turns
// the instantaneous band level into a gain G with a fourth-power expander law
// and an adaptive floor M; three all-pass equaliser sections apply G around the
// band frequency. The suppressor's lane pipelines copy this band's records into
// their vector block and run the same arithmetic (KNSKernels.h) per lane; its
// cascade path runs the kernels below.
//
// Time constants: eps(t) = 0.367879441 ^ (1 / (0.001 t fs / D)), the per-sample
// pole of a t ms smoother at the estimator rate fs / D (D = 2 when the light
// path estimates on every second frame). A factor that lets a level rise is
// written 2 - eps(t).
//
// Thread contract
//   Audio thread: the kernels (processBandMono, processBandStereo,
//     processBandStereo_LIGHT, the pass-through kernel, KernelFor / Process),
//     EstimateBandNR*, EstimateBandResEC; they read the current records and own
//     the estimator states and the filter states.
//   Control thread (the owner's, one at a time): every setter; they write the
//     prepare records (this band's and its filter's) and plain fields, and leave
//     the hand-over to the owner, whose double-buffer child the band is.
//     SetNumChannels switches the kernel at once (an atomic index).
//   Set-up only (no block running): Init, InitStates.
#pragma once

#include <atomic>
#include <cstdint>

#include "DynamicsFilter.h"
#include "QuorBaseClass.h"

// The band's coefficient record; setters write the prepare block, kernels read
// the current one.
struct KnsBandCoefs {
  float mLevelFloor;             // added to the rectified detector output
  float mVadRatio;               // owner's voice detector: 0.026607247 in the speech range, else 0
  float mNoiseRise;              // N factor while E > N
  float mNoiseFall;              // N factor while E <= N
  float mPeakRise;               // L factor while E > L; 2 - mPeakRise is the envelope release
  float mPeakFall;               // L factor while E <= L
  float mThrOffsetGain;          // threshold offset above the noise floor
  float mGateLevel;              // below it N and L hold and M only rises
  float mThrFloor;               // added to the adaptive threshold
  float mExpanderGain;           // deepest floor of the band with the highest relative noise
  float mGainRise;               // G smoothing while the target is above G
  float mGainFall;               // G smoothing otherwise
  float mResidualAtk;            // residual-echo envelope attack
  float mResidualRls;            // residual-echo envelope release
  float mResidualGain;           // residual-echo offset gain
  float mThrCeiling;             // noise-relative ceiling of the threshold at a low level ratio
  float mAdaptThrPosition;       // 0..1: weight of the peak level in the threshold
  float mMinAdaptReductionGain;  // shallowest floor any band gets
  float mFloorRise;              // M smoothing while its target is above M
  float mFloorFall;              // M smoothing otherwise
};
static_assert(sizeof(KnsBandCoefs) == 20 * sizeof(float));

class cKNSBand : public CQuorBaseClass {
 public:
  // (audioIn, audioOut, sideChain, sideChainRight, refNoise, thrFactor, levelRatio, invLevelRatio)
  using Kernel = void (cKNSBand::*)(float*, float*, float*, float*, float, float, float, float);

  static constexpr float kInitialLevel = 3.1622776e-06f;  // -110 dB
  static constexpr float kVadRatioSpeech = 0.026607247f;  // -31.5 dB

  cKNSBand();
  ~cKNSBand() override;

  void Init(float fs, int numChannels, mInitType initType);
  void InitCoefs();
  void InitStates();
  void InitParams() {}

  void SetByPassValue(int v);
  int GetByPassValue() const { return static_cast<int>(ByPass()); }
  // The bypass value this band's prepare block holds (what the next hand-over
  // makes current).
  int PrepareByPassValue() const { return m_ByPass.value[PrepareIndex()]; }
  void SetAttenMeter(float g) { mAttenMeter = g; }

  // Staggered design: equaliser sections at fc / stageRatio, fc, fc * stageRatio.
  void SetBand(float fc, float q, int type, float stageRatio);
  void SetSmoothing(float s);
  void SetAdaptThrPosition(float p);
  void SetOffsetThrAboveNoise(float dB);
  // 1 or 2; anything else means 1. Recomputes every time-based coefficient,
  // replacing frequency-scaled ones by the defaults.
  void SetDecimation(int d);
  void SetMinAdaptReduction(float dB);
  void SetResidualOffset(float dB);
  void SetExpander();
  void SetResidualEC();
  void SetAdaptiveThr();
  void SetNumChannels(int n);
  static float ScaleMaxAtten(float dB);

  // eps(t) for this band's rate (see the header comment). A time that is not
  // positive gives 0, an instant smoother.
  float TimeCoef(float ms) const;

  // ---- audio thread ------------------------------------------------------------
  void EstimateBandNR(float& x, float refNoise, float thrFactor, float levelRatio, float invLevelRatio);
  void EstimateBandNR_LIGHT(float x, float refNoise);
  float EstimateBandResEC(float& x, float& env);

  using CQuorBaseClass::processByPass;
  void processByPass(float* audioIn, float* audioOut, float* sideChain, float* sideChainRight, float refNoise,
                     float thrFactor, float levelRatio, float invLevelRatio);
  void processBandMono(float* audioIn, float* audioOut, float* sideChain, float* sideChainRight, float refNoise,
                       float thrFactor, float levelRatio, float invLevelRatio);
  void processBandStereo(float* audioIn, float* audioOut, float* sideChain, float* sideChainRight, float refNoise,
                         float thrFactor, float levelRatio, float invLevelRatio);
  void processBandStereo_LIGHT(float* audioIn, float* audioOut, float* sideChain, float refNoise, int update);

  // Kernel-table entry for a processing mode: 0 pass-through, 1 the mono or
  // stereo kernel (by the channel count); other modes pass through.
  Kernel KernelFor(uint32_t mode) const;
  // Runs the entry of the current processing mode.
  void Process(float* audioIn, float* audioOut, float* sideChain, float* sideChainRight, float refNoise,
               float thrFactor, float levelRatio, float invLevelRatio) {
    (this->*KernelFor(CurrentMode()))(audioIn, audioOut, sideChain, sideChainRight, refNoise, thrFactor,
                                      levelRatio, invLevelRatio);
  }

  // ---- state and settings the owner reads ---------------------------------------
  float Envelope() const { return mEnvelope; }
  float NoiseFloor() const { return mNoiseFloor; }
  float Gain() const { return mGain; }
  float AdaptFloor() const { return mAdaptFloor; }
  float PeakLevel() const { return mPeakLevel; }
  int Decimation() const { return mDecimation; }
  float Smoothing() const { return mSmoothing; }
  int NumChannels() const { return mNumChannels.load(std::memory_order_relaxed); }
  CDynamicsFilter& Filter() { return mDynFilter; }
  const CDynamicsFilter& Filter() const { return mDynFilter; }

  float mFs = 48000.0f;
  float mAttenMeter = 1.0f;  // gain of the last processed frame
  int mSolo = 0;             // mirrored by the owner; processing does not read it

 protected:
  std::atomic<int> mNumChannels{1};
  CDynamicsFilter mDynFilter;
  float mEnvelope = kInitialLevel;    // E
  float mNoiseFloor = kInitialLevel;  // N
  float mGain = 1.0f;                 // G
  float mAdaptFloor = 1.0f;           // M
  float mPeakLevel = kInitialLevel;   // L

 public:
  float mResidualOffsetDb = -3.0f;
  float mResidualAtkMs = 4.0f;
  float mResidualRlsMs = 40.0f;
  float mExpanderDb = -24.0f;  // before ScaleMaxAtten
  float mOffsetThrAboveNoiseDb = 6.0f;

 protected:
  int mDecimation = 1;
  float mDecimationRecip = 1.0f;
  float mSmoothing = 50.0f;

 private:
  KnsBandCoefs* Prepare() const { return PrepareCoefs<KnsBandCoefs>(); }
  void WriteThrOffsetGain(KnsBandCoefs& c) const;
  void WriteTrackerCoefs(KnsBandCoefs& c) const;
  void WriteResidualCoefs(KnsBandCoefs& c) const;
  void WriteExpanderCoefs(KnsBandCoefs& c) const;
  // Detector output for the detector input u (the filter's current record).
  float Detect(const DynamicsFilterCoefs& f, float u);
  // Gain structure on one channel with the gain g.
  float Equalise(const DynamicsFilterCoefs& f, float x, float g, int ch);
  void ProcessFrame(float* audioIn, float* audioOut, float u, int channels, float refNoise, float thrFactor,
                    float levelRatio, float invLevelRatio);
};
