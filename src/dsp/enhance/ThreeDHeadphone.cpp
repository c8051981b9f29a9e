// Headphones mode of the 3D widening: a 90-degree phase-difference all-pass pair
// with a delayed, attenuated cross-feed (kernel 4), and the extended model with
// early reflections at a third of the rate (designed here, not in the kernel table).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "FiltersSt.h"
#include "ThreeD.h"

namespace {

// Branch coefficients of the 90-degree network: the left branch uses k0, k2, k4,
// k6, the right k1, k3, k5, k7; the two differ in phase by about 90 degrees over
// the audio band.
constexpr double k90DegFilter[8] = {-0.089648565486059, -0.998710694112704, -0.970383937764723,
                                    -0.640938050850742, -0.841509542239872, -0.930848703471513,
                                    -0.995089510297002, -0.987567696047242};

// Second-order Butterworth low-pass at a quarter of the sample rate.
constexpr FiltersStDoubleBiQuadCoefs kHalfBandLowpass{0.29289321881345254, 0.5857864376269051,
                                                      0.29289321881345254, 0.0, 0.17157287525381};

// Masking by AND wraps positions correctly only while kXTalkRingFloats is a power of two. Each
// frame takes two floats (left, right).
constexpr int kXTalkMask = CQuor3DSt::kXTalkRingFloats - 1;

// Direct form I in single precision.
inline float BiquadF(float x, const cfHeadPhonesBiquadCfs& c, sfHeadPhonesBiquadSts& s) {
  // The shifts below must follow the sum, because the sum reads the previous x1, x2, y1 and y2.
  const float y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

// Multiplies two first-order all-passes (k + z^-1)/(1 + k z^-1) with k = a and k = b. This gives
// numerator ab + (a+b)z^-1 + z^-2 and the reversed denominator. For example, k0 and k2 give b0 =
// a2 ≈ 0.087 and b1 = a1 ≈ -1.060.
void AllpassSection(double a, double b, double rate, cfHeadPhonesBiquadCfs* out) {
  // At 96 kHz the power is 0.5, so -0.970384 becomes -0.98508. Rates up to 48 kHz use the table
  // unchanged.
  if (rate > 48000.0) {
    // Keep the pole radius per unit time at the higher rate.
    const double power = 48000.0 / rate;
    a = std::copysign(std::pow(std::fabs(a), power), a);
    b = std::copysign(std::pow(std::fabs(b), power), b);
  }
  // The numerator is the denominator reversed, which is what keeps the section all-pass.
  out->b2 = 1.0f;
  out->b0 = static_cast<float>(a * b);
  out->b1 = static_cast<float>(a + b);
  out->a2 = static_cast<float>(a * b);
  out->a1 = static_cast<float>(a + b);
}

}  // namespace

// ---- design routines ---------------------------------------------------------------------

double CQuor3DSt::O1_Allp_90deg(double w) { return CFiltersSt::O1_Allp_90deg(w); }

double CQuor3DSt::Translate_Frequency(double f, int fs) {
  return CFiltersSt::Translate_Frequency(f, fs, CFiltersSt::kTwoPi9);
}

FiltersStDoubleBiQuadCoefs CQuor3DSt::BiquadBilinear(const FiltersStDoubleBiQuadCoefs& proto, double f, int fs) {
  return CFiltersSt::AllpassSubstitute(proto, O1_Allp_90deg(Translate_Frequency(f, fs)));
}

// The sample rate is truncated to int before design, and the double coefficients are narrowed to
// float.
void CQuor3DSt::DesignLowpass(double fc, cfHeadPhonesBiquadCfs* out) const {
  const FiltersStDoubleBiQuadCoefs s = BiquadBilinear(kHalfBandLowpass, fc, static_cast<int>(m_fSampleRate));
  out->b2 = static_cast<float>(s.b2);
  out->b0 = static_cast<float>(s.b0);
  out->b1 = static_cast<float>(s.b1);
  out->a2 = static_cast<float>(s.a2);
  out->a1 = static_cast<float>(s.a1);
}

// ---- coefficient setters -----------------------------------------------------------------------

int CQuor3DSt::InitHeadPhonesCoefs() {
  // Every setter writes only if Prep() returns a block and returns 1 regardless. Makeup, width and
  // reflection gain read m_fEffectPercent, so that value must be set before this runs.
  SetGlobalCoefs();
  SetDetectorTCs();
  SetDetectorThresholds();
  SetHeadPhonesMakeup();
  SetHeadPhonesLookAhead();
  SetHeadPhonesXTalk();
  SetHeadPhonesLP();
  SetHeadPhonesAllpasses();
  SetHeadPhonesWidth();
  SetReflectionsGain();
  SetDecimationRatio();
  SetReflectionsLPCoefs(0);
  SetReflectionsLPCoefs(1);
  SetReflectionsLookBack();
  m_bHpDecimation = 1;
  SetReflectionsStates();
  return 1;
}

int CQuor3DSt::InitHeadPhonesStates() {
  m_fMidEnv = 0.0f;
  m_fSideEnv = 0.0f;
  m_fW = 0.0f;
  std::memset(m_ApSt, 0, sizeof(m_ApSt));
  std::memset(m_Lp3006St, 0, sizeof(m_Lp3006St));
  std::memset(m_ReflLpSt, 0, sizeof(m_ReflLpSt));
  std::memset(m_XTalkRing, 0, sizeof(m_XTalkRing));
  std::memset(m_ReflRing, 0, sizeof(m_ReflRing));
  m_nXTalkPos = 0;
  // With the ratio at 3, a counter of 2 wraps to 0 on the first frame, so the very first frame is
  // written into the reflections ring.
  m_nDecimCounter = 2;
  m_nReflPos = 0;
  m_nReflMask = kReflRingFloats - 1;
  return 1;
}

int CQuor3DSt::SetGlobalCoefs() {
  if (Quor3DCoefs* p = Prep()) p->XTalkMask = kXTalkMask;
  return 1;
}

int CQuor3DSt::SetDetectorTCs() {
  if (Quor3DCoefs* p = Prep()) {
    // The coefficient is exp(-1 / (fs·ms/1000)). At 48 kHz, 0.6 ms gives about 0.9659 and 10 ms
    // about 0.9979. 0 ms gives 0, so the state follows its input at once.
    p->DetAttack = msToProcCoef(0.6f);
    p->DetRelease = msToProcCoef(10.0f);
    p->RatioFall = msToProcCoef(0.0f);
    p->RatioRise = msToProcCoef(200.0f);
  }
  return 1;
}

int CQuor3DSt::SetDetectorThresholds() {
  if (Quor3DCoefs* p = Prep()) {
    const double r = 1.0 / std::sqrt(10.0);
    // DetFloor = 10^-1.5 / 2 ≈ 0.0158 and DetThreshold2 ≈ 0.794.
    p->DetFloor = static_cast<float>(r * r * r / 2.0);
    p->DetThreshold2 = static_cast<float>(std::pow(10.0, -0.1));
    p->DetThreshold3 = 2.0f;
  }
  return 1;
}

int CQuor3DSt::SetHeadPhonesMakeup() {
  if (Quor3DCoefs* p = Prep()) {
    // At 100 % the result is MakeupA = 2.56 and MakeupB ≈ 0.707. At 25 % (root 0.5) it is 1.28 and
    // ≈ 0.854.
    const float root = std::sqrt(m_fEffectPercent / 100.0f);
    p->MakeupA = root * 2.56f;
    p->MakeupB = 1.0f - root * 0.293f;
  }
  return 1;
}

int CQuor3DSt::SetHeadPhonesLookAhead() {
  // This evaluates to 1 frame at any rate of 1 kHz or more, and to 0 below that.
  if (Quor3DCoefs* p = Prep()) p->LookAhead = std::min(1, static_cast<int>(m_fSampleRate * 0.001f));
  return 1;
}

int CQuor3DSt::SetHeadPhonesWidth() {
  // 100 % gives a width of 0.08.
  if (Quor3DCoefs* p = Prep()) p->Width = m_fEffectPercent * 0.0008f;
  return 1;
}

int CQuor3DSt::SetHeadPhonesXTalk() {
  Quor3DCoefs* p = Prep();
  if (p == nullptr) return 1;
  // The gain and delay come from outside: anything that is not a finite gain or a
  // delay inside the ring switches the cross-feed off or clamps the delay.
  double gain = 0.0;
  // For example, -6 dB gives about 0.501. The negated comparison also zeroes a NaN gain or one
  // beyond the float range.
  if (m_fXTalkGainDb > -80.0f && std::isfinite(m_fXTalkGainDb)) {
    gain = std::pow(10.0, static_cast<double>(m_fXTalkGainDb) / 20.0);
    if (!(gain <= static_cast<double>(std::numeric_limits<float>::max()))) gain = 0.0;
  }
  p->XTalkGain = static_cast<float>(gain);
  // At 48 kHz, 0.25 ms is 12 frames. Fractions truncate, and zero, negative or NaN delays give 0
  // because NaN fails both tests.
  const double samples = static_cast<double>(m_fSampleRate) * 0.001 * static_cast<double>(m_fXTalkDelayMs);
  int delay = 0;
  if (samples >= static_cast<double>(kMaxXTalkDelay)) {
    delay = kMaxXTalkDelay;
  } else if (samples > 0.0) {
    delay = static_cast<int>(samples);
  }
  p->XTalkDelay = delay;
  return 1;
}

int CQuor3DSt::SetHeadPhonesLP() {
  if (Quor3DCoefs* p = Prep()) DesignLowpass(3006.0, &p->Lp3006);
  return 1;
}

int CQuor3DSt::SetHeadPhonesAllpasses() {
  Quor3DCoefs* p = Prep();
  if (p == nullptr) return 1;
  const double rate = static_cast<double>(m_fSampleRate);
  // Each branch cascades two biquads, i.e. four first-order sections.
  AllpassSection(k90DegFilter[0], k90DegFilter[2], rate, &p->ApLeft1);
  AllpassSection(k90DegFilter[4], k90DegFilter[6], rate, &p->ApLeft2);
  AllpassSection(k90DegFilter[1], k90DegFilter[3], rate, &p->ApRight1);
  AllpassSection(k90DegFilter[5], k90DegFilter[7], rate, &p->ApRight2);
  return 1;
}

int CQuor3DSt::SetReflectionsLPCoefs(int set) {
  // Set 0 selects ReflLp0; any other value selects ReflLp1.
  if (Quor3DCoefs* p = Prep()) DesignLowpass(6100.0, set == 0 ? &p->ReflLp0 : &p->ReflLp1);
  return 1;
}

int CQuor3DSt::SetReflectionsLookBack() {
  if (Quor3DCoefs* p = Prep()) {
    // The ring advances once every three frames, so 48 kHz gives 576 ring frames (36 ms) on the
    // left and 608 ring frames (38 ms) on the right.
    const double ms = static_cast<double>(m_fSampleRate) * 0.001;
    p->ReflDelayL = static_cast<int>(ms * 36.0 / 3.0);
    p->ReflDelayR = static_cast<int>(ms * 38.0 / 3.0);
  }
  return 1;
}

int CQuor3DSt::SetDecimationRatio() {
  if (Quor3DCoefs* p = Prep()) p->DecimationRatio = 3;
  return 1;
}

int CQuor3DSt::SetReflectionsGain() {
  if (Quor3DCoefs* p = Prep()) {
    const float e = m_fEffectPercent / 100.0f;
    // 100 % gives 0.30 and 50 % gives 0.155. Exactly 0 % gives 0, while any nonzero effect adds at
    // least 0.01.
    p->ReflGain = e != 0.0f ? 0.29f * e + 0.01f : 0.0f;
  }
  return 1;
}

int CQuor3DSt::SetReflectionsStates() {
  m_nDecimCounter = 2;
  m_nReflPos = 0;
  m_nReflMask = kReflRingFloats - 1;
  return 1;
}

int CQuor3DSt::UpdateHeadPhonesParamsDue2Effect() {
  WriteEffectWords(Prep());
  return 1;
}

int CQuor3DSt::SetHeadPhonesDecimationEnable(bool on, int counter) {
  m_bHpDecimation = on ? 1 : 0;
  SetDecimationRatio();
  m_nDecimCounter = counter - 1;
  SetReflectionsLookBack();
  SetReflectionsStates();
  return 1;
}

// processHeadPhones increments before use, so a value of k means the next frame runs at k+1,
// wrapping to 0 at the ratio.
int CQuor3DSt::SetHeadPhonesDecimationModuluCounter(int counter) {
  m_nDecimCounter = counter;
  return 1;
}

// The sum is computed in double, but the history is stored as float, so it is rounded on every
// step.
double CQuor3DSt::HeadPhonesBiquad(double x, const cfHeadPhonesBiquadCfs* c, sfHeadPhonesBiquadSts* s) {
  const double y = static_cast<double>(c->b0) * x + static_cast<double>(c->b1) * static_cast<double>(s->x1) +
                   static_cast<double>(c->b2) * static_cast<double>(s->x2) -
                   static_cast<double>(c->a1) * static_cast<double>(s->y1) -
                   static_cast<double>(c->a2) * static_cast<double>(s->y2);
  s->x2 = s->x1;
  s->x1 = static_cast<float>(x);
  s->y2 = s->y1;
  s->y1 = static_cast<float>(y);
  return y;
}

void CQuor3DSt::AtkRelSmooth(double x, float attack, float release, float* state) {
  // The release coefficient applies when the input is at or above the state, and attack applies
  // otherwise. A coefficient of 0 makes the state jump to x.
  const double c = static_cast<double>(static_cast<double>(*state) <= x ? release : attack);
  *state = static_cast<float>(x * (1.0 - c) + static_cast<double>(*state) * c);
}

float CQuor3DSt::msToProcCoef(float ms) const {
  if (ms == 0.0f) return 0.0f;
  return static_cast<float>(
      std::exp(-1.0 / (static_cast<double>(m_fSampleRate) * static_cast<double>(ms) * 0.001)));
}

// ---- kernels ---------------------------------------------------------------------------------------

void CQuor3DSt::processHeadPhones4(float* bands, float* out) {
  const Quor3DCoefs* c = CurrentCoefs<Quor3DCoefs>();
  if (c == nullptr) {
    processByPass(bands, out);
    return;
  }
  // bands[0] and bands[4] are never read. Left comes from 1–3 and right from 5–7.
  float xL = bands[1];
  float xR = bands[5];
  if (c->m_bTwoBandSplit == 0) {
    xL += bands[2] + bands[3];
    xR += bands[6] + bands[7];
  }
  const float yL = BiquadF(BiquadF(xL, c->ApLeft1, m_ApSt[0]), c->ApLeft2, m_ApSt[1]);
  const float yR = BiquadF(BiquadF(xR, c->ApRight1, m_ApSt[2]), c->ApRight2, m_ApSt[3]);

  // The position steps backwards, so pos + 2·d is the frame written d frames ago. For example, pos
  // 10 with d 3 reads 16. Even positions keep pos + 1 inside the ring.
  m_nXTalkPos = (m_nXTalkPos - 2) & kXTalkMask;
  m_XTalkRing[m_nXTalkPos] = yL;
  m_XTalkRing[m_nXTalkPos + 1] = yR;
  const int tap = (m_nXTalkPos + 2 * c->XTalkDelay) & kXTalkMask;

  float oL = xL;
  float oR = xR;
  // The all-passes and the ring advance even while bypassed, so their history is current when the
  // effect resumes.
  if (CurrentBypass() == 0) {
    // Each ear also hears the other ear's signal, later and weaker.
    oL = yL + c->XTalkGain * m_XTalkRing[tap + 1];
    oR = yR + c->XTalkGain * m_XTalkRing[tap];
  }
  const float w = CentreDetector((xL + xR) * 0.5f, (xL - xR) * 0.5f, *c);
  CentreExtract(oL, oR, w, *c);
  // Both kernels add into out, so out must be cleared or hold what is to be summed.
  out[0] += oL;
  out[1] += oR;
}

void CQuor3DSt::processHeadPhones(float* bands, float* out) {
  const Quor3DCoefs* c = CurrentCoefs<Quor3DCoefs>();
  if (c == nullptr) {
    processByPass(bands, out);
    return;
  }
  const int mask = m_nReflMask;
  float xL = bands[1];
  float xR = bands[5];
  if (c->m_bTwoBandSplit == 0) {
    xL += bands[2] + bands[3];
    xR += bands[6] + bands[7];
  }
  // With a ratio of 3 the counter cycles 0, 1, 2, and only frames with n == 0 store into the ring.
  int n = m_nDecimCounter + 1;
  if (n >= c->DecimationRatio) n = 0;
  m_nDecimCounter = n;

  // Anti-alias before the reflections ring, which is written on every third frame.
  const double lL = HeadPhonesBiquad(HeadPhonesBiquad(0.5 * static_cast<double>(xL), &c->ReflLp0, &m_ReflLpSt[0]),
                                     &c->ReflLp0, &m_ReflLpSt[1]);
  const double lR = HeadPhonesBiquad(HeadPhonesBiquad(0.5 * static_cast<double>(xR), &c->ReflLp0, &m_ReflLpSt[2]),
                                     &c->ReflLp0, &m_ReflLpSt[3]);
  // The anti-alias filters run on every frame, so they work at the full rate even though only one
  // frame in three is stored.
  if (n == 0) {
    m_nReflPos = (m_nReflPos - 2) & mask;
    m_ReflRing[m_nReflPos] = static_cast<float>(lL);
    m_ReflRing[m_nReflPos + 1] = static_cast<float>(lR);
  }
  // n/3 interpolates towards the newer ring frame. At n = 1, rL = 2/3·ring[D] + 1/3·ring[D-1],
  // which fills the two frames between writes.
  const double f = static_cast<double>(static_cast<float>(n) * 0.33333334f);
  const int p = m_nReflPos;
  const double rL = static_cast<double>(m_ReflRing[(p + 2 * c->ReflDelayL) & mask]) * (1.0 - f) +
                    static_cast<double>(m_ReflRing[(p + 2 * c->ReflDelayL - 2) & mask]) * f;
  // The +1 offsets select the right-channel slot of each stored frame.
  const double rR = static_cast<double>(m_ReflRing[(p + 2 * c->ReflDelayR + 1) & mask]) * (1.0 - f) +
                    static_cast<double>(m_ReflRing[(p + 2 * c->ReflDelayR - 1) & mask]) * f;
  // A second fourth-order low-pass smooths the steps of the interpolation, using its own states
  // 4–7.
  const double refL = HeadPhonesBiquad(HeadPhonesBiquad(rL, &c->ReflLp0, &m_ReflLpSt[4]), &c->ReflLp0, &m_ReflLpSt[5]);
  const double refR = HeadPhonesBiquad(HeadPhonesBiquad(rR, &c->ReflLp0, &m_ReflLpSt[6]), &c->ReflLp0, &m_ReflLpSt[7]);

  const double m = (static_cast<double>(xL) + static_cast<double>(xR)) * 0.5;
  const double s = (static_cast<double>(xL) - static_cast<double>(xR)) * 0.5;
  // At a width of 0.08 the side signal is raised by 16 %.
  const double boost = 2.0 * static_cast<double>(c->Width) * s;
  const double sw = s + boost;
  // At 100 %, pGain is about 1.81 and direct about 0.354. After the factor 2 below, the dry path
  // is scaled by MakeupB.
  const double pGain = static_cast<double>(c->MakeupA) * static_cast<double>(c->MakeupB);
  const double direct = static_cast<double>(c->MakeupB) * 0.5;
  const double cross = static_cast<double>(c->XTalkGain) * pGain * 0.5;
  const double centre = pGain * 0.10964782 * 0.5;

  const auto w = static_cast<double>(CentreDetector(static_cast<float>(m), static_cast<float>(s), *c));

  // This kernel reuses the cross-feed ring for (mid, widened side) pairs, not for all-pass
  // outputs.
  m_nXTalkPos = (m_nXTalkPos - 2) & kXTalkMask;
  m_XTalkRing[m_nXTalkPos] = static_cast<float>(m);
  m_XTalkRing[m_nXTalkPos + 1] = static_cast<float>(sw);
  // Masked: the look-ahead tap of the ring's last frame wraps to its start.
  const int tap = (m_nXTalkPos + 2 * c->LookAhead) & kXTalkMask;
  const double md = static_cast<double>(m_XTalkRing[tap]);
  const double sd = static_cast<double>(m_XTalkRing[tap + 1]);

  // Both signals go through the 3006 Hz low-pass. hR uses state 0 and hL uses state 1.
  const double hR = HeadPhonesBiquad(sd + w * md, &c->Lp3006, &m_Lp3006St[0]);
  const double hL = HeadPhonesBiquad(w * md - sd, &c->Lp3006, &m_Lp3006St[1]);
  const double mc = m - w * m;

  // The factor 2 cancels the halves in direct, cross and centre, and also the 0.5 applied before
  // the reflections filters.
  const double refl = 2.0 * static_cast<double>(c->ReflGain);
  auto oL = static_cast<float>(refl * refL + 2.0 * ((static_cast<double>(xL) + boost) * direct + hL * cross +
                                                    (mc - sw) * centre));
  auto oR = static_cast<float>(refl * refR + 2.0 * ((static_cast<double>(xR) - boost) * direct + hR * cross +
                                                    (sw + mc) * centre));
  CentreExtract(oL, oR, static_cast<float>(w), *c);
  out[0] += oL;
  out[1] += oR;
}
