/*
 * Generates bass harmonics from the low end of a stereo signal and mixes them back in. Setters
 * keep user values in members and write derived filter designs and curve coefficients into the
 * prepared QbCoefBlock from Prep(). Frame kernels read the block through CurrentCoefs and fall
 * back to pass-through when it is null. Frequency and ratio setters funnel into DeriveCorners,
 * which redesigns every dependent filter, and SelectKernel chooses the frame kernel by mode
 * number. Each kernel takes the channel mean, splits it into bands, runs HarmonicsGenerator per
 * band and adds the scaled result equally to both channels.
 */
#include "Bass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BassInternal.h"
#include "PolyCompSt.h"
#include "platform.h"

using kelto::dsp::bass::Clamp;
using kelto::dsp::bass::PairStep;

namespace {

constexpr float kLimiterOffset = 0.0625f;  // OffsetFromRatio(1.0)

#define BASS_TRACE(...) DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, __VA_ARGS__)

// Result of the intensity curve: the exponent for the detector power law and the gain on the
// generated signal.
struct IntensityLaw {
  float exponent;
  float scale;
};

// 0-25 % fades the harmonics in at the gentlest detector law; 25-100 % steepens
// the law from 0.25 to 0.75.
IntensityLaw LawFor(double x) {
  // Worked: x = 0.1 gives exponent 0.25 and scale 0.4. At x = 0.25 the pieces meet at 0.25 and 1.
  // x = 0.625 gives 0.5 and x = 1 gives 0.75, both at scale 1.
  if (x < 0.25) return {0.25f, static_cast<float>(4.0 * x)};
  return {static_cast<float>((x - 0.25) / 1.5 + 0.25), 1.0f};
}

}  // namespace

// Positions in m_FrameKernels match the numbers SelectKernel passes to SetPrepareMode: 0 bypass, 3
// speech, 4 wideband, 5 single band.
CQuorBassSt::CQuorBassSt()
    : m_FrameKernels{&CQuorBassSt::processByPass,        &CQuorBassSt::processFrame,
                     &CQuorBassSt::processFrameWithDecimation2, &CQuorBassSt::processFrameSpeech,
                     &CQuorBassSt::processFrameWideband, &CQuorBassSt::processFrameSingleband},
      m_BlockKernels{&CQuorBassSt::process, &CQuorBassSt::processWithDecimation2} {
  SetPrepareMode(0);
}

// ---- initialisation ----------------------------------------------------------------

void CQuorBassSt::Init(CFiltersSt* filters, float sampleRate, float frequency, float intensity, int channels,
                       unsigned char decimation, mInitType initType) {
  // Sizes the coefficient storage for one QbCoefBlock, the type later fetched from Prep and
  // CurrentCoefs.
  InitBaseClass(static_cast<int>(sizeof(QbCoefBlock)), sampleRate, initType);
  // A decimation of 0 would make the rate infinite.
  m_nDecimation = decimation == 0 ? 1 : decimation;
  m_fIntensity = intensity;
  m_fFrequency = frequency;
  // Every time constant and the low-pass cap use this rate. For example, 48 kHz with decimation 2
  // gives 24 kHz.
  m_fRate = sampleRate / static_cast<float>(m_nDecimation);
  m_pFilters = filters;
  // Phase 1 makes the first frame run a generator even in light mode.
  m_nPhase = 1;
  m_fHeldBand0 = 0.0f;
  m_fHeldBand1 = 0.0f;
  m_fHeldFilterA = 0.0f;
  m_nChannels = channels;

  std::memset(m_Bands, 0, sizeof(m_Bands));
  for (QbStruct& b : m_Bands) {
    // 16 is 1/kLimiterOffset, the largest limit a numerator of 1 reaches at silence, so the
    // limiter starts fully open.
    b.LimGain = 16.0f;
    b.k = 0.25f;
  }
  std::memset(m_LegacySplitStL, 0, sizeof(m_LegacySplitStL));
  std::memset(m_LegacySplitStR, 0, sizeof(m_LegacySplitStR));
  std::memset(m_LegacyStA, 0, sizeof(m_LegacyStA));
  std::memset(m_LegacyStB, 0, sizeof(m_LegacyStB));
  std::memset(m_LegacyStPreHP, 0, sizeof(m_LegacyStPreHP));
  m_fLegacyPreCompGain = 0.0f;
  m_fLegacyLevelGain = 0.0f;
  m_fLegacyK = 0.25f;

  SetPrepareBypass(1);
  SetXfadeMultiplier(Step());

  DesignLegacyPairs();
  m_fPreHPFrequency = 20.0f;
  Design(m_LegacyPairPreHP, m_fPreHPFrequency);
  m_bPreHpOn = 0;
  m_bSpeechMode = 0;
  // m_nLightMode is kept across Init, so the factor follows the last SetLightMode.
  m_fLightFactor = m_nLightMode != 0 ? 2.0f : 1.0f;
  m_bOriginalBass = 0;
  m_bSolo = 0;
  m_fDryGain = 0.0f;
  if (QbCoefBlock* p = Prep()) {
    p->m_fLightFactor = m_fLightFactor;
    p->m_fAmount = 0.25f;
  }
  // Set before the setters because DeriveCorners reads it.
  m_fWideFcRatio = 0.5f;

  SetIntensity(m_fIntensity);
  // OutLpRatio is still zero from the memset, so both output low-passes land on the 20 Hz floor
  // until the ratio setters below run.
  SetFrequency(m_fFrequency);
  SetFrequencyWideLowFc(80.0f);
  SetFrequencyWideFcRatio(0.5f);
  SetFrequencyWideLowpassRatioB(2.0f);
  SetFrequencyWideLowpassRatioA(2.0f);
  SetIntensityWideLowBandRatio(1.0f);
  SetPreHPFrequencyRatio(0.0f);
  SetIntensityPreComp(50.0f);
  SetCompTc(5.0f);
  SetCompTcRel(10.0f);
  // DeriveCorners places the main FilterA using m_bWideband, so the frequency is applied again
  // once the requested flag is restored. This call also redesigns the output low-passes with the
  // ratios now set.
  m_bWideband = m_bWidebandRequested;
  SetFrequency(m_fFrequency);
  SelectKernel(static_cast<int>(ByPass()));
}

void CQuorBassStSingleBand::Init(CFiltersSt* filters, float sampleRate, float frequency, float intensity,
                                 int channels, unsigned char decimation, mInitType initType) {
  CQuorBassSt::Init(filters, sampleRate, frequency, intensity, channels, decimation, initType);
  // The base Init cleared speech mode, so SelectKernel picks mode 5 unless bypassed.
  m_bWideband = 0;
  m_bWidebandRequested = 0;
  SetFrequency(frequency);
  SelectKernel(static_cast<int>(ByPass()));
  SetIntensityPreComp(50.0f);
  SetFrequencyWideFcRatio(0.0f);
  SetIntensityWideLowBandRatio(0.0f);
  // This only moves the main output low-pass. HarmonicsGenerator applies that filter only when
  // m_bWideband is set, so it stays out of this kernel's path.
  SetFrequencyWideLowpassRatioA(20.0f);
  SetFrequencyWideLowpassRatioB(0.0f);
  SetPreHPFrequencyRatio(0.0f);
  SetAmount(1.0f);
  m_bOriginalBass = 0;
  m_bSolo = 0;
  BASS_TRACE("QuorBass OriginalBass=%u", static_cast<unsigned>(m_bOriginalBass));
  // Re-runs the intensity law so DryGain reflects OriginalBass being cleared.
  SetIntensity(m_fIntensity);
}

// ---- design helpers ---------------------------------------------------------------

void CQuorBassSt::Design(float* pair, float hz) const {
  // Without a filter designer the pair keeps its previous coefficients.
  if (m_pFilters != nullptr) m_pFilters->SetApfsCoefs(pair, hz, 3, 1.0f);
}

// Dividing by the light factor keeps corner × light, the frequency actually designed, at or below
// 0.4 × rate. At 48 kHz the 13 kHz cap rules; in light mode the limit is 9.6 kHz.
float CQuorBassSt::MaxLowpassCorner() const { return std::min(13000.0f, 0.4f * m_fRate / m_fLightFactor); }

// Example with f = 100 Hz and decimation 2: the pairs sit at 100, 50 and 200 Hz.
void CQuorBassSt::DesignLegacyPairs() {
  const float d = static_cast<float>(m_nDecimation);
  Design(m_LegacyPairF, m_fFrequency);
  Design(m_LegacyPairQuarter,
         static_cast<float>(static_cast<double>(m_fFrequency) * 0.25 * static_cast<double>(m_nDecimation)));
  Design(m_LegacyPairD, d * m_fFrequency);
}

// One corner ends the low band (InPair2 low-pass) and starts the main band (InPair1 high-pass), so
// both bands split the mean at the same frequency. FilterA follows it at a quarter: 50 Hz in light
// mode gives 25 Hz.
void CQuorBassSt::ApplyWideLowCorner(float corner) {
  const float light = m_fLightFactor;
  m_fWideLowFc = corner;
  BASS_TRACE("QuorBass FrequencyB (WideLowFc) = %g", static_cast<double>(corner));
  m_Bands[0].BandCorner = corner;
  m_Bands[1].InCorner = corner;
  QbCoefBlock* p = Prep();
  if (p == nullptr) return;
  Design(p->m_LowBandCoefs.InPair2, corner);
  Design(p->m_LowBandCoefs.FilterA, std::max(5.0f, 0.25f * corner * light));
  // With extra low cutoff, FilterB sits at corner × light, at least 10 Hz. Otherwise it sits at
  // the main frequency times light.
  Design(p->m_LowBandCoefs.FilterB,
         m_bExtraLowCutoff != 0 ? std::max(10.0f, corner * light) : m_fFrequency * light);
  Design(p->m_MainBandCoefs.InPair1, corner);
}

void CQuorBassSt::ApplyLowpassA(float ratio) {
  QbStruct& s = m_Bands[1];
  s.OutLpRatio = ratio;
  // Worked: ratio 2 at f = 80 Hz gives 160 Hz, inside [20, MaxLowpassCorner].
  s.OutLpCorner = std::max(20.0f, std::min(MaxLowpassCorner(), ratio * m_fFrequency));
  BASS_TRACE("QuorBass LowpassRatioA=%g", static_cast<double>(ratio));
  if (QbCoefBlock* p = Prep()) Design(p->m_MainBandCoefs.OutLowpass, s.OutLpCorner * m_fLightFactor);
}

void CQuorBassSt::ApplyLowpassB(float ratio) {
  QbStruct& s = m_Bands[0];
  s.OutLpRatio = ratio;
  s.OutLpCorner = std::max(20.0f, std::min(MaxLowpassCorner(), ratio * m_fFrequency));
  BASS_TRACE("QuorBass LowpassRatioB=%g", static_cast<double>(ratio));
  if (QbCoefBlock* p = Prep()) Design(p->m_LowBandCoefs.OutLowpass, s.OutLpCorner * m_fLightFactor);
}

// Moves the low band's input high-pass and the legacy pre-HP pair together.
void CQuorBassSt::ApplyPreHpCorner(float corner) {
  m_fPreHPFrequency = corner;
  m_Bands[0].InCorner = corner;
  Design(m_LegacyPairPreHP, corner);
  if (QbCoefBlock* p = Prep()) Design(p->m_LowBandCoefs.InPair1, corner);
}

// Recomputes every frequency-dependent design from the stored ratios. A corner set directly in Hz
// through SetFrequencyWideLowFc or SetPreHPFrequency is replaced here by its ratio-derived value.
void CQuorBassSt::DeriveCorners() {
  const float light = m_fLightFactor;
  const float f = m_fFrequency;
  DesignLegacyPairs();
  // Outside wideband mode the main FilterA sits at half the frequency, floored at 20 Hz.
  const float r = m_bWideband != 0 ? m_fWideFcRatio : 0.5f;
  m_Bands[1].BandCorner = f;
  if (QbCoefBlock* p = Prep()) {
    Design(p->m_MainBandCoefs.InPair2, f);
    Design(p->m_MainBandCoefs.FilterA, std::max(20.0f, r * f) * light);
    Design(p->m_MainBandCoefs.FilterB, f * light);
  }
  // Example: f = 100 and ratio 0.5 give a 50 Hz wide-low corner, and ratio 0 floors at 20 Hz.
  ApplyWideLowCorner(std::max(20.0f, m_fWideFcRatio * f));
  ApplyLowpassA(m_Bands[1].OutLpRatio);
  ApplyLowpassB(m_Bands[0].OutLpRatio);
  BASS_TRACE("QuorBass HP FreqRatio=%g", static_cast<double>(m_fPreHPRatio));
  ApplyPreHpCorner(std::max(20.0f, f * m_fPreHPRatio));
}

void CQuorBassSt::ApplyIntensityLaw() {
  // Percent becomes a fraction. For example, 50 % gives exponent 0.25 + 0.25/1.5 ≈ 0.417 at scale
  // 1.
  const IntensityLaw law = LawFor(static_cast<double>(m_fIntensity) / 100.0);
  const float offset = OffsetFromRatio(law.exponent);
  m_fDryGain = m_bOriginalBass != 0 ? 1.0f : 0.0f;
  m_fRatio = law.exponent;
  m_fOffset = offset;
  m_fOutScale = law.scale;
  if (QbCoefBlock* p = Prep()) {
    QbStruct_Coefs& c = p->m_MainBandCoefs;
    c.Ratio = law.exponent;
    c.Offset = offset;
    // Half the low band's numerator, so the main band's silent-input limit is 8 rather than 16.
    c.LimNumerator = 0.5f;
    c.LimOffset = kLimiterOffset;
    c.OutScale = law.scale;
    c.DryGain = m_fDryGain;
  }
}

void CQuorBassSt::ApplyLowBandIntensity() {
  BASS_TRACE("QuorBass WideLowBandRatio (Lowband) = %g", static_cast<double>(m_fWideLowBandRatio));
  // The low band takes intensity times its ratio, capped at 1 and passed on as a fraction.
  // Intensity 60 with ratio 1 gives 0.6 and exponent ≈ 0.483.
  const float x0 = std::min(1.0f, m_fIntensity * m_fWideLowBandRatio / 100.0f);
  m_Bands[0].IntensityFraction = x0;
  const IntensityLaw law = LawFor(static_cast<double>(x0));
  if (QbCoefBlock* p = Prep()) {
    QbStruct_Coefs& c = p->m_LowBandCoefs;
    c.Ratio = law.exponent;
    c.Offset = OffsetFromRatio(law.exponent);
    c.LimNumerator = 1.0f;
    c.LimOffset = kLimiterOffset * 1.0f;
    c.OutScale = law.scale;
    c.DryGain = m_bOriginalBass != 0 ? 1.0f : 0.0f;
  }
}

// Bypass selects mode 0 with the Step multiplier. Otherwise speech mode takes precedence over
// wideband, and single band comes last.
void CQuorBassSt::SelectKernel(int bypass) {
  if (bypass == 1) {
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
    SetPrepareMode(0);
    return;
  }
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  SetPrepareMode(m_bSpeechMode != 0 ? 3u : (m_bWideband != 0 ? 4u : 5u));
}

// ---- setters --------------------------------------------------------------------------

void CQuorBassSt::SetIntensity(float percent) {
  BASS_TRACE("QuorBass Intensity = %g", static_cast<double>(percent));
  m_fIntensity = percent;
  ApplyIntensityLaw();
  ApplyLowBandIntensity();
}

void CQuorBassSt::SetIntensityWideLowBandRatio(float ratio) {
  m_fWideLowBandRatio = ratio;
  ApplyLowBandIntensity();
}

void CQuorBassSt::SetOriginalBassOn(unsigned char on) {
  // Values of 2 or more are ignored, but the intensity law is re-run either way.
  if (on < 2) m_bOriginalBass = on;
  BASS_TRACE("QuorBass OriginalBass=%u", static_cast<unsigned>(on));
  SetIntensity(m_fIntensity);
}

void CQuorBassSt::SetIntensityPreComp(float percent) {
  BASS_TRACE("QuorBass IntensityPreComp = %g", static_cast<double>(percent));
  m_fPreCompIntensity = percent;
  const float x = percent / 100.0f;
  // In range, x maps to 0.25..0.75, so 50 % gives 0.5. Out-of-range values and NaN fail the test
  // and take 0.5.
  const float exponent = (x >= 0.0f && x <= 1.0f) ? 0.5f * x + 0.25f : 0.5f;
  m_fPreCompRatio = exponent;
  m_fPreCompOffset = OffsetFromRatio(exponent);
  if (QbCoefBlock* p = Prep()) {
    for (QbStruct_Coefs* c : {&p->m_LowBandCoefs, &p->m_MainBandCoefs}) {
      c->PreCompRatio = m_fPreCompRatio;
      c->PreCompOffset = m_fPreCompOffset;
    }
  }
}

void CQuorBassSt::SetCompTc(float ms) {
  BASS_TRACE("QuorBass Punch CompTC attack = %g", static_cast<double>(ms));
  // Worked: 5 ms at 48 kHz with light factor 1 spans 240 samples, giving coef ≈ 0.0042. Light
  // factor 2 halves the time. 0 ms gives -1/0 in double and so a coefficient of 1. NaN and
  // out-of-range values take the 5 ms ComputeTc value.
  if (ms >= 0.0f && ms <= 50.0f) {
    m_fAttackMs = ms;
    m_fAttackCoef = static_cast<float>(
        1.0 - std::exp(-1.0 / (static_cast<double>(ms / m_fLightFactor) * 0.001 * static_cast<double>(m_fRate))));
  } else {
    m_fAttackMs = 5.0f;
    m_fAttackCoef = ComputeTc(m_fRate);
  }
  if (QbCoefBlock* p = Prep()) {
    p->m_LowBandCoefs.AttackCoef = m_fAttackCoef;
    p->m_MainBandCoefs.AttackCoef = m_fAttackCoef;
  }
}

void CQuorBassSt::SetCompTcRel(float ms) {
  BASS_TRACE("QuorBass Punch CompTC release = %g", static_cast<double>(ms));
  // Same law as the attack, up to 500 ms. Rejected values fall back to 10 ms.
  if (ms >= 0.0f && ms <= 500.0f) {
    m_fReleaseMs = ms;
    m_fReleaseCoef = static_cast<float>(
        1.0 - std::exp(-1.0 / (static_cast<double>(ms / m_fLightFactor) * 0.001 * static_cast<double>(m_fRate))));
  } else {
    m_fReleaseMs = 10.0f;
    m_fReleaseCoef = static_cast<float>(1.0 - std::exp(-1.0 / (0.010000001 * static_cast<double>(m_fRate))));
  }
  if (QbCoefBlock* p = Prep()) {
    p->m_LowBandCoefs.ReleaseCoef = m_fReleaseCoef;
    p->m_MainBandCoefs.ReleaseCoef = m_fReleaseCoef;
  }
}

void CQuorBassSt::SetAmount(float amount) {
  BASS_TRACE("QuorBass Amount = %g", static_cast<double>(amount));
  // Rejects NaN and values outside [0, 1]. The amount is stored only in the coefficient block.
  if (!(amount >= 0.0f && amount <= 1.0f)) return;
  if (QbCoefBlock* p = Prep()) p->m_fAmount = amount;
}

void CQuorBassSt::SetFrequency(float hz) {
  BASS_TRACE("QuorBass Frequency = %g", static_cast<double>(hz));
  m_fFrequency = hz;
  DeriveCorners();
}

void CQuorBassSt::SetFrequencyWideFcRatio(float ratio) {
  BASS_TRACE("QuorBass Fc-Ratio (WideLowFc) = %g", static_cast<double>(ratio));
  m_fWideFcRatio = ratio;
  DeriveCorners();
}

// Holds only until the next DeriveCorners, which recomputes this corner from m_fWideFcRatio.
void CQuorBassSt::SetFrequencyWideLowFc(float hz) { ApplyWideLowCorner(hz); }

void CQuorBassSt::SetFrequencyWideLowpassRatioA(float ratio) { ApplyLowpassA(ratio); }

void CQuorBassSt::SetFrequencyWideLowpassRatioB(float ratio) { ApplyLowpassB(ratio); }

void CQuorBassSt::SetPreHPFrequencyRatio(float ratio) {
  BASS_TRACE("QuorBass HP FreqRatio=%g", static_cast<double>(ratio));
  m_fPreHPRatio = ratio;
  ApplyPreHpCorner(std::max(20.0f, m_fFrequency * ratio));
}

void CQuorBassSt::SetPreHPFrequency(float hz) { ApplyPreHpCorner(std::max(20.0f, hz)); }

void CQuorBassSt::SetPreHpON(unsigned char on) {
  BASS_TRACE("QuorBass HP Active = %d", static_cast<int>(on));
  // Values above 1 are ignored.
  if (on <= 1) m_bPreHpOn = on;
}

void CQuorBassSt::SetSoloMode(unsigned char on) {
  BASS_TRACE("QuorBass SoloMode=%u", static_cast<unsigned>(on));
  m_bSolo = on;
}

void CQuorBassSt::SetSpeechMode(unsigned char on) {
  m_bSpeechMode = on;
  const int bypass = static_cast<int>(ByPass());
  BASS_TRACE("QuorBass Bypass = %d", bypass);
  SelectKernel(bypass);
}

void CQuorBassSt::SetWidebandMode(unsigned char on) {
  m_bWideband = on;
  // The requested flag is what Init restores into m_bWideband.
  m_bWidebandRequested = on;
  DeriveCorners();
  const int bypass = static_cast<int>(ByPass());
  BASS_TRACE("QuorBass Bypass = %d", bypass);
  SelectKernel(bypass);
}

void CQuorBassSt::SetByPassValue(unsigned char bypass) {
  BASS_TRACE("QuorBass Bypass = %d", static_cast<int>(bypass));
  // Only 1 means bypass; every other value selects an active kernel.
  SelectKernel(bypass == 1 ? 1 : 0);
}

void CQuorBassSt::SetLightMode(int light) {
  BASS_TRACE("QuorBass Light Mode = %d", light);
  m_nLightMode = light;
  m_fLightFactor = light != 0 ? 2.0f : 1.0f;
  if (QbCoefBlock* p = Prep()) p->m_fLightFactor = m_fLightFactor;
  // Corners and both time constants depend on the light factor, so all are recomputed.
  DeriveCorners();
  SetCompTc(m_fAttackMs);
  SetCompTcRel(m_fReleaseMs);
}

void CQuorBassSt::SetExtraLowCutoff(bool on) {
  m_bExtraLowCutoff = on ? 1 : 0;
  DeriveCorners();
}

// ---- frame operations --------------------------------------------------------------------

void CQuorBassSt::PreProcess(float* bands, float* out) {
  // Kernels take the stereo pair from bands[0] and bands[4].
  m_fFrameSeen[0] = out[0];
  m_fFrameSeen[1] = out[1];
  m_fDry[0] = bands[0];
  m_fDry[1] = bands[4];
}

void CQuorBassSt::processByPass(float* bands, float* out) {
  out[0] = bands[0];
  out[1] = bands[4];
}

// Each smoothed gain rises at the release coefficient and falls at the attack coefficient.
float CQuorBassSt::HarmonicsGenerator(float x, QbStruct* s, const QbStruct_Coefs* c) const {
  const double attack = static_cast<double>(c->AttackCoef);
  const double release = static_cast<double>(c->ReleaseCoef);

  // Soft pre-compressor: quiet bands are lifted so the multiplier sees a steady level.
  const auto e = static_cast<float>(
      std::min(1.0, std::fabs(static_cast<double>(x)) + static_cast<double>(c->PreCompOffset)));
  // Worked: pre-comp exponent 0.5 has offset 2^-8, so silence targets 2^4 = 16 and levels at or
  // above 1 - offset target 1.
  const auto raw = static_cast<double>(std::pow(e, -c->PreCompRatio));
  const double pre = static_cast<double>(s->PreCompGain);
  const double delta = raw - pre;
  s->PreCompGain = static_cast<float>(pre + delta * (delta > 0.0 ? release : attack));

  double y = Clamp(static_cast<double>(x) * static_cast<double>(s->PreCompGain) * 0.5);
  // k holds 0.25·a·g from the previous call, so each sample is scaled by 1 plus the band's own
  // filtered past.
  y = Clamp(y + static_cast<double>(s->k) * y);

  const double a = PairStep(y, c->FilterA, s->FilterASt).hp;
  const double b = PairStep(a, c->FilterB, s->FilterBSt).hp;

  // The level gain applies the band's intensity exponent to the filtered output b.
  const auto e2 = static_cast<float>(std::min(1.0, std::fabs(b) + static_cast<double>(c->Offset)));
  const auto raw2 = static_cast<double>(std::pow(e2, -c->Ratio));
  const double level = static_cast<double>(s->LevelGain);
  const double gainStep = raw2 - level;
  s->LevelGain = static_cast<float>(level + gainStep * (gainStep > 0.0 ? release : attack));

  // The limit drops at once and recovers at the release rate.
  const double lim =
      static_cast<double>(c->LimNumerator) / (std::fabs(0.25 * a) + static_cast<double>(c->LimOffset));
  const double limState = static_cast<double>(s->LimGain);
  s->LimGain = static_cast<float>(std::min(lim, limState + (lim - limState) * release));

  const double g = std::min(static_cast<double>(s->LevelGain), static_cast<double>(s->LimGain));
  s->k = static_cast<float>(Clamp(0.25 * a * g));

  // The result is b times the smaller gain, with inverted sign.
  double out = Clamp(-g * b);
  if (m_bWideband != 0) out = PairStep(out, c->OutLowpass, s->OutLpSt).lp;
  return static_cast<float>(out);
}

void CQuorBassSt::processFrameWideband(float* bands, float* out) {
  const QbCoefBlock* c = CurrentCoefs<QbCoefBlock>();
  if (c == nullptr) {
    processByPass(bands, out);
    return;
  }
  // Factor 1 runs both generators on every frame; above 1, each band runs on alternate frames.
  const bool light = c->m_fLightFactor > 1.0f;
  const bool everyFrame = c->m_fLightFactor == 1.0f;
  const double amount = c->m_fAmount;
  const double m = (static_cast<double>(bands[0]) + static_cast<double>(bands[4])) * 0.5;

  // Wide low band: pre-high-pass, then the low-pass at the wide-low corner.
  const double p = PairStep(m, c->m_LowBandCoefs.InPair1, m_Bands[0].InPair1St).hp;
  const double lo = PairStep(p, c->m_LowBandCoefs.InPair2, m_Bands[0].InPair2St).lp;
  // In light mode each new sample is averaged with the previous one. A skipped frame repeats the
  // last generated value.
  float v0 = m_fHeldBand0;
  if (m_nPhase != 0 || everyFrame) {
    const float h = HarmonicsGenerator(static_cast<float>(lo), &m_Bands[0], &c->m_LowBandCoefs);
    v0 = light ? (h + m_fHeldBand0) * 0.5f : h;
    m_fHeldBand0 = h;
  }
  // The flip sits between the bands, so they alternate. From phase 1 the low band generates, the
  // flip to 0 skips the main band, and the next frame reverses this.
  m_nPhase = 1 - m_nPhase;
  // DryGain is 1 only with original bass on; otherwise just the harmonics reach the output.
  const double dry0 = c->m_LowBandCoefs.DryGain;
  const double wet0 = amount * static_cast<double>(c->m_LowBandCoefs.OutScale) * static_cast<double>(v0);
  double l = dry0 * static_cast<double>(bands[0]) + wet0;
  double r = dry0 * static_cast<double>(bands[4]) + wet0;

  // Main band: everything above the wide-low corner; in light mode it runs on the
  // frames the low band skips.
  const double hi = PairStep(m, c->m_MainBandCoefs.InPair1, m_Bands[1].InPair1St).hp;
  float v1 = m_fHeldBand1;
  if (m_nPhase != 0 || everyFrame) {
    const float h = HarmonicsGenerator(static_cast<float>(hi), &m_Bands[1], &c->m_MainBandCoefs);
    v1 = light ? (h + m_fHeldBand1) * 0.5f : h;
    m_fHeldBand1 = h;
  }
  // The wet signal is mono and added equally to both channels.
  const double wet1 = amount * static_cast<double>(c->m_MainBandCoefs.OutScale) * static_cast<double>(v1);
  l += wet1;
  r += wet1;
  out[0] = static_cast<float>(l);
  out[1] = static_cast<float>(r);
}

void CQuorBassSt::processFrameSingleband(float* bands, float* out) {
  const QbCoefBlock* c = CurrentCoefs<QbCoefBlock>();
  if (c == nullptr) {
    processByPass(bands, out);
    return;
  }
  double m = (static_cast<double>(bands[0]) + static_cast<double>(bands[4])) * 0.5;
  const double dry0 = c->m_LowBandCoefs.DryGain;
  double l = dry0 * static_cast<double>(bands[0]);
  double r = dry0 * static_cast<double>(bands[4]);
  // The pre-high-pass runs only when enabled, using the low band's InPair1.
  if (m_bPreHpOn != 0) m = PairStep(m, c->m_LowBandCoefs.InPair1, m_Bands[0].InPair1St).hp;
  // The generated sample reaches the output one frame later.
  const float v = m_fHeldBand1;
  // In light mode the held sample changes every other frame, so each value is output twice.
  if (m_nPhase != 0 || c->m_fLightFactor == 1.0f) {
    m_fHeldBand1 = HarmonicsGenerator(static_cast<float>(m), &m_Bands[1], &c->m_MainBandCoefs);
  }
  m_nPhase = 1 - m_nPhase;
  const double wet = static_cast<double>(c->m_fAmount) * static_cast<double>(c->m_MainBandCoefs.OutScale) *
                     static_cast<double>(v);
  out[0] = static_cast<float>(l + wet);
  out[1] = static_cast<float>(r + wet);
}
