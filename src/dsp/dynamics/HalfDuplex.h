// CHalfDuplex: for calls, lets only one direction of a speaker/microphone pair
// be open at a time. While the near end talks the speaker is faded down; while the far
// end talks the microphone is faded down; otherwise both stay open.
//
// Two instances in two audio streams of one machine work together. The capture
// instance runs the detection state machine (the kernel table, one kernel per
// state or transition) and fades the microphone; the render instance fades the
// speaker on request (processSpkFadeInOut). They meet in the System V block
// "HalfDuplexSharedData" (HalfDuplexSharedData below). Without a capture
// instance the request stays 0 and the speaker fade is unity.
//
// The shared block is written by another process, so every word read from it
// is checked: a request that is not a finite number, a fade state or floor
// that is not finite, and a heartbeat that is not a number are ignored; the
// rest is clamped to the range the writer can produce (see HalfDuplex.cpp).
//
// Thread contract
//   Audio thread (of its stream): Process and the state kernels,
//     processSpkFadeInOut, processMicFadeInOut, MeasureFarAndNear,
//     processAnalyzeLevel. Nothing here allocates, locks or traces.
//   Control thread: the setters, SetFadeSpk/SetFadeMic, SetBypass and the
//     getters. Every value both sides touch is an atomic.
//   Set-up (no kernel running): construction, Init, destruction.
// The module takes no part in the double-buffer switching: its processing mode
// (also mirrored into both of the base's mode slots) applies from the next
// kernel call.
#pragma once

#include <atomic>
#include <cstdint>

#include "QuorBaseClass.h"
#include "platform.h"
#include "realtime.h"

inline constexpr const char* kHalfDuplexSharedDataName = "HalfDuplexSharedData";

// The 16-byte record both instances share; plain 32-bit words accessed with
// single loads and stores (std::atomic_ref), no lock.
struct HalfDuplexSharedData {
  float fadeSpkRequest;  // 0.0 or 1.0, written by the capture side
  float fadeSpkState;    // the render side's current speaker gain
  float spkHeartbeat;    // render: -300 per block; capture: +1 per status check
  float spkFloor;        // linear
};
static_assert(sizeof(HalfDuplexSharedData) == 16);

class CHalfDuplex : public CQuorBaseClass {
 public:
  enum Mode : uint32_t {
    kBypass = 0,
    kStateA = 1,  // near end talking: speaker faded
    kStateB = 2,  // idle: both open
    kStateC = 3,  // far end talking: microphone faded
    kAToB = 4,
    kBToA = 5,
    kBToC = 6,
    kAToC = 7,
    kCToA = 8,
    kCToB = 9,
  };
  static constexpr int kNumKernels = 10;
  // Only the first channel of each interleaved buffer is measured; `out` is
  // never written.
  using Kernel = void (CHalfDuplex::*)(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);

  CHalfDuplex();
  // With the shared block attached, withdraws the speaker request first (as
  // SetBypass(1) does), so a render side never stays faded by a capture that is gone.
  ~CHalfDuplex() override;

  // Every default, attaches the shared block (once) and writes its request (0),
  // speaker state (1) and floor; bypass flag 0, status counter -300. The
  // processing mode is left as it is. The flag has no effect.
  void Init(mInitType initType, signed char flag);

  // Values that are not finite are ignored by every setter.
  void SetThreshNearEnd(float dB);
  void SetThreshFarEnd(float dB);
  // Linear; re-derives the near-end threshold when positive.
  void SetSystemInputGain(float g);
  // dB, limited to -100 .. +40 dB so the fades can always come back.
  void SetAdditionalMicFloor(float dB);
  void SetAdditionalSpkFloor(float dB);
  // 0 or 1; other values are ignored.
  void SetFadeSpk(int v);
  void SetFadeMic(int v);
  float GetFadeSpkState();
  float GetFadeMicState() const { return m_fMicFadeState; }
  void GetShardDataFadeSpk();
  void SetSharedDataFadeSpkState();
  void SetSpkStatus();
  // 1 while the render side's heartbeat is fresh (at most 300 checks old).
  int GetSpkStatus();
  // 1: both requests 0, bypass kernel. 0 after 1: back to idle (state B).
  void SetBypass(int v);

  // ---- audio ---------------------------------------------------------------------
  // Runs the kernel of the current mode.
  void Process(const float* nearEnd, const float* farEnd, float* out, int nearFrames, int farFrames, int farStride,
               int nearStride) {
    (this->*m_KernelTable[m_uMode.load(std::memory_order_acquire)])(nearEnd, farEnd, out, nearFrames, farFrames,
                                                                    farStride, nearStride);
  }
  // Fades every channel of `frames` interleaved frames (in and out may be the same).
  void processSpkFadeInOut(const float* in, float* out, int frames, int channels);
  void processMicFadeInOut(const float* in, float* out, int frames, int channels);
  void MeasureFarAndNear(const float* nearEnd, const float* farEnd, int nearFrames, int farFrames, int farStride,
                         int nearStride);
  // Peak |x| of the first channel (0 for no frames).
  static float processAnalyzeLevel(const float* buf, int frames, int stride);

  void processBypass(const float*, const float*, float*, int, int, int, int) {}
  void processStateA(const float* nearEnd, const float* farEnd, float* out, int nearFrames, int farFrames,
                     int farStride, int nearStride);
  void processStateB(const float* nearEnd, const float* farEnd, float* out, int nearFrames, int farFrames,
                     int farStride, int nearStride);
  void processStateC(const float* nearEnd, const float* farEnd, float* out, int nearFrames, int farFrames,
                     int farStride, int nearStride);
  void processTransitionStateAToStateB(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);
  void processTransitionStateBToStateA(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);
  void processTransitionStateBToStateC(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);
  void processTransitionStateAToStateC(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);
  void processTransitionStateCToStateA(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);
  void processTransitionStateCToStateB(const float* nearEnd, const float* farEnd, float* out, int nearFrames,
                                       int farFrames, int farStride, int nearStride);

  // ---- observers ---------------------------------------------------------------
  uint32_t ProcessingMode() const { return m_uMode.load(std::memory_order_acquire); }
  bool IsSharedMemoryOpen() const { return m_Shared.GetPointer() != nullptr; }
  int FadeSpkRequest() const { return m_iSpkRequest; }
  int FadeMicRequest() const { return m_iMicRequest; }
  float SpkFadeState() const { return m_fSpkFadeState; }
  float SpkFloor() const { return m_fSpkFloor; }
  float MicFloor() const { return m_fMicFloor; }
  float NearEndThreshold() const { return m_fNearThreshold; }
  float FarEndThreshold() const { return m_fFarThreshold; }
  bool IsBypassed() const { return m_iBypass != 0; }
  // Audio-side state (set-up only).
  int NearEndCounter() const { return m_iNearCounter; }
  int FarEndCounter() const { return m_iFarCounter; }

 private:
  template <class T>
  using Field = kelto::rt::AtomicField<T>;

  void SetMode(uint32_t mode);
  void RequestSpeakerFade(int v);
  void DecrementCounters();
  void RefreshSpkStateFromShared();
  HalfDuplexSharedData* Shared() const { return static_cast<HalfDuplexSharedData*>(m_Shared.GetPointer()); }

  Kernel m_KernelTable[kNumKernels];
  std::atomic<uint32_t> m_uMode{kStateB};

  int m_iFarCounter = 0;
  int m_iNearCounter = 0;
  Field<float> m_fFarThreshold{0.1f};
  Field<float> m_fNearThreshold{0.1f};
  int m_iNearHangover = 40;
  int m_iFarHangover = 40;
  float m_fSpkFloorBase = 0.0625f;
  float m_fSpkFadeInDone = 0.99f;
  float m_fMicFloorBase = 0.0625f;
  float m_fMicFadeInDone = 0.99f;
  Field<float> m_fSpkFadeState{1.0f};
  Field<float> m_fMicFadeState{1.0f};
  Field<int> m_iSpkRequest{0};
  Field<int> m_iMicRequest{0};
  float m_fMicFadeOut = 0.993116f;
  float m_fMicFadeIn = 1.006932f;
  float m_fSpkFadeOut = 0.993116f;
  float m_fSpkFadeIn = 1.006932f;
  Field<float> m_fStatusCounter{-300.0f};
  Field<float> m_fAdditionalMicFloor{0.5f};
  Field<float> m_fAdditionalSpkFloor{1.0f};
  Field<float> m_fMicFloor{0.03125f};
  Field<float> m_fSpkFloor{0.0625f};
  Field<float> m_fSystemInputGain{1.0f};
  Field<float> m_fNearThresholdDb{-20.0f};
  Field<int> m_iBypass{0};

  CSharedBlock m_Shared;
};
