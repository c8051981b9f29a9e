// The upmixer's five-band complementary crossover on two-lane samples.
//
// Sixteen direct-form-I biquad sections S0..S15, each five coefficients
// {b2, b1, b0, a2, a1} for y = b0 x + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2],
// in this order: LP_B, LP_B, AP_C, AP_D, LP_A, LP_A, AP_A, AP_B, AP_A, LP_C, LP_C,
// AP_D, AP_C, LP_D, LP_D, AP_D (LP_X the low-pass at corner X, AP_X its matching
// all-pass). Each upper band is taken by subtracting a squared low-pass from the
// matching all-pass, so the five bands always add up to the input passed through
// AP_A AP_B AP_C AP_D, whatever the corners: splitting, processing and adding the
// bands again never colours an unprocessed signal.
//
// Thread contract: free functions over caller-owned coefficient and state
// arrays; they allocate nothing and touch nothing else (audio-thread safe).
#pragma once

#include "Upmix_DVec2.h"

namespace kelto::dsp::upmix {

inline constexpr int kCrossoverSections = 16;
inline constexpr int kCrossoverCoefficients = kCrossoverSections * 5;

// Layout of the crossover state (CDVec2 entries). A triplet holds
// {v[n-2], v[n-1], v[n]} after a sample; a pair holds {y[n-2], y[n-1]}. A section
// that feeds the next one shares its output triplet with that section's input.
enum CrossoverStateIndex : int {
  kXoInput = 0,                        // triplet: x
  kXoLowCascade = 3,                   // six triplets: outputs of S0..S5
  kXoS6 = kXoLowCascade + 6 * 3,       // pair
  kXoS7 = kXoS6 + 2,                   // pair
  kXoHighB = kXoS7 + 2,                // triplet: hB = S7(x) - S1(S0(x))
  kXoMidCascade = kXoHighB + 3,        // four triplets: outputs of S8..S11
  kXoS12 = kXoMidCascade + 4 * 3,      // pair
  kXoHighC = kXoS12 + 2,               // triplet: hC = S12(u) - S10(S9(u))
  kXoS13 = kXoHighC + 3,               // triplet: output of S13, input of S14
  kXoS14 = kXoS13 + 3,                 // pair
  kXoS15 = kXoS14 + 2,                 // pair
  kCrossoverStateSize = kXoS15 + 2,
};

// n steps of a direct-form-I biquad cascade. `coefficients` starts at the a2
// of the first section that takes part with its feedback (entries a2, a1 of that
// section, then b2, b1, b0 of the next); `junctions` holds one output triplet per
// section, {y[n-3], y[n-2], y[n-1]} on entry and {y[n-2], y[n-1], y[n]} on exit.
// On entry *acc is the first section's feed-forward part; on return it is the
// feed-forward part of the section after the last one handled. n <= 0 does nothing.
void BQLoop(int n, CDVec2* acc, CDVec2* coefficients, CDVec2* junctions);

// One two-lane sample through the network; writes the five bands (band0 lowest).
// `coefficients` holds kCrossoverCoefficients entries, `state` kCrossoverStateSize
// entries (zero for a silent past).
void Crossover(CDVec2 x, CDVec2* band0, CDVec2* band1, CDVec2* band2, CDVec2* band3, CDVec2* band4,
               CDVec2* coefficients, CDVec2* state);

}  // namespace kelto::dsp::upmix
