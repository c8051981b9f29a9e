// CPeq: a stereo ten-band parametric equaliser. Each band is one second-order
// section per channel with a type, frequency, gain, Q and bypass switch. In the
// normal mode both channels share the band settings; in the discrete
// mode (mDiscreteMode, written directly by the owner) left and right each have
// their own.
//
// The band setters only store settings; BiquadCalc designs a band into its
// sections' prepare records and the owner then hands the module over
// (SwitchCoefs), which moves the twenty sections with it because they are
// registered as its double-buffer children.
//
// Thread contract
//   Audio thread: FastProcess, NormalProcess, BypassProcess, ProcessFrame (they
//     read the sections' current records and the fast histories).
//   Control thread (one at a time): SetType, SetFrq, SetGain, SetdQ, SetBypassi,
//     the getters, BiquadCalc, then the base class's SwitchCoefs.
//   Set-up (no audio block running): Init, SetSampRate, SetNoEffect (they
//     re-initialise the sections, which resets their block indices).
#pragma once

#include <cstdint>

#include "BiquadSt.h"
#include "QuorBaseClass.h"

// Band type.
enum FILTER_TYPE : int {
  PEQ_PEAKING = 0,
  PEQ_LOW_SHELF = 1,
  PEQ_HIGH_SHELF = 2,
  PEQ_LOW_PASS = 3,
  PEQ_HIGH_PASS = 4,
};

// Settings of one band on one channel.
struct PeqBandParams {
  int Type;     // FILTER_TYPE
  float Frq;    // Hz
  float Gain;   // dB
  float dQ;
  int Bypassi;  // non-zero: the band passes the signal unchanged
};

class CPeq : public CQuorBaseClass {
 public:
  static constexpr int kNumBands = 10;
  static constexpr int kNumChannels = 2;
  static constexpr int kNumSections = kNumBands * kNumChannels;
  // Two past inputs of the first section, then two past outputs per section.
  static constexpr int kHistory = 2 * kNumBands + 2;
  static constexpr uint32_t kNumKernels = 2;

  using Kernel = void (CPeq::*)(float* in, float* out);

  CPeq();
  ~CPeq() override;

  void Init(float fs, mInitType initType);
  // New rate for the frequency limits; the bands keep their coefficients until
  // the owner recomputes them.
  void SetSampRate(float fs, mInitType initType);
  // Every section becomes the unity section with cleared states; settings stay.
  void SetNoEffect();

  // Out-of-range band (0..9) or channel (0..1) indices are ignored.
  void SetType(int band, FILTER_TYPE type, int channel);
  void SetFrq(int band, float hz, int channel);
  void SetGain(int band, float dB, int channel);
  void SetdQ(int band, float q, int channel);
  void SetBypassi(int band, int bypass, int channel);

  // Out-of-range indices read as the constructor's band settings.
  FILTER_TYPE GetType(int band, int channel) const;
  float GetFrq(int band, int channel) const;
  float GetGain(int band, int channel) const;
  float GetdQ(int band, int channel) const;
  int GetBypassi(int band, int channel) const;

  // Designs the band from its stored settings into its section(s).
  void BiquadCalc(int band, int channel);
  // Second-order Butterworth low-pass (false) or high-pass (true), five floats.
  static void LHpfCoefs(bool highPass, float hz, float fs, float* coefs);
  // The five coefficients BiquadCalc would design for these settings at fs.
  static void DesignBand(const PeqBandParams& band, float fs, float* coefs);

  // Kernel 1: the twenty sections on one stereo frame with one shared history
  // per channel. in and out may be the same frame.
  void FastProcess(float* in, float* out);
  // The same result through each section's own states (not in the kernel table).
  void NormalProcess(float* in, float* out);
  // Kernel 0: out = in.
  void BypassProcess(float* in, float* out);
  // The kernel-table entry of the current block's processing mode.
  void ProcessFrame(float* in, float* out) {
    const uint32_t mode = CurrentMode();
    (this->*mKernelTable[mode < kNumKernels ? mode : 0])(in, out);
  }

  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? mKernelTable[mode] : nullptr; }
  const CBiquadSt& Section(int index) const { return mSections[index]; }
  float Fs() const { return mFs; }
  float MaxFrq() const { return mMaxFrq; }
  float MinFrq() const { return mMinFrq; }
  int NumBands() const { return mNumBands; }

 protected:
  Kernel mKernelTable[kNumKernels];
  float mFs = 48000.0f;
  float mMaxFrq = 22800.0f;
  float mMinFrq = 16.0f;
  int mNumBands = kNumBands;

 public:
  bool mDiscreteMode = false;

 protected:
  PeqBandParams mBands[kNumBands][kNumChannels];
  CBiquadSt mSections[kNumSections];
  float mFastStates[kNumChannels][kHistory] = {};

 private:
  static bool ValidIndices(int band, int channel) {
    return band >= 0 && band < kNumBands && channel >= 0 && channel < kNumChannels;
  }
  // The record a getter reads: the channel's in the discrete mode, else channel 0's.
  const PeqBandParams& ReadRecord(int band, int channel) const {
    return mBands[band][mDiscreteMode ? channel : 0];
  }
  // Applies a store to the records the selection rule names.
  template <class Store>
  void Write(int band, int channel, Store store);
  const char* DiscreteText() const { return mDiscreteMode ? "ON" : "OFF"; }
  const char* ChannelText(int channel) const;
  void ClearFastStates();
};
