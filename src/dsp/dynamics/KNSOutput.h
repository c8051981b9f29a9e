// cKNSOutput: the noise-suppressor stage the effect chain runs, one stereo
// frame per call, over two cKNS suppressors.
//
// VOICE: suppressor 0 processes the stereo frame directly. MEDIA: the frame is
// split into mid and side, each runs through its own one-channel suppressor,
// and the two are recombined (out = mid' +/- side'). Light mode always runs
// suppressor 0 alone on two channels with the four-band half-rate path.
//
// The user settings (active, mode, intensity, light) map onto the suppressors
// through one row of the table kfOutputDefault: row = intensity + 2 x light.
// Loading a row writes the sixteen frequency-scaling values into each
// suppressor's prepare record, then the position, floor, smoothing and band
// range, the expander depth and hold offset of the first six bands, switches
// the band limiters on and finally runs the two frequency-scaling operations,
// so the scaled time constants always win over the defaults that the band
// setters write.
//
// Thread contract
//   Audio thread: ProcessQuorNR_MEDIA, ProcessQuorNR_VOICE, processByPass,
//     KernelFor / Process (current records only), and the base class's
//     PreProcess / PostProcess.
//   Control thread (the effect chain's, under its lock): SetParameter,
//     SetLightMode, SetByPassValue, SetIntensity, UpdateProcessFunc and the
//     getters. SetParameter hands the coefficients over itself (SwitchCoefs,
//     waiting in 1 ms sleeps while a block runs); the others leave the hand-over
//     to the caller. Both suppressors are this stage's double-buffer children,
//     so their settings switch together with the stage's record.
//   Set-up only (no block running): Init.
#pragma once

#include <cstdint>

#include "KNS.h"
#include "QuorBaseClass.h"

// The stage's coefficient record.
struct KnsOutputCoefs {
  int32_t mode;       // 0 VOICE, 1 MEDIA; other values keep the kernel
  int32_t light;      // 0 or 1
  int32_t intensity;  // 0 or 1
};
static_assert(sizeof(KnsOutputCoefs) == 12);

class cKNSOutput : public CQuorBaseClass {
 public:
  using Kernel = void (cKNSOutput::*)(float*, float*);

  enum Param : unsigned {
    PARAM_ACTIVE = 16,
    PARAM_MODE = 17,
    PARAM_INTENSITY = 18,
  };
  enum ProcessingMode : uint32_t {
    kModeMedia = 0,
    kModeVoice = 1,
    kModeByPass = 2,
  };

  cKNSOutput();
  ~cKNSOutput() override;

  void processByPass(float* in, float* out) override;

  void Init(float fs, mInitType initType);

  // Always true (1). 16 active, 17 mode, 18 intensity; every id ends with the
  // coefficient hand-over.
  bool SetParameter(unsigned id, double value);
  // Light mode 0/1 (other values are clamped); the caller hands over afterwards.
  void SetLightMode(int light);
  bool GetParameter(unsigned id, double& value) const;
  static bool GetDefaultParameter(unsigned id, double& value);
  // Like parameter 16 without the hand-over.
  void SetByPassValue(int active);
  // Like parameter 18 without the hand-over.
  void SetIntensity(int intensity);
  // The kernel selection alone.
  void UpdateProcessFunc();

  // ---- audio thread ---------------------------------------------------------------
  void ProcessQuorNR_MEDIA(float* in, float* out);
  void ProcessQuorNR_VOICE(float* in, float* out);
  Kernel KernelFor(uint32_t mode) const;
  void Process(float* in, float* out) { (this->*KernelFor(CurrentMode()))(in, out); }

  // ---- inspection -------------------------------------------------------------------
  cKNS& Instance(int i) { return mKNS[i]; }
  const cKNS& Instance(int i) const { return mKNS[i]; }
  float Fs() const { return mFs; }
  int NumChannels() const { return mNumChannels; }
  const KnsOutputCoefs* PrepareRecord() const { return PrepareCoefs<KnsOutputCoefs>(); }

 protected:
  cKNS mKNS[2];
  float mFs = 48000.0f;
  int mNumChannels = 1;
  Kernel mKernelTable[3];

 private:
  void SelectKernel(int bypassValue);
  // Loads table row `row` into both suppressors; fromInit takes the band
  // limiter flags from the row instead of switching them on.
  void LoadRow(int row, bool fromInit);
  int CurrentRow() const;
};
