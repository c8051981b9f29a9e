/*
 * Runs a stereo treble stage one frame at a time. Each channel is split into complementary low and
 * high halves by a first-order all-pass. A shared gain from the embedded limiter, driven by the
 * louder high half, scales both high halves. The all-pass coefficient is written to the prepare
 * block, either by the shared design object or directly at the module's own rate. ProcessFrame
 * picks the kernel by the current block's mode, and SetByPassValue switches that mode together
 * with the crossfade direction.
 */
#include "Treble.h"

#include <algorithm>
#include <cmath>

#include "platform.h"

CQuorHfSt::CQuorHfSt() : m_Kernels{&CQuorHfSt::process, &CQuorHfSt::processByPass} {
  SetPrepareMode(0);
  RegisterChildToFatherDoubleBuffer(&m_Limiter);
}

CQuorHfSt::~CQuorHfSt() = default;

void CQuorHfSt::Init(CFiltersSt* design, float freqHz, float fs, float thresholdDb, mInitType type) {
  // m_fFs and m_pDesign must be stored before DesignCutoff runs, because the direct design path
  // reads both.
  InitBaseClass(static_cast<int>(sizeof(Coefs)), fs, type);
  SetPrepareBypass(0);
  m_fFrequency = freqHz;
  m_fFs = fs;
  SetXfadeMultiplier(InverseStep());
  m_pDesign = design;
  m_Limiter.Init(fs, thresholdDb, 1.0f, 32.0f, type);
  DesignCutoff(freqHz);
  m_fStateRight = 0.0f;
  m_fStateLeft = 0.0f;
}

void CQuorHfSt::DesignCutoff(float freqHz) {
  auto* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;
  if (m_pDesign != nullptr) {
    m_pDesign->SetApfsCoefs(&c->c, freqHz, 1, 1.0f);
    return;
  }
  // Without a design object the coefficient is computed directly at the module's
  // own rate, within the range the design object allows.
  double x = static_cast<double>(freqHz) / static_cast<double>(m_fFs);
  if (!(x >= CFiltersSt::kMinNormFreq)) x = CFiltersSt::kMinNormFreq;
  if (x > CFiltersSt::kMaxNormFreq) x = CFiltersSt::kMaxNormFreq;
  const double theta = CFiltersSt::kTwoPiFloat * x;
  const double cs = std::cos(theta);
  c->c = cs == 0.0 ? 0.0f : static_cast<float>((std::sin(theta) - 1.0) / cs);
}

void CQuorHfSt::SetThreshold(float threshold, unsigned char flag, float threshold2) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorTreble: Threshold=%g, Flag=%d, Threshold2=%g",
                 static_cast<double>(threshold), flag, static_cast<double>(threshold2));
  if (flag != 0) {
    m_Limiter.SetLimThreshold(-threshold, 1);
  } else {
    m_Limiter.SetLimThreshold(threshold2, 0);
  }
}

void CQuorHfSt::SetFrequency(unsigned char freqIn, unsigned char flag, float freq) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorTreble: FreqIn=%d, Flag=%d, Freq=%g", freqIn, flag,
                 static_cast<double>(freq));
  // With flag set, freqIn 0 gives 4000 Hz and freqIn 255 gives about 19.8 kHz.
  const float f = flag != 0 ? 10.0f * std::pow(1.0293022f, static_cast<float>(freqIn)) + 3990.0f : freq;
  m_fFrequency = f;
  DesignCutoff(f);
}

void CQuorHfSt::SetByPassValue(unsigned char value) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorTreble: Bypass=%d", value);
  // Only the value 1 bypasses. Mode, bypass flag and crossfade direction always change together.
  if (value == 1) {
    SetPrepareMode(1);
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
  } else {
    SetPrepareMode(0);
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
  }
}

void CQuorHfSt::SetTcRelMs(float ms) { m_Limiter.SetTcRelMs(ms); }

float CQuorHfSt::GetTcRelMs() const { return static_cast<float>(m_Limiter.mReleaseMs); }

void CQuorHfSt::process(float* in, float* out) {
  const Coefs* coefs = CurrentCoefs<Coefs>();
  if (coefs == nullptr) {
    processByPass(in, out);
    return;
  }
  const double c = static_cast<double>(coefs->c);
  // The inputs are copied first because in and out may be the same buffer, and out[0] is written
  // before in[1] would otherwise be read.
  const float x[2] = {in[0], in[1]};
  float* state[2] = {&m_fStateLeft, &m_fStateRight};
  float ap[2];
  float hp[2];
  for (int ch = 0; ch < 2; ++ch) {
    // The coefficient gives A(z) = (c + z^-1) / (1 + c z^-1). w is the internal node, and only w
    // is kept as state.
    const double s = static_cast<double>(*state[ch]);
    const double w = static_cast<double>(x[ch]) - c * s;
    ap[ch] = static_cast<float>(s + c * w);
    *state[ch] = static_cast<float>(w);
    hp[ch] = (x[ch] - ap[ch]) * 0.5f;
  }
  // One gain for both channels, taken from the louder high half, keeps the left/right balance of
  // the treble.
  const float level = std::max(std::fabs(hp[0]), std::fabs(hp[1]));
  const float g = m_Limiter.processLimiter(level);
  // With g = 1 the low and high halves sum back to x exactly, so the stage only changes the signal
  // where the limiter gain departs from 1.
  for (int ch = 0; ch < 2; ++ch) out[ch] = (x[ch] + ap[ch]) * 0.5f + hp[ch] * g;
}

void CQuorHfSt::processByPass(float* in, float* out) {
  out[0] = in[0];
  out[1] = in[1];
}

void CQuorHfSt::ProcessFrame(float* in, float* out) {
  // A mode outside the kernel table yields nullptr and falls back to bypass.
  const Kernel k = KernelAt(CurrentMode());
  (this->*(k != nullptr ? k : &CQuorHfSt::processByPass))(in, out);
}
