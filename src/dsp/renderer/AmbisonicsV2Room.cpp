// Room geometry of the coefficient bank: lanes, listener offsets, lane gains.
//
// Until the room tables are in place no lane is loaded (every lane type is
// -1, so nothing is rendered from the room) and the listener offsets are
// taken as set.
#include "AmbisonicsV2.h"

#include <algorithm>

void CAmbisonicsV2::loadRoomFromSpatialConfig() {
  cCoefs<float>& c = prepareBank();
  std::fill(std::begin(c.laneType), std::end(c.laneType), -1);
  std::fill(std::begin(c.laneInput), std::end(c.laneInput), -1);
}

void CAmbisonicsV2::updateDirectIndices() {
  cCoefs<float>& c = prepareBank();
  for (int i = 0; i < kAmbiMaxInputs; ++i) {
    m_nDirectLane[i] = 0;
    c.directLane[i] = 0;
  }
}

void CAmbisonicsV2::doPositionLimiting() {
  cCoefs<float>& c = prepareBank();
  m_fListenerOffset[0] = c.listenerOffset[0] = m_fParams[81];
  m_fListenerOffset[1] = c.listenerOffset[1] = m_fParams[83];
  m_fListenerOffset[2] = c.listenerOffset[2] = m_fParams[79];
}

void CAmbisonicsV2::AdjustStereoAngleAndDistance() {}

void CAmbisonicsV2::ScaleAllDistances() {}

void CAmbisonicsV2::ShiftAndRotateRoom() {}

void CAmbisonicsV2::updateDirectSourceCoefs() {
  cCoefs<float>& c = prepareBank();
  for (int i = 0; i < kAmbiMaxInputs; ++i) {
    m_fDirectDistance[i] = 0.7f;
    c.directDistance[i] = 0.7f;
  }
  c.nearestDirectDistance = 0.7f;
}

void CAmbisonicsV2::updateTables() {
  std::fill(m_pLaneGains + m_nPrepareBank.load(std::memory_order_acquire) * kAmbiNumLanes,
            m_pLaneGains + (m_nPrepareBank.load(std::memory_order_acquire) + 1) * kAmbiNumLanes, 0.0f);
  cBQCoefs<float>& norm = prepareBank().levelNormShelves;
  norm = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
}
