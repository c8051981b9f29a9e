// The renderer object: allocation, initialisation, format changes and the
// two-bank coefficient hand-over.
#include "AmbisonicsV2.h"

#include "AmbisonicsV2Lanes.h"

#include "platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

// The banks are copied by plain assignment and by byte-wise memset and memcpy elsewhere, so cCoefs
// must stay trivially copyable.
static_assert(std::is_trivially_copyable_v<cCoefs<float>>, "banks are copied as bytes");
static_assert(sizeof(HeadTrackingData_t) == 48, "head record is 12 floats");

namespace {

// Each bank owns one 32-float row of lane gains: the row of bank b starts at float b * 32, so 2 *
// 32 * 4 = 256 bytes.
constexpr std::size_t kLaneGainBytes = 256;  // two side blocks of 32 floats
constexpr std::size_t kSideBlockFloats = kAmbiNumLanes;
constexpr std::size_t kShadowStateBytes = 512;
constexpr std::size_t kPinna8Bytes = 768;
constexpr std::size_t kPinna32Bytes = 3072;
constexpr std::size_t kWallStateBytes = 384;
// 4 * 8 * 32768 = 1,048,576 bytes: one 32768-float history row per possible input.
constexpr std::size_t kHistoryBytes = sizeof(float) * kAmbiMaxInputs * kAmbiHistoryLength;
// 8 * 2 * 8 * 8192 = 1,048,576 bytes: 16 rows of 8192 doubles.
constexpr std::size_t kDispersionBytes = sizeof(double) * 2 * kAmbiDispersionStages * kAmbiDispersionLength;
constexpr std::size_t kDoubleStateBytes = 320;
// Two feed rows, then a row that stays silent (what a lane without a source reads).
constexpr std::size_t kReflectionFeedBytes = sizeof(float) * 3 * kAmbiHistoryLength;
constexpr std::size_t kEqPipeInBytes = 192;
constexpr std::size_t kEqPipeStateBytes = 768;

// The default wait of SwitchCoefs; the context argument is ignored.
void SleepOneMillisecond(void*) { DSP_Sleep(1); }

template <typename T>
T* AllocAligned(std::size_t bytes) {
  // Every aligned block uses 32-byte alignment, which the alignas(32) kernel layouts also use. The
  // result is null when the memory cannot be had.
  return static_cast<T*>(xplatform_aligned_malloc(bytes, 32));
}

template <typename T>
T* AllocPlain(std::size_t bytes) {
  // The contents stay uninitialised until Init or zeroHeapBlocks clears them.
  return static_cast<T*>(std::malloc(bytes));
}

}  // namespace

void* xplatform_aligned_malloc(std::size_t size, std::size_t alignment) {
  void* p = nullptr;
  // On failure posix_memalign leaves p unset, so the null set above is what the caller gets.
  if (posix_memalign(&p, alignment, size) != 0) return nullptr;
  return p;
}

// Memory from posix_memalign is released with free.
void xplatform_aligned_free(void* p) { std::free(p); }

int AmbiParamToInt(float value) {
  if (std::isnan(value)) return 0;
  // A float beyond the int range would overflow the cast. 2147483520 is the last float below 2^31,
  // so 3e9 gives 2147483520, -1e10 gives -2147483520, and 2.7 or -2.7 truncate to 2 or -2.
  constexpr float kMax = 2147483520.0f;  // largest float below 2^31
  return static_cast<int>(std::clamp(value, -kMax, kMax));
}

CAmbisonicsV2::CAmbisonicsV2() {
  // This publishes the identity head pose before any control call can read it.
  resetAudioStates();
  m_States.m_AutoCalibState = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.7f, 0.0f};
  m_States.m_bAutoCalibMeanSet = 0;
  // The auto-calibration pose is published right after it is set, so readers see this start pose
  // and not zeros.
  publishAutoCalib();
  m_States.m_nSeenCalibToggle.store(0, std::memory_order_relaxed);
  m_States.m_nRoomToggleCopy = 0;
  // With the flag set, the destructor frees the blocks below.
  m_bOwnsBuffers = 1;
  m_pLaneGains = AllocAligned<float>(kLaneGainBytes);
  m_pShadowStates = AllocAligned<float>(kShadowStateBytes);
  m_pPinnaStates8 = AllocAligned<float>(kPinna8Bytes);
  m_pPinnaStates32 = AllocAligned<float>(kPinna32Bytes);
  m_pWallStates = AllocAligned<float>(kWallStateBytes);
  m_pHistory = AllocPlain<float>(kHistoryBytes);
  m_pDispersionLines = AllocPlain<double>(kDispersionBytes);
  m_pDoubleStates = AllocPlain<double>(kDoubleStateBytes);
  m_pReflectionFeed = AllocPlain<float>(kReflectionFeedBytes);
  m_pEqPipeIn = AllocAligned<double>(kEqPipeInBytes);
  m_pEqPipeStates = AllocAligned<double>(kEqPipeStateBytes);
  m_pLaneFilters = AllocAligned<sLaneFilters>(sizeof(sLaneFilters));
  // m_bAllocated is false when any one allocation failed; IsAllocated reports it.
  m_bAllocated = m_pLaneGains && m_pShadowStates && m_pPinnaStates8 && m_pPinnaStates32 && m_pWallStates &&
                 m_pHistory && m_pDispersionLines && m_pDoubleStates && m_pReflectionFeed && m_pEqPipeIn &&
                 m_pEqPipeStates && m_pLaneFilters;
  // Only this block is zeroed at construction; the rest are cleared by Init.
  if (m_pLaneFilters) std::memset(static_cast<void*>(m_pLaneFilters), 0, sizeof(sLaneFilters));
  m_pfnPublishWait = &SleepOneMillisecond;
  m_pCoefs = &m_Coefs[0];
  // Filters a design may leave alone (the wall filters of an unknown wall
  // type) start flat rather than silent.
  for (cCoefs<float>& bank : m_Coefs) {
    // The field order is {b2, b1, b0, a2, a1}, so b0 = 1 with all else 0 is a unity pass-through.
    // The first-order {b0, b1, a0, a1} = {1, 0, 1, 0} is 1/1.
    bank.wallBiquad = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (auto& section : bank.wallFirstOrder) section = {1.0f, 0.0f, 1.0f, 0.0f};
  }
}

CAmbisonicsV2::~CAmbisonicsV2() {
  // If the flag is cleared, the blocks are not freed here.
  if (!m_bOwnsBuffers) return;
  // free() accepts the null of a block that failed to allocate.
  xplatform_aligned_free(m_pLaneGains);
  xplatform_aligned_free(m_pShadowStates);
  xplatform_aligned_free(m_pPinnaStates8);
  xplatform_aligned_free(m_pPinnaStates32);
  xplatform_aligned_free(m_pWallStates);
  std::free(m_pHistory);
  std::free(m_pDispersionLines);
  std::free(m_pDoubleStates);
  std::free(m_pReflectionFeed);
  xplatform_aligned_free(m_pEqPipeIn);
  xplatform_aligned_free(m_pEqPipeStates);
  xplatform_aligned_free(m_pLaneFilters);
}

// This resets the head, transition, delay and fade state of the audio thread. It neither allocates
// nor touches the banks.
void CAmbisonicsV2::resetAudioStates() {
  sStates<float>& s = m_States;
  s.m_HeadState = IdentityPose();
  s.m_LastHeadState = IdentityPose();
  s.m_SmoothedHeadState = IdentityPose();
  publishHeadPose();
  m_TargetHeadState = IdentityPose();
  std::fill(std::begin(s.m_UpdateWindow), std::end(s.m_UpdateWindow), 0);
  s.m_nWindowIdx = 0;
  s.m_nWindowUpdateCount = 0;
  s.m_fTrackerUpdateRate.store(0.0f, std::memory_order_relaxed);
  s.m_nNoDataCount = 0;
  s.m_TransitionFlags = {};
  s.m_bStepTransition = 0;
  s.m_bTimedTransition = 0;
  s.m_fTransitionFraction = 0.0f;
  // A release store, because control calls compare this value when they flip the pose toggle.
  s.m_nSeenPoseToggle.store(0, std::memory_order_release);
  s.m_nSeenTrackingOn = 0;
  s.m_bSmoothingStarted = 0;
  s.m_bPoseTaken = 0;
  s.m_nHistoryWriteIdx = 0;
  s.m_nDispersionWriteIdx = 0;
  std::memset(s.m_fLaneDelay, 0, sizeof(s.m_fLaneDelay));
  std::memset(s.m_nFilterSlot, 0, sizeof(s.m_nFilterSlot));
  s.m_nSamplesSinceUpdate = 0;
  s.m_fOutputGain = 0.0f;
  s.m_nFadeModeInForce = 1;
  s.m_nSeenFadeToggle = 0;
}

// Every block must be allocated. The lane gains are not cleared here; Init clears them separately.
void CAmbisonicsV2::zeroHeapBlocks() {
  std::memset(m_pShadowStates, 0, kShadowStateBytes);
  std::memset(m_pPinnaStates8, 0, kPinna8Bytes);
  std::memset(m_pPinnaStates32, 0, kPinna32Bytes);
  std::memset(m_pWallStates, 0, kWallStateBytes);
  std::memset(m_pHistory, 0, kHistoryBytes);
  std::memset(m_pDispersionLines, 0, kDispersionBytes);
  std::memset(m_pDoubleStates, 0, kDoubleStateBytes);
  std::memset(m_pReflectionFeed, 0, kReflectionFeedBytes);
  std::memset(m_pEqPipeIn, 0, kEqPipeInBytes);
  std::memset(m_pEqPipeStates, 0, kEqPipeStateBytes);
  std::memset(static_cast<void*>(m_pLaneFilters), 0, sizeof(sLaneFilters));
}

void CAmbisonicsV2::InitDoubleBufferStates() {
  // With all indices 0, current equals prepare, so CopyCoefsFromCurrentToPrepareBuffer does
  // nothing until the first SwitchCoefs.
  m_bProcessing.store(0);
  m_nCurrentBank.store(0);
  m_nPrepareBank.store(0);
  m_nPendingBank.store(0);
}

void CAmbisonicsV2::InitInputChannelIndices() {
  for (int i = 0; i < kAmbiMaxInputs; ++i) m_InputIndices.index[i] = i;
}

void CAmbisonicsV2::initQueryCounter() {
  m_fTimeScale = 1.0f;
  // The uptime here becomes the time origin of later timing.
  m_fInitUptimeMs = static_cast<float>(GetUpTimeInMiliseconds());
}

void CAmbisonicsV2::initZeroPosition() {
  m_ZeroPosition[0] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  m_ZeroPosition[1] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.7f, 0.0f};
}

void CAmbisonicsV2::InitFadeCoefs() {
  m_fXfadeStep.store(1.0f, std::memory_order_relaxed);
  m_bBypassed.store(0, std::memory_order_relaxed);
  m_bXfadeActive.store(0, std::memory_order_relaxed);
  // The renderer starts out of bypass, so the rendered signal has full weight:
  // the first switch to bypass then fades over the whole range like later ones
  // instead of jumping from the floor to dry.
  m_fXfadeGain = 1.0f;
  // At 48000 Hz fiveMs is 240 samples, so the down step is exp(-1/240) ≈ 0.99584 and the up step ≈
  // 1.00418. Per-sample multiplication moves the gain by a factor of e every 5 ms.
  const float fiveMs = 0.005f * static_cast<float>(m_nSampleRate);
  m_fXfadeStepDown = static_cast<float>(std::exp(-1.0 / static_cast<double>(fiveMs)));
  m_fXfadeStepUp = 1.0f / m_fXfadeStepDown;
}

void CAmbisonicsV2::Init(int sampleRate, int numIn, int numOut) {
  InitDoubleBufferStates();
  std::memset(m_pLaneGains, 0, kLaneGainBytes);
  zeroHeapBlocks();

  InitInputChannelIndices();
  m_nSampleRate = sampleRate;
  // Inputs are held to 1..8, so numIn = 0 gives 1 and 12 gives 8. The output count is stored as
  // given.
  m_nNumInChans = std::clamp(numIn, 1, kAmbiMaxInputs);
  m_nNumOutChans = numOut;
  m_nPresetIndex = 3;
  m_bRoomToggle = m_bPoseToggle = m_bCalibToggle = 0;
  m_bAutoWriteCalibration = 0;
  m_nPoseRingIdx = 0;
  m_bPoseRingFilled = 0;
  m_bHeadDataOnly = 0;
  for (auto& entry : m_PoseRing) entry = IdentityPose();
  publishCalibWindow();

  for (int k = 0; k < AMBISONICS_NUM_PARAMS; ++k) {
    // The parameters start from preset 3, matching m_nPresetIndex.
    m_fParams[k] = static_cast<float>(AmbisonicsV2InternalPresets[3][k]);
  }

  loadRoomFromSpatialConfig();
  updateDirectIndices();
  doPositionLimiting();
  initZeroPosition();
  initQueryCounter();

  // Coefficients are computed into the prepare bank and published. Each SwitchCoefs copies the
  // published bank back into the new prepare bank, so the later edits in this function build on
  // it.
  updateAlg();
  prepareBank().bypassValue = 0;
  SwitchCoefs();

  InitFadeCoefs();

  // The zero pose of the current sensor type becomes the identity rotation
  // (written with w = -1) at the auto-calibration position.
  HeadTrackingData_t calibration{};
  calibration.data[1] = -1.0f;
  float autoCalib[7];
  // This reads the auto-calibration position published by the constructor or by the audio thread
  // since.
  m_PublishedAutoCalib.Read(autoCalib);
  calibration.data[5] = autoCalib[4];
  calibration.data[6] = autoCalib[5];
  calibration.data[7] = autoCalib[6];
  calibration.data[8] = 1.0f;
  SetOrComputeCalibrationData(&calibration, false);

  prepareBank().sensorOrientation = CQuaternion(1.0f, 0.0f, 0.0f, 0.0f);
  SwitchCoefs();

  m_bFadeToggle = 1;
  cCoefs<float>& bank = prepareBank();
  bank.fadeMode = 0;
  bank.fadeToggle = 1;
  SwitchCoefs();
}

void CAmbisonicsV2::InitStatesOnly() {
  // Does nothing while a block is running, because the audio thread is using these states.
  if (m_bProcessing.load()) return;
  zeroHeapBlocks();
  resetAudioStates();
}

void CAmbisonicsV2::SetSampleRate(int sampleRate) {
  m_nSampleRate = sampleRate;
  updateAlg();
  SwitchCoefs();
}

void CAmbisonicsV2::SetNumInChans(int numIn) {
  const int n = std::clamp(numIn, 1, kAmbiMaxInputs);
  // Only rows that become active are cleared, so stale samples are not read. For example, going
  // from 2 to 6 inputs clears rows 2 to 5, and shrinking clears nothing.
  for (int row = m_nNumInChans; row < n; ++row) {
    std::memset(m_pHistory + static_cast<std::size_t>(row) * kAmbiHistoryLength, 0, sizeof(float) * kAmbiHistoryLength);
  }
  m_nNumInChans = n;
  updateAlg();
  SwitchCoefs();
}

void CAmbisonicsV2::SetNumOutChans(int numOut) {
  m_nNumOutChans = numOut;
  updateAlg();
  SwitchCoefs();
}

void CAmbisonicsV2::SetInputStem(const MULTICHANNEL_INDICES* indices) {
  if (!indices) return;
  // The indices address channels of the interleaved block; one outside the
  // eight possible channels would read beyond it.
  for (int index : indices->index) {
    // The check is all or nothing: one bad index leaves the previous mapping in place.
    if (index < 0 || index >= kAmbiMaxInputs) return;
  }
  m_InputIndices = *indices;
}

// ---- double buffer -----------------------------------------------------------

cCoefs<float>& CAmbisonicsV2::prepareBank() {
  // m_pCoefs is re-derived on each call, so it follows the index that SwitchCoefs swapped.
  m_pCoefs = &m_Coefs[m_nPrepareBank.load(std::memory_order_acquire)];
  return *m_pCoefs;
}

void CAmbisonicsV2::SetPublishWaitFunction(void (*wait)(void*), void* context) {
  // A null function restores the default sleep and drops the context.
  m_pfnPublishWait = wait ? wait : &SleepOneMillisecond;
  m_pPublishWaitContext = wait ? context : nullptr;
}

// This packs and marks the prepare bank as pending, but neither waits nor swaps indices.
void CAmbisonicsV2::PendCoefs() {
  const int pending = m_nPrepareBank.load(std::memory_order_acquire);
  PackKernelCoefs(m_Coefs[pending]);
  m_nPendingBank.store(pending);
}

void CAmbisonicsV2::CopyCoefsFromCurrentToPrepareBuffer() {
  const int current = m_nCurrentBank.load(std::memory_order_acquire);
  const int prepare = m_nPrepareBank.load(std::memory_order_acquire);
  if (current == prepare) return;
  // The bank and its row of lane gains are copied together, so the next edits start from what is
  // now current.
  m_Coefs[prepare] = m_Coefs[current];
  std::memcpy(m_pLaneGains + prepare * kSideBlockFloats, m_pLaneGains + current * kSideBlockFloats,
              sizeof(float) * kSideBlockFloats);
}

void CAmbisonicsV2::SwitchCoefs() {
  // While held, a publication is only recorded; HoldPublication performs it when released.
  if (m_bPublicationHeld) {
    m_bPublicationOwed = true;
    return;
  }
  m_bPublicationOwed = false;
  const int published = m_nPrepareBank.load(std::memory_order_acquire);
  PackKernelCoefs(m_Coefs[published]);
  m_nPendingBank.store(published);  // seq_cst: pairs with the block start
  // Say prepare is 1 and current is 0. The loop ends when the audio thread's block start makes
  // current 1, or when no block is running. Because of seq_cst ordering, either that block start
  // sees pending 1 or this loop sees the flag.
  while (m_nPendingBank.load() != m_nCurrentBank.load() && m_bProcessing.load()) {
    m_pfnPublishWait(m_pPublishWaitContext);
  }
  // The store is done here too, for the case where no block took the bank.
  m_nCurrentBank.store(published);
  m_nPrepareBank.store(published == 0 ? 1 : 0);
  CopyCoefsFromCurrentToPrepareBuffer();
  // Further setter writes go to the bank that was just released.
  m_pCoefs = &m_Coefs[published == 0 ? 1 : 0];
}

void CAmbisonicsV2::HoldPublication(bool hold) {
  m_bPublicationHeld = hold;
  // Releasing the hold performs at most one publication for all changes made meanwhile.
  if (!hold && m_bPublicationOwed) SwitchCoefs();
}

void CAmbisonicsV2::SwitchCoefs_NoSync() {
  // This adopts whatever was last pended. If nothing new was pended, it re-stores the same
  // indices.
  const int pending = m_nPendingBank.load();
  m_nCurrentBank.store(pending);
  m_nPrepareBank.store(pending == 0 ? 1 : 0);
}

void CAmbisonicsV2::PreProcessDoubleBuffer() {
  // Stored before the switch, so a setter seeing 0 knows no block can still be reading the old
  // bank.
  m_bProcessing.store(1);  // seq_cst: a setter that sees 0 published before this
  SwitchCoefs_NoSync();
}

// Clearing the flag also ends the wait loop of a pending SwitchCoefs.
void CAmbisonicsV2::PostProcessDoubleBuffer() { m_bProcessing.store(0); }
