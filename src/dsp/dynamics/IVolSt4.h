// CIVolSt4: the intelligent volume the effect chain runs.
//
// It keeps CIVolSt's look-ahead machinery (minimum, program-dependent release,
// fixed-point trapezoid, delay ring) and replaces the gain curves and two kernels:
//   processFrame         the stereo path's stage: leveller, compressor, gate and
//                        the static curve Limiter4, normalised so that the curve
//                        is 1 at silence, then scaled by the low-level boost;
//   processFrameReduced  the headphone path's stage: raises the level by
//                        t = max(0, gain + system volume / 2) dB and holds the
//                        delayed output below the trim ceiling.
// Both hold their output at most kMaxOutputLevel: with the ceiling at 0 dB a
// full-scale source would otherwise come out at full scale and meet the
// output's clamp (and any resampling after it would push it over).
// Settings are also kept for two speaker-protection models, cone excursion (a
// resonant low-pass) and voice-coil heating (three nodes), with a temperature
// calibration; their kernels return the frame unchanged.
//
// Thread contract: as CIVolSt. In addition the thermal, calibration and
// excursion setters (control thread) write the prepare record; Limiter4,
// GetRoomT, GetVc1, TempartureScale and TempartureUnScale read the current
// record and may run on the audio thread; ThermalModel works on the records it
// is given.
#pragma once

#include "BiquadSt.h"
#include "FiltersSt.h"
#include "IVolSt.h"

class CIVolSt4 : public CFiltersSt, public CIVolSt {
 public:
  static constexpr unsigned kThermalChannels = 2;
  // The highest level the limiters hold their output to: 1 dB below full
  // scale, the usual true-peak margin. A lower ceiling stays as set.
  static constexpr double kMaxOutputLevel = 0.89125093813374556;

  CIVolSt4();
  ~CIVolSt4() override;

  void Init(float fs, int channels, mInitType initType) override;
  void UpdateCurves() override;
  void processFrame(float* in, float* out) override;
  void processFrameReduced(float* in, float* out) override;
  void processExcursionLimiter(float* in, float* out) override;
  void processExcursionThermalLimiter(float* in, float* out) override;

  // The static curve at level x from the current record.
  float Limiter4(float x) const;

  // Thermal settings of channel ch (0 or 1; others are ignored). Times in
  // seconds, stored in samples.
  void SetTc1(unsigned ch, float seconds);
  void SetTc2(unsigned ch, float seconds);
  void SetTc3(unsigned ch, float seconds);
  void SetRat2(unsigned ch, float ratio);
  void SetRat3(unsigned ch, float ratio);
  void SetR2v(unsigned ch, float value);
  void SetR3v(unsigned ch, float value);
  void SetTmax(float tmax);
  void SetI2R(float value);
  void UpdateThermalCoefs(unsigned ch);
  // Temperature calibration: point i (0 or 1) of channel ch.
  void SetTempartureCurveRe(float value, unsigned ch, unsigned i);
  void SetTempartureCurveT(float value, unsigned ch, unsigned i);
  void SetTempartureScale(unsigned ch);
  float TempartureScale(float x, unsigned ch) const;
  float TempartureUnScale(float y, unsigned ch) const;
  float GetRoomT(unsigned ch) const;
  float GetVc1(unsigned ch) const;
  // One step of the coil model for heating power `power`, coil load y and
  // measured temperature z; returns the power that keeps node 1 at its limit.
  double ThermalModel(SmartAmpThermalCoefs* k, SmartAmpThermalStates* s, double power, double y, double z) const;

  // Excursion limiter: the low-pass model {b0, b1, 0, a1, a2} and the per-channel threshold.
  static void RecalcExcursionLpf(float f, float q, float g1, float g2, float fs, float* out);
  // A threshold whose linear value is not a positive normal float is refused.
  void SetExTh(unsigned ch, float dB);

  const float* ExcursionParams() const { return m_fExParams; }
  const double* SmoothingFactors() const { return m_dSmoothing; }
  const SmartAmpThermalStates& ThermalStates(unsigned ch) const { return m_ThermalStates[ch < 2 ? ch : 1]; }

  CBiquadSt m_ExcursionFilter;

 protected:
  void RefreshCalibration(IVolCoefs& c, unsigned ch);
  unsigned ThermalChannelCount() const {
    return m_iChannels < 0 ? 0u : (static_cast<unsigned>(m_iChannels) < 2u ? static_cast<unsigned>(m_iChannels) : 2u);
  }

  float m_fExParams[4] = {200.0f, 1.399999976158142f, 1.0f, 1.5f};
  double m_dSmoothing[4] = {0.0, 0.0, 0.0, 0.0};
  float m_fOne = 1.0f;
  float m_fNodeValue[2] = {0.0f, 0.0f};
  SmartAmpThermalStates m_ThermalStates[2] = {};
};
