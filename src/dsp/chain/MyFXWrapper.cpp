// CMyFXWrapper: path choice, reduced-rate stereo processing, the processing
// time budget with its overload reactions, timing meters and fades.
#include "MyFXWrapper.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "MeterWordIds.h"

namespace {

// Block size, tap count and channel count handed to both rate converters' Init, so each converter
// is built for interleaved stereo.
constexpr int kConverterBlock = 256;
constexpr int kConverterTaps = 129;
constexpr int kConverterChannels = 2;
// After each reset of the overload state, this many stereo blocks may overrun the budget without
// ActOnOverload being called; they are still counted as broken real-time events.
constexpr int32_t kHoldoffBlocks = 4;
// Zeroed frames the up-sampler queue starts with. The first reduced-rate output is taken from the
// front of the queue, so it begins with this many silent frames. Later blocks carry at most this
// many frames over.
constexpr int32_t kFifoStartFrames = 4;
// Meter words of the host.
constexpr unsigned kWordBlockTime = kelto::meter::kBlockTime;
constexpr unsigned kWordBlockMs = kelto::meter::kBlockMs;
constexpr unsigned kWordOverload = kelto::meter::kOverload;
constexpr unsigned kWordSection0 = kelto::meter::kSectionTime0;
constexpr unsigned kWordTick = kelto::meter::kTick;
constexpr unsigned kWordBrokenRT = kelto::meter::kBrokenRtEvents;
constexpr unsigned kWordExternalPower = kelto::meter::kExternalPower;

// Truncation toward zero, held inside the int range (NaN gives 0).
int ToInt(double value) {
  // NaN is the only value that compares unequal to itself.
  if (!(value == value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  // Truncates toward zero: 2.9 gives 2 and -2.7 gives -2.
  return static_cast<int>(value);
}

float* AllocateFloats(unsigned int count) {
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to
  // 64 bytes: 100 floats are 400 bytes, which becomes 448.
  const std::size_t bytes = (static_cast<std::size_t>(count) * sizeof(float) + 63u) & ~static_cast<std::size_t>(63u);
  // A count of zero still asks for one 64-byte block instead of a zero-size allocation.
  auto* p = static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
  if (p != nullptr) std::memset(p, 0, bytes == 0 ? 64 : bytes);
  return p;
}

// Makes `buffer` hold at least `needed` floats (zeroed when it is new).
bool EnsureFloats(float*& buffer, unsigned int& have, unsigned int needed) {
  // A buffer only grows. When it is already large enough, its contents are kept.
  if (buffer != nullptr && have >= needed) return true;
  float* fresh = AllocateFloats(needed);
  if (fresh == nullptr) return false;
  // The old buffer is freed only after the new one exists. On failure the caller keeps its old
  // buffer and size, and its old contents are not copied over.
  std::free(buffer);
  buffer = fresh;
  have = needed;
  return true;
}

// Copies `frames` frames between interleaved layouts of different widths: the
// channels both have, and silence in output channels the source lacks.
void CopyFrames(float* dst, unsigned int dstChannels, const float* src, unsigned int srcChannels,
                unsigned int frames) {
  if (dstChannels == srcChannels) {
    std::memcpy(dst, src, static_cast<std::size_t>(frames) * dstChannels * sizeof(float));
    return;
  }
  // Six source channels into two keeps the front pair. Two source channels into six zeroes
  // channels 2 to 5.
  const unsigned int common = std::min(dstChannels, srcChannels);
  for (unsigned int f = 0; f < frames; ++f) {
    float* d = dst + static_cast<std::size_t>(f) * dstChannels;
    const float* s = src + static_cast<std::size_t>(f) * srcChannels;
    for (unsigned int c = 0; c < common; ++c) d[c] = s[c];
    for (unsigned int c = common; c < dstChannels; ++c) d[c] = 0.0f;
  }
}

// Only raises the word, never lowers it. Without meter data nothing is written.
void LatchMax(float* meters, unsigned word, float value) {
  if (meters != nullptr && value > meters[word]) meters[word] = value;
}

}  // namespace

CMyFXWrapper::CMyFXWrapper() {
  // Chain type 2 is neither the headphone type (3) nor the surround type (1), so a two-channel
  // input takes the stereo path.
  m_ChainType.store(2);
  // Sections are bound to their modules before any Initialize, so the measure calls always find a
  // module.
  InitializeSections();
}

CMyFXWrapper::~CMyFXWrapper() {
  // The buffers come from aligned_alloc and are released with free.
  std::free(m_pBlockBuffer);
  std::free(m_pUpFifo);
  std::free(m_pDecimated);
  m_pBlockBuffer = m_pUpFifo = m_pDecimated = nullptr;
}

// For example, -6 dB gives about 0.501 and 0 dB gives 1.
float CMyFXWrapper::dBToGain(float dB) { return std::pow(10.0f, dB / 20.0f); }

unsigned int CMyFXWrapper::GetNumInputChannels() { return m_InputFormat.channels; }
unsigned int CMyFXWrapper::GetNumOutputChannels() { return m_OutputFormat.channels; }

// ---- initialisation -------------------------------------------------------------

bool CMyFXWrapper::AllocateBuffers(unsigned int maxFrames) {
  // A piece never exceeds kMaxBlockFrames (7680), however large the caller's maximum is.
  const unsigned int frames = std::min(maxFrames, kMaxBlockFrames);
  // A rate reduction of 0 is treated as 1.
  const unsigned int m = std::max(m_RateReduction, 1u);
  // The block buffer carries a whole output piece of any path: the headphone
  // path's frames are as wide as the output, the surround path's as the input.
  const unsigned int widest = std::max({6u, m_OutputFormat.channels, m_InputFormat.channels});
  // The up-sampler may hand back up to M - 1 frames more than a block, behind
  // at most 4 waiting ones; the decimator at most one frame more than frames/M.
  const unsigned int upFifo = 2u * (frames + 8u);
  // Two channels of frames/M rounded up, plus one frame: 255 frames at M = 2 give 2 × (128 + 1) =
  // 258 floats.
  const unsigned int decimated = 2u * ((frames + m - 1u) / m + 1u);
  // The && stops at the first failed allocation, so later buffers keep their previous size.
  const bool ok = EnsureFloats(m_pBlockBuffer, m_BlockBufferFloats, widest * frames) &&
                  EnsureFloats(m_pUpFifo, m_UpFifoFloats, upFifo) &&
                  EnsureFloats(m_pDecimated, m_DecimatedFloats, decimated);
  // A zero piece size makes DoProcessEntry skip all processing. Only the tick meter and the fade
  // still touch the output.
  m_BlockFrames = ok ? frames : 0;
  if (!ok) MYFX_TRACE(1, "Initialize: no memory for the host buffers of %u frames", frames);
  return ok;
}

// Zeroing the queues makes reduced-rate processing restart from silence instead of the previous
// stream's tail.
void CMyFXWrapper::ClearRateBuffers() {
  if (m_pUpFifo != nullptr) std::memset(m_pUpFifo, 0, sizeof(float) * m_UpFifoFloats);
  if (m_pDecimated != nullptr) std::memset(m_pDecimated, 0, sizeof(float) * m_DecimatedFloats);
  m_FifoFrames = kFifoStartFrames;
}

bool CMyFXWrapper::Initialize(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out,
                              unsigned int maxFrames, mInitType initType, int streamType, int streamIndex,
                              int chainType, int meterSpare) {
  // A re-initialisation only clears the converter queues and defers to CMyFX. Buffer sizes,
  // converter set-up and the load-guard settings stay as they were, even if maxFrames has grown.
  if (initType != kInitFirst) {
    ClearRateBuffers();
    return CMyFX::Initialize(in, out, maxFrames, initType, streamType, streamIndex, chainType, meterSpare);
  }

  m_ThresholdPercent = 1.0;
  // Budget in ticks (microseconds). The first stereo block recomputes it from the block length and
  // the threshold.
  m_Budget = 10.0;
  m_MeasureActive = 0;
  m_BypassStay = 0;
  m_BypassBlocks = 300;
  m_BypassSeconds = 3;
  m_BlockStartTick = m_BlockStopTick = m_BlockElapsed = 0;
  m_BrokenRTEvents = 0;
  m_BypassCountdown = -1;
  m_UserBypassAll = 0;
  m_BlockMs = 10.0f;
  m_HoldoffBlocks = kHoldoffBlocks;
  m_CopyProcessed = 0;
  InitializeSections();
  m_FadeOnSilent = 1;
  m_FadeRunning = 0;
  m_FadeGain = 1.0f;
  m_FadeStep = 0.0f;
  // Falls back to the current input format as it stood before this Initialize.
  const uint32_t rate = in != nullptr ? in->sampleRate : m_InputFormat.sampleRate;
  // Fade lengths count interleaved samples, not frames: 64 stereo samples are 32 frames.
  m_FadeOutLength = rate > 48000 ? 128.0f : 64.0f;
  // One hundredth of a second: 48000 Hz gives 480 samples, so each sample of a fade-in adds 1/480.
  m_FadeInLength = std::max(1.0f, static_cast<float>(rate) / 100.0f);

  // The base is initialised first. The buffers and converters below are sized from the formats and
  // rate reduction as they stand after it.
  const bool result = CMyFX::Initialize(in, out, maxFrames, initType, streamType, streamIndex, chainType, meterSpare);

  // The piece size follows the largest maximum frames seen: a buffer never
  // shrinks under a later, smaller initialisation.
  const unsigned int frames = std::max(maxFrames, m_BlockFrames);
  const bool buffers = AllocateBuffers(frames);
  const int m = static_cast<int>(std::max(m_RateReduction, 1u));
  // Both converters use the same factor, so the up-sampler restores the rate that the down-sampler
  // reduced.
  m_DownSampler.Init(m, kConverterBlock, kConverterTaps, kConverterChannels);
  m_UpSampler.Init(m, kConverterBlock, kConverterTaps, kConverterChannels);
  // Cleared after the converters are set up, so the queue starts with exactly kFifoStartFrames
  // silent frames.
  ClearRateBuffers();
  return result && buffers;
}

// ---- parameters -----------------------------------------------------------------

bool CMyFXWrapper::SetParameter(unsigned int id, double value) {
  MYFX_TRACE(3, "SetParameter(%u, %g)", id, value);
  // Non-finite values are rejected only for the ids this class handles. Other ids pass to CMyFX
  // unchanged.
  const bool hostId = id == kIdBypassAll || id == kIdChainType ||
                      (id >= kIdMeasureActive && id <= kIdSection05Enable) || id == kIdFadeOnSilent ||
                      id == kIdResetBrokenRTEvents;
  // Values arrive from other processes: a value that is no number changes nothing.
  if (hostId && !std::isfinite(value)) return false;

  switch (id) {
    case kIdBypassAll:
      // The user's own choice is stored apart from m_ByPassAll, which an overload also sets.
      m_UserBypassAll = value != 0.0 ? 1 : 0;
      // An overload bypass holds the chain bypassed until it runs out.
      if (m_MeasureActive != 0 && m_InputFormat.channels == 2 && m_MeasureActionType == 0 && value != 1.0 &&
          m_BypassCountdown >= 0)
        return true;
      return CMyFX::SetParameter(id, value);
    case kIdChainType:
      // A change of chain type restarts the load guard in either action type.
      if (m_MeasureActionType == 0 || m_MeasureActionType == 1) ResetOverloadState();
      return CMyFX::SetParameter(id, value);
    case kIdMeasureActive:
      // Truncated, so 1.9 gives 1. The budget check and the overload action test for exactly 1, so
      // a value of 2 does not arm the guard.
      m_MeasureActive = static_cast<uint32_t>(ToInt(value));
      return true;
    case kIdMeasureThreshold: {
      // A negative percentage is clamped to 0, which makes every measured block an overrun.
      const double percent = std::max(value, 0.0);
      m_ThresholdPercent = percent;
      // Budget in microseconds is block ms × 1000 × percent / 100: a 10 ms block at 80 % gives
      // 8000.
      m_Budget = static_cast<double>(m_BlockMs.load()) * 1000.0 * 0.01 * percent;
      return true;
    }
    case kIdBypassLength:
      // 60 seconds or more makes an overload bypass permanent: the countdown is no longer
      // decremented, and m_BypassSeconds keeps its old value.
      if (value >= 60.0) {
        m_BypassStay = 1;
      } else {
        m_BypassStay = 0;
        const int seconds = std::max(ToInt(value), 0);
        m_BypassSeconds = static_cast<uint32_t>(seconds);
        const float blockMs = m_BlockMs.load();
        // Blocks are seconds × 1000 / block ms: 3 s of 10 ms blocks give 300. Each stereo block
        // recomputes this from m_BypassSeconds.
        m_BypassBlocks = blockMs > 0.0f ? static_cast<uint32_t>(static_cast<float>(seconds) * 1000.0f / blockMs) : 0u;
      }
      return true;
    case kIdActionType:
      // Values other than 0 and 1 are ignored there, but are still reported as handled.
      SetRealTimeMeasureProcess(ToInt(value));
      return true;
    case kIdP2BXFade:
      m_P2BXFade = static_cast<uint32_t>(ToInt(value));
      return true;
    case kIdFadeOnSilent:
      // Only exactly 1.0 enables the fade. Any other finite value disables it.
      m_FadeOnSilent = value == 1.0 ? 1 : 0;
      return true;
    case kIdResetBrokenRTEvents:
      m_BrokenRTEvents = 0;
      return true;
    default:
      break;
  }
  // Ids 327 to 332 map to sections 0 to 5. Re-enabling a section does not switch its module back
  // on until InitializeSections runs.
  if (id >= kIdSection00Enable && id <= kIdSection05Enable) {
    m_Sections[id - kIdSection00Enable].m_Enabled = static_cast<uint32_t>(ToInt(value));
    return true;
  }
  return CMyFX::SetParameter(id, value);
}

bool CMyFXWrapper::GetDefaultParameter(unsigned int id, double& value) {
  switch (id) {
    case kIdMeasureActive:
    case kIdActionType:
    case kIdP2BXFade:
    case kIdResetBrokenRTEvents:
      value = 0.0;
      return true;
    case kIdMeasureThreshold:
      // At 100 % the budget equals the whole block duration.
      value = 100.0;
      return true;
    case kIdBypassLength:
      value = 3.0;
      return true;
    case kIdFadeOnSilent:
      value = 1.0;
      return true;
    default:
      break;
  }
  if (id >= kIdSection00Enable && id <= kIdSection05Enable) {
    value = 1.0;
    return true;
  }
  return CMyFX::GetDefaultParameter(id, value);
}

// ---- sections and the overload state ----------------------------------------------

void CMyFXWrapper::InitializeSections() {
  // Section order, which is also the parameter order: ids 327 to 332 select these modules in turn.
  CQuorBaseClass* modules[kSectionCount] = {&m_QuorExciter, &m_KNSOutput, &m_MultiBand,
                                            &m_QuorBass,    &m_Peq[0],    &m_Peq[1]};
  for (int k = 0; k < kSectionCount; ++k) {
    CSectionProcessMeasure& s = m_Sections[k];
    s.m_pOwner = this;
    s.m_pModule = modules[k];
    s.m_StartTick = 0;
    s.m_StopTick = 0;
    s.m_LastTime = 0.0;
    s.m_SumTime = 0.0;
    s.m_BlockTime = 0.0;
    // Every section starts as measured, so its time is reported and it can be chosen by an
    // action-1 overload.
    s.m_Measured = 1;
    CQuorBaseClass* module = s.m_pModule;
    // An enabled module that an overrun forced off is switched back on. A disabled section keeps
    // its forced bypass.
    if (s.m_Enabled != 0 && module->IsForcedBypass()) {
      // The module crosses fade back in only if it is not user-bypassed, has a crossfade switch,
      // and m_P2BXFade is exactly 1.
      if (module->CurrentBypass() == 0 && module->XfadeSwitch() != 0 && m_P2BXFade == 1) {
        module->SetXfadeMultiplier(module->InverseStep());
        module->StartXfade();
      }
      module->SetForcedBypass(0);
    }
  }
}

void CMyFXWrapper::ResetOverloadState() {
  // The chain bypass is cleared only when the user has not asked for it.
  if (m_UserBypassAll == 0) m_ByPassAll = 0;
  // -1 means no overload bypass is running. The countdown tests check for >= 0.
  m_BypassCountdown = -1;
  LatchMax(MeterData(), kWordOverload, 0.0f);
  // Restarting the holdoff gives the chain kHoldoffBlocks blocks before another overload action.
  m_HoldoffBlocks = kHoldoffBlocks;
  m_BrokenRTEvents = 0;
}

void CMyFXWrapper::SetRealTimeMeasureProcess(int type) {
  // Unknown types leave all state, including the action type, unchanged.
  if (type != 0 && type != 1) return;
  if (m_UserBypassAll == 0) m_ByPassAll = 0;
  m_BypassCountdown = -1;
  // Sections are rebuilt only on a real change. Going from type 1 to type 0 thereby restores the
  // modules that type 1 switched off.
  if (static_cast<uint32_t>(type) != m_MeasureActionType) InitializeSections();
  LatchMax(MeterData(), kWordOverload, 0.0f);
  m_HoldoffBlocks = kHoldoffBlocks;
  m_BrokenRTEvents = 0;
  // Stored last, so InitializeSections above ran while the old type was still in effect.
  m_MeasureActionType = static_cast<uint32_t>(type);
}

int CMyFXWrapper::CheckProcTime() {
  // Returns 1 (go on) when the guard is off, in action type 1, under a user bypass, or when no
  // tick can be read. It returns 0 only when the block has already spent more than its budget.
  if (m_MeasureActionType == 1 || m_MeasureActive != 1 || m_UserBypassAll != 0) return 1;
  uint64_t stop = 0;
  if (ALGSYS_GetTick(&stop) == 0) return 1;
  m_BlockStopTick = stop;
  // Measured from the start tick that ProcessStereoPiece took: a start of 1000 and a stop of 9500
  // are 8500 ticks, which exceeds a budget of 8000.
  m_BlockElapsed = stop - m_BlockStartTick;
  if (static_cast<double>(m_BlockElapsed) <= m_Budget.load(std::memory_order_relaxed)) return 1;
  // Read at the end of ProcessStereoPiece, where a cut-short block keeps its pass-through output.
  m_BlockCutShort = true;
  return 0;
}

void CMyFXWrapper::StartMeasureSection(int section) {
  if (section < 0 || section >= kSectionCount) return;
  uint64_t tick = 0;
  // When no tick can be read, the previous start stays, and the next stop measures from it.
  if (ALGSYS_GetTick(&tick) != 0) m_Sections[section].m_StartTick.store(tick, std::memory_order_relaxed);
}

void CMyFXWrapper::StopMeasureSection(int section) {
  if (section < 0 || section >= kSectionCount) return;
  CSectionProcessMeasure& s = m_Sections[section];
  uint64_t tick = 0;
  if (ALGSYS_GetTick(&tick) == 0) return;
  s.m_StopTick.store(tick, std::memory_order_relaxed);
  // A section's time adds up over every start/stop pair within a block. The block end moves the
  // sum to m_BlockTime and clears it.
  const double d = static_cast<double>(tick - s.m_StartTick.load(std::memory_order_relaxed));
  s.m_LastTime.store(d, std::memory_order_relaxed);
  s.m_SumTime.store(s.m_SumTime.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

void CMyFXWrapper::ActOnOverload(double elapsed) {
  const uint32_t action = m_MeasureActionType;
  if (action == 0) {
    // Capped at INT32_MAX so the countdown starts non-negative: 300 blocks bypass the chain for
    // the 300 blocks after this one.
    m_BypassCountdown = static_cast<int32_t>(std::min<uint32_t>(m_BypassBlocks, INT32_MAX));
    m_ByPassAll = 1;
    m_ByPassAllGain = 1e-6f;
    m_ByPassAllTarget = 1.0f;
    // This block's output stays the pass-through copy already in the output.
    m_CopyProcessed = 0;
  } else if (action == 1) {
    // The overrun to recover, for example an elapsed 9500 against a budget of 8000 is 1500.
    double overrun = elapsed - m_Budget.load(std::memory_order_relaxed);
    for (CSectionProcessMeasure& s : m_Sections) {
      CQuorBaseClass* module = s.m_pModule;
      // Modules that are already off, bypassed or disabled are passed over.
      if (module == nullptr || module->IsForcedBypass() || module->CurrentBypass() != 0 || s.m_Enabled == 0) continue;
      double t = -1.0;
      // An unmeasured section gives t = -1. Otherwise this block's summed time is taken and
      // cleared, as at the block end.
      if (s.m_Measured == 1) {
        t = s.m_SumTime.load(std::memory_order_relaxed);
        s.m_BlockTime.store(t, std::memory_order_relaxed);
        s.m_SumTime.store(0.0, std::memory_order_relaxed);
      }
      module->SetForcedBypass(1);
      if (module->XfadeSwitch() != 0 && m_P2BXFade == 1) {
        module->SetXfadeMultiplier(module->Step());
        module->StartXfade();
      }
      s.m_Measured = 0;
      overrun -= t;
      // Sections go off in order until their times cover the overrun: from 1500, sections of 1000
      // and 700 leave 500 and then -200, so two sections stop.
      if (overrun <= 0.0) break;
    }
  }
  // The overload meter is raised to 1 whatever the action type.
  LatchMax(MeterData(), kWordOverload, 1.0f);
}

void CMyFXWrapper::SetModulesXFade(int on) {
  // Under the process lock, modules keep their current gain while switching crossfade.
  const bool keepGain = m_LockedForProcess != 0;
  CQuorBaseClass* modules[] = {&m_QuorBass,  &m_QuorHf,    &m_Peq[0],     &m_Peq[1],  &m_ArbitraryEq,
                               &m_MultiBand, &m_KNSOutput, &m_Ambisonics, &m_QuorSurr};
  for (CQuorBaseClass* m : modules) m->SetXfade(on, keepGain);
}

// ---- fades ----------------------------------------------------------------------

void CMyFXWrapper::SetFadeFromProcessToMute() {
  if (m_FadeOnSilent == 0) return;
  m_FadeStep.store(-1.0f / m_FadeOutLength, std::memory_order_relaxed);
  m_FadeRunning.store(1, std::memory_order_release);
}

void CMyFXWrapper::SetFadeFromMuteToProcess() {
  if (m_FadeOnSilent == 0) return;
  m_FadeStep.store(1.0f / m_FadeInLength, std::memory_order_relaxed);
  m_FadeRunning.store(1, std::memory_order_release);
}

bool CMyFXWrapper::GetFadeOnSilentEnable() { return m_FadeOnSilent != 0; }

// Works per interleaved sample, and the gain carries across blocks in m_FadeGain. A fade-out that
// reaches 0 keeps m_FadeRunning set, so each later block is multiplied by 0 until a fade-in
// starts.
void CMyFXWrapper::ApplyFade(float* out, unsigned int samples) {
  const float step = m_FadeStep.load(std::memory_order_relaxed);
  float g = m_FadeGain;
  for (unsigned int i = 0; i < samples; ++i) {
    out[i] *= g;
    g += step;
    if (g < 0.0f) {
      g = 0.0f;  // muted until a fade back in starts
    } else if (g > 1.0f) {
      g = 1.0f;
      m_FadeRunning.store(0, std::memory_order_relaxed);
      break;  // the rest of the block passes at unity
    }
  }
  m_FadeGain = g;
}

// ---- processing -------------------------------------------------------------------

void CMyFXWrapper::DoProcessEntry(float* out, const float* in, unsigned int* inBytes, unsigned int* outBytes) {
  // With a null argument nothing happens, not even the meter update.
  if (out == nullptr || in == nullptr || inBytes == nullptr || outBytes == nullptr) return;
  // Denormals are flushed for the whole call and restored on return.
  CKeltoDenormalizer denormals;

  const unsigned int inCh = m_InputFormat.channels;
  const unsigned int outCh = m_OutputFormat.channels;
  const unsigned int inFrameBytes = inCh * (m_InputFormat.bitsPerSample / 8u);
  const unsigned int outFrameBytes = outCh * static_cast<unsigned int>(sizeof(float));
  // With zero channels, a zero sample size or no buffers, the audio is left as the caller passed
  // it, but the tick meter and the fade still apply.
  if (inFrameBytes != 0 && outFrameBytes != 0 && m_pBlockBuffer != nullptr && m_BlockFrames != 0) {
    // Never more frames than either buffer holds; longer blocks go in pieces.
    const unsigned int frames = std::min(*inBytes / inFrameBytes, *outBytes / outFrameBytes);
    for (unsigned int done = 0; done < frames;) {
      const unsigned int piece = std::min(frames - done, m_BlockFrames);
      ProcessPiece(out + static_cast<std::size_t>(done) * outCh, in + static_cast<std::size_t>(done) * inCh, piece);
      done += piece;
    }
  }

  uint64_t tick = 0;
  float* meters = MeterData();
  if (meters != nullptr && ALGSYS_GetTick(&tick) != 0)
    meters[kWordTick] = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(tick)));
  if (m_FadeRunning.load(std::memory_order_acquire) != 0)
    ApplyFade(out, *outBytes / static_cast<unsigned int>(sizeof(float)));
}

void CMyFXWrapper::ProcessPiece(float* out, const float* in, unsigned int frames) {
  const unsigned int inCh = m_InputFormat.channels;
  const unsigned int outCh = m_OutputFormat.channels;
  unsigned int pieceBytes = frames * inCh * (m_InputFormat.bitsPerSample / 8u);
  const unsigned int chainType = m_ChainType.load(std::memory_order_relaxed);

  // The headphone path is timed as a whole and metered, but is neither budget-checked nor subject
  // to overload actions.
  if (chainType == 3) {
    uint64_t start = 0;
    const bool started = ALGSYS_GetTick(&start) != 0;
    DoProcessJk_SFX_Block(m_pBlockBuffer, in, &pieceBytes);
    std::memcpy(out, m_pBlockBuffer, static_cast<std::size_t>(frames) * outCh * sizeof(float));
    uint64_t stop = 0;
    if (started && ALGSYS_GetTick(&stop) != 0) {
      m_BlockStartTick = start;
      m_BlockStopTick = stop;
      m_BlockElapsed = stop - start;
      // Overwritten each piece here, whereas the stereo path keeps the largest value.
      if (float* meters = MeterData()) meters[kWordBlockTime] = static_cast<float>(m_BlockElapsed);
    }
    return;
  }
  if (chainType == 1 || inCh != 2) {
    // The surround path keeps the input's channel count; the caller gets the
    // output format's channels of each frame, or a stereo caller the frame
    // folded to its pair.
    DoProcessMultiChannel(m_pBlockBuffer, in, &pieceBytes);
    // While the renderer runs, the start of the block holds its interleaved
    // stereo result, not frames of the input's layout.
    const unsigned int rendered = std::min(m_MultiRenderedFrames, frames);
    // Rendered frames are stereo: a wider output gets zeros in its extra channels.
    CopyFrames(out, outCh, m_pBlockBuffer, 2, rendered);
    float* rest = out + static_cast<std::size_t>(rendered) * outCh;
    // The unrendered frames are read at the input's frame stride.
    const float* unrendered = m_pBlockBuffer + static_cast<std::size_t>(rendered) * inCh;
    if (outCh == 2 && inCh > 2) {
      // A stereo caller (the service) would hear only the front pair of these
      // frames and lose dialogue and surrounds: they are folded as the
      // service folds what it plays unprocessed.
      FoldFramesForBypass(rest, unrendered, frames - rendered);
    } else {
      CopyFrames(rest, outCh, unrendered, inCh, frames - rendered);
    }
    return;
  }
  ProcessStereoPiece(out, in, frames);
}

void CMyFXWrapper::ProcessStereoPiece(float* out, const float* in, unsigned int frames) {
  const unsigned int bytes = frames * 2u * static_cast<unsigned int>(sizeof(float));
  float* meters = MeterData();

  // The pass-through copy: what the output holds unless the chain's result replaces it.
  const unsigned int outCh = m_OutputFormat.channels;
  m_CopyProcessed = 1;
  m_BlockCutShort = false;
  // The output holds the input first, so a block that ends without the processed copy still passes
  // the audio through.
  CopyFrames(out, outCh, in, 2, frames);

  // Block timing and budget.
  const unsigned int bytesPerFrame = m_InputFormat.channels * m_InputFormat.bitsPerSample / 8u;
  // Blocks per second are bytes per frame × rate / piece bytes: 48000 Hz stereo float (8 bytes per
  // frame) in 480-frame pieces of 3840 bytes gives 100 blocks per second, that is 10 ms each.
  const float blocksPerSecond =
      static_cast<float>(bytesPerFrame) * static_cast<float>(m_InputFormat.sampleRate) / static_cast<float>(bytes);
  const float blockMs = 1000.0f / blocksPerSecond;
  m_BlockMs.store(blockMs, std::memory_order_relaxed);
  const double bypassBlocks = static_cast<double>(blocksPerSecond) * static_cast<double>(m_BypassSeconds.load());
  m_BypassBlocks = static_cast<uint32_t>(std::clamp(bypassBlocks, 0.0, static_cast<double>(INT32_MAX)));
  // Recomputed each block so the budget follows the current piece length.
  m_Budget.store(static_cast<double>(blockMs) * 1000.0 * 0.01 * m_ThresholdPercent.load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
  // If no tick can be read, the previous start stays.
  ALGSYS_GetTick(&m_BlockStartTick);
  if (meters != nullptr) {
    meters[kWordBlockMs] = blockMs;
    bool external = false;
    ALGSYS_IsDCConnected(&external);
    meters[kWordExternalPower] = external ? 1.0f : 0.0f;
  }

  // A running overload bypass counts down and then ends.
  if (m_MeasureActive == 1 && m_BypassCountdown >= 0 && m_BypassStay == 0) {
    if (--m_BypassCountdown < 0 && m_UserBypassAll == 0) SetByPassAll(0.0);
  }

  // A rate reduction of 0 or 1 runs the chain at the full rate.
  if (m_RateReduction <= 1) {
    unsigned int blockBytes = bytes;
    DoProcessStereo_Block(m_pBlockBuffer, in, &blockBytes);
  } else {
    ProcessReducedRate(in, frames);
  }

  // Budget check of the whole block.
  uint64_t stop = 0;
  // If no tick can be read, the previous elapsed time is checked again.
  if (ALGSYS_GetTick(&stop) != 0) {
    m_BlockStopTick = stop;
    m_BlockElapsed = stop - m_BlockStartTick;
  }
  const double elapsed = static_cast<double>(m_BlockElapsed);
  if (elapsed > m_Budget.load(std::memory_order_relaxed)) {
    // Overruns during the holdoff, or while the guard is not exactly 1, are only counted.
    if (m_HoldoffBlocks <= 0 && m_MeasureActive == 1) ActOnOverload(elapsed);
    ++m_BrokenRTEvents;
  }

  if (meters != nullptr) {
    // The block-time meter keeps its largest value. Nothing here lowers it.
    meters[kWordBlockTime] = std::max(meters[kWordBlockTime], static_cast<float>(elapsed));
    meters[kWordBrokenRT] = static_cast<float>(m_BrokenRTEvents.load());
  }
  for (int k = 0; k < kSectionCount; ++k) {
    CSectionProcessMeasure& s = m_Sections[k];
    float word = -1.0f;
    // A section that an overload switched off reports -1.
    if (s.m_Measured == 1) {
      const double t = s.m_SumTime.load(std::memory_order_relaxed);
      s.m_BlockTime.store(t, std::memory_order_relaxed);
      s.m_SumTime.store(0.0, std::memory_order_relaxed);
      word = static_cast<float>(t);
    }
    if (meters != nullptr) meters[kWordSection0 + static_cast<unsigned>(k)] = word;
  }
  // Decremented after the check, so a holdoff of 4 spares the first four blocks after a reset.
  if (m_HoldoffBlocks > 0) --m_HoldoffBlocks;

  // A block the budget check cut short is half processed: keep the pass-through.
  if (m_BlockCutShort) m_CopyProcessed = 0;
  // Replaces the pass-through with the processed stereo result, widened with zeros for a wider
  // output.
  if (m_CopyProcessed == 1) CopyFrames(out, outCh, m_pBlockBuffer, 2, frames);
}

void CMyFXWrapper::ProcessReducedRate(const float* in, unsigned int frames) {
  const int total = static_cast<int>(frames);
  int decimated = 0;
  // The whole piece is decimated at once, giving about frames/M frames.
  m_DownSampler.DownSample(in, total, m_pDecimated, &decimated, 1);
  if (decimated > 0) {
    unsigned int decimatedBytes = static_cast<unsigned int>(decimated) * 2u * static_cast<unsigned int>(sizeof(float));
    DoProcessStereo_Block(m_pBlockBuffer, m_pDecimated, &decimatedBytes);
  }

  // At most kFifoStartFrames frames stay waiting from the previous block.
  m_FifoFrames = std::min(m_FifoFrames, kFifoStartFrames);
  int upsampled = 0;
  // New frames are appended behind those still waiting in the queue.
  m_UpSampler.UpSample(m_pBlockBuffer, decimated, m_pUpFifo + 2 * m_FifoFrames, &upsampled, 1);
  // The front of the queue becomes this block's result: 4 waiting plus 256 new frames against a
  // 256-frame piece copies 256 frames and leaves 4.
  std::memcpy(m_pBlockBuffer, m_pUpFifo, static_cast<std::size_t>(frames) * 2u * sizeof(float));

  const int waiting = upsampled + m_FifoFrames;
  m_FifoFrames = 0;
  // The frames beyond this piece move to the front for the next block.
  if (waiting > total) {
    std::memmove(m_pUpFifo, m_pUpFifo + 2 * total, static_cast<std::size_t>(waiting - total) * 2u * sizeof(float));
    m_FifoFrames = waiting - total;
  }
  // Under a user bypass or an out-of-range rate, the pass-through stays in the output.
  if (m_UserBypassAll != 0 || m_RateOutOfRange != 0) m_CopyProcessed = 0;
}

extern "C" CMyFXBase* CreateFXLib() {
  // A constructor that throws yields null, so no exception crosses the C interface.
  try {
    return new CMyFXWrapper();
  } catch (...) {
    return nullptr;
  }
}
