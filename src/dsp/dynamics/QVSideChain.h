// CQVSideChain: the gain computer of one channel group of the multichannel
// volume (CQuorVolSurr, MultiChannelVolume.h).
//
// The multichannel volume does not run a volume stage per channel. For each
// group (front, centre, LFE, rear/sides) it owns one CQVSideChain, a CIVolSt4
// whose frame call carries no audio: the owner hands it the group's peak level
// and a level for the leveller once per frame and multiplies the group's
// channels, delayed by the look-ahead N in its own ring, by the gain that comes
// back. The detector chain is that of CIVolSt4::processFrame (leveller,
// compressor, gate, Limiter4 curve, running minimum, program-dependent release,
// trapezoid average) on this object's own ring and state, so the gain lines up
// with audio delayed by N frames.
//
// Thread contract
//   Audio thread: processFrame (reads the current records of the volume, its
//     leveller and its compressor; owns the ring, the detector state and the
//     meters m_fOutGainMeter, m_fLimiterMeter (the averaged gain),
//     m_fCompressorMeter, m_fLevelerMeter, m_fGateMeter).
//   Control thread: every CIVolSt / CIVolSt4 setter, as for the plain volume;
//     they write the prepare records. The owner hands over (the side chain is a
//     double-buffer child of the multichannel volume).
//   Set-up (no audio block running): the constructor, Init.
#pragma once

#include "IVolSt4.h"

class CQVSideChain : public CIVolSt4 {
 public:
  using CIVolSt4::processFrame;

  CQVSideChain() = default;
  ~CQVSideChain() override;

  // The whole volume at fs, then its leveller again, then the curves.
  void Init(float fs, int channels, mInitType initType) override;

  // One frame of the detector chain. `level` is the group's largest magnitude,
  // `levelerLevel` the leveller's input; *gain receives the gain for the audio
  // delayed by N frames (curve output scale included). `channels` is not used.
  void processFrame(float level, float levelerLevel, float* gain, int channels);
};
