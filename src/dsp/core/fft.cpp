#include "fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// (d.re + j d.im) * w (or * conj(w)), the product formed in double and stored
// as float so that twiddle rounding does not accumulate over the stages.
template <bool Conjugate>
inline cmplxFFT twiddleProduct(float dRe, float dIm, cmplxFFT w) {
  const double wr = static_cast<double>(w.re);
  const double wi = Conjugate ? -static_cast<double>(w.im) : static_cast<double>(w.im);
  const double dr = static_cast<double>(dRe);
  const double di = static_cast<double>(dIm);
  return {static_cast<float>(dr * wr - di * wi), static_cast<float>(dr * wi + di * wr)};
}

// Complex DIF transform of n = 2^k points. src is read as interleaved re/im
// floats so real input can be viewed as N/2 complex values without a copy; the
// first stage writes into dst, the later stages work in place in dst (src may
// be dst). The twiddle table belongs to the full size, hence the stride s.
// The result is in bit-reversed order.
template <bool Inverse>
void difTransform(const float* src, cmplxFFT* dst, unsigned k, unsigned s, const cmplxFFT* tw) {
  const unsigned n = 1u << k;
  if (k == 0) {
    dst[0] = {src[0], src[1]};
    return;
  }
  const unsigned half = n / 2;
  for (unsigned i = 0; i < half; ++i) {
    const float aRe = src[2 * i], aIm = src[2 * i + 1];
    const float bRe = src[2 * (i + half)], bIm = src[2 * (i + half) + 1];
    dst[i] = {aRe + bRe, aIm + bIm};
    dst[i + half] = twiddleProduct<Inverse>(aRe - bRe, aIm - bIm, tw[i * s]);
  }
  if (k == 1) return;

  for (unsigned groups = 2, len = n / 4; len >= 2; groups *= 2, len /= 2) {
    const unsigned twStep = groups * s;
    for (unsigned g = 0; g < groups; ++g) {
      cmplxFFT* block = dst + g * 2 * len;
      for (unsigned i = 0; i < len; ++i) {
        const cmplxFFT a = block[i];
        const cmplxFFT b = block[i + len];
        block[i] = {a.re + b.re, a.im + b.im};
        block[i + len] = twiddleProduct<Inverse>(a.re - b.re, a.im - b.im, tw[i * twStep]);
      }
    }
  }

  for (unsigned p = 0; p < n; p += 2) {
    const cmplxFFT a = dst[p];
    const cmplxFFT b = dst[p + 1];
    dst[p] = {a.re + b.re, a.im + b.im};
    dst[p + 1] = {a.re - b.re, a.im - b.im};
  }
}

inline const float* asFloats(const cmplxFFT* p) { return reinterpret_cast<const float*>(p); }

}  // namespace

void UpdateFFTTables(int N, cmplxFFT* twiddles, int* bitReverse) {
  if (N <= 0) return;
  if (N == 1) {
    bitReverse[0] = 0;
    return;
  }
  unsigned m = 1;
  while ((1ull << m) < static_cast<unsigned long long>(N)) ++m;
  for (int d = 0; d < N; ++d) {
    unsigned v = static_cast<unsigned>(d);
    unsigned r = 0;
    for (unsigned b = 0; b < m; ++b) {
      r = (r << 1) | (v & 1u);
      v >>= 1;
    }
    bitReverse[d] = static_cast<int>(r);
  }
  const double step = 2.0 * std::numbers::pi / static_cast<double>(N);
  for (int k = 0; k < N / 2; ++k) {
    const double angle = step * k;
    twiddles[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
  }
}

FFT::FFT(int N, cmplxFFT* twiddles, int* bitReverse, cmplxFFT* work)
    : mWork2(nullptr), mWork(work), mM(0), mN(0), mTwiddles(twiddles), mBitReverse(bitReverse) {
  // A size that is not a power of two would round m up past the caller's
  // tables and work area; such an object stays empty and transforms nothing.
  if (N > 0 && (N & (N - 1)) == 0) {
    mN = static_cast<std::uint32_t>(N);
    mM = static_cast<std::uint32_t>(std::log10(static_cast<double>(N)) * 3.321928094887362 + 0.5);
    mWork2 = reinterpret_cast<float*>(work + N);
  }
}

FFT::FFT(int N, char* twiddles, char* bitReverse, char* work)
    : FFT(N, static_cast<cmplxFFT*>(static_cast<void*>(twiddles)), static_cast<int*>(static_cast<void*>(bitReverse)),
          static_cast<cmplxFFT*>(static_cast<void*>(work))) {}

void FFT::cmplxfft(const cmplxFFT* in, cmplxFFT* out, int m2) {
  if (m2 < 0 || static_cast<std::uint32_t>(m2) > mM || mM - static_cast<std::uint32_t>(m2) > 1) return;
  const unsigned stride = mN >> static_cast<unsigned>(m2);
  difTransform<false>(asFloats(in), out, static_cast<unsigned>(m2), stride, mTwiddles);
}

// Splits the half-size complex transform Z (bit-reversed) of the even/odd
// sample pairs into the packed spectrum of the real sequence.
void FFT::realSplit(const cmplxFFT* Z, cmplxFFT* X, double scale) const {
  const unsigned half = mN / 2;
  const cmplxFFT z0 = Z[0];
  for (unsigned k = 1; k < half; ++k) {
    const cmplxFFT a = Z[static_cast<unsigned>(mBitReverse[k]) / 2];
    const cmplxFFT b = Z[static_cast<unsigned>(mBitReverse[half - k]) / 2];
    const double c = static_cast<double>(mTwiddles[k].re);
    const double s = static_cast<double>(mTwiddles[k].im);
    const double sumRe = static_cast<double>(a.re) + static_cast<double>(b.re);
    const double difRe = static_cast<double>(a.re) - static_cast<double>(b.re);
    const double sumIm = static_cast<double>(a.im) + static_cast<double>(b.im);
    const double difIm = static_cast<double>(a.im) - static_cast<double>(b.im);
    X[k].re = static_cast<float>(0.5 * (sumRe + c * sumIm + s * difRe) * scale);
    X[k].im = static_cast<float>(0.5 * (difIm - c * difRe + s * sumIm) * scale);
  }
  X[0].re = static_cast<float>((static_cast<double>(z0.re) + static_cast<double>(z0.im)) * scale);
  X[0].im = static_cast<float>((static_cast<double>(z0.re) - static_cast<double>(z0.im)) * scale);
}

void FFT::realfft(double scale, const float* x, cmplxFFT* X, cmplxFFT* work) {
  if (mN < 2) return;
  difTransform<false>(x, work, mM - 1, 2, mTwiddles);
  realSplit(work, X, scale);
}

void FFT::rcfft(const float* x, cmplxFFT* X) {
  if (mN < 2) return;
  difTransform<false>(x, mWork, mM - 1, 2, mTwiddles);
  realSplit(mWork, X, 1.0);
}

void FFT::rcfftZX(const float* x, cmplxFFT* X, int length) {
  if (mN < 2) return;
  const unsigned count = static_cast<unsigned>(std::clamp(length, 0, static_cast<int>(mN)));
  std::copy(x, x + count, mWork2);
  std::fill(mWork2 + count, mWork2 + mN, 0.0f);
  rcfft(mWork2, X);
}

void FFT::rcfftZX(const double* x, cmplxFFT* X, int length) {
  if (mN < 2) return;
  const unsigned count = static_cast<unsigned>(std::clamp(length, 0, static_cast<int>(mN)));
  for (unsigned i = 0; i < count; ++i) mWork2[i] = static_cast<float>(x[i]);
  std::fill(mWork2 + count, mWork2 + mN, 0.0f);
  rcfft(mWork2, X);
}

// Inverse DIF in place over N bins, then undoes the bit-reversed order while
// keeping only the real parts.
void FFT::inverseToReal(cmplxFFT* W, float* y, double scale) const {
  difTransform<true>(asFloats(W), W, mM, 1, mTwiddles);
  for (unsigned i = 0; i < mN; ++i) {
    y[mBitReverse[i]] = static_cast<float>(static_cast<double>(W[i].re) * scale);
  }
}

void FFT::realifft(double scale, cmplxFFT* X, float* y) {
  if (mN < 2) return;
  inverseToReal(X, y, scale / static_cast<double>(mN));
}

void FFT::crifft(const cmplxFFT* X, float* y) {
  if (mN < 2) return;
  const unsigned half = mN / 2;
  cmplxFFT* W = mWork;
  const cmplxFFT x0 = X[0];
  for (unsigned k = 1; k < half; ++k) {
    W[k] = X[k];
    W[mN - k] = {X[k].re, -X[k].im};
  }
  W[0] = {x0.re, 0.0f};
  W[half] = {x0.im, 0.0f};
  inverseToReal(W, y, 1.0 / static_cast<double>(mN));
}

void FFT::crifft(cmplxFFT* X) { crifft(X, reinterpret_cast<float*>(X)); }
