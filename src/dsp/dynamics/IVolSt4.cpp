/*
 * Implements CIVolSt4, whose static curve takes its low-level boost, knee and ceiling from the
 * system volume, and adds a per-channel loudspeaker thermal model and an excursion filter whose
 * settings live in the shared IVolCoefs record. Setters and UpdateCurves write the prepare record
 * on the control thread. The kernels read the current record and fall back to bypass when there is
 * none. processFrame joins leveller, compressor, gate and the look-ahead curve chain.
 * processFrameReduced uses a single threshold curve with a make-up gain. Init fills the thermal,
 * calibration and excursion defaults that UpdateCurves and the thermal setters then derive from.
 */
#include "IVolSt4.h"

#include <cfloat>
#include <cmath>
#include <complex>

#include "IVolStKernels.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

double Pow10(double dB) { return std::pow(10.0, dB / 20.0); }

inline float MinF(float a, float b) { return b < a ? b : a; }
inline float MaxF(float a, float b) { return a < b ? b : a; }

// The processor's reciprocal estimate refined by one Newton step.
float Reciprocal(float v) {
#if defined(__SSE__)
  const float r0 = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(v)));
#else
  const float r0 = 1.0f / v;
#endif
  // One Newton step r0 (2 - v r0) roughly doubles the correct bits of the hardware estimate;
  // without SSE r0 is already exact and the step leaves it nearly unchanged.
  return r0 * (2.0f - v * r0);
}

// Rejects zero, negatives, subnormals, infinity and NaN, since every comparison with NaN is false;
// a threshold that underflows, such as -800 dB, is therefore refused.
bool UsableLinear(float v) { return v >= FLT_MIN && v <= FLT_MAX; }

}  // namespace

// Registered as a child so the excursion filter's coefficient buffer switches together with this
// module's.
CIVolSt4::CIVolSt4() { RegisterChildToFatherDoubleBuffer(&m_ExcursionFilter); }

CIVolSt4::~CIVolSt4() = default;

// ---- initialisation ----------------------------------------------------------------------

void CIVolSt4::RefreshCalibration(IVolCoefs& c, unsigned ch) {
  // Fits the line T = Slope Re + Offset through the two calibration points, then solves it for the
  // Re at which T reaches Tmax. With the Init defaults Re = (1, 2) and T = (1, 2), Slope = 1,
  // Offset = 0 and Tlimit = Tmax = 70.
  c.Slope[ch] = (c.T[ch][1] - c.T[ch][0]) / (c.Re[ch][1] - c.Re[ch][0]);
  c.Offset[ch] = c.T[ch][0] - c.Slope[ch] * c.Re[ch][0];
  c.Thermal[ch].Tlimit = (c.Tmax - static_cast<double>(c.Offset[ch])) / static_cast<double>(c.Slope[ch]);
}

void CIVolSt4::Init(float fs, int channels, mInitType initType) {
  // The base Init runs first; the defaults below are then written into the prepare record, which
  // UpdateCurves reads at the end for ExThreshold and ExScale.
  CIVolSt::Init(fs, channels, initType);
  m_fMinAtk = msToDspCoef(50.0f);
  m_fMinRel = msToDspCoef(250.0f);
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c != nullptr) c->RelIndexScale = 511.0f;
  m_Leveler.Init(fs, kInitFirst);

  if (c != nullptr) {
    c->FrameMode = 0;
    c->ThermalFlag = 0;
    c->ExcursionFlag = 0;
    c->SystemVolumeGain = 1.0f;
    c->ExThreshold[0] = c->ExThreshold[1] = 1.0f;
    c->ExScale[0] = c->ExScale[1] = 1.0f;
    c->Reserved95[0] = c->Reserved95[1] = 1;
    c->Tmax = 70.0;
    for (unsigned ch = 0; ch < kThermalChannels; ++ch) {
      c->Re[ch][0] = 1.0f;
      c->Re[ch][1] = 2.0f;
      c->T[ch][0] = 1.0f;
      c->T[ch][1] = 2.0f;
      RefreshCalibration(*c, ch);
    }
    c->Reserved101 = 0.0f;
  }
  for (unsigned ch = 0; ch < kThermalChannels; ++ch) {
    m_fNodeValue[ch] = 0.0f;
    m_ThermalStates[ch] = SmartAmpThermalStates{};
    m_ThermalStates[ch].Troom = 0.25;
  }

  float lpf[5];
  RecalcExcursionLpf(m_fExParams[0], m_fExParams[1], m_fExParams[2], m_fExParams[3], fs, lpf);
  m_ExcursionFilter.Init(lpf, initType, 2);
  m_fOne = 1.0f;

  const float f = fs;
  // One-pole coefficients exp(-1 / (tau fs)) for time constants of 2 s, 5 s, 10 ms and 10 s;
  // ThermalModel uses the first.
  m_dSmoothing[0] = static_cast<double>(std::exp(-1.0f / (2.0f * f)));
  m_dSmoothing[1] = static_cast<double>(std::exp(-1.0f / (5.0f * f)));
  m_dSmoothing[2] = static_cast<double>(std::exp(-1.0f / (0.01f * f)));
  m_dSmoothing[3] = static_cast<double>(std::exp(-1.0f / (10.0f * f)));
  if (c != nullptr) {
    c->I2R = 4.45;
    const double rate = static_cast<double>(fs);
    for (unsigned ch = 0; ch < ThermalChannelCount(); ++ch) {
      // Time constants are stored in samples, so at 48 kHz Tc1 = 96000, Tc2 = 1.92e6 and Tc3 =
      // 9.6e6.
      c->Tc1[ch] = 2.0 * rate;
      c->Tc2[ch] = 40.0 * rate;
      c->Tc3[ch] = 200.0 * rate;
      c->Rat2[ch] = 0.68;
      c->Rat3[ch] = 0.68;
      c->Thermal[ch].R2v = 1000.0;
      c->Thermal[ch].R3v = 20000.0;
      UpdateThermalCoefs(ch);
    }
  }
  UpdateCurves();
}

// ---- curves -------------------------------------------------------------------------------------

void CIVolSt4::UpdateCurves() {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr) return;
  const double s = m_fSysVolDb;
  const double lowFloor = m_fLowFloorDb;
  const double lowLevelGain = m_fLowLevelGainDb;
  // The boost is measured from whichever is higher, the system volume or the low floor. For
  // example, with s = -30 and a floor of -50, a = -30; a low-level gain of 26 gives 56 dB, which
  // is over 40, so a2 = -14, u = 100 and the boost is 40 dB.
  const double a = std::fmax(s, lowFloor);
  // The low-level boost is limited to 40 dB.
  const double a2 = lowLevelGain - a > 40.0 ? lowLevelGain - 40.0 : a;
  const double u = Pow10(lowLevelGain - a2);
  const double boostDb = 20.0 * std::log10(std::fmax(1e-10, u));
  const float t = static_cast<float>(std::fmax(0.0, static_cast<double>(m_fGainDb) + 0.5 * s));
  const double lm = StageActive(m_Leveler) ? static_cast<double>(m_Leveler.GetMakeupGainDb()) : 0.0;
  const double cm = StageActive(m_PolyComp) ? 20.0 * std::log10(static_cast<double>(m_PolyComp.mMakeUpGain)) : 0.0;
  const double w = Pow10(lm + static_cast<double>(t) + cm);
  const double tm = std::fmin(Pow10(m_fTrimDb), kMaxOutputLevel);
  // k is the linear boost above unity: 40 dB gives k = 99. f is the floor lowered by the boost.
  const double k = std::fmax(0.0, Pow10(boostDb) - 1.0);
  double f = Pow10(lowFloor - boostDb);
  // The boosted floor stays below the ceiling; F > 0 keeps the curve defined.
  if (k > 0.0) f = std::fmin(f, 0.99 * tm / k);
  f = std::fmax(f, static_cast<double>(FLT_MIN));

  // UpperWeight and LowWeight sum to 1, and OutScale is k + w, so the kernel's product OutScale (U
  // A + K B) equals w A + k B: the upper branch weighted by the make-up w and the low branch by
  // the boost k.
  const float ceiling = static_cast<float>((tm - k * f) / w);
  c->Ceiling = ceiling;
  c->UpperWeight = static_cast<float>(w / (k + w));
  c->LowWeight = static_cast<float>(k / (k + w));
  // A soft knee sets Knee to Ceiling, so the upper branch starts falling at once. A hard knee sets
  // it to 0, so the branch stays at 1 until the level exceeds Ceiling.
  c->Knee = m_bHardKnee != 0 ? 0.0f : ceiling;
  c->LowFloor = static_cast<float>(f);
  c->OutScale = static_cast<float>(k + w);

  m_PolyComp.SetCompressorThreshold(20.0f * std::log10(m_PolyComp.mDesiredThreshold));

  const double mk = Pow10(static_cast<double>(t));
  // The relaxation-table index scale grows with the boost but never drops below 511; u = 100 gives
  // 51100.
  c->RelIndexScale = static_cast<float>(std::fmax(511.0, u * 511.0));
  c->ReducedThreshold = static_cast<float>(tm / mk);
  c->ReducedMakeUp = static_cast<float>(mk);
  c->TableTop = 511.0f;
  const float sysGain = static_cast<float>(Pow10(s));
  c->SystemVolumeGain = sysGain;

  // The curve at full scale, per channel against the excursion threshold.
  const float l1 = (c->Ceiling / MaxF(c->Ceiling, c->Knee + 1.0f) * c->UpperWeight +
                    c->LowFloor / (1.0f + c->LowFloor) * c->LowWeight) *
                   c->OutScale;
  for (unsigned ch = 0; ch < kThermalChannels; ++ch) {
    const float th = c->ExThreshold[ch];
    // ExGain is the full-scale output with system volume and ExScale, divided by the excursion
    // threshold; an unusable threshold gives 0.
    c->ExGain[ch] = UsableLinear(th) ? sysGain * l1 * c->ExScale[ch] * Reciprocal(th) : 0.0f;
  }
}

float CIVolSt4::Limiter4(float x) const {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr) return 1.0f;
  // Each branch is 1 at level 0 with a soft knee, and it falls towards Ceiling / (Knee + x) or F /
  // (F + x) as x grows.
  return c->Ceiling / MaxF(c->Ceiling, c->Knee + x) * c->UpperWeight +
         c->LowFloor / MaxF(c->LowFloor, c->LowFloor + x) * c->LowWeight;
}

// ---- kernels ----------------------------------------------------------------------------------

void CIVolSt4::processFrame(float* in, float* out) {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr) {
    processByPass(in, out);
    return;
  }
  const float l = in[0];
  const float r = in[1];
  const float p = Detector(MaxF(std::fabs(l), std::fabs(r)));
  // The leveller sees the mid signal, while the compressor, gate and curve see the peak of both
  // channels limited by Detector.
  const float lev = m_Leveler.Process((l + r) * 0.5f, 0.0f);
  const float comp = m_PolyComp.ProcessLevel(p);
  const float gate = Gate(p, c->GateFactor, m_fGateRelease.load(std::memory_order_acquire), &m_State.GateEnv,
                          m_fGateFloor.load(std::memory_order_acquire), m_iGateHardKnee.load(std::memory_order_acquire),
                          m_fGateAttack.load(std::memory_order_acquire));
  float q = Limiter4(p);
  // EMin, Average and DelayFrame share m_Ring and each moves the index by N - 1, N + 1 and 4 N in
  // turn. Each finds its history at an offset from the index the stage before left, so this order
  // must stay.
  q = EMin(q, m_Ring, &m_State.RingIndex, m_Geometry);
  const float m = PDR(q, &m_State, m_fMinAtk, m_fMinRel, c->RelIndexScale, m_fRelTable1, m_fRelTable2);
  // The gate multiplies the released curve before the average, so gate changes are smoothed along
  // with it.
  const float avg = Average(m * gate, m_Ring, &m_State, m_Geometry) * m_fAverageScale;
  const float lo = MinF(lev, comp);
  const float hi = MaxF(lev, comp);
  // The output gain is the smallest of leveller, compressor and averaged curve. The limiter meter
  // is 1 unless the curve is below both others, and then it gives its share of the reduction.
  const float g = MinF(lo, avg);
  m_fLimiterMeter = avg / MaxF(lo, avg);
  m_fCompressorMeter = comp / hi;
  m_fLevelerMeter = lev;
  m_fGateMeter = gate;
  m_fOutGainMeter = g;
  const float x[2] = {l, r};
  float d[2];
  DelayFrame(x, d, 2);
  // The delayed frame, not the current one, takes the gain, so the look-ahead minimum has already
  // fallen when a peak arrives.
  const float gain = g * c->OutScale;
  out[0] = d[0] * gain;
  out[1] = d[1] * gain;
  UpdatePeaks(out[0], out[1]);
}

void CIVolSt4::processFrameReduced(float* in, float* out) {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr) {
    processByPass(in, out);
    return;
  }
  namespace iv = kelto::dsp::ivol;
  // The state and geometry in locals: the ring is written through a pointer the
  // compiler cannot tell apart from the members, so stages reading members
  // would reload them after every ring store.
  const IVolGeometry g = m_Geometry;
  IVolState s = m_State;
  const float l = in[0];
  const float r = in[1];
  const float p = Detector(MaxF(std::fabs(l), std::fabs(r)));
  const float tr = c->ReducedThreshold;
  // The gain is 1 up to the threshold Tr and Tr / p above it: Tr = 0.5 with p = 1 gives 0.5.
  float q = tr / MaxF(tr, p);
  q = iv::EMin(q, m_Ring, s.RingIndex, g);
  // The reduced path indexes the relaxation tables with TableTop (511), not the boost-dependent
  // RelIndexScale.
  const float m = iv::PDR(q, s, m_fMinAtk, m_fMinRel, c->TableTop, m_fRelTable1, m_fRelTable2);
  const float avg = iv::Average(m, m_Ring, s, g) * m_fAverageScale;
  m_fOutGainMeter = avg;
  m_fLimiterMeter = avg;
  m_fCompressorMeter = 1.0f;
  m_fLevelerMeter = 1.0f;
  const float x[2] = {l, r};
  float d[2];
  iv::DelayFrame(x, d, 2, m_Ring, s.RingIndex, g);
  const float gain = avg * c->ReducedMakeUp;
  out[0] = d[0] * gain;
  out[1] = d[1] * gain;
  iv::UpdatePeaks(out[0], out[1], s);
  // The local state is written back only here, so any early return after the stages would drop
  // this frame's ring index and histories.
  m_State = s;
}

void CIVolSt4::processExcursionLimiter(float* /*in*/, float* /*out*/) {}

void CIVolSt4::processExcursionThermalLimiter(float* /*in*/, float* /*out*/) {}

// ---- thermal model ------------------------------------------------------------------------------

void CIVolSt4::UpdateThermalCoefs(unsigned ch) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return;
  SmartAmpThermalCoefs& k = c->Thermal[ch];
  k.q2 = 1.0;
  k.q3 = 1.0;
  // r = (1 - Rat) / Rat: the default 0.68 gives r2 = r3 of about 0.4706. C1 = (r2 + r3) Tc1 / (r2
  // r3) is then about 4.25 Tc1, and k = ((r2 + 1) + (r3 + 1)) / ((r2 + 1)(r3 + 1)) is about 1.36.
  k.r2 = (1.0 - c->Rat2[ch]) / c->Rat2[ch];
  k.r3 = (1.0 - c->Rat3[ch]) / c->Rat3[ch];
  k.C2 = c->Tc2[ch];
  k.C3 = c->Tc3[ch];
  k.C1 = (k.r2 + k.r3) * c->Tc1[ch] / (k.r2 * k.r3);
  const float r2 = static_cast<float>(k.r2);
  const float r3 = static_cast<float>(k.r3);
  k.k = static_cast<double>(((r2 + 1.0f) + (r3 + 1.0f)) / ((r2 + 1.0f) * (r3 + 1.0f)));
}

void CIVolSt4::SetTc1(unsigned ch, float seconds) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return;
  // Seconds become samples at the rate in m_fFs, matching the units Init stores.
  c->Tc1[ch] = static_cast<double>(seconds) * static_cast<double>(m_fFs);
  UpdateThermalCoefs(ch);
}

void CIVolSt4::SetTc2(unsigned ch, float seconds) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return;
  c->Tc2[ch] = static_cast<double>(seconds) * static_cast<double>(m_fFs);
  UpdateThermalCoefs(ch);
}

void CIVolSt4::SetTc3(unsigned ch, float seconds) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return;
  c->Tc3[ch] = static_cast<double>(seconds) * static_cast<double>(m_fFs);
  UpdateThermalCoefs(ch);
}

void CIVolSt4::SetRat2(unsigned ch, float ratio) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return;
  c->Rat2[ch] = static_cast<double>(ratio);
  UpdateThermalCoefs(ch);
}

void CIVolSt4::SetRat3(unsigned ch, float ratio) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return;
  c->Rat3[ch] = static_cast<double>(ratio);
  UpdateThermalCoefs(ch);
}

void CIVolSt4::SetR2v(unsigned ch, float value) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c != nullptr && ch < kThermalChannels) c->Thermal[ch].R2v = static_cast<double>(value);
}

void CIVolSt4::SetR3v(unsigned ch, float value) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c != nullptr && ch < kThermalChannels) c->Thermal[ch].R3v = static_cast<double>(value);
}

void CIVolSt4::SetTmax(float tmax) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr) return;
  c->Tmax = static_cast<double>(tmax);
  // Tlimit is recomputed from the stored Slope and Offset, which stay unchanged here.
  for (unsigned ch = 0; ch < ThermalChannelCount(); ++ch) {
    c->Thermal[ch].Tlimit = (c->Tmax - static_cast<double>(c->Offset[ch])) / static_cast<double>(c->Slope[ch]);
  }
}

void CIVolSt4::SetI2R(float value) {
  if (auto* c = PrepareCoefs<IVolCoefs>(); c != nullptr) c->I2R = static_cast<double>(value);
}

void CIVolSt4::SetTempartureCurveRe(float value, unsigned ch, unsigned i) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels || i >= 2) return;
  c->Re[ch][i] = value;
  RefreshCalibration(*c, ch);
}

void CIVolSt4::SetTempartureCurveT(float value, unsigned ch, unsigned i) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels || i >= 2) return;
  c->T[ch][i] = value;
  RefreshCalibration(*c, ch);
}

void CIVolSt4::SetTempartureScale(unsigned ch) {
  auto* c = PrepareCoefs<IVolCoefs>();
  if (c != nullptr && ch < kThermalChannels) RefreshCalibration(*c, ch);
}

float CIVolSt4::TempartureScale(float x, unsigned ch) const {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return x;
  return x * c->Slope[ch] + c->Offset[ch];
}

float CIVolSt4::TempartureUnScale(float y, unsigned ch) const {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr || ch >= kThermalChannels) return y;
  return (y - c->Offset[ch]) / c->Slope[ch];
}

float CIVolSt4::GetRoomT(unsigned ch) const {
  if (ch >= kThermalChannels) return 0.0f;
  // The magnitude is capped at 1000 before it is mapped through the calibration line.
  const float troom = static_cast<float>(std::fabs(m_ThermalStates[ch].Troom));
  return TempartureScale(MinF(troom, 1000.0f), ch);
}

float CIVolSt4::GetVc1(unsigned ch) const {
  if (ch >= kThermalChannels) return 0.0f;
  return TempartureScale(MinF(std::fabs(m_fNodeValue[ch]), 1000.0f), ch);
}

double CIVolSt4::ThermalModel(SmartAmpThermalCoefs* k, SmartAmpThermalStates* s, double power, double y,
                              double z) const {
  const double a = m_dSmoothing[0];
  // One explicit Euler step. Heat flows from node 1 to nodes 2 and 3 through r2 and r3. Node 1
  // gains power times k, and nodes 2 and 3 lose heat through a resistance q Rv / (Rv + q y) that
  // falls as y rises.
  const double i2 = (s->T1 - s->T2) / k->r2;
  const double i3 = (s->T1 - s->T3) / k->r3;
  s->T1 += (power * k->k - i2 - i3) / k->C1;
  s->T2 += (i2 - s->T2 / (k->q2 * k->R2v / (k->R2v + k->q2 * y))) / k->C2;
  s->T3 += (i3 - s->T3 / (k->q3 * k->R3v / (k->R3v + k->q3 * y))) / k->C3;
  // lim is the headroom Tlimit - Troom, never negative. cand is the input that would have put T1
  // exactly on lim in this step, given the flows i2 and i3. The larger of the two, divided by k,
  // is returned.
  const double lim = std::fmax(0.0, k->Tlimit - s->Troom);
  const double cand = (lim - s->T1) * k->C1 + i2 + i3;
  const double result = std::fmax(lim, cand) / k->k;
  s->T1smooth = s->T1smooth * a + s->T1 * (1.0 - a);
  // Troom follows z minus the smoothed T1 through the same one-pole coefficient.
  s->Troom = s->Troom * a + (z - s->T1smooth) * (1.0 - a);
  return result;
}

// ---- excursion ----------------------------------------------------------------------------------

void CIVolSt4::RecalcExcursionLpf(float f0, float q, float a, float b, float fs, float* out) {
  // The bilinear image of a s^2 + (w/q)(a + d) s + a w^2 with a single zero at
  // Nyquist; single precision except w, which is formed in double.
  const float w = static_cast<float>(2.0 * 3.14159265358979323846 * static_cast<double>(f0));
  const float K = 2.0f * fs * w;
  // d falls back to 1 when b is not above a, so n keeps a nonzero spread.
  const float d = b > a ? b - a : 1.0f;
  const float n = K * d / q;
  const float fs2 = fs * fs;
  const float D = a * (4.0f * fs2 + K / q + w * w) + n;
  const float c[5] = {n / D, n / D, 0.0f, a * (2.0f * w * w - 8.0f * fs2) / D,
                      (a * (4.0f * fs2 - K / q + w * w) - n) / D};
  bool finite = true;
  for (float v : c) finite = finite && std::isfinite(v);
  // Degenerate settings (q or a of 0, no rate) leave the section neutral.
  const float neutral[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 5; ++i) out[i] = finite ? c[i] : neutral[i];
}

void CIVolSt4::SetExTh(unsigned ch, float dB) {
  auto* c = PrepareCoefs<IVolCoefs>();
  // The dB value is converted before the checks, so an out-of-range channel or an unusable linear
  // value leaves the record untouched; UpdateCurves then refreshes ExGain.
  const float lin = std::pow(10.0f, dB / 20.0f);
  if (c == nullptr || ch >= kThermalChannels || !UsableLinear(lin)) return;
  c->ExThreshold[ch] = lin;
  UpdateCurves();
}
