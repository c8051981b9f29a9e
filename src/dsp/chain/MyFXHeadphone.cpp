// CMyFX::DoProcessJk_SFX_Block: the head-tracked headphone chain. One block of
// 2, 4, 6 or 8 interleaved channels becomes binaural stereo: input scaling (and
// upmix for fewer than six channels), the room renderer with the head pose,
// equaliser bank 0, x 2, the four-channel volume, then trim, mute and the
// bypass-all and preset fades. Bypassed, the block is folded to stereo.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "MyFX.h"
#include "MyFXPathUtil.h"

using kelto::chain::ChannelWord;
using kelto::chain::InputSurroundWords;
using kelto::chain::LoadRelaxed;
using kelto::chain::MeterWords;
using kelto::chain::RunsKernel;
using kelto::chain::ScopedFlushDenormals;
using kelto::chain::StoreRelaxed;
namespace meter = kelto::meter;

namespace {

// Raises peaks[c] (c < channels <= 8) to the largest |x[c] * g| of the frames,
// compared as MeterWords::Peak compares (a NaN never replaces a peak).
void RaiseBlockPeaks(const float* in, unsigned int frames, unsigned int stride, unsigned int channels, float g,
                     float* peaks) {
#if defined(__SSE2__)
  if (channels == 8) {
    // maxps(a, m) yields a > m ? a : m, the scalar comparison below.
    const __m128 gv = _mm_set1_ps(g);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 lo = _mm_loadu_ps(peaks);
    __m128 hi = _mm_loadu_ps(peaks + 4);
    for (unsigned int fr = 0; fr < frames; ++fr) {
      const float* x = in + static_cast<size_t>(fr) * stride;
      lo = _mm_max_ps(_mm_and_ps(_mm_mul_ps(_mm_loadu_ps(x), gv), magnitude), lo);
      hi = _mm_max_ps(_mm_and_ps(_mm_mul_ps(_mm_loadu_ps(x + 4), gv), magnitude), hi);
    }
    _mm_storeu_ps(peaks, lo);
    _mm_storeu_ps(peaks + 4, hi);
    return;
  }
#endif
  float p[8];
  for (unsigned int c = 0; c < channels; ++c) p[c] = peaks[c];
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + static_cast<size_t>(fr) * stride;
    for (unsigned int c = 0; c < channels; ++c) {
      const float a = std::fabs(x[c] * g);
      if (a > p[c]) p[c] = a;
    }
  }
  for (unsigned int c = 0; c < channels; ++c) peaks[c] = p[c];
}

}  // namespace

CMyFX::FadeStep CMyFX::NextOutputFade() {
  const float target = LoadRelaxed(m_ByPassAllTarget);
  if (target < 1.0f) {
    const float t = std::min(target * m_ByPassAllUp, 1.0f);
    StoreRelaxed(m_ByPassAllTarget, t);
    return {true, t};
  }
  const float gain = LoadRelaxed(m_ByPassAllGain);
  if (gain > 1e-6f || m_ByPassAll.load(std::memory_order_relaxed) != 0) {
    const float g = std::max(gain * m_ByPassAllDown, 1e-6f);
    StoreRelaxed(m_ByPassAllGain, g);
    if (g <= 1e-6f) m_ByPassAll.store(1, std::memory_order_relaxed);
    return {true, g};
  }
  const float fadeIn = LoadRelaxed(m_PresetFadeInGain);
  if (fadeIn < 1.0f) {
    const float g = std::min(fadeIn * m_PresetFadeStep, 1.0f);
    StoreRelaxed(m_PresetFadeInGain, g);
    StoreRelaxed(m_PresetFadeOutGain, 1e-6f);
    return {false, g};
  }
  const float fadeOut = LoadRelaxed(m_PresetFadeOutGain);
  if (fadeOut > 1e-6f) {
    const float g = std::max(fadeOut / m_PresetFadeStep, 1.1e-5f);
    StoreRelaxed(m_PresetFadeOutGain, g);
    return {false, g};
  }
  return {false, 1.0f};
}

bool CMyFX::OutputFadeRunning() const {
  return LoadRelaxed(m_ByPassAllTarget) < 1.0f || LoadRelaxed(m_ByPassAllGain) > 1e-6f ||
         m_ByPassAll.load(std::memory_order_relaxed) != 0 || LoadRelaxed(m_PresetFadeInGain) < 1.0f ||
         LoadRelaxed(m_PresetFadeOutGain) > 1e-6f;
}

void CMyFX::DoProcessJk_SFX_Block(float* out, const float* in, unsigned int* inBytes) {
  // Start of block: the pending coefficients of every module become current.
  PreProcessDoubleBuffer();

  const unsigned int inCh = m_InputFormat.channels;
  const unsigned int outCh = m_OutputFormat.channels;
  const unsigned int bytesPerFrame = m_InputFormat.bitsPerSample * inCh / 8;
  const unsigned int bytes = inBytes != nullptr ? *inBytes : 0;
  const unsigned int workStride = std::max(inCh, 6u);
  unsigned int frames = bytesPerFrame != 0 ? bytes / bytesPerFrame : 0;
  // A block longer than the scratch frames (more than the maximum frames
  // given to Initialize) is cut instead of overrunning the buffer.
  if (m_pHeadphoneWork == nullptr || in == nullptr || out == nullptr || outCh < 2) {
    frames = 0;
  } else {
    frames = std::min(frames, m_HeadphoneWorkSize / workStride);
  }
  m_JustInitialized.store(0, std::memory_order_relaxed);

  double systemVolumeDb = 0.0;
  GetSystemVolume(&systemVolumeDb);
  const float systemGain = m_Offline.load(std::memory_order_relaxed) != 0
                               ? 1.0f
                               : std::pow(10.0f, static_cast<float>(systemVolumeDb) / 20.0f);

  const OwnCoefs* own = CurrentOwnCoefs();
  const double f = own != nullptr ? own->inputFactor : 0.5;
  const float g = static_cast<float>(2.0 * f);

  ScopedFlushDenormals denormals;
  MeterWords meters(MeterData());
  PrepareBypassFold();

  const bool bypassed = m_ByPassAll.load(std::memory_order_relaxed) != 0 || m_RateOutOfRange != 0;
  if (bypassed) {
    HeadphonePassThrough(out, in, frames, meters);
  } else if (frames > 0) {
    MeterHeadphoneInput(in, frames, g, meters);
    if (inCh < 6 || m_HeadphoneUpmix.load(std::memory_order_relaxed) != 0) {
      UpmixHeadphoneInput(in, frames, f, g, meters);
    } else {
      ScaleHeadphoneInput(in, frames, f);
    }
    RenderHeadphoneBlock(out, frames, meters);
    HeadphoneEqAndVolume(out, frames);
    HeadphoneOutput(out, in, frames, meters);
  }

  meters.Store(meter::kSystemGain, systemGain);
  m_Running.store(0, std::memory_order_release);
}

// Bypass-all: the listener hears the input without the chain, every channel
// folded into the stereo pair (a 5.1 or 7.1 source keeps its dialogue and
// surrounds); output channels beyond the pair stay silent. The meters show no
// gain reduction. Once the bypass is being released (its fade target below 1),
// the next block renders again.
void CMyFX::HeadphonePassThrough(float* out, const float* in, unsigned int frames, MeterWords& meters) {
  const unsigned int inCh = m_InputFormat.channels;
  ChannelWord surround[6];
  const unsigned int surroundCount = InputSurroundWords(inCh, surround);
  const unsigned int outCh = m_OutputFormat.channels;
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + static_cast<size_t>(fr) * inCh;
    float* y = out + static_cast<size_t>(fr) * outCh;
    for (unsigned int k = 0; k < surroundCount; ++k) meters.Peak(surround[k].word, x[surround[k].channel]);
    meters.Peak(meter::kInputLeft, x[0]);
    meters.Peak(meter::kInputRight, x[1]);
    FoldForBypass(x, y);
    for (unsigned int c = 2; c < outCh; ++c) y[c] = 0.0f;
  }
  meters.Min(meter::kVolumeGain, 1.0f);
  meters.Min(meter::kLevelerGain, 1.0f);
  meters.Min(meter::kCompressorGain, 1.0f);
  if (LoadRelaxed(m_ByPassAllTarget) < 1.0f) m_ByPassAll.store(0, std::memory_order_relaxed);
}

// Input meters at the level the chain works with (input trim included). Word
// 117 latches once the surround channels carry anything (a mean level above
// -140 dB), so a reader can tell a stereo source in a surround format from
// real surround content.
void CMyFX::MeterHeadphoneInput(const float* in, unsigned int frames, float g, MeterWords& meters) {
  const unsigned int inCh = m_InputFormat.channels;
  ChannelWord surround[6];
  const unsigned int surroundCount = InputSurroundWords(inCh, surround);
  // The metered channels are the frame's first ones: the front pair, then
  // the surround channels in channel order. Their block maxima stay local and
  // each meter word is written once per block.
  ChannelWord words[8] = {{0, meter::kInputLeft}, {1, meter::kInputRight}};
  for (unsigned int k = 0; k < surroundCount; ++k) words[2 + k] = surround[k];
  const unsigned int metered = 2 + surroundCount;
  float peaks[8];
  for (unsigned int k = 0; k < metered; ++k) peaks[k] = meters.w[words[k].word];
  RaiseBlockPeaks(in, frames, inCh, metered, g, peaks);
  for (unsigned int k = 0; k < metered; ++k) meters.Max(words[k].word, peaks[k]);

  // The latch only ever raises word 117 to 1, so once it is there the
  // surround level need not be summed.
  if (!(1.0f > meters.w[meter::kSurroundLatch])) return;
  float surroundSum = 0.0f;
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + static_cast<size_t>(fr) * inCh;
    for (unsigned int k = 0; k < surroundCount; ++k) surroundSum += std::fabs(x[surround[k].channel]);
  }
  if (static_cast<double>(surroundSum / static_cast<float>(frames)) > 1e-7) meters.Max(meter::kSurroundLatch, 1.0f);
}

// Fewer than six channels, or the upmixer asked for: the renderer needs a
// 6-channel frame, which the upmixer builds in the scratch frames from the
// scaled input. The input meters then show what the renderer is given.
void CMyFX::UpmixHeadphoneInput(const float* in, unsigned int frames, double f, float g, MeterWords& meters) {
  const unsigned int inCh = m_InputFormat.channels;
  const unsigned int w = std::max(inCh, 6u);
  float* work = m_pHeadphoneWork;
  std::memset(work, 0, sizeof(float) * static_cast<size_t>(frames) * w);
  // The scratch frame has the 6-slot layout; a quad frame's rear pair
  // belongs in the rear slots 4/5, not in the centre and LFE slots.
  const unsigned int rearSlot = inCh == 4 ? 4 : 2;
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + static_cast<size_t>(fr) * inCh;
    float* s = work + static_cast<size_t>(fr) * w;
    for (unsigned int c = 0; c < inCh; ++c) {
      s[c < 2 ? c : rearSlot + c - 2] = static_cast<float>(static_cast<double>(x[c]) * f);
    }
  }
  // The upmixer builds from the front pair alone only when nothing else
  // carries sound; a quad frame keeps its rear pair, which the upmixer
  // passes on.
  const bool fromFront = m_HeadphoneUpmix.load(std::memory_order_relaxed) != 0 && inCh != 4;
  const int upmixChannels = fromFront ? 2 : static_cast<int>(inCh);
  const unsigned int pairFirst = 4;
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* s = work + static_cast<size_t>(fr) * w;
    m_QuorSurr.PreProcess(static_cast<const float*>(s), s);
    if (RunsKernel(m_QuorSurr)) {
      m_QuorSurr.RunKernel(s, s, upmixChannels);
    } else {
      m_QuorSurr.processByPass(static_cast<const float*>(s), s, upmixChannels);
    }
    m_QuorSurr.PostProcess(static_cast<const float*>(s), s);
    meters.Peak(meter::kInputLeft, s[0] * g);
    meters.Peak(meter::kInputRight, s[1] * g);
    meters.Peak(meter::kInputCenter, s[2] * g);
    meters.Peak(meter::kInputLfe, s[3] * g);
    meters.Peak(meter::kInputRearLeft, s[pairFirst] * g);
    meters.Peak(meter::kInputRearRight, s[pairFirst + 1] * g);
  }
}

// Six or more channels with the upmixer off: the renderer takes the frames in
// their own layout, scaled by the input factor; the scratch frames keep the
// caller's input untouched.
void CMyFX::ScaleHeadphoneInput(const float* in, unsigned int frames, double f) {
  float* work = m_pHeadphoneWork;
  const size_t samples = static_cast<size_t>(frames) * m_InputFormat.channels;
  size_t i = 0;
#if defined(__SSE2__)
  // Four samples at a time through double precision: the same roundings as
  // the scalar tail below.
  const __m128d fd = _mm_set1_pd(f);
  for (; i + 4 <= samples; i += 4) {
    const __m128 x = _mm_loadu_ps(in + i);
    const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(x), fd);
    const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), fd);
    _mm_storeu_ps(work + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
#endif
  for (; i < samples; ++i) work[i] = static_cast<float>(static_cast<double>(in[i]) * f);
}

// The renderer runs over the whole block (its filters work in blocks) from the
// scratch frames into the output pairs. The pose it used, not the latest one
// the tracker wrote, goes to words 109-115: the meters show what was heard.
void CMyFX::RenderHeadphoneBlock(float* out, unsigned int frames, MeterWords& meters) {
  float* work = m_pHeadphoneWork;
  m_Ambisonics.SetNumSamplesPerBuffer(static_cast<int>(frames));
  m_Ambisonics.PreProcess(work, out);
  if (RunsKernel(m_Ambisonics)) {
    m_Ambisonics.RunKernel(m_Ambisonics.CurrentMode(), work, out);
  } else {
    m_Ambisonics.processByPass(work, out);
  }
  m_Ambisonics.PostProcess(work, out);

  meters.Store(meter::kPoseUpdateRate, m_Ambisonics.GetUpdateRate());
  HeadTrackingData_t pose{};
  m_Ambisonics.GetHeadTrackingMeters(&pose);
  // The quaternion and the position words follow each other.
  for (unsigned int k = 0; k < 7; ++k) meters.Store(meter::kPoseQuaternionW + k, pose.data[1 + k]);
}

// After the renderer only the binaural pair is left: equaliser bank 0 shapes
// it for the headphones, the x 2 gives back the input factor's headroom, and
// the volume's reduced stage raises the level with the system volume while
// holding it below the trim ceiling.
void CMyFX::HeadphoneEqAndVolume(float* out, unsigned int frames) {
  const unsigned int outCh = m_OutputFormat.channels;
  CPeq& eq = m_Peq[0];
  CIVolSt& volume = m_IVolume;
  const bool volumeBypassed = static_cast<int>(volume.ByPass()) != 0;
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + static_cast<size_t>(fr) * outCh;
    eq.PreProcess(y, y);
    if (RunsKernel(eq)) {
      eq.ProcessFrame(y, y);
    } else {
      eq.BypassProcess(y, y);
    }
    eq.PostProcess(y, y);
    float pair[2] = {y[0] * 2.0f, y[1] * 2.0f};
    float result[2];
    if (volumeBypassed) {
      volume.processByPass(pair, result);
    } else {
      m_IVolume.processFrameReduced(pair, result);
    }
    y[0] = result[0];
    y[1] = result[1];
  }
}

// Trim and mute apply to the dry input as well as to the rendered pair, so the
// bypass-all and preset fades move between two signals at the same level and
// a muted stream stays silent through a fade. The dry input is the bypass's
// fold, so a fade ends on what the bypassed blocks then play. Output and
// volume meters last, on what leaves the chain.
void CMyFX::HeadphoneOutput(float* out, const float* in, unsigned int frames, MeterWords& meters) {
  const unsigned int inCh = m_InputFormat.channels;
  const unsigned int outCh = m_OutputFormat.channels;
  const double v = m_HeadphoneLevel.load(std::memory_order_relaxed);
  // The output peaks are held in locals and each word written once.
  float peakL = meters.w[meter::kOutputLeft];
  float peakR = meters.w[meter::kOutputRight];
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + static_cast<size_t>(fr) * inCh;
    float* y = out + static_cast<size_t>(fr) * outCh;
    float dry[2];
    FoldForBypass(x, dry);
    FadeOutputPair(dry, y, v, v, NextOutputFade());
    const float l = std::fabs(y[0]);
    const float r = std::fabs(y[1]);
    if (l > peakL) peakL = l;
    if (r > peakR) peakR = r;
  }
  meters.Max(meter::kOutputLeft, peakL);
  meters.Max(meter::kOutputRight, peakR);
  // The volume's meters do not move during this loop: one lower-only write
  // per block leaves the words as one per frame would.
  if (frames > 0) {
    meters.Min(meter::kVolumeGain, m_IVolume.m_fOutGainMeter);
    meters.Min(meter::kLevelerGain, m_IVolume.m_fLevelerMeter);
    meters.Min(meter::kCompressorGain, m_IVolume.m_fCompressorMeter);
    meters.Min(meter::kLimiterGain, m_IVolume.m_fLimiterMeter);
  }
}
