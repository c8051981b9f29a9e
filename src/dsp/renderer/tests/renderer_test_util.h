// Shared helpers of the renderer tests.
#pragma once

#include "Ambisonics.h"
#include "AmbisonicsV2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace kelto::test::renderer {

struct RendererDeleter {
  void operator()(CAmbisonicsV2* r) const { AmbisonicsRelease(r); }
};
using RendererPtr = std::unique_ptr<CAmbisonicsV2, RendererDeleter>;

inline RendererPtr makeRenderer(int fs = 48000, int numIn = 2, int numOut = 2) {
  return RendererPtr(static_cast<CAmbisonicsV2*>(AmbisonicsInit(fs, numIn, numOut)));
}

// The bank the audio thread reads.
inline const cCoefs<float>& currentBank(const CAmbisonicsV2& r) { return r.m_Coefs[r.m_nCurrentBank.load()]; }

// A live head record with orientation q {w, x, y, z} and position p.
inline HeadTrackingData_t headRecord(const float q[4], const float p[3] = nullptr) {
  HeadTrackingData_t h{};
  for (int i = 0; i < 4; ++i) h.data[1 + i] = q[i];
  for (int i = 0; i < 3; ++i) h.data[5 + i] = p ? p[i] : 0.0f;
  return h;
}

// A rotation about z by angleRad (a yaw of the head).
inline HeadTrackingData_t yawRecord(float angleRad, const float p[3] = nullptr) {
  const float q[4] = {std::cos(0.5f * angleRad), 0.0f, 0.0f, std::sin(0.5f * angleRad)};
  return headRecord(q, p);
}

// One audio block that only runs the head-pose step, as the block processing
// does at its start.
inline void poseBlock(CAmbisonicsV2& r, int frames, const HeadTrackingData_t* live) {
  r.PreProcessDoubleBuffer();
  r.updateHeadPose(frames, live);
  r.PostProcessDoubleBuffer();
}

inline CQuaternion quatOf(const float* v) { return {v[0], v[1], v[2], v[3]}; }

// Same rotation (q and -q are the same rotation).
inline ::testing::AssertionResult sameRotation(const CQuaternion& a, const CQuaternion& b, float tol) {
  const float dot = a.w() * b.w() + a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
  if (std::fabs(std::fabs(dot) - 1.0f) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "{" << a.w() << ", " << a.x() << ", " << a.y() << ", " << a.z()
                                       << "} vs {" << b.w() << ", " << b.x() << ", " << b.y() << ", " << b.z()
                                       << "}, |dot| = " << std::fabs(dot);
}

}  // namespace kelto::test::renderer
