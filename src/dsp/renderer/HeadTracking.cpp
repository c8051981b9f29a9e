/*
 * Quaternion arithmetic for head tracking: the Hamilton product and the operations built on it,
 * the Euler conversions, a slerp step and a rate-limited approach of a pose to its target.
 * QuaternionSlerp and doSmoothTransitionQuaternion both turn the orientation along the great
 * circle through TurnTowards, after flipping the target's sign onto the current hemisphere.
 * doSmoothTransitionQuaternion changes its flags and both transition ints in place, so the caller
 * keeps them from one call to the next. The uptime helper reads the monotonic clock.
 */
#include "HeadTracking.h"

#include <algorithm>
#include <cmath>
#include <ctime>

CQuaternion QuaternionHamilton(const CQuaternion& p, const CQuaternion& q) {
  return {p.w() * q.w() - p.x() * q.x() - p.y() * q.y() - p.z() * q.z(),
          p.w() * q.x() + p.x() * q.w() + p.y() * q.z() - p.z() * q.y(),
          p.w() * q.y() - p.x() * q.z() + p.y() * q.w() + p.z() * q.x(),
          p.w() * q.z() + p.x() * q.y() - p.y() * q.x() + p.z() * q.w()};
}

CQuaternion CQuaternion::operator*(const CQuaternion& b) const { return QuaternionHamilton(b, *this); }

CQuaternion CQuaternion::Rotate(const CQuaternion& v) const {
  return QuaternionHamilton(QuaternionHamilton(Inv(), v), *this);
}

void CQuaternion::Normalize() {
  const float n = m_v[0] * m_v[0] + m_v[1] * m_v[1] + m_v[2] * m_v[2] + m_v[3] * m_v[3];
  if (n > 0.0f) {
    // The estimate is exact here (the vector units estimate it to 12 bits);
    // keeping the Newton step makes the result independent of the CPU's
    // estimate table.
    const float r = 1.0f / std::sqrt(n);
    // Newton step for 1/sqrt(n), r*(3 - n*r*r)/2; for n = 4, r = 0.5 gives -0.25*(1 - 3) = 0.5.
    const float refined = -0.5f * r * (n * r * r - 3.0f);
    for (float& c : m_v) c *= refined;
  } else {
    m_v[0] = 1.0f;
    m_v[1] = m_v[2] = m_v[3] = 0.0f;
  }
}

void Angle2Quaternion(const float& a, const float& b, const float& c, float* q) {
  const float sA = std::sin(a), cA = std::cos(a);
  const float sB = std::sin(b), cB = std::cos(b);
  const float sC = std::sin(c), cC = std::cos(c);
  q[0] = cA * cB * cC - sA * sB * sC;
  q[1] = cA * sB * cC + sA * cB * sC;
  q[2] = cA * cB * sC - sA * sB * cC;
  q[3] = sA * cB * cC + cA * sB * sC;
}

void Quaternion2Angle(const float* q, float& a, float& b, float& c) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  a = static_cast<float>(-(kRadToDeg * std::atan2(2.0 * (w * z - x * y), w * w + x * x - y * y - z * z)));
  b = static_cast<float>(-(kRadToDeg * std::atan2(2.0 * (w * x - y * z), w * w - x * x - y * y + z * z)));
  c = static_cast<float>(-(kRadToDeg * std::asin(2.0 * (x * z + w * y))));
}

namespace {

float Dot(const CQuaternion& a, const CQuaternion& b) {
  return a.w() * b.w() + a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}

// Turns `from` by the angle phi towards `to` on the unit sphere. s is the sign
// that puts both on the same hemisphere, d the clamped |dot|.
CQuaternion TurnTowards(const CQuaternion& from, const CQuaternion& to, float s, float d, double phi) {
  // u is s*to minus its projection d*from on `from`, so after normalising it is the unit direction
  // of the arc at right angles to `from`.
  CQuaternion u(s * to.w() - d * from.w(), s * to.x() - d * from.x(), s * to.y() - d * from.y(),
                s * to.z() - d * from.z());
  u.Normalize();
  const float sinPhi = static_cast<float>(std::sin(phi));
  const float cosPhi = static_cast<float>(std::cos(phi));
  // Moves by arc angle phi from `from` in the plane of from and to; phi equal to the full angle
  // lands on s*to.
  CQuaternion r(from.w() * cosPhi + u.w() * sinPhi, from.x() * cosPhi + u.x() * sinPhi,
                from.y() * cosPhi + u.y() * sinPhi, from.z() * cosPhi + u.z() * sinPhi);
  r.Normalize();
  return r;
}

}  // namespace

void QuaternionSlerp(const cHeadTrackingCoefsQuat<float>& target, cHeadTrackingCoefsQuat<float>& state, float t) {
  const CQuaternion to = QuatOf(target);
  const CQuaternion from = QuatOf(state);
  const float dot = Dot(to, from);
  // q and -q are the same rotation; flipping when dot < 0 makes the turn take the shorter arc, and
  // the clamp keeps acos defined despite rounding.
  const float s = dot < 0.0f ? -1.0f : 1.0f;
  const float d = std::clamp(s * dot, -1.0f, 1.0f);
  const float theta = std::acos(d);
  // Turns by the fraction t of the remaining angle: theta 0.4 rad with t 0.25 turns 0.1 rad.
  SetQuat(state, TurnTowards(from, to, s, d, static_cast<double>(theta) * static_cast<double>(t)));
}

void doSmoothTransitionQuaternion(const cHeadTrackingStatesQuat<float>& target, cHeadTrackingStatesQuat<float>& state,
                                  float angleStep, float posStep, float fraction,
                                  cHeadTrackingStatesQuat<int>& flags, int& stepTransition, int& timedTransition,
                                  int rawPoseMode, float maxAngle) {
  // With neither transition running, the state takes the target at once and every flag clears.
  if (stepTransition == 0 && timedTransition == 0) {
    flags.w = flags.px = flags.py = flags.pz = 0;
    state = target;
    return;
  }
  int moved = 0;
  if (flags.w == 1) {
    const CQuaternion from = QuatOf(state);
    const CQuaternion to = QuatOf(target);
    const float dot = Dot(from, to);
    const float s = dot < 0.0f ? -1.0f : 1.0f;
    const float d = std::clamp(s * dot, -1.0f, 1.0f);
    const float theta = std::acos(d);
    // A remaining angle smaller than one step is reached exactly and ends the orientation's
    // motion.
    if (angleStep > theta) {
      SetQuat(state, to);
      flags.w = 0;
    } else if (maxAngle > theta) {
      moved = 1;
      float phi = 0.0f;
      // Timed mode covers a fraction of what remains: fraction 0.1 of 0.5 rad is 0.05 rad; step
      // mode covers angleStep.
      if (timedTransition == 1) {
        phi = fraction * theta;
      } else if (stepTransition == 1) {
        phi = angleStep;
      }
      SetQuat(state, TurnTowards(from, to, s, d, static_cast<double>(phi)));
    }
  }
  if (flags.px == 1 || flags.py == 1 || flags.pz == 1) {
    if (rawPoseMode == 1) {
      // In raw pose mode, posStep becomes tan(min(2*angleStep, pi/4)) times the target's distance
      // from (0, 1.5, 0); angleStep 0.01 at 2 m gives about 0.04 m.
      const float dx = target.px, dy = target.py - 1.5f, dz = target.pz;
      const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
      posStep = static_cast<float>(std::tan(std::min(2.0 * static_cast<double>(angleStep), 0.78539816339744828))) * distance;
    }
    const float* t[3] = {&target.px, &target.py, &target.pz};
    float* v[3] = {&state.px, &state.py, &state.pz};
    int* f[3] = {&flags.px, &flags.py, &flags.pz};
    for (int i = 0; i < 3; ++i) {
      // Components not flagged follow the target at once.
      if (*f[i] <= 0) {
        *v[i] = *t[i];
        continue;
      }
      const float delta = *t[i] - *v[i];
      if (posStep > std::fabs(delta)) {
        *v[i] = *t[i];
        *f[i] = 0;
      } else {
        *v[i] += delta < 0.0f ? -posStep : posStep;
        moved = 1;
      }
    }
  }
  // moved is set only by a step that fell short of the target; snapping onto it does not count.
  stepTransition &= moved;
  timedTransition &= moved;
}

double GetUpTimeInMiliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double ms = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
  // The uint64 cast drops the fraction of a millisecond.
  return static_cast<double>(static_cast<std::uint64_t>(ms));
}
