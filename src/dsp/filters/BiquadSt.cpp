#include "BiquadSt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bilinear.h"

namespace {
constexpr float kIdentity[CBiquadSt::kCoefs] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
}

void CBiquadSt::Init(const float* coefs, mInitType initType, unsigned int numChannels) {
  const bool first = initType == kInitFirst || !IsInitialized();
  InitBaseClass(static_cast<int>(sizeof(float) * kCoefs), 0.0f, initType);
  mNumChannels = std::min(numChannels, kMaxChannels);
  InitStates();
  if (coefs != nullptr) {
    Set(coefs);
  } else if (first) {
    Set(kIdentity);
  }
}

void CBiquadSt::InitStates() {
  for (unsigned int c = 0; c < mNumChannels; ++c) std::fill(std::begin(mStates[c]), std::end(mStates[c]), 0.0f);
}

void CBiquadSt::Set(const float* coefs) {
  float* p = PrepareCoefs<float>();
  if (p != nullptr) std::memcpy(p, coefs, sizeof(float) * kCoefs);
}

void CBiquadSt::processMultiChannel(const float* in, float* out) {
  const float* c = CurrentCoefs<float>();
  if (c == nullptr) {
    for (unsigned int ch = 0; ch < mNumChannels; ++ch) out[ch] = in[ch];
    return;
  }
  const float b0 = c[0];
  const float b1 = c[1];
  const float b2 = c[2];
  const float a1 = c[3];
  const float a2 = c[4];
  for (unsigned int ch = 0; ch < mNumChannels; ++ch) {
    float* s = mStates[ch];
    float y = b0 * in[ch] + b1 * s[0] + b2 * s[1];
    s[1] = s[0];
    s[0] = in[ch];
    y = y - (a1 * s[2] + a2 * s[3]);
    s[3] = s[2];
    s[2] = y;
    out[ch] = y;
  }
}

void CBiquadSt::ComputeMitraBiquad(int type, float freq, float q, float gainDb, float fs, float* coefs) {
  const float r = std::min(0.5f, freq / fs);
  const double phi = 6.2831854820251465 * static_cast<double>(r);
  double bw = phi / static_cast<double>(q) * 0.5;
  // q = 0 (and a q that is negative or not a number) reaches the 1.5 rad limit
  // instead of moving the poles outside the unit circle.
  if (!(bw >= 0.0) || bw > 1.5 || !(q > 0.0f)) bw = 1.5;
  const double t = std::tan(bw);
  const double k = (1.0 - t) / (1.0 + t);
  if (gainDb == 0.0f) {
    std::copy(std::begin(kIdentity), std::end(kIdentity), coefs);
    return;
  }
  const float kGainF = std::pow(10.0f, gainDb / 20.0f);
  const double kGain = static_cast<double>(kGainF);
  const double v = type == 0 ? kGain : 10.0;
  const double h0 = (v + 1.0) / 2.0;
  const double h1 = -(v - 1.0) / 2.0;
  const double c1 = -std::cos(phi) * (1.0 + k);
  const double p0 = h0 + h1 * k;
  const double p2 = h1 + h0 * k;
  if (type == 0) {
    // (1 + A) / 2 + K (1 - A) / 2 with the all-pass A of (c1, k).
    coefs[0] = static_cast<float>(p0);
    coefs[1] = static_cast<float>(c1);
    coefs[2] = static_cast<float>(p2);
    coefs[3] = static_cast<float>(c1);
    coefs[4] = static_cast<float>(k);
    return;
  }
  // (g P + h) / (h P + g) for the 20 dB section P: gain K at freq with P's shape.
  const double g = (v * kGain - 1.0) / ((v - 1.0) * (kGain + 1.0));
  const double h = 1.0 - g;
  const double d = p0 * h + g;
  coefs[0] = static_cast<float>((p0 * g + h) / d);
  coefs[1] = static_cast<float>(c1 / d);
  coefs[2] = static_cast<float>((p2 * g + k * h) / d);
  coefs[3] = static_cast<float>(c1 / d);
  coefs[4] = static_cast<float>((k * g + p2 * h) / d);
}

void CBiquadSt::ComputeParametricToBiquad(const FilterParamSt* param, float fs, float* coefs) {
  const double g0 = std::pow(10.0, param->lowGain / 20.0);
  const double g1 = std::pow(10.0, param->bandGain / 20.0);
  const double g2 = std::pow(10.0, param->highGain / 20.0);
  // A band above Nyquist is put just below it, where the pre-warped transform
  // still has a stable mapping.
  const double top = kMaxWarpFraction * static_cast<double>(fs);
  const double f0 = param->frequency > top ? top : param->frequency;
  const double w0 = 6.2831854820251465 * f0;
  const double num[3] = {g0, g1 / (w0 * param->Q), g2 / (w0 * w0)};
  const double den[3] = {1.0, 1.0 / (w0 * param->Q), 1.0 / (w0 * w0)};
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a0 = 1.0;
  double a1 = 0.0;
  double a2 = 0.0;
  // A zero frequency or quality makes the prototype singular; the transform then
  // returns the pass-through section.
  biq_wrraped(num, den, static_cast<double>(fs), b0, b1, b2, a0, a1, a2, f0);
  coefs[0] = static_cast<float>(b0);
  coefs[1] = static_cast<float>(b1);
  coefs[2] = static_cast<float>(b2);
  coefs[3] = static_cast<float>(a1);
  coefs[4] = static_cast<float>(a2);
}

void CBiquadSt::NormaliseEqSec(float* coefs, int* shift) {
  const double m = std::max({std::fabs(static_cast<double>(coefs[0])), std::fabs(static_cast<double>(coefs[1])),
                             std::fabs(static_cast<double>(coefs[2]))});
  // Bounded: an infinite coefficient must not loop for ever.
  int n = 0;
  while (n < 150 && m * std::ldexp(1.0, -n) > 2.0) ++n;
  const auto scale = static_cast<float>(std::ldexp(1.0, -n));
  coefs[0] *= scale;
  coefs[1] *= scale;
  coefs[2] *= scale;
  *shift = n;
}
