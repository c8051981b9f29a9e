// Polyphase FIR rate converters for interleaved (or per-channel strided)
// multichannel float streams: IDownSample decimates by an integer factor M,
// IUpSample interpolates by an integer factor L, both with a linear-phase
// low-pass from DesignFIRLpf (cut-off 0.47 / M of the input rate, 0.49 / L of
// the output rate) computed four samples at a time on 16-byte aligned data.
//
// Streaming: the history and the fractional position carry over between calls,
// so any split of a stream into blocks gives the same output. The decimator
// writes at most (frames + M - 1) / M frames per call, the interpolator exactly
// L x frames; out must have room for that many frames.
//
// Ring sizing: the per-channel history ring holds R floats, R the smallest
// power of two >= max(maxBlock, taps + 1) (so short maximum blocks still hold a
// whole window). Init refuses (returns false and leaves the converter empty) a
// configuration whose window plus one decimation step does not fit the ring,
// and non-positive counts. An empty converter produces 0 frames.
//
// Channel step: with step s > 1 every frame is channels x s floats wide; a
// channel's input is read at c x s within the frame and its output value is
// written s times in a row.
//
// Thread contract: Init, Allocate, Deallocate, InitFIRCoefs and the destructor
// run on a control thread while the converter is not processing. DownSample /
// UpSample run on the one audio thread that owns the stream; they never
// allocate, lock or block.
#pragma once

#include "vector_fifo.h"

// One channel of a non-interleaved stream: sample f is samples[f * stride].
struct IOStream {
  float* samples;
  int stride;
};

class IDownSample {
 public:
  IDownSample() = default;
  IDownSample(int M, int maxBlock, int taps, int channels);
  ~IDownSample();
  IDownSample(const IDownSample&) = delete;
  IDownSample& operator=(const IDownSample&) = delete;

  bool Init(int M, int maxBlock, int taps, int channels);
  // (Re)allocates zeroed history and coefficient buffers for the sizes Init
  // stored; InitFIRCoefs must follow before processing.
  bool Allocate();
  void Deallocate();
  void InitFIRCoefs();

  void DownSample(const float* in, int frames, float* out, int* outFrames, int channelStep);
  void DownSample(const IOStream* in, int frames, IOStream* out, int* outFrames);

  int Channels() const { return mChannels; }
  int Factor() const { return mFactor; }
  const CFVec4Fifo& History() const { return mHistory; }

 private:
  template <typename Reader, typename Writer>
  int Run(int frames, Reader read, Writer write);
  void Clear();

  int mChannels = 0;
  int mFactor = 0;          // M
  CFVec4Fifo mHistory;
  int mCoefVectors = 0;     // P
  float* mCoefs[4] = {};    // copy s: s zeros, then the taps, then zeros up to 4 P
  int mTaps = 0;            // D
};

class IUpSample {
 public:
  IUpSample() = default;
  IUpSample(int L, int maxBlock, int taps, int channels);
  ~IUpSample();
  IUpSample(const IUpSample&) = delete;
  IUpSample& operator=(const IUpSample&) = delete;

  bool Init(int L, int maxBlock, int taps, int channels);
  // (Re)allocates zeroed history and coefficient buffers for the sizes Init
  // stored; InitFIRCoefs must follow before processing.
  bool Allocate();
  void Deallocate();
  void InitFIRCoefs();

  void UpSample(const float* in, int frames, float* out, int* outFrames, int channelStep);
  void UpSample(const IOStream* in, int frames, IOStream* out, int* outFrames);

  int Channels() const { return mChannels; }
  int Factor() const { return mFactor; }
  const CFVec4Fifo& History() const { return mHistory; }

 private:
  template <typename Reader, typename Writer>
  int Run(int frames, Reader read, Writer write);
  void Clear();

  int mTaps = 0;            // N
  int mChannels = 0;
  int mFactor = 0;          // L
  CFVec4Fifo mHistory;
  int mCoefVectors = 0;     // P
  int mCoefArrays = 0;      // 4 x L, array [s x L + k] = phase k shifted by s
  float** mCoefs = nullptr;
  float* mCoefBlock = nullptr;
};
