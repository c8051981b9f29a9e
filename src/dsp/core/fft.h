// Radix-2 decimation-in-frequency FFT for power-of-two sizes, with a real-input
// forward transform and real-output inverse transforms.
//
// The object owns nothing: the caller provides the twiddle table, the
// bit-reversal table (both filled by UpdateFFTTables for the same N) and a work
// area of at least 12 N bytes (N cmplxFFT followed by N floats), 16-byte
// aligned, and keeps them alive while the object is used.
//
// Real spectra use the packed half-spectrum format: N/2 bins X[0..N/2-1] of
// X[k] = sum x[n] e^(-j 2 pi k n / N), with bin 0 holding the DC value in .re
// and the (real) Nyquist value in .im.
//
// Thread contract: every transform is allocation-free and may run on the audio
// thread. The transforms of one object share its work area, so they must not
// overlap in time; separate objects over separate work areas are independent.
// Only power-of-two sizes N >= 2 transform; an object bound to any other size
// reports size() 0 and leaves every output untouched.
#pragma once

#include <cstdint>

struct cmplxFFT {
  float re;
  float im;
};

// Fills twiddles[k] = e^(-j 2 pi k / N) for k < N/2 (computed in double) and
// bitReverse[d] = d with its lowest m bits reversed, m = the smallest m >= 1 with
// 2^m >= N. N = 1 gives bitReverse[0] = 0 and no twiddles; N <= 0 does nothing.
void UpdateFFTTables(int N, cmplxFFT* twiddles, int* bitReverse);

class FFT {
 public:
  // Binds the object to the caller's tables and work area (allocates nothing).
  FFT(int N, char* twiddles, char* bitReverse, char* work);
  FFT(int N, cmplxFFT* twiddles, int* bitReverse, cmplxFFT* work);

  // Complex forward transform of 2^m2 points (m2 = m or m - 1); out receives the
  // result in bit-reversed order, in is left unchanged (in == out is allowed).
  // Any other m2 leaves out untouched.
  void cmplxfft(const cmplxFFT* in, cmplxFFT* out, int m2);

  // Forward transform of N real samples, scaled by `scale`, giving the packed
  // half spectrum; the caller lends a work buffer of N/2 bins.
  void realfft(double scale, const float* x, cmplxFFT* X, cmplxFFT* work);

  // Inverse of a full N-bin spectrum X (destroyed):
  // y[n] = Re(sum X[k] e^(+j 2 pi k n / N)) * scale / N. y must not overlap X.
  void realifft(double scale, cmplxFFT* X, float* y);

  // Same as realfft without scaling, using this object's own scratch space.
  // X may overlap x.
  void rcfft(const float* x, cmplxFFT* X);

  // Inverse of a packed half spectrum, scaled by 1/N. The first form writes the
  // N samples over the N/2 bins of X; the second writes them to y and keeps X.
  void crifft(cmplxFFT* X);
  void crifft(const cmplxFFT* X, float* y);

  // Forward transform of `length` samples zero-extended to N (length is clamped
  // to 0..N), through the object's second work area.
  void rcfftZX(const double* x, cmplxFFT* X, int length);
  void rcfftZX(const float* x, cmplxFFT* X, int length);

  std::uint32_t size() const { return mN; }
  std::uint32_t log2Size() const { return mM; }

 private:
  void realSplit(const cmplxFFT* Z, cmplxFFT* X, double scale) const;
  void inverseToReal(cmplxFFT* W, float* y, double scale) const;

  float* mWork2;          // N floats at work + 8 N bytes (zero-extension input)
  cmplxFFT* mWork;        // N bins
  std::uint32_t mM;       // log2 N
  std::uint32_t mN;
  cmplxFFT* mTwiddles;    // N/2 entries
  int* mBitReverse;       // N entries
};
