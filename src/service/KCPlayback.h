// KCPlayback: plays what is played into "Jk Headphones" on the real output
// device in use. It owns the output unit, the virtual-device reader, the DSP
// host and the capture recorder. Each output cycle the render callback pulls a
// buffer out of the driver's ring, processes it with the DSP (skipped in
// bypass) and mixes the channels down to stereo (left = c0 + 0.7071 c2 + c4 + c6, right = c1 + 0.7071 c2 +
// c5 + c7; c3 is dropped), plays silence while muted and for about 1.5 s after
// every restart, hands every played buffer to the recorder, and measures how
// long it took.
//
// Buffers hold kBufferCapacityFrames frames (the largest device buffer) of at
// least 8 channels, so any buffer size the device accepts is served; a cycle
// whose frame count is not the buffer size in force is not played. Samples
// from the ring are another process's data: anything not finite is played as
// 0 and never reaches the DSP, and the rest is bounded to +-kInputLimit.
// What leaves the engine is checked before the device: a buffer holding a
// non-finite sample plays as silence, and when the DSP made it the engine
// plays silence until a watch thread has re-initialised the DSP (logged at
// most once per second); every other sample is kept within +-kOutputCeiling,
// and the unprocessed fold within +-kFoldCeiling.
// A buffer size the device refuses at a restart falls back to the default.
//
// Thread contract:
// - Command thread: construction, RestartPlayback, PlayAudioStream,
//   SetRecordToFile, the three On... handlers and destruction.
// - Audio thread (the output unit's IO cycle): AudioIOProc only. It reads the
//   preferences' m_Mute and m_BypassAPOProcessing, takes no lock, allocates
//   nothing, logs nothing and does no I/O (the recorder buffers on its own).
// - GetPeakCPUUsage: any thread (reads the cycle-time ring without a lock).
// - EmergencyThreadSafeStop: any thread, typically the audio system's
//   notification thread; it only stops the unit.
// - The watch thread (started by the constructor, ended by the destructor)
//   re-initialises a DSP instance that produced non-finite output; the audio
//   thread leaves the DSP alone from the moment it reports that until the
//   reset is done, and m_DspMutex keeps the reset apart from the command
//   thread's own DSP set-up and release.
// The engine changes its buffers and the DSP instance only while the unit is
// stopped and no callback is in flight.
#pragma once

#include "I_KeltoVirtualDevice.h"
#include "I_Playback.h"
#include "I_QuorAudioAPO.h"
#include "I_RecordAudio.h"
#include "KCPreferences.h"
#include "output_unit.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class KCPlayback : public I_Playback {
 public:
  static constexpr std::uint32_t kBufferCapacityFrames = kelto::host::hal::kMaxIOFrames;
  static constexpr std::uint32_t kMinBufferChannels = 8;
  static constexpr std::uint32_t kDefaultFramesPerBuffer = 512;
  static constexpr std::uint32_t kCycleRingEntries = 3000;
  static constexpr float kCentreGain = static_cast<float>(0.7071067811865476);
  // 12 dB above full scale: room for the DSP to bring hot input down, far below
  // what could overflow its filters.
  static constexpr float kInputLimit = 4.0f;
  // Full scale plus about half a decibel of the DSP's overshoot; the device
  // would clip there anyway.
  static constexpr float kOutputCeiling = 1.0625f;
  // The unprocessed fold adds up to about 3.7 times full scale (a loud 7.1
  // source): a peak limiter holds it at -0.5 dBFS (attack at once, release
  // kFoldReleaseSeconds). A fold that never reaches the ceiling plays exactly
  // as summed.
  static constexpr float kFoldCeiling = 0.94406087f;
  static constexpr double kFoldReleaseSeconds = 0.1;

  // Host ticks for timing a cycle; called twice per cycle on the audio thread,
  // so it must neither block nor allocate.
  using CycleClock = std::uint64_t (*)();

  // The parts the engine owns; a null part is replaced by the service's own
  // (KCKeltoVirtualDevice, KCQuorAudioAPO, KCRecordAudio, the host clock).
  // Tests hand in a clock they advance themselves, so the CPU meter reads
  // the work they stand for and not what the machine's load adds to it.
  struct Parts {
    std::unique_ptr<I_KeltoVirtualDevice> reader;
    std::unique_ptr<I_QuorAudioAPO> dsp;
    std::unique_ptr<I_RecordAudio> recorder;
    CycleClock cycleClock = nullptr;
  };

  explicit KCPlayback(KCPreferences& preferences);
  KCPlayback(KCPreferences& preferences, Parts parts);
  ~KCPlayback() override;

  KCPlayback(const KCPlayback&) = delete;
  KCPlayback& operator=(const KCPlayback&) = delete;

  int PlayAudioStream() override;
  int RestartPlayback() override;
  int SetRecordToFile(bool on) override;
  void OnSampleRateChanged(int rate) override;
  void OnSampleRateChangedOfKeltoVirtualDevice(int rate) override;
  int GetPeakCPUUsage() override;
  void EmergencyThreadSafeStop() override;
  void OnDefaultDeviceChanged(unsigned int deviceId) override;

  // The output unit's render callback; refCon is the engine.
  static kelto::host::hal::OSStatus AudioIOProc(void* refCon, kelto::host::hal::AudioUnitRenderActionFlags* flags,
                                                const kelto::host::hal::AudioTimeStamp* timeStamp,
                                                std::uint32_t busNumber, std::uint32_t frames,
                                                kelto::host::hal::AudioBufferList* data);

  // State for diagnostics and tests (any thread).
  std::uint32_t FramesPerBuffer() const { return m_FramesPerBuffer.load(std::memory_order_acquire); }
  std::uint32_t SilenceCountdown() const { return m_SilenceCountdown.load(std::memory_order_acquire); }
  std::uint32_t CycleRingLength() const { return m_RingLength.load(std::memory_order_acquire); }
  std::uint32_t BufferPeriodTicks() const { return m_BufferPeriod.load(std::memory_order_acquire); }
  std::uint32_t RenderDeviceId() const { return m_RenderDeviceId.load(std::memory_order_acquire); }
  bool IsPlaying() const;
  // Buffers played as silence because they held a non-finite sample, and DSP
  // resets made for them.
  std::uint64_t NonFiniteBuffers() const { return m_NonFiniteBuffers.load(std::memory_order_acquire); }
  std::uint64_t DspResets() const { return m_DspResets.load(std::memory_order_acquire); }

 private:
  bool Stop();
  bool Pause();
  bool Init();
  bool SetupAUHAL();
  void TearDownAUHAL();
  kelto::host::hal::OSStatus SetSampleRate();
  kelto::host::hal::OSStatus SetBufferSize();
  kelto::host::hal::OSStatus GetAndSetAudioStreamFormat();
  void AllocateBuffers();
  // The buffer size in force for a stored one (0 stands for the default).
  static std::uint32_t EffectiveFrames(std::uint16_t stored);

  void Watch();
  void ResetPoisonedDsp();

  void Render(std::uint32_t frames, const kelto::host::hal::AudioTimeStamp* timeStamp,
              kelto::host::hal::AudioBufferList* data);
  void RecordCycle(std::uint64_t ticks);

  KCPreferences& m_Preferences;
  std::unique_ptr<I_RecordAudio> m_pRecorder;
  std::atomic<std::uint32_t> m_RenderDeviceId{0xFFFFFFFFu};
  std::unique_ptr<kelto::host::hal::OutputUnit> m_pOutputUnit;
  mutable std::mutex m_UnitMutex;  // one control thread at a time on the unit; never taken by the callback
  std::unique_ptr<I_KeltoVirtualDevice> m_pReader;
  std::unique_ptr<I_QuorAudioAPO> m_pDSP;
  CycleClock m_CycleClock = nullptr;

  std::unique_ptr<float[]> m_ProcessedBuffer;
  std::unique_ptr<float[]> m_ReadBuffer;
  std::uint32_t m_BufferChannels = 0;  // channels the two buffers hold per frame
  std::uint32_t m_SourceChannels = 0;  // the ring's channels at the last restart (0: no driver)

  std::atomic<std::uint32_t> m_FramesPerBuffer{0};
  std::atomic<std::uint32_t> m_SilenceCountdown{0};
  std::atomic<std::int32_t> m_InFlight{0};

  std::array<std::atomic<std::uint32_t>, kCycleRingEntries> m_CycleTicks{};
  std::atomic<std::uint32_t> m_RingWriteIndex{0};
  std::atomic<std::uint32_t> m_RingLength{kCycleRingEntries};
  std::atomic<std::uint32_t> m_BufferPeriod{1};

  // The buffer size the unit took at the last set-up (0: none yet).
  std::uint32_t m_UnitFrames = 0;

  // The fold's limiter: how far its gain is below 1 (audio thread; 0 again
  // before the unit starts) and the per-sample factor of its release (set for
  // the rate then).
  std::atomic<float> m_FoldReduction{0.0f};
  std::atomic<float> m_FoldRelease{0.0f};

  // DSP recovery: set by the audio thread, cleared by the watch thread.
  std::atomic<bool> m_DspPoisoned{false};
  std::atomic<std::uint64_t> m_NonFiniteBuffers{0};
  std::atomic<std::uint64_t> m_DspResets{0};
  std::mutex m_DspMutex;  // DSP set-up and release, off the audio thread
  unsigned int m_DspChannels = 0, m_DspRate = 0, m_DspFrames = 0;  // under m_DspMutex
  std::mutex m_WatchMutex;
  std::condition_variable m_WatchWake;
  bool m_WatchStop = false;
  std::thread m_WatchThread;
};
