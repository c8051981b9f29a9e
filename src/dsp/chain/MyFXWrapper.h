// CMyFXWrapper: the effect object the ALGFX_ interface creates. It derives
// from CMyFX and adds what sits around the processing paths:
//   - DoProcessEntry picks the path per block (headphone for chain type 3,
//     multichannel for chain type 1 or a non-stereo input, otherwise stereo);
//   - the stereo chain runs at a half or quarter rate behind FIR converters
//     when CMyFX chose a rate reduction;
//   - every stereo block is timed against a budget; an overrun either
//     bypasses the whole chain for a while (action type 0) or switches
//     measured sections off one by one (action type 1) - the load guard;
//   - timing meters (words 32-40, 51, 54, 56) and a fade to mute and back.
// It keeps the load-control parameters (322-332, 335, 2305) and passes every
// other id to CMyFX::SetParameter.
//
// Blocks longer than the maximum frames given to Initialize (or than 7680
// frames) are processed in pieces of at most that size, so no buffer is ever
// overrun whatever the caller passes.
//
// Thread contract
// - Audio thread: DoProcessEntry and what it calls (CheckProcTime,
//   Start/StopMeasureSection, the overload actions, the fade). Never
//   allocates, locks, logs or waits.
// - Control thread (one at a time; the library lock is held): construction,
//   Initialize (no block may run), SetParameter, GetDefaultParameter,
//   SetModulesXFade, the fade starters, destruction. Fields the audio thread
//   also reads or writes are atomics; module switching goes through each
//   module's own double-buffered state and load-control flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "MyFX.h"
#include "rate_converters.h"
#include "realtime.h"

// Flushes denormals for its lifetime and then restores each of the caller's
// bits, flush-to-zero first (MXCSR FTZ and DAZ on x86, FPCR.FZ on ARM64).
class CKeltoDenormalizer : public kelto::rt::ScopedFlushDenormals {
 public:
  static constexpr uint32_t kFlushToZero = static_cast<uint32_t>(kelto::rt::kFlushToZeroBit);
  static constexpr uint32_t kDenormalsAreZero = static_cast<uint32_t>(kelto::rt::kDenormalsAreZeroBit);
};

class CMyFXWrapper : public CMyFX {
 public:
  // Time record of one measured section of the stereo chain (ticks in
  // microseconds).
  class CSectionProcessMeasure {
   public:
    CSectionProcessMeasure() = default;
    virtual ~CSectionProcessMeasure() = default;
    CSectionProcessMeasure(const CSectionProcessMeasure&) = delete;
    CSectionProcessMeasure& operator=(const CSectionProcessMeasure&) = delete;

    CMyFXWrapper* m_pOwner = nullptr;
    CQuorBaseClass* m_pModule = nullptr;
    std::atomic<uint32_t> m_Enabled{1};
    std::atomic<uint32_t> m_Measured{1};
    std::atomic<uint64_t> m_StartTick{0};
    std::atomic<uint64_t> m_StopTick{0};
    std::atomic<double> m_LastTime{0.0};
    std::atomic<double> m_SumTime{0.0};
    std::atomic<double> m_BlockTime{0.0};
  };

  static constexpr int kSectionCount = 6;
  // Largest piece of a block the host processes in one go.
  static constexpr unsigned int kMaxBlockFrames = 7680;

  // Load-control parameter ids.
  enum : unsigned int {
    kIdBypassAll = 1,
    kIdChainType = 140,
    kIdMeasureActive = 322,
    kIdMeasureThreshold = 323,
    kIdBypassLength = 324,
    kIdActionType = 325,
    kIdP2BXFade = 326,
    kIdSection00Enable = 327,
    kIdSection05Enable = 332,
    kIdFadeOnSilent = 335,
    kIdResetBrokenRTEvents = 2305,
  };

  CMyFXWrapper();
  ~CMyFXWrapper() override;

  bool SetParameter(unsigned int id, double value) override;
  bool GetDefaultParameter(unsigned int id, double& value) override;
  bool Initialize(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out, unsigned int maxFrames,
                  mInitType initType, int streamType, int streamIndex, int chainType, int meterSpare) override;

  int CheckProcTime() override;
  void StartMeasureSection(int section) override;
  void StopMeasureSection(int section) override;
  void SetModulesXFade(int on) override;

  void SetFadeFromProcessToMute() override;
  void SetFadeFromMuteToProcess() override;
  bool GetFadeOnSilentEnable() override;
  void DoProcessEntry(float* out, const float* in, unsigned int* inBytes, unsigned int* outBytes) override;
  unsigned int GetNumInputChannels() override;
  unsigned int GetNumOutputChannels() override;

  // 10^(dB/20).
  static float dBToGain(float dB);

  // Binds the sections to their modules and resets their times; a section
  // that is enabled but was switched off by an overrun is switched back on.
  void InitializeSections();
  // Action type 0 or 1 (others are ignored); resets the overload state.
  void SetRealTimeMeasureProcess(int type);

  // ===== members, in declaration order =====================================
  std::atomic<uint32_t> m_MeasureActive{0};
  std::atomic<double> m_ThresholdPercent{1.0};
  std::atomic<double> m_Budget{10.0};
  std::atomic<uint32_t> m_BypassStay{0};
  std::atomic<uint32_t> m_BypassSeconds{3};
  std::atomic<uint32_t> m_BypassBlocks{300};
  uint64_t m_BlockStartTick = 0;
  uint64_t m_BlockStopTick = 0;
  uint64_t m_BlockElapsed = 0;
  std::atomic<uint32_t> m_BrokenRTEvents{0};
  std::atomic<int32_t> m_BypassCountdown{-1};
  float* m_pBlockBuffer = nullptr;
  std::atomic<uint8_t> m_UserBypassAll{0};
  std::atomic<float> m_BlockMs{10.0f};
  std::atomic<int32_t> m_HoldoffBlocks{4};
  uint32_t m_CopyProcessed = 0;
  float* m_pUpFifo = nullptr;
  float* m_pDecimated = nullptr;
  IDownSample m_DownSampler;
  IUpSample m_UpSampler;
  int32_t m_FifoFrames = 4;
  CSectionProcessMeasure m_Sections[kSectionCount];
  std::atomic<uint32_t> m_P2BXFade{0};
  std::atomic<uint8_t> m_FadeOnSilent{1};
  std::atomic<uint8_t> m_FadeRunning{0};
  float m_FadeGain = 1.0f;
  std::atomic<float> m_FadeStep{0.0f};
  float m_FadeOutLength = 64.0f;
  float m_FadeInLength = 441.0f;
  std::atomic<uint32_t> m_MeasureActionType{0};

 private:
  // Sizes of the aligned buffers, in floats, and the frames a piece may have.
  unsigned int m_BlockBufferFloats = 0;
  unsigned int m_UpFifoFloats = 0;
  unsigned int m_DecimatedFloats = 0;
  unsigned int m_BlockFrames = 0;
  // Set by CheckProcTime when it cut the current stereo block short.
  bool m_BlockCutShort = false;

  bool AllocateBuffers(unsigned int maxFrames);
  void ClearRateBuffers();
  // One piece of at most m_BlockFrames frames.
  void ProcessPiece(float* out, const float* in, unsigned int frames);
  void ProcessStereoPiece(float* out, const float* in, unsigned int frames);
  void ProcessReducedRate(const float* in, unsigned int frames);
  void ActOnOverload(double elapsed);
  void ResetOverloadState();
  void ApplyFade(float* out, unsigned int samples);
};

extern "C" __attribute__((visibility("default"))) CMyFXBase* CreateFXLib();
