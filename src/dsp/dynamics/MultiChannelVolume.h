// CQuorVolSurr: the QV360 multichannel volume.
//
// Applies the intelligent volume to frames of up to eight channels (0 front L,
// 1 front R, 2 centre, 3 LFE, 4 rear L, 5 rear R, 6 side L, 7 side R). Four side
// chains (CQVSideChain), one per group (0 front, 1 centre, 2 LFE, 3 rear/sides),
// compute the gains; this class forms each group's peak and leveller input,
// spreads the group gains over the channels as the link mode says and applies
// them to audio held back by D frames, the side chains' look-ahead (64 frames at 44.1 and
// 48 kHz) in one interleaved ring of 8 D + 1 floats.
//
// Link modes: 0 one group for all channels; 1 the LFE apart (side chains 0, 1);
// 2 front+centre, LFE, rear+sides (0, 1, 2); 3 front, centre, LFE, rear+sides
// (0..3). Other values behave as mode 0. With the leveller link on, every side
// chain's leveller is fed the weighted mix M of channels 0-5 instead of its
// group's own signal; mode 0 always feeds M.
//
// Frames: channel counts below eight read the missing channels as silent (below
// four, channels 2 and 3 form the rear pair of M); counts above eight process
// the first eight and pass the rest through unchanged.
//
// Thread contract
//   Audio thread: ProcessKernel, processFrame, processByPass (read the current
//     record, own the ring and its index, run the side chains' processFrame).
//   Control thread (one at a time): every setter. They write the prepare records
//     of this module and of its side chains (children that switch with it) and
//     the side chains' plain fields; the caller hands over.
//   Set-up (no audio block running): the constructor, Init, InitSurrDelayLine,
//     InitStates.
#pragma once

#include <cstdint>

#include "QVSideChain.h"
#include "QuorBaseClass.h"

struct QuorVolSurrCoefs {
  float WeightFront;     // channels 0 and 1 in M
  float WeightCenter;    // channel 2
  float WeightLFE;       // channel 3
  float WeightRearSide;  // channels 4 and 5 (2 and 3 below four channels)
  uint8_t LevelerLink;   // non-zero: every side chain's leveller gets M
  uint8_t Reserved[3];
  int32_t LinkMode;
};
static_assert(sizeof(QuorVolSurrCoefs) == 24);

class CQuorVolSurr : public CQuorBaseClass {
 public:
  static constexpr int kGroups = 4;
  static constexpr int kMaxChannels = 8;
  // D follows the side chains' look-ahead, which stops at 1024 frames.
  static constexpr int32_t kRingCapacity = kMaxChannels * CIVolSt::kMaxLookAhead + 1;
  static constexpr uint32_t kNumKernels = 2;
  using Kernel = void (CQuorVolSurr::*)(const float* in, float* out, int channels);
  using CQuorBaseClass::processByPass;

  CQuorVolSurr();
  ~CQuorVolSurr() override;

  void Init(float fs, int channels, mInitType initType = kInitFirst);
  void InitSurrDelayLine();
  void InitStates();

  // ---- audio thread ----
  // Kernel 0: gains from the side chains, audio delayed by D frames.
  void processFrame(const float* in, float* out, int channels);
  // Kernel 1: the channels unchanged and undelayed; the ring does not move.
  void processByPass(const float* in, float* out, int channels);
  void ProcessKernel(const float* in, float* out, int channels) {
    const uint32_t mode = CurrentMode();
    (this->*m_Kernels[mode < kNumKernels ? mode : 1])(in, out, channels);
  }

  // ---- control thread: group setters ----
  // group 0 front, 1 centre, 2 LFE, 3 rear/sides; any other value addresses all
  // four, in that order.
  void SetSurrByPassValue(unsigned char bypass, int group);
  void SetSurrLevelerByPassValue(unsigned char bypass, int group);
  void SetSurrLevelerByPassValue(bool bypass, int group);
  void SetSurrCompressorByPassValue(unsigned char bypass, int group);
  void SetSurrPeakCeil(unsigned char value, unsigned char flag, float lin, int group);
  void SetSurrLowFloor(unsigned char value, unsigned char flag, float lin, int group);
  void SetSurrGain(unsigned char value, unsigned char flag, float lin, int group);
  void SetSurrDeltaLow(unsigned char value, unsigned char flag, float lin, int group);
  void SetSurrCurvesParams(float lowFloorDb, float gainDb, float lowLevelGainDb, float unused, int group);
  void SetSurrGainVolume(float dB, int group);
  void SetSurrCeiling(float dB, int group);
  void SetSurrSystemVolume(float dB, int group);
  void SetSurrLowLevelGain(float dB, int group);
  void SetSurrGate(float dB, int group);
  void SetSurrHardknee(unsigned char hard, int group);
  void SetSurrLevelerLimThrsh(float dB, int group);
  void SetSurrLevelerLimThrshLin(float lin, int group);
  void SetSurrLevelerLimTarget(float dB, int group);
  void SetSurrLevelerMakeupGain(float dB, int group);
  void SetSurrLevelerWeightFilterON(int on, int group);
  void SetSurrLevelerWeightFilterType(int type, int group);

  // ---- control thread: linking ----
  // Weights of the linked leveller input; a weight that is not finite is
  // refused, a negative one is taken as 0.
  void SetQV360LevelerWeight_Front(float w);
  void SetQV360LevelerWeight_Center(float w);
  void SetQV360LevelerWeight_LFE(float w);
  void SetQV360LevelerWeight_RearSide(float w);
  void SetLevelerLinkMode(bool linked);
  void SetLinkMode(int mode);

  // ---- read-outs ----
  // Out-of-range groups give the front side chain.
  CQVSideChain& SideChain(int group) { return m_SideChains[GroupIndex(group)]; }
  const CQVSideChain& SideChain(int group) const { return m_SideChains[GroupIndex(group)]; }
  int32_t LookAhead() const { return m_iRingStep; }
  int32_t RingLength() const { return m_iRingLength; }
  int32_t RingIndex() const { return m_iRingIndex; }

 private:
  static int GroupIndex(int group) { return group >= 0 && group < kGroups ? group : 0; }
  template <class F>
  void ForGroups(int group, F&& f) {
    if (group >= 0 && group < kGroups) {
      f(m_SideChains[group]);
      return;
    }
    for (CQVSideChain& sc : m_SideChains) f(sc);
  }
  void SetWeight(float QuorVolSurrCoefs::*field, const char* name, float w);

  Kernel m_Kernels[kNumKernels];
  CQVSideChain m_SideChains[kGroups];
  int32_t* m_pRingIndex;
  int32_t m_iRingIndex = 0;
  int32_t m_iRingLength = 8 * 64 + 1;
  int32_t m_iRingStep = 64;
  float m_fRing[kRingCapacity] = {};
  int32_t m_iRingChannels = kMaxChannels;
};
