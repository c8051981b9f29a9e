/*
 * Computes one gain per frame for a stereo or four-channel stream and applies it to audio delayed
 * through the same ring the gain path uses. The detector peak feeds a limiter curve under the
 * ceiling and a low-level boost curve. Their weighted sum passes through EMin, PDR and Average,
 * which share m_Ring and m_State, and is then capped by the leveller and compressor outputs.
 * Setters convert user values and call UpdateCurves, which writes the prepare coefficient set;
 * kernels read the current set and are picked by the prepare mode that UpdateProcessFlag chooses.
 * Init must set the geometry before the curves, release tables, states and ring, since all of them
 * derive from it.
 */
#include "IVolSt.h"

#include <cfloat>
#include <cmath>

#include "IVolStKernels.h"
#include "platform.h"

using kelto::dsp::ivol::LoadF;
using kelto::dsp::ivol::MaxF;
using kelto::dsp::ivol::MinF;
using kelto::dsp::ivol::StoreF;

namespace {

constexpr const char* kTraceSource = "IVolSt";
constexpr double kLn10 = 2.3025850929940455;

double Pow10(double dB) { return std::pow(10.0, dB / 20.0); }

}  // namespace

// ---- construction ------------------------------------------------------------------

CIVolSt::CIVolSt()
    : m_Kernels{&CIVolSt::processFrame,        &CIVolSt::processByPass,           &CIVolSt::processFrame4Channels,
                &CIVolSt::processFrameReduced, &CIVolSt::processExcursionLimiter, &CIVolSt::processExcursionThermalLimiter} {
  // Mode 0 selects processFrame, the first table entry; the leveller and compressor are then
  // registered with this object's double buffer.
  SetPrepareMode(0);
  SetPrepareBypass(0);
  RegisterChildToFatherDoubleBuffer(&m_Leveler);
  RegisterChildToFatherDoubleBuffer(&m_PolyComp);
}

CIVolSt::~CIVolSt() = default;

// ---- helpers -----------------------------------------------------------------------------

float CIVolSt::dBToGain(float dB) { return std::pow(10.0f, dB / 20.0f); }

// Gains at or below 1e-10, including zero and negatives, read as -200 dB, so log10 never sees
// zero.
float CIVolSt::GainToDB(float gain) { return 20.0f * std::log10(gain > 1e-10f ? gain : 1e-10f); }

float CIVolSt::msToDspCoef(float ms) const {
  // Returns the coefficient c with c^(ms*fs/1000) = 0.367879441: 1 ms at 48 kHz is 48 samples, so
  // c = 0.367879441^(1/48), about 0.9794.
  return static_cast<float>(std::pow(0.367879441, 1.0 / (static_cast<double>(ms) * static_cast<double>(m_fFs) * 0.001)));
}

int32_t CIVolSt::DoubleToFix(double d) {
  // Q31 with saturation: 0.5 gives 1073741824, 1.0 saturates to 2147483647, and -1.0 gives
  // -2147483648; adding 0.5 before floor rounds to nearest.
  double v = d * 2147483648.0;
  if (!(v >= -2147483648.0)) v = -2147483648.0;  // NaN too
  if (v > 2147483647.0) v = 2147483647.0;
  return static_cast<int32_t>(std::floor(v + 0.5));
}

void CIVolSt::GainStage(float* gain, int* halvings) {
  // Halves until the gain is at most 1 and counts the halvings. A gain already at most 1 is still
  // halved once, so halvings is at least 1: 3.0 gives 0.75 with 2 halvings, and 1.0 gives 0.5 with
  // 1.
  int n = 0;
  float g = *gain;
  // A non-finite gain would never come down.
  if (!std::isfinite(g)) g = FLT_MAX;
  if (g <= 1.0f) {
    g *= 0.5f;
    n = 1;
  } else {
    while (g > 1.0f) {
      g *= 0.5f;
      ++n;
    }
  }
  *gain = g;
  *halvings = n;
}

// Gives unity at x = 0 and 0.5 at x = t, falling toward 0 as x grows.
float CIVolSt::Limiter2(float x, float t) { return t / (x + t); }

// Gives unity up to t and t/x above it, so x = 2t gives 0.5.
float CIVolSt::LimiterHard(float x, float t) { return t / MaxF(t, x); }

// The knee k blends a constant into the input: k = 0 equals LimiterHard, while k = t makes the
// gain fall below 1 for every positive x.
float CIVolSt::LimiterSoftHard(float x, float t, float k) { return t / MaxF(t, k + (1.0f - k) * x); }

// One-pole envelope: the attack coefficient applies while x rises above the envelope and release
// otherwise, and a coefficient of 0 jumps straight to x. The envelope advances even when the gate
// is off.
float CIVolSt::Gate(float x, float g, float rel, float* state, float floor, int hard, float atk) {
  float e = *state;
  e = x + (e - x) * (x > e ? atk : rel);
  *state = e;
  // A negative factor turns the gate off; StoreGateWord writes one when bypassed or inactive.
  if (g < 0.0f) return 1.0f;
  const float v = MinF(1.0f, e * g);
  // A hard knee squares the opened amount; the floor then lifts the result, which is capped at 1.
  return MinF(1.0f, (hard != 0 ? v * v : v) + floor);
}

// EMin, Average and PDR only forward to the shared kernels, turning the pointers into references.
float CIVolSt::EMin(float q, uint32_t* ring, int32_t* index, const IVolGeometry& g) {
  return kelto::dsp::ivol::EMin(q, ring, *index, g);
}

float CIVolSt::Average(float v, uint32_t* ring, IVolState* s, const IVolGeometry& g) {
  return kelto::dsp::ivol::Average(v, ring, *s, g);
}

float CIVolSt::PDR(float q, IVolState* s, float minAtk, float minRel, float indexScale, const float* t1,
                   const float* t2) {
  return kelto::dsp::ivol::PDR(q, *s, minAtk, minRel, indexScale, t1, t2);
}

double CIVolSt::floorSt(double x) { return std::floor(x); }

double CIVolSt::ceilSt(double x) { return std::ceil(x); }

// ---- initialisation ---------------------------------------------------------------------

void CIVolSt::ComputeGeometry(float fs) {
  // N >= 2: with N = 1 the trapezoid would have an empty first box.
  const float perMs = fs / 1000.0f;
  // Samples per millisecond are limited to [2, kMaxLookAhead] and then rounded up to a power of
  // two: at 48 kHz, 48 becomes N = 64 when kMaxLookAhead is at least 48.
  int32_t n0 = 2;
  if (perMs >= static_cast<float>(kMaxLookAhead)) {
    n0 = kMaxLookAhead;
  } else if (perMs > 2.0f) {
    n0 = static_cast<int32_t>(perMs);
  }
  int32_t n = 2;
  while (n < n0) n <<= 1;
  IVolGeometry g;
  g.N = n;
  // For N = 64: A = floor(27.008 + 0.5) = 27, B = 38, Offset2 = 11, Shift = ceil(log2(1026)) = 11
  // and R = 385.
  g.A = static_cast<int32_t>(std::floor(0.422 * static_cast<double>(n) + 0.5));
  g.B = n - g.A + 1;
  g.Offset2 = n - 2 * g.A + 1;
  // Shift is the smallest value with 2^Shift >= A*B, so m_fAverageScale is at least 1; for N = 64
  // it is 2048/1026, about 1.996.
  g.Shift = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(g.A) * static_cast<double>(g.B))));
  g.R = 6 * n + 1;
  m_Geometry = g;
  m_fAverageScale =
      static_cast<float>(std::ldexp(1.0, g.Shift) / (static_cast<double>(g.A) * static_cast<double>(g.B)));
}

// Table 2 maps index j to a release coefficient whose time falls as j rises, with u going from 1
// at j = 0 toward 0; the floor ln10/fs keeps the time positive at the top.
void CIVolSt::InitRelTable() {
  const double fs = static_cast<double>(m_fFs);
  const auto coef = [fs](double ms) { return std::pow(0.367879441, 1.0 / (ms * fs * 0.001)); };
  // Kept in double so the ratios below use unrounded values.
  double t2[kTableSize];
  for (int j = 0; j < kTableSize; ++j) {
    const double u = 1.0 - static_cast<double>(j) / 512.0;
    const double tau = 434.2945 * std::fmax(u * u * u * u, kLn10 / fs);
    t2[j] = coef(tau);
    m_fRelTable2[j] = static_cast<float>(t2[j]);
  }
  // c1, c2 and c3 are ratios of fixed-time coefficients to table 2 at indices 361, 256 and 128.
  const double c1 = coef(0.21714724600315094) / t2[361];
  const double c2 = coef(13.028834342956543) / t2[256];
  const double c3 = coef(65.14417266845703) / t2[128];
  // Table 1 is 1 up to index 127 and geometric in three segments above it; the segments meet
  // exactly, at c3 at 255, c2 at 360 and c1 at 511.
  for (int j = 0; j < kTableSize; ++j) {
    const double jd = static_cast<double>(j);
    double v = 1.0;
    if (j >= 361) {
      v = c2 * std::pow(c1 / c2, (jd - 360.0) / 151.0);
    } else if (j >= 256) {
      v = c3 * std::pow(c2 / c3, (jd - 255.0) / 105.0);
    } else if (j >= 128) {
      v = std::pow(c3, (jd - 127.0) / 128.0);
    }
    m_fRelTable1[j] = static_cast<float>(v);
  }
}

void CIVolSt::InitDelayLine() {
  const IVolGeometry& g = m_Geometry;
  // The first N words hold the bit pattern of float 1.0, and words N through 2N hold 0x7fffffff >>
  // Shift, which is 1048575 for Shift = 11; the rest stays 0.
  for (uint32_t& w : m_Ring) w = 0;
  // The minimum tree starts at full gain, the average's history at a steady 1.0.
  for (int32_t i = 0; i < g.N; ++i) StoreF(m_Ring, i, 1.0f);
  for (int32_t i = g.N; i <= 2 * g.N; ++i) m_Ring[i] = static_cast<uint32_t>(0x7fffffff >> g.Shift);
}

void CIVolSt::InitStates() {
  const IVolGeometry& g = m_Geometry;
  m_State = IVolState{};
  // The release coefficient is set for 1 ms.
  m_State.Release = msToDspCoef(1.0f);
  // AvgY1 and AvgY2 start at A*B/2^Shift in Q31: for N = 64 that is 1026/2048, which gives
  // 1075838976.
  const int32_t i0 = DoubleToFix(static_cast<double>(g.A) * static_cast<double>(g.B) / std::ldexp(1.0, g.Shift));
  m_State.AvgY1 = i0;
  m_State.AvgY2 = i0;
}

void CIVolSt::Init(float fs, int channels, mInitType initType) {
  // The base must be set up first, sized for IVolCoefs, or PrepareCoefs has nothing to write into.
  InitBaseClass(static_cast<int>(sizeof(IVolCoefs)), fs, initType);
  m_fTrimDb = 0.0f;
  m_bHardKnee = 0;
  if (auto* c = PrepareCoefs<IVolCoefs>(); c != nullptr) c->Knee = 0.0f;
  m_fSysVolDb = 0.0f;
  m_fSysVolRawDb = 0.0f;
  m_bSysVolEnable = 1;
  m_Leveler.Init(fs, kInitFirst);
  m_PolyComp.Init(fs, 0.0f, 1.0f, 32.0f, kInitFirst);
  m_fGateFloor.store(0.06309573352336884f, std::memory_order_release);
  m_fFs = fs;
  m_iChannels = channels;
  m_iAvgSections = 4;
  // More than two channels selects kernel 2, processFrame4Channels.
  if (channels > 2) SetPrepareMode(2);
  m_fLowLevelGainDb = 26.0f;
  m_fLowFloorDb = -50.0f;
  m_fLowFloorCopyDb = -50.0f;
  m_fGainDb = -10.0f;
  // The sizes come first: the output scale of the curves depends on them.
  ComputeGeometry(fs);
  UpdateCurves();
  m_fGateAttack.store(0.0f, std::memory_order_release);
  m_fGateRelease.store(msToDspCoef(120.0f), std::memory_order_release);
  m_iGateHardKnee.store(1, std::memory_order_release);
  m_iGateActive = 1;
  m_fGateMicAlignDb = 0.0f;
  // Matches SetGate's formula at -140 dB with zero alignment: 10^(140/20) = 1e7.
  m_fGateFactor = 10000000.0f;
  m_fGateThresholdDb = -140.0f;
  m_fMinAtk = msToDspCoef(50.0f);
  m_fMinRel = msToDspCoef(1807.0f);
  m_fTableTop = 511.0f;
  m_fCoef250[0] = msToDspCoef(250.0f);
  m_fCoef250[1] = m_fCoef250[0];
  if (auto* c = PrepareCoefs<IVolCoefs>(); c != nullptr) {
    c->GateFactor = 10000000.0f;
    c->RelIndexScale = 5110000.0f;
  }
  // The tables, states and ring come after ComputeGeometry and m_fFs, which they read.
  InitRelTable();
  InitStates();
  InitDelayLine();
  SetPrepareBypass(0);
  SetXfadeMultiplier(InverseStep());
  m_bLevelerBypass = 0;
  m_bCompressorBypass = 0;
  m_Leveler.Init(fs, kInitFirst);
  m_PolyComp.Init(fs, 0.0f, 1.0f, 32.0f, kInitFirst);
  m_PolyComp.SetRatio(0.0f);
  m_PolyComp.SetCompressorThreshold(-0.01f);
  m_PolyComp.SetMakeUpGain(0.0f);
}

// ---- curves ---------------------------------------------------------------------------------

void CIVolSt::UpdateCurves() {
  // Without a prepare set nothing changes, not even the leveller or compressor thresholds.
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr) return;
  const double s = m_fSysVolDb;
  const double lowFloor = m_fLowFloorDb;
  const double a = std::fmax(s, lowFloor);
  // Worked with the defaults (system 0 dB, floor -50 dB, low-level gain 26 dB): a = 0, d = 26 and
  // k = 10^1.3 - 1, about 18.95.
  const double d = std::fmin(static_cast<double>(m_fLowLevelGainDb) - a, 40.0);
  const double k = std::fmax(1.0, Pow10(d) - 1.0);
  const float kf = static_cast<float>(k);
  // F > 0 keeps the low-floor term defined at silence.
  const float f = std::fmax(static_cast<float>(Pow10(lowFloor - 20.0 * std::log10(std::fmax(1e-10, k)))), FLT_MIN);
  // Half the system volume adds to the gain. With gain -10 dB and system 0 dB, t = 0, so ceiling
  // and upper stay 1; a gain of +6 dB gives a ceiling of 0.501 and an upper weight of 1.995.
  const double t = std::fmax(0.0, static_cast<double>(m_fGainDb) + 0.5 * s);
  float ceiling = 1.0f;
  float upper = 1.0f;
  if (t > 0.0) {
    ceiling = static_cast<float>(Pow10(-t));
    upper = static_cast<float>(Pow10(t));
  }

  // The leveller and the compressor share the headroom of the upper curve.
  m_fCoupling = 1.0f;
  const bool levelerActive = StageActive(m_Leveler);
  const bool compressorActive = StageActive(m_PolyComp);
  const float targetLin = m_Leveler.GetlimTargetLin();
  const float lt = targetLin * m_Leveler.GetMakeupGainLin();
  // The makeup gain goes to dB and back, so for a positive mMakeUpGain, m equals it.
  const float m = std::pow(10.0f, (20.0f * std::log10(m_PolyComp.mMakeUpGain)) / 20.0f);
  m_fCompMakeUp = m;
  const auto compressorThreshold = [&](float u) {
    // The compressor threshold moves down by the dB of u/m, which is the extra gain above the
    // compressor's own makeup.
    m_PolyComp.SetCompressorThreshold(20.0f * std::log10(m_PolyComp.mDesiredThreshold) - 20.0f * std::log10(u / m));
  };
  if (levelerActive) {
    m_fCoupling = lt;
    // With the leveller on, its target times makeup joins the upper weight, and the ceiling
    // becomes the inverse of the combined weight; a zero weight leaves the ceiling and thresholds
    // untouched.
    upper = compressorActive ? lt * m * upper : lt * upper;
    if (upper != 0.0f) {
      m_Leveler.SetLimThrsh(20.0f * std::log10(targetLin / upper));
      if (compressorActive) compressorThreshold(upper);
      ceiling = 1.0f / upper;
    }
  } else if (compressorActive) {
    upper = m * upper;
    if (upper != 0.0f) {
      compressorThreshold(upper);
      ceiling = 1.0f / upper;
    }
  }

  c->LowFloor = f;
  c->Ceiling = ceiling;
  c->UpperWeight = upper;
  c->LowWeight = kf;
  c->PreScale = 0.0001f;
  // The 10000 offsets PreScale 0.0001; with 0 dB trim and N = 64, OutScale is 1 * 1.996 * 10000,
  // about 19960.
  m_fOutScale = static_cast<float>(Pow10(m_fTrimDb)) * m_fAverageScale * 10000.0f;
  c->OutScale = m_fOutScale;
  // Knee 0 gives the hard curve ceiling/max(ceiling, p); Knee = ceiling makes the upper term fall
  // below its weight for any positive level.
  c->Knee = m_bHardKnee != 0 ? 0.0f : ceiling;
}

// ---- setters ----------------------------------------------------------------------------------

void CIVolSt::SetGainVolume(float dB) {
  // The trace runs before validation, so rejected values are traced too.
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: Gain=%g", static_cast<double>(dB));
  if (!std::isfinite(dB)) return;
  m_fGainDb = dB;
  UpdateCurvesIfActive();
}

void CIVolSt::SetGain(unsigned char value, unsigned char flag, float lin) {
  // The byte maps to 20 - 0.2*value dB, so 100 gives 0 dB, 0 gives +20 dB and 255 gives -31 dB; a
  // set flag overrides lin.
  if (flag != 0) lin = static_cast<float>(Pow10(-0.2 * value + 20.0));
  // The negated compare also rejects NaN as well as zero and negatives.
  if (!(lin > 0.0f) || !std::isfinite(lin)) return;
  m_fGainDb = 20.0f * std::log10(lin);
  UpdateCurvesIfActive();
}

void CIVolSt::SetLowFloor(unsigned char value, unsigned char flag, float lin) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: LowFloor1=%d, Flag=%d, LowFloor2=%g", value, flag,
                 static_cast<double>(lin));
  float dB;
  if (flag != 0) {
    // The floor drops 0.25 dB per step from -25 dB: 0 gives -25 dB and 255 gives -88.75 dB.
    dB = -25.0f - 0.25f * static_cast<float>(value);
  } else {
    if (!(lin > 0.0f) || !std::isfinite(lin)) return;
    dB = 20.0f * std::log10(lin);
  }
  m_fLowFloorDb = dB;
  m_fLowFloorCopyDb = dB;
  UpdateCurvesIfActive();
}

void CIVolSt::SetLowLevelGain(float dB) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: LowLevelGain=%g", static_cast<double>(dB));
  if (!std::isfinite(dB)) return;
  m_fLowLevelGainDb = dB;
  UpdateCurvesIfActive();
}

void CIVolSt::SetCeiling(float dB) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: TrimOutput=%g", static_cast<double>(dB));
  if (!std::isfinite(dB)) return;
  m_fTrimDb = dB;
  UpdateCurvesIfActive();
}

void CIVolSt::SetPeakCeil(unsigned char value, unsigned char flag, float lin) {
  // With the flag set, the byte is -0.2*value dB: 50 gives -10 dB, about 0.316.
  m_fPeakCeil = flag != 0 ? static_cast<float>(Pow10(-0.2 * value)) : lin;
  UpdateCurvesIfActive();
}

void CIVolSt::SetDeltaLow(unsigned char /*value*/, unsigned char /*flag*/, float /*lin*/) { UpdateCurvesIfActive(); }

// Non-finite arguments keep their old values; this calls UpdateCurves directly rather than
// UpdateCurvesIfActive.
void CIVolSt::SetCurvesParams(float lowFloorDb, float gainDb, float lowLevelGainDb, float /*unused*/) {
  if (std::isfinite(lowFloorDb)) {
    m_fLowFloorDb = lowFloorDb;
    m_fLowFloorCopyDb = lowFloorDb;
  }
  if (std::isfinite(gainDb)) m_fGainDb = gainDb;
  if (std::isfinite(lowLevelGainDb)) m_fLowLevelGainDb = lowLevelGainDb;
  UpdateCurves();
}

void CIVolSt::SetHardknee(unsigned char hard) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: HardKnee=%d", hard);
  m_bHardKnee = hard;
  UpdateCurvesIfActive();
}

void CIVolSt::ApplySystemVolume() {
  // While disabled, 0 dB is used, but the raw value is kept so re-enabling restores it.
  m_fSysVolDb = m_bSysVolEnable == 1 ? m_fSysVolRawDb : 0.0f;
  UpdateCurvesIfActive();
}

void CIVolSt::SetSystemVolume(float dB) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: SystemVolume=%g", static_cast<double>(dB));
  if (!std::isfinite(dB)) return;
  m_fSysVolRawDb = dB;
  ApplySystemVolume();
}

void CIVolSt::SetSystemVolumeEnable(unsigned char enable) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: SystemVolumeActive=%g", static_cast<double>(enable));
  // Only 0 and 1 are accepted.
  if (enable > 1) return;
  m_bSysVolEnable = enable;
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: SystemVolume=%g", static_cast<double>(m_fSysVolRawDb));
  ApplySystemVolume();
}

void CIVolSt::StoreGateWord() {
  if (auto* c = PrepareCoefs<IVolCoefs>(); c != nullptr) {
    // Writing -1 switches the gate off in Gate; it is written while bypassed or when the gate is
    // not active.
    c->GateFactor = (!PrepareBypassed() && m_iGateActive == 1) ? m_fGateFactor : -1.0f;
  }
}

void CIVolSt::SetGate(float dB) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: Gate=%g", static_cast<double>(dB));
  if (!std::isfinite(dB)) return;
  m_fGateThresholdDb = dB;
  // The factor is 10^((-dB - align)/20): a -60 dB threshold with 0 dB alignment gives 1000, so the
  // gate opens fully once the envelope reaches 0.001.
  m_fGateFactor = static_cast<float>(Pow10(static_cast<double>(-dB) - static_cast<double>(m_fGateMicAlignDb)));
  StoreGateWord();
}

void CIVolSt::SetGateMicAlignDB(float dB) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: inGateMicAlignDB=%g", static_cast<double>(dB));
  if (!std::isfinite(dB)) return;
  m_fGateMicAlignDb = dB;
  // Reapplies the stored threshold so the factor picks up the new alignment.
  SetGate(m_fGateThresholdDb);
}

void CIVolSt::SetGateActive(int active) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: isGateActive=%d", active);
  m_iGateActive = active;
  StoreGateWord();
}

void CIVolSt::SetGateAttack(float ms) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: GateAttack=%g", static_cast<double>(ms));
  // A negative time would make the envelope diverge.
  m_fGateAttack.store(ms > 0.0f ? msToDspCoef(ms) : 0.0f, std::memory_order_release);
}

void CIVolSt::SetGateRelease(float ms) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: GateRelease=%g", static_cast<double>(ms));
  m_fGateRelease.store(ms > 0.0f ? msToDspCoef(ms) : 0.0f, std::memory_order_release);
}

void CIVolSt::SetGateFloor(float dB) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: GateFloor(dB)=%g", static_cast<double>(dB));
  // At or below -99.9 dB the floor is exactly 0, so a closed gate can reach silence.
  m_fGateFloor.store(dB >= -99.9f ? dBToGain(dB) : 0.0f, std::memory_order_release);
}

void CIVolSt::SetGateHardKnee(int hard) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: isGateHardKnee=%d", hard);
  m_iGateHardKnee.store(hard, std::memory_order_release);
}

void CIVolSt::ApplyStageBypass(CQuorBaseClass& stage, unsigned char bypass) {
  stage.SetPrepareBypass(bypass);
  // A bypass of 1 fades with Step and sets mode 1; a bypass of 0 fades back with InverseStep and
  // sets mode 0.
  stage.SetXfadeMultiplier(bypass == 1 ? stage.Step() : stage.InverseStep());
  stage.SetPrepareMode(bypass);
}

void CIVolSt::SetLevelerByPassValue(unsigned char bypass) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: LevelerBypass=%d", bypass);
  m_bLevelerBypass = bypass == 1 ? 1 : 0;
  // While the whole module is bypassed the choice is only stored; SetByPassValue(0) applies it
  // later.
  if (PrepareBypassed()) return;
  ApplyStageBypass(m_Leveler, m_bLevelerBypass);
  UpdateCurves();
}

void CIVolSt::SetCompressorByPassValue(unsigned char bypass) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: CompressorBypass=%d", bypass);
  m_bCompressorBypass = bypass == 1 ? 1 : 0;
  if (PrepareBypassed()) return;
  ApplyStageBypass(m_PolyComp, m_bCompressorBypass);
  UpdateCurves();
}

void CIVolSt::UpdateProcessFlag() {
  const auto* c = PrepareCoefs<IVolCoefs>();
  // Priority order: thermal gives kernel 5 and excursion gives 4. FrameMode 1 gives 3, and any
  // other non-zero FrameMode gives 1 (processByPass). FrameMode 0, or bypass, gives processFrame.
  uint32_t mode = 0;
  if (!PrepareBypassed() && c != nullptr) {
    if (c->ThermalFlag != 0) {
      mode = 5;
    } else if (c->ExcursionFlag != 0) {
      mode = 4;
    } else if (c->FrameMode == 1) {
      mode = 3;
    } else if (c->FrameMode != 0) {
      mode = 1;
    }
  }
  SetPrepareMode(mode);
}

// The neutral values live only for the UpdateCurves call, so the prepare set holds neutral curves
// while the members keep the user's settings for the return from bypass.
void CIVolSt::SetByPassValue(unsigned char bypass) {
  DSP_DoTrace(kTraceSource, __LINE__, 2, nullptr, "QuorVolume: Bypass=%d", bypass);
  if (bypass == 1) {
    SetPrepareBypass(1);
    SetXfadeMultiplier(Step());
    UpdateProcessFlag();
    // Neutral curves for the fade towards bypass; the user's values stay stored.
    const float trim = m_fTrimDb;
    const float gain = m_fGainDb;
    const float lowFloor = m_fLowFloorDb;
    const float lowLevelGain = m_fLowLevelGainDb;
    const float sysVol = m_fSysVolDb;
    const unsigned char hard = m_bHardKnee;
    m_fTrimDb = 0.0f;
    m_fGainDb = 0.0f;
    m_fLowFloorDb = -80.0f;
    m_fLowLevelGainDb = 0.0f;
    m_fSysVolDb = 0.0f;
    m_bHardKnee = 1;
    if (auto* c = PrepareCoefs<IVolCoefs>(); c != nullptr) c->GateFactor = -1.0f;
    ApplyStageBypass(m_Leveler, 1);
    ApplyStageBypass(m_PolyComp, 1);
    UpdateCurves();
    m_fTrimDb = trim;
    m_fGainDb = gain;
    m_fLowFloorDb = lowFloor;
    m_fLowLevelGainDb = lowLevelGain;
    m_fSysVolDb = sysVol;
    m_bHardKnee = hard;
  } else {
    SetPrepareBypass(0);
    SetXfadeMultiplier(InverseStep());
    UpdateProcessFlag();
    // Must follow UpdateProcessFlag, which would otherwise leave mode 0 for a four-channel stream.
    if (m_iChannels > 2) SetPrepareMode(2);
    ApplyStageBypass(m_Leveler, m_bLevelerBypass);
    ApplyStageBypass(m_PolyComp, m_bCompressorBypass);
    UpdateCurves();
    // Restores the gate word that the bypass branch set to -1.
    StoreGateWord();
  }
}

// ---- kernels --------------------------------------------------------------------------------------

void CIVolSt::DelayFrame(const float* x, float* delayed, int count) {
  kelto::dsp::ivol::DelayFrame(x, delayed, count, m_Ring, m_State.RingIndex, m_Geometry);
}

// Copies two channels only and reports unity gain on the meter.
void CIVolSt::processByPass(float* in, float* out) {
  out[0] = in[0];
  out[1] = in[1];
  m_fOutGainMeter = 1.0f;
}

// Without a current set the frame is copied unchanged. The leveller sees the mid signal (l+r)/2
// and the compressor the detector peak; the final gain is the smaller of the scaled average and
// the stage gains times UpperWeight.
void CIVolSt::processFrame(float* in, float* out) {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr) {
    processByPass(in, out);
    return;
  }
  const float l = in[0];
  const float r = in[1];
  const float p = Detector(MaxF(std::fabs(l), std::fabs(r)));
  const float lev = m_Leveler.Process((l + r) * 0.5f, 0.0f);
  const float comp = m_PolyComp.ProcessLevel(p);
  const float gate = SimpleGate(p, c->GateFactor);
  const float k = c->Knee;
  const float ceiling = c->Ceiling;
  const float f = c->LowFloor;
  // At p = 0 with the defaults above, q = (1*1 + 18.95*1)*0.0001, about 0.002.
  float q = (c->UpperWeight * ceiling / MaxF(ceiling, k + (1.0f - k) * p) +
             c->LowWeight * f / (f + (1.0f - f) * p)) *
            c->PreScale;
  q = EMin(q, m_Ring, &m_State.RingIndex, m_Geometry);
  const float m = PDR(q, &m_State, m_fMinAtk, m_fMinRel, c->RelIndexScale, m_fRelTable1, m_fRelTable2);
  const float avg = Average(gate * m, m_Ring, &m_State, m_Geometry);
  const float g = MinF(c->OutScale * avg, MinF(lev, comp) * c->UpperWeight);
  m_fOutGainMeter = ceiling * g;
  const float x[2] = {l, r};
  float d[2];
  // The input is delayed through DelayFrame with the same ring and index as the gain path before
  // the gain is applied.
  DelayFrame(x, d, 2);
  out[0] = d[0] * g;
  out[1] = d[1] * g;
  UpdatePeaks(out[0], out[1]);
}

// Takes the peak over four values and uses no compressor: the gain is the leveller output times
// the scaled average.
void CIVolSt::processFrame4Channels(float* in, float* out) {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr) {
    processByPass(in, out);
    return;
  }
  const float x[4] = {in[0], in[1], out[4], out[5]};
  float p = 0.0f;
  for (const float v : x) p = MaxF(p, std::fabs(v));
  p = Detector(p);
  const float lev = m_Leveler.Process(p, 0.0f);
  const float gate = SimpleGate(p, c->GateFactor);
  const float k = c->Knee;
  const float ceiling = c->Ceiling;
  const float f = c->LowFloor;
  float q = (c->UpperWeight * ceiling / MaxF(ceiling, k + (1.0f - k) * p) +
             c->LowWeight * f / (f + (1.0f - f) * p)) *
            c->PreScale;
  q = EMin(q, m_Ring, &m_State.RingIndex, m_Geometry);
  const float m = PDR(q, &m_State, m_fMinAtk, m_fMinRel, c->RelIndexScale, m_fRelTable1, m_fRelTable2);
  const float avg = Average(gate * m, m_Ring, &m_State, m_Geometry);
  const float g = lev * c->OutScale * avg;
  m_fOutGainMeter = ceiling * g;
  float d[4];
  DelayFrame(x, d, 4);
  out[0] = d[0] * g;
  out[1] = d[1] * g;
  out[4] = d[2] * g;
  out[5] = d[3] * g;
  UpdatePeaks(out[0], out[1]);
}

void CIVolSt::process(float* in, int frames, float* out, int /*reserved*/) {
  // For the whole-block path, stride is the channel count but at least 2, and only the first two
  // channels of each frame are read and written.
  const int stride = m_iChannels > 2 ? m_iChannels : 2;
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (static_cast<int>(ByPass()) != 0 || c == nullptr) {
    for (int n = 0; n < frames; ++n) {
      out[n * stride] = in[n * stride];
      out[n * stride + 1] = in[n * stride + 1];
    }
    return;
  }
  for (int n = 0; n < frames; ++n) {
    const float l = in[n * stride];
    const float r = in[n * stride + 1];
    const float p = Detector(MaxF(std::fabs(l), std::fabs(r)));
    const float lev = m_Leveler.Process(p, 0.0f);
    // The levelled peak drives the gate and the curve, not pre-scaled here.
    const float pl = p * lev;
    const float gate = SimpleGate(pl, c->GateFactor);
    const float k = c->Knee;
    const float ceiling = c->Ceiling;
    const float f = c->LowFloor;
    float q = c->UpperWeight * ceiling / MaxF(ceiling, k + (1.0f - k) * pl) + c->LowWeight * f / (f + (1.0f - f) * pl);
    q = EMin(q, m_Ring, &m_State.RingIndex, m_Geometry);
    const float m = PDR(q, &m_State, m_fMinAtk, m_fMinRel, c->RelIndexScale, m_fRelTable1, m_fRelTable2);
    // Here PreScale is applied after PDR, to gate*m, rather than inside q as the per-frame kernels
    // do.
    const float avg = Average(gate * c->PreScale * m, m_Ring, &m_State, m_Geometry);
    const float g = lev * c->OutScale * avg;
    m_fOutGainMeter = ceiling * g;
    const float x[2] = {l, r};
    float d[2];
    DelayFrame(x, d, 2);
    out[n * stride] = d[0] * g;
    out[n * stride + 1] = d[1] * g;
    UpdatePeaks(out[n * stride], out[n * stride + 1]);
  }
}

void CIVolSt::processFrameReduced(float* /*in*/, float* /*out*/) {}

void CIVolSt::processExcursionLimiter(float* /*in*/, float* /*out*/) {}

void CIVolSt::processExcursionThermalLimiter(float* /*in*/, float* /*out*/) {}
