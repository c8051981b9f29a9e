// CDynamicBand: one band of the eight-band dynamics (CMultiBand), a dynamic
// equaliser band. Per stereo frame it filters a side-chain frame through the
// band's detector, drives its compressor with the detector level and applies the
// compressor gain (times a make-up gain) to the audio through the all-pass band
// or shelf structure of its CDynamicsFilter; the compressor sets that gain.
// Each band acts on left, right, or the two together.
//
// The compressor (CPolyCompSt) and the band filter (CDynamicsFilter) are
// registered as double-buffer children, so their records switch with the band's.
// The band never cross-fades its own bypass: a change lands at the next switch.
//
// Thread contract
//   Audio thread (the owner's kernel, once per frame): Process and the four
//     kernels; they read the current records of the band, its compressor and its
//     filter, and write the band's filter states, gain state, frame toggle and
//     attenuation meter.
//   Control thread (one at a time, the owner's): SetByPassValue,
//     SetCompressorByPassValue, SetMakeup, SetChannelMode, SetLightMode and the
//     setters of Compressor() and Filter(); they write prepare records and plain
//     fields, and the owner hands over.
//   Any thread: AttenMeter() (a relaxed atomic; SetAttenMeter writes it too).
//   Set-up (no audio block running): Init, InitStates.
#pragma once

#include <atomic>
#include <cstdint>

#include "DynamicsFilter.h"
#include "PolyCompSt.h"
#include "QuorBaseClass.h"

struct DynamicBandCoefs {
  int32_t mCompressorBypass;  // non-zero: the compressor gain is forced to 1.0
  int32_t mSolo;              // non-zero: the band filter runs on the detector signal
  float mMakeup;              // linear
  int32_t mLightMode;         // non-zero: the side chain runs on every second frame
};
static_assert(sizeof(DynamicBandCoefs) == 16);

class CDynamicBand : public CQuorBaseClass {
 public:
  static constexpr uint32_t kNumKernels = 4;
  enum ChannelMode : int { kBoth = 0, kLeft = 1, kRight = 2 };
  // Every kernel takes (input frame, output frame, side-chain frame), each a
  // stereo pair; the side-chain frame may be overwritten with the detector signal.
  using Kernel = void (CDynamicBand::*)(float* in, float* out, float* sc);

  CDynamicBand();
  ~CDynamicBand() override;

  // The channel count is not used: a band always sees stereo frames.
  void Init(float fs, int channels, mInitType initType);
  void InitStates();

  // v > 0 bypasses the band; any other value runs the kernel of its channel mode.
  void SetByPassValue(int v);
  void SetCompressorByPassValue(int v);
  // A make-up that is not finite in linear terms is refused.
  void SetMakeup(float dB);
  // 0 both channels, 1 left only, any other value right only.
  void SetChannelMode(int m);
  void SetLightMode(int l);
  void SetAttenMeter(float g) { mAttenMeter.store(g, std::memory_order_relaxed); }

  static float dBToGain(float dB);
  static float GainToDB(float g);

  // Kernel 0 (out = in, meter 1.0), 1 both channels, 2 left only, 3 right only.
  void processByPass(float* in, float* out, float* sc);
  using CQuorBaseClass::processByPass;
  void processBandStereoBoth(float* in, float* out, float* sc);
  void processBandStereoLeft(float* in, float* out, float* sc);
  void processBandStereoRight(float* in, float* out, float* sc);
  // The kernel-table entry of the current block's processing mode.
  void Process(float* in, float* out, float* sc) {
    const uint32_t mode = CurrentMode();
    (this->*mKernelTable[mode < kNumKernels ? mode : 0])(in, out, sc);
  }
  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? mKernelTable[mode] : nullptr; }

  // The kernel index that runs a band of channel mode m.
  static uint32_t KernelForChannelMode(int m) { return m == kBoth ? 1u : (m == kLeft ? 2u : 3u); }

  CPolyCompSt& Compressor() { return mCompressor; }
  const CPolyCompSt& Compressor() const { return mCompressor; }
  CDynamicsFilter& Filter() { return mFilter; }
  const CDynamicsFilter& Filter() const { return mFilter; }
  int ChannelMode() const { return mChannelMode; }
  int LightMode() const { return mLightMode; }
  int FrameToggle() const { return mFrameToggle; }
  float GainState() const { return mGainState; }
  float AttenMeter() const { return mAttenMeter.load(std::memory_order_relaxed); }

 private:
  // Side chain and gain of one frame for the channels in [first, last]; returns
  // the gain to apply (before make-up) and leaves the detector signal in d.
  float SideChain(const DynamicBandCoefs& r, const DynamicsFilterCoefs& f, const float* sc, float* d, int first,
                  int last);
  float Detect(const DynamicsFilterCoefs& f, float s, int ch);
  float BandFilter(const DynamicsFilterCoefs& f, float x, float gain, float mapped, int ch);
  template <int First, int Last>
  void ProcessChannels(float* in, float* out, float* sc);

  float mFs = 44100.0f;
  float mGainState = 1.0f;
  int mChannelMode = kBoth;
  int mLightMode = 0;
  int mFrameToggle = 1;
  std::atomic<float> mAttenMeter{1.0f};
  CPolyCompSt mCompressor;
  CDynamicsFilter mFilter;
  // Per channel. Detector: [0..1] input history, [2..3] first section's output
  // (the shelf's second-order section), [4..5] second section's output (the
  // shelf's first-order output in [4]), [6..7] third section's output. Band
  // filter: three sections of {input history 2, output history 2}; the shelf
  // uses [0..1] input, [2..3] second-order output, [4] first-order output.
  // Never cleared after construction: a structure change reuses them as they are.
  float mDetState[2][8] = {};
  float mBandState[2][12] = {};
  Kernel mKernelTable[kNumKernels];
};
