// The renderer's effect-chain adapter: head-pose block, bypass fold-down with
// cross-fade, and the chain's setters as renderer parameters.
#include "QuorAmbisonicsV2.h"

#include "AmbisonicsV2ParamIds.h"
#include "AmbisonicsV2Presets.h"
#include "StereoFoldDown.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <iterator>

static_assert(offsetof(JkSharedMemoryData_t, calibration) == 48, "calibration record at offset 48");

namespace {

// The calibration record is written by the renderer on the audio thread (and
// may be by another process) while the control side reads it: one float at a
// time, never a torn float.
HeadTrackingData_t CopySharedRecord(HeadTrackingData_t& shared) {
  HeadTrackingData_t copy;
  for (std::size_t i = 0; i < std::size(copy.data); ++i)
    copy.data[i] = std::atomic_ref<float>(shared.data[i]).load(std::memory_order_relaxed);
  return copy;
}

constexpr double kAdapterCentre = 0.7071067811865476;
constexpr int kMaxRendererInputs = 8;

// The renderer takes its rate as an int; a rate outside what an int holds (or
// not a number) becomes 0, which the renderer survives.
int RateOf(float sampleRate) {
  if (!(sampleRate >= 0.0f) || sampleRate > 2.0e9f) return 0;
  return static_cast<int>(sampleRate);
}

}  // namespace

CQuorAmbisnoicsV2::CQuorAmbisnoicsV2() : m_Kernels{&CQuorAmbisnoicsV2::process, &CQuorAmbisnoicsV2::processByPass} {
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  SetPrepareMode(0);
}

CQuorAmbisnoicsV2::~CQuorAmbisnoicsV2() {
  if (m_hRenderer) {
    AmbisonicsRelease(m_hRenderer);
    m_hRenderer = nullptr;
  }
  if (m_bSharedMemoryOpen && m_pSharedData) {
    // The last pose left in the block is the calibration.
    volatile float* live = m_pSharedData->live.data;
    const volatile float* calibration = m_pSharedData->calibration.data;
    for (int i = 0; i < 12; ++i) live[i] = calibration[i];
  }
  detachSharedMemory();
}

void CQuorAmbisnoicsV2::detachSharedMemory() {
  // The renderer must not write into a mapping that is going away.
  if (m_hRenderer) AmbisonicsAutoWriteCalibrationDataToSharedMem(m_hRenderer, nullptr, false);
  if (m_bSharedMemoryOpen) m_SharedMemory.Clear();
  m_bSharedMemoryOpen = 0;
  m_pSharedData = nullptr;
}

void CQuorAmbisnoicsV2::Init(float sampleRate, int numIn, int numOut, mInitType type) {
  InitBaseClass(1, sampleRate, type);

  // A repeated Init attaches anew; the old attachment goes first.
  detachSharedMemory();
  signed char existed = 0;
  if (m_SharedMemory.Init(JK_SHARED_MEMORY_NAME, JK_SHARED_MEMORY_SIZE, &existed) && m_SharedMemory.GetPointer()) {
    m_bSharedMemoryOpen = 1;
    m_pSharedData = static_cast<JkSharedMemoryData_t*>(m_SharedMemory.GetPointer());
  }

  m_nNumInChans = numIn;
  m_nNumOutChans = numOut;

  const int rate = RateOf(sampleRate);
  if (!m_hRenderer) {
    m_hRenderer = AmbisonicsInit(rate, numIn, numOut);
    m_nRendererRate = rate;
    m_nRendererIn = numIn;
    m_nRendererOut = numOut;
    if (m_hRenderer && m_bSharedMemoryOpen && existed) {
      // A calibration another renderer left in the block; the renderer takes
      // it only when it is a valid record.
      HeadTrackingData_t stored = CopySharedRecord(m_pSharedData->calibration);
      AmbisonicsSetCalibrationData(m_hRenderer, &stored);
    }
  } else {
    // The blocks come in the new format from now on: the renderer follows.
    if (rate != m_nRendererRate) AmbisonicsSetSampleRate(m_hRenderer, rate);
    if (numIn != m_nRendererIn) AmbisonicsSetNumInChans(m_hRenderer, numIn);
    if (numOut != m_nRendererOut) AmbisonicsSetNumOutChans(m_hRenderer, numOut);
    m_nRendererRate = rate;
    m_nRendererIn = numIn;
    m_nRendererOut = numOut;
  }
  if (m_hRenderer) {
    AmbisonicsAutoWriteCalibrationDataToSharedMem(
        m_hRenderer, m_bSharedMemoryOpen ? &m_pSharedData->calibration : nullptr, m_bSharedMemoryOpen != 0);
    // The right-ear routing to a third output is never used in this system.
    AmbisonicsSetParam(m_hRenderer, AmbiParam::kRouteRightToThird, 0.0f);
  }
}

// ---- setters -------------------------------------------------------------------

// The user settings survive the room preset; the renderer applies both in
// one hand-over, so no block renders the preset without them.
void CQuorAmbisnoicsV2::SetPresetIndex(int preset) {
  followChainHold();
  AmbisonicsSetPresetIndexKeeping(m_hRenderer, preset, m_nOverWrittenInternalParams,
                                  static_cast<int>(std::size(m_nOverWrittenInternalParams)));
}

void CQuorAmbisnoicsV2::SetByPassValue(int bypass) {
  if (bypass == 1) {
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
    SetPrepareMode(1);
    return;
  }
  // Leaving bypass: the renderer restarts from silence, not from the history
  // it had when it stopped.
  if (m_ByPass.value[PrepareIndex()] == 1) AmbisonicsInitStatesOnly(m_hRenderer);
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  SetPrepareMode(0);
}

void CQuorAmbisnoicsV2::SetNumSamplesPerBuffer(int frames) { m_nNumSamples = frames; }

void CQuorAmbisnoicsV2::SetNumInChans(int n) {
  m_nNumInChans = n;
  m_nRendererIn = n;
  AmbisonicsSetNumInChans(m_hRenderer, n);
}

void CQuorAmbisnoicsV2::SetNumOutChans(int n) {
  m_nNumOutChans = n;
  m_nRendererOut = n;
  AmbisonicsSetNumOutChans(m_hRenderer, n);
}

void CQuorAmbisnoicsV2::SetInputChannelMute(int channel, int mute) {
  followChainHold();
  AmbisonicsInputChannelMute(m_hRenderer, channel, mute);
}

void CQuorAmbisnoicsV2::SetSurroundInputChannelMute(int channel, int mute) {
  followChainHold();
  AmbisonicsSurroundInputChannelMute(m_hRenderer, channel, mute);
}

void CQuorAmbisnoicsV2::CalibSensor() {
  followChainHold();
  AmbisonicsCalibSensorSmooth(m_hRenderer);
}

void CQuorAmbisnoicsV2::CalibSensorFromSharedMemory() {
  if (!m_bSharedMemoryOpen || !m_pSharedData) return;
  // One copy of a record another process may be writing; the renderer checks it.
  HeadTrackingData_t stored = CopySharedRecord(m_pSharedData->calibration);
  followChainHold();
  AmbisonicsSetCalibrationData(m_hRenderer, &stored);
}

float CQuorAmbisnoicsV2::GetUpdateRate() { return AmbisonicsGetTrackerUpdateRate(m_hRenderer); }

void CQuorAmbisnoicsV2::GetHeadTrackingMeters(HeadTrackingData_t* out) {
  AmbisonicsGetHeadTrackingMeters(m_hRenderer, out);
}

void CQuorAmbisnoicsV2::SetSensorType(int type) {
  followChainHold();
  AmbisonicsSetSensorType(m_hRenderer, type);
}
void CQuorAmbisnoicsV2::SetGain(float dB) { setRendererParam(AmbiParam::kGain, dB); }
void CQuorAmbisnoicsV2::SetHeadCircumference(float cm) { setRendererParam(AmbiParam::kHeadCircumferenceCm, cm); }
void CQuorAmbisnoicsV2::SetInterauralArc(float cm) { setRendererParam(AmbiParam::kInterauralArcCm, cm); }
void CQuorAmbisnoicsV2::SetStereoDistanceOffset(float value) {
  setRendererParam(AmbiParam::kStereoDistanceOffset, value);
}
void CQuorAmbisnoicsV2::SetReflectionsGain(float value) { setRendererParam(AmbiParam::kAllReflectionsGain, value); }
void CQuorAmbisnoicsV2::SetDownmixBypass(float value) { setRendererParam(AmbiParam::kDownmixBypass, value); }
void CQuorAmbisnoicsV2::SetRoomYawOffset(float degrees) { setRendererParam(AmbiParam::kRoomYawOffset, degrees); }
void CQuorAmbisnoicsV2::SetCenterReflectionTrim(float value) {
  setRendererParam(AmbiParam::kCenterReflectionTrim, value);
}

void CQuorAmbisnoicsV2::setRendererParam(int index, float value) {
  followChainHold();
  AmbisonicsSetParam(m_hRenderer, index, value);
}

// A new room or gain taken by the renderer at the next block would be heard
// at full level before the chain's fade-out: held, it goes with this module's
// hand-over, which the chain makes once the output has faded.
void CQuorAmbisnoicsV2::followChainHold() {
  const DoubleBufferFlag* hold = HoldFlag();
  AmbisonicsHoldPublication(m_hRenderer, hold != nullptr && hold->load(std::memory_order_acquire) != 0);
}

void CQuorAmbisnoicsV2::CopyCoefsFromCurrentToPrepareBuffer() {
  CQuorBaseClass::CopyCoefsFromCurrentToPrepareBuffer();
  followChainHold();
}

// ---- audio thread ------------------------------------------------------------------

bool CQuorAmbisnoicsV2::rendererCanRun() const {
  return m_hRenderer && m_nNumInChans >= 1 && m_nNumInChans <= kMaxRendererInputs && m_nNumOutChans >= 1 &&
         m_nRendererIn == m_nNumInChans && m_nRendererOut == m_nNumOutChans;
}

void CQuorAmbisnoicsV2::readLivePose() {
  if (!m_bSharedMemoryOpen || !m_pSharedData) return;
  // Plain loads of memory another process writes; volatile keeps them real.
  const volatile float* live = m_pSharedData->live.data;
  for (int i = 0; i < 8; ++i) m_HeadData.data[i] = live[i];
}

void CQuorAmbisnoicsV2::foldDown(const float* in, int frames, float* dst, int dstStride) const {
  const int inputs = m_nNumInChans;
  for (int n = 0; n < frames; ++n) {
    float* d = dst + static_cast<std::size_t>(n) * static_cast<std::size_t>(dstStride);
    float l = 0.0f, r = 0.0f;
    if (inputs >= 1) {
      FoldDownFrame(in + static_cast<std::size_t>(n) * static_cast<std::size_t>(inputs), inputs, kAdapterCentre, l, r);
    }
    d[0] = l;
    if (dstStride >= 2) d[1] = r;
    for (int ch = 2; ch < dstStride; ++ch) d[ch] = 0.0f;
  }
}

void CQuorAmbisnoicsV2::crossFade(float* out, const float* dry, int frames) {
  const int outputs = m_nNumOutChans;
  const int mixed = std::min(outputs, 2);
  const float multiplier = XfadeMultiplier();
  float g = m_fXfadeGain.load(std::memory_order_relaxed);
  bool active = true;
  for (int n = 0; n < frames; ++n) {
    float* o = out + static_cast<std::size_t>(n) * static_cast<std::size_t>(outputs);
    for (int ch = 0; ch < mixed; ++ch) o[ch] = o[ch] * g + (1.0f - g) * dry[2 * n + ch];
    // Once the gain has reached its end the rest of the block keeps it, so the
    // output never jumps back within the block.
    if (!active) continue;
    const float next = g * multiplier;
    if (next > 1.0f) {
      g = 1.0f;
      active = false;
    } else if (next < kXfadeGainMin) {
      g = kXfadeGainMin;
      active = false;
    } else {
      g = next;
    }
  }
  m_fXfadeGain.store(g, std::memory_order_relaxed);
  if (!active) m_uXfadeActive.store(0, std::memory_order_release);
}

void CQuorAmbisnoicsV2::process(float* in, float* out) {
  const int frames = m_nNumSamples;
  if (frames <= 0 || !in || !out) return;
  if (!rendererCanRun()) {
    processByPass(in, out);
    return;
  }
  readLivePose();
  if (frames <= kMaxDryFrames) {
    AmbisonicsProcessAudio(m_hRenderer, in, out, frames, m_HeadData.data);
    return;
  }
  // Longer blocks than the dry block holds: the cross-fade runs with each
  // piece (PreProcess and PostProcess leave such blocks alone), and only the
  // first piece takes the head record. A fade that ends within the block keeps
  // its end gain for the rest of it, as it does in a short block.
  const auto inStride = static_cast<std::size_t>(m_nNumInChans);
  const auto outStride = static_cast<std::size_t>(m_nNumOutChans);
  const bool fading = IsXfadeActive();
  for (int done = 0; done < frames; done += kMaxDryFrames) {
    const int n = std::min(kMaxDryFrames, frames - done);
    const float* pieceIn = in + static_cast<std::size_t>(done) * inStride;
    float* pieceOut = out + static_cast<std::size_t>(done) * outStride;
    if (fading) foldDown(pieceIn, n, m_fDryBlock, 2);
    AmbisonicsProcessAudio(m_hRenderer, pieceIn, pieceOut, n, done == 0 ? m_HeadData.data : nullptr);
    if (fading) crossFade(pieceOut, m_fDryBlock, n);
  }
}

void CQuorAmbisnoicsV2::processByPass(float* in, float* out) {
  const int frames = m_nNumSamples;
  if (frames <= 0 || !in || !out || m_nNumOutChans < 1) return;
  foldDown(in, frames, out, m_nNumOutChans);
}

// The dry block is only needed while a cross-fade runs, which is rare; the
// renderer leaves its input alone, so the fold-down waits for PostProcess and
// is made there only when a fade needs it. Processing in place is the one case
// where the input is gone by then, so that case folds here.
void CQuorAmbisnoicsV2::PreProcess(float* in, float* out) {
  const int frames = m_nNumSamples;
  if (frames <= 0 || frames > kMaxDryFrames || !in || in != out) return;
  foldDown(in, frames, m_fDryBlock, 2);
}

void CQuorAmbisnoicsV2::PostProcess(float* in, float* out) {
  const int frames = m_nNumSamples;
  if (frames <= 0 || frames > kMaxDryFrames || !out || m_nNumOutChans < 1) return;
  if (!IsXfadeActive()) return;
  if (in != nullptr && in != out) foldDown(in, frames, m_fDryBlock, 2);
  crossFade(out, m_fDryBlock, frames);
}

void CQuorAmbisnoicsV2::RunKernel(uint32_t mode, float* in, float* out) {
  const Kernel kernel = m_Kernels[mode < 2 ? mode : 0];
  (this->*kernel)(in, out);
}
