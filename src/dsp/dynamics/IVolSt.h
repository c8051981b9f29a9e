// CIVolSt: the intelligent volume. It looks ahead to work out the gain of a
// two- or four-channel stream.
//
// Per frame it combines a loudness leveller (CLevelerSt4), a compressor
// (CPolyCompSt), a downward expander ("gate") and a static curve whose knee,
// low-level boost and ceiling follow the system volume. The curve value goes
// through a running minimum over the look-ahead, a program-dependent release
// and a trapezoidal average in 32-bit fixed point; the result multiplies the
// audio delayed by the same look-ahead N (the smallest power of two not below
// fs/1000, 64 frames at 44.1 and 48 kHz), so the gain has fallen before a peak
// leaves. The minimum tree, the integer history of the average and the delay
// line share one ring that moves one word back per frame.
//
// CIVolSt4 (IVolSt4.h) is the form the effect chain instantiates; it replaces
// the curves and two kernels.
//
// Thread contract
//   Audio thread: ProcessKernel and the kernels (processFrame,
//     processFrame4Channels, processFrameReduced, processByPass, process, the
//     excursion kernels); they read the current coefficient record, the gate
//     settings (atomics), the tables and sizes written by Init, and own the ring,
//     the state record, the meters and the peak holds. The meters are read by
//     the processing paths on the audio thread.
//   Control thread (one at a time): every setter and UpdateCurves; they write the
//     prepare record of this module and of its leveller and compressor (children
//     that switch with it) and the plain parameter fields. The caller hands over.
//   Set-up (no audio block running): the constructor, Init.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "Leveler.h"
#include "PolyCompSt.h"
#include "QuorBaseClass.h"

// The loudspeaker thermal model of one channel (three coil/magnet nodes).
struct SmartAmpThermalCoefs {
  double C1, C2, C3;
  double r2, r3;
  double q2, q3;
  double R2v, R3v;
  double k;
  double Tlimit;
};

struct SmartAmpThermalStates {
  double T1, T2, T3;
  double Troom;
  double T1smooth;
};

// The coefficient record shared by CIVolSt and CIVolSt4 (106 words). Words 9-11
// and 13 onwards are CIVolSt4's.
struct IVolCoefs {
  float GateFactor;        // 0: G, -1 gate off
  float RelIndexScale;     // 1: relaxation-table index scale
  float Knee;              // 2: k
  float LowFloor;          // 3: F
  float Ceiling;           // 4: C
  float LowWeight;         // 5: K
  float UpperWeight;       // 6: U (also the leveller/compressor output factor)
  float PreScale;          // 7
  float OutScale;          // 8: S
  float TableTop;          // 9
  float ReducedThreshold;  // 10: Tr
  float ReducedMakeUp;     // 11: Mk
  int32_t FrameMode;       // 12: 1 selects the reduced kernel
  int32_t ThermalFlag;     // 13
  double Tmax;
  double Tc1[2], Tc2[2], Tc3[2];  // in samples
  double Rat2[2], Rat3[2];
  double I2R;
  SmartAmpThermalCoefs Thermal[2];
  float Re[2][2];  // temperature calibration points
  float T[2][2];
  float Slope[2];
  float Offset[2];
  int32_t ExcursionFlag;    // 94
  int32_t Reserved95[2];    // 95, 96
  float ExGain[2];          // 97, 98
  float ExThreshold[2];     // 99, 100
  float Reserved101;        // 101
  float SystemVolumeGain;   // 102
  float ExScale[2];         // 103, 104
  float Reserved105;        // 105
};
static_assert(sizeof(IVolCoefs) == 424);

// The per-instance state of the minimum, release and average stages.
struct IVolState {
  int32_t RingIndex = 0;
  float GateEnv = 0.0f;
  float MinSmooth = 1.0f;   // e
  float Release = 0.0f;     // rel, for the next frame
  float ReleaseOut = 1.0f;  // m
  int32_t AvgY2 = 0;        // integrator history y[n-2], y[n-1]
  int32_t AvgY1 = 0;
  float AvgMin = 1.0f;  // running minimum of the average (kept for inspection)
  float PeakL = 0.0f;   // output peak holds, never reset while running
  float PeakR = 0.0f;
};

// Look-ahead sizes: N frames; trapezoid A + B - 1 = N taps; shift = ceil(log2(A B)); ring R = 6 N + 1.
struct IVolGeometry {
  int32_t N = 64;
  int32_t A = 27;
  int32_t B = 38;
  int32_t Offset2 = 11;  // N - 2A + 1
  int32_t Shift = 11;
  int32_t R = 385;
};

class CIVolSt : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 6;
  // The ring is sized for N up to 1024 (rates up to 1.024 MHz); higher rates
  // keep N = 1024.
  static constexpr int32_t kMaxLookAhead = 1024;
  static constexpr int32_t kRingWords = 6 * kMaxLookAhead + 2;
  static constexpr int32_t kTableSize = 512;
  // Detector levels beyond this (and NaN) count as this level.
  static constexpr float kMaxDetectorLevel = 1.0e4f;
  using Kernel = void (CIVolSt::*)(float* in, float* out);
  using CQuorBaseClass::processByPass;

  CIVolSt();
  ~CIVolSt() override;

  virtual void Init(float fs, int channels, mInitType initType);
  virtual void UpdateCurves();
  // Channels in[0], in[1], out[4], out[5] of a wider frame, processed in place.
  virtual void processFrame4Channels(float* in, float* out);
  // Whole blocks: two channels used per frame, frames spaced by the channel count.
  virtual void process(float* in, int frames, float* out, int reserved);
  virtual void processFrame(float* in, float* out);
  virtual void processFrameReduced(float* in, float* out);
  virtual void processExcursionLimiter(float* in, float* out);
  virtual void processExcursionThermalLimiter(float* in, float* out);
  void processByPass(float* in, float* out) override;

  // The kernel of the current processing mode for one frame.
  void ProcessKernel(float* in, float* out) {
    const uint32_t mode = CurrentMode();
    (this->*m_Kernels[mode < kNumKernels ? mode : 1])(in, out);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? m_Kernels[mode] : nullptr; }

  // ---- control thread: curve parameters (dB unless stated) ----
  // Values that are not finite are refused; a refused value changes nothing.
  void SetGainVolume(float dB);
  void SetGain(unsigned char value, unsigned char flag, float lin);
  void SetLowFloor(unsigned char value, unsigned char flag, float lin);
  void SetLowLevelGain(float dB);
  void SetCeiling(float dB);
  void SetPeakCeil(unsigned char value, unsigned char flag, float lin);
  void SetDeltaLow(unsigned char value, unsigned char flag, float lin);
  void SetCurvesParams(float lowFloorDb, float gainDb, float lowLevelGainDb, float unused);
  void SetHardknee(unsigned char hard);
  void SetSystemVolume(float dB);
  // Values other than 0 and 1 are ignored.
  void SetSystemVolumeEnable(unsigned char enable);
  // ---- gate ----
  void SetGate(float dB);
  void SetGateMicAlignDB(float dB);
  void SetGateActive(int active);
  // Negative or NaN times are taken as 0 (instant).
  void SetGateAttack(float ms);
  void SetGateRelease(float ms);
  void SetGateFloor(float dB);
  void SetGateHardKnee(int hard);
  // ---- stages ----
  // 1 bypasses the stage; any other value activates it.
  void SetLevelerByPassValue(unsigned char bypass);
  void SetCompressorByPassValue(unsigned char bypass);
  void SetByPassValue(unsigned char bypass);
  // Re-selects the kernel in the prepare record from its bypass value and flags.
  void UpdateProcessFlag();

  // ---- helpers ----
  static float dBToGain(float dB);
  static float GainToDB(float gain);
  float msToDspCoef(float ms) const;
  static int32_t DoubleToFix(double d);
  static void GainStage(float* gain, int* halvings);
  static float Limiter2(float x, float t);
  static float LimiterHard(float x, float t);
  static float LimiterSoftHard(float x, float t, float k);
  static float Gate(float x, float g, float rel, float* state, float floor, int hard, float atk);
  // Minimum over the last N values; advances the index by N - 1.
  static float EMin(float q, uint32_t* ring, int32_t* index, const IVolGeometry& g);
  // Trapezoid average (A B times the mean at steady state, scaled by 2^-31 /
  // 2^shift); advances the index by N + 1.
  static float Average(float v, uint32_t* ring, IVolState* s, const IVolGeometry& g);
  // Smoothed minimum and program-dependent release; returns the new output.
  static float PDR(float q, IVolState* s, float minAtk, float minRel, float indexScale, const float* t1,
                   const float* t2);
  static int32_t CyclicPlusN(int32_t i, int32_t n, int32_t d) {
    const int32_t j = i + d;
    return j >= n ? j - n : j;
  }
  static double floorSt(double x);
  static double ceilSt(double x);

  // ---- read-outs (control thread for parameters, audio thread for meters) ----
  float GetGainVolume() const { return m_fGainDb; }
  float GetLowFloor() const { return m_fLowFloorDb; }
  float GetLowLevelGain() const { return m_fLowLevelGainDb; }
  float GetCeiling() const { return m_fTrimDb; }
  float GetPeakCeil() const { return m_fPeakCeil; }
  unsigned char GetHardknee() const { return m_bHardKnee; }
  float GetSystemVolume() const { return m_fSysVolDb; }
  float GetRawSystemVolume() const { return m_fSysVolRawDb; }
  unsigned char GetSystemVolumeEnable() const { return m_bSysVolEnable; }
  float GetGateThreshold() const { return m_fGateThresholdDb; }
  float GetGateFactor() const { return m_fGateFactor; }
  float GetGateMicAlignDB() const { return m_fGateMicAlignDb; }
  int GetGateActive() const { return m_iGateActive; }
  float GetGateAttack() const { return m_fGateAttack.load(std::memory_order_acquire); }
  float GetGateRelease() const { return m_fGateRelease.load(std::memory_order_acquire); }
  float GetGateFloor() const { return m_fGateFloor.load(std::memory_order_acquire); }
  int GetGateHardKnee() const { return m_iGateHardKnee.load(std::memory_order_acquire); }
  unsigned char GetLevelerByPassValue() const { return m_bLevelerBypass; }
  unsigned char GetCompressorByPassValue() const { return m_bCompressorBypass; }
  int GetChannels() const { return m_iChannels; }
  float GetCoupling() const { return m_fCoupling; }
  float GetAverageScale() const { return m_fAverageScale; }
  const IVolGeometry& Geometry() const { return m_Geometry; }
  const IVolState& State() const { return m_State; }
  const float* RelaxationTable1() const { return m_fRelTable1; }
  const float* RelaxationTable2() const { return m_fRelTable2; }

  float m_fOutGainMeter = 1.0f;
  float m_fLimiterMeter = 1.0f;
  float m_fCompressorMeter = 1.0f;
  float m_fLevelerMeter = 1.0f;
  float m_fGateMeter = 1.0f;

  CLevelerSt4 m_Leveler;
  CPolyCompSt m_PolyComp;

 protected:
  // The prepare side: what the next hand-over makes current.
  bool PrepareBypassed() const { return m_ByPass.value[PrepareIndex()] != 0; }
  static bool StageActive(const CQuorBaseClass& stage) { return stage.ByPass().value[stage.PrepareIndex()] == 0; }
  void UpdateCurvesIfActive() {
    if (!PrepareBypassed()) UpdateCurves();
  }
  void ApplySystemVolume();
  void StoreGateWord();
  void ApplyStageBypass(CQuorBaseClass& stage, unsigned char bypass);
  void ComputeGeometry(float fs);
  void InitRelTable();
  void InitDelayLine();
  void InitStates();
  static float Detector(float x) { return x <= kMaxDetectorLevel ? x : kMaxDetectorLevel; }
  // Delays one frame of `count` channels by N frames and advances the index by 4 N.
  void DelayFrame(const float* x, float* delayed, int count);
  void UpdatePeaks(float l, float r) {
    const float al = std::fabs(l);
    const float ar = std::fabs(r);
    m_State.PeakL = m_State.PeakL < al ? al : m_State.PeakL;
    m_State.PeakR = m_State.PeakR < ar ? ar : m_State.PeakR;
  }
  // The gate of the CIVolSt kernels: instant attack, squared law.
  float SimpleGate(float p, float g) {
    return Gate(p, g, m_fGateRelease.load(std::memory_order_acquire), &m_State.GateEnv,
                m_fGateFloor.load(std::memory_order_acquire), 1, 0.0f);
  }

  float m_fAverageScale = 1.0f;
  IVolGeometry m_Geometry;
  std::atomic<float> m_fGateAttack{0.0f};
  std::atomic<float> m_fGateRelease{0.0f};
  std::atomic<int> m_iGateHardKnee{1};
  int m_iGateActive = 1;
  float m_fGateFactor = 10000000.0f;
  float m_fGateThresholdDb = -140.0f;
  std::atomic<float> m_fGateFloor{0.06309573352336884f};
  float m_fMinAtk = 0.0f;
  float m_fMinRel = 0.0f;
  float m_fTableTop = 511.0f;
  float m_fOutScale = 0.0f;
  float m_fCoef250[2] = {0.0f, 0.0f};
  float m_fFs = 48000.0f;
  float m_fRelTable1[kTableSize] = {};
  float m_fRelTable2[kTableSize] = {};
  uint32_t m_Ring[kRingWords] = {};
  IVolState m_State;
  float m_fPeakCeil = 1.0f;
  float m_fLowLevelGainDb = 26.0f;
  float m_fLowFloorDb = -50.0f;
  float m_fGainDb = -10.0f;
  float m_fLowFloorCopyDb = -50.0f;
  int m_iAvgSections = 4;
  float m_fCoupling = 1.0f;
  float m_fCompMakeUp = 1.0f;
  float m_fTrimDb = 0.0f;
  int m_iChannels = 2;
  unsigned char m_bHardKnee = 0;
  float m_fSysVolDb = 0.0f;
  float m_fGateMicAlignDb = 0.0f;
  float m_fSysVolRawDb = 0.0f;
  unsigned char m_bSysVolEnable = 1;
  unsigned char m_bLevelerBypass = 0;
  unsigned char m_bCompressorBypass = 0;
  Kernel m_Kernels[kNumKernels];
};
