// CDVec2: two doubles that move together, lane 0 the left and lane 1 the right
// channel of a stereo frame. The five-band crossovers of the exciter and the
// upmixer run both channels through one set of filter operations on these
// pairs; arithmetic is lane by lane.
//
// Thread contract: a plain value type; no shared state.
#pragma once

struct CDVec2 {
  double l = 0.0;
  double r = 0.0;

  constexpr CDVec2() = default;
  constexpr CDVec2(double left, double right) : l(left), r(right) {}
  // Both lanes hold v.
  constexpr explicit CDVec2(double v) : l(v), r(v) {}

  constexpr CDVec2& operator+=(const CDVec2& o) {
    l += o.l;
    r += o.r;
    return *this;
  }
  constexpr CDVec2& operator-=(const CDVec2& o) {
    l -= o.l;
    r -= o.r;
    return *this;
  }
  friend constexpr CDVec2 operator+(CDVec2 a, const CDVec2& b) { return a += b; }
  friend constexpr CDVec2 operator-(CDVec2 a, const CDVec2& b) { return a -= b; }
  friend constexpr CDVec2 operator*(const CDVec2& a, const CDVec2& b) { return {a.l * b.l, a.r * b.r}; }
  friend constexpr bool operator==(const CDVec2& a, const CDVec2& b) = default;
};
static_assert(sizeof(CDVec2) == 2 * sizeof(double));
