#include "UpmixSurrSt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform.h"

using kelto::dsp::upmix::CDVec2;
using kelto::dsp::upmix::Crossover;
using kelto::dsp::upmix::kCrossoverCoefficients;

namespace {

// One entry of the tuning table: the value for mode 0, then for mode 1.
template <class T>
struct ModePair {
  T v[2];
};

// The two fixed tunings, entries in their order in the library's data.
struct ModeTable {
  ModePair<float> FC_SUB_LOW;
  ModePair<float> FC_PRSNC_HIGH;
  ModePair<float> FC_LOW_MID;
  ModePair<float> FC_MID_PRES;
  ModePair<float> REARDELAY;
  ModePair<float> WIDTH;
  ModePair<int32_t> THRESH;
  ModePair<float> ATK_MS;
  ModePair<int32_t> KNEE;
  ModePair<float> DYNAMIC_CENTER;
  ModePair<float> REL_MS;
  ModePair<float> ATK_GAIN;
  ModePair<float> REL_GAIN;
  ModePair<int32_t> REARMODE;
  ModePair<float> DISPERSION;
  ModePair<float> REAR_CUT;
  ModePair<float> MAKEUP_C;
  ModePair<int32_t> C_ONOFF;
  ModePair<float> MAKEUP_LR;
  ModePair<float> MAKEUP_REAR;
  ModePair<int32_t> LS_ONOFF;
  ModePair<int32_t> RS_ONOFF;
  ModePair<int32_t> PHASE_LS;
  ModePair<int32_t> PHASE_RS;
  ModePair<float> OUTPUT;
  ModePair<int32_t> L_ONOFF;
  ModePair<int32_t> R_ONOFF;
  ModePair<float> TX_VAL;
  ModePair<float> C_EFFECT_SF;
  ModePair<float> C_EFFECT_LF;
  ModePair<float> C_EFFECT_MF;
  ModePair<float> C_EFFECT_HF;
  ModePair<float> C_EFFECT_PF;
  ModePair<float> C_EFFECT_BALANCE;
};

constexpr ModeTable kModeTable = {
    {80.0f, 221.0f},     // FC_SUB_LOW
    {5783.0f, 12109.0f}, // FC_PRSNC_HIGH
    {300.0f, 421.0f},    // FC_LOW_MID
    {1318.0f, 4064.0f},  // FC_MID_PRES
    {25.2f, 27.5f},      // REARDELAY
    {1.2f, 1.6f},        // WIDTH
    {-34, -45},          // THRESH
    {0.6f, 0.6f},        // ATK_MS
    {0, 0},              // KNEE
    {1.0f, 1.0f},        // DYNAMIC_CENTER
    {10.0f, 10.0f},      // REL_MS
    {0.01f, 40.55f},     // ATK_GAIN
    {200.0f, 200.0f},    // REL_GAIN
    {1, 1},              // REARMODE
    {14.0f, 71.0f},      // DISPERSION
    {4650.0f, 14647.0f}, // REAR_CUT
    {5.4f, -1.9f},       // MAKEUP_C
    {1, 1},              // C_ONOFF
    {0.0f, -4.3f},       // MAKEUP_LR
    {8.6f, -0.8f},       // MAKEUP_REAR
    {1, 1},              // LS_ONOFF
    {1, 1},              // RS_ONOFF
    {0, 0},              // PHASE_LS
    {0, 0},              // PHASE_RS
    {0.0f, -0.6f},       // OUTPUT
    {1, 1},              // L_ONOFF
    {1, 1},              // R_ONOFF
    {100.0f, 100.0f},    // TX_VAL
    {50.6f, 26.0f},      // C_EFFECT_SF
    {75.3f, 63.0f},      // C_EFFECT_LF
    {100.0f, 95.0f},     // C_EFFECT_MF
    {97.9f, 11.9f},      // C_EFFECT_HF
    {98.95f, 55.95f},    // C_EFFECT_PF
    {90.0f, 85.0f},      // C_EFFECT_BALANCE
};

constexpr int kRingMask = CQuorSurrSt::kRingFloats - 1;
constexpr int kDispersionMask = CQuorSurrSt::kDispersionFloats - 1;
constexpr double kTwoPi = 6.283185307;
constexpr double kMaxRelativeFreq = 0.49999999;
// Crossing factor between the two dispersion lines.
constexpr double kDispersionCross = 0.1745279389176137;
// Keeps the dispersion recursion out of the denormal range.
constexpr double kAntiDenormal = 1e-30;

// Coefficient of a one-pole smoother whose time constant is `ms` (0 when ms is 0).
double OnePole(double ms, double fs) { return ms == 0.0 ? 0.0 : std::pow(0.367879441, 1.0 / (ms * fs * 0.001)); }

// A rate that is not a finite positive number would make every length and
// coefficient meaningless (and the length conversions undefined); rates above
// a few MHz would let the look-ahead stages overrun the ring.
float SaneRate(float fs) {
  constexpr float kFallback = 48000.0f;
  constexpr float kMaxRate = 4000000.0f;
  if (!std::isfinite(fs) || fs < 1.0f) {
    DSP_DoTrace(__FILE__, __LINE__, 0, nullptr, "QuorSurround: unusable sampling rate %g, using %g",
                   static_cast<double>(fs), static_cast<double>(kFallback));
    return kFallback;
  }
  return std::min(fs, kMaxRate);
}

// Coefficient of the first-order all-pass substitution that moves a quarter-rate
// design to fc.
double QuarterRateShift(double fc, double fsi) {
  const double w = kTwoPi * std::min(fc / fsi, kMaxRelativeFreq);
  const double s = std::sin(w);
  const double c = std::cos(w);
  if (c == 0.0) return 0.0;
  double k = (s - 1.0) / c;
  if (std::fabs(k) > 1.0) k = (-1.0 - s) / c;
  return k;
}

}  // namespace

CQuorSurrSt::CQuorSurrSt() : m_Kernels{&CQuorSurrSt::process, &CQuorSurrSt::processByPass} {
  SetPrepareMode(0);
  m_iUpmixMode = 1;
  m_fEffect = 100.0f;
}

CQuorSurrSt::~CQuorSurrSt() = default;

// ---- initialisation and design --------------------------------------------------

void CQuorSurrSt::ClearState() {
  std::memset(m_fSavedInput, 0, sizeof(m_fSavedInput));
  for (CDVec2& s : m_XoState) s = CDVec2();
  for (BandFollower& f : m_Followers) f = BandFollower{};
  m_iRingWrite = 0;
  std::memset(m_fRing, 0, sizeof(m_fRing));
  std::memset(m_fDispersion, 0, sizeof(m_fDispersion));
  std::memset(m_fHpState, 0, sizeof(m_fHpState));
  m_fTxEnvelope = 0.0f;
  m_fTxRatio = 0.0f;
  std::memset(m_fRearLpState, 0, sizeof(m_fRearLpState));
  m_fDispersionIndex = 0.0f;
}

void CQuorSurrSt::SetQuadMode(int numOutputChannels) {
  // The kernel writes a 4-, 6- or 8-channel layout. A count between them gets the
  // largest layout that fits its frame; a count below 4 has no room for any
  // upmix and passes its frame unchanged. Nothing is ever written or saved
  // beyond the frame or beyond eight slots.
  const int n = std::clamp(numOutputChannels, 0, kMaxChannels);
  m_iLayout = n >= 8 ? 8 : n >= 6 ? 6 : n >= 4 ? 4 : 0;
  if (m_iLayout != numOutputChannels) {
    DSP_DoTrace(__FILE__, __LINE__, 0, nullptr, "QuorSurround: %d output channels, upmixing to %d",
                   numOutputChannels, m_iLayout);
  }
  // No centre is extracted when there is no centre slot.
  m_fBalance = m_iLayout == 4 ? 0.0f : kModeTable.C_EFFECT_BALANCE.v[m_iUpmixMode];
}

void CQuorSurrSt::Init(float fs, int numOutputChannels, mInitType type) {
  fs = SaneRate(fs);
  InitBaseClass(static_cast<int>(sizeof(Coefs)), fs, type);
  m_fSampleRateHz = fs;
  if (Coefs* c = Prep()) c->passThroughGain = 1.0;
  ClearState();
  SetQuadMode(numOutputChannels);
  ConfigureQuorSurrSt();
  m_iNumOutputChannels = std::clamp(numOutputChannels, 0, kMaxChannels);
}

void CQuorSurrSt::SetUpmixModeSurrSt(int mode) {
  // The table has two columns; any other index would read past it.
  if (mode == 0 || mode == 1) {
    m_iUpmixMode = mode;
  } else {
    DSP_DoTrace(__FILE__, __LINE__, 0, nullptr, "QuorSurround: upmix mode %d ignored", mode);
  }
  ConfigureQuorSurrSt();
}

void CQuorSurrSt::SetUpmixEffectSurrSt(int effect) {
  // Beyond 0..100 the gains and extraction depths grow without bound.
  m_fEffect = static_cast<float>(std::clamp(effect, 0, 100));
  ConfigureQuorSurrSt();
}

void CQuorSurrSt::LoadModeTable() {
  const int m = m_iUpmixMode;
  const ModeTable& t = kModeTable;
  FC_SUB_LOW = t.FC_SUB_LOW.v[m];
  FC_PRSNC_HIGH = t.FC_PRSNC_HIGH.v[m];
  FC_LOW_MID = t.FC_LOW_MID.v[m];
  FC_MID_PRES = t.FC_MID_PRES.v[m];
  REARDELAY = t.REARDELAY.v[m];
  WIDTH = t.WIDTH.v[m];
  THRESH = t.THRESH.v[m];
  ATK_MS = t.ATK_MS.v[m];
  KNEE = t.KNEE.v[m];
  DYNAMIC_CENTER = static_cast<int32_t>(t.DYNAMIC_CENTER.v[m]);
  REL_MS = t.REL_MS.v[m];
  ATK_GAIN = t.ATK_GAIN.v[m];
  REL_GAIN = t.REL_GAIN.v[m];
  REARMODE = t.REARMODE.v[m];
  DISPERSION = t.DISPERSION.v[m];
  REAR_CUT = t.REAR_CUT.v[m];
  MAKEUP_C = t.MAKEUP_C.v[m];
  C_ONOFF = static_cast<float>(t.C_ONOFF.v[m]);
  MAKEUP_LR = t.MAKEUP_LR.v[m];
  MAKEUP_REAR = t.MAKEUP_REAR.v[m];
  LS_ONOFF = static_cast<float>(t.LS_ONOFF.v[m]);
  RS_ONOFF = static_cast<float>(t.RS_ONOFF.v[m]);
  PHASE_LS = static_cast<float>(t.PHASE_LS.v[m]);
  PHASE_RS = static_cast<float>(t.PHASE_RS.v[m]);
  OUTPUT = t.OUTPUT.v[m];
  L_ONOFF = static_cast<float>(t.L_ONOFF.v[m]);
  R_ONOFF = static_cast<float>(t.R_ONOFF.v[m]);
  TX_VAL = t.TX_VAL.v[m];
  C_EFFECT_SF = t.C_EFFECT_SF.v[m];
  C_EFFECT_LF = t.C_EFFECT_LF.v[m];
  C_EFFECT_MF = t.C_EFFECT_MF.v[m];
  C_EFFECT_HF = t.C_EFFECT_HF.v[m];
  C_EFFECT_PF = t.C_EFFECT_PF.v[m];
}

void CQuorSurrSt::ConfigureQuorSurrSt() {
  LoadModeTable();
  if (Prep() == nullptr) return;  // allocation failure, reported by the base class
  SetXOver5();
  SetThresholds();
  SetTCs();
  SetMSMode();
  SetHP();
  SetTX();
  SetWidth();
  SetDispersion();
  SetRearFilter();
  SetLookaheads();
  SetMakeup();
}

void CQuorSurrSt::SetXOver5() {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorSurround XOver: FcSubLow_Parm=%g", static_cast<double>(FC_SUB_LOW));
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorSurround XOver: FcLowMid_Parm=%g", static_cast<double>(FC_LOW_MID));
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorSurround XOver: FcMidPres_Parm=%g",
                 static_cast<double>(FC_MID_PRES));
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorSurround XOver: FcPrsncHigh_Parm=%g",
                 static_cast<double>(FC_PRSNC_HIGH));

  struct Corner {
    float lp[5];
    float ap[5];
  };
  // w follows from q (w = sqrt((d + sqrt(d^2 + 4)) / 2), d = 1/q^2 - 2): it puts the
  // -3 dB point of each low-pass, where the squared pair and its complement
  // cross at -6 dB, on 0.9375 of the corner.
  const double fsi = static_cast<double>(static_cast<int>(m_fSampleRateHz));
  auto design = [fsi](double f, double w, double q) {
    const double r = std::min(f * 0.9375 / fsi, kMaxRelativeFreq);
    const double K = 2.0 * std::tan(r * kTwoPi * 0.5) * w;
    const double u = 4.0 / (K * K) + 1.0;
    const double v = 2.0 / (K * q);
    const double n = 1.0 / (u + v);
    const double a2 = (u - v) * n;
    const double a1 = (2.0 - 8.0 / (K * K)) * n;
    Corner c{};
    const double lp[5] = {n, 2.0 * n, n, a2, a1};
    const double ap[5] = {1.0, a1, a2, a2, a1};
    for (int i = 0; i < 5; ++i) {
      c.lp[i] = static_cast<float>(lp[i]);
      c.ap[i] = static_cast<float>(ap[i]);
    }
    return c;
  };
  const Corner A = design(FC_SUB_LOW, 1.1837015607094936, 0.61);
  const Corner B = design(FC_LOW_MID, 1.3003701641522283, 0.568);
  const Corner C = design(FC_MID_PRES, 1.3097730138177122, 0.565);
  const Corner D = design(FC_PRSNC_HIGH, 1.1482423084261326, 0.625);
  const float* const order[kelto::dsp::upmix::kCrossoverSections] = {B.lp, B.lp, C.ap, D.ap, A.lp, A.lp, A.ap, B.ap,
                                                                     A.ap, C.lp, C.lp, D.ap, C.ap, D.lp, D.lp, D.ap};
  Coefs* c = Prep();
  for (int s = 0; s < kelto::dsp::upmix::kCrossoverSections; ++s) std::memcpy(c->xover[s], order[s], sizeof(c->xover[s]));
}

void CQuorSurrSt::SetThresholds() {
  Coefs* c = Prep();
  const double T = 0.5 * std::pow(10.0, THRESH * 0.05);
  const double e = static_cast<double>(m_fEffect) * 0.01 * static_cast<double>(m_fBalance) * 0.01 * 0.01;
  const double h = std::pow(10.0, KNEE * 0.05);
  const float strength[5] = {C_EFFECT_SF, C_EFFECT_LF, C_EFFECT_MF, C_EFFECT_PF, C_EFFECT_HF};
  for (int b = 0; b < 5; ++b) {
    const double ce = static_cast<double>(strength[b]) * e;
    const double a = h * ce * ce;
    c->band[b][0] = static_cast<float>(T);
    c->band[b][1] = (DYNAMIC_CENTER >= 1 && b != 0) ? static_cast<float>(a) : 0.0f;
    c->band[b][2] = static_cast<float>(1.0 - a);
  }
}

void CQuorSurrSt::SetTCs() {
  // Shorter than this the centre gain may as well fall at once.
  if (ATK_GAIN < 0.015f) ATK_GAIN = 0.0f;
  Coefs* c = Prep();
  const double fs = m_fSampleRateHz;
  c->envAtk = static_cast<float>(OnePole(ATK_MS, fs));
  c->envRel = static_cast<float>(OnePole(REL_MS, fs));
  c->gainFall = static_cast<float>(OnePole(ATK_GAIN, fs));
  c->gainRise = static_cast<float>(OnePole(REL_GAIN, fs));
}

void CQuorSurrSt::SetMSMode() { Prep()->rearSource = REARMODE; }

void CQuorSurrSt::SetHP() {
  // Second-order Butterworth high-pass at a quarter of the rate, moved to 500 Hz.
  const double fsi = static_cast<double>(static_cast<int>(m_fSampleRateHz));
  const double k = QuarterRateShift(500.0, fsi);
  constexpr double pb0 = 0.292893218813453, pb1 = -0.585786437626906, pb2 = 0.292893218813453;
  constexpr double pa1 = 0.0, pa2 = 0.17157287525381;
  const double k2 = k * k;
  const double N = 1.0 / (1.0 + pa1 * k + pa2 * k2);
  cBiquadCfs& hp = Prep()->hp;
  hp.b0 = static_cast<float>((pb0 + pb1 * k + pb2 * k2) * N);
  hp.b1 = static_cast<float>((2.0 * (pb0 + pb2) * k + pb1 * (1.0 + k2)) * N);
  hp.b2 = static_cast<float>((pb2 + pb1 * k + pb0 * k2) * N);
  hp.a1 = static_cast<float>((2.0 * k + 2.0 * pa2 * k + pa1 * (1.0 + k2)) * N);
  hp.a2 = static_cast<float>((k2 + pa1 * k + pa2) * N);
}

void CQuorSurrSt::SetTX() {
  const double fs = m_fSampleRateHz;
  const double d = std::pow(10.0, -static_cast<double>(TX_VAL) * 0.5 * 0.05);
  cTXCfs& tx = Prep()->tx;
  tx.envRise = static_cast<float>(OnePole(500.0, fs));
  tx.envFall = static_cast<float>(OnePole(50.0, fs));
  tx.ratioFall = static_cast<float>(OnePole(1.0, fs));
  tx.ratioRise = static_cast<float>(OnePole(100.0, fs));
  tx.depth = static_cast<float>(1.0 - d);
  tx.floor = static_cast<float>(d);
}

void CQuorSurrSt::SetWidth() {
  Prep()->width = static_cast<float>((static_cast<double>(WIDTH) - 1.0) * 0.5 * static_cast<double>(m_fEffect) * 0.01);
}

void CQuorSurrSt::SetDispersion() {
  const float fs = m_fSampleRateHz;
  const float lengthMs = static_cast<float>(static_cast<double>(DISPERSION) * 0.4);
  const float samples = lengthMs * fs * 0.001f;
  const int n = std::clamp(static_cast<int>(samples), 0, kMaxDispersionLength);
  // The loop gain that decays by 60 dB in 3.5 s over n samples.
  const double g = std::pow(10.0, n * (-60.0 / (static_cast<double>(fs) * 3500.0 * 0.001)) * 0.05);
  Coefs* c = Prep();
  const int half = n / 2;
  c->dispersionDelay = half >= 1 ? half - 1 : 0;
  c->dispFeedForward = static_cast<float>(0.5860770826887532 / g);
  c->dispFeedback = static_cast<float>(g * 0.5687528694532192);
}

void CQuorSurrSt::SetRearFilter() {
  // Third-order Butterworth half-band low-pass, half the sum of a first- and a
  // second-order all-pass, moved to REAR_CUT.
  const double fsi = static_cast<double>(static_cast<int>(m_fSampleRateHz));
  const double k = QuarterRateShift(REAR_CUT, fsi);
  constexpr double kThird = 0.33333333333333326;
  const double M = 1.0 / (k * k * kThird + 1.0);
  Coefs* c = Prep();
  c->rearLpK = static_cast<float>(k);
  c->rearLpA2 = static_cast<float>((k * k + kThird) * M);
  c->rearLpA1 = static_cast<float>(2.0 * M * k * 1.3333333333333333);
}

void CQuorSurrSt::SetLookaheads() {
  const double ms = static_cast<double>(m_fSampleRateHz) * 0.001;
  Coefs* c = Prep();
  c->lookahead = std::min(static_cast<int32_t>(ms), kMaxLookahead);
  c->sideChainLookahead = static_cast<int32_t>(ms * 3.0);
}

void CQuorSurrSt::SetMakeup() {
  const double x = static_cast<double>(m_fEffect) * 0.01;
  // InternalLinkLaw_Effect: the share of the effect given to the new channels.
  const double k = x >= 1.0 ? 1.0 : x <= 0.0 ? 0.0 : x * x * x * x;
  const double s = 1.0 - (1.0 - x) * (1.0 - x);
  const double f = 1.0 + 0.0945 * s / (1.0 - 0.5 * s);
  Coefs* c = Prep();
  c->passThroughGain = k;
  c->frontLeftGain = static_cast<float>(f);
  c->frontRightGain = static_cast<float>(f);
  c->centreGain = k != 0.0 ? static_cast<float>(1.4125375446227544 * f) : 0.0f;
  c->lfeGain = static_cast<float>(k);
  c->rearLeftGain = static_cast<float>(-k);
  c->rearRightGain = static_cast<float>(-k);
  c->sideLeftGain = static_cast<float>(-k);
  c->sideRightGain = static_cast<float>(-k);
}

void CQuorSurrSt::SetByPassValue(unsigned char v) {
  SetPrepareBypass(v);
  SetXfadeMultiplier(v != 0 ? Step() : InverseStep());
  SetPrepareMode(v == 1 ? 1u : 0u);
}

// ---- audio thread ------------------------------------------------------------------

void CQuorSurrSt::PreProcess(const float* in, float* /*out*/) {
  for (int i = 0; i < m_iNumOutputChannels; ++i) m_fSavedInput[i] = in[i];
}

void CQuorSurrSt::PostProcess(const float* /*in*/, float* out) {
  if (m_uXfadeActive.load(std::memory_order_acquire) == 0) return;
  const float g = m_fXfadeGain.load(std::memory_order_relaxed);
  for (int i = 0; i < m_iNumOutputChannels; ++i) out[i] = out[i] * g + (1.0f - g) * m_fSavedInput[i];
  const float next = g * m_fXfadeMultiplier.load(std::memory_order_relaxed);
  if (next > 1.0f) {
    m_fXfadeGain.store(1.0f, std::memory_order_relaxed);
    m_uXfadeActive.store(0, std::memory_order_release);
  } else if (next < kXfadeGainMin) {
    m_fXfadeGain.store(kXfadeGainMin, std::memory_order_relaxed);
    m_uXfadeActive.store(0, std::memory_order_release);
  } else {
    m_fXfadeGain.store(next, std::memory_order_relaxed);
  }
}

void CQuorSurrSt::processByPass(const float* in, float* out, int /*inChannels*/) {
  if (in == out) return;
  for (int i = 0; i < m_iNumOutputChannels; ++i) out[i] = in[i];
}

void CQuorSurrSt::PreProcess(float* in, float* out) { PreProcess(static_cast<const float*>(in), out); }

void CQuorSurrSt::PostProcess(float* in, float* out) { PostProcess(static_cast<const float*>(in), out); }

void CQuorSurrSt::processByPass(float* in, float* out) { processByPass(static_cast<const float*>(in), out, 2); }

// ---- the upmix kernel, stage by stage -----------------------------------------------

inline CQuorSurrSt::RingTaps CQuorSurrSt::AdvanceRing(const Coefs& c, double xL, double xR) {
  // The ring is a chain of six stages of D frames each behind the write
  // position; stage j is read at P_j and rewritten with stage j's own output,
  // so one buffer holds every delay the look-ahead needs and moves one frame
  // back per call instead of shifting six delay lines.
  const int w = (m_iRingWrite - 2) & kRingMask;
  m_iRingWrite = w;
  m_fRing[w] = static_cast<float>(xL);
  m_fRing[w + 1] = static_cast<float>(xR);
  const int D = c.lookahead;
  RingTaps taps;
  taps.P[0] = w;
  for (int j = 1; j <= 6; ++j) taps.P[j] = (w + 2 * j * D) & kRingMask;
  return taps;
}

inline CDVec2 CQuorSurrSt::SplitBands(const Coefs& c, double xL, double xR, const RingTaps& taps, CDVec2* band) {
  // The crossover runs in double on both lanes at once; its coefficients are
  // stored as float in the record and widened here.
  CDVec2 xc[kCrossoverCoefficients];
  const float* xf = &c.xover[0][0];
  for (int i = 0; i < kCrossoverCoefficients; ++i) xc[i] = CDVec2(static_cast<double>(xf[i]));
  Crossover(CDVec2(xL, xR), &band[0], &band[1], &band[2], &band[3], &band[4], xc, m_XoState);
  // The sub band has no centre stage of its own, so it takes one D-frame stage
  // to arrive aligned with the bands that went through the look-ahead.
  float* const ring = m_fRing;
  ring[taps.P[1]] = static_cast<float>(band[0].l);
  ring[taps.P[1] + 1] = static_cast<float>(band[0].r);
  return CDVec2(ring[taps.P[2]], ring[taps.P[2] + 1]);
}

inline CQuorSurrSt::CentreMix CQuorSurrSt::ExtractCentre(const Coefs& c, const CDVec2* band, const RingTaps& taps) {
  // Per upper band, the gain comes from the current mid/side envelopes and acts
  // on the band's mid/side of D frames ago: the look-ahead lets the gain move
  // before a centred sound arrives, so the centre never lags its onset.
  const double envAtk = c.envAtk;
  const double envRel = c.envRel;
  const double gainFall = c.gainFall;
  const double gainRise = c.gainRise;
  float* const ring = m_fRing;
  CentreMix mix;
  for (int b = 1; b <= 4; ++b) {
    const double m = (band[b].l + band[b].r) * 0.5;
    const double q = (band[b].l - band[b].r) * 0.5;
    BandFollower& f = m_Followers[b];
    const double am = std::fabs(m);
    const double aq = std::fabs(q);
    double eM = f.mid;
    double eS = f.side;
    double k = am >= eM ? envAtk : envRel;
    eM = eM * k + am * (1.0 - k);
    k = aq >= eS ? envAtk : envRel;
    eS = eS * k + aq * (1.0 - k);
    const double T = c.band[b][0];
    const double aDynamic = c.band[b][1];
    const double aStatic = c.band[b][2];
    const double t = aStatic + aDynamic * (T + eS) / (T + std::max(eM, eS));
    const double target = t * t;
    double G = f.gain;
    k = G > target ? gainFall : gainRise;
    G = G * k + target * (1.0 - k);
    f.mid = static_cast<float>(eM);
    f.side = static_cast<float>(eS);
    f.gain = static_cast<float>(G);

    ring[taps.P[b + 1]] = static_cast<float>(m);
    ring[taps.P[b + 1] + 1] = static_cast<float>(q);
    const double md = ring[taps.P[b + 2]];
    const double qd = ring[taps.P[b + 2] + 1];
    mix.left += qd + G * md;
    mix.right += G * md - qd;
    mix.centre += md - std::min(G, 1.0) * md;
  }
  return mix;
}

inline void CQuorSurrSt::WriteFronts(const Coefs& c, const CentreMix& mix, CDVec2 sub, float* out) const {
  // The sub band rejoins the fronts here; the width term spreads their
  // difference, which the centre extraction has just made larger.
  auto dbl = [](float v) { return static_cast<double>(v); };
  const double SL = sub.l + mix.left;
  const double SR = sub.r + mix.right;
  out[2] = static_cast<float>(dbl(c.centreGain) * mix.centre);
  const double delta = dbl(c.width) * (SL - SR);
  out[0] = static_cast<float>(dbl(c.frontLeftGain) * (SL + delta));
  out[1] = static_cast<float>(dbl(c.frontRightGain) * (SR - delta));
}

inline CDVec2 CQuorSurrSt::RearSource(const Coefs& c, CDVec2 delayedInput, const CentreMix& mix, const RingTaps& taps) {
  // The rears take the delayed input or the centre-free upper bands, with the
  // side difference tripled: what reaches the rears is the ambience, not the
  // sources the fronts already place. The last ring stage holds it while the
  // transient side chain looks ahead.
  double rL = c.rearSource == 0 ? delayedInput.l : mix.left;
  double rR = c.rearSource == 0 ? delayedInput.r : mix.right;
  const double u = rL - rR;
  rL += u;
  rR -= u;
  m_fRing[taps.P[6]] = static_cast<float>(rL);
  m_fRing[taps.P[6] + 1] = static_cast<float>(rR);
  return CDVec2(rL, rR);
}

inline double CQuorSurrSt::TransientGain(const Coefs& c, CDVec2 rear) {
  // Sharp attacks in the rears pull a sound behind the listener; the follower
  // on the high-passed rear signal ducks them. The gain is the envelope over
  // the peak, smoothed, then mapped to floor + depth R.
  auto dbl = [](float v) { return static_cast<double>(v); };
  const double hb0 = c.hp.b0, hb1 = c.hp.b1, hb2 = c.hp.b2, ha1 = c.hp.a1, ha2 = c.hp.a2;
  auto highPass = [&](float* s, double x) {
    const double y = hb0 * x + hb1 * dbl(s[0]) + hb2 * dbl(s[1]) - ha1 * dbl(s[3]) - ha2 * dbl(s[2]);
    s[1] = s[0];
    s[0] = static_cast<float>(x);
    s[2] = s[3];
    s[3] = static_cast<float>(y);
    return y;
  };
  const double yL = highPass(m_fHpState[0], rear.l);
  const double yR = highPass(m_fHpState[1], rear.r);
  const double x = std::max(std::fabs(yL), std::fabs(yR));
  double E = m_fTxEnvelope;
  double k = x > E ? dbl(c.tx.envRise) : dbl(c.tx.envFall);
  E = E * k + (1.0 - k) * x;
  const double E1 = E + 1e-5;
  const double ratio = E1 / std::max(x, E1);
  double R = m_fTxRatio;
  k = R > ratio ? dbl(c.tx.ratioFall) : dbl(c.tx.ratioRise);
  R = R * k + ratio * (1.0 - k);
  m_fTxEnvelope = static_cast<float>(E);
  m_fTxRatio = static_cast<float>(R);
  return dbl(c.tx.floor) + dbl(c.tx.depth) * R;
}

inline CDVec2 CQuorSurrSt::RearLowPass(const Coefs& c, CDVec2 z) {
  // The rears are softened so they do not compete with the fronts for
  // localisation; both all-pass halves share the input history.
  const double lk = c.rearLpK, la1 = c.rearLpA1, la2 = c.rearLpA2;
  auto dbl = [](float v) { return static_cast<double>(v); };
  auto lowPass = [&](float* s, double v) {
    const double p1 = lk * (v - dbl(s[2])) + dbl(s[0]);
    const double p2 = la2 * v + la1 * dbl(s[0]) + dbl(s[1]) - la1 * dbl(s[3]) - la2 * dbl(s[4]);
    s[1] = s[0];
    s[0] = static_cast<float>(v);
    s[2] = static_cast<float>(p1);
    s[4] = s[3];
    s[3] = static_cast<float>(p2);
    return 0.5 * (p1 + p2);
  };
  const double rearL = lowPass(m_fRearLpState[0], z.l);
  const double rearR = lowPass(m_fRearLpState[1], z.r);
  return CDVec2(rearL, rearR);
}

inline CDVec2 CQuorSurrSt::Disperse(const Coefs& c, CDVec2 rear) {
  // Two feedback delays of Nd frames sharing one ring, their delayed outputs
  // crossed: the rears decorrelate from each other and from the fronts, so
  // they are heard as space rather than as a copy. The index moves every call,
  // whether or not a delay is set, so switching it on finds a settled ring.
  const int i = (static_cast<int>(m_fDispersionIndex) - 1) & kDispersionMask;
  m_fDispersionIndex = static_cast<float>(i);
  const int Nd = c.dispersionDelay;
  if (Nd <= 0) return rear;
  float* const ring2 = m_fDispersion;
  const int j = (i + Nd) & kDispersionMask;
  const int h2 = (j + Nd) & kDispersionMask;
  const double A = ring2[h2];
  const double B = ring2[j];
  const double ff = c.dispFeedForward;
  const double fb = c.dispFeedback;
  const double outL = B + kDispersionCross * A + kAntiDenormal + ff * rear.l;
  const double outR = A - kDispersionCross * B + kAntiDenormal + ff * rear.r;
  ring2[i] = static_cast<float>(rear.l - fb * outL);
  ring2[j] = static_cast<float>(rear.r - fb * outR);
  return CDVec2(outL, outR);
}

inline void CQuorSurrSt::WriteOutputs(const Coefs& c, const float* in, float* out, int inChannels, CDVec2 rear,
                                      float dL, float dR) const {
  // `in` is the frame as it came (the caller keeps a copy when it works in
  // place), so a wider input's own channels pass through whatever the upmix
  // wrote over them: a quad frame keeps its rear pair.
  auto dbl = [](float v) { return static_cast<double>(v); };
  const double kPass = c.passThroughGain;
  auto pass = [kPass, dbl](float v) { return static_cast<float>(dbl(v) * kPass); };
  switch (m_iLayout) {
    case 4:
      out[2] = static_cast<float>(dbl(c.rearLeftGain) * rear.l);
      out[3] = static_cast<float>(dbl(c.rearRightGain) * rear.r);
      break;
    case 6:
    case 8:
      out[4] = static_cast<float>(dbl(c.rearLeftGain) * rear.l);
      out[5] = static_cast<float>(dbl(c.rearRightGain) * rear.r);
      out[3] = 0.5f * c.lfeGain * (dL + dR);
      if (m_iLayout == 6) {
        if (inChannels == 4) {
          out[4] = pass(in[4]);
          out[5] = pass(in[5]);
        }
        break;
      }
      out[6] = static_cast<float>(dbl(c.sideLeftGain) * rear.l);
      out[7] = static_cast<float>(dbl(c.sideRightGain) * rear.r);
      if (inChannels == 6) {
        std::memcpy(out, in, 6 * sizeof(float));
        out[6] = pass(in[4]);
        out[7] = pass(in[5]);
      } else if (inChannels == 4) {
        out[4] = pass(in[4]);
        out[5] = pass(in[5]);
        out[6] = out[4];
        out[7] = out[5];
      }
      break;
    default:
      break;
  }
}

void CQuorSurrSt::process(const float* in, float* out, int inChannels) {
  const Coefs* cp = CurrentCoefs<Coefs>();
  if (cp == nullptr || m_iLayout == 0) {
    processByPass(in, out, inChannels);
    return;
  }
  const Coefs& c = *cp;
  const double xL = in[0];
  const double xR = in[1];
  // The channels a wider input passes through, taken before the upmix writes
  // over them when the frame is processed in place.
  float original[6];
  const float* passSource = in;
  if (in == out && m_iLayout >= 6 && (inChannels == 4 || inChannels == 6)) {
    std::memcpy(original, in, sizeof(original));
    passSource = original;
  }

  const RingTaps taps = AdvanceRing(c, xL, xR);
  // The input of D frames ago: the LFE and the delayed rear source.
  const float dL = m_fRing[taps.P[1]];
  const float dR = m_fRing[taps.P[1] + 1];
  CDVec2 band[5];
  const CDVec2 sub = SplitBands(c, xL, xR, taps, band);
  const CentreMix mix = ExtractCentre(c, band, taps);
  WriteFronts(c, mix, sub, out);

  const CDVec2 source = RearSource(c, CDVec2(static_cast<double>(dL), static_cast<double>(dR)), mix, taps);
  const double h = TransientGain(c, source);
  // The rear signal of L frames ago meets the gain computed from the present
  // one: the side chain looks L frames ahead, so the ducking is in place when
  // the transient arrives.
  const int pz = (taps.P[6] + 2 * c.sideChainLookahead) & kRingMask;
  const CDVec2 delayed(static_cast<double>(m_fRing[pz]) * h, static_cast<double>(m_fRing[pz + 1]) * h);
  CDVec2 rear = Disperse(c, RearLowPass(c, delayed));
  // The rears leave in single precision like every other output; rounding
  // through the slot just consumed keeps the ring's contents the rounded
  // values the next pass would read.
  m_fRing[pz] = static_cast<float>(rear.l);
  m_fRing[pz + 1] = static_cast<float>(rear.r);
  rear = CDVec2(m_fRing[pz], m_fRing[pz + 1]);
  WriteOutputs(c, passSource, out, inChannels, rear, dL, dR);
}
