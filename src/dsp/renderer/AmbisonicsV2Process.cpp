// Block entry points of the renderer (audio thread) and the control calls that
// steer them: bypass, fades and calibration requests.
#include "AmbisonicsV2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kXfadeFloor = 1e-5f;

float HalfPower(float x) { return static_cast<float>(0.7071067811865476 * static_cast<double>(x)); }
float HalfPowerDry(float x) { return static_cast<float>(0.70710678 * static_cast<double>(x)); }

// Stereo fold-down of one frame for the smooth bypass: the pair as it is for
// two inputs, L/R plus the centre at -3 dB and the surround and back pairs for
// more (the LFE is dropped), the mono input at -3 dB on both sides.
void DryFrame(const float* frame, int inputs, float gain, float& left, float& right) {
  if (inputs <= 1) {
    left = right = HalfPower(frame[0]) * gain;
    return;
  }
  float l = frame[0];
  float r = frame[1];
  if (inputs >= 3) {
    const float centre = HalfPowerDry(frame[2]);
    l = frame[0] + (inputs >= 5 ? frame[4] : 0.0f) + (inputs >= 7 ? frame[6] : 0.0f) + centre;
    r = frame[1] + (inputs >= 6 ? frame[5] : 0.0f) + (inputs >= 8 ? frame[7] : 0.0f) + centre;
  }
  left = l * gain;
  right = r * gain;
}

}  // namespace

void CAmbisonicsV2::ProcessAudio(const float* in, float* out, int frames, float* headData) {
  PreProcessDoubleBuffer();
  const cCoefs<float>& B = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)];

  // The record is read once, at the block start: a tracker may be rewriting it.
  HeadTrackingData_t live{};
  if (headData) std::memcpy(live.data, headData, 8 * sizeof(float));
  updateHeadPose(frames, headData ? &live : nullptr);
  if (m_bHeadDataOnly) {
    PostProcessDoubleBuffer();
    return;
  }

  // Lane filters for the pose this block renders; after them the room counts
  // as seen, so lane delays glide again from the next block on.
  updateLaneFilters();
  m_States.m_nSamplesSinceUpdate = 0;
  m_States.m_nRoomToggleCopy = B.roomToggle;

  // The lanes are not rendered yet: the block is silent.
  if (in && out && frames > 0 && B.numOutputs > 0) {
    std::fill(out, out + static_cast<std::size_t>(frames) * static_cast<std::size_t>(B.numOutputs), 0.0f);
  }
  PostProcessDoubleBuffer();
}

void CAmbisonicsV2::ProcessHeadDataOnly(float* headData) {
  if (m_bProcessing.load()) return;
  m_bHeadDataOnly = 1;
  float scratch[2] = {0.0f, 0.0f};
  ProcessAudio(scratch, scratch, 1, headData);
  m_bHeadDataOnly = 0;
}

void CAmbisonicsV2::ProcessAudioSmoothBypass(const float* in, float* out, int frames, float* headData) {
  if (!in || !out) return;
  // The dry scratch holds one block of at most 1920 frames; longer blocks are
  // run in pieces.
  if (frames > kAmbiMaxSmoothBypassFrames) {
    const int inputs = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)].numInputs;
    for (int done = 0; done < frames; done += kAmbiMaxSmoothBypassFrames) {
      const int n = std::min(kAmbiMaxSmoothBypassFrames, frames - done);
      const int outputs = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)].numOutputs;
      ProcessAudioSmoothBypass(in + static_cast<std::size_t>(done) * static_cast<std::size_t>(inputs),
                               out + static_cast<std::size_t>(done) * static_cast<std::size_t>(std::max(outputs, 0)),
                               n, headData);
    }
    return;
  }

  PreProcessDoubleBuffer();
  const cCoefs<float>& B = m_Coefs[m_nCurrentBank.load(std::memory_order_relaxed)];
  const int inputs = std::max(B.numInputs, 1);
  const int outputs = std::max(B.numOutputs, 0);
  const std::size_t inStride = static_cast<std::size_t>(inputs);
  const std::size_t outStride = static_cast<std::size_t>(outputs);
  m_bSmoothBypassBlock = 1;

  if (m_bBypassed.load(std::memory_order_relaxed) && !m_bXfadeActive.load(std::memory_order_relaxed)) {
    for (int n = 0; n < frames; ++n) {
      float l, r;
      DryFrame(in + static_cast<std::size_t>(n) * inStride, inputs, B.bypassGain, l, r);
      float* o = out + static_cast<std::size_t>(n) * outStride;
      for (int ch = 0; ch < outputs; ++ch) o[ch] = ch == 0 ? l : (ch == 1 ? r : 0.0f);
    }
    m_bSmoothBypassBlock = 0;
    PostProcessDoubleBuffer();
    return;
  }

  for (int n = 0; n < frames; ++n) {
    DryFrame(in + static_cast<std::size_t>(n) * inStride, inputs, B.bypassGain, m_fDryScratch[2 * n],
             m_fDryScratch[2 * n + 1]);
  }
  PostProcessDoubleBuffer();
  ProcessAudio(in, out, frames, headData);
  m_bSmoothBypassBlock = 0;

  if (!m_bXfadeActive.load(std::memory_order_relaxed)) return;
  const float step = m_fXfadeStep.load(std::memory_order_relaxed);
  bool active = true;
  float G = m_fXfadeGain;
  for (int n = 0; n < frames; ++n) {
    float* o = out + static_cast<std::size_t>(n) * outStride;
    for (int ch = 0; ch < outputs; ++ch) {
      const float dry = ch < 2 ? m_fDryScratch[2 * n + ch] : 0.0f;
      o[ch] = o[ch] * G + (1.0f - G) * dry;
    }
    if (active) {
      G *= step;
      if (G > 1.0f) {
        G = 1.0f;
        active = false;
      } else if (G < kXfadeFloor) {
        G = kXfadeFloor;
        active = false;
      }
    }
  }
  m_fXfadeGain = G;
  if (!active) m_bXfadeActive.store(0, std::memory_order_relaxed);
}

void CAmbisonicsV2::SetByPassValue(int bypass) {
  prepareBank().bypassValue = bypass;
  SwitchCoefs();
  m_fXfadeStep.store(bypass != 0 ? m_fXfadeStepDown : m_fXfadeStepUp, std::memory_order_relaxed);
  m_bXfadeActive.store(1, std::memory_order_relaxed);
  m_bBypassed.store(bypass != 0 ? 1 : 0, std::memory_order_relaxed);
}

void CAmbisonicsV2::FadeIn() {
  cCoefs<float>& c = prepareBank();
  c.outputGainTarget = static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(m_fParams[3])));
  c.fadeMode = 1;
  m_bFadeToggle ^= 1;
  c.fadeToggle = m_bFadeToggle;
  SwitchCoefs();
}

void CAmbisonicsV2::FadeOut() {
  cCoefs<float>& c = prepareBank();
  c.outputGainTarget = 0.0f;
  c.fadeMode = 2;
  m_bFadeToggle ^= 1;
  c.fadeToggle = m_bFadeToggle;
  SwitchCoefs();
}
