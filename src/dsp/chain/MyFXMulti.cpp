// CMyFX::DoProcessMultiChannel: the surround chain. A 4-, 6- or 8-channel block
// keeps its channel count: optional upmix of its first channels, one group per
// channel pair or single channel, the multichannel volume, the output trims,
// the output fades and, while it is active, the binaural renderer. A 2-channel
// block goes to the stereo path.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "MyFX.h"
#include "MyFXPathUtil.h"

using kelto::chain::ChannelWord;
using kelto::chain::InputSurroundWords;
using kelto::chain::LoadRelaxed;
using kelto::chain::MeterWords;
using kelto::chain::OutputSurroundWords;
using kelto::chain::RunsKernel;
using kelto::chain::ScopedFlushDenormals;
using kelto::chain::StepFrame;
namespace meter = kelto::meter;

namespace {

inline void PeqStep(CPeq& eq, float* in, float* out) {
  StepFrame(eq, in, out, [&eq](float* a, float* b) { eq.ProcessFrame(a, b); },
            [&eq](float* a, float* b) { eq.BypassProcess(a, b); });
}

inline void TrebleStep(CQuorHfSt& hf, float* in, float* out) {
  StepFrame(hf, in, out, [&hf](float* a, float* b) { hf.ProcessFrame(a, b); },
            [&hf](float* a, float* b) { hf.processByPass(a, b); });
}

// Bass from a band record into a pair; its PreProcess takes the dry pair (the
// lowest band of each channel) from the record.
inline void BassStep(CQuorBassSt& bass, float* bands, float* out) {
  bass.PreProcess(bands, out);
  if (RunsKernel(bass)) {
    bass.ProcessFrame(bands, out);
  } else {
    bass.processByPass(bands, out);
  }
  bass.PostProcess(bands, out);
}

}  // namespace

void CMyFX::DoProcessFront(float* out, const float* in, unsigned int frames, int stride) {
  m_JustInitialized.store(0, std::memory_order_relaxed);
  ScopedFlushDenormals denormals;
  MeterWords meters(MeterData());
  const OwnCoefs* own = CurrentOwnCoefs();
  const double f = own != nullptr ? own->inputFactor : 0.5;
  const auto step = static_cast<size_t>(stride);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + fr * step;
    float* y = out + fr * step;
    float pair[2] = {static_cast<float>(static_cast<double>(x[0]) * f),
                     static_cast<float>(static_cast<double>(x[1]) * f)};
    float bands[8] = {};
    if (m_Quor3D.UsesTwoBandSplit()) {
      m_XOver2.process(pair, bands);
      bands[2] = bands[3] = bands[6] = bands[7] = 0.0f;
    } else {
      m_XOver4.process(pair, bands);
    }
    BassStep(m_QuorBass, bands, pair);
    m_Quor3D.ProcessFrame(bands, pair);
    float t[2] = {0.0f, 0.0f};
    TrebleStep(m_QuorHf, pair, t);
    PeqStep(m_Peq[0], t, t);
    PeqStep(m_Peq[1], t, t);
    StepFrame(m_ArbitraryEq, t, t, [this](float* a, float* b) { m_ArbitraryEq.ProcessFrame(a, b); },
              [this](float* a, float* b) { m_ArbitraryEq.processByPass(a, b); });
    t[0] *= 2.0f;
    t[1] *= 2.0f;
    m_MultiBand.Process(t, t, 0);
    for (int b = 0; b < 8; ++b) {
      meters.Min(meter::kMultibandGain0 + static_cast<unsigned int>(b), m_MultiBand.Band(b).AttenMeter());
    }
    y[0] = t[0];
    y[1] = t[1];
  }
}

// Centre and LFE: one channel split in two; the bass works on the low band put
// into both lanes of the record.
static void ProcessSingle(float* out, const float* in, unsigned int frames, int stride, double f,
                          C2BandXOverSt& xover, CQuorBassSt& bass, CQuorHfSt* treble, CPeq& eq) {
  const auto step = static_cast<size_t>(stride);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float c = static_cast<float>(static_cast<double>(in[fr * step]) * f);
    float split[8] = {};
    xover.process(&c, split);
    const float low = split[0];
    const float high = split[1];
    float bands[8] = {low, 0.0f, 0.0f, 0.0f, low, 0.0f, 0.0f, 0.0f};
    float pair[2] = {0.0f, 0.0f};
    BassStep(bass, bands, pair);
    float m[2] = {pair[0] + high, pair[0] + high};
    float y[2] = {m[0], m[1]};
    if (treble != nullptr) TrebleStep(*treble, m, y);
    float x[2] = {y[0], y[1]};
    PeqStep(eq, y, x);
    out[fr * step] = 2.0f * x[0];
  }
}

// Rear and sides: a pair split in two per channel.
static void ProcessPair(float* out, const float* in, unsigned int frames, int stride, double f, C2BandXOverSt& xover,
                        CQuorBassSt& bass, CQuorHfSt& treble, CPeq& eq) {
  const auto step = static_cast<size_t>(stride);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* s = in + fr * step;
    float pair[2] = {static_cast<float>(static_cast<double>(s[0]) * f),
                     static_cast<float>(static_cast<double>(s[1]) * f)};
    float bands[8] = {};
    xover.process(pair, bands);
    BassStep(bass, bands, pair);
    float m[2] = {pair[0] + bands[1], pair[1] + bands[5]};
    float y[2] = {m[0], m[1]};
    TrebleStep(treble, m, y);
    float x[2] = {y[0], y[1]};
    PeqStep(eq, y, x);
    float* d = out + fr * step;
    d[0] = 2.0f * x[0];
    d[1] = 2.0f * x[1];
  }
}

void CMyFX::DoProcessCenter(float* out, const float* in, unsigned int frames, int stride) {
  m_JustInitialized.store(0, std::memory_order_relaxed);
  ScopedFlushDenormals denormals;
  const OwnCoefs* own = CurrentOwnCoefs();
  ProcessSingle(out, in, frames, stride, own != nullptr ? own->inputFactor : 0.5, m_CenterXOver, m_CenterBass,
                &m_CenterHf, m_CenterPeq);
}

void CMyFX::DoProcessLFE(float* out, const float* in, unsigned int frames, int stride) {
  m_JustInitialized.store(0, std::memory_order_relaxed);
  ScopedFlushDenormals denormals;
  const OwnCoefs* own = CurrentOwnCoefs();
  ProcessSingle(out, in, frames, stride, own != nullptr ? own->inputFactor : 0.5, m_LfeXOver, m_LfeBass, nullptr,
                m_LfePeq);
}

void CMyFX::DoProcessRear(float* out, const float* in, unsigned int frames, int stride) {
  m_JustInitialized.store(0, std::memory_order_relaxed);
  ScopedFlushDenormals denormals;
  const OwnCoefs* own = CurrentOwnCoefs();
  ProcessPair(out, in, frames, stride, own != nullptr ? own->inputFactor : 0.5, m_RearXOver, m_RearBass, m_RearHf,
              m_RearPeq);
}

void CMyFX::DoProcessSides(float* out, const float* in, unsigned int frames, int stride) {
  m_JustInitialized.store(0, std::memory_order_relaxed);
  ScopedFlushDenormals denormals;
  const OwnCoefs* own = CurrentOwnCoefs();
  ProcessPair(out, in, frames, stride, own != nullptr ? own->inputFactor : 0.5, m_SidesXOver, m_SidesBass,
              m_SidesHf, m_SidesPeq);
}

void CMyFX::DoProcessMultiChannel(float* out, const float* in, unsigned int* inBytes) {
  PreProcessDoubleBuffer();
  m_MultiRenderedFrames = 0;
  const OwnCoefs* own = CurrentOwnCoefs();
  const float g = static_cast<float>(2.0 * (own != nullptr ? own->inputFactor : 0.5));

  const unsigned int ch = m_InputFormat.channels;
  if (ch == 2) {
    DoProcessStereo_Block(out, in, inBytes);
    m_Running.store(0, std::memory_order_release);
    return;
  }

  const unsigned int bytesPerFrame = ch * m_InputFormat.bytesPerSample;
  const unsigned int bytes = inBytes != nullptr ? *inBytes : 0;
  unsigned int frames = (bytesPerFrame != 0 && in != nullptr && out != nullptr) ? bytes / bytesPerFrame : 0;
  if (ch != 4 && ch != 6 && ch != 8) frames = 0;

  ScopedFlushDenormals denormals;
  MeterWords meters(MeterData());

  if (m_ByPassAll.load(std::memory_order_relaxed) != 0 || m_RateOutOfRange != 0) {
    MultiPassThrough(out, in, frames, meters);
    m_Running.store(0, std::memory_order_release);
    return;
  }

  UpmixOrCopyMulti(out, in, frames);
  MeterMultiInput(in, frames, g, meters);
  RunChannelGroups(out, frames);
  MultiVolumeAndTrim(out, frames);
  if (frames > 0 && static_cast<int>(m_Ambisonics.ByPass()) == 0) {
    RenderMultiBlock(out, frames, meters);
    FadeRenderedMultiBlock(out, in, frames);
  } else {
    MultiOutputFades(out, in, frames);
  }
  MeterMultiOutput(out, frames, meters);
  m_Running.store(0, std::memory_order_release);
}

// Bypass-all: every channel goes out as it came in, metered at the input and
// output words alike, without gain reduction. Once the bypass is being released
// (its fade target below 1), the next block runs the chain again.
void CMyFX::MultiPassThrough(float* out, const float* in, unsigned int frames, MeterWords& meters) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  ChannelWord inWords[6];
  const unsigned int inWordCount = InputSurroundWords(ch, inWords);
  ChannelWord outWords[6];
  const unsigned int outWordCount = OutputSurroundWords(ch, outWords);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + fr * stride;
    float* y = out + fr * stride;
    meters.Peak(meter::kInputLeft, x[0]);
    meters.Peak(meter::kInputRight, x[1]);
    for (unsigned int k = 0; k < inWordCount; ++k) meters.Peak(inWords[k].word, x[inWords[k].channel]);
    std::memcpy(y, x, sizeof(float) * stride);
    meters.Peak(meter::kOutputLeft, y[0]);
    meters.Peak(meter::kOutputRight, y[1]);
    for (unsigned int k = 0; k < outWordCount; ++k) meters.Peak(outWords[k].word, y[outWords[k].channel]);
  }
  meters.Min(meter::kVolumeGain, 1.0f);
  meters.Min(meter::kLevelerGain, 1.0f);
  meters.Min(meter::kCompressorGain, 1.0f);
  if (LoadRelaxed(m_ByPassAllTarget) < 1.0f) m_ByPassAll.store(0, std::memory_order_relaxed);
}

// When the source fills fewer channels than the format carries (the input
// channels the host reported, or the channel count set for the surround
// chain), the upmixer builds the others from those first channels. Otherwise
// the block is copied, and the groups below work in place on the output.
void CMyFX::UpmixOrCopyMulti(float* out, const float* in, unsigned int frames) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  unsigned int n = m_LFXInputChannels.load(std::memory_order_relaxed);
  if (n == 0) n = m_LFXChannelCount.load(std::memory_order_relaxed);
  if (n == 0) n = ch;
  if (n < ch) {
    m_JustInitialized.store(0, std::memory_order_relaxed);
    for (unsigned int fr = 0; fr < frames; ++fr) {
      const float* x = in + fr * stride;
      float* y = out + fr * stride;
      // Slots the upmixer does not write keep the input.
      std::memcpy(y, x, sizeof(float) * stride);
      m_QuorSurr.PreProcess(x, y);
      if (RunsKernel(m_QuorSurr)) {
        m_QuorSurr.RunKernel(x, y, static_cast<int>(n));
      } else {
        m_QuorSurr.processByPass(x, y, static_cast<int>(n));
      }
      m_QuorSurr.PostProcess(x, y);
    }
  } else if (frames > 0) {
    std::memcpy(out, in, sizeof(float) * stride * frames);
  }
}

// Input meters at the level the chain works with (input trim included), on the
// caller's input rather than the upmixed block: they show what the source sent.
void CMyFX::MeterMultiInput(const float* in, unsigned int frames, float g, MeterWords& meters) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  ChannelWord inWords[6];
  const unsigned int inWordCount = InputSurroundWords(ch, inWords);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + fr * stride;
    meters.Peak(meter::kInputLeft, x[0] * g);
    meters.Peak(meter::kInputRight, x[1] * g);
    for (unsigned int k = 0; k < inWordCount; ++k) meters.Peak(inWords[k].word, x[inWords[k].channel] * g);
  }
}

// Each channel group has its own modules, so the front pair keeps the full
// stereo chain while centre, LFE, rear and sides get their lighter ones. A quad
// frame's second pair is the rear pair.
void CMyFX::RunChannelGroups(float* out, unsigned int frames) {
  const unsigned int ch = m_InputFormat.channels;
  const int s = static_cast<int>(ch);
  DoProcessFront(out, out, frames, s);
  if (ch == 4) {
    DoProcessRear(out + 2, out + 2, frames, s);
  } else {
    if (ch > 2) DoProcessCenter(out + 2, out + 2, frames, s);
    if (ch > 3) DoProcessLFE(out + 3, out + 3, frames, s);
    if (ch > 5) DoProcessRear(out + 4, out + 4, frames, s);
    if (ch > 7) DoProcessSides(out + 6, out + 6, frames, s);
  }
}

// The multichannel volume sees every channel of a frame at once (its side
// chains can be linked across groups); the output trims (per-channel volume,
// delay and mute) come after it so they set the level the listener gets.
void CMyFX::MultiVolumeAndTrim(float* out, unsigned int frames) {
  const auto stride = static_cast<size_t>(m_InputFormat.channels);
  const int s = static_cast<int>(m_InputFormat.channels);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + fr * stride;
    m_QuorVolSurr.ProcessKernel(y, y, s);
  }
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + fr * stride;
    m_MultiTrim.RunKernel(y, y, s);
  }
}

// The bypass-all and preset fades step once per sample (channel by channel),
// mixing towards the caller's input where a fade asks for it.
void CMyFX::MultiOutputFades(float* out, const float* in, unsigned int frames) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + fr * stride;
    float* y = out + fr * stride;
    for (unsigned int c = 0; c < ch; ++c) {
      const FadeStep fade = NextOutputFade();
      y[c] = fade.mix ? (1.0f - fade.g) * x[c] + fade.g * y[c] : y[c] * fade.g;
    }
  }
}

// The renderer reads max(channels, 6) inputs per frame: render from a copy
// laid out that way (a 4-channel frame's rear pair goes to slots 4 and 5)
// into the first 2 x frames floats of the block. The scratch frames bound how
// many frames are rendered; the host learns it from m_MultiRenderedFrames.
void CMyFX::RenderMultiBlock(float* out, unsigned int frames, MeterWords& meters) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  const unsigned int renderIn = std::max(ch, 6u);
  const unsigned int capacity = m_pHeadphoneWork != nullptr ? m_HeadphoneWorkSize / renderIn : 0;
  const unsigned int renderFrames = std::min(frames, capacity);
  if (renderFrames == 0) return;
  float* work = m_pHeadphoneWork;
  if (ch == 4) {
    for (unsigned int fr = 0; fr < renderFrames; ++fr) {
      const float* y = out + fr * stride;
      float* w = work + static_cast<size_t>(fr) * renderIn;
      w[0] = y[0];
      w[1] = y[1];
      w[2] = 0.0f;
      w[3] = 0.0f;
      w[4] = y[2];
      w[5] = y[3];
    }
  } else {
    std::memcpy(work, out, sizeof(float) * stride * renderFrames);
  }
  m_Ambisonics.SetNumSamplesPerBuffer(static_cast<int>(renderFrames));
  m_Ambisonics.RunKernel(m_Ambisonics.CurrentMode(), work, out);
  m_MultiRenderedFrames = renderFrames;
  meters.Store(meter::kPoseUpdateRate, m_Ambisonics.GetUpdateRate());
}

// A rendered block fades between what the host plays at the two ends: the
// input frames as they came (what a bypassed block passes on) and the rendered
// pair with the other channels silent. Fading before the renderer instead
// would hand it the raw input frames, which it then plays at its own gain.
// While a fade runs the block therefore goes out in the input's layout (the
// host then takes the frames as they stand); the steps run channel by channel
// as in an unrendered block, so a fade takes as long with the renderer as
// without.
void CMyFX::FadeRenderedMultiBlock(float* out, const float* in, unsigned int frames) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  const unsigned int rendered = std::min(m_MultiRenderedFrames, frames);
  // Frames beyond the scratch frames were not rendered and are still in the
  // input's layout.
  auto fadeUnrendered = [&] {
    if (rendered < frames) MultiOutputFades(out + rendered * stride, in + rendered * stride, frames - rendered);
  };
  if (!OutputFadeRunning()) {
    fadeUnrendered();
    return;
  }
  float* work = m_pHeadphoneWork;
  for (unsigned int fr = 0; fr < rendered; ++fr) {
    const float* x = in + fr * stride;
    float* y = work + fr * stride;
    for (unsigned int c = 0; c < ch; ++c) {
      const float wet = c < 2 ? out[2 * static_cast<size_t>(fr) + c] : 0.0f;
      const FadeStep fade = NextOutputFade();
      y[c] = fade.mix ? (1.0f - fade.g) * x[c] + fade.g * wet : wet * fade.g;
    }
  }
  std::memcpy(out, work, sizeof(float) * stride * rendered);
  m_MultiRenderedFrames = 0;
  fadeUnrendered();
}

// Output meters on what leaves the chain (after the renderer when it ran), and
// the front group's volume meters stand for the whole frame.
void CMyFX::MeterMultiOutput(const float* out, unsigned int frames, MeterWords& meters) {
  const unsigned int ch = m_InputFormat.channels;
  const auto stride = static_cast<size_t>(ch);
  ChannelWord outWords[6];
  const unsigned int outWordCount = OutputSurroundWords(ch, outWords);
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* y = out + fr * stride;
    meters.Peak(meter::kOutputLeft, y[0]);
    meters.Peak(meter::kOutputRight, y[1]);
    for (unsigned int k = 0; k < outWordCount; ++k) meters.Peak(outWords[k].word, y[outWords[k].channel]);
  }
  const CQVSideChain& front = m_QuorVolSurr.SideChain(0);
  meters.Min(meter::kVolumeGain, front.m_fOutGainMeter);
  meters.Min(meter::kLevelerGain, front.m_fLevelerMeter);
  meters.Min(meter::kCompressorGain, front.m_fCompressorMeter);
}
