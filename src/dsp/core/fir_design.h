// Windowed-sinc FIR low-pass design and the window functions behind it.
//
// Thread contract: design-time helpers for control threads (ChebWindow
// allocates temporaries); none of them may run on the audio thread. They keep
// no state, so any thread may call them concurrently.
#pragma once

// ln(x + sqrt(x^2 - 1)), the inverse hyperbolic cosine (x >= 1).
double WAcosh(double x);

// I0(x), the zeroth-order modified Bessel function, from the classic handbook
// polynomials 9.8.1 (below 3.75) and 9.8.2 (from 3.75 up).
double Bessel0(double x);

// Kaiser window of N points into w (N <= 0 writes nothing). Odd N is centred on
// the middle sample; even N is evaluated at the half-sample offsets around the
// centre, so both are symmetric.
void Kaiser(double* w, int N, double beta);

// Dolph-Chebyshev window of N points into w. attenuation is the side-lobe level
// as a non-positive number of dB (-100 gives side lobes 100 dB below the main
// lobe). Requires N - 1 to be a power of two of at least 2 and a finite
// attenuation <= 0; otherwise returns false and leaves w untouched.
bool ChebWindow(int N, double attenuation, double* w);

// N-tap linear-phase low-pass with cut-off `cutoff` (a fraction of the sample
// rate), Kaiser window with beta 13.5, taps normalised to sum to 1.
void DesignFIRLpf(int N, double cutoff, float* h);
