/*
 * Switches a call between near-end and far-end talk by fading the speaker or the microphone. On
 * the capture side, Process picks a kernel from the mode word. Each kernel measures first-channel
 * peaks and reloads hangover counters, then moves the mode through states A, B, C and the six
 * transitions, based on the counters or the fade gains. The render side calls processSpkFadeInOut
 * once per block: it pulls the speaker request and floor from the shared record and pushes back
 * its gain and heartbeat, which the transition kernels and GetSpkStatus read. Init must run before
 * processing so the defaults are set and the shared record is attached and reset.
 */
#include "HalfDuplex.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

namespace {

// In state A the far end holds for half the usual hangover, so that a far-end
// onset there is told apart from one carried over from state B.
constexpr int kStateAFarHangover = 20;
// GetSpkStatus adds 1 per check and reports the speaker as running while the sum stays at or below
// 0, so a heartbeat written as -300 stays fresh for 300 checks.
constexpr float kStatusCounterStart = -300.0f;
// Fade floors: never exactly 0, from which a multiplicative fade-in could not
// return, and never so large that the words overflow.
constexpr float kMinFloorDb = -100.0f;
constexpr float kMaxFloorDb = 40.0f;
// The linear value of kMinFloorDb, since 10^(-100/20) = 1e-5; it is the lowest speaker floor
// accepted from the shared word.
constexpr float kMinFloor = 1e-5f;

// std::atomic_ref makes each 32-bit word of the shared record load and store whole, with
// acquire/release ordering and no lock; the word must meet atomic_ref's alignment requirement.
float Load(float& word) { return std::atomic_ref<float>(word).load(std::memory_order_acquire); }
void Store(float& word, float v) { std::atomic_ref<float>(word).store(v, std::memory_order_release); }

// The request word as the integer it stands for; false for a word that is not
// a finite number or does not fit an int.
bool RequestFromWord(float word, int& out) {
  // 2147483520 is the largest float below 2^31, so every value that passes fits an int; the cast
  // then truncates toward zero, so 0.7 gives 0 and 1.0 gives 1.
  if (!std::isfinite(word) || std::fabs(word) >= 2147483520.0f) return false;
  out = static_cast<int>(word);
  return true;
}

bool FloorFromWord(float word, float& out) {
  if (!std::isfinite(word)) return false;
  // Clamped into [1e-5, 1]: a word of 0 gives 1e-5 and a word of 3.0 gives 1, so the speaker fade
  // can neither stall at zero nor rise above unity.
  out = std::clamp(word, kMinFloor, 1.0f);
  return true;
}

float DbToLin(float dB) { return static_cast<float>(std::pow(10.0, static_cast<double>(dB) * 0.05)); }

}  // namespace

// The entries follow the Mode enum values 0 to 9, because Process indexes this table directly with
// the mode word.
CHalfDuplex::CHalfDuplex()
    : m_KernelTable{&CHalfDuplex::processBypass,
                    &CHalfDuplex::processStateA,
                    &CHalfDuplex::processStateB,
                    &CHalfDuplex::processStateC,
                    &CHalfDuplex::processTransitionStateAToStateB,
                    &CHalfDuplex::processTransitionStateBToStateA,
                    &CHalfDuplex::processTransitionStateBToStateC,
                    &CHalfDuplex::processTransitionStateAToStateC,
                    &CHalfDuplex::processTransitionStateCToStateA,
                    &CHalfDuplex::processTransitionStateCToStateB} {
  // A new instance starts idle in state B; Init does not change the mode.
  SetMode(kStateB);
}

CHalfDuplex::~CHalfDuplex() {
  // Withdraws the speaker request in the shared record, so the render side fades its speaker back
  // up.
  if (Shared() != nullptr) SetBypass(1);
}

void CHalfDuplex::SetMode(uint32_t mode) {
  // Mirrored for callers that pick kernels by the base's processing mode;
  // either thread may change the mode, so the words are stored atomically.
  std::atomic_ref<uint32_t>(m_uProcessingMode[0]).store(mode, std::memory_order_release);
  std::atomic_ref<uint32_t>(m_uProcessingMode[1]).store(mode, std::memory_order_release);
  // m_uMode is the word Process reads to pick the next kernel; the base's two slots only mirror
  // it.
  m_uMode.store(mode, std::memory_order_release);
}

// Resets every tuning value to the defaults the header's initializers give; the mic floor becomes
// the base 0.0625 times the additional 0.5, that is 0.03125.
void CHalfDuplex::Init(mInitType /*initType*/, signed char flag) {
  m_iFarCounter = 0;
  m_iNearCounter = 0;
  m_fFarThreshold = 0.1f;
  m_fNearThreshold = 0.1f;
  m_iNearHangover = 40;
  m_iFarHangover = 40;
  m_fSpkFloorBase = 0.0625f;
  m_fSpkFadeInDone = 0.99f;
  m_fMicFloorBase = 0.0625f;
  m_fMicFadeInDone = 0.99f;
  m_fSpkFadeState = 1.0f;
  m_fMicFadeState = 1.0f;
  m_iSpkRequest = 0;
  m_iMicRequest = 0;
  m_fMicFadeOut = 0.993116f;
  m_fMicFadeIn = 1.006932f;
  m_fSpkFadeOut = 0.993116f;
  m_fSpkFadeIn = 1.006932f;
  m_fStatusCounter = kStatusCounterStart;
  m_fAdditionalMicFloor = 0.5f;
  m_fAdditionalSpkFloor = 1.0f;
  m_fMicFloor = m_fMicFloorBase * 0.5f;
  m_fSpkFloor = m_fSpkFloorBase * 1.0f;
  m_fSystemInputGain = 1.0f;
  m_fNearThresholdDb = -20.0f;
  // The block is attached only once; a later Init keeps the existing attachment, and the existed
  // flag is not read.
  if (m_Shared.GetPointer() == nullptr) {
    signed char existed = 0;
    m_Shared.Init(kHalfDuplexSharedDataName, sizeof(HalfDuplexSharedData), &existed, flag);
  }
  // Resetting the record withdraws any speaker request and marks the speaker gain as unity before
  // the state machine runs.
  if (HalfDuplexSharedData* rec = Shared()) {
    Store(rec->fadeSpkRequest, 0.0f);
    Store(rec->fadeSpkState, 1.0f);
    Store(rec->spkFloor, m_fSpkFloor);
  }
  // Only the flag is cleared; the mode word stays whatever it was.
  m_iBypass = 0;
}

// ---- setters -------------------------------------------------------------------------

void CHalfDuplex::SetThreshNearEnd(float dB) {
  if (!std::isfinite(dB)) return;
  m_fNearThresholdDb = dB;
  // The near threshold follows the capture gain and is capped at 1: -20 dB with gain 2 gives 0.1*2
  // = 0.2.
  m_fNearThreshold = std::min(1.0f, DbToLin(dB) * m_fSystemInputGain);
}

void CHalfDuplex::SetThreshFarEnd(float dB) {
  if (!std::isfinite(dB)) return;
  // Unlike the near threshold, the far threshold is not scaled by the system input gain.
  m_fFarThreshold = DbToLin(dB);
}

void CHalfDuplex::SetSystemInputGain(float g) {
  if (!std::isfinite(g)) return;
  m_fSystemInputGain = g;
  // A zero or negative gain is stored but leaves the current near threshold in place.
  if (g > 0.0f) m_fNearThreshold = std::min(1.0f, DbToLin(m_fNearThresholdDb) * g);
}

void CHalfDuplex::SetAdditionalMicFloor(float dB) {
  if (!std::isfinite(dB)) return;
  // -6 dB gives about 0.501, so the mic floor becomes 0.0625*0.501, about 0.0313; the clamp keeps
  // the multiplier between 1e-5 and 100.
  const float extra = DbToLin(std::clamp(dB, kMinFloorDb, kMaxFloorDb));
  m_fAdditionalMicFloor = extra;
  m_fMicFloor = m_fMicFloorBase * extra;
}

void CHalfDuplex::SetAdditionalSpkFloor(float dB) {
  if (!std::isfinite(dB)) return;
  const float extra = DbToLin(std::clamp(dB, kMinFloorDb, kMaxFloorDb));
  m_fAdditionalSpkFloor = extra;
  const float floor = m_fSpkFloorBase * extra;
  m_fSpkFloor = floor;
  // Published so the render instance picks up the new floor on its next block.
  if (HalfDuplexSharedData* rec = Shared()) Store(rec->spkFloor, floor);
}

// Sets the local request and mirrors it to the shared record as 0.0 or 1.0, which the render side
// reads each block.
void CHalfDuplex::RequestSpeakerFade(int v) {
  m_iSpkRequest = v;
  if (HalfDuplexSharedData* rec = Shared()) Store(rec->fadeSpkRequest, static_cast<float>(v));
}

void CHalfDuplex::SetFadeSpk(int v) {
  if (v == 0 || v == 1) RequestSpeakerFade(v);
}

void CHalfDuplex::SetFadeMic(int v) {
  // The unsigned cast turns negative values into huge ones, so only 0 and 1 pass.
  if (static_cast<unsigned>(v) <= 1u) m_iMicRequest = v;
}

// With a record attached, the render side's published gain wins; a non-finite word keeps the last
// good value, and the result is clamped into [0, 1].
float CHalfDuplex::GetFadeSpkState() {
  if (HalfDuplexSharedData* rec = Shared()) {
    const float word = Load(rec->fadeSpkState);
    if (std::isfinite(word)) m_fSpkFadeState = std::clamp(word, 0.0f, 1.0f);
  }
  return m_fSpkFadeState;
}

// Performs the same request and floor pull that processSpkFadeInOut does at the start of each
// block; a word that fails its check leaves the member unchanged.
void CHalfDuplex::GetShardDataFadeSpk() {
  HalfDuplexSharedData* rec = Shared();
  if (rec == nullptr) return;
  int request = 0;
  if (RequestFromWord(Load(rec->fadeSpkRequest), request)) m_iSpkRequest = request;
  float floor = 0.0f;
  if (FloorFromWord(Load(rec->spkFloor), floor)) m_fSpkFloor = floor;
}

void CHalfDuplex::SetSharedDataFadeSpkState() {
  if (HalfDuplexSharedData* rec = Shared()) Store(rec->fadeSpkState, m_fSpkFadeState);
}

void CHalfDuplex::SetSpkStatus() {
  if (HalfDuplexSharedData* rec = Shared()) Store(rec->spkHeartbeat, m_fStatusCounter);
}

// Without a record only the local counter decides, and it is not advanced here.
int CHalfDuplex::GetSpkStatus() {
  HalfDuplexSharedData* rec = Shared();
  if (rec == nullptr) return m_fStatusCounter > 0.0f ? 0 : 1;
  const float word = Load(rec->spkHeartbeat);
  // A heartbeat that is not a number tells nothing: the speaker counts as not
  // running. One older than the render side ever writes counts from its start.
  const float v = std::isnan(word) ? 1.0f : std::max(word, kStatusCounterStart) + 1.0f;
  m_fStatusCounter = v;
  if (v > 0.0f) return 0;
  // Once the heartbeat is stale the word is no longer written, so a fresh heartbeat from the
  // render side is not overwritten.
  Store(rec->spkHeartbeat, v);
  return 1;
}

void CHalfDuplex::SetBypass(int v) {
  // Bypass drops both requests, so both fades return towards unity while the bypass kernel stops
  // all detection.
  if (v == 1) {
    m_iSpkRequest = 0;
    m_iMicRequest = 0;
    if (HalfDuplexSharedData* rec = Shared()) Store(rec->fadeSpkRequest, 0.0f);
    m_iBypass = 1;
    SetMode(kBypass);
  } else if (v == 0 && m_iBypass == 1) {
    SetMode(kStateB);
    m_iBypass = 0;
  }
}

// ---- fades ---------------------------------------------------------------------------

namespace {

// One fade over a block: towards 1 while the request is 0, else down to the
// lower of base and floor (at most one step below it).
float FadeBlock(const float* in, float* out, int frames, int channels, float g, int request, float base, float floor,
                float outFactor, float inFactor) {
  // The gain steps once per frame before that frame is scaled, and every channel of the frame gets
  // the same gain.
  const auto stride = static_cast<std::size_t>(channels);
  for (int n = 0; n < frames; ++n) {
    if (request == 0) {
      // The fade-in multiplies up and stops exactly at 1; a gain already at 1 is left alone.
      if (g < 1.0f) g = std::min(g * inFactor, 1.0f);
    } else if (g > base || g > floor) {
      g = g * outFactor;
    }
    const std::size_t at = static_cast<std::size_t>(n) * stride;
    for (std::size_t c = 0; c < stride; ++c) out[at + c] = in[at + c] * g;
  }
  // Returned so the next block continues from where this one ended.
  return g;
}

}  // namespace

// Render-side fade: writes the heartbeat, pulls request and floor, fades the block and publishes
// the end gain, so the capture's transition kernels see the speaker's actual level.
void CHalfDuplex::processSpkFadeInOut(const float* in, float* out, int frames, int channels) {
  HalfDuplexSharedData* rec = Shared();
  if (rec != nullptr) {
    // Stores this instance's status counter as the heartbeat, which restarts the count that
    // GetSpkStatus advances on the other instance.
    Store(rec->spkHeartbeat, m_fStatusCounter);
    int request = 0;
    if (RequestFromWord(Load(rec->fadeSpkRequest), request)) m_iSpkRequest = request;
    float floor = 0.0f;
    if (FloorFromWord(Load(rec->spkFloor), floor)) m_fSpkFloor = floor;
  }
  float g = m_fSpkFadeState;
  // Bad buffers skip the audio, but the unchanged gain is still published below.
  if (in != nullptr && out != nullptr && frames > 0 && channels > 0) {
    g = FadeBlock(in, out, frames, channels, g, m_iSpkRequest, m_fSpkFloorBase, m_fSpkFloor, m_fSpkFadeOut,
                  m_fSpkFadeIn);
  }
  m_fSpkFadeState = g;
  if (rec != nullptr) Store(rec->fadeSpkState, g);
}

void CHalfDuplex::processMicFadeInOut(const float* in, float* out, int frames, int channels) {
  // The mic fade is local: its request and gain never leave this instance.
  if (in == nullptr || out == nullptr || frames <= 0 || channels <= 0) return;
  m_fMicFadeState = FadeBlock(in, out, frames, channels, m_fMicFadeState, m_iMicRequest, m_fMicFloorBase, m_fMicFloor,
                              m_fMicFadeOut, m_fMicFadeIn);
}

// ---- state machine ---------------------------------------------------------------------

float CHalfDuplex::processAnalyzeLevel(const float* buf, int frames, int stride) {
  // Measures the first channel only: with interleaved audio, stride is the channel count, so
  // indices 0, stride, 2*stride and so on are read; an empty or null buffer reads as 0.
  if (buf == nullptr || frames <= 0 || stride <= 0) return 0.0f;
  const auto step = static_cast<std::size_t>(stride);
  float peak = 0.0f;
  for (std::size_t i = 0, end = static_cast<std::size_t>(frames) * step; i < end; i += step)
    peak = std::max(peak, std::fabs(buf[i]));
  return peak;
}

void CHalfDuplex::MeasureFarAndNear(const float* nearEnd, const float* farEnd, int nearFrames, int farFrames,
                                    int farStride, int nearStride) {
  // Each block above threshold reloads the counter to the full hangover; below it the counter only
  // runs down in DecrementCounters, so counters count blocks.
  if (processAnalyzeLevel(nearEnd, nearFrames, nearStride) > m_fNearThreshold) m_iNearCounter = m_iNearHangover;
  // In state A a far onset reloads 20 rather than 40, so processStateA can tell a reload from this
  // block (counter exactly 20) from a counter carried over from B.
  if (processAnalyzeLevel(farEnd, farFrames, farStride) > m_fFarThreshold)
    m_iFarCounter = m_uMode.load(std::memory_order_relaxed) == kStateA ? kStateAFarHangover : m_iFarHangover;
}

void CHalfDuplex::DecrementCounters() {
  if (m_iNearCounter > 0) --m_iNearCounter;
  if (m_iFarCounter > 0) --m_iFarCounter;
}

// Copies the render side's published speaker gain, ignoring non-finite words and clamping into [0,
// 1].
void CHalfDuplex::RefreshSpkStateFromShared() {
  if (HalfDuplexSharedData* rec = Shared()) {
    const float word = Load(rec->fadeSpkState);
    if (std::isfinite(word)) m_fSpkFadeState = std::clamp(word, 0.0f, 1.0f);
  }
}

// The tests run after measuring and before DecrementCounters, so a counter equal to its hangover
// means it was reloaded in this very block.
void CHalfDuplex::processStateA(const float* nearEnd, const float* farEnd, float*, int nearFrames, int farFrames,
                                int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  if (m_iNearCounter == 0 && m_iFarCounter == 0) {
    RequestSpeakerFade(0);
    SetMode(kAToB);
  } else if (m_iFarCounter == kStateAFarHangover && m_iNearCounter == 0) {
    m_iMicRequest = 1;
    SetMode(kAToC);
  }
  DecrementCounters();
}

// A near onset with the far end silent goes to A, and a far onset with the near end silent goes to
// C. A far onset while the near end still holds also goes to A, so the near end wins a tie.
void CHalfDuplex::processStateB(const float* nearEnd, const float* farEnd, float*, int nearFrames, int farFrames,
                                int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  const bool nearJustSet = m_iNearCounter == m_iNearHangover;
  const bool farJustSet = m_iFarCounter == m_iFarHangover;
  if (nearJustSet && m_iFarCounter == 0) {
    RequestSpeakerFade(1);
    SetMode(kBToA);
  } else if (farJustSet && m_iNearCounter == 0) {
    m_iMicRequest = 1;
    SetMode(kBToC);
  } else if (farJustSet && m_iNearCounter != 0) {
    RequestSpeakerFade(1);
    SetMode(kBToA);
  }
  DecrementCounters();
}

// From far talk, silence on both sides returns to idle; a near onset with the far end quiet fades
// the speaker and heads to A.
void CHalfDuplex::processStateC(const float* nearEnd, const float* farEnd, float*, int nearFrames, int farFrames,
                                int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  if (m_iNearCounter == 0 && m_iFarCounter == 0) {
    m_iMicRequest = 0;
    SetMode(kCToB);
  } else if (m_iNearCounter == m_iNearHangover && m_iFarCounter == 0) {
    RequestSpeakerFade(1);
    SetMode(kCToA);
  }
  DecrementCounters();
}

// Transition kernels measure but never decrement, so counters stay loaded until the target state
// runs; this one waits for the published speaker gain to reach 0.99.
void CHalfDuplex::processTransitionStateAToStateB(const float* nearEnd, const float* farEnd, float*, int nearFrames,
                                                  int farFrames, int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  RefreshSpkStateFromShared();
  if (m_fSpkFadeState >= m_fSpkFadeInDone) SetMode(kStateB);
}

void CHalfDuplex::processTransitionStateBToStateA(const float* nearEnd, const float* farEnd, float*, int nearFrames,
                                                  int farFrames, int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  RefreshSpkStateFromShared();
  // Waits until the render side reports the speaker at or below the 0.0625 base.
  if (m_fSpkFadeState <= m_fSpkFloorBase) SetMode(kStateA);
}

void CHalfDuplex::processTransitionStateBToStateC(const float* nearEnd, const float* farEnd, float*, int nearFrames,
                                                  int farFrames, int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  // The mic gain is local, so no shared read is needed here.
  if (m_fMicFadeState <= m_fMicFloorBase) SetMode(kStateC);
}

void CHalfDuplex::processTransitionStateAToStateC(const float* nearEnd, const float* farEnd, float*, int nearFrames,
                                                  int farFrames, int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  RefreshSpkStateFromShared();
  // The order is: mic down first, then the speaker request is withdrawn, then C is entered once
  // the speaker is back to 0.99, so the mic is down before the speaker comes back.
  if (m_fMicFadeState <= m_fMicFloorBase) {
    if (m_iSpkRequest == 1 && m_iMicRequest == 1) RequestSpeakerFade(0);
    if (m_fSpkFadeState >= m_fSpkFadeInDone) SetMode(kStateC);
  }
}

void CHalfDuplex::processTransitionStateCToStateA(const float* nearEnd, const float* farEnd, float*, int nearFrames,
                                                  int farFrames, int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  RefreshSpkStateFromShared();
  // Mirrors A to C: speaker down first, then the mic request is cleared, then A is entered once
  // the mic is back to 0.99.
  if (m_fSpkFadeState <= m_fSpkFloorBase) {
    if (m_iSpkRequest == 1 && m_iMicRequest == 1) m_iMicRequest = 0;
    if (m_fMicFadeState >= m_fMicFadeInDone) SetMode(kStateA);
  }
}

void CHalfDuplex::processTransitionStateCToStateB(const float* nearEnd, const float* farEnd, float*, int nearFrames,
                                                  int farFrames, int farStride, int nearStride) {
  MeasureFarAndNear(nearEnd, farEnd, nearFrames, farFrames, farStride, nearStride);
  // Waits for processMicFadeInOut to bring the mic back to 0.99.
  if (m_fMicFadeState >= m_fMicFadeInDone) SetMode(kStateB);
}
