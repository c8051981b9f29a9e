// Design routines of the exciter's sections that the shared design service does
// not carry: the crossover low-pass with free Q, the all-pass prototypes of the
// wet high-pass and the writers into the kernels' five-word section layout.
// FindLowHighRatio, O1_Allp_90deg, BiquadBilinear and O2Butterworth come from
// CFiltersSt.
#include <cmath>

#include "Exciter.h"

namespace {

// The exciter was tuned with single-precision pi in the crossover design.
constexpr double kPiFloat = 3.1415927410125732;
constexpr double kPi = 3.141592653589793;
// cos(pi / 2) as double arithmetic gives it.
constexpr double kCosHalfPi = 6.123233995736766e-17;

}  // namespace

void CQuorExciter::ComputeSplitFilter(double f, double q, BIQUAD* lp) const {
  double w = f / static_cast<double>(m_fFs);
  if (w > CFiltersSt::kMaxNormFreq) w = CFiltersSt::kMaxNormFreq;
  const double t = std::tan(kPiFloat * w);
  // Pre-warped pole frequency: the -3 dB point, not the pole, lands on f.
  const double omega = 2.0 * t * CFiltersSt::FindLowHighRatio(q);
  const double alpha = 2.0 / (q * omega);
  const double omegaSq = omega * omega;
  const double beta = 4.0 / omegaSq + 1.0;
  const double n = 1.0 / (beta + alpha);
  lp->b0 = n;
  lp->b1 = 2.0 * n;
  lp->b2 = n;
  lp->a1 = (2.0 - 8.0 / omegaSq) * n;
  lp->a2 = (beta - alpha) * n;
  lp->aux[0] = f;
  lp->aux[1] = q;
  lp->w = 2.0 * kPiFloat * w;
}

double CQuorExciter::ord1ap(double w) {
  const double c = 1.0 - std::cos(2.0 * kPi * (w + 0.25));
  if (c == 0.0) return 0.0;
  return (kCosHalfPi - std::cos(2.0 * kPi * w)) / c;
}

void CQuorExciter::ord2ap(double w, double r, double* a0, double* a1, double* a2) {
  const double t = std::tan(kPi * w / r);
  *a0 = 1.0;
  *a2 = (1.0 - t) / (1.0 + t);
  *a1 = -std::cos(2.0 * kPi * w) * (1.0 + *a2);
}

void CQuorExciter::High_Pass_Design(double f, double r, BIQUAD* out) const {
  const double w = f / static_cast<double>(m_fFs);
  out[0] = BIQUAD{};
  out[1] = BIQUAD{};
  double a0 = 1.0;
  ord2ap(w, r, &a0, &out[0].a1, &out[0].a2);
  out[1].a1 = ord1ap(w);
  out[0].w = 2.0 * kPi * w;
  out[1].w = out[0].w;
}

void CQuorExciter::WriteFirstBQ(const BIQUAD* s, cSingleBiquadCoefs* d) {
  d->b2 = static_cast<float>(s->b2);
  d->b1 = static_cast<float>(s->b1);
  d->b0 = static_cast<float>(s->b0);
  d->a2 = static_cast<float>(s->a2);
  d->a1 = static_cast<float>(s->a1);
}

void CQuorExciter::WriteLoopedBQ(const BIQUAD* s, cSingleBiquadCoefs* d) { WriteFirstBQ(s, d); }

void CQuorExciter::WriteFirstAllpass(const BIQUAD* s, cSingleBiquadCoefs* d) {
  const auto a1 = static_cast<float>(s->a1);
  const auto a2 = static_cast<float>(s->a2);
  d->b2 = 1.0f;
  d->b1 = a1;
  d->b0 = a2;
  d->a2 = a2;
  d->a1 = a1;
}

void CQuorExciter::WriteLoopedAllpass(const BIQUAD* s, cSingleBiquadCoefs* d) { WriteFirstAllpass(s, d); }

void CQuorExciter::WriteBypassFilter(const BIQUAD* /*s*/, cSingleBiquadCoefs* d) {
  *d = cSingleBiquadCoefs{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
}

void CQuorExciter::WriteDirectAllpass(const BIQUAD* s) {
  auto* c = PrepareCoefs<Coefs>();
  if (c == nullptr) return;
  for (int k = 0; k < 4; ++k) WriteFirstAllpass(&s[k], &c->directAp[k]);
}

bool CQuorExciter::PolesInside(const BIQUAD& s) {
  const auto a1 = static_cast<double>(static_cast<float>(s.a1));
  const auto a2 = static_cast<double>(static_cast<float>(s.a2));
  return std::fabs(a2) < 1.0 && std::fabs(a1) < 1.0 + a2;
}
