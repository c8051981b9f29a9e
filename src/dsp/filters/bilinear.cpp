#include "bilinear.h"

#include <cmath>

const double rm[3][3] = {{1.0, 0.0, 0.0}, {2.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};

namespace {

constexpr double kPi = 3.14159265358979;
constexpr double kTwoPi = 6.28318530717958;

struct Section {
  double b[3];
  double a[3];
};

constexpr Section kPassThrough{{1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};

double BilinearConstant(double fs, double fWarp) {
  if (fWarp == -1.0) return 2.0 * fs;
  // At fs/2 the tangent has its pole (K = 0 puts the poles on the unit circle)
  // and above it K turns negative, mapping the stable half-plane outside the
  // circle: a section designed for a higher rate would blow up. The warp point
  // is held just below Nyquist, where K stays positive and well conditioned.
  const double top = kMaxWarpFraction * fs;
  const double f = std::fabs(fWarp) > top ? top : std::fabs(fWarp);  // a NaN stays a NaN
  const double w = kTwoPi * f;
  return w / std::tan(w / fs * 0.5);
}

bool Finite(const Section& s) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(s.b[i]) || !std::isfinite(s.a[i])) return false;
  }
  return true;
}

Section Transform(const double* num, const double* den, double k) {
  if (!std::isfinite(k)) return kPassThrough;
  double m[3][3];
  for (int i = 0; i < 3; ++i) m[i][0] = rm[i][0];
  m[0][1] = k;
  m[0][2] = k * k;
  m[1][1] = 0.0;
  m[1][2] = -2.0 * k * k;
  m[2][1] = -k;
  m[2][2] = k * k;
  Section s{};
  for (int i = 0; i < 3; ++i) {
    s.b[i] = m[i][0] * num[0] + m[i][1] * num[1] + m[i][2] * num[2];
    s.a[i] = m[i][0] * den[0] + m[i][1] * den[1] + m[i][2] * den[2];
  }
  if (s.a[0] == 0.0) return kPassThrough;
  const double r = 1.0 / s.a[0];
  for (int i = 0; i < 3; ++i) {
    s.b[i] *= r;
    s.a[i] *= r;
  }
  return Finite(s) ? s : kPassThrough;
}

void Emit(const Section& s, double& b0, double& b1, double& b2, double& a0, double& a1, double& a2) {
  b0 = s.b[0];
  b1 = s.b[1];
  b2 = s.b[2];
  a0 = s.a[0];
  a1 = s.a[1];
  a2 = s.a[2];
}

}  // namespace

int biq_wrraped(const double* num, const double* den, double fs, double& b0, double& b1, double& b2, double& a0,
                double& a1, double& a2, double fWarp) {
  Emit(Transform(num, den, BilinearConstant(fs, fWarp)), b0, b1, b2, a0, a1, a2);
  return 0;
}

int GQF2biq_digital(double G, double bw, double f0, double fs, double /*extra*/, double& b0, double& b1, double& b2,
                    double& a0, double& a1, double& a2) {
  // Orfanidis' peaking design with reference gain 1 and the analog Nyquist gain.
  const double nyq = fs / 2.0;
  const double delta = bw * f0 / std::sqrt(G);
  const double nn = nyq * nyq;
  const double dn = nn - f0 * f0;
  const double g1sq = ((G * delta) * (G * delta) * nn + dn * dn) / (dn * dn + delta * delta * nn);
  const double g1 = std::sqrt(g1sq);
  const double gbsq = G * g1;
  const double gg = G * G;
  const double tw = std::tan(kPi * f0 / fs);
  const double w2 = std::sqrt(std::fabs(gg - g1sq) / std::fabs(gg - 1.0)) * tw * tw;
  const double deltaP = delta / std::sqrt((gbsq - 1.0) / (gg - gbsq));
  const double dw = (1.0 + std::sqrt(std::fabs(gbsq - 1.0) / std::fabs(gbsq - g1sq)) * w2) * std::tan(kPi * deltaP / fs);
  const double c = std::fabs(gbsq - g1sq) * dw * dw -
                   2.0 * w2 * (std::fabs(gbsq - g1) - std::sqrt(std::fabs(gbsq - g1sq) * std::fabs(gbsq - 1.0)));
  const double d = 2.0 * w2 * (std::fabs(gg - g1) - std::sqrt(std::fabs(gg - 1.0) * std::fabs(gg - g1sq)));
  const double a = std::sqrt((c + d) / std::fabs(gg - gbsq));
  const double b = std::sqrt((gg * c + gbsq * d) / std::fabs(gg - gbsq));
  const double e = 1.0 + a + w2;
  Section s{{(g1 + b + w2) / e, -2.0 * (g1 - w2) / e, (g1 - b + w2) / e}, {1.0, -2.0 * (1.0 - w2) / e, (1.0 - a + w2) / e}};
  Emit(Finite(s) ? s : kPassThrough, b0, b1, b2, a0, a1, a2);
  return 0;
}

int lowpass_to_shelve(double fs, double fc, double& b0, double& b1, double& b2, double& a0, double& a1, double& a2) {
  const double nyq = fs / 2.0;
  const double fc2 = fc * fc;
  const double g = fc2 / std::sqrt((fc2 - nyq * nyq) * (fc2 - nyq * nyq) + 2.0 * nyq * nyq * fc2);
  const double r = std::sqrt(g);
  const double q = 0.55 * fc / (fc - 500.0);
  // At and below 500 Hz the quality is infinite or negative: the prototype would
  // ring for ever or grow, so the shelf is left out.
  if (!std::isfinite(q) || q <= 0.0) {
    Emit(kPassThrough, b0, b1, b2, a0, a1, a2);
    return 0;
  }
  const double f0 = std::pow(fc2 * fc2 * (1.0 / g - 1.0), 0.25);
  const double w0 = 6.283185307179586 * f0;
  const double g4 = std::pow(g, 0.25);
  const double num[3] = {w0 * w0, w0 * g4 / q, r};
  const double den[3] = {w0 * w0, w0 / (q * g4), 1.0 / r};
  Emit(Transform(num, den, BilinearConstant(fs, f0)), b0, b1, b2, a0, a1, a2);
  return 0;
}
