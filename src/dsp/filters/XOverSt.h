// All-pass crossovers: bands whose sum is an all-pass version of the input, so
// bands processed separately and added again keep a flat magnitude response.
//
// Every split is third-order and complementary. With {d, a1, a2} from
// CFiltersSt::SetApfsCoefs(order 3), y1 = A1 x and y2 = A2 x, the lower band is
// (y1 + y2) / 2 and the upper band (y2 - y1) / 2 (or, inverted, (y1 - y2) / 2).
// Band outputs per channel c: C2BandXOverSt out[4c] = low, out[4c + 1] = high
// (out[4c + 2 .. 3] untouched); C4BandXOverSt out[4c .. 4c + 3] = sub, low, mid,
// high; C3BandXOverSt out[3c .. 3c + 2] = low, mid, high.
//
// Thread contract
//   C2BandXOverSt, C4BandXOverSt (double-buffered modules): process on the audio
//     thread (current block); the setters on a control thread write only the
//     prepare block and the frequency fields, and the owner hands over with
//     PendCoefs / SwitchCoefs. Init and SetNumChannels only while no block runs.
//   C3BandXOverSt keeps one coefficient set that its setters write in place: all
//     of its operations belong to one thread (or the caller serialises them).
#pragma once

#include "FiltersSt.h"
#include "QuorBaseClass.h"

struct C2BandXOverCoefs {
  double d;
  double a1;
  double a2;
  float lowGain;
  float highGain;
};
static_assert(sizeof(C2BandXOverCoefs) == 32);

class C2BandXOverSt : public CQuorBaseClass {
 public:
  C2BandXOverSt();
  ~C2BandXOverSt() override = default;

  void Init(CFiltersSt* filters, float freq, int channels, mInitType initType);
  void SetLowHighFreq(float freq);
  void SetBandsGains(float low, float high);
  // At most two channels; zero or fewer processes nothing.
  void SetNumChannels(int n);
  void process(const float* in, float* out);

  float LowHighFreq() const { return mLowHighFreq; }
  int NumChannels() const { return mNumChannels; }

 protected:
  CFiltersSt* mFilters = nullptr;
  float mApStates[2][3] = {};
  float mLowHighFreq = 0.0f;
  int mNumChannelsReq = 0;
  int mMaxChannels;
  int mNumChannels = 0;

 private:
  void DesignSplit(float freq);
};

// Record indices of the four-band crossover.
enum C4BandXOverIndex : int {
  kX4LowMid = 0,     // 0..2 low/mid split {d, a1, a2}
  kX4SubLow = 3,     // 3..5 sub/low split
  kX4MidHigh = 6,    // 6..8 mid/high split
  kX4UpperComp = 9,  // 9..10 pair at the sub/low frequency (order 2)
  kX4Gains = 11,     // 11..14 sub, low, mid, high
  kX4RecordFloats = 15,
};

class C4BandXOverSt : public CQuorBaseClass {
 public:
  C4BandXOverSt();
  ~C4BandXOverSt() override = default;

  void Init(CFiltersSt* filters, float lowMid, float subLow, float midHigh, int channels, mInitType initType);
  void SetLowMidFreq(float f);
  void SetLowMidFreq(float f, const float* coefs);
  void SetSubLowFreq(float f);
  void SetMidHighFreq(float f);
  void SetMidHighFreq(float f, float factor);
  void SetMidHighFreq(float f, const float* coefs);
  void SetBandsGains(float sub, float low, float mid, float high);
  void SetNumChannels(int n);
  void process(const float* in, float* out);

  int NumChannels() const { return mNumChannels; }

  // Read by the 3D widening module.
  float mLowMidFreq = 0.0f;
  float mSubLowFreq = 0.0f;
  float mMidHighFreq = 0.0f;

 protected:
  CFiltersSt* mFilters = nullptr;
  float mLowMidStates[2][3] = {};
  float mSubLowStates[2][3] = {};
  float mMidHighStates[2][3] = {};
  float mLowCompStates[2] = {};
  float mHighCompStates[2][2] = {};
  int mNumChannelsReq = 0;
  int mMaxChannels;
  int mNumChannels = 0;

 private:
  float* Prepare() const { return PrepareCoefs<float>(); }
};

class C3BandXOverSt {
 public:
  C3BandXOverSt();
  virtual ~C3BandXOverSt() = default;

  void Init(CFiltersSt* filters, float lowMid, float midHigh, int channels, mInitType initType);
  void SetLowMidFreq(float f);
  void SetMidHighFreq(float f);
  void SetMidHighFreq(float f, const float* coefs);
  void SetBandsGains(float low, float mid, float high);
  void SetNumChannels(int n);
  void process(const float* in, float* out);

  int NumChannels() const { return mNumChannels; }

 protected:
  CFiltersSt* mFilters = nullptr;
  // 0..2 low/mid split, 3..5 mid/high split, 6..7 pair at the mid/high frequency,
  // 8 first-order coefficient at the mid/high frequency.
  float mCoefs[9] = {};
  float mLowMidStates[2][3] = {};
  float mMidHighStates[2][3] = {};
  float mPairStates[2][2] = {};
  float mFirstStates[2] = {};
  float mLowMidFreq = 0.0f;
  float mMidHighFreq = 0.0f;
  float mMidHighCompFreq = 0.0f;
  float mGains[3] = {1.0f, 1.0f, 1.0f};
  int mNumChannelsReq = 0;
  int mMaxChannels;
  int mNumChannels = 0;
};
