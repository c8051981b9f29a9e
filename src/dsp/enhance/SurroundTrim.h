// CMultiTrim: the last level and timing stage of the surround chain. Per frame of
// an 8-channel layout (front L/R, centre, LFE, rear L/R, side L/R) it applies one
// gain per output group (makeup in dB x mute x global gain) and delays the rear
// and side pairs, holding back each pair's left channel 6 ms longer than its right, so
// the surround field does not collapse onto the nearer loudspeaker. With 8
// channels the rear pair sits behind the side pair; a 4-channel frame keeps its
// rear pair in slots 2 and 3.
//
// Thread contract
//   Control thread (one at a time): the constructor, Init and the setters. The
//     setters write only the plain fields and the prepare record; the caller
//     hands the record over (CQuorBaseClass::SwitchCoefs). They are called after
//     the first Init. Init also clears the delay ring, so it runs only while no
//     audio block runs.
//   Audio thread: process, processByPass and RunKernel; they read only the
//     current record, own the delay ring and never allocate, lock or wait.
#pragma once

#include <cstdint>

#include "QuorBaseClass.h"

enum ESurroundOutVolChannel : int {
  SURR_OUT_VOL_FRONT = 0,
  SURR_OUT_VOL_CENTER = 1,
  SURR_OUT_VOL_LFE = 2,
  SURR_OUT_VOL_REAR = 3,
  SURR_OUT_VOL_SIDES = 4,
};

enum ESurroundOutDelaysChannel : int {
  SURR_OUT_DELAY_REAR = 0,
  SURR_OUT_DELAY_SIDES = 1,
};

class CMultiTrim : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 2;
  static constexpr int kGroups = 5;
  // 65536 frames of 8 slots: the longest delays the setters allow (100 ms for
  // the sides, plus the left offsets and the rear's 15230-frame limit) add up
  // to 35582 frames at 192 kHz, more than half of that.
  static constexpr int kRingFloats = 524288;
  static constexpr int kRingFrames = kRingFloats / 8;
  // Upper bound of d0 + d1.
  static constexpr int kMaxRearDelay = 15230;
  using Kernel = void (CMultiTrim::*)(const float* in, float* out, int channels);

  struct Coefs {
    int32_t d0;  // rear delay less 3 ms, samples
    int32_t d1;  // extra delay of the rear left channel
    int32_t d2;  // side delay
    int32_t d3;  // extra delay of the side left channel
    float g[kGroups];
  };

  CMultiTrim();
  ~CMultiTrim() override;

  void Init(float fs, mInitType type);

  // Stored only; the processing does not depend on it.
  void SetUpmixModeMultiTrim(int mode);
  // group 0..4; any other group stores nothing. Both recompute the five gains.
  void SetMakeupGains(float dB, ESurroundOutVolChannel group);
  void SetMutes(bool mute, ESurroundOutVolChannel group);
  // group 0 rear, 1 sides; any other group stores nothing. Recomputes the delays.
  void SetOutputDelays(int ms, ESurroundOutDelaysChannel group);
  void SetGlobalGain(float gain);

  // ---- audio thread ----------------------------------------------------------------
  // One frame; channels is 4, 6 or 8 (see the .cpp for other counts). in may equal out.
  void process(const float* in, float* out, int channels);
  // out[i] = in[i] for i < n.
  void processByPass(const float* in, float* out, int n);
  using CQuorBaseClass::processByPass;
  void RunKernel(const float* in, float* out, int channels) {
    const uint32_t mode = CurrentMode();
    (this->*m_Kernels[mode < kNumKernels ? mode : 0])(in, out, channels);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? m_Kernels[mode] : nullptr; }

  // ---- inspection --------------------------------------------------------------------
  int UpmixMode() const { return m_iUpmixMode; }
  float RearDelayMs() const { return m_fRearDelayMs; }
  float SideDelayMs() const { return m_fSideDelayMs; }
  float MakeupDb(int group) const { return group >= 0 && group < kGroups ? m_fMakeupDb[group] : 0.0f; }
  float OnFactor(int group) const { return group >= 0 && group < kGroups ? m_fOn[group] : 0.0f; }
  float GlobalGain() const { return m_fGlobalGain; }

 private:
  void SetDelays();
  void SetMakeupTrim();

  Kernel m_Kernels[kNumKernels];

  float m_fSampleRateHz = 48000.0f;
  float m_fRearDelayMs = 17.5f;
  float m_fSideDelayMs = 17.5f;
  float m_fMakeupDb[kGroups] = {-4.3f, -1.9f, 0.0f, -0.8f, -0.8f};
  float m_fOn[kGroups] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  int32_t m_iUpmixMode = 1;
  float m_fGlobalGain = 1.0f;

  int32_t m_iRingWrite = 0;
  float m_fRing[kRingFloats] = {};
};
