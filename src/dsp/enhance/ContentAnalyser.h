// CQuorSense: watches the stereo input of the stereo chain and decides whether
// the material is mono in practice (both channels equal for over 5 s) and
// whether it sounds poor (narrow band, bass cut, or similar), from
// the inter-channel correlation below 2 kHz, the balance of a band below 100 Hz
// against one at 150-250 Hz, a crest measure and the spectral balance of an FFT
// above 8 kHz. The audio passes untouched; the results appear in the
// CQuorSenseInfo part.
//
// The analysis accumulates from its last start. It starts again on a change of
// the caller's reset token, when calls stop for over 0.1 s, when content is
// followed by over 2 s of pure digital zeros, and on leaving
// bypass.
//
// Thread contract
//   Audio thread: Process / ProcessByPass (through ProcessBlock or the kernel
//     table), and the step functions Process calls. Nothing there allocates or
//     locks; a restart re-runs Init at the rate it already has, which only
//     clears state and reads the clock.
//   Control thread: SetByPassValue (the restart it causes is handed to the
//     audio thread's next block), GetQuorSenseInfo (the verdict words are read
//     and written atomically).
//   Set-up (no block running): construction, Init with a new rate (designs the
//     filters, builds the FFT object), SetClock, destruction, and the observers
//     of the analysis state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "BiquadSt.h"
#include "QuorBaseClass.h"
#include "fft.h"

// The verdict record: four 32-bit words.
struct CQuorSenseInfo {
  int32_t m_Spare = 0;
  int32_t m_RenderIsMono = 0;   // 0/1
  int32_t m_ResetToken = 0;     // the reset token of the last block
  int32_t m_RenderIsLowFi = 0;  // 0/1
};
static_assert(sizeof(CQuorSenseInfo) == 16);

class CQuorSense : public CQuorBaseClass, public CQuorSenseInfo {
 public:
  // in: interleaved frames, stride = channel count (the first two are analysed).
  using Kernel = void (CQuorSense::*)(const float* in, int frames, int stride, int resetToken);
  // Seconds of a monotonic clock.
  using Clock = double (*)(void* context);

  static constexpr int kKernelProcess = 0;
  static constexpr int kKernelByPass = 1;
  static constexpr int kMaxFftSize = 4096;
  static constexpr int kBankASections = 4;
  static constexpr int kBankBSections = 10;
  static constexpr int kBankCSections = 3;

  CQuorSense();
  ~CQuorSense() override;

  // Restarts the analysis; at a new rate (one that is not finite or outside
  // 8 kHz .. 384 kHz is taken as the nearest limit, 48 kHz when not a number)
  // also designs the three filter banks, the FFT of about 10 ms and its window.
  void Init(float fs);

  // One block. Does nothing before the first Init, for a null buffer, fewer
  // than one frame or fewer than two channels.
  void Process(const float* in, int frames, int stride, int resetToken);
  void ProcessByPass(const float* in, int frames, int stride, int resetToken);
  // Runs the kernel the bypass value selects.
  void ProcessBlock(const float* in, int frames, int stride, int resetToken) {
    (this->*m_KernelTable[m_uKernel.load(std::memory_order_acquire)])(in, frames, stride, resetToken);
  }

  // Leaving bypass (true, then false) restarts the analysis and clears both
  // verdicts at once.
  void SetByPassValue(bool bypass);
  // Copies the mono verdict into word 1 and the low-fi verdict into word 3.
  void GetQuorSenseInfo(CQuorSenseInfo& out) const;

  // ---- the steps of Process ----------------------------------------------------
  void CheckIfRenderIsMono(const float* in, int frames, int stride);
  void CalculateStereoChXcorr(const float* in, int frames, int stride);
  void DetectHpfTraces(const float* in, int frames, int stride);
  void CalculateDynamicRangeFeatures(const float* in, int frames, int stride);
  void CheckIfRenderIsLowBandWidth(const float* in, int frames);
  void DecideIfRenderIsLowFi(int frames);
  void InitFilters();

  // Replaces the clock (null restores the system's monotonic clock).
  void SetClock(Clock clock, void* context);

  // ---- observers (set-up only) ------------------------------------------------
  float SampleRateHz() const { return m_fFs; }
  int FftSize() const { return m_iFftSize; }
  // k1..k4 for i = 0..3.
  int BinIndex(int i) const { return (i >= 0 && i < 4) ? m_iBin[i] : 0; }
  int CallCount() const { return m_iCallCount; }
  int BlockCount() const { return m_iBlockCount; }
  float LeadingSilence() const { return m_fLeadingSilence; }
  double Energy() const { return m_dEnergy; }
  double Peak() const { return m_dPeak; }
  int FftFrameCount() const { return m_iFftFrames; }
  bool LowBandwidth() const { return m_bLowBandwidth != 0; }
  bool DeepLowBandwidth() const { return m_bDeepLowBandwidth != 0; }
  int ChannelIndex() const { return m_iChannelIndex; }
  // The five current coefficients {b0, b1, b2, a1, a2} of a left-channel
  // section: bank 0 = A, 1 = B, 2 = C; null for an index out of range.
  const float* BankCoefs(int bank, int section) const;
  bool RenderIsMono() const { return Word(m_RenderIsMono) != 0; }
  bool RenderIsLowFi() const { return Word(m_RenderIsLowFi) != 0; }

 private:
  static int32_t Word(const int32_t& w) { return std::atomic_ref<const int32_t>(w).load(std::memory_order_acquire); }
  static void SetWord(int32_t& w, int32_t v) { std::atomic_ref<int32_t>(w).store(v, std::memory_order_release); }
  void Restart();
  double Now() const;
  // |X[k]|^2 of the M-point DFT of one channel, for any k (the half spectrum
  // holds k = 0 .. M/2; the others follow from the symmetry of a real signal).
  float BinPower(const cmplxFFT* spectrum, int k) const;

  Kernel m_KernelTable[2];
  std::atomic<uint32_t> m_uKernel{kKernelProcess};
  std::atomic<bool> m_bRestartRequested{false};
  uint8_t m_uBypass = 0;
  Clock m_pClock;
  void* m_pClockContext = nullptr;

  int32_t m_iCallCount = 1;
  int32_t m_iBlockCount = 1;
  int32_t m_iLastDifferingBlock = 0;
  int32_t m_iSilentSamples = 0;
  uint8_t m_bSilentSinceInit = 1;
  float m_fLeadingSilence = 0.0f;
  double m_dEnergy = 0.0;
  double m_dPeak = 0.0;
  double m_dSpare = 0.0;
  double m_dSxy = 0.0;
  double m_dSyy = 0.0;
  double m_dSxx = 0.0;
  float m_fA[2] = {0.0f, 0.0f};
  float m_fB[2] = {0.0f, 0.0f};
  int32_t m_iChannelIndex = 0;
  float m_fE1[2] = {0.0f, 0.0f};
  float m_fE2[2] = {0.0f, 0.0f};
  float m_fE3[2] = {0.0f, 0.0f};
  uint8_t m_bLowBandwidth = 0;
  uint8_t m_bDeepLowBandwidth = 0;
  float m_fFs = 0.0f;
  int32_t m_iBin[4] = {0, 0, 0, 0};
  double m_dLastCallTime = 0.0;
  double m_dCallTime = 0.0;

  // Filter banks, one cascade per channel.
  CBiquadSt m_BankA[2][kBankASections];
  CBiquadSt m_BankB[2][kBankBSections];
  CBiquadSt m_BankC[2][kBankCSections];

  // FFT: a frame of M samples per channel is analysed every M frames. The
  // input buffers hold up to one frame plus one block of at most M frames.
  int32_t m_iFill = 0;
  int32_t m_iFftFrames = 0;
  int32_t m_iFftSize = 0;
  alignas(16) float m_fBufL[2 * kMaxFftSize] = {};
  alignas(16) float m_fBufR[2 * kMaxFftSize] = {};
  alignas(16) float m_fWindow[kMaxFftSize] = {};
  alignas(16) float m_fWindowed[kMaxFftSize] = {};
  alignas(16) cmplxFFT m_SpectrumL[kMaxFftSize / 2] = {};
  alignas(16) cmplxFFT m_SpectrumR[kMaxFftSize / 2] = {};
  alignas(16) cmplxFFT m_Twiddles[kMaxFftSize / 2] = {};
  alignas(16) int m_BitReverse[kMaxFftSize] = {};
  // N bins followed by N floats.
  alignas(16) cmplxFFT m_FftWork[kMaxFftSize + kMaxFftSize / 2] = {};
  std::unique_ptr<FFT> m_pFFT;
};
