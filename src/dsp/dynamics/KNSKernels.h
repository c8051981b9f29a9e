// The arithmetic of one noise-suppressor band, written once for a single band
// (V = float) and for a lane vector of bands (V = CFVec4 / CFVec8). The band's
// scalar kernels and the suppressor's lane pipelines both call these, so a lane
// computes bit for bit what the band computes for the same inputs.
//
// All-pass sections carry their pair as (a2, a1) and run in direct form I:
//   y = a2 u + a1 u1 + u2 - a1 y1 - a2 y2,   state {u1, u2, y1, y2}.
//
// Thread contract: stateless functions; the caller owns the state it passes
// (the audio thread's band or lane states).
#pragma once

#include "KNSVectors.h"

namespace kns {

template <class V>
inline V AllPass2(V u, V a2, V a1, V* s) {
  const V y = a2 * u + a1 * s[0] + s[1] - a1 * s[2] - a2 * s[3];
  s[1] = s[0];
  s[0] = u;
  s[3] = s[2];
  s[2] = y;
  return y;
}

// First-order all-pass y = d u + u1 - d y1, state {u1, y1}.
template <class V>
inline V AllPass1(V u, V d, V* s) {
  const V y = d * u + s[0] - d * s[1];
  s[0] = u;
  s[1] = y;
  return y;
}

// Band-type detector: a band-pass made by taking the two edge all-passes in
// series and subtracting their merged first-order pair. det[k] = det coefficient k;
// states: three sections of four values each.
template <class V>
inline V BandDetector(V u, const V* det, V* sA, V* sB, V* sC) {
  const V a = AllPass2(u, det[0], det[1], sA);
  const V b = AllPass2(u, det[2], det[3], sB);
  const V c = AllPass2(b, det[4], det[5], sC);
  return c - a;
}

// Three equaliser sections ((1 + A) + g (1 - A)) / 2 around the band frequency,
// the last one without the halving (x arrives already halved). ap holds the
// pairs (a2, a1) of the sections in order; states: three times four values.
template <class V>
inline V BandEqualiser(V x, V g, const V* ap, V* s) {
  const V half(0.5f);
  const V a0 = AllPass2(x, ap[0], ap[1], s);
  const V v1 = (x + a0 + (x - a0) * g) * half;
  const V a1 = AllPass2(v1, ap[2], ap[3], s + 4);
  const V v2 = (v1 + a1 + (v1 - a1) * g) * half;
  const V a2 = AllPass2(v2, ap[4], ap[5], s + 8);
  return v2 + a2 + (v2 - a2) * g;
}

// Coefficients of one estimator step (a band's record or one lane vector each).
template <class V>
struct EstimatorCoefs {
  V levelFloor;
  V gateLevel;
  V adaptThrPosition;
  V thrCeiling;
  V thrFloor;
  V thrOffsetGain;
  V expanderGain;
  V minAdaptReductionGain;
  V peakRise;
  V peakFall;
  V envRelease;  // 2 - peakRise
  V noiseRise;
  V noiseFall;
  V floorRise;
  V floorFall;
  V gainRise;
  V gainFall;
};

template <class V>
struct EstimatorStates {
  V* E;
  V* N;
  V* L;
  V* M;
  V* G;
};

// Rectifier, envelope and the gated noise-floor factors shared by both steps.
template <class V>
struct TrackerFactors {
  V a;
  V fN;
  V fL;
  V kM0;
};

template <class V>
inline TrackerFactors<V> Track(const EstimatorCoefs<V>& c, const EstimatorStates<V>& s, V x) {
  const V one(1.0f);
  const V zero(0.0f);
  TrackerFactors<V> t;
  t.a = Abs(x) + c.levelFloor;
  // Instant attack, release with the peak tracker's rise constant.
  const V k = Select(Less(*s.E, t.a), zero, c.envRelease);
  *s.E = k * *s.E + (one - k) * t.a;
  // Below the gate the trackers hold and the floor may only rise.
  const auto gated = Less(*s.E, c.gateLevel);
  t.fN = Select(gated, one, Select(Less(*s.N, *s.E), c.noiseRise, c.noiseFall));
  t.fL = Select(gated, one, Select(Less(*s.L, *s.E), c.peakRise, c.peakFall));
  t.kM0 = Select(gated, one, c.floorFall);
  return t;
}

// Expander law, adaptive floor and the gain smoother, from the threshold T.
template <class V>
inline V ApplyGainLaw(const EstimatorCoefs<V>& c, const EstimatorStates<V>& s, V a, V T, V kM0, V refNoise) {
  const V one(1.0f);
  const V m = Min(refNoise / *s.N * c.expanderGain, c.minAdaptReductionGain);
  const V T2 = T * T;
  const V T4 = T2 * T2;
  const V a2 = a * a;
  const V a4 = a2 * a2;
  const V g = T4 / (a4 + T4);
  const V kM = Select(Less(*s.M, m), c.floorRise, kM0);
  *s.M = kM * *s.M + (one - kM) * m;
  const V g2 = g * g;
  const V target = (one - g2) + *s.M * g2;
  const V kG = Select(Less(*s.G, target), c.gainRise, c.gainFall);
  *s.G = kG * *s.G + (one - kG) * target;
  return *s.G;
}

// One full estimator step; returns the new gain G.
template <class V>
inline V EstimateNR(const EstimatorCoefs<V>& c, const EstimatorStates<V>& s, V x, V refNoise, V thrFactor,
                    V levelRatio, V invLevelRatio) {
  const TrackerFactors<V> t = Track(c, s, x);
  *s.N = *s.N * t.fN;
  const V Ta = invLevelRatio * *s.L * c.adaptThrPosition * levelRatio;
  const V Tb = (c.thrCeiling - Min(levelRatio * levelRatio, V(160000.0f)) * V(0.000275786f)) * *s.N;
  *s.L = *s.L * t.fL;
  const V T = Max(c.thrOffsetGain * *s.N, Min(Ta, Tb) + c.thrFloor) * thrFactor;
  return ApplyGainLaw(c, s, t.a, T, t.kM0, refNoise);
}

// The light step: the threshold blends noise floor and peak level directly.
template <class V>
inline V EstimateNRLight(const EstimatorCoefs<V>& c, const EstimatorStates<V>& s, V x, V refNoise) {
  const TrackerFactors<V> t = Track(c, s, x);
  *s.N = *s.N * t.fN;
  *s.L = *s.L * t.fL;
  const V T = c.thrOffsetGain * *s.N * (V(1.0f) - c.adaptThrPosition) + *s.L * c.adaptThrPosition;
  return ApplyGainLaw(c, s, t.a, T, t.kM0, refNoise);
}

}  // namespace kns
