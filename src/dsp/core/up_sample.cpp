/*
 * Upsamples multichannel audio by an integer factor L with a polyphase FIR filter. Init sizes a
 * CFVec4Fifo history ring and 4 L coefficient arrays, Allocate creates them, and InitFIRCoefs
 * fills them from one low-pass design. Run copies input frames into the ring. For every complete
 * window it then emits L output frames, one per phase, each the dot product of the window with
 * that phase's taps. The two UpSample overloads only adapt plain buffers or IOStreams to Run's
 * reader and writer callbacks.
 */
#include "fir_design.h"
#include "rate_converter_kernel.h"
#include "rate_converters.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace rate_converter_detail;

IUpSample::IUpSample(int L, int maxBlock, int taps, int channels) { Init(L, maxBlock, taps, channels); }

IUpSample::~IUpSample() { Deallocate(); }

void IUpSample::Clear() {
  mHistory.Deallocate();
  std::free(mCoefBlock);
  mCoefBlock = nullptr;
  delete[] mCoefs;
  mCoefs = nullptr;
}

bool IUpSample::Init(int L, int maxBlock, int taps, int channels) {
  Deallocate();
  if (L < 1 || maxBlock < 1 || taps < 1 || channels < 1) return false;
  // Phase k needs the taps k, k + L, ... shifted by one slot for k >= 1, so a
  // phase spans ceil((taps - 1) / L) + 1 input samples (ceil(taps / L) whenever
  // taps - 1 is a multiple of L, as with 129 taps and L = 2 or 4).
  const int window = (taps - 1 + L - 1) / L + 1;
  const std::uint32_t ring = RingLengthFor(maxBlock, window, 1);
  // A ring of exactly window samples would leave Run no room for new samples (ringLength - 1 -
  // history would be zero), so it would loop forever. Window + 1 samples allow at least one new
  // sample per pass.
  if (ring == 0 || static_cast<long long>(window) + 1 > static_cast<long long>(ring)) return false;

  mTaps = taps;
  mChannels = channels;
  mFactor = L;
  // The fifo takes its size in 4-float vectors, hence ring / 4. Its write position starts window -
  // 1 samples ahead, which gives a zeroed history.
  mHistory.Init(channels, static_cast<int>(ring / 4), window);
  // These vectors cover window taps starting at any of the four offsets inside a vector. For 129
  // taps and L = 2, window 65 gives (64 + 3) / 4 + 1 = 17 vectors, 68 floats, which is offset 3
  // plus 65 taps.
  mCoefVectors = (window - 1 + 3) / 4 + 1;
  // There is one array per pair of start offset (0..3) and phase (0..L-1), indexed offset * L +
  // phase.
  mCoefArrays = 4 * L;
  if (!Allocate()) {
    Deallocate();
    return false;
  }
  InitFIRCoefs();
  return true;
}

bool IUpSample::Allocate() {
  Clear();
  if (mChannels < 1 || mCoefVectors < 1 || mCoefArrays < 1) return false;
  if (!mHistory.Allocate()) return false;
  const std::size_t arrayFloats = 4u * static_cast<std::size_t>(mCoefVectors);
  mCoefBlock = AllocateAlignedFloats(static_cast<std::size_t>(mCoefArrays) * arrayFloats);
  if (mCoefBlock == nullptr) return false;
  mCoefs = new float*[static_cast<std::size_t>(mCoefArrays)];
  for (std::size_t a = 0; a < static_cast<std::size_t>(mCoefArrays); ++a) mCoefs[a] = mCoefBlock + a * arrayFloats;
  // Re-running Init with the same geometry puts the read and write positions back at their start,
  // because the fifo's Allocate leaves them as they were.
  mHistory.Init(mChannels, mHistory.mVectorMask + 1, mHistory.mWindowLength);
  return true;
}

void IUpSample::Deallocate() {
  Clear();
  ResetGeometry(mHistory);
  mTaps = 0;
  mChannels = 0;
  mFactor = 0;
  mCoefVectors = 0;
  mCoefArrays = 0;
}

void IUpSample::InitFIRCoefs() {
  if (mCoefBlock == nullptr) return;
  const std::size_t arrayFloats = 4u * static_cast<std::size_t>(mCoefVectors);
  // The slots before the offset and after the last tap must stay zero so that they add nothing to
  // the vector dot product.
  std::fill(mCoefBlock, mCoefBlock + static_cast<std::size_t>(mCoefArrays) * arrayFloats, 0.0f);
  std::vector<float> h(static_cast<std::size_t>(mTaps));
  DesignFIRLpf(mTaps, 0.49 / mFactor, h.data());
  const int window = mHistory.mWindowLength;
  const float gain = static_cast<float>(mFactor);
  for (int s = 0; s < 4; ++s) {
    for (int k = 0; k < mFactor; ++k) {
      // Offsetting by s lines tap t up with sample mReadPos + t when the window is read as whole
      // vectors from the vector that holds mReadPos, whose offset in it is s.
      float* phase = mCoefs[s * mFactor + k] + s;
      for (int t = 0; t < window; ++t) {
        // Phase k takes taps L t - k. With L = 2, phase 0 gets h[0], h[2], ... and phase 1 gets 0,
        // h[1], h[3], ...
        const int index = mFactor * t - k;
        if (index >= mTaps) break;
        phase[t] = index < 0 ? 0.0f : gain * h[static_cast<std::size_t>(index)];
      }
    }
  }
}

template <typename Reader, typename Writer>
int IUpSample::Run(int frames, Reader read, Writer write) {
  CFVec4Fifo& h = mHistory;
  const std::uint32_t mask = h.mSampleMask;
  const std::uint32_t vectorMask = static_cast<std::uint32_t>(h.mVectorMask);
  const std::uint32_t ringLength = mask + 1u;
  const std::uint32_t history = static_cast<std::uint32_t>(h.mWindowLength - 1);
  int produced = 0;
  int f = 0;
  while (f < frames) {
    std::uint32_t occupied = h.Occupancy();
    // One slot is kept free, because equal read and write positions mean an empty ring to
    // Occupancy.
    const int chunk = static_cast<int>(std::min<std::uint32_t>(ringLength - 1u - occupied,
                                                               static_cast<std::uint32_t>(frames - f)));
    for (int i = 0; i < chunk; ++i, ++f) {
      for (int c = 0; c < mChannels; ++c) h.Channel(c)[h.mWritePos] = read(f, c);
      h.mWritePos = (h.mWritePos + 1u) & mask;
    }
    occupied += static_cast<std::uint32_t>(chunk);
    // Each window needs history + 1 samples, so occupied - history windows are ready. Afterwards
    // the ring holds just the history again for the next pass.
    for (std::uint32_t windows = occupied - history; windows > 0; --windows) {
      float* const* phases = mCoefs + static_cast<std::ptrdiff_t>(h.mReadPos & 3u) * mFactor;
      for (int k = 0; k < mFactor; ++k) {
        for (int c = 0; c < mChannels; ++c) {
          write(produced, c, RingDot(h.Channel(c), h.mReadPos, vectorMask, phases[k], mCoefVectors));
        }
        ++produced;
      }
      h.mReadPos = (h.mReadPos + 1u) & mask;
    }
  }
  return produced;
}

void IUpSample::UpSample(const float* in, int frames, float* out, int* outFrames, int channelStep) {
  const auto run = [this](int n, auto read, auto write) { return Run(n, read, write); };
  rate_converter_detail::RunInterleaved(run, mChannels, in, frames, out, outFrames, channelStep);
}

void IUpSample::UpSample(const IOStream* in, int frames, IOStream* out, int* outFrames) {
  const auto run = [this](int n, auto read, auto write) { return Run(n, read, write); };
  rate_converter_detail::RunStreams(run, mChannels, in, frames, out, outFrames);
}
