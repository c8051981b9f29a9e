// Smooths the edges of dropouts in what the service reads from the virtual
// device. A dropout is a stretch the driver had nothing for: the reader reads
// past the driver's write position, where the ring holds the zeros the reader
// left. The sound would stop dead and start again in mid waveform, and the
// renderer would turn both steps into clicks. So:
// - at the start of a dropout the sound goes on and fades out over the fade
//   length: a sound that repeats itself (a tone, a held note) goes on with its
//   last period, in step with what came before; anything else goes on
//   time-reversed, which joins it without a step;
// - where sound comes back it fades in over the fade length, while what is
//   left of the fade-out fades on under it; written silence right after the
//   dropout (the driver starting over in front of its new frames) belongs to
//   it. Sound that comes back after kMaxBridgedSeconds or more is a new sound
//   and starts as it is.
// Everything the driver wrote passes as it is, digital silence included: a
// track that ends in or starts after silence, or a lone click, is the sound.
//
// Thread contract: Prepare and SetSampleRate on the command thread while no
// Process runs (they allocate and reset); Process on the audio thread, which
// allocates nothing, takes no lock and makes no system call.
#pragma once

#include <cstddef>
#include <vector>

class KCUnderrunFade {
 public:
  static constexpr double kFadeSeconds = 0.005;
  // A dropout at most this long is bridged: the sound fades back in.
  static constexpr double kMaxBridgedSeconds = 0.1;
  // Periods looked for at a gap: 0.5 to 10 ms, compared over 2.5 ms.
  static constexpr double kMinPeriodSeconds = 0.0005;
  static constexpr double kMaxPeriodSeconds = 0.010;
  static constexpr double kCompareSeconds = 0.0025;
  // How alike the last stretch and the one a period before must be (normalised
  // correlation) for the sound to count as repeating.
  static constexpr float kRepeatingSimilarity = 0.9f;
  // Bounds at 192 kHz, the highest rate the service plays.
  static constexpr unsigned kMaxFadeFrames = 960;
  static constexpr unsigned kMaxPeriodFrames = 1920;
  static constexpr unsigned kMaxCompareFrames = 480;
  static constexpr unsigned kMaxChannels = 32;

  // Sizes the history for `channels` interleaved channels (more than
  // kMaxChannels, or 0, leaves the frames alone) and starts as if sound had
  // been playing: the first frames read pass unchanged.
  void Prepare(unsigned channels);
  void SetSampleRate(unsigned long rate);
  unsigned FadeFrames() const { return m_FadeFrames; }

  // Applies the fades to `frames` interleaved frames in place, of which the
  // first `writtenFrames` were written by the driver and the rest are a
  // dropout.
  void Process(float* samples, unsigned frames, unsigned writtenFrames);

 private:
  bool Silent(const float* frame) const;
  void StartGap();
  // The period the sound before the gap repeats with, or 0.
  unsigned RepeatingPeriod() const;
  // One output frame: the sound at the fade-in gain plus the continuation at
  // the fade-out gain.
  void Mix(float* frame, bool sound);
  void Remember(const float* frame);
  unsigned Slot(unsigned back) const;  // history slot `back` frames before the newest

  unsigned m_Channels = 0;
  unsigned m_FadeFrames = 240;
  unsigned m_MinPeriod = 24;
  unsigned m_MaxPeriod = 480;
  unsigned m_Compare = 120;
  unsigned m_MaxBridged = 4800;
  float m_Step = 1.0f / 240.0f;
  std::vector<float> m_History;  // the last sound frames, a ring of kHistoryFrames
  std::vector<float> m_Mono;     // their channel sums, for finding the period
  unsigned m_HistoryNext = 0;    // where the next sound frame goes
  unsigned m_HistoryFill = 0;    // sound frames held
  bool m_InGap = false;
  unsigned m_GapFrames = 0;      // frames since the dropout began
  float m_InGain = 1.0f;         // linear ramp position of the sound, 0..1
  float m_OutGain = 0.0f;        // linear ramp position of the continuation, 0..1
  float m_OutStep = 0.0f;        // per frame: the fade-out ends within the frames at hand
  unsigned m_OutFrames = 0;      // continuation frames given so far
  unsigned m_OutLimit = 0;       // continuation frames there are
  unsigned m_Period = 0;         // 0: time-reversed continuation
  unsigned m_GapNewest = 0;      // history slot of the newest sound frame before the gap
};
