// Shared helpers of the renderer tests.
#pragma once

#include "Ambisonics.h"
#include "AmbisonicsV2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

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

// Largest pole radius of a bank biquad (1 + a1 z^-1 + a2 z^-2).
inline double poleRadius(const cBQCoefs<float>& c) {
  const double a1 = c.a1, a2 = c.a2;
  const double disc = a1 * a1 - 4.0 * a2;
  if (disc < 0.0) return std::sqrt(a2);  // complex pair: |z|^2 = a2
  const double r = std::sqrt(disc);
  return std::max(std::fabs((-a1 + r) / 2.0), std::fabs((-a1 - r) / 2.0));
}

// Every recursive section the audio thread runs from a bank is stable (with a
// margin that float rounding cannot eat).
inline ::testing::AssertionResult bankIsStable(const cCoefs<float>& b) {
  constexpr double kMax = 0.99999;
  auto bad = [](const char* what, double radius) {
    return ::testing::AssertionFailure() << what << " has a pole at radius " << radius;
  };
  const std::pair<const char*, const cBQCoefs<float>*> sections[] = {
      {"wallBiquad", &b.wallBiquad},         {"feedLowPass", &b.feedLowPass},
      {"lfeLowPass", &b.lfeLowPass},         {"speakerShelf", &b.speakerShelf},
      {"speakerHighPass", &b.speakerHighPass}, {"levelNormShelves", &b.levelNormShelves}};
  for (const auto& [name, c] : sections) {
    if (!(poleRadius(*c) < kMax)) return bad(name, poleRadius(*c));
  }
  for (const auto& c : b.eqCompensation) {
    if (!(poleRadius(c) < kMax)) return bad("eqCompensation", poleRadius(c));
  }
  for (const auto& c : b.wallFirstOrder) {
    const double pole = std::fabs(static_cast<double>(c.a1) / static_cast<double>(c.a0));
    if (c.a0 != 0.0f && !(pole < kMax)) return bad("wallFirstOrder", pole);
  }
  const double shadow = std::fabs(static_cast<double>(b.shadowPole) / static_cast<double>(b.shadowB0Norm));
  if (!(shadow < kMax)) return bad("head shadow", shadow);
  for (const auto& d : b.dispersionStage) {
    const double g = std::fabs(static_cast<double>(d.stageGain));
    if (!(g < kMax)) return bad("dispersion stage", g);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kelto::test::renderer
