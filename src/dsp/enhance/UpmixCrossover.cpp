#include "UpmixCrossover.h"

namespace kelto::dsp::upmix {

namespace {

// Offsets inside one section's five coefficients.
constexpr int kB2 = 0;
constexpr int kB1 = 1;
constexpr int kB0 = 2;
constexpr int kA2 = 3;
constexpr int kA1 = 4;

inline void Push(CDVec2* triplet, const CDVec2& v) {
  triplet[0] = triplet[1];
  triplet[1] = triplet[2];
  triplet[2] = v;
}

// Feed-forward part of a section on an input triplet {x[n-2], x[n-1], x[n]}.
inline CDVec2 FeedForward(const CDVec2* c, const CDVec2* in) {
  return c[kB2] * in[0] + c[kB1] * in[1] + c[kB0] * in[2];
}

// Completes a section whose output history is a pair {y[n-2], y[n-1]}.
inline CDVec2 FeedbackPair(const CDVec2* c, const CDVec2& acc, CDVec2* pair) {
  const CDVec2 y = acc - (c[kA2] * pair[0] + c[kA1] * pair[1]);
  pair[0] = pair[1];
  pair[1] = y;
  return y;
}

// Completes a section whose output history is a triplet (it feeds another section).
inline CDVec2 FeedbackTriplet(const CDVec2* c, const CDVec2& acc, CDVec2* triplet) {
  const CDVec2 y = acc - (c[kA2] * triplet[1] + c[kA1] * triplet[2]);
  Push(triplet, y);
  return y;
}

inline const CDVec2* Section(const CDVec2* coefficients, int s) { return coefficients + 5 * s; }

}  // namespace

void BQLoop(int n, CDVec2* acc, CDVec2* coefficients, CDVec2* junctions) {
  for (int i = 0; i < n; ++i) {
    const CDVec2* c = coefficients + 5 * i;  // a2, a1 of this section; b2, b1, b0 of the next
    CDVec2* j = junctions + 3 * i;
    const CDVec2 y = *acc - (c[0] * j[1] + c[1] * j[2]);
    *acc = c[2] * j[1] + c[3] * j[2] + c[4] * y;
    Push(j, y);
  }
}

void Crossover(CDVec2 x, CDVec2* band0, CDVec2* band1, CDVec2* band2, CDVec2* band3, CDVec2* band4,
               CDVec2* coefficients, CDVec2* state) {
  CDVec2* const c = coefficients;
  CDVec2* const input = state + kXoInput;
  Push(input, x);

  // S0..S5 as one cascade: y1 = S1(S0(x)), v = S3(S2(y1)), band 0 = S5(S4(v)).
  CDVec2* const low = state + kXoLowCascade;
  CDVec2 acc = FeedForward(Section(c, 0), input);
  BQLoop(5, &acc, c + 5 * 0 + kA2, low);
  const CDVec2 sub = FeedbackTriplet(Section(c, 5), acc, low + 5 * 3);
  const CDVec2* const y1 = low + 1 * 3;  // triplet of S1's output
  const CDVec2* const v = low + 3 * 3;   // triplet of S3's output
  *band0 = sub;

  // Band 1: S6(v) - band 0.
  *band1 = FeedbackPair(Section(c, 6), FeedForward(Section(c, 6), v), state + kXoS6) - sub;

  // Everything above corner B: hB = S7(x) - y1.
  const CDVec2 s7 = FeedbackPair(Section(c, 7), FeedForward(Section(c, 7), input), state + kXoS7);
  CDVec2* const hB = state + kXoHighB;
  Push(hB, s7 - y1[2]);

  // u = S8(hB), band 2 = S11(S10(S9(u))) as one cascade.
  CDVec2* const mid = state + kXoMidCascade;
  acc = FeedForward(Section(c, 8), hB);
  BQLoop(3, &acc, c + 5 * 8 + kA2, mid);
  *band2 = FeedbackTriplet(Section(c, 11), acc, mid + 3 * 3);
  const CDVec2* const u = mid;             // triplet of S8's output
  const CDVec2* const lpC = mid + 2 * 3;   // triplet of S10's output

  // Everything above corner C: hC = S12(u) - S10(S9(u)).
  const CDVec2 s12 = FeedbackPair(Section(c, 12), FeedForward(Section(c, 12), u), state + kXoS12);
  CDVec2* const hC = state + kXoHighC;
  Push(hC, s12 - lpC[2]);

  // Band 3 = S14(S13(hC)); band 4 = S15(hC) - band 3.
  CDVec2* const s13 = state + kXoS13;
  FeedbackTriplet(Section(c, 13), FeedForward(Section(c, 13), hC), s13);
  const CDVec2 presence = FeedbackPair(Section(c, 14), FeedForward(Section(c, 14), s13), state + kXoS14);
  *band3 = presence;
  *band4 = FeedbackPair(Section(c, 15), FeedForward(Section(c, 15), hC), state + kXoS15) - presence;
}

}  // namespace kelto::dsp::upmix
