// Per-block lane filters: directions in head coordinates, distance gains, ear
// delays of a spherical head, head-shadow sections and pinna sections looked up
// in the pinna-model grid. Audio thread; nothing here allocates.
#include "AmbisonicsV2Lanes.h"

#include "RendererTables.h"

#include <cmath>

namespace {

constexpr float kSpeedOfSound = 343.0f;
constexpr float kTwoPiF = 6.2831855f;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kLn10 = 2.302585092994045684;
constexpr int kGridAzimuths = 180;
constexpr int kGridZeniths = 89;
// The history holds 32768 samples; a lane read never reaches further back.
constexpr float kMaxLaneDelay = static_cast<float>(kAmbiHistoryLength - 1);

float Clamp(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Delay in samples kept inside the history; a NaN or negative delay reads the
// newest sample.
float BoundedDelay(double samples) {
  if (!(samples > 0.0)) return 0.0f;
  return samples < static_cast<double>(kMaxLaneDelay) ? static_cast<float>(samples) : kMaxLaneDelay;
}

// H(p, q) with the same operations in the same order as QuaternionHamilton,
// inlined: the per-lane rotation is two of them.
inline CQuaternion Hamilton(const CQuaternion& p, const CQuaternion& q) {
  return {p.w() * q.w() - p.x() * q.x() - p.y() * q.y() - p.z() * q.z(),
          p.w() * q.x() + p.x() * q.w() + p.y() * q.z() - p.z() * q.y(),
          p.w() * q.y() - p.x() * q.z() + p.y() * q.w() + p.z() * q.x(),
          p.w() * q.z() + p.x() * q.y() - p.y() * q.x() + p.z() * q.w()};
}

void PassThrough(cBQCoefs<float>* s) { *s = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}; }

// One analog section {f0, Q, gDC, gMid, gHigh} of the grid through the bilinear
// transform with constant K.
void PinnaSection(const float* v, double K, double K2, float amount, cBQCoefs<float>* out) {
  const double f0 = v[0], Q = v[1], gDC = v[2], gMid = v[3], gHigh = v[4];
  const double w = 6.2831854820251465 * f0;
  const double kq = K / (Q * w);
  const double kw = K2 / (w * w);
  // One division: the reciprocal differs from dividing by at most an ulp of
  // the double, far below the float the coefficients are stored in.
  const double invN = 1.0 / (1.0 + kq + kw);
  double b0 = (gDC + gMid * kq + gHigh * kw) * invN;
  double b1 = 2.0 * (gDC - gHigh * kw) * invN;
  double b2 = (gDC - gMid * kq + gHigh * kw) * invN;
  double a1 = 2.0 * (1.0 - kw) * invN;
  double a2 = (1.0 - kq + kw) * invN;
  if (!std::isfinite(b0) || !std::isfinite(b1) || !std::isfinite(b2) || !std::isfinite(a1) || !std::isfinite(a2)) {
    PassThrough(out);
    return;
  }
  cBQCoefs<float> s{static_cast<float>(b2), static_cast<float>(b1), static_cast<float>(b0), static_cast<float>(a2),
                    static_cast<float>(a1)};
  if (amount < 1.0f) {
    // Towards a flat third: three such sections in series stay near unity.
    s.b0 = amount * s.b0 + (1.0f - amount) * 0.33333334f;
    s.b1 *= amount;
    s.b2 *= amount;
    s.a1 *= amount;
    s.a2 *= amount;
  }
  *out = s;
}

template <typename V>
void SetLane(cBQCoefsVec<V>& vec, int lane, const cBQCoefs<float>& s) {
  vec.b2[lane] = s.b2;
  vec.b1[lane] = s.b1;
  vec.b0[lane] = s.b0;
  vec.a2[lane] = s.a2;
  vec.a1[lane] = s.a1;
}

// The rendered pose with every non-finite value replaced (identity rotation,
// position 0), so nothing downstream turns a NaN into an index.
void SanitisedPose(const cHeadTrackingStatesQuat<float>& pose, CQuaternion& q, float p[3]) {
  const bool finiteQ = std::isfinite(pose.w) && std::isfinite(pose.x) && std::isfinite(pose.y) && std::isfinite(pose.z);
  q = finiteQ ? CQuaternion(pose.w, pose.x, pose.y, pose.z) : CQuaternion(1.0f, 0.0f, 0.0f, 0.0f);
  q.Normalize();
  p[0] = std::isfinite(pose.px) ? pose.px : 0.0f;
  p[1] = std::isfinite(pose.py) ? pose.py : 0.0f;
  p[2] = std::isfinite(pose.pz) ? pose.pz : 0.0f;
}

}  // namespace

void getPinna2DigitalCoefs3DSerial(float azimuth, float zenith, const float (*grid)[89][17], cBQCoefs<float>* s0,
                                   cBQCoefs<float>* s1, cBQCoefs<float>* s2, float K, float K2, float amount) {
  const auto step = static_cast<float>(kPinnaGridStepRad);
  float u = azimuth / step;
  float v = zenith / step;
  // The azimuth wraps and the zenith stays on the grid whatever the caller
  // passes; for 0 <= azimuth <= 2 pi this is the plain lookup.
  // (An azimuth already on the grid skips the remainder, which leaves it as it is.)
  if (!(u >= 0.0f && u < static_cast<float>(kGridAzimuths))) {
    if (!std::isfinite(u)) u = 0.0f;
    u = std::fmod(u, static_cast<float>(kGridAzimuths));
    if (u < 0.0f) u += static_cast<float>(kGridAzimuths);
    if (!(u < static_cast<float>(kGridAzimuths))) u = 0.0f;
  }
  if (!std::isfinite(v)) v = 0.0f;
  v = Clamp(v, 0.0f, static_cast<float>(kGridZeniths - 1));

  // Both are at least 0 here: truncation is the floor.
  const float fia = static_cast<float>(static_cast<int>(u));
  const float fa = u - fia;
  const float fiz = static_cast<float>(static_cast<int>(v));
  const float fz = v - fiz;
  const int ia = static_cast<int>(fia);
  const int iz = static_cast<int>(fiz);
  const int a0 = ia;
  const int a1 = ia + 1 < kGridAzimuths ? ia + 1 : ia - (kGridAzimuths - 1);
  const int z0 = iz < kGridZeniths - 1 ? iz : kGridZeniths - 1;
  const int z1 = iz + 1 < kGridZeniths - 1 ? iz + 1 : kGridZeniths - 1;

  // The sections use the first 15 of a point's 17 values; 16 (still inside
  // the point) make a loop the compiler runs four values at a time.
  const float* g00 = grid[a0][z0];
  const float* g01 = grid[a0][z1];
  const float* g10 = grid[a1][z0];
  const float* g11 = grid[a1][z1];
  const float wz0 = 1.0f - fz, wa0 = 1.0f - fa;
  float P[16];
  for (int k = 0; k < 16; ++k) {
    P[k] = (g00[k] * wz0 + g01[k] * fz) * wa0 + (g10[k] * wz0 + g11[k] * fz) * fa;
  }
  const double Kd = std::isfinite(K) ? static_cast<double>(K) : 0.0;
  const double K2d = std::isfinite(K2) ? static_cast<double>(K2) : 0.0;
  PinnaSection(&P[0], Kd, K2d, amount, s0);
  PinnaSection(&P[5], Kd, K2d, amount, s1);
  PinnaSection(&P[10], Kd, K2d, amount, s2);
}

void ComputeAllFilters(const cCoefs<float>& c, sStates<float>& s, const float* laneGainIn, sLaneFilters& out) {
  constexpr int L = kAmbiNumLanes;
  CQuaternion q;
  float pos[3];
  SanitisedPose(s.m_SmoothedHeadState, q, pos);

  // Per-lane results of earlier calls, reused while their inputs stay put.
  sLaneGeometry& kept = out.geometry;

  const CQuaternion qInv = q.Inv();
  const float headRadius = c.headRadius;
  const bool rawPose = c.rawPoseMode != 0;

  // The work is split into passes over all lanes: the ones without library
  // calls or branches between lanes are plain loops the compiler runs several
  // lanes at a time, with the same operations in the same order per lane.

  // Directions of the room's lanes; their sines and cosines are kept while
  // the room stands.
  float sinLat[L], cosLat[L], sinPol[L], cosPol[L], R[L];
  for (int i = 0; i < L; ++i) {
    R[i] = c.laneDistance[i];
    const float lat = c.laneLateral[i];
    const float pol = c.lanePolar[i];
    if (kept.valid[i] && kept.lateral[i] == lat && kept.polar[i] == pol) {
      sinLat[i] = kept.sinLateral[i];
      cosLat[i] = kept.cosLateral[i];
      sinPol[i] = kept.sinPolar[i];
      cosPol[i] = kept.cosPolar[i];
    } else {
      sinLat[i] = std::sin(lat);
      cosLat[i] = std::cos(lat);
      sinPol[i] = std::sin(pol);
      cosPol[i] = std::cos(pol);
      kept.valid[i] = 1;
      kept.lateral[i] = lat;
      kept.polar[i] = pol;
      kept.sinLateral[i] = sinLat[i];
      kept.cosLateral[i] = cosLat[i];
      kept.sinPolar[i] = sinPol[i];
      kept.cosPolar[i] = cosPol[i];
    }
  }

  // Lane positions relative to the listener, and their distances.
  float x[L], y[L], z[L], dist[L];
  for (int i = 0; i < L; ++i) {
    x[i] = R[i] * sinLat[i] - pos[0];
    y[i] = R[i] * cosLat[i] * cosPol[i] - pos[1];
    z[i] = R[i] * cosLat[i] * sinPol[i] - pos[2];
    const float d = std::sqrt(x[i] * x[i] + y[i] * y[i] + z[i] * z[i]);
    dist[i] = d > 0.1f ? d : 0.1f;
  }
  if (rawPose) {
    // A reflection keeps its extra path over its direct sound, in lane order:
    // a direct lane always comes before its reflections.
    for (int i = 0; i < L; ++i) {
      const int input = c.laneInput[i];
      const int direct = input >= 0 && input < kAmbiMaxInputs ? c.directLane[input] : -1;
      if (c.laneType[i] != 0 && direct >= 0 && direct < i) {
        const float d = dist[direct] + c.laneExtraDistance[i];
        dist[i] = d > 0.1f ? d : 0.1f;
      }
    }
  }

  // The air's loss depends on the path alone; a still head keeps it.
  float airGain[L];
  const float air = c.airAbsorption;
  for (int i = 0; i < L; ++i) {
    const float d = dist[i];
    if (kept.airValid[i] && kept.airDistance[i] == d && kept.airRadius[i] == R[i] &&
        kept.airAbsorption[i] == air) {
      airGain[i] = kept.airGain[i];
    } else {
      // 10^y as e^(y ln 10): the same float for every gain a lane can have,
      // at a fraction of pow's cost.
      airGain[i] = static_cast<float>(std::exp(0.05 * static_cast<double>(d - R[i]) * static_cast<double>(air) * kLn10));
      kept.airValid[i] = 1;
      kept.airDistance[i] = d;
      kept.airRadius[i] = R[i];
      kept.airAbsorption[i] = air;
      kept.airGain[i] = airGain[i];
    }
  }

  // Gains, travel times, lane positions in head coordinates and the cosine
  // of the angle between each ear's axis and the lane (the angle itself is
  // taken only where a filter needs it).
  float gain[L], time[L], headX[L], headY[L], headZ[L], cosEar[2][L];
  const float le0 = c.leftEar[0], le1 = c.leftEar[1], le2 = c.leftEar[2];
  const float re0 = c.rightEar[0], re1 = c.rightEar[1], re2 = c.rightEar[2];
  for (int i = 0; i < L; ++i) {
    const float d = dist[i];
    const float g = (R[i] / d) * laneGainIn[i] * airGain[i];
    gain[i] = std::isfinite(g) ? g : 0.0f;
    time[i] = d / kSpeedOfSound;

    const CQuaternion head = Hamilton(Hamilton(qInv, CQuaternion(0.0f, x[i], y[i], z[i])), q);
    const float X = head.x(), Y = head.y(), Z = head.z();
    headX[i] = X;
    headY[i] = Y;
    headZ[i] = Z;

    const float D = d * headRadius;
    float cl = 1.0f, cr = 1.0f;
    if (D > 0.0f) {
      cl = Clamp((le0 * X + le1 * Y + le2 * Z) / D, -1.0f, 1.0f);
      cr = Clamp((re0 * X + re1 * Y + re2 * Z) / D, -1.0f, 1.0f);
    }
    // A NaN lane position would survive the clamp above; it counts as on axis.
    cosEar[0][i] = std::isfinite(cl) ? cl : 1.0f;
    cosEar[1][i] = std::isfinite(cr) ? cr : 1.0f;
  }
  for (int i = 0; i < L; ++i) {
    out.laneGain[i] = gain[i];
    out.laneTime[i] = time[i];
  }

  const double tau = c.headDelay;
  const float fs = c.sampleRate;
  const bool pinnaOn = c.pinnaOn == 1;
  const bool light = c.lightMode != 0;
  const bool jump = c.delaySmoothing == 0 || s.m_nRoomToggleCopy != c.roomToggle;

  // The ear's angle to the lane. With an angle scale of 1 (every preset) the
  // shadow's cosine is the ear's cosine, and the angle is needed only behind
  // the ear (for its delay).
  const bool unitScale = c.shadowAngleScale == 1.0f;
  double thetaEar[2][L], cosAngle[2][L];
  for (int ear = 0; ear < 2; ++ear) {
    for (int i = 0; i < L; ++i) {
      const float ce = cosEar[ear][i];
      thetaEar[ear][i] = c.laneType[i] < 0 || (unitScale && ce > 0.0f) ? 0.0 : static_cast<double>(std::acos(ce));
      cosAngle[ear][i] = unitScale ? static_cast<double>(ce)
                                   : std::cos(static_cast<double>(c.shadowAngleScale) * thetaEar[ear][i]);
    }
  }

  // Head-shadow sections; lanes without a type keep what they had.
  const double alphaHalf = c.shadowAlphaHalf;
  const float zeroDelay = c.shadowZeroDelay, period = c.warpedPeriod, norm = c.shadowNorm;
  const float b0Norm = c.shadowB0Norm, pole = c.shadowPole;
  float num0[2][L], num1[2][L];
  for (int ear = 0; ear < 2; ++ear) {
    for (int i = 0; i < L; ++i) {
      const float m = zeroDelay * static_cast<float>((1.0 + alphaHalf) + (1.0 - alphaHalf) * cosAngle[ear][i]);
      num0[ear][i] = (period + m) / norm;
      num1[ear][i] = (period - m) / norm;
    }
  }
  for (int i = 0; i < L; ++i) {
    if (c.laneType[i] < 0) continue;
    for (int ear = 0; ear < 2; ++ear) {
      out.shadowNum[i][ear][0] = num0[ear][i];
      out.shadowNum[i][ear][1] = num1[ear][i];
      out.shadowDen[i][ear][0] = b0Norm;
      out.shadowDen[i][ear][1] = pole;
      cFirstOrderCoefsVec<CLaneVec32>& v = out.shadowVec[ear];
      v.b0[i] = num0[ear][i];
      v.b1[i] = num1[ear][i];
      v.a0[i] = b0Norm;
      v.a1[i] = pole;
    }
  }

  // Pinna sections; only their lookup reads the direction.
  if (pinnaOn) {
    const int pinnaLanes = light ? L : 8;
    for (int i = 0; i < pinnaLanes; ++i) {
      if (c.laneType[i] < 0) continue;
      const float X = headX[i], Y = headY[i], Z = headZ[i];
      const double xy = std::sqrt(static_cast<double>(X * X + Y * Y));
      out.zenith[i] = (X == 0.0f && Y == 0.0f && Z == 0.0f)
                          ? 0.0f
                          : static_cast<float>(kHalfPi - std::atan2(static_cast<double>(Z), xy));
      if (X == 0.0f && Y == 0.0f) {
        out.azimuth[i] = 0.0f;
      } else {
        out.azimuth[i] = std::atan2(-X, Y);
        if (out.azimuth[i] < 0.0f) out.azimuth[i] += kTwoPiF;
      }
      const float zeta =
          Clamp(out.zenith[i], static_cast<float>(kPinnaZenithMin), static_cast<float>(kPinnaZenithMax)) -
          static_cast<float>(kPinnaZenithMin);
      cBQCoefs<float>(&left)[3] = out.pinna[i][0];
      cBQCoefs<float>(&right)[3] = out.pinna[i][1];
      getPinna2DigitalCoefs3DSerial(out.azimuth[i], zeta, PinnaModelParams3DSerial, &left[0], &left[1], &left[2],
                                    c.bilinearK, c.bilinearK2, c.pinnaAmount);
      getPinna2DigitalCoefs3DSerial(kTwoPiF - out.azimuth[i], zeta, PinnaModelParams3DSerial, &right[0], &right[1],
                                    &right[2], c.bilinearK, c.bilinearK2, c.pinnaAmount);
      for (int ear = 0; ear < 2; ++ear) {
        for (int j = 0; j < 3; ++j) {
          if (light) {
            SetLane(out.pinnaVec32[ear][j], i, out.pinna[i][ear][j]);
          } else {
            SetLane(out.pinnaVec8[ear][j], i, out.pinna[i][ear][j]);
          }
        }
      }
    }
  }

  // Interaural time difference of the spherical head: the facing ear hears
  // the lane up to one head delay earlier, the far ear later along the arc.
  // The delays in samples, kept inside the history.
  float target[2][L];
  for (int ear = 0; ear < 2; ++ear) {
    for (int i = 0; i < L; ++i) {
      const double ce = cosEar[ear][i];
      const double front = -tau * ce, back = tau * (thetaEar[ear][i] - kHalfPi);
      const double e = ce > 0.0 ? front : back;
      const float t = static_cast<float>(static_cast<double>(time[i]) + 2.0 * tau + e);
      // BoundedDelay without branches.
      const double samples = static_cast<double>(fs * t);
      const float below = samples < static_cast<double>(kMaxLaneDelay) ? static_cast<float>(samples) : kMaxLaneDelay;
      target[ear][i] = samples > 0.0 ? below : 0.0f;
    }
  }
  for (int i = 0; i < L; ++i) {
    if (c.laneType[i] < 0) continue;
    if (s.m_fLaneDelay[i][0] == 0.0f) {
      const float start = BoundedDelay(static_cast<double>(c.laneDistance[i] / kSpeedOfSound * fs));
      s.m_fLaneDelay[i][0] = start;
      s.m_fLaneDelay[i][1] = start;
    }
    for (int ear = 0; ear < 2; ++ear) {
      if (jump) s.m_fLaneDelay[i][ear] = target[ear][i];
      // Never negative: truncation is the floor.
      out.delay[i][ear] = static_cast<int>(target[ear][i]);
    }
  }
}

void CAmbisonicsV2::updateLaneFilters() {
  const int bank = m_nCurrentBank.load(std::memory_order_relaxed);
  ComputeAllFilters(m_Coefs[bank], m_States, m_pLaneGains + bank * kAmbiNumLanes, *m_pLaneFilters);
}
