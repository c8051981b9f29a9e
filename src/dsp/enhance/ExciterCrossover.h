// The exciter's five-band complementary crossover network, written once for the
// two lane types it runs on: CDVec2 (both channels, double precision) in the
// full-rate kernel and float (the mono sum) in the light kernel.
//
// Coefficients: 16 sections of five words {b2, b1, b0, a2, a1}, section j at
// 5 (j - 1). Every section is y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2; a section
// that feeds the next shares its output history with that section's input.
//
// State layout (kCrossoverStates values, oldest first in every history):
//   0  input x[n-2], x[n-1], x[n]
//   3  five output triplets of sections 1..5 (the first cascade)
//   18 band 0 = output history of section 6
//   20 output history of section 7
//   22 output history of section 8
//   24 H1 = section 8 - section 2, three values
//   27 three output triplets of sections 9..11 (the second cascade)
//   36 band 2 = output history of section 12
//   38 output history of section 13
//   40 H2 = section 13 - section 11, three values
//   43 output triplet of section 14 (input of section 15)
//   46 band 3 = output history of section 15
//   48 output history of section 16
//
// Internal to the exciter's sources.
#pragma once

namespace kelto::exciter {

inline constexpr int kStateInput = 0;
inline constexpr int kStateCascade1 = 3;
inline constexpr int kStateBand0 = 18;
inline constexpr int kStateS7 = 20;
inline constexpr int kStateS8 = 22;
inline constexpr int kStateH1 = 24;
inline constexpr int kStateCascade2 = 27;
inline constexpr int kStateBand2 = 36;
inline constexpr int kStateS13 = 38;
inline constexpr int kStateH2 = 40;
inline constexpr int kStateS14 = 43;
inline constexpr int kStateBand3 = 46;
inline constexpr int kStateS16 = 48;
inline constexpr int kStateCount = 50;

template <class T>
inline void Push3(T* h, const T& v) {
  h[0] = h[1];
  h[1] = h[2];
  h[2] = v;
}

// n cascade steps; see CQuorExciter::BQLoop.
template <class T>
inline void CascadeLoop(int n, T& acc, const T* c, T* j) {
  for (int i = 0; i < n; ++i, c += 5, j += 3) {
    const T y = acc - (c[0] * j[1] + c[1] * j[2]);
    acc = c[2] * j[1] + c[3] * j[2] + c[4] * y;
    Push3(j, y);
  }
}

// The recursion of a section whose feed-forward sum is acc; h = {y[n-2], y[n-1]}.
template <class T>
inline T Feedback(const T* c, const T& acc, T* h) {
  const T y = acc - (c[3] * h[0] + c[4] * h[1]);
  h[0] = h[1];
  h[1] = y;
  return y;
}

// Whole section on the input triplet in = {x[n-2], x[n-1], x[n]}.
template <class T>
inline T Section(const T* c, const T* in, T* h) {
  return Feedback(c, c[0] * in[0] + c[1] * in[1] + c[2] * in[2], h);
}

// The same with a three-value output history that a following section reads.
template <class T>
inline T SectionToTriplet(const T* c, const T* in, T* out3) {
  const T y = c[0] * in[0] + c[1] * in[1] + c[2] * in[2] - (c[3] * out3[1] + c[4] * out3[2]);
  Push3(out3, y);
  return y;
}

template <class T>
inline void CrossoverNetwork(const T& x, T* band0, T* band1, T* band2, T* band3, T* band4, const T* c, T* s) {
  T* in = s + kStateInput;
  T* j1 = s + kStateCascade1;
  T* h1 = s + kStateH1;
  T* j2 = s + kStateCascade2;
  T* h2 = s + kStateH2;

  // Sections 1..6 as one cascade: LP_1, LP_1, (AP_2, AP_3), LP_0, LP_0.
  Push3(in, x);
  T acc = c[0] * in[0] + c[1] * in[1] + c[2] * in[2];
  CascadeLoop(5, acc, c + 3, j1);
  const T b0 = Feedback(c + 25, acc, s + kStateBand0);
  *band0 = b0;
  // Section 7 (AP_0) on the output of section 4.
  *band1 = Section(c + 30, j1 + 9, s + kStateS7) - b0;
  // Section 8 (AP_1) on the input, minus the low branch (output of section 2).
  Push3(h1, Section(c + 35, in, s + kStateS8) - j1[5]);

  // Sections 9..12 as one cascade on H1: (AP_0), LP_2, LP_2, (AP_3).
  acc = c[40] * h1[0] + c[41] * h1[1] + c[42] * h1[2];
  CascadeLoop(3, acc, c + 43, j2);
  *band2 = Feedback(c + 55, acc, s + kStateBand2);
  // Section 13 (AP_2) on the output of section 9, minus the output of section 11.
  Push3(h2, Section(c + 60, j2, s + kStateS13) - j2[8]);

  // Sections 14, 15 (LP_3 twice) and 16 (AP_3) on H2.
  SectionToTriplet(c + 65, h2, s + kStateS14);
  const T b3 = Section(c + 70, s + kStateS14, s + kStateBand3);
  *band3 = b3;
  *band4 = Section(c + 75, h2, s + kStateS16) - b3;
}

}  // namespace kelto::exciter
