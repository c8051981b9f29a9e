/*
 * Runs the stereo widener's set-up, settings and loudspeaker kernels. Each setter writes the
 * prepare coefficient block or a plain field and most end in SetParams. SetParams turns span,
 * effect, distance and tolerance into the canceller's gains and delays, retunes the shared
 * crossover's two upper splits and designs the two compensation sections. ApplyMode, SetByPass and
 * SetSpan choose the kernel through SetPrepareMode, whose value indexes the constructor's table.
 * On the audio thread the kernels add their output into the two samples already in out, using two
 * 256-float lines that share one write index. Init has to run before any setter, because it sizes
 * the coefficient block that they write into.
 */
#include "ThreeD.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform.h"

#define THREED_TRACE(...) DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, __VA_ARGS__)

namespace {

constexpr double kPi = 3.1415927;
constexpr double kSpeedOfSound = 343.0;  // m/s
// A section whose first word is 1 and whose other words are 0. SetParams uses it whenever the
// designed gain is too small to be worth a filter.
constexpr float kIdentity[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// Precomputed mid-high splits for spans 5-9, 10-14, 15-19 and 20-24 degrees.
constexpr float kMidHighFreqs[4] = {12390.875f, 7515.60205f, 4653.07422f, 3408.48657f};
// Each row is handed to the crossover's SetMidHighFreq together with the frequency of the same
// index.
constexpr float kMidHighPairs[4][3] = {{0.09761035f, 0.29449075f, 0.5228743f},
                                       {-0.2553443f, -0.74896753f, 0.56220585f},
                                       {-0.48790243f, -1.3174397f, 0.67149675f},
                                       {-0.60294843f, -1.5393238f, 0.7405635f}};

struct Compensation {
  float fc;
  float q;
  float k;
};

// Picks the compensation centre, Q and tolerance offset k by span; for example, a span of 15 falls
// through to {728, 2.0, 9.5}.
Compensation CompensationFor(float span) {
  if (span <= 5.0f) return {2975.0f, 1.3f, 6.0f};
  if (span <= 7.0f) return {2700.0f, 1.3f, 6.0f};
  if (span <= 10.0f) return {1445.0f, 1.3f, 9.5f};
  if (span <= 20.0f) return {728.0f, 2.0f, 9.5f};
  return {500.0f, 2.5f, 9.5f};
}

}  // namespace

// The table's order is the mode number: 0 processCenter, 1 process, 2 processER, 3 processByPass
// and 4 processHeadPhones4. The sections are registered so that switching this module also
// switches their blocks.
CQuor3DSt::CQuor3DSt()
    : m_Kernels{&CQuor3DSt::processCenter, &CQuor3DSt::process, &CQuor3DSt::processER, &CQuor3DSt::processByPass,
                &CQuor3DSt::processHeadPhones4} {
  RegisterChildToFatherDoubleBuffer(&m_LeftSection);
  RegisterChildToFatherDoubleBuffer(&m_RightSection);
  SetPrepareMode(0);
}

CQuor3DSt::~CQuor3DSt() {
  // The sections are members and die before the base; drop the chain first.
  UnRegisterAllChildrenDoubleBuffer();
}

// The prepare block exists only after InitBaseClass, so the default words are written right after
// it and skipped if allocation failed.
void CQuor3DSt::Init(float sampleRate, C4BandXOverSt* split, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(Quor3DCoefs)), sampleRate, initType);
  if (Quor3DCoefs* p = Prep()) {
    p->m_bTwoBandSplit = 0;
    p->m_fSidesGain = 1.0f;
    p->m_fCentreGain = 1.0f;
    p->m_nCentreOn = 0;
    p->m_fGainLowHighER = 1.0f;
  }
  m_pSplit = split;
  m_fSampleRate = sampleRate;
  m_nLineSize = kLineSize;
  m_nLineMask = kLineSize - 1;
  m_fEffect = 0.67f;
  m_fMaxMidHigh = 15000.0f;
  m_fMinMidHigh = 1000.0f;
  m_fMaxLowMid = 1000.0f;
  m_fMinLowMid = 100.0f;
  m_fSpan = 15.0f;
  m_fDistance = 2.0f;
  m_fHeadWidth = 0.18f;
  m_nWriteIndex = 0;
  m_nWritePos = 0;
  m_nReadPos = 0;
  m_fLowFreqTolerance = 0.0f;
  std::memset(m_fLineA, 0, sizeof(m_fLineA));
  std::memset(m_fLineB, 0, sizeof(m_fLineB));
  for (int i = 0; i < 4; ++i) {
    m_MidHighTable[i].freq = kMidHighFreqs[i];
    std::copy(std::begin(kMidHighPairs[i]), std::end(kMidHighPairs[i]), m_MidHighTable[i].pair);
  }

  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());

  InitHeadPhonesStates();
  InitHeadPhonesCoefs();

  m_LeftSection.Init(nullptr, initType, 1);
  m_RightSection.Init(nullptr, initType, 1);
  // SetParams comes last because it reads the span, effect, distance, sections and crossover that
  // were set above.
  SetParams();
}

// ---- mode and kernel selection --------------------------------------------------------

void CQuor3DSt::TraceMode(unsigned char mode) const {
  switch (mode) {
    case kModeNormal:
      THREED_TRACE("Quor3D Mode = Normal");
      break;
    case kModeER:
      THREED_TRACE("Quor3D Mode = ER");
      break;
    case kModeHeadphones:
      THREED_TRACE("Quor3D Mode = Headphones");
      break;
    default:
      break;
  }
}

// In Normal mode a span of at most 20 selects kernel 0 and a wider one kernel 1. An unknown mode
// returns before tracing and leaves the prepare mode unchanged.
void CQuor3DSt::ApplyMode(unsigned char mode) {
  Quor3DCoefs* p = Prep();
  switch (mode) {
    case kModeNormal:
      SetPrepareMode(m_fSpan <= 20.0f ? 0u : 1u);
      if (p != nullptr) p->m_bTwoBandSplit = 0;
      break;
    case kModeER:
      SetPrepareMode(2);
      if (p != nullptr) p->m_bTwoBandSplit = 1;
      break;
    case kModeHeadphones:
      SetPrepareMode(4);
      if (p != nullptr) p->m_bTwoBandSplit = 1;
      break;
    default:
      return;
  }
  TraceMode(mode);
}

// Only the value 1 bypasses: it selects kernel 3 with the two-band flag set. Any other value
// un-bypasses and re-applies the stored m_nMode.
void CQuor3DSt::SetByPass(unsigned char bypass) {
  THREED_TRACE("QuorStereo: Bypass=%d", static_cast<int>(bypass));
  if (bypass == 1) {
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
    SetPrepareMode(3);
    if (Quor3DCoefs* p = Prep()) p->m_bTwoBandSplit = 1;
    return;
  }
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  ApplyMode(m_nMode);
}

// While bypassed the mode is only traced and stored, and it takes effect at the next SetByPass(0).
void CQuor3DSt::SetProcess(unsigned char mode) {
  if (static_cast<int>(ByPass()) == 0) {
    ApplyMode(mode);
  } else {
    TraceMode(mode);
  }
  m_nMode = mode;
}

// Writes prepare mode 0 or 1 directly whatever the stored mode is, and the narrow flag chooses
// SetParams's narrow branch.
void CQuor3DSt::SetSpan(unsigned char degrees) {
  THREED_TRACE("QuorStereo: Span=%d", static_cast<int>(degrees));
  m_fSpan = degrees;
  if (m_fSpan <= 20.0f) {
    m_bNarrowSpan = 1;
    SetPrepareMode(0);
  } else {
    m_bNarrowSpan = 0;
    SetPrepareMode(1);
  }
  SetParams();
}

// ---- settings --------------------------------------------------------------------------

void CQuor3DSt::WriteEffectWords(Quor3DCoefs* p) const {
  // For example, 50 percent gives e 0.5 and a root of about 0.707, so Width 0.04, MakeupA about
  // 1.81, MakeupB about 0.793 and ReflGain 0.155. At zero, ReflGain is 0 rather than 0.01.
  if (p == nullptr) return;
  const float e = m_fEffectPercent / 100.0f;
  const float root = std::sqrt(e);
  p->Width = m_fEffectPercent * 0.0008f;
  p->MakeupA = root * 2.56f;
  p->MakeupB = 1.0f - root * 0.293f;
  p->ReflGain = e != 0.0f ? 0.29f * e + 0.01f : 0.0f;
}

void CQuor3DSt::SetEffect(unsigned char percent, unsigned char flag, float value) {
  THREED_TRACE("QuorStereo: Effect1=%d, Flag=%d, Effect2=%g", static_cast<int>(percent), static_cast<int>(flag),
               static_cast<double>(value));
  // For example, flag 1 with percent 67 gives 0.67, while flag 0 takes value as it is. The test
  // below is false for NaN as well.
  float effect = flag == 0 ? value : static_cast<float>(percent) / 100.0f;
  // A negative effect would make the canceller's recursion exceed 1 and the
  // make-up gains take square roots of negatives.
  if (!(effect >= 0.0f)) effect = 0.0f;
  m_fEffect = effect;
  m_fEffectPercent = effect * 100.0f;
  WriteEffectWords(Prep());
  SetParams();
}

void CQuor3DSt::SetDistance(unsigned char decimetres) {
  // For example, 20 decimetres gives a distance of 2.0 m.
  m_fDistance = static_cast<float>(decimetres) / 10.0f;
  SetParams();
}

void CQuor3DSt::SetDeltalFTolpoint(unsigned char steps, unsigned char flag, float value) {
  THREED_TRACE("QuorStereo: DeltalFTolpoint1=%d, Flag=%d, DeltalFTolpoint2=%g", static_cast<int>(steps),
               static_cast<int>(flag), static_cast<double>(value));
  // Steps are centred on 12, so 12 gives a tolerance of 0 and 9 gives -3.
  m_fLowFreqTolerance = flag == 0 ? value : static_cast<float>(steps) - 12.0f;
  SetParams();
}

void CQuor3DSt::SetGainLowHighER(unsigned char value) {
  // For example, 10 gives 1.0.
  if (Quor3DCoefs* p = Prep()) p->m_fGainLowHighER = static_cast<float>(value) / 10.0f;
}

void CQuor3DSt::SetCenterOnOff(int on) {
  THREED_TRACE("QuorStereo: Center Active=%d", on);
  if (Quor3DCoefs* p = Prep()) p->m_nCentreOn = on;
}

void CQuor3DSt::SetCenterCgain(float value) {
  THREED_TRACE("QuorStereo: Center Gain=%g", static_cast<double>(value));
  // Scales the value by 0.02, so 50 gives unity.
  if (Quor3DCoefs* p = Prep()) p->m_fCentreGain = value * 0.02f;
}

void CQuor3DSt::SetCenterLRgain(float value) {
  THREED_TRACE("QuorStereo: Center Sides Gain=%g", static_cast<double>(value));
  if (Quor3DCoefs* p = Prep()) p->m_fSidesGain = value * 0.02f;
}

// ---- span computation ------------------------------------------------------------------

double CQuor3DSt::CalcDPCutFromTolerance(double notchHz, double tolerance) const {
  // Every 6 steps of tolerance lower the split by one octave.
  const double f = notchHz / 6.0 * std::pow(0.5, std::max(0.0, (tolerance - 4.0 + 3.0) / 6.0));
  // For example, a 1000 Hz notch with tolerance 9.5 gives 1000 / 6 x 0.5^(8.5 / 6), about 62 Hz. A
  // tolerance of 1 or less leaves notch / 6, and nothing goes below 60 Hz.
  return f > 60.0 ? f : 60.0;
}

void CQuor3DSt::CalcAutoXOverFreqs(int index, double notchHz, double tolerance) {
  float midHigh = 0.0f;
  // A negative index leaves midHigh at 0, which the lower clamp lifts to m_fMinMidHigh. A clamped
  // value is sent again without the table's pair.
  if (index >= 0) {
    // The table ends at 20-24 degrees; wider spans use its last entry.
    const MidHighEntry& entry = m_MidHighTable[std::min(index, 3)];
    midHigh = entry.freq;
    if (m_pSplit != nullptr) m_pSplit->SetMidHighFreq(entry.freq, entry.pair);
  }
  if (midHigh > m_fMaxMidHigh) {
    midHigh = m_fMaxMidHigh;
    if (m_pSplit != nullptr) m_pSplit->SetMidHighFreq(midHigh);
  } else if (midHigh < m_fMinMidHigh) {
    midHigh = m_fMinMidHigh;
    if (m_pSplit != nullptr) m_pSplit->SetMidHighFreq(midHigh);
  }
  m_fMidHighAsked = midHigh;

  // The low-mid split may not fall below the crossover's current sub-low split.
  if (m_pSplit != nullptr) m_fMinLowMid = m_pSplit->mSubLowFreq;
  auto f = static_cast<float>(CalcDPCutFromTolerance(notchHz, tolerance));
  f = f > m_fMaxLowMid ? m_fMaxLowMid : std::max(m_fMinLowMid, f);
  m_fLowMidAsked = f;
  if (m_pSplit != nullptr) m_pSplit->SetLowMidFreq(f);
}

// Worked example at 48 kHz with span 15, effect 0.67, distance 2 m and head width 0.18 m. The
// index is 2 and e is 1. delta = sin(7.5 deg) x 0.18, about 0.0235 m, so g is about 0.988 and g2
// about 0.977. d = round(0.0235 / 343 x 48000) = 3, so crossDelay is 3, combDelay is 6, and the
// notch passed on is 0.5 / t = 8000 Hz.
void CQuor3DSt::SetParams() {
  Quor3DCoefs* p = Prep();
  const double rate = static_cast<double>(m_fSampleRate);

  float s = m_fSpan;
  if (m_nMode == kModeER) s = std::min(s, 10.0f);
  if (m_fSampleRate < 40000.0f) s = std::max(s, 15.0f);
  // For example, a span of 15 gives index 2, and spans under 5 give -1.
  m_nSpanIndex = static_cast<int>(s / 5.0f) - 1;

  // Recursive canceller: a source at half the span reaches the far ear later by
  // delta / c and weaker by distance / (distance + delta).
  const double e = std::min(1.0, 1.5 * static_cast<double>(m_fEffect));
  const double delta = std::sin(static_cast<double>(s) * 0.5 * kPi / 180.0) * static_cast<double>(m_fHeadWidth);
  const double distance = static_cast<double>(m_fDistance);
  const double denominator = distance + delta;
  // Distance and path difference both 0 would make g 0/0.
  const double g = denominator != 0.0 ? e * distance / denominator : 0.0;
  const auto g2 = static_cast<float>(g * g);
  const int d = static_cast<int>(std::floor(delta / kSpeedOfSound * rate + 0.5));
  const int crossDelay = std::max(1, d);
  // The recursion reads a line value written combDelay frames earlier, and the cross term one
  // written crossDelay frames earlier. Keeping combDelay above crossDelay keeps the two reads
  // apart.
  const int combDelay = std::max(2 * d, crossDelay + 1);
  if (p != nullptr) {
    p->m_fCancelG = static_cast<float>(-g);
    p->m_fCancelG2 = g2;
    p->m_nCrossDelay = crossDelay;
    p->m_nCombDelay = combDelay;
  }
  // 0.5 / t is the first notch of the canceller's comb.
  const double t = static_cast<double>(combDelay) * 0.5 / rate;

  if (p != nullptr) {
    if (m_bNarrowSpan == 0) {
      // For a wide span with effect 0.67: out gain 0.8325, centre-side boost 0.0025 and side gain
      // 0.67.
      p->m_fOutGain = 1.0f - m_fEffect / 4.0f;
      p->m_fCentreSideBoost = std::max(0.0f, (1.5f * m_fEffect - 1.0f) * 0.5f);
      p->m_fSideGain = m_fEffect;
    } else {
      p->m_fOutGain = 1.0f;
      p->m_fCentreSideBoost = m_fEffect;
      p->m_fSideGain = 0.0f;
    }
  }

  const Compensation comp = CompensationFor(s);
  const float k = m_bNarrowSpan != 0 ? comp.k : comp.k - 3.0f;
  float o = m_fLowFreqTolerance + k;
  // If the tolerance would take the offset to 0 or below, the tolerance is ignored and k alone is
  // used.
  if (o <= 0.0f) o = k;

  CalcAutoXOverFreqs(m_nSpanIndex, 0.5 / t, static_cast<double>(o));

  // Reads back the splits the crossover actually holds, because it may have changed what was asked
  // for.
  const float lowMid = m_pSplit != nullptr ? m_pSplit->mLowMidFreq : m_fLowMidAsked;
  const float midHigh = m_pSplit != nullptr ? m_pSplit->mMidHighFreq : m_fMidHighAsked;
  float fc = comp.fc;
  float q = comp.q;
  float gainDb = 0.0f;
  if (m_bNarrowSpan != 0) {
    fc = 230.0f;
    q = 1.0f;
    // For a narrow span, a fixed 230 Hz section is used; g2 0.977 gives about -17.6 dB.
    gainDb = -18.0f * g2;
  } else {
    // fc becomes max(comp.fc, 3 x lowMid) with Q scaled by the same factor. For example, lowMid
    // 400 and fc 500 give fc 1200 and Q 6. Against a 3408 Hz mid-high split, 3600 exceeds it, so
    // the gain is scaled by about 0.947.
    const float m = std::max(1.0f, 3.0f * lowMid / comp.fc);
    fc = comp.fc * m;
    q = comp.q * m;
    gainDb = 5.4f * g2;
    if (3.0f * fc > midHigh) gainDb *= std::max(0.0f, midHigh / (3.0f * fc));
  }
  float left[5];
  if (std::fabs(gainDb) <= 0.05f) {
    std::copy(std::begin(kIdentity), std::end(kIdentity), left);
  } else {
    CBiquadSt::ComputeMitraBiquad(1, fc, q, gainDb, m_fSampleRate, left);
  }
  // processCenter runs the side signal through both sections in series, and process uses one
  // section per channel.
  m_LeftSection.Set(left);
  if (m_bNarrowSpan == 0) {
    m_RightSection.Set(left);
  } else {
    float right[5];
    const float notchDb = -36.0f * g2;
    // The right notch sits at fs / crossDelay, for example 16 kHz for delay 3 at 48 kHz. It is
    // designed only for delays above 2 and for a depth below -0.05 dB.
    if (crossDelay > 2 && notchDb < -0.05f) {
      CBiquadSt::ComputeMitraBiquad(1, m_fSampleRate / static_cast<float>(crossDelay), 10.0f, notchDb, m_fSampleRate,
                                    right);
    } else {
      std::copy(std::begin(kIdentity), std::end(kIdentity), right);
    }
    m_RightSection.Set(right);
  }
}

// ---- Normal-mode kernels ------------------------------------------------------------------

float CQuor3DSt::CentreDetector(float mid, float side, const Quor3DCoefs& c) {
  // Each envelope is one-pole, using the attack coefficient while the input is at or above it and
  // release otherwise. The squared side ratio is then smoothed the same way. For example, a mid
  // envelope of 1, a side envelope of 0.25 and floor 0 give r 0.0625, so w falls towards a
  // dominant centre.
  const float am = std::fabs(mid);
  const float as = std::fabs(side);
  float k = am >= m_fMidEnv ? c.DetAttack : c.DetRelease;
  m_fMidEnv = m_fMidEnv * k + am * (1.0f - k);
  k = as >= m_fSideEnv ? c.DetAttack : c.DetRelease;
  m_fSideEnv = m_fSideEnv * k + as * (1.0f - k);
  const float ratio = (c.DetFloor + m_fSideEnv) / (c.DetFloor + std::max(m_fMidEnv, m_fSideEnv));
  const float r = ratio * ratio;
  k = r >= m_fW ? c.RatioRise : c.RatioFall;
  m_fW = m_fW * k + r * (1.0f - k);
  return m_fW;
}

void CQuor3DSt::CentreExtract(float& oL, float& oR, float w, const Quor3DCoefs& c) {
  // Mid weighted by w stays in the sides, and (1 - w) of the mid becomes a centre added to both
  // channels. With w 1 only the sides gain acts.
  if (c.m_nCentreOn == 0) return;
  const float m = (oL + oR) * 0.5f;
  const float s = (oL - oR) * 0.5f;
  const float centre = (m - w * m) * c.m_fCentreGain;
  oL = (w * m + s) * c.m_fSidesGain + centre;
  oR = (w * m - s) * c.m_fSidesGain + centre;
}

void CQuor3DSt::processCenter(float* bands, float* out) {
  const Quor3DCoefs* c = CurrentCoefs<Quor3DCoefs>();
  if (c == nullptr) {
    processByPass(bands, out);
    return;
  }
  // Mid and side come from the middle bands only, left 2 and right 6.
  const auto mid = static_cast<float>((static_cast<double>(bands[2]) + static_cast<double>(bands[6])) / 2.0);
  const auto side = static_cast<float>((static_cast<double>(bands[2]) - static_cast<double>(bands[6])) / 2.0);
  const float w = CentreDetector(mid, side, *c);
  const float shaped = m_RightSection.process(m_LeftSection.process(side));

  // Canceller on mid and side: a - g A[r] for the mid, b + g B[r] for the side.
  const int i = (m_nWriteIndex + 1) & m_nLineMask;
  m_nWriteIndex = i;
  const float a = m_fLineA[i] * c->m_fCancelG2 + mid;
  // The side input is boosted by 1 + 2 x the centre-side boost before it enters the recursion.
  const float b = m_fLineB[i] * c->m_fCancelG2 + shaped * (1.0f + 2.0f * c->m_fCentreSideBoost);
  const int p = (i + c->m_nCombDelay) & m_nLineMask;
  m_fLineA[p] = a;
  m_fLineB[p] = b;
  const int r = (p - c->m_nCrossDelay + m_nLineSize) & m_nLineMask;
  m_nWritePos = p;
  m_nReadPos = r;
  // w blends the dry mid with the cancelled mid. Since m_fCancelG holds -g, the side term adds g
  // times its delayed value.
  const float midOut = mid * (1.0f - w) + (a + c->m_fCancelG * m_fLineA[r]) * w;
  const float sideOut = b - c->m_fCancelG * m_fLineB[r];

  float oL = 0.0f;
  float oR = 0.0f;
  // Bands 0 and 4 are never read here. When bypassed, the middle bands are summed back
  // unprocessed.
  if (CurrentBypass() == 0) {
    oL = bands[1] + bands[3] + midOut + sideOut;
    oR = bands[5] + bands[7] + midOut - sideOut;
  } else {
    oL = bands[1] + bands[2] + bands[3];
    oR = bands[5] + bands[6] + bands[7];
  }
  CentreExtract(oL, oR, w, *c);
  // Adds to, rather than overwrites, what out already holds.
  out[0] += oL;
  out[1] += oR;
}

void CQuor3DSt::process(float* bands, float* out) {
  const Quor3DCoefs* c = CurrentCoefs<Quor3DCoefs>();
  if (c == nullptr) {
    processByPass(bands, out);
    return;
  }
  const float mL = bands[1] + bands[3];
  const float mR = bands[5] + bands[7];
  // The difference of the outer bands, scaled by the side gain, is added to the left output and
  // subtracted from the right.
  const float side = (mL - mR) * c->m_fSideGain;

  // Left and right in the two rings: L' = L - g z^-D' R', R' = R - g z^-D' L'.
  const int i = (m_nWriteIndex + 1) & m_nLineMask;
  m_nWriteIndex = i;
  const float a = m_fLineA[i] * c->m_fCancelG2 + bands[2];
  const float b = m_fLineB[i] * c->m_fCancelG2 + bands[6];
  const int p = (i + c->m_nCombDelay) & m_nLineMask;
  m_fLineA[p] = a;
  m_fLineB[p] = b;
  const int r = (p - c->m_nCrossDelay + m_nLineSize) & m_nLineMask;
  m_nWritePos = p;
  m_nReadPos = r;
  // Each channel's cross term reads the other channel's line, crossDelay frames old.
  out[0] += c->m_fOutGain * m_LeftSection.process(a + c->m_fCancelG * m_fLineB[r] + side + mL);
  out[1] += c->m_fOutGain * m_RightSection.process(b + c->m_fCancelG * m_fLineA[r] - side + mR);
}

void CQuor3DSt::processER(float* /*bands*/, float* /*out*/) {}

void CQuor3DSt::processByPass(float* bands, float* out) {
  const Quor3DCoefs* c = CurrentCoefs<Quor3DCoefs>();
  // With the two-band split, bands 2 and 3 carry nothing, so only band 1 and band 5 are added.
  // Without a current block, all three bands are summed.
  if (c != nullptr && c->m_bTwoBandSplit != 0) {
    out[0] += bands[1];
    out[1] += bands[5];
    return;
  }
  out[0] += bands[1] + bands[2] + bands[3];
  out[1] += bands[5] + bands[6] + bands[7];
}
