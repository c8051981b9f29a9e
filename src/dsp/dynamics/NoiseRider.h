// CNoiseRider: raises the playback volume when the surroundings get noisy.
//
// Two instances in two audio streams of one machine work together. A capture
// instance (mode 2, kernel `analyze`) measures the ambient noise in the
// microphone signal through a K-weighting filter and turns it into a ride
// gain; a render instance (mode 1, kernel `process`) turns that gain into a
// new operating-system output volume through the host interface
// CSystemUtilityAccess. They meet in the System V block "NoiseRiderSharedData"
// (NoiseRiderSharedData below). Neither kernel changes the audio samples.
//
// The shared block is written by another process, so the render side checks
// every value it takes from it: a gain that is not a positive finite number
// makes the frame count as "no new data"; the other values are clamped to the
// range the capture side can produce (see NoiseRider.cpp).
//
// Thread contract
//   Audio thread (of its stream): ProcessFrame, process, analyze,
//     processByPass, Reset. Nothing here allocates or locks; `process` calls the
//     host interface on that thread and traces (a no-op while tracing is off).
//   Control thread: every setter, SetByPassValue, SetMode, SetSystemVolume,
//     SetSystemUtilityAccess, GetNoiseRMS, GetOutputGain, OnQueueIsEmpty. The
//     settings they change are atomics the audio thread reads per frame;
//     SetSystemVolume's reset of the ride state is handed to the audio thread,
//     which performs it at the start of its next kernel call.
//   Set-up (no kernel running): construction, Init, destruction, and the
//     observers of audio-side state (RideGain, HoldCounter, ...), meant for
//     tests.
// The module takes no part in the double-buffer switching: it allocates no
// coefficient record, and its processing mode (also mirrored into both of the
// base's mode slots) applies from the next frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "QuorBaseClass.h"
#include "platform.h"
#include "realtime.h"

// The embedding host's access to the operating system's output volume. Only
// these two operations are used here, in this slot order.
class CSystemUtilityAccess {
 public:
  virtual ~CSystemUtilityAccess() = default;
  // Sets the system output volume to dB.
  virtual void SetSystemVolumeDB(float dB) = 0;
  // Must answer true before the rider changes the volume.
  virtual bool IsSystemVolumeAccessible() = 0;
};

inline constexpr const char* kNoiseRiderSharedDataName = "NoiseRiderSharedData";

// The 24-byte record both instances share. Plain 32-bit words, accessed with
// single loads and stores (std::atomic_ref); no lock.
struct NoiseRiderSharedData {
  float newData;        // capture: 1.0 per analysed frame; render: reads and clears
  float rideGain;       // linear
  float maxGain;        // linear
  float minGain;        // linear
  float noiseEnvelope;  // weighted noise level before the reference is taken off
  float resetRequest;   // render: 1.0 after a volume change it did not make
};
static_assert(sizeof(NoiseRiderSharedData) == 24);

class CNoiseRider : public CQuorBaseClass {
 public:
  static constexpr uint8_t kModeBypass = 0;
  static constexpr uint8_t kModeRender = 1;
  static constexpr uint8_t kModeCapture = 2;
  static constexpr int kNumKernels = 3;
  using Kernel = void (CNoiseRider::*)(float* in, float* out);

  CNoiseRider();
  ~CNoiseRider() override;

  // Stores the rate (a rate that is not finite or outside 8 kHz .. 384 kHz is
  // taken as the nearest limit, 48 kHz when not a number) and the mode when it
  // is 1 or 2, selects that mode's kernel, sets every default, designs the
  // weighting filter, attaches the shared block (once) and writes its six words.
  void Init(float fs, unsigned char mode, mInitType initType);

  void SetSystemUtilityAccess(CSystemUtilityAccess* host);
  // 1 selects the bypass kernel; any other value the stored mode's kernel.
  void SetByPassValue(unsigned char v);
  // 1 or 2 becomes the stored mode (used from the next Init or activation).
  void SetMode(unsigned char m);
  // A volume the system reports (dB). Above 0 dB or not finite: ignored. flag 0
  // (a change the rider did not make) also makes it the base volume, resets the
  // ride state and asks the capture instance to reset too.
  void SetSystemVolume(float dB, signed char flag);
  // Takes the present noise as the new reference of the ride law and the gain
  // back to 1. Audio thread or set-up.
  void Reset();
  // -80 .. -1 dB; other values store nothing (the law is still recomputed).
  void SetThresholdMin(float dB);
  void SetThresholdMax(float dB);
  // Offset of both thresholds (dB, limited to +-100 dB; not finite: ignored).
  void SetSystemInputGain(float dB);
  // 1 .. 5000 ms, else ignored.
  void SetNoiseMeanAtk(float ms);
  void SetNoiseMeanRel(float ms);
  void SetGainMeanAtk(float ms);
  void SetGainMeanRel(float ms);
  // 0 .. 5000 ms, else ignored.
  void SetHoldVadTime(float ms);
  // 0 .. 18 dB, else ignored.
  void SetMaxGain(float dB);
  // Not finite: ignored.
  void SetOutputGain(float g);
  // The noise level when at least 1e-4, else 0.
  float GetNoiseRMS() const;
  // The gain of the last volume change the render side made (1 in bypass).
  float GetOutputGain() const { return m_fOutputGain; }
  void OnQueueIsEmpty() { m_uQueueIsEmpty = 1; }

  // (cos b - cos a) / (1 - cos(a + b)), 0 when the denominator is 0: the
  // first-order all-pass substitution coefficient that moves the normalised
  // angular frequency b to a.
  static double Ord1Ph2(double a, double b);

  // ---- kernels: one stereo frame each; in and out may be the same frame ----
  // Runs the kernel of the active mode.
  void ProcessFrame(float* in, float* out) {
    (this->*m_KernelTable[m_uActiveMode.load(std::memory_order_acquire)])(in, out);
  }
  void process(float* in, float* out);
  void analyze(float* in, float* out);
  void processByPass(float* in, float* out) override;

  // ---- observers --------------------------------------------------------------
  uint8_t ActiveMode() const { return m_uActiveMode.load(std::memory_order_acquire); }
  uint8_t StoredMode() const { return m_uStoredMode.load(std::memory_order_acquire); }
  bool IsSharedMemoryOpen() const { return m_Shared.GetPointer() != nullptr; }
  float SampleRateHz() const { return m_fFs; }
  // Halved weighting coefficients, per section {b2, b0, b1, a2, a1} / 2.
  const float* WeightingCoefs() const { return m_fWeighting; }
  double NoiseAttackPole() const { return m_dNoiseAtk; }
  double GainAttackPole() const { return m_dGainAtk; }
  float HoldTimeSamples() const { return m_fHoldTime; }
  float ThresholdMinDb() const { return m_fThresholdMinDb; }
  float ThresholdMaxDb() const { return m_fThresholdMaxDb; }
  float ThresholdMinLinear() const { return m_fMinThreshold; }
  float ThresholdMaxLinear() const { return m_fMaxThreshold; }
  float MaxGain() const { return m_fMaxGain; }
  float MinGain() const { return m_fMinGain; }
  float Slope() const { return m_fSlope; }
  float Intercept() const { return m_fIntercept; }
  double LowThreshold() const { return m_dLowThreshold; }
  float CurrentSystemVolume() const { return m_fCurrentSystemVolume; }
  float BaseSystemVolume() const { return m_fBaseSystemVolume; }
  // Audio-side state (set-up only).
  double RideGain() const { return m_dRideGain; }
  float HoldCounter() const { return m_fHoldCounter; }
  float LastAppliedGain() const { return m_fLastGain; }
  float AccumulatedRatio() const { return m_fAccumulatedRatio; }

 private:
  template <class T>
  using Field = kelto::rt::AtomicField<T>;

  void SelectMode(uint8_t mode);
  void UpdateLaw();
  void ApplyThresholdMin(float dB);
  void ApplyThresholdMax(float dB);
  void DesignWeighting();
  double Pole(float ms) const;
  // The audio thread's view of the shared block, refreshed by the kernels.
  NoiseRiderSharedData* RefreshShared();
  void TakePendingReset();
  float Weight(float x);

  Kernel m_KernelTable[kNumKernels];
  std::atomic<CSystemUtilityAccess*> m_pHost{nullptr};
  std::atomic<uint8_t> m_uActiveMode{0};
  std::atomic<uint8_t> m_uStoredMode{kModeRender};
  std::atomic<bool> m_bResetPending{false};
  std::atomic<uint8_t> m_uQueueIsEmpty{0};
  float m_fFs = 48000.0f;

  // Settings (control thread writes, audio thread reads).
  Field<float> m_fMinThreshold{0.01f};
  Field<float> m_fMaxThreshold{0.1f};
  Field<double> m_dNoiseAtk{0.0};
  Field<double> m_dNoiseAtkSq{0.0};
  Field<double> m_dNoiseRel{0.0};
  Field<double> m_dNoiseRelSq{0.0};
  Field<double> m_dGainAtk{0.0};
  Field<double> m_dGainRel{0.0};
  Field<float> m_fSlope{0.0f};
  Field<float> m_fIntercept{1.0f};
  Field<double> m_dLowThreshold{0.0};
  Field<float> m_fMinGain{1.0f};
  Field<float> m_fMaxGain{7.943282f};
  Field<float> m_fMaxSystemVolume{0.0f};
  Field<float> m_fCurrentSystemVolume{0.0f};
  Field<float> m_fBaseSystemVolume{0.0f};
  Field<float> m_fSystemInputGain{0.0f};
  Field<float> m_fThresholdMinDb{-40.0f};
  Field<float> m_fThresholdMaxDb{-20.0f};
  Field<float> m_fOutputGain{1.0f};
  Field<float> m_fNoiseLevel{0.0f};
  Field<float> m_fOnsetFloor{0.01f};
  Field<float> m_fHoldTime{144000.0f};

  // Audio-side state.
  double m_dNoiseEnv1 = 0.0;
  double m_dNoiseEnv2 = 0.0;
  double m_dReference = 0.0;
  double m_dRefEnv1 = 0.0;
  double m_dRefEnv2 = 0.0;
  double m_dRideGain = 1.0;
  float m_fLastGain = 1.0f;
  float m_fAccumulatedRatio = 1.0f;
  float m_fFastUp = 0.0f;
  float m_fFastDown = 0.0f;
  float m_fFast = 1.0f;
  float m_fSlowUp = 0.0f;
  float m_fSlowDown = 0.0f;
  float m_fSlow = 1.0f;
  float m_fHoldCounter = 0.0f;
  float m_fHeldGain = 1.0f;
  float m_fWeighting[10] = {};
  float m_fWeightState[2][4] = {};  // x[n-1], x[n-2], y[n-1], y[n-2] per section

  CSharedBlock m_Shared;
  NoiseRiderSharedData* m_pShared = nullptr;
};
