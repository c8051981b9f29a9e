// The fold to stereo of frames the chain leaves in the input's layout: the
// headphone path's bypassed blocks and the dry side of its bypass fade, and
// what the surround path hands a caller that takes only a stereo pair.
#include <algorithm>
#include <cmath>

#include "MyFX.h"

namespace {

// A frame folded to stereo as the service folds what it plays unprocessed:
// each side takes its front, rear and side channel and the centre at -3 dB,
// the LFE is dropped; a quad frame's rear pair joins its sides. The sums run
// in the service's order, so an unprocessed and a bypassed frame are the same
// numbers.
void FoldToStereo(const float* x, unsigned int channels, float& left, float& right) {
  if (channels == 4) {
    left = x[0] + x[2];
    right = x[1] + x[3];
    return;
  }
  if (channels < 6) {
    left = x[0];
    right = x[1];
    return;
  }
  const auto centre = static_cast<float>(static_cast<double>(x[2]) * 0.7071067811865476);
  left = (x[0] + centre) + x[4];
  right = (centre + x[1]) + x[5];
  if (channels >= 8) {
    left += x[6];
    right += x[7];
  }
}

// Release of the fold's ceiling: 100 ms, slow enough that the gain hardly
// moves within a waveform's period.
constexpr double kFoldReleaseSeconds = 0.1;

}  // namespace

void CMyFX::PrepareBypassFold() {
  const double rate = m_InputFormat.sampleRate > 0 ? static_cast<double>(m_InputFormat.sampleRate) : 48000.0;
  m_BypassFoldRelease = static_cast<float>(std::exp(-1.0 / (kFoldReleaseSeconds * rate)));
}

// The fold of one input frame, under a ceiling at the level the volume stage
// holds the processed sound to. Surround channels folded together can add up
// past full scale, where the output would clip; the ceiling instead lowers the
// pair's gain at once (no look-ahead, so the fold stays without latency) and
// lets it recover slowly, which keeps the waveform's shape. Below the ceiling
// the fold passes unchanged.
void CMyFX::FoldForBypass(const float* x, float* pair) {
  float left = 0.0f;
  float right = 0.0f;
  FoldToStereo(x, m_InputFormat.channels, left, right);
  constexpr auto kCeiling = static_cast<float>(CIVolSt4::kMaxOutputLevel);
  // The release works on the reduction (1 - gain): near unity the gain's own
  // steps would fall below a float's spacing and stop short of 1.
  float reduction = m_BypassFoldReduction * m_BypassFoldRelease;
  float g = 1.0f - reduction;
  const float peak = std::max(std::fabs(left), std::fabs(right));
  if (peak * g > kCeiling) {
    g = kCeiling / peak;
    reduction = 1.0f - g;
  }
  m_BypassFoldReduction = reduction;
  pair[0] = left * g;
  pair[1] = right * g;
}

void CMyFX::FoldFramesForBypass(float* out, const float* in, unsigned int frames) {
  const auto inStride = static_cast<size_t>(m_InputFormat.channels);
  PrepareBypassFold();
  for (unsigned int fr = 0; fr < frames; ++fr) FoldForBypass(in + fr * inStride, out + 2 * static_cast<size_t>(fr));
}
