// Lane vectors and the per-block lane filters of the renderer.
//
// A lane vector holds one value per source lane: element k always belongs to
// lane k. The 32-lane form is four 8-float vectors, the 8-lane form one; both
// are 32-byte aligned so the block kernels can run them as AVX vectors.
//
// ComputeAllFilters turns the rendered head pose and the room's lanes into the
// per-lane, per-ear quantities the block processing applies (direction, gain,
// ear delays, head-shadow and pinna sections).
//
// Thread contract: ComputeAllFilters runs on the audio thread inside a block; it
// reads the current bank and writes the caller's output record and the lane
// delays of the states. It neither allocates nor locks. The pinna lookup is a
// pure function and safe anywhere.
#pragma once

#include "AmbisonicsV2.h"

template <typename T, int N>
struct alignas(N * sizeof(T) >= 32 ? 32 : N * sizeof(T)) CLaneVec {
  static constexpr int kLanes = N;
  T v[N];
  T& operator[](int i) { return v[i]; }
  const T& operator[](int i) const { return v[i]; }
};
using CFVec4 = CLaneVec<float, 4>;
using CFVec8 = CLaneVec<float, 8>;
using CDVec4 = CLaneVec<double, 4>;

// N vectors of V laid end to end; element k is lane k.
template <typename V, int N>
struct CMultiVec {
  static constexpr int kLanes = V::kLanes * N;
  V vec[N];
  auto& operator[](int lane) { return vec[lane / V::kLanes][lane % V::kLanes]; }
  const auto& operator[](int lane) const { return vec[lane / V::kLanes][lane % V::kLanes]; }
};
using CLaneVec32 = CMultiVec<CFVec8, 4>;

// Lane-parallel biquads, coefficient-major (b2, b1, b0, a2, a1 of every lane).
template <typename V>
struct cBQCoefsVec {
  V b2, b1, b0, a2, a1;
};
// Lane-parallel first-order sections (b0, b1, a0, a1); a0 is not used by the kernel.
template <typename V>
struct cFirstOrderCoefsVec {
  V b0, b1, a0, a1;
};

// Per-lane values kept between calls and recomputed only when their inputs
// differ from the kept ones: the trigonometry of each lane's direction in the
// room (the pose never moves it) and the air's loss along the lane's path.
struct sLaneGeometry {
  int valid[kAmbiNumLanes];
  float lateral[kAmbiNumLanes], polar[kAmbiNumLanes];
  float sinLateral[kAmbiNumLanes], cosLateral[kAmbiNumLanes];
  float sinPolar[kAmbiNumLanes], cosPolar[kAmbiNumLanes];
  // The air's loss of each lane for the distance, room radius and absorption
  // it was computed from.
  int airValid[kAmbiNumLanes];
  float airDistance[kAmbiNumLanes], airRadius[kAmbiNumLanes], airAbsorption[kAmbiNumLanes];
  float airGain[kAmbiNumLanes];
};

// Everything ComputeAllFilters produces for one pose; ear 0 is the left ear.
struct sLaneFilters {
  float azimuth[kAmbiNumLanes];
  float zenith[kAmbiNumLanes];
  float laneGain[kAmbiNumLanes];
  float laneTime[kAmbiNumLanes];
  int delay[kAmbiNumLanes][2];
  float shadowNum[kAmbiNumLanes][2][2];
  float shadowDen[kAmbiNumLanes][2][2];
  cFirstOrderCoefsVec<CLaneVec32> shadowVec[2];
  cBQCoefs<float> pinna[kAmbiNumLanes][2][3];
  cBQCoefsVec<CLaneVec32> pinnaVec32[2][3];
  cBQCoefsVec<CFVec8> pinnaVec8[2][3];
  sLaneGeometry geometry;  // all zero: nothing kept yet
};

// Grid step of the pinna model, 2 degrees in radians.
inline constexpr double kPinnaGridStepRad = 0.03490658476948738;
// Zenith of the grid's first row (1.54 degrees) and the largest zenith looked up.
inline constexpr double kPinnaZenithMin = 0.02686934359371662;
inline constexpr double kPinnaZenithMax = 3.1147232055664062;

// Per-lane directions, gains, ear delays, head-shadow and pinna sections for the
// pose in s.m_SmoothedHeadState, from the lanes of bank c and the lane gains in
// laneGainIn (one per lane), into out. Lanes of type -1 keep their previous
// outputs; azimuth and zenith are written only for the lanes whose pinna
// sections are looked up. out.geometry keeps per-lane work for the next call.
void ComputeAllFilters(const cCoefs<float>& c, sStates<float>& s, const float* laneGainIn, sLaneFilters& out);

// The three pinna sections of one ear for a direction (azimuth 0..2 pi, counter-
// clockwise from the front; zenith measured from the grid's first row). K and
// K2 are the bilinear constant pre-warped at 5 kHz and its square; amount below
// 1 blends each section towards a flat 1/3.
void getPinna2DigitalCoefs3DSerial(float azimuth, float zenith, const float (*grid)[89][17], cBQCoefs<float>* s0,
                                   cBQCoefs<float>* s1, cBQCoefs<float>* s2, float K, float K2, float amount);
