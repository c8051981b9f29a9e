// Quaternion and pose arithmetic of the head tracking: the value types, the
// Euler conversions, the slerp and the rate-limited pose smoothing.
//
// Conventions: quaternions are {w, x, y, z}; H(p, q) below is the Hamilton
// product. Positions are metres with +x right, +y front, +z up. Angles are
// radians unless a name says degrees.
//
// Thread contract: everything here is a pure function of its arguments (the
// smoothing and slerp update the state they are given) and is safe on the
// audio thread: no allocation, no locks.
#pragma once

#include <cstdint>

// Four floats {w, x, y, z} in one 16-byte aligned vector.
class CQuaternion {
 public:
  CQuaternion() = default;
  CQuaternion(float w, float x, float y, float z) : m_v{w, x, y, z} {}

  float w() const { return m_v[0]; }
  float x() const { return m_v[1]; }
  float y() const { return m_v[2]; }
  float z() const { return m_v[3]; }
  float& operator[](int i) { return m_v[i]; }
  float operator[](int i) const { return m_v[i]; }

  // Multiplies with the operands in the reverse of the Hamilton order:
  // a * b == H(b, a).
  CQuaternion operator*(const CQuaternion& b) const;
  // conj(q) . v . q
  CQuaternion Rotate(const CQuaternion& v) const;
  // Conjugate; not divided by the norm.
  CQuaternion Inv() const { return {m_v[0], -m_v[1], -m_v[2], -m_v[3]}; }
  // Unit length; the identity when the norm is not positive.
  void Normalize();

 private:
  alignas(16) float m_v[4] = {1.0f, 0.0f, 0.0f, 0.0f};
};

// H(p, q), the Hamilton product.
CQuaternion QuaternionHamilton(const CQuaternion& p, const CQuaternion& q);

// Orientation then position: {w, x, y, z, px, py, pz}.
template <typename T>
struct cHeadTrackingStatesQuat {
  T w, x, y, z;
  T px, py, pz;
};
// The entries of the pose history ring share the pose layout.
template <typename T>
using cHeadTrackingCoefsQuat = cHeadTrackingStatesQuat<T>;

// Six floats, the first a yaw angle (only its first field is ever read).
template <typename T>
struct cHeadTrackingCoefs {
  T yaw;
  T rest[5];
};

struct POSITION {
  float x, y, z;
};
// {r, a, b}: distance and two angles in radians; the meaning of the angles
// depends on the convention that produced it.
struct POSITION_POL {
  float r, a, b;
};
// sin/cos of A (about z), B (about x) and C (about y).
struct ROTATION_TRIGS {
  float sinA, cosA, sinB, cosB, sinC, cosC;
};

inline constexpr float kIdentityPose[7] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
inline constexpr float kDegToRad = 0.017453292f;
inline constexpr double kRadToDeg = 57.295780181884766;

template <typename T>
inline CQuaternion QuatOf(const cHeadTrackingStatesQuat<T>& p) {
  return {static_cast<float>(p.w), static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}
inline void SetQuat(cHeadTrackingStatesQuat<float>& p, const CQuaternion& q) {
  p.w = q.w();
  p.x = q.x();
  p.y = q.y();
  p.z = q.z();
}
inline cHeadTrackingStatesQuat<float> IdentityPose() { return {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}; }
inline cHeadTrackingStatesQuat<float> PoseFromArray(const float* v) {
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}
inline void PoseToArray(const cHeadTrackingStatesQuat<float>& p, float* v) {
  v[0] = p.w;
  v[1] = p.x;
  v[2] = p.y;
  v[3] = p.z;
  v[4] = p.px;
  v[5] = p.py;
  v[6] = p.pz;
}

// Euler angles (radians, used as given: each turns by twice its value) to a
// quaternion: q = H(H(qx(b), qy(c)), qz(a)).
void Angle2Quaternion(const float& a, const float& b, const float& c, float* q);
// Quaternion to Euler angles in degrees: a about z (yaw), b about x, c about y,
// each negated. Quaternion2Angle(Angle2Quaternion(X/2, Y/2, Z/2)) = (-X, -Y, -Z).
void Quaternion2Angle(const float* q, float& a, float& b, float& c);

// Spherical step of `state`'s orientation toward `target` by fraction t; the
// position stays as it is.
void QuaternionSlerp(const cHeadTrackingCoefsQuat<float>& target, cHeadTrackingCoefsQuat<float>& state, float t);

// One block of rate-limited approach of state to target. flags are the
// per-component "still moving" marks (w and the three positions are used);
// both transition kinds end in the first block in which nothing was stepped.
void doSmoothTransitionQuaternion(const cHeadTrackingStatesQuat<float>& target, cHeadTrackingStatesQuat<float>& state,
                                  float angleStep, float posStep, float fraction,
                                  cHeadTrackingStatesQuat<int>& flags, int& stepTransition, int& timedTransition,
                                  int rawPoseMode, float maxAngle);

// Host uptime in whole milliseconds (monotonic clock).
double GetUpTimeInMiliseconds();
