// CBiquadSt: a float biquad for mono or stereo,
//   y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2],
// with its five coefficients {b0, b1, b2, a1, a2} in the double-buffered record of
// CQuorBaseClass. Owners keep sections as members and register them as children
// so that the sections' coefficients switch together with the owner's.
//
// Thread contract
//   Audio thread: process, processMultiChannel (they read the current block and
//     the states).
//   Control thread: Set (writes the prepare block; the owner then pends and hands
//     over), and the designers, which only write the caller's array.
//   Set-up (no block running): Init, InitStates.
#pragma once

#include <cstdint>

#include "QuorBaseClass.h"

// Parametric description of a section (five doubles, in this order).
struct FilterParamSt {
  double frequency;  // centre or corner frequency f0, Hz
  double Q;
  double lowGain;    // gain of the constant term, dB
  double bandGain;   // gain of the s term, dB
  double highGain;   // gain of the s^2 term, dB
};

class CBiquadSt : public CQuorBaseClass {
 public:
  static constexpr unsigned int kMaxChannels = 2;
  static constexpr int kCoefs = 5;

  CBiquadSt() = default;
  ~CBiquadSt() override = default;

  // A 20-byte record at sample rate 0 (a section has no cross-fade of its own);
  // channels above two are limited to two. coefs (five floats) go to the prepare
  // block, which is the block the section filters with right after a first
  // initialisation; a null coefs at the first initialisation gives the identity
  // section, at a re-initialisation it keeps the coefficients.
  void Init(const float* coefs, mInitType initType, unsigned int numChannels);
  void InitStates();
  // Five floats into the prepare block.
  void Set(const float* coefs);

  // One sample of channel 0 with the current coefficients.
  float process(float x) {
    const float* c = CurrentCoefs<float>();
    if (c == nullptr) return x;
    float* s = mStates[0];
    float t = c[1] * s[0] + c[2] * s[1];
    t = t + c[0] * x;
    t = t - c[3] * s[2];
    const float y = t - c[4] * s[3];
    s[1] = s[0];
    s[0] = x;
    s[3] = s[2];
    s[2] = y;
    return y;
  }
  // One frame: in[c] -> out[c] for each channel c < mNumChannels; in and out are distinct.
  void processMultiChannel(const float* in, float* out);

  // Regalia-Mitra peaking section; type 0 plain, other types shaped like the 20 dB
  // section. gainDb exactly 0 gives the identity.
  static void ComputeMitraBiquad(int type, float freq, float q, float gainDb, float fs, float* coefs);
  // Section from a parametric description through the pre-warped bilinear transform.
  static void ComputeParametricToBiquad(const FilterParamSt* param, float fs, float* coefs);
  // Scales b0, b1, b2 by 2^-shift so that none exceeds 2 in magnitude.
  static void NormaliseEqSec(float* coefs, int* shift);

  unsigned int NumChannels() const { return mNumChannels; }

 protected:
  unsigned int mNumChannels = 1;
  float mStates[kMaxChannels][4] = {};
};
