// CMultiBand: a dynamic EQ / compressor with eight bands, on stereo frames. Each band (CDynamicBand) is an all-pass band or shelf filter whose gain
// follows its own compressor, driven by a band-limited detector. Each band sits
// in one of two passes: the effect chain runs pass 0 before its volume stage and
// pass 1 after it, and the thresholds of pass-1 bands follow the system volume.
//
// Three kernels, chosen from an estimated cost whenever the bypass of the whole
// module or of a band changes:
//   0 processMultiBandCascade: the bands one after another, no latency;
//   1 processMultiBandParallel: every band as one lane of 4-float vectors, the
//     chain of bands pipelined (band k works on what band k-1 produced one frame
//     earlier), so the output is 8 frames late; a four-lane form runs when bands
//     4..7 are all switched off;
//   2 processByPass.
// The parallel kernels read a packed copy of every band's coefficients
// (MultiBandSimdCoefs) that every band setter rebuilds in the prepare record.
//
// Each band's detector listens to the input of its pass, in both kernels. Solo
// bypasses every other band in both kernels. Reference modes are 0 or 1.
//
// Thread contract
//   Audio thread: the kernels (Process, processMultiBandCascade,
//     processMultiBandParallel, processMultiBandParallel_4Band, processByPass),
//     PreProcess, PostProcess; they read the current records and write the bands'
//     and the parallel kernels' state and the bands' attenuation meters.
//   Control thread (one at a time): every setter, SetLightMode, SetLightChainMode,
//     SelectMultiBandImplementation, UpdateSIMDCoefs. They write prepare records
//     and plain fields only; the caller hands over (SwitchCoefs), which moves the
//     records of the module, its bands and their members at once.
//   Set-up (no audio block running): Init, the two block copies.
#pragma once

#include <cstdint>

#include "DynamicBand.h"
#include "QuorBaseClass.h"

// Packed band coefficients for the parallel kernels: 63 rows of eight lanes,
// lane k = band k. Mask rows hold all-ones or zero 32-bit patterns. The owner
// places it on a 64-byte boundary.
struct MultiBandSimdCoefs {
  enum Row : int {
    kDetA2 = 0,          // detector section A (a2, a1)
    kDetA1 = 1,
    kDetFirst = 2,       // detector first-order coefficient (shelves)
    kDetB2 = 3,          // detector section B
    kDetB1 = 4,
    kDetC2 = 5,          // detector section C, run on B's output
    kDetC1 = 6,
    kDetWeightL = 7,     // detector weights by channel mode
    kDetWeightR = 8,
    kShelfSign = 9,
    kShelfMask = 10,     // all ones: shelf structure
    kEnvAtk = 11,
    kEnvRel = 12,
    kThreshold = 13,
    kKneeOffset = 14,
    kNegRatio = 15,
    kNormGain = 16,
    kGainAtk = 17,
    kGainRel = 18,
    kMapLog = 19,        // 10 rows: breakpoints L0..L9
    kMapGain = 29,       // 10 rows: values G0..G9
    kMapInvSlope = 39,   // 10 rows: reciprocal segment widths
    kCompOffMask = 49,   // all ones: compressor off
    kSoloMask = 50,
    kMakeup = 51,
    kApP2 = 52,          // band sections P, Q, R: a2 rows, then a1 rows
    kApQ2 = 53,
    kApR2 = 54,
    kApP1 = 55,
    kApQ1 = 56,
    kApR1 = 57,
    kApFirst = 58,       // first-order coefficient of the shelf structure
    kDryL = 59,          // output weights of the band's input and processed signal
    kWetL = 60,
    kDryR = 61,
    kWetR = 62,
    kRows = 63,
  };
  static constexpr int kLanes = 8;
  float row[kRows][kLanes];
};
static_assert(sizeof(MultiBandSimdCoefs) == 2016);

// State of the parallel kernels, rows of eight lanes (lane = band), per channel
// where it says [2]. A section keeps two past inputs and two past outputs; the
// third detector section takes the second's output history as its input history.
// The owner places it on a 64-byte boundary.
struct MultiBandSimdStates {
  float detIn[2][2][8];  // detector input u, [channel][n-1, n-2][lane]
  float detA[2][2][8];
  float detB[2][2][8];
  float detC[2][2][8];
  float detF[2][8];      // first-order output, n-1
  float apIn[2][2][8];   // band filter input x'
  float apP[2][2][8];
  float apS1[2][2][8];   // input of section Q
  float apQ[2][2][8];
  float apS2[2][2][8];   // input of section R
  float apR[2][2][8];
  float apF[2][8];
  float env[8];          // detector envelope
  float gain[8];         // compressor gain
  float gainResidual[8]; // rounding carried between gain steps
  float held[8];         // gain held for the frames the detector skips
};
static_assert(sizeof(MultiBandSimdStates) % 64 == 0);

class CMultiBand : public CQuorBaseClass {
 public:
  static constexpr int kNumBands = 8;
  static constexpr uint32_t kNumKernels = 3;
  static constexpr int kCoefBytes = 2168;
  static constexpr int kSimdStretchBytes = 2080;
  static constexpr int kSimdStateBlockBytes = 1824;
  // The parallel kernels return each frame this many calls of its pass later.
  static constexpr int kParallelLatency = 8;
  using Kernel = void (CMultiBand::*)(float* in, float* out, int pass);

  struct Coefs {
    int32_t mUpperGroupIdle;       // 1: bands 4..7 all switched off by the user
    int32_t mUserBypass[kNumBands];
    int32_t mRefMode[kNumBands];   // the pass a band runs in (0 or 1)
    MultiBandSimdCoefs* mSimd;     // this record's own packed area, inside mSimdStretch
    unsigned char mSimdStretch[kSimdStretchBytes];
    int32_t mLightFlag;            // effective light mode
  };
  static_assert(sizeof(Coefs) == kCoefBytes);

  CMultiBand();
  ~CMultiBand() override;

  void Init(float fs, int channels, mInitType initType);

  // Band setters: the band index comes last; an index outside 0..7 leaves every
  // band alone (the packed copy is still rebuilt).
  void SetBandCompressorRatio(double r, int b);
  void SetBandCompressorThreshold(double dB, int b);
  void SetBandCompressorAttack(double ms, int b);
  void SetBandCompressorRelease(double ms, int b);
  void SetBandCompressorMakeup(double dB, int b);
  void SetBandCompressorOnOff(int on, int b);
  void SetBandCompressorHardKnee(int on, int b);
  void SetBandType(int t, int b);
  void SetBandFrequency(double hz, int b);
  void SetBandQ(double q, int b);
  void SetBandChannelMode(int m, int b);
  void SetBandRefMode(int mode, int b);
  void SetBandByPassValue(int v, int b);
  void SetBandSolo(int on, int b);

  // 1 bypasses the module (processByPass, fade out); any other value runs it.
  void SetByPassValue(int v);
  void SetTotalSystemVolume(float dB);
  void SetLightChainMode(int m);
  void SetLightMode();
  void SelectMultiBandImplementation();
  void UpdateSIMDCoefs();

  void CopyCoefsFromPrepareToCurrentBuffer() override;
  void CopyCoefsFromCurrentToPrepareBuffer() override;

  // ---- kernels (one stereo frame; pass 0 before the volume stage, else pass 1)
  void processMultiBandCascade(float* in, float* out, int pass);
  void processMultiBandParallel(float* in, float* out, int pass);
  void processMultiBandParallel_4Band(float* in, float* out, int pass);
  void processByPass(float* in, float* out, int pass);
  using CQuorBaseClass::processByPass;
  // The kernel-table entry of the current block's processing mode.
  void Process(float* in, float* out, int pass) {
    const uint32_t mode = CurrentMode();
    (this->*mKernelTable[mode < kNumKernels ? mode : 2])(in, out, pass);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? mKernelTable[mode] : nullptr; }

  // ---- queries -----------------------------------------------------------------
  CDynamicBand& Band(int b) { return mBands[b]; }
  const CDynamicBand& Band(int b) const { return mBands[b]; }
  const MultiBandSimdCoefs* PrepareSimd() const;
  const MultiBandSimdCoefs* CurrentSimd() const;
  float TotalSystemVolumeDb() const { return mTotalSystemVolumeDb; }
  int EffectiveLightMode() const { return mLightModeEffective; }
  int RequestedLightMode() const { return mLightModeRequested; }
  int AnySolo() const { return mAnySolo; }
  int Solo(int b) const { return mSolo[b]; }
  float TimeScale() const { return mTimeScale; }
  float AttackMs(int b) const { return mAttackMs[b]; }
  float ReleaseMs(int b) const { return mReleaseMs[b]; }
  float ThresholdDb(int b) const { return mThresholdDb[b]; }
  int ParallelToggle() const { return mParallelToggle; }

 private:
  static bool ValidBand(int b) { return b >= 0 && b < kNumBands; }
  Coefs* PrepareRecord() const { return PrepareCoefs<Coefs>(); }
  // Band b's compressor threshold from its threshold and reference mode.
  void ApplyThreshold(int b);
  // Kernel choice; checkBypass false when the caller has just un-bypassed.
  void SelectKernel(bool checkBypass);
  void CopyRecord(uint32_t from, uint32_t to);
  static void AttachSimdArea(Coefs* r);
  void ClearParallelState();
  template <int Groups>
  void ParallelPass0(const Coefs& r, const float* in, float* out);
  void ParallelPass1(const float* in, float* out);

  float mFs = 44100.0f;
  float mTotalSystemVolumeDb = 0.0f;
  int mLightModeEffective = 0;
  int mLightModeRequested = 0;
  int mAnySolo = 0;
  float mTimeScale = 1.0f;
  int mParallelToggle = 1;
  float mAttackMs[kNumBands] = {};
  float mReleaseMs[kNumBands] = {};
  int mSolo[kNumBands] = {};
  float mThresholdDb[kNumBands] = {};
  // Parallel kernels: the two pipeline lines [pass][channel][slot], slot k the
  // frame band k works on; the latest pass-1 input frame; the state block.
  alignas(16) float mPipeline[2][2][kNumBands] = {};
  float mLatestPass1[2] = {0.0f, 0.0f};
  unsigned char mSimdStateBlock[kSimdStateBlockBytes] = {};
  MultiBandSimdStates* mSimdState = nullptr;
  CDynamicBand mBands[kNumBands];
  Kernel mKernelTable[kNumKernels];
};
