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

void ComputeAllFilters(const cCoefs<float>* c, sStates<float>* s, const float* laneDistance, const float* laneLateral,
                       const float* lanePolar, const int* laneInput, float* azimuth, float* zenith,
                       const float* laneGainIn, float* laneGain, float* laneTime, const int* laneType,
                       int (*delay)[2], float (*shadowNum)[2][2], float (*shadowDen)[2][2],
                       cFirstOrderCoefsVec<CLaneVec32>* shadowVec, cBQCoefs<float> (*pinna)[2][3],
                       cBQCoefsVec<CLaneVec32> (*pinnaVec32)[3], cBQCoefsVec<CFVec8> (*pinnaVec8)[3],
                       sLaneGeometry* geometry) {
  CQuaternion q;
  float pos[3];
  SanitisedPose(s->m_SmoothedHeadState, q, pos);

  const CQuaternion qInv = q.Inv();
  const float headRadius = c->headRadius;
  const bool rawPose = c->rawPoseMode != 0;
  // Cosine of the angle between each ear's axis and the lane; the angle itself
  // is taken only where a filter needs it.
  float cosEar[kAmbiNumLanes][2];
  float dist[kAmbiNumLanes];
  float headX[kAmbiNumLanes], headY[kAmbiNumLanes], headZ[kAmbiNumLanes];  // lane position in head coordinates

  for (int i = 0; i < kAmbiNumLanes; ++i) {
    const float R = laneDistance[i];
    const float lat = laneLateral[i];
    const float pol = lanePolar[i];
    float sinLat, cosLat, sinPol, cosPol;
    if (geometry && geometry->valid[i] && geometry->lateral[i] == lat && geometry->polar[i] == pol) {
      sinLat = geometry->sinLateral[i];
      cosLat = geometry->cosLateral[i];
      sinPol = geometry->sinPolar[i];
      cosPol = geometry->cosPolar[i];
    } else {
      sinLat = std::sin(lat);
      cosLat = std::cos(lat);
      sinPol = std::sin(pol);
      cosPol = std::cos(pol);
      if (geometry) {
        geometry->valid[i] = 1;
        geometry->lateral[i] = lat;
        geometry->polar[i] = pol;
        geometry->sinLateral[i] = sinLat;
        geometry->cosLateral[i] = cosLat;
        geometry->sinPolar[i] = sinPol;
        geometry->cosPolar[i] = cosPol;
      }
    }
    const float x = R * sinLat - pos[0];
    const float y = R * cosLat * cosPol - pos[1];
    const float z = R * cosLat * sinPol - pos[2];

    float d;
    const int input = laneInput[i];
    const int direct = input >= 0 && input < kAmbiMaxInputs ? c->directLane[input] : -1;
    if (rawPose && laneType[i] != 0 && direct >= 0 && direct < i) {
      // The reflection keeps its extra path over its direct sound.
      d = dist[direct] + c->laneExtraDistance[i];
    } else {
      d = std::sqrt(x * x + y * y + z * z);
    }
    d = d > 0.1f ? d : 0.1f;
    dist[i] = d;

    // The air's loss depends on the path alone; a still head keeps it.
    const float air = c->airAbsorption;
    float airGain;
    if (geometry && geometry->airValid[i] && geometry->airDistance[i] == d && geometry->airRadius[i] == R &&
        geometry->airAbsorption[i] == air) {
      airGain = geometry->airGain[i];
    } else {
      // 10^y as e^(y ln 10): the same float for every gain a lane can have,
      // at a fraction of pow's cost.
      airGain = static_cast<float>(std::exp(0.05 * static_cast<double>(d - R) * static_cast<double>(air) * kLn10));
      if (geometry) {
        geometry->airValid[i] = 1;
        geometry->airDistance[i] = d;
        geometry->airRadius[i] = R;
        geometry->airAbsorption[i] = air;
        geometry->airGain[i] = airGain;
      }
    }
    laneGain[i] = (R / d) * laneGainIn[i] * airGain;
    if (!std::isfinite(laneGain[i])) laneGain[i] = 0.0f;
    laneTime[i] = d / kSpeedOfSound;

    const CQuaternion head = Hamilton(Hamilton(qInv, CQuaternion(0.0f, x, y, z)), q);
    const float X = head.x(), Y = head.y(), Z = head.z();

    const float D = d * headRadius;
    if (D > 0.0f) {
      const float cl = (c->leftEar[0] * X + c->leftEar[1] * Y + c->leftEar[2] * Z) / D;
      const float cr = (c->rightEar[0] * X + c->rightEar[1] * Y + c->rightEar[2] * Z) / D;
      cosEar[i][0] = Clamp(cl, -1.0f, 1.0f);
      cosEar[i][1] = Clamp(cr, -1.0f, 1.0f);
    } else {
      cosEar[i][0] = cosEar[i][1] = 1.0f;
    }
    // A NaN lane position would survive the clamp above; it counts as on axis.
    for (float& ce : cosEar[i]) {
      if (!std::isfinite(ce)) ce = 1.0f;
    }

    headX[i] = X;
    headY[i] = Y;
    headZ[i] = Z;
  }

  const double tau = c->headDelay;
  const float fs = c->sampleRate;
  const bool pinnaOn = c->pinnaOn == 1;
  const bool light = c->lightMode != 0;
  const bool jump = c->delaySmoothing == 0 || s->m_nRoomToggleCopy != c->roomToggle;

  for (int i = 0; i < kAmbiNumLanes; ++i) {
    if (laneType[i] < 0) continue;

    // With an angle scale of 1 (every preset) the shadow's cosine is the ear's
    // cosine, and the angle is needed only behind the ear (for its delay).
    const bool unitScale = c->shadowAngleScale == 1.0f;
    double thetaEar[2];
    for (int ear = 0; ear < 2; ++ear) {
      const float ce = cosEar[i][ear];
      thetaEar[ear] = unitScale && ce > 0.0f ? 0.0 : static_cast<double>(std::acos(ce));
      const double cosAngle =
          unitScale ? static_cast<double>(ce)
                    : std::cos(static_cast<double>(c->shadowAngleScale) * thetaEar[ear]);
      const float m = c->shadowZeroDelay *
                      static_cast<float>((1.0 + static_cast<double>(c->shadowAlphaHalf)) +
                                         (1.0 - static_cast<double>(c->shadowAlphaHalf)) * cosAngle);
      shadowNum[i][ear][0] = (c->warpedPeriod + m) / c->shadowNorm;
      shadowNum[i][ear][1] = (c->warpedPeriod - m) / c->shadowNorm;
      shadowDen[i][ear][0] = c->shadowB0Norm;
      shadowDen[i][ear][1] = c->shadowPole;
      cFirstOrderCoefsVec<CLaneVec32>& v = shadowVec[ear];
      v.b0[i] = shadowNum[i][ear][0];
      v.b1[i] = shadowNum[i][ear][1];
      v.a0[i] = shadowDen[i][ear][0];
      v.a1[i] = shadowDen[i][ear][1];
    }

    if (pinnaOn && (i < 8 || light)) {
      // Only the pinna lookup reads the direction.
      const float X = headX[i], Y = headY[i], Z = headZ[i];
      const double xy = std::sqrt(static_cast<double>(X * X + Y * Y));
      zenith[i] = (X == 0.0f && Y == 0.0f && Z == 0.0f)
                      ? 0.0f
                      : static_cast<float>(kHalfPi - std::atan2(static_cast<double>(Z), xy));
      if (X == 0.0f && Y == 0.0f) {
        azimuth[i] = 0.0f;
      } else {
        azimuth[i] = std::atan2(-X, Y);
        if (azimuth[i] < 0.0f) azimuth[i] += kTwoPiF;
      }
      const float zeta = Clamp(zenith[i], static_cast<float>(kPinnaZenithMin), static_cast<float>(kPinnaZenithMax)) -
                         static_cast<float>(kPinnaZenithMin);
      getPinna2DigitalCoefs3DSerial(azimuth[i], zeta, PinnaModelParams3DSerial, &pinna[i][0][0], &pinna[i][0][1],
                                    &pinna[i][0][2], c->bilinearK, c->bilinearK2, c->pinnaAmount);
      getPinna2DigitalCoefs3DSerial(kTwoPiF - azimuth[i], zeta, PinnaModelParams3DSerial, &pinna[i][1][0],
                                    &pinna[i][1][1], &pinna[i][1][2], c->bilinearK, c->bilinearK2, c->pinnaAmount);
      for (int ear = 0; ear < 2; ++ear) {
        for (int j = 0; j < 3; ++j) {
          if (light) {
            SetLane(pinnaVec32[ear][j], i, pinna[i][ear][j]);
          } else {
            SetLane(pinnaVec8[ear][j], i, pinna[i][ear][j]);
          }
        }
      }
    }

    // Interaural time difference of the spherical head: the facing ear hears
    // the lane up to one head delay earlier, the far ear later along the arc.
    float tEar[2];
    for (int ear = 0; ear < 2; ++ear) {
      const float ce = cosEar[i][ear];
      const double e = ce > 0.0f ? -tau * static_cast<double>(ce) : tau * (thetaEar[ear] - kHalfPi);
      tEar[ear] = static_cast<float>(static_cast<double>(laneTime[i]) + 2.0 * tau + e);
    }

    if (s->m_fLaneDelay[i][0] == 0.0f) {
      const float start = BoundedDelay(static_cast<double>(laneDistance[i] / kSpeedOfSound * fs));
      s->m_fLaneDelay[i][0] = start;
      s->m_fLaneDelay[i][1] = start;
    }
    for (int ear = 0; ear < 2; ++ear) {
      const double target = static_cast<double>(fs * tEar[ear]);
      if (jump) s->m_fLaneDelay[i][ear] = BoundedDelay(target);
      delay[i][ear] = static_cast<int>(std::floor(BoundedDelay(target)));
    }
  }
}

void ComputeAllFilters(const cCoefs<float>& c, sStates<float>& s, const float* laneGainIn, sLaneFilters& out) {
  ComputeAllFilters(&c, &s, c.laneDistance, c.laneLateral, c.lanePolar, c.laneInput, out.azimuth, out.zenith,
                    laneGainIn, out.laneGain, out.laneTime, c.laneType, out.delay, out.shadowNum, out.shadowDen,
                    out.shadowVec, out.pinna, out.pinnaVec32, out.pinnaVec8, &out.geometry);
}

void CAmbisonicsV2::updateLaneFilters() {
  const int bank = m_nCurrentBank.load(std::memory_order_relaxed);
  ComputeAllFilters(m_Coefs[bank], m_States, m_pLaneGains + bank * kAmbiNumLanes, *m_pLaneFilters);
}
