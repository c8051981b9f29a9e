/*
 * Decimates multichannel audio by an integer factor M through an FIR lowpass. Input frames go into
 * a per-channel ring history. Whenever a full window plus M new samples are held, one output frame
 * is taken with RingDot and the read position advances by M. The coefficients are stored four
 * times, copy s shifted by s floats, and the read position's offset modulo 4 picks the copy. Init
 * validates the sizes, sets the geometry, allocates and designs the filter, and both DownSample
 * overloads drive the same Run.
 */
#include "fir_design.h"
#include "rate_converter_kernel.h"
#include "rate_converters.h"

#include <algorithm>
#include <cstdlib>

using namespace rate_converter_detail;

IDownSample::IDownSample(int M, int maxBlock, int taps, int channels) { Init(M, maxBlock, taps, channels); }

IDownSample::~IDownSample() { Deallocate(); }

void IDownSample::Clear() {
  mHistory.Deallocate();
  std::free(mCoefs[0]);
  for (float*& copy : mCoefs) copy = nullptr;
}

bool IDownSample::Init(int M, int maxBlock, int taps, int channels) {
  Deallocate();
  // Any zero or negative argument leaves the object deallocated and returns false.
  if (M < 1 || maxBlock < 1 || taps < 1 || channels < 1) return false;
  // The ring must hold a whole window plus one decimation step, or the reader
  // could never catch up with the writer.
  const std::uint32_t ring = RingLengthFor(maxBlock, taps, 1);
  if (ring == 0 || static_cast<long long>(taps) + M > static_cast<long long>(ring)) return false;

  mChannels = channels;
  mFactor = M;
  mTaps = taps;
  mHistory.Init(channels, static_cast<int>(ring / 4), taps);
  // Holds taps - 1 plus the largest shift of 3, rounded up to whole vectors. 64 taps give 17
  // vectors (68 floats), and 1 tap gives 1 vector with its tap at index 3 in the last copy.
  mCoefVectors = (taps - 1 + 3) / 4 + 1;
  if (!Allocate()) {
    Deallocate();
    return false;
  }
  InitFIRCoefs();
  return true;
}

bool IDownSample::Allocate() {
  Clear();
  if (mChannels < 1 || mCoefVectors < 1) return false;
  if (!mHistory.Allocate()) return false;
  const std::size_t copyFloats = 4u * static_cast<std::size_t>(mCoefVectors);
  // One allocation serves all four copies, which is why Clear frees only mCoefs[0].
  float* block = AllocateAlignedFloats(4 * copyFloats);
  if (block == nullptr) return false;
  for (std::size_t s = 0; s < 4; ++s) mCoefs[s] = block + s * copyFloats;
  // Reading the history restarts from D - 1 zeros.
  mHistory.Init(mChannels, mHistory.mVectorMask + 1, mTaps);
  return true;
}

void IDownSample::Deallocate() {
  Clear();
  ResetGeometry(mHistory);
  mChannels = 0;
  mFactor = 0;
  mTaps = 0;
  mCoefVectors = 0;
}

void IDownSample::InitFIRCoefs() {
  if (mCoefs[0] == nullptr) return;
  const std::size_t copyFloats = 4u * static_cast<std::size_t>(mCoefVectors);
  // Zero-fills first so the floats before and after each shifted copy contribute nothing.
  std::fill(mCoefs[0], mCoefs[0] + 4 * copyFloats, 0.0f);
  // The cutoff scales inversely with M: M 2 gives 0.235 and M 4 gives 0.1175.
  DesignFIRLpf(mTaps, 0.47 / mFactor, mCoefs[0]);
  for (int s = 1; s < 4; ++s) std::copy(mCoefs[0], mCoefs[0] + mTaps, mCoefs[s] + s);
}

template <typename Reader, typename Writer>
int IDownSample::Run(int frames, Reader read, Writer write) {
  CFVec4Fifo& h = mHistory;
  const std::uint32_t mask = h.mSampleMask;
  const std::uint32_t vectorMask = static_cast<std::uint32_t>(h.mVectorMask);
  const std::uint32_t ringLength = mask + 1u;
  const std::uint32_t history = static_cast<std::uint32_t>(mTaps - 1);
  const std::uint32_t step = static_cast<std::uint32_t>(mFactor);
  int produced = 0;
  int f = 0;
  while (f < frames) {
    std::uint32_t occupied = h.Occupancy();
    // Leaves one slot free so the write position never catches up with the read position.
    const int chunk = static_cast<int>(std::min<std::uint32_t>(ringLength - 1u - occupied,
                                                               static_cast<std::uint32_t>(frames - f)));
    for (int i = 0; i < chunk; ++i, ++f) {
      for (int c = 0; c < mChannels; ++c) h.Channel(c)[h.mWritePos] = read(f, c);
      h.mWritePos = (h.mWritePos + 1u) & mask;
    }
    occupied += static_cast<std::uint32_t>(chunk);
    // Each output needs taps - 1 history samples plus M new ones. With 64 taps, M 4 and 70 samples
    // held, 7 remain: one frame is produced and 3 are left for the next chunk.
    for (std::uint32_t windows = occupied - history; windows >= step; windows -= step) {
      // Picks the copy whose shift matches the read position's offset within its 4-float vector.
      const float* coefs = mCoefs[h.mReadPos & 3u];
      for (int c = 0; c < mChannels; ++c) {
        write(produced, c, RingDot(h.Channel(c), h.mReadPos, vectorMask, coefs, mCoefVectors));
      }
      ++produced;
      h.mReadPos = (h.mReadPos + step) & mask;
    }
  }
  return produced;
}

void IDownSample::DownSample(const float* in, int frames, float* out, int* outFrames, int channelStep) {
  const auto run = [this](int n, auto read, auto write) { return Run(n, read, write); };
  rate_converter_detail::RunInterleaved(run, mChannels, in, frames, out, outFrames, channelStep);
}

void IDownSample::DownSample(const IOStream* in, int frames, IOStream* out, int* outFrames) {
  const auto run = [this](int n, auto read, auto write) { return Run(n, read, write); };
  rate_converter_detail::RunStreams(run, mChannels, in, frames, out, outFrames);
}
