// CMyFX::Initialize: meters, formats, chain type, rate reduction, every module's
// design, the bypass-all fade, the echo-cancel ring and double buffering.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "MyFX.h"

namespace {

constexpr int kStreamTypeHeadphone = 15;
constexpr int kStreamTypeHeadphoneAlt = 16;

const char* MeterNameForStream(int streamType) {
  return streamType == kStreamTypeHeadphone ? kMeterBlockName : "QuorAudioGFX";
}

// e^(10 / length): the per-frame multiplier of a fade with a 5 ms time
// constant when length is 50 ms worth of frames.
float FadeMultiplier(float lengthFrames) {
  return static_cast<float>(std::pow(0.367879441, -1.0 / (static_cast<double>(lengthFrames) / 10.0)));
}

}  // namespace

bool CMyFX::Initialize(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out, unsigned int maxFrames,
                       mInitType initType, int streamType, int streamIndex, int chainType, int meterSpare) {
  AttachMeterBlock(streamType, streamIndex, meterSpare);

  // The object's own block {input factor, balance L, balance R}.
  InitBaseClass(static_cast<int>(sizeof(OwnCoefs)), 0.0f, initType);
  if (OwnCoefs* own = PrepareOwnCoefs()) *own = OwnCoefs{0.5, 1.0, 1.0};

  if (!TakeFormats(in, out, maxFrames)) return false;
  if (!GrowHeadphoneWork()) return false;

  const uint32_t fsHz = m_InputFormat.sampleRate;
  m_RateOutOfRange = (fsHz < 32000 || fsHz > 192000) ? 1 : 0;
  ALGSYS_DoTrace(__FILE__, __LINE__, 2, nullptr, "Initializing: SampleRate=%u, Channels=%u, BitsPerSample=%u", fsHz,
                 m_InputFormat.channels, m_InputFormat.bitsPerSample);

  ChooseChainAndRate(chainType);
  InitModules(initType, streamType);
  InitByPassAllFade();

  if (m_ECMode == 1) CreateECShardBuffer(initType);

  // New designs reach the audio thread through the double buffers only.
  InitDoubleBufferForAllModules();
  EnableDoubleBufferForAllModules();
  return true;
}

// The meter block is attached once and kept across initialisations: readers
// in other processes hold on to it.
void CMyFX::AttachMeterBlock(int streamType, int streamIndex, int meterSpare) {
  if (m_MeterInitialized != 0) return;
  m_StreamIndex = static_cast<unsigned int>(streamIndex);
  m_MeterInitialized =
      m_MeterIPC.Initialize(kMeterWords, MeterNameForStream(streamType), streamIndex, 1, meterSpare, 1) != 0 ? 1 : 0;
}

// Null formats keep the stored ones (a re-initialisation after a parameter
// change); without any stored format there is no rate to design the modules for.
bool CMyFX::TakeFormats(const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out, unsigned int maxFrames) {
  if (in != nullptr && !IsFormatSupported(in)) return false;
  if (out != nullptr && !IsFormatSupported(out)) return false;
  if (in != nullptr && out != nullptr) {
    m_MaxFrames = maxFrames;
    m_InputFormat = *in;
    m_OutputFormat = *out;
  }
  return m_InputFormat.sampleRate != 0 && m_OutputFormat.sampleRate != 0;
}

// Scratch frames of the headphone path, allocated here so the audio thread
// never does. A later initialisation with more frames or channels grows it:
// blocks up to its maximum frames must fit.
bool CMyFX::GrowHeadphoneWork() {
  const unsigned int workFrames = std::max(m_MaxFrames, kMinWorkFrames);
  const unsigned int workChannels = std::max(m_InputFormat.channels, 6u);
  const unsigned int workFloats = workFrames * workChannels;
  if (m_pHeadphoneWork != nullptr && workFloats <= m_HeadphoneWorkSize) return true;
  auto* work = static_cast<float*>(std::calloc(workFloats, sizeof(float)));
  if (work == nullptr) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Initializing: no memory for %u work samples", workFloats);
    return false;
  }
  std::free(m_pHeadphoneWork);
  m_pHeadphoneWork = work;
  m_HeadphoneWorkSize = workFloats;
  return true;
}

// A light stereo chain needs a stereo input, and only it runs at a reduced
// rate (half above 50 kHz, a quarter above 100 kHz) to save processor time.
void CMyFX::ChooseChainAndRate(int chainType) {
  m_ChainType = static_cast<unsigned int>(chainType);
  if (m_ChainType == 2 && m_InputFormat.channels != 2) m_ChainType = 0;
  m_RateReduction = 1;
  if (m_ChainType == 2) {
    const uint32_t fsHz = m_InputFormat.sampleRate;
    if (fsHz > 100000) {
      m_RateReduction = 4;
    } else if (fsHz > 50000) {
      m_RateReduction = 2;
    }
  }
}

// Every module designed for its rate: the stereo chain's modules at the
// reduced rate, the surround, trim and renderer modules at the full rate.
void CMyFX::InitModules(mInitType initType, int streamType) {
  const float fs = static_cast<float>(m_InputFormat.sampleRate);
  const float fsR = fs / static_cast<float>(m_RateReduction);
  const int inChannels = static_cast<int>(m_InputFormat.channels);
  const int outChannels = static_cast<int>(m_OutputFormat.channels);

  m_Filters.Init(fsR, kInitFirst);
  m_Filters.Init(fsR, initType);
  m_QuorSense.Init(fs);
  m_Filters.Init(fsR, kInitFirst);
  m_Filters.mUseTable = false;
  m_QuorBass.Init(&m_Filters, fsR, 80.0f, 32.0f, 2, 1, initType);
  m_QuorBass.SetExtraLowCutoff(m_CompatibilityMode == 0);
  m_IVolume.Init(fsR, 2, initType);
  m_MultiBand.Init(fsR, 2, initType);
  m_XOver4.Init(&m_Filters, 400.0f, 80.0f, 4000.0f, 2, initType);
  m_XOver2.Init(&m_Filters, 80.0f, 2, initType);
  m_Quor3D.Init(fsR, &m_XOver4, initType);
  m_QuorHf.Init(&m_Filters, 4500.0f, fsR, -10.0f, initType);
  m_ArbitraryEq.Init(fsR, nullptr, initType);
  const bool headphoneStream = streamType == kStreamTypeHeadphone || streamType == kStreamTypeHeadphoneAlt;
  m_QuorSurr.Init(fs, headphoneStream ? 6 : inChannels, initType);
  m_QuorVolSurr.Init(fs, 2, initType);
  m_MultiTrim.Init(fs, initType);
  m_Peq[0].Init(fsR, initType);
  m_Peq[1].Init(fsR, initType);
  m_HalfDuplex.Init(initType, 1);
  m_NoiseRider.Init(fsR, 1, initType);
  m_KNSOutput.Init(fsR, initType);
  m_QuorExciter.Init(fsR, initType);
  m_QuorExciter.SetLightMode(m_ChainType == 2);
  m_Ambisonics.Init(fs, std::max(inChannels, 6), outChannels, initType);

  m_CenterXOver.Init(&m_Filters, 80.0f, 1, initType);
  m_CenterBass.Init(&m_Filters, fs, 80.0f, 32.0f, 2, 1, initType);
  m_CenterPeq.Init(fs, initType);
  m_CenterHf.Init(&m_Filters, 4500.0f, fs, -10.0f, initType);

  m_LfeXOver.Init(&m_Filters, 80.0f, 1, initType);
  m_LfeBass.Init(&m_Filters, fs, 80.0f, 32.0f, 2, 1, initType);
  m_LfePeq.Init(fs, initType);

  m_RearXOver.Init(&m_Filters, 80.0f, 2, initType);
  m_RearBass.Init(&m_Filters, fs, 80.0f, 32.0f, 2, 1, initType);
  m_RearPeq.Init(fs, initType);
  m_RearHf.Init(&m_Filters, 4500.0f, fs, -10.0f, initType);

  m_SidesXOver.Init(&m_Filters, 80.0f, 2, initType);
  m_SidesBass.Init(&m_Filters, fs, 80.0f, 32.0f, 2, 1, initType);
  m_SidesPeq.Init(fs, initType);
  m_SidesHf.Init(&m_Filters, 4500.0f, fs, -10.0f, initType);
}

// The bypass-all fade lasts 50 ms of the stereo chain's rate; a fresh chain
// fades in from near silence.
void CMyFX::InitByPassAllFade() {
  const float fsR = static_cast<float>(m_InputFormat.sampleRate) / static_cast<float>(m_RateReduction);
  m_ByPassAllFadeLength = 0.05f * fsR;
  m_ByPassAllFadeLengthInv = m_ByPassAllFadeLength > 0.0f ? 1.0f / m_ByPassAllFadeLength : 0.0f;
  m_ByPassAllUp = FadeMultiplier(m_ByPassAllFadeLength);
  m_ByPassAllDown = 1.0f / m_ByPassAllUp;
  m_ByPassAll = 0;
  m_ByPassAllGain = 1e-6f;
  m_ByPassAllTarget = 1.0f;
  m_JustInitialized = 1;
}
