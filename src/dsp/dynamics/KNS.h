// cKNS: noise suppression that adapts per band, run frame by frame on mono or
// stereo input.
//
// The input is first band-limited by two all-pass crossovers (high band of
// mHighPass at mMinFc, low band of mLowPass at mMaxFc). Eight band slots
// (cKNSBand) follow; the first n run (6, or 4 in light mode), placed at even
// log steps between mMinFc and mMaxFc: each band's three equaliser
// sections step by r, so band centres are r^3 apart and the 3n sections run
// from mMinFc / r to mMaxFc * r.
//
// Processing paths (kernel-table entry 0, chosen by SelectKNSImplementation):
//   - cascade: the bands' scalar kernels run one after another on the frame,
//     without latency; chosen for at most two active slots;
//   - lane pipeline: the eight slots are the lanes of one vector; one vector
//     pass per frame runs all detectors, estimators and equalisers, and lane i
//     filters what lane i - 1 held one frame earlier, so the bands form the same
//     cascade with 8 frames of latency;
//   - light pipeline (two channels in light mode): four lanes, estimation on
//     every second frame, 4 frames of latency.
// The non-light paths derive a broadband level ratio and a reference noise
// level from the band states and run a voice-activity detector that raises
// every threshold by 3 dB (factor 1.4125376) after 85 ms without voice.
//
// Thread contract
//   Audio thread: the processing entries (Kernel / Process, processKNSCascade,
//     processKNSParallelEntry and the pipelines, processByPass, SNR_Estimation,
//     VAD, BroadbandProcess and the lane kernels). They read the current
//     records (this object's, its bands' and filters', the crossovers') and
//     touch nothing but the filter states, the voice-activity fields, the light
//     counter, their own crossover scratch and the two frames passed in. No allocation, lock
//     or trace.
//   Control thread (the owner's, one at a time): every setter and parameter
//     operation. They write prepare records and plain fields and leave the
//     hand-over to the owner (the suppressor is the owner's double-buffer child
//     and its crossovers and bands are its own children). The implementation
//     selection and SetNumChannels of the bands act at once (atomic indices);
//     the estimator-state reset of SetLightMode is requested through an atomic
//     flag and carried out by the audio thread before its next frame. The
//     crossovers' channel count follows the current record on the audio thread.
//   Set-up only (no block running): Init, InitStates, InitSIMDStates.
#pragma once

#include <atomic>
#include <cstdint>

#include "DynamicsFilter.h"
#include "FiltersSt.h"
#include "KNSBand.h"
#include "KNSVectors.h"
#include "QuorBaseClass.h"
#include "XOverSt.h"

inline constexpr int kKnsNumSlots = 8;
inline constexpr int kKnsNumRows = 37;

// Rows of the vector coefficient block (one float per lane).
enum KnsSimdRow : int {
  kKnsRowZero = 0,
  kKnsRowOne = 1,
  kKnsRowHalf = 2,
  kKnsRowTwo = 3,
  kKnsRowLevelRatioSlope = 4,  // 0.000275786
  kKnsRowLevelRatioLimit = 5,  // 160000
  kKnsRowLevelFloor = 6,
  kKnsRowGateLevel = 7,
  kKnsRowAdaptThrPosition = 8,
  kKnsRowThrCeiling = 9,
  kKnsRowThrFloor = 10,
  kKnsRowThrOffsetGain = 11,
  kKnsRowExpanderGain = 12,
  kKnsRowMinAdaptReduction = 13,
  kKnsRowPeakRise = 14,
  kKnsRowPeakFall = 15,
  kKnsRowEnvAttack = 16,  // 0: instant attack
  kKnsRowEnvRelease = 17,
  kKnsRowNoiseRise = 18,
  kKnsRowNoiseFall = 19,
  kKnsRowFloorRise = 20,
  kKnsRowFloorFall = 21,
  kKnsRowGainRise = 22,
  kKnsRowGainFall = 23,
  kKnsRowDet = 24,      // 24..29: detector coefficients 0..5
  kKnsRowApA2 = 30,     // 30..32: a2 of the equaliser sections 0..2
  kKnsRowApA1 = 33,     // 33..35: a1 of the equaliser sections 0..2
  kKnsRowBypass = 36,   // 1.0 bypassed, 0.0 active
};

// The vector coefficient block read as eight-lane rows.
struct alignas(64) cQuorNRCoefs_AVX {
  float raw[kKnsNumRows * 8];
  CFVec8 Row(int k) const { return CFVec8::Load(raw + 8 * k); }
  void Set(int row, int lane, float v) { raw[8 * row + lane] = v; }
};

// The same memory read as four-lane rows (light mode: slots 0..3).
struct alignas(64) cQuorNRCoefs_LIGHT_AVX {
  float raw[kKnsNumRows * 4];
  CFVec4 Row(int k) const { return CFVec4::Load(raw + 4 * k); }
  void Set(int row, int lane, float v) { raw[4 * row + lane] = v; }
};
static_assert(sizeof(cQuorNRCoefs_LIGHT_AVX) <= sizeof(cQuorNRCoefs_AVX));

// The suppressor's coefficient record. Each record points at its own vector
// block; copies between the two records keep each record's pointers.
struct KnsCoefs {
  int32_t mNumChannels;
  int32_t mNumActiveBands;
  uint8_t mHPEnable;
  uint8_t mLPEnable;
  int32_t mVadMinCount;
  int32_t mVadAttack;
  int32_t mVadHangover;
  int32_t mVadFirstBand;
  int32_t mVadLastBand;
  float mInvNumActive;
  // Frequency scaling of the noise-floor attack and release (written by the owner).
  double mAdaptThrAtkScale;
  double mAdaptThrRlsScale;
  double mAdaptThrAtk1k;
  double mAdaptThrRls1k;
  double mAdaptThrAtkMin;
  double mAdaptThrAtkMax;
  double mAdaptThrRlsMin;
  double mAdaptThrRlsMax;
  // Frequency scaling of the gain attack and release.
  double mExpAtkScale;
  double mExpRlsScale;
  double mExpAtk1k;
  double mExpRls1k;
  double mExpAtkMin;
  double mExpAtkMax;
  double mExpRlsMin;
  double mExpRlsMax;
  cQuorNRCoefs_AVX* mSimdCoefs;
  cQuorNRCoefs_LIGHT_AVX* mSimdCoefsLight;
  cQuorNRCoefs_AVX mSimdBlock;
  int32_t mLightMode;
};

// Per-lane states of a pipeline; lane i belongs to slot i.
template <class V>
struct KnsLaneStates {
  V E, N, L, M, G;
  V detA[4];     // first detector all-pass {u1, u2, y1, y2}
  V detB[4];     // second
  V detC[4];     // third (its inputs are the second's outputs)
  V eq[2][12];   // per channel: three equaliser stages {u1, u2, y1, y2}
  V DL;          // channel 0 (or mono) delay line
  V DR;          // channel 1 delay line
};
struct alignas(64) cQuorNRStates_AVX : KnsLaneStates<CFVec8> {};
struct alignas(64) cQuorNRStates_LIGHT_AVX : KnsLaneStates<CFVec4> {};

class cKNS : public CQuorBaseClass {
 public:
  using Kernel = void (cKNS::*)(float*, float*);

  enum Param : unsigned {
    PARAM_ENABLE = 0,
    PARAM_ADAPT_THR_POSITION = 1,
    PARAM_RESIDUAL_ENABLE = 2,
    PARAM_RESIDUAL_OFFSET = 3,
    PARAM_MIN_ADAPT_REDUCTION = 4,
    PARAM_SMOOTHING = 5,
    PARAM_MIN_FC = 6,
    PARAM_MAX_FC = 7,
    PARAM_NUM_BANDS = 8,
    PARAM_RESIDUAL_ATK = 9,
    PARAM_RESIDUAL_RLS = 10,
    PARAM_EXPNDR_MAX_ATTEN = 11,
    PARAM_OFFSET_HOLD_THR = 12,
    PARAM_HP = 13,
    PARAM_LP = 14,
    PARAM_ADAPT_THR_ENABLE = 15,
    PARAM_COUNT = 16,
  };

  static constexpr float kVadIdleFactor = 1.4125376f;  // +3 dB thresholds without voice

  cKNS();
  ~cKNS() override;

  void CopyCoefsFromPrepareToCurrentBuffer() override;
  void CopyCoefsFromCurrentToPrepareBuffer() override;
  void processByPass(float* in, float* out) override;

  void Init(float fs, int numChannels, mInitType initType);

  // ---- parameters -----------------------------------------------------------------
  bool SetParameter(unsigned id, double value);
  bool GetParameter(unsigned id, double& value) const;
  static bool GetDefaultParameter(unsigned id, double& value);

  // ---- setters (control thread) -------------------------------------------------------
  void SetByPassValue(int v);
  void SetFlatEnable(int v);
  void SetSmoothing(float s);
  void SetAdaptThrPosition(float p);
  void SetMinAdaptReduction(float dB);
  void SetResidualOffset();
  void SetAdaptiveThrByScale();
  void SetExpanderByScale();
  float SetScaledParam(double scale, double value1k, float lo, float hi, double x) const;
  void UpdateSIMDCoefs();
  void SetBandByPassValue(int byPassVal, int iband);
  void SetBandSolo(int inSolo, int iband);
  void SetBandType(int type, int iband);
  void SetBandFrequency(double f, int iband);
  void SetBandQ(double q, int iband);
  void SelectKNSImplementation();
  void SetNumChannels(int n);
  void SetLightMode(int light);
  void SetAllEq();
  void SetFreqMultiplier();
  void SetNumActiveBands(int n);
  void SetVADCoefs();
  int GetParamBandNum(float f) const;
  void InitCoefs();
  void InitStates();
  void InitSIMDStates();

  // ---- audio thread ---------------------------------------------------------------------
  // Kernel-table entry for a processing mode: 0 the selected path, 1 (and any
  // other mode) processByPass.
  Kernel KernelFor(uint32_t mode) const;
  void Process(float* in, float* out) { (this->*KernelFor(CurrentMode()))(in, out); }

  void processKNSParallelEntry(float* in, float* out);
  void processKNSCascade(float* in, float* out);
  void processKNSParallel(float* in, float* out);
  void processKNSParallel_Stereo(float* in, float* out);
  void processKNSParallel_Stereo_LIGHT(float* in, float* out);
  void SNR_Estimation(float* refNoise, float* levelRatio, float* invLevelRatio);
  void VAD();
  void BroadbandProcess(float* refNoise, float* levelRatio, float* invLevelRatio);
  CFVec8 ProcessSidechainFilter_Mo_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 x);
  CFVec8 EstimateBandNR_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 d, float refNoise,
                            float thrFactor, float levelRatio, float invLevelRatio);
  void ProcessAudioFilter_Mo_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 g);
  void ProcessAudioFilter_St_AVX(const cQuorNRCoefs_AVX* c, cQuorNRStates_AVX* s, CFVec8 g);
  CFVec4 EstimateBandNR_LIGHT_AVX(const cQuorNRCoefs_LIGHT_AVX* c, cQuorNRStates_LIGHT_AVX* s, CFVec4 d,
                                  CFVec4 refNoise);
  void ProcessAudioFilter_St_LIGHT_AVX(const cQuorNRCoefs_LIGHT_AVX* c, cQuorNRStates_LIGHT_AVX* s, CFVec4 g);

  // ---- inspection -----------------------------------------------------------------------
  KnsCoefs* PrepareKnsCoefs() const { return PrepareCoefs<KnsCoefs>(); }
  const KnsCoefs* CurrentKnsCoefs() const { return CurrentCoefs<KnsCoefs>(); }
  cKNSBand& Band(int i) { return mBands[i]; }
  const cKNSBand& Band(int i) const { return mBands[i]; }
  bool IsParallelSelected() const { return mParallelSelected.load(std::memory_order_acquire) != 0; }
  const cQuorNRStates_AVX& SimdStates() const { return mStatesBlock; }
  const cQuorNRStates_LIGHT_AVX& SimdStatesLight() const { return mStatesLightBlock; }
  float FreqMultiplier() const { return mFreqMultiplier; }
  int BandOff(int i) const { return mBandOff[i]; }
  int LightFrameCounter() const { return mLightFrameCounter; }
  int VadActive() const { return mVadActive; }
  float VadThrFactor() const { return mVadThrFactor; }
  float Fs() const { return mFs; }

  float mFs = 48000.0f;
  int mFlatEnable = 0;
  int mHeldByPass = 0;
  float mSavedAdaptThrPosition = 0.2f;
  uint8_t mSavedHP = 1;
  uint8_t mSavedLP = 1;
  float mAdaptThrPosition = 0.2f;
  float mSmoothing = 50.0f;
  float mMinAdaptReductionDb = -6.0f;
  float mResidualOffsetDb = -6.0f;
  int mBandSolo[kKnsNumSlots] = {};
  int mBandOff[kKnsNumSlots] = {1, 1, 1, 1, 1, 1, 1, 1};

 protected:
  cQuorNRStates_AVX mStatesBlock{};
  cQuorNRStates_LIGHT_AVX mStatesLightBlock{};

 public:
  cQuorNRStates_AVX* mSimdStates = &mStatesBlock;
  cQuorNRStates_LIGHT_AVX* mSimdStatesLight = &mStatesLightBlock;
  float mMinFc = 120.0f;
  float mMaxFc = 8000.0f;
  float mFreqMultiplier = 1.0f;
  uint8_t mResidualEnable = 0;
  uint8_t mAdaptThrEnable = 1;

 protected:
  CFiltersSt mDesign[2];
  C2BandXOverSt mHighPass;
  C2BandXOverSt mLowPass;
  float mXoverIn[2] = {};
  float mXoverOut[8] = {};
  // Channel count the crossovers run with; audio thread (set-up: Init).
  int mXoverChannels = 1;
  int mVadActive = 0;
  float mVadThrFactor = kVadIdleFactor;
  int mVadActiveRun = 0;
  int mVadInactiveRun = 0;
  cKNSBand mBands[kKnsNumSlots];
  int mLightFrameCounter = 0;
  // Kernel-table entry 0: 0 the cascade, 1 the parallel entry.
  std::atomic<uint32_t> mParallelSelected{0};
  // Estimator-state resets requested by SetLightMode (bit 0 eight lanes, bit 1 four).
  std::atomic<uint32_t> mStateResetRequest{0};
  // Flat mode has saved the position and band limiters and neutralised them.
  bool mNeutralised = false;

 private:
  static constexpr uint32_t kResetEight = 1u;
  static constexpr uint32_t kResetFour = 2u;

  KnsCoefs* Prepare() const { return PrepareCoefs<KnsCoefs>(); }
  int NumActive() const;
  // Positions p on all eight bands (0 while the adaptive threshold is off).
  void ApplyPositionToBands(float p);
  void SaveAndNeutralise();
  void RestoreFromNeutral();
  void CopyRecord(const KnsCoefs* from, KnsCoefs* to);
  // Band limiting: writes the limited frame back into in[0..1].
  void LimitBand(float* in);
  void ApplyStateResetRequests();
  void Broadband(const float* N, const float* L, float* refNoise, float* levelRatio, float* invLevelRatio) const;
  void VoiceActivity(const float* E, const float* N);
  void RunEightLanes(float* in, float* out, int channels);
  void RunLight(float* in, float* out, bool mono);
};
