// Stereo fold-down of one interleaved frame: the dry signal of the renderer's
// smooth bypass and of its effect-chain adapter.
//
// Channel order L, R, C, LFE, Ls, Rs, Lb, Rb. Two inputs pass unchanged; with
// more, each side takes its front, surround and back channel plus the centre at
// -3 dB (the centre product is formed in double and rounded to float before the
// sums) and the LFE is dropped. A mono input goes to both sides at -3 dB. Only
// channels the frame has are read (three inputs: L, R, C; four: L, R, C, LFE).
//
// Thread contract: a pure function, safe on the audio thread.
#pragma once

inline constexpr double kFoldDownHalfPower = 0.7071067811865476;

inline void FoldDownFrame(const float* frame, int inputs, double centreFactor, float& left, float& right) {
  if (inputs <= 1) {
    left = right = static_cast<float>(kFoldDownHalfPower * static_cast<double>(frame[0]));
    return;
  }
  if (inputs == 2) {
    left = frame[0];
    right = frame[1];
    return;
  }
  const float centre = static_cast<float>(centreFactor * static_cast<double>(frame[2]));
  float l = frame[0];
  float r = frame[1];
  if (inputs >= 5) l += frame[4];
  if (inputs >= 6) r += frame[5];
  if (inputs >= 7) l += frame[6];
  if (inputs >= 8) r += frame[7];
  left = l + centre;
  right = r + centre;
}
