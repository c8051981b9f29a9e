// The per-frame stages of the intelligent volume's look-ahead gain (minimum
// tree, program-dependent release, trapezoid average, delay line), as inline
// functions on a ring, an index and a state the caller passes. CIVolSt's
// static stages forward to them; a kernel that keeps the state and geometry in
// locals for the length of a frame calls them directly, so the compiler sees
// one body instead of four calls through memory it cannot keep in registers.
//
// The release and the peak holds are written as value selects, not branches:
// their conditions flip on programme material at random, and the arithmetic of
// each selected value is unchanged, so results are identical either way.
//
// Thread contract: pure functions of their arguments; the caller owns the ring
// and the state (the audio thread, for CIVolSt).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "IVolSt.h"

namespace kelto::dsp::ivol {

inline constexpr double kFixScale = 2147483647.0;
inline constexpr double kFixUnit = 4.656612873077e-10;  // 2^-31

inline float MinF(float a, float b) { return b < a ? b : a; }
inline float MaxF(float a, float b) { return a < b ? b : a; }

inline float LoadF(const uint32_t* ring, int32_t i) { return std::bit_cast<float>(ring[i]); }
inline void StoreF(uint32_t* ring, int32_t i, float v) { ring[i] = std::bit_cast<uint32_t>(v); }

inline int32_t Cyclic(int32_t i, int32_t n, int32_t d) {
  const int32_t j = i + d;
  return j >= n ? j - n : j;
}

// A relaxation-table index from a scaled value (already offset by 0.5); NaN
// takes the top entry.
inline int32_t TableIndex(float v) {
  if (!(v < 511.0f)) return 511;
  return v > 0.0f ? static_cast<int32_t>(v) : 0;
}

// The value of the average's input in 1.31 fixed point; the average only ever
// sees gains in 0 .. 1, so anything outside (or NaN) is held at the bound
// instead of overflowing the conversion (1.0 itself converts to the top code).
inline int32_t ToFix(float v) {
  float c = v > 0.0f ? v : 0.0f;
  c = c < 1.0f ? c : 1.0f;
  return static_cast<int32_t>(static_cast<double>(c) * kFixScale);
}

// Minimum over the last N values; advances the index by N - 1. Level j of the
// tree holds the minimum over 2^j frames; it is stored where the ring brings
// it, 2^j frames later, to the position level j + 1 reads.
inline float EMin(float q, uint32_t* ring, int32_t& index, const IVolGeometry& g) {
  int32_t i = index;
  StoreF(ring, i, q);
  int32_t step = 1;
  for (; (step << 1) < g.N; step <<= 1) {
    i = Cyclic(i, g.R, step);
    q = MinF(q, LoadF(ring, i));
    StoreF(ring, i, q);
  }
  // The top level is read, never stored: nothing reads further up.
  if (step < g.N) {
    i = Cyclic(i, g.R, step);
    q = MinF(q, LoadF(ring, i));
  }
  index = i;
  return q;
}

// Trapezoid average: two box filters (A and B taps) as a double integrator of
// the comb x[n] - x[n-A] - x[n-B] + x[n-A-B]; wrap-around in 32 bits cancels
// exactly. Advances the index by N + 1.
inline float Average(float v, uint32_t* ring, IVolState& s, const IVolGeometry& g) {
  const int32_t i = s.RingIndex;
  const uint32_t x = static_cast<uint32_t>(ToFix(v) >> g.Shift);
  ring[i] = x;
  const uint32_t y = x - ring[Cyclic(i, g.R, g.A)] - ring[Cyclic(i, g.R, g.B)] - static_cast<uint32_t>(s.AvgY2) +
                     ring[Cyclic(i, g.R, g.N + 1)] + 2u * static_cast<uint32_t>(s.AvgY1);
  s.AvgY2 = s.AvgY1;
  s.AvgY1 = static_cast<int32_t>(y);
  s.RingIndex = Cyclic(i, g.R, g.N + 1);
  const float avg = static_cast<float>(static_cast<double>(static_cast<int32_t>(y)) * kFixUnit);
  s.AvgMin = MinF(s.AvgMin, avg);
  return avg;
}

// Smoothed minimum and program-dependent release; returns the new output.
inline float PDR(float q, IVolState& s, float minAtk, float minRel, float indexScale, const float* t1,
                 const float* t2) {
  float e = s.MinSmooth;
  e = q + (e - q) * (e > q ? minAtk : minRel);
  s.MinSmooth = e;
  const float low = MinF(q, e);
  // A falling gain is taken at once, a rising one follows at the release rate:
  // the released value where the last output is at or below the new minimum,
  // else the minimum. The release factor is a product of positive table
  // entries, so the released value lies at or below the minimum exactly when
  // the last output does (a sum with a term of one sign never rounds past the
  // other side), and the smaller of the two is that choice without a branch.
  const float released = low + s.Release * (s.ReleaseOut - low);
  const float m = MinF(released, low);
  s.ReleaseOut = m;
  s.Release = t1[TableIndex(e * indexScale + 0.5f)] * t2[TableIndex((2.0f * e - m) * indexScale + 0.5f)];
  return m;
}

// Delays one frame of `count` channels (at most 4) by N frames and advances the
// index by 4 N.
inline void DelayFrame(const float* x, float* delayed, int count, uint32_t* ring, int32_t& index,
                       const IVolGeometry& g) {
  int32_t i = index;
  for (int ch = 0; ch < count; ++ch) {
    StoreF(ring, i, x[ch]);
    i = Cyclic(i, g.R, g.N);
    delayed[ch] = LoadF(ring, i);
  }
  for (int ch = count; ch < 4; ++ch) i = Cyclic(i, g.R, g.N);
  index = i;
}

// The holds start at 0 and only rise, so a zero of either sign leaves them as
// they are and the magnitude can come from fabs, which needs no branch.
inline void UpdatePeaks(float l, float r, IVolState& s) {
  const float al = std::fabs(l);
  const float ar = std::fabs(r);
  s.PeakL = s.PeakL < al ? al : s.PeakL;
  s.PeakR = s.PeakR < ar ? ar : s.PeakR;
}

}  // namespace kelto::dsp::ivol
