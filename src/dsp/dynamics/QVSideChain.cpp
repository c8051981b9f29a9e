#include "QVSideChain.h"

#include <cmath>

namespace {

inline float MinF(float a, float b) { return b < a ? b : a; }

}  // namespace

CQVSideChain::~CQVSideChain() = default;

void CQVSideChain::Init(float fs, int channels, mInitType initType) {
  CIVolSt4::Init(fs, channels, initType);
  m_Leveler.Init(fs, initType);
  UpdateCurves();
}

void CQVSideChain::processFrame(float level, float levelerLevel, float* gain, int /*channels*/) {
  const auto* c = CurrentCoefs<IVolCoefs>();
  if (c == nullptr) {
    *gain = 1.0f;
    return;
  }
  // The owner passes a magnitude; the detector bound also catches NaN and infinity.
  const float p = Detector(std::fabs(level));
  const float lev = m_Leveler.Process(levelerLevel, 0.0f);
  const float comp = m_PolyComp.ProcessLevel(p);
  const float gate = SimpleGate(p, c->GateFactor);
  float q = Limiter4(p);
  q = EMin(q, m_Ring, &m_State.RingIndex, m_Geometry);
  const float m = PDR(q, &m_State, m_fMinAtk, m_fMinRel, c->RelIndexScale, m_fRelTable1, m_fRelTable2) * gate;
  const float avg = Average(m, m_Ring, &m_State, m_Geometry) * m_fAverageScale;
  const float g = MinF(MinF(comp, lev), avg);
  m_fLimiterMeter = avg;
  m_fCompressorMeter = comp;
  m_fLevelerMeter = lev;
  m_fGateMeter = gate;
  m_fOutGainMeter = g;
  *gain = g * c->OutScale;
  // The ring moves as if it carried the four delayed channels of the volume's
  // own kernel, so the minimum tree and the average keep their N-frame spacing.
  int32_t i = m_State.RingIndex;
  for (int k = 0; k < 4; ++k) i = CyclicPlusN(i, m_Geometry.R, m_Geometry.N);
  m_State.RingIndex = i;
}
