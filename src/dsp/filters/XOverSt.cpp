/*
 * Splits one frame of up to two channels into two, three or four bands: `in[ch]` is one sample per
 * channel, and the bands go to `out` at a stride of 4 (two- and four-band) or 3 (three-band).
 * Every split feeds the same sample through a first-order and a second-order all-pass and takes
 * their half-sum and half-difference. The two- and four-band classes read coefficients from the
 * base class's current block in `process`, while their setters design into the prepare block
 * through `CFiltersSt::SetApfsCoefs`. The three-band class keeps its coefficients in members.
 * `Init` must run before `process`: it clamps the channel count, designs the splits and zeroes
 * every filter state.
 */
#include "XOverSt.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

// All-pass recursions: each step in double from single-precision states,
// coefficients and input; outputs and states stored as floats.
inline float FirstOrderAllpass(float x, float d, float& s) {
  // Realises H(z) = (d + z^-1) / (1 + d z^-1), with `s` holding the previous w. With d = 0 it is a
  // one-sample delay: x = 1, then 0 gives y = 0, then 1.
  const double w = static_cast<double>(x) - static_cast<double>(d) * static_cast<double>(s);
  const auto y = static_cast<float>(static_cast<double>(s) + static_cast<double>(d) * w);
  s = static_cast<float>(w);
  return y;
}

// Realises H(z) = (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), with s[0] the newest w and s[1]
// the one before.
inline float SecondOrderAllpass(float x, float a1, float a2, float* s) {
  const double s1 = static_cast<double>(s[0]);
  const double s2 = static_cast<double>(s[1]);
  const double w = static_cast<double>(x) - static_cast<double>(a1) * s1 - static_cast<double>(a2) * s2;
  const auto y = static_cast<float>(static_cast<double>(a1) * s1 + s2 + static_cast<double>(a2) * w);
  // s[1] must take the old s[0] before s[0] is overwritten, or the older state would be lost.
  s[1] = s[0];
  s[0] = static_cast<float>(w);
  return y;
}

struct SplitOut {
  float y1;  // first-order branch
  float y2;  // second-order branch
};

// states: {first-order s, second-order s1, s2}
inline SplitOut Split(float x, float d, float a1, float a2, float* states) {
  SplitOut o{};
  // Both branches see the same input sample. `states` must point at three floats: slot 0 for the
  // first-order branch, 1..2 for the second-order one.
  o.y1 = FirstOrderAllpass(x, d, states[0]);
  o.y2 = SecondOrderAllpass(x, a1, a2, states + 1);
  return o;
}

// A negative request becomes 0, so every per-channel loop runs no iterations. A request above
// `max` (2 here) becomes `max`, keeping `ch` inside the two-row state arrays.
int LimitChannels(int requested, int max) { return std::clamp(requested, 0, max); }

}  // namespace

// ---- two bands --------------------------------------------------------------------------

C2BandXOverSt::C2BandXOverSt() : mMaxChannels(2) {}

void C2BandXOverSt::Init(CFiltersSt* filters, float freq, int channels, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(C2BandXOverCoefs)), 0.0f, initType);
  mNumChannelsReq = channels;
  mNumChannels = LimitChannels(channels, mMaxChannels);
  // `mFilters` is set before `DesignSplit`, which returns without designing while it is null.
  mFilters = filters;
  mLowHighFreq = freq;
  if (auto* p = PrepareCoefs<C2BandXOverCoefs>()) {
    p->lowGain = 1.0f;
    p->highGain = 1.0f;
  }
  DesignSplit(freq);
  // States are cleared last so a re-`Init` starts from silence rather than from the previous run's
  // samples.
  std::memset(mApStates, 0, sizeof(mApStates));
}

void C2BandXOverSt::DesignSplit(float freq) {
  auto* p = PrepareCoefs<C2BandXOverCoefs>();
  // A null prepare block or no design service leaves the record as it is.
  if (p == nullptr || mFilters == nullptr) return;
  double coefs[3] = {0.0, 0.0, 0.0};
  mFilters->SetApfsCoefs(coefs, freq, 3, 1.0);
  p->d = coefs[0];
  p->a1 = coefs[1];
  p->a2 = coefs[2];
}

void C2BandXOverSt::SetLowHighFreq(float freq) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "2BandXOver LowHighFreq = %g", static_cast<double>(freq));
  mLowHighFreq = freq;
  DesignSplit(freq);
}

void C2BandXOverSt::SetBandsGains(float low, float high) {
  if (auto* p = PrepareCoefs<C2BandXOverCoefs>()) {
    p->lowGain = low;
    p->highGain = high;
  }
}

void C2BandXOverSt::SetNumChannels(int n) {
  mNumChannelsReq = n;
  mNumChannels = LimitChannels(n, mMaxChannels);
}

// With no current block the input goes straight to the low band and the high band is silenced.
// Slots 2 and 3 of each channel are never written here.
void C2BandXOverSt::process(const float* in, float* out) {
  const auto* c = CurrentCoefs<C2BandXOverCoefs>();
  if (c == nullptr) {
    for (int ch = 0; ch < mNumChannels; ++ch) {
      out[4 * ch] = in[ch];
      out[4 * ch + 1] = 0.0f;
    }
    return;
  }
  // The design is double but the recursions take float coefficients, so each is narrowed once per
  // frame.
  const auto d = static_cast<float>(c->d);
  const auto a1 = static_cast<float>(c->a1);
  const auto a2 = static_cast<float>(c->a2);
  const float lowGain = c->lowGain;
  const float highGain = c->highGain;
  for (int ch = 0; ch < mNumChannels; ++ch) {
    const SplitOut s = Split(in[ch], d, a1, a2, mApStates[ch]);
    // At DC both all-passes give 1, so low = 1 and high = 0. At fs/2 the first-order one gives -1
    // and the second-order one 1, so low = 0 and high = 1. low + high is always y2, an all-pass of
    // the input.
    const float low = (s.y1 + s.y2) / 2.0f;
    const float high = (s.y2 - s.y1) / 2.0f;
    out[4 * ch] = low * lowGain;
    out[4 * ch + 1] = high * highGain;
  }
}

// ---- four bands ----------------------------------------------------------------------------

C4BandXOverSt::C4BandXOverSt() : mMaxChannels(2) {}

void C4BandXOverSt::Init(CFiltersSt* filters, float lowMid, float subLow, float midHigh, int channels,
                         mInitType initType) {
  // The record is 15 floats laid out by the `C4BandXOverIndex` offsets.
  InitBaseClass(static_cast<int>(sizeof(float) * kX4RecordFloats), 0.0f, initType);
  mNumChannelsReq = channels;
  mNumChannels = LimitChannels(channels, mMaxChannels);
  mFilters = filters;
  mLowMidFreq = lowMid;
  mSubLowFreq = subLow;
  mMidHighFreq = midHigh;
  // Without a design service only the four gains are reset to 1; the split coefficients are left
  // as they are.
  if (float* p = Prepare(); p != nullptr && filters != nullptr) {
    std::fill(p + kX4Gains, p + kX4Gains + 4, 1.0f);
    filters->SetApfsCoefs(p + kX4LowMid, lowMid, 3, 1.0f);
    filters->SetApfsCoefs(p + kX4SubLow, subLow, 3, 1.0f);
    filters->SetApfsCoefs(p + kX4MidHigh, midHigh, 3, 1.0f);
    // The order-2 design at the sub/low frequency fills only the pair at 9..10 used on the upper
    // branch.
    filters->SetApfsCoefs(p + kX4UpperComp, subLow, 2, 1.0f);
  } else if (p != nullptr) {
    std::fill(p + kX4Gains, p + kX4Gains + 4, 1.0f);
  }
  std::memset(mLowMidStates, 0, sizeof(mLowMidStates));
  std::memset(mSubLowStates, 0, sizeof(mSubLowStates));
  std::memset(mMidHighStates, 0, sizeof(mMidHighStates));
  std::memset(mLowCompStates, 0, sizeof(mLowCompStates));
  std::memset(mHighCompStates, 0, sizeof(mHighCompStates));
}

void C4BandXOverSt::SetLowMidFreq(float f) {
  mLowMidFreq = f;
  if (float* p = Prepare(); p != nullptr && mFilters != nullptr) mFilters->SetApfsCoefs(p + kX4LowMid, f, 3, 1.0f);
}

// Takes three ready-made coefficients {d, a1, a2} without the design service; `coefs` must hold at
// least three floats.
void C4BandXOverSt::SetLowMidFreq(float f, const float* coefs) {
  mLowMidFreq = f;
  if (float* p = Prepare()) std::copy(coefs, coefs + 3, p + kX4LowMid);
}

void C4BandXOverSt::SetSubLowFreq(float f) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "4BandXOver SubLowFreq = %g", static_cast<double>(f));
  mSubLowFreq = f;
  // Both the sub/low split and the upper-branch pair are redesigned together, so the pair stays at
  // the same frequency as the split.
  if (float* p = Prepare(); p != nullptr && mFilters != nullptr) {
    mFilters->SetApfsCoefs(p + kX4SubLow, f, 3, 1.0f);
    mFilters->SetApfsCoefs(p + kX4UpperComp, f, 2, 1.0f);
  }
}

void C4BandXOverSt::SetMidHighFreq(float f) {
  mMidHighFreq = f;
  if (float* p = Prepare(); p != nullptr && mFilters != nullptr) mFilters->SetApfsCoefs(p + kX4MidHigh, f, 3, 1.0f);
}

void C4BandXOverSt::SetMidHighFreq(float f, float factor) {
  mMidHighFreq = f;
  if (float* p = Prepare(); p != nullptr && mFilters != nullptr) {
    // The pair at 7..8 comes from an order-2 design with `factor`, and slot 6 from an order-1
    // design at unit factor.
    mFilters->SetApfsCoefs(p + kX4MidHigh + 1, f, 2, factor);
    mFilters->SetApfsCoefs(p + kX4MidHigh, f, 1, 1.0f);
  }
}

void C4BandXOverSt::SetMidHighFreq(float f, const float* coefs) {
  mMidHighFreq = f;
  if (float* p = Prepare()) std::copy(coefs, coefs + 3, p + kX4MidHigh);
}

void C4BandXOverSt::SetBandsGains(float sub, float low, float mid, float high) {
  if (float* p = Prepare()) {
    p[kX4Gains] = sub;
    p[kX4Gains + 1] = low;
    p[kX4Gains + 2] = mid;
    p[kX4Gains + 3] = high;
  }
}

void C4BandXOverSt::SetNumChannels(int n) {
  mNumChannelsReq = n;
  mNumChannels = LimitChannels(n, mMaxChannels);
}

void C4BandXOverSt::process(const float* in, float* out) {
  const float* c = CurrentCoefs<float>();
  if (c == nullptr) {
    for (int ch = 0; ch < mNumChannels; ++ch) {
      out[4 * ch] = in[ch];
      out[4 * ch + 1] = 0.0f;
      out[4 * ch + 2] = 0.0f;
      out[4 * ch + 3] = 0.0f;
    }
    return;
  }
  for (int ch = 0; ch < mNumChannels; ++ch) {
    // First split at the low/mid frequency; its half-sum and half-difference are the lower and
    // upper branches.
    const SplitOut lm = Split(in[ch], c[kX4LowMid], c[kX4LowMid + 1], c[kX4LowMid + 2], mLowMidStates[ch]);
    const float lower = (lm.y1 + lm.y2) / 2.0f;
    const float upper = (lm.y2 - lm.y1) / 2.0f;
    // Each branch gets the all-pass sum of the split it does not pass through.
    const float lowerComp = FirstOrderAllpass(lower, c[kX4MidHigh], mLowCompStates[ch]);
    const float upperComp = SecondOrderAllpass(upper, c[kX4UpperComp], c[kX4UpperComp + 1], mHighCompStates[ch]);
    const SplitOut sl = Split(lowerComp, c[kX4SubLow], c[kX4SubLow + 1], c[kX4SubLow + 2], mSubLowStates[ch]);
    const SplitOut mh = Split(upperComp, c[kX4MidHigh], c[kX4MidHigh + 1], c[kX4MidHigh + 2], mMidHighStates[ch]);
    out[4 * ch] = (sl.y1 + sl.y2) / 2.0f * c[kX4Gains];
    out[4 * ch + 1] = (sl.y2 - sl.y1) / 2.0f * c[kX4Gains + 1];
    out[4 * ch + 2] = (mh.y1 + mh.y2) / 2.0f * c[kX4Gains + 2];
    // The high band is taken inverted, (y1 - y2) / 2, so mid + high equals mh.y1 exactly.
    out[4 * ch + 3] = (mh.y1 - mh.y2) / 2.0f * c[kX4Gains + 3];
  }
}

// ---- three bands ---------------------------------------------------------------------------

C3BandXOverSt::C3BandXOverSt() : mMaxChannels(2) {}

// No base-class record here: `initType` is ignored and coefficients live in `mCoefs`.
void C3BandXOverSt::Init(CFiltersSt* filters, float lowMid, float midHigh, int channels, mInitType /*initType*/) {
  mNumChannelsReq = channels;
  mNumChannels = LimitChannels(channels, mMaxChannels);
  mFilters = filters;
  mLowMidFreq = lowMid;
  mMidHighFreq = midHigh;
  mMidHighCompFreq = midHigh;
  std::fill(std::begin(mGains), std::end(mGains), 1.0f);
  // With no design service `mCoefs` stays as it was. Left at its zero defaults, y1 is the input
  // delayed one sample and y2 two samples.
  if (filters != nullptr) {
    filters->SetApfsCoefs(mCoefs, lowMid, 3, 1.0f);
    filters->SetApfsCoefs(mCoefs + 3, midHigh, 3, 1.0f);
    // Slots 6..7 get an order-2 design and slot 8 an order-1 design, both at the mid/high
    // frequency.
    filters->SetApfsCoefs(mCoefs + 6, midHigh, 2, 1.0f);
    filters->SetApfsCoefs(mCoefs + 8, midHigh, 1, 1.0f);
  }
  std::memset(mLowMidStates, 0, sizeof(mLowMidStates));
  std::memset(mMidHighStates, 0, sizeof(mMidHighStates));
  std::memset(mPairStates, 0, sizeof(mPairStates));
  std::memset(mFirstStates, 0, sizeof(mFirstStates));
}

void C3BandXOverSt::SetLowMidFreq(float f) {
  mLowMidFreq = f;
  if (mFilters != nullptr) mFilters->SetApfsCoefs(mCoefs, f, 3, 1.0f);
}

void C3BandXOverSt::SetMidHighFreq(float f) {
  mMidHighFreq = f;
  mMidHighCompFreq = f;
  if (mFilters != nullptr) {
    mFilters->SetApfsCoefs(mCoefs + 3, f, 3, 1.0f);
    mFilters->SetApfsCoefs(mCoefs + 6, f, 2, 1.0f);
    mFilters->SetApfsCoefs(mCoefs + 8, f, 1, 1.0f);
  }
}

// Slot 8 gets `coefs[0]`, the split's own d, so the lower band's compensation uses the same
// first-order coefficient as the mid/high split. Slots 6..7 mirror a1 and a2.
void C3BandXOverSt::SetMidHighFreq(float f, const float* coefs) {
  mMidHighFreq = f;
  mMidHighCompFreq = f;
  std::copy(coefs, coefs + 3, mCoefs + 3);
  mCoefs[6] = coefs[1];
  mCoefs[7] = coefs[2];
  mCoefs[8] = coefs[0];
}

void C3BandXOverSt::SetBandsGains(float low, float mid, float high) {
  mGains[0] = low;
  mGains[1] = mid;
  mGains[2] = high;
}

void C3BandXOverSt::SetNumChannels(int n) {
  mNumChannelsReq = n;
  mNumChannels = LimitChannels(n, mMaxChannels);
}

// No null check: `process` always runs the cascade on whatever `mCoefs` holds.
void C3BandXOverSt::process(const float* in, float* out) {
  for (int ch = 0; ch < mNumChannels; ++ch) {
    const SplitOut lm = Split(in[ch], mCoefs[0], mCoefs[1], mCoefs[2], mLowMidStates[ch]);
    const float lower = (lm.y1 + lm.y2) / 2.0f;
    const float upper = (lm.y2 - lm.y1) / 2.0f;
    // The lower band gets the mid/high split's first-order all-pass and the
    // mid/high split's upper band is inverted, so mid + high is that same
    // first-order all-pass of the upper branch and the three bands sum to an
    // all-pass (as in the four-band crossover).
    const float low = FirstOrderAllpass(lower, mCoefs[8], mFirstStates[ch]);
    const SplitOut mh = Split(upper, mCoefs[3], mCoefs[4], mCoefs[5], mMidHighStates[ch]);
    // The output stride is 3 per channel: low, mid, high.
    out[3 * ch] = low * mGains[0];
    out[3 * ch + 1] = (mh.y1 + mh.y2) / 2.0f * mGains[1];
    out[3 * ch + 2] = (mh.y1 - mh.y2) / 2.0f * mGains[2];
  }
}
