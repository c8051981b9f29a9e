// Analog-prototype biquad design: analog second-order sections, given as
// polynomials in s in ascending powers (index 0 = constant term), turned into
// digital sections b0, b1, b2, a0, a1, a2 of
//   H(z) = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2), normalised to a0 = 1.
//
// A design whose prototype is singular (zero frequency, zero leading
// denominator term, a gain that makes the formulas divide by zero, an unstable
// shelf prototype) yields the pass-through section {1, 0, 0, 1, 0, 0}: never an
// infinity or a NaN.
//
// Thread contract: pure functions, callable from any thread (not the audio thread:
// they use transcendental functions, but neither allocate nor lock).
#pragma once

// Substitution template: row i of the filled matrix gives the z^-i coefficient of
// (1 + z^-1)^2 H(K (1 - z^-1) / (1 + z^-1)) for a polynomial p0 + p1 s + p2 s^2.
// Only the first column, the coefficients of (1 + z^-1)^2, is fixed.
extern const double rm[3][3];

// Highest pre-warp frequency, as a fraction of fs: a warp point at or above
// fs/2 has no positive bilinear constant, so higher ones are moved down to it.
inline constexpr double kMaxWarpFraction = 0.49;

// Bilinear transform of num/den at fs, pre-warped so that fWarp Hz maps exactly
// (fWarp above kMaxWarpFraction x fs is taken as that), or plain (K = 2 fs) when
// fWarp is exactly -1.0. A stable analog section gives a stable digital one at
// every rate. num and den are not modified. Returns 0.
int biq_wrraped(const double* num, const double* den, double fs, double& b0, double& b1, double& b2, double& a0,
                double& a1, double& a2, double fWarp);

// Peaking section with linear gain G at f0 Hz, bandwidth bw x f0 Hz, unit gain at
// DC and the analog prototype's gain at fs/2. `extra` is ignored; the result
// is always 0.
int GQF2biq_digital(double G, double bw, double f0, double fs, double extra, double& b0, double& b1, double& b2,
                    double& a0, double& a1, double& a2);

// High-shelf section whose high-frequency gain is the gain a second-order
// Butterworth low-pass at fc has at fs/2; unit gain at DC. Returns 0.
int lowpass_to_shelve(double fs, double fc, double& b0, double& b1, double& b2, double& a0, double& a1, double& a2);
