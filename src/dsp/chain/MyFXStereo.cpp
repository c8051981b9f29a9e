// CMyFX::DoProcessStereo_Block: the stereo chain. Chain types 0 and 2 run the
// measured sections over the whole block; chain type 1 runs the frame mode
// (equaliser bank 0, x 2, intelligent volume, trim/balance/mute and fades). Both
// end with the system-volume meter and, when this stream is the echo-cancel
// source, the copy into the echo-cancel ring and the half-duplex speaker fade.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "MyFX.h"
#include "MyFXPathUtil.h"

using kelto::chain::LoadRelaxed;
using kelto::chain::MeterWords;
using kelto::chain::RunsKernel;
using kelto::chain::ScopedFlushDenormals;
using kelto::chain::StepFrame;
namespace meter = kelto::meter;

void CMyFX::ProtectionMeters(kelto::chain::MeterWords& meters, float g) {
  const IVolCoefs* prep = static_cast<CIVolSt&>(m_IVolume).PrepareCoefs<IVolCoefs>();
  if (prep == nullptr || (prep->ExcursionFlag == 0 && prep->ThermalFlag == 0)) return;
  meters.Peak(meter::kExcursionGainLeft, m_ProtectionGain[0] * g);
  meters.Peak(meter::kExcursionGainRight, m_ProtectionGain[1] * g);
  if (prep->ThermalFlag == 0) return;
  meters.Peak(meter::kRoomTemperatureLeft, m_IVolume.GetRoomT(0));
  meters.Peak(meter::kRoomTemperatureRight, m_IVolume.GetRoomT(1));
  meters.Peak(meter::kVoiceCoilLeft, m_IVolume.GetVc1(0));
  meters.Peak(meter::kVoiceCoilRight, m_IVolume.GetVc1(1));
  meters.Min(meter::kThermalGain, m_ThermalGain);
}

void CMyFX::DoProcessStereo_Block(float* out, const float* in, unsigned int* inBytes) {
  PreProcessDoubleBuffer();

  const unsigned int ch = m_InputFormat.channels;
  const unsigned int bytesPerFrame = m_InputFormat.bytesPerSample * ch;
  const unsigned int bytes = inBytes != nullptr ? *inBytes : 0;
  unsigned int frames = (bytesPerFrame != 0 && in != nullptr && out != nullptr) ? bytes / bytesPerFrame : 0;
  // The chain works on stereo frames; a wider input has no stereo meaning here.
  if (ch != 2) frames = 0;
  const unsigned int samples = frames * ch;
  m_JustInitialized.store(0, std::memory_order_relaxed);

  double systemVolumeDb = 0.0;
  GetSystemVolume(&systemVolumeDb);
  float systemGain = std::pow(10.0f, static_cast<float>(systemVolumeDb) / 20.0f);
  float echoA = LoadRelaxed(m_SystemVolumeGainA);
  float echoB = LoadRelaxed(m_SystemVolumeGainB);
  if (m_Offline.load(std::memory_order_relaxed) != 0) systemGain = echoA = echoB = 1.0f;

  const OwnCoefs* own = CurrentOwnCoefs();
  const double f = own != nullptr ? own->inputFactor : 0.5;
  const float g = static_cast<float>(2.0 * f);

  ScopedFlushDenormals denormals;
  MeterWords meters(MeterData());
  AnalyseStereoContent(in, frames, meters);

  if (m_ByPassAll.load(std::memory_order_relaxed) != 0 || m_RateOutOfRange != 0) {
    StereoPassThrough(out, in, frames, meters);
    m_Running.store(0, std::memory_order_release);
    return;
  }

  const unsigned int chainType = m_ChainType.load(std::memory_order_relaxed);
  if (chainType == 0 || chainType == 2) {
    if (!RunStereoSections(out, in, frames, f, g, meters)) {
      // The host's budget for this block ran out: the block goes out as far as
      // it got, without the tail.
      m_Running.store(0, std::memory_order_release);
      return;
    }
  } else if (chainType == 1) {
    StereoFrameModeEqAndVolume(out, in, frames, f, g, meters);
    StereoFrameModeOutput(out, in, frames, own, g, meters);
  } else if (samples > 0) {
    // No body for this chain type: pass the block on unchanged.
    std::memcpy(out, in, sizeof(float) * samples);
  }

  meters.Store(meter::kSystemGain, systemGain);
  if (m_ECMode.load(std::memory_order_relaxed) == 1 && m_ECSourcePresent.load(std::memory_order_relaxed) == 0 &&
      frames > 0) {
    FeedEchoCancelRing(out, frames, bytes, echoA, echoB);
  }
  m_Running.store(0, std::memory_order_release);
}

// The content analyser only listens, to the input before any module, so its
// verdict (mono content, word 42) does not follow the user's settings. Meter
// word 44, read as an integer, is its reset token: a reader of the meter block
// restarts the analysis by changing it.
void CMyFX::AnalyseStereoContent(const float* in, unsigned int frames, MeterWords& meters) {
  int32_t resetToken = 0;
  std::memcpy(&resetToken, &meters.w[meter::kAnalysisResetToken], sizeof(resetToken));
  if (frames > 0) m_QuorSense.ProcessBlock(in, static_cast<int>(frames), 2, resetToken);
  meters.Store(meter::kRenderIsMono, m_QuorSense.m_RenderIsMono != 0 ? 1.0f : 0.0f);
}

// Bypass-all: the input goes out untouched and the meters show it so (no gain
// reduction on the volume and band words). Once the bypass is being released
// (its fade target below 1), the next block runs the chain again.
void CMyFX::StereoPassThrough(float* out, const float* in, unsigned int frames, MeterWords& meters) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + 2 * fr;
    meters.Peak(meter::kInputLeft, x[0]);
    meters.Peak(meter::kOutputLeft, x[0]);
    meters.Peak(meter::kInputRight, x[1]);
    meters.Peak(meter::kOutputRight, x[1]);
    out[2 * fr] = x[0];
    out[2 * fr + 1] = x[1];
  }
  for (unsigned int k = meter::kVolumeGain; k <= meter::kLimiterGain; ++k) meters.Min(k, 1.0f);
  for (unsigned int k = meter::kMultibandGain0; k <= meter::kMultibandGain7; ++k) meters.Min(k, 1.0f);
  meters.Max(meter::kNoiseRiderGain, 0.125f);
  if (LoadRelaxed(m_ByPassAllTarget) < 1.0f) m_ByPassAll.store(0, std::memory_order_relaxed);
}

// The full chain, one module over the whole block at a time so each measured
// section times one module group. After each measured section the host may cut
// the block short (false) when its processing budget is spent.
bool CMyFX::RunStereoSections(float* out, const float* in, unsigned int frames, double f, float g,
                              MeterWords& meters) {
  StartMeasureSection(1);
  StereoInputStage(out, in, frames, f);
  StopMeasureSection(1);
  if (CheckProcTime() == 0) return false;

  StartMeasureSection(3);
  StereoBassAnd3DStage(out, frames);
  StopMeasureSection(3);
  if (CheckProcTime() == 0) return false;

  StereoTrebleStage(out, frames);

  for (int bank = 0; bank < 2; ++bank) {
    const int section = 4 + bank;
    StartMeasureSection(section);
    StereoEqStage(m_Peq[bank], out, frames);
    StopMeasureSection(section);
    if (CheckProcTime() == 0) return false;
  }

  StereoArbitraryEqStage(out, frames);

  StartMeasureSection(0);
  StereoExciterStage(out, frames);
  StopMeasureSection(0);
  if (CheckProcTime() == 0) return false;

  StartMeasureSection(2);
  StereoDynamicsStage(out, frames, g, meters);
  StopMeasureSection(2);
  if (CheckProcTime() == 0) return false;

  // The noise rider, not measured, on the finished signal.
  for (unsigned int fr = 0; fr < frames; ++fr) m_NoiseRider.ProcessFrame(out + 2 * fr, out + 2 * fr);
  return CheckProcTime() != 0;
}

// The input factor (half the input trim) leaves the chain 6 dB of headroom that
// the stage after the equalisers gives back; the noise suppressor's output stage
// works on the scaled signal.
void CMyFX::StereoInputStage(float* out, const float* in, unsigned int frames, double f) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    y[0] = static_cast<float>(static_cast<double>(in[2 * fr]) * f);
    y[1] = static_cast<float>(static_cast<double>(in[2 * fr + 1]) * f);
    StepFrame(m_KNSOutput, y, y, [this](float* a, float* b) { m_KNSOutput.Process(a, b); },
              [this](float* a, float* b) { m_KNSOutput.processByPass(a, b); });
  }
}

// Bass and 3D share one band split: the 3D module needs four bands unless its
// setting asks for two, and then the upper bands of the record stay silent.
void CMyFX::StereoBassAnd3DStage(float* out, unsigned int frames) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    float bands[8] = {};
    if (m_Quor3D.UsesTwoBandSplit()) {
      m_XOver2.process(y, bands);
      bands[2] = bands[3] = bands[6] = bands[7] = 0.0f;
    } else {
      m_XOver4.process(y, bands);
    }
    // The bass takes its dry pair (the lowest band of each channel) from the record.
    m_QuorBass.PreProcess(bands, y);
    if (RunsKernel(m_QuorBass)) {
      m_QuorBass.ProcessFrame(bands, y);
    } else {
      m_QuorBass.processByPass(bands, y);
    }
    m_QuorBass.PostProcess(bands, y);
    m_Quor3D.ProcessFrame(bands, y);
  }
}

// Treble, outside the measured sections: the load guard never switches it off.
// It writes into a zeroed pair, which then replaces the frame.
void CMyFX::StereoTrebleStage(float* out, unsigned int frames) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    float t[2] = {0.0f, 0.0f};
    StepFrame(m_QuorHf, y, t, [this](float* a, float* b) { m_QuorHf.ProcessFrame(a, b); },
              [this](float* a, float* b) { m_QuorHf.processByPass(a, b); });
    y[0] = t[0];
    y[1] = t[1];
  }
}

// One equaliser bank in place; each bank is a measured section of its own so
// the load guard can switch them off one by one.
void CMyFX::StereoEqStage(CPeq& eq, float* out, unsigned int frames) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    StepFrame(eq, y, y, [&eq](float* a, float* b) { eq.ProcessFrame(a, b); },
              [&eq](float* a, float* b) { eq.BypassProcess(a, b); });
  }
}

// The arbitrary equaliser (not measured) is the last of the filters, so the
// x 2 that gives back the headroom the input factor took follows it.
void CMyFX::StereoArbitraryEqStage(float* out, unsigned int frames) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    StepFrame(m_ArbitraryEq, y, y, [this](float* a, float* b) { m_ArbitraryEq.ProcessFrame(a, b); },
              [this](float* a, float* b) { m_ArbitraryEq.processByPass(a, b); });
    y[0] *= 2.0f;
    y[1] *= 2.0f;
  }
}

// The exciter works on whole blocks, so its fade bookkeeping acts once per
// block (on frame 0), not per frame.
void CMyFX::StereoExciterStage(float* out, unsigned int frames) {
  if (frames == 0) return;
  const auto samples = static_cast<int>(2 * frames);
  m_QuorExciter.PreProcess(out, out);
  if (RunsKernel(m_QuorExciter)) {
    m_QuorExciter.ProcessBlock(out, out, samples);
  } else {
    m_QuorExciter.processByPass(out, out, samples);
  }
  m_QuorExciter.PostProcess(out, out);
}

// The multiband runs in two passes around the volume, frame by frame: the
// thresholds of its pass-1 bands follow the system volume, so they act on what
// the volume let through. The speaker-protection meters follow each frame.
void CMyFX::StereoDynamicsStage(float* out, unsigned int frames, float g, MeterWords& meters) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    float t[2] = {0.0f, 0.0f};
    StepFrame(m_MultiBand, y, t, [this](float* a, float* b) { m_MultiBand.Process(a, b, 0); },
              [this](float* a, float* b) { m_MultiBand.processByPass(a, b, 0); });
    m_IVolume.ProcessKernel(t, y);
    ProtectionMeters(meters, g);
    StepFrame(m_MultiBand, y, t, [this](float* a, float* b) { m_MultiBand.Process(a, b, 1); },
              [this](float* a, float* b) { m_MultiBand.processByPass(a, b, 1); });
    y[0] = t[0];
    y[1] = t[1];
  }
}

// The frame mode is the light chain: equaliser bank 0 and the volume, one
// frame through both at a time. A bypassed bank 0 copies the frame, and the
// x 2 gives back the input factor's headroom before the volume.
void CMyFX::StereoFrameModeEqAndVolume(float* out, const float* in, unsigned int frames, double f, float g,
                                       MeterWords& meters) {
  for (unsigned int fr = 0; fr < frames; ++fr) {
    float* y = out + 2 * fr;
    float x[2] = {static_cast<float>(static_cast<double>(in[2 * fr]) * f),
                  static_cast<float>(static_cast<double>(in[2 * fr + 1]) * f)};
    float e[2] = {x[0], x[1]};
    StepFrame(m_Peq[0], x, e, [this](float* a, float* b) { m_Peq[0].ProcessFrame(a, b); },
              [](float* a, float* b) {
                b[0] = a[0];
                b[1] = a[1];
              });
    e[0] *= 2.0f;
    e[1] *= 2.0f;
    m_IVolume.ProcessKernel(e, y);
    ProtectionMeters(meters, g);
  }
}

// Balance (with output trim and mute folded in) applies to the dry input as
// well, so a bypass-all cross-fade moves between two signals at the same level.
void CMyFX::StereoFrameModeOutput(float* out, const float* in, unsigned int frames, const OwnCoefs* own, float g,
                                  MeterWords& meters) {
  const double gl = own != nullptr ? own->balanceLeft : 1.0;
  const double gr = own != nullptr ? own->balanceRight : 1.0;
  for (unsigned int fr = 0; fr < frames; ++fr) {
    const float* x = in + 2 * fr;
    float* y = out + 2 * fr;
    FadeOutputPair(x, y, gl, gr, NextOutputFade());
    meters.Peak(meter::kInputLeft, x[0] * g);
    meters.Peak(meter::kInputRight, x[1] * g);
    meters.Peak(meter::kOutputLeft, y[0]);
    meters.Peak(meter::kOutputRight, y[1]);
    meters.Min(meter::kVolumeGain, m_IVolume.m_fOutGainMeter);
    meters.Min(meter::kLevelerGain, m_IVolume.m_fLevelerMeter);
    meters.Min(meter::kCompressorGain, m_IVolume.m_fCompressorMeter);
    meters.Min(meter::kLimiterGain, m_IVolume.m_fLimiterMeter);
    for (int b = 0; b < 8; ++b) {
      meters.Min(meter::kMultibandGain0 + static_cast<unsigned int>(b), m_MultiBand.Band(b).AttenMeter());
    }
    meters.Peak(meter::kNoiseRiderGain, m_NoiseRider.GetOutputGain());
  }
}

// The echo canceller needs what the speakers will play: the processed block,
// scaled by the system volume's reference gains unless a setting asks for the
// signal before it. The half-duplex fade then ducks the speakers while the near
// end talks.
void CMyFX::FeedEchoCancelRing(float* out, unsigned int frames, unsigned int bytes, float echoA, float echoB) {
  if (m_IgnoreSystemGainForEC.load(std::memory_order_relaxed) != 0) echoA = echoB = 1.0f;
  float* slot = m_SharedBuffer.GetNewBuffer(bytes);
  if (slot != nullptr) {
    const unsigned int words = std::min(bytes / 4, 2 * frames);
    for (unsigned int i = 0; i + 1 < words; i += 2) {
      slot[i] = out[i] * echoA;
      slot[i + 1] = out[i + 1] * echoB;
    }
    m_SharedBuffer.NewBufferFilled();
  }
  m_HalfDuplex.processSpkFadeInOut(out, out, static_cast<int>(frames), 2);
}
