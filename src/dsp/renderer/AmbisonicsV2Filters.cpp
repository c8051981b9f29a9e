// Fixed filters, head model and input gains of the coefficient bank.
//
// Until the designs are in place every filter is a pass-through section and
// every input runs at unit gain, so the bank always describes a neutral,
// stable model.
#include "AmbisonicsV2.h"

namespace {

void PassThrough(cBQCoefs<float>& c) { c = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}; }

}  // namespace

void CAmbisonicsV2::updateWallFilters() {
  cCoefs<float>& c = prepareBank();
  c.wallFilterType = AmbiParamToInt(m_fParams[87]);
  PassThrough(c.wallBiquad);
  for (auto& section : c.wallFirstOrder) section = {1.0f, 0.0f, 1.0f, 0.0f};
  PassThrough(c.feedLowPass);
}

void CAmbisonicsV2::updateSpeakerEQFilters() {
  cCoefs<float>& c = prepareBank();
  PassThrough(c.speakerShelf);
  PassThrough(c.speakerHighPass);
}

void CAmbisonicsV2::updateEQCompensationCoefs() {
  for (auto& section : prepareBank().eqCompensation) PassThrough(section);
}

void CAmbisonicsV2::updateLfeLowPass() { PassThrough(prepareBank().lfeLowPass); }

void CAmbisonicsV2::updatePhysicalParams() {}

void CAmbisonicsV2::updateChannelGainCoefs() {
  cCoefs<float>& c = prepareBank();
  for (int i = 0; i < kAmbiMaxInputs; ++i) {
    m_ChannelGain[i] = 1.0f;
    c.channelGain[i] = 1.0f;
  }
}

void CAmbisonicsV2::updateReflectiveSurroundGainsAndNorms() {
  for (float& norm : prepareBank().channelNorm) norm = 1.0f;
}
