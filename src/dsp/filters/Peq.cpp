/*
 * Implements the stereo ten-band equaliser: setters store checked settings in mBands through
 * Write, BiquadCalc turns one band's record into five normalised floats with DesignBand and hands
 * them to the left and/or right section, and the kernels run the sections on one stereo frame. The
 * sections carry the coefficients (prepared and current records, switched by the base class) and
 * NormalProcess's states, while FastProcess keeps its own per-channel history in mFastStates,
 * which Init and SetSampRate clear. In the normal mode only channel 0 calls change settings or
 * coefficients, and both channels follow them.
 */
#include "Peq.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform.h"

namespace {

// Coefficients b0, b1, b2, a1, a2 of the pass-through section y = x; FastProcess also uses it for
// a section whose current record is null.
constexpr float kUnity[CBiquadSt::kCoefs] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
// Peaking at 1 kHz, 0 dB, Q 1, not bypassed: every record starts as this and getters return it for
// bad indices; at 0 dB it designs to the unity section.
constexpr PeqBandParams kDefaultBand = {PEQ_PEAKING, 1000.0f, 0.0f, 1.0f, 0};
// The single-precision pi the band designs were tuned with.
constexpr double kPiF = 3.1415927410125732;
// 1/sqrt(2) as a float, the Butterworth Q; the high-pass b1 constant -1.41421354 in LHpfCoefs is
// -2c.
constexpr float kButterworthC = 0.70710677f;

void SetUnity(float* coefs) { std::copy(std::begin(kUnity), std::end(kUnity), coefs); }

// Divides by a0; a section whose numerator equals its denominator is written as
// the unity section so that 0 dB bands pass the signal bit for bit.
void Normalise(float a0, float b0, float b1, float b2, float a1, float a2, float* coefs) {
  // Example: a peaking band at 0 dB has a = 1, so b0 = a0 = q + q t^2 + t, b1 = a1 and b2 = a2
  // exactly; only exact float equality gives the bit-for-bit pass.
  if (b0 == a0 && b1 == a1 && b2 == a2) {
    SetUnity(coefs);
    return;
  }
  coefs[0] = b0 / a0;
  coefs[1] = b1 / a0;
  coefs[2] = b2 / a0;
  coefs[3] = a1 / a0;
  coefs[4] = a2 / a0;
}

}  // namespace

// Kernel index 0 is bypass and 1 the fast kernel, the mode numbers ProcessFrame and KernelAt look
// up.
CPeq::CPeq() : mKernelTable{&CPeq::BypassProcess, &CPeq::FastProcess} {
  for (auto& band : mBands) {
    band[0] = kDefaultBand;
    band[1] = kDefaultBand;
  }
  for (CBiquadSt& section : mSections) RegisterChildToFatherDoubleBuffer(&section);
  SetPrepareMode(0);
  SetPrepareBypass(1);
  SetXfadeMultiplier(Step());
}

CPeq::~CPeq() = default;

void CPeq::ClearFastStates() {
  // Zeroes both channels' FastProcess histories so the chained recursion starts from silence, not
  // from samples filtered under an old rate or coefficients.
  for (auto& history : mFastStates) std::fill(std::begin(history), std::end(history), 0.0f);
}

void CPeq::Init(float fs, mInitType initType) {
  // The module's own record is a single byte nobody reads; the coefficients live
  // in the sections.
  InitBaseClass(1, fs, initType);
  mFs = fs;
  // Upper limit for SetFrq: 0.475 fs, e.g. 22800 Hz at 48 kHz, below Nyquist.
  mMaxFrq = static_cast<float>(static_cast<double>(fs) * 0.475);
  mMinFrq = 16.0f;
  for (CBiquadSt& section : mSections) section.Init(nullptr, initType, 1);
  ClearFastStates();
  // Whatever the band settings, the sections start as unity until the owner
  // recomputes the bands for this rate.
  for (CBiquadSt& section : mSections) section.Init(kUnity, kInitReinit, 1);
}

void CPeq::SetSampRate(float fs, mInitType initType) {
  mFs = fs;
  mMaxFrq = static_cast<float>(static_cast<double>(fs) * 0.475);
  mMinFrq = 16.0f;
  for (CBiquadSt& section : mSections) section.Init(nullptr, initType, 1);
  ClearFastStates();
}

void CPeq::SetNoEffect() {
  for (CBiquadSt& section : mSections) section.Init(kUnity, kInitReinit, 1);
}

// ---- band settings ------------------------------------------------------------

const char* CPeq::ChannelText(int channel) const {
  if (!mDiscreteMode) return "both LEFT/RIGHT";
  return channel == 0 ? "LEFT" : "RIGHT";
}

template <class Store>
void CPeq::Write(int band, int channel, Store store) {
  // Discrete mode writes only the named channel's record; the normal mode writes both records on a
  // channel 0 call so they stay identical, and a channel 1 call writes nothing.
  if (mDiscreteMode) {
    store(mBands[band][channel]);
  } else if (channel == 0) {
    store(mBands[band][0]);
    store(mBands[band][1]);
  }
}

void CPeq::SetType(int band, FILTER_TYPE type, int channel) {
  if (!ValidIndices(band, channel)) return;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorPEQ: Band=%d, Type=%d, Discrete Mode is %s, Data for %s channel",
                 band, static_cast<int>(type), DiscreteText(), ChannelText(channel));
  Write(band, channel, [type](PeqBandParams& p) { p.Type = type; });
}

void CPeq::SetFrq(int band, float hz, int channel) {
  if (!ValidIndices(band, channel)) return;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorPEQ: Band=%d, Freq=%g, Discrete Mode is %s, Data for %s channel",
                 band, static_cast<double>(hz), DiscreteText(), ChannelText(channel));
  // A value that is not a number lands on the lower limit.
  const float clamped = hz > mMaxFrq ? mMaxFrq : (hz >= mMinFrq ? hz : mMinFrq);
  // Example at 48 kHz: 30000 Hz stores 22800 and 10 Hz stores 16.
  Write(band, channel, [clamped](PeqBandParams& p) { p.Frq = clamped; });
}

void CPeq::SetGain(int band, float dB, int channel) {
  if (!ValidIndices(band, channel)) return;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorPEQ: Band=%d, Gain=%g, Discrete Mode is %s, Data for %s channel",
                 band, static_cast<double>(dB), DiscreteText(), ChannelText(channel));
  Write(band, channel, [dB](PeqBandParams& p) { p.Gain = dB; });
}

void CPeq::SetdQ(int band, float q, int channel) {
  if (!ValidIndices(band, channel)) return;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorPEQ: Band=%d, Q=%g, Discrete Mode is %s, Data for %s channel",
                 band, static_cast<double>(q), DiscreteText(), ChannelText(channel));
  Write(band, channel, [q](PeqBandParams& p) { p.dQ = q; });
}

void CPeq::SetBypassi(int band, int bypass, int channel) {
  if (!ValidIndices(band, channel)) return;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorPEQ: Band=%d, Bypass=%d, Discrete Mode is %s, Data for %s channel",
                 band, bypass, DiscreteText(), ChannelText(channel));
  Write(band, channel, [bypass](PeqBandParams& p) { p.Bypassi = bypass; });
}

FILTER_TYPE CPeq::GetType(int band, int channel) const {
  return static_cast<FILTER_TYPE>(ValidIndices(band, channel) ? ReadRecord(band, channel).Type : kDefaultBand.Type);
}

float CPeq::GetFrq(int band, int channel) const {
  return ValidIndices(band, channel) ? ReadRecord(band, channel).Frq : kDefaultBand.Frq;
}

float CPeq::GetGain(int band, int channel) const {
  return ValidIndices(band, channel) ? ReadRecord(band, channel).Gain : kDefaultBand.Gain;
}

float CPeq::GetdQ(int band, int channel) const {
  return ValidIndices(band, channel) ? ReadRecord(band, channel).dQ : kDefaultBand.dQ;
}

int CPeq::GetBypassi(int band, int channel) const {
  return ValidIndices(band, channel) ? ReadRecord(band, channel).Bypassi : kDefaultBand.Bypassi;
}

// ---- design ---------------------------------------------------------------------

void CPeq::LHpfCoefs(bool highPass, float hz, float fs, float* coefs) {
  // ratio is capped at 0.5 and t is the bilinear pre-warped frequency. Example: 12 kHz at 48 kHz
  // gives ratio 0.25 and t = 1, so a0 = 2c + 1, a1 = 0, a2 = 2c - 1, and the low-pass numerator is
  // c, 2c, c.
  const double ratio = std::min(0.5, static_cast<double>(hz) / static_cast<double>(fs));
  const float t = static_cast<float>(std::tan(kPiF * ratio));
  const float t2 = t * t;
  const float c = kButterworthC;
  const float a0 = c + c * t2 + t;
  const float a1 = 2.0f * (c * t2 - c);
  const float a2 = c + c * t2 - t;
  if (highPass) {
    Normalise(a0, c, -1.41421354f, c, a1, a2, coefs);
  } else {
    Normalise(a0, c * t2, 2.0f * c * t2, c * t2, a1, a2, coefs);
  }
}

void CPeq::DesignBand(const PeqBandParams& band, float fs, float* coefs) {
  const float q = band.dQ;
  const float g = std::pow(10.0f, band.Gain / 20.0f);
  // Only peaking and the two shelves use gain and Q, so a bad Q or gain does not turn a low-pass
  // or high-pass band into unity.
  const bool usesGainAndQ = band.Type >= PEQ_PEAKING && band.Type <= PEQ_HIGH_SHELF;
  // A type outside the five, a Q that is not positive (the section would be
  // unstable) or a gain beyond float range gives the unity section.
  if (band.Bypassi != 0 || band.Type < PEQ_PEAKING || band.Type > PEQ_HIGH_PASS ||
      (usesGainAndQ && (!(q > 0.0f) || !std::isfinite(q) || !std::isfinite(g) || !(g > 0.0f)))) {
    SetUnity(coefs);
    return;
  }
  if (band.Type == PEQ_LOW_PASS || band.Type == PEQ_HIGH_PASS) {
    LHpfCoefs(band.Type == PEQ_HIGH_PASS, band.Frq, fs, coefs);
    return;
  }
  // Same pre-warp as LHpfCoefs; every term below is scaled by q or similar factors that Normalise
  // divides out through a0.
  const double ratio = std::min(0.5, static_cast<double>(band.Frq) / static_cast<double>(fs));
  const float t = static_cast<float>(std::tan(kPiF * ratio));
  const float t2 = t * t;
  const float qt2 = q * t2;
  if (band.Type == PEQ_PEAKING) {
    // a is the square root of the linear gain, e.g. +6 dB gives g near 2.0 and a near 1.41; b1 and
    // a1 are equal, so only the b0/b2 and a0/a2 t terms carry the gain.
    const float a = std::sqrt(g);
    const float b1 = 2.0f * q * (t2 - 1.0f);
    Normalise(q + qt2 + t / a, q + qt2 + t * a, b1, q + qt2 - t * a, b1, q + qt2 - t / a, coefs);
    return;
  }
  // Shelves use s = g^(1/2) and p = g^(1/4); e.g. +12 dB gives g near 3.98, s near 2.0 and p near
  // 1.41.
  const float s = std::sqrt(g);
  const float p = static_cast<float>(std::pow(static_cast<double>(g), 0.25));
  if (band.Type == PEQ_LOW_SHELF) {
    Normalise(q + t / p + qt2 / s, q + t * p + s * qt2, 2.0f * q * (s * t2 - 1.0f), q - t * p + s * qt2,
              2.0f * q * (t2 / s - 1.0f), q - t / p + qt2 / s, coefs);
    return;
  }
  // The only type left here is the high shelf: the pass types returned above and other types were
  // rejected as unity.
  Normalise(q / s + t / p + qt2, q * s + t * p + qt2, 2.0f * q * (t2 - s), q * s - t * p + qt2,
            2.0f * q * (t2 - 1.0f / s), q / s - t / p + qt2, coefs);
}

void CPeq::BiquadCalc(int band, int channel) {
  if (!ValidIndices(band, channel)) return;
  // In the normal mode a channel 1 call has nothing of its own to design; the channel 0 call fills
  // both sections.
  if (!mDiscreteMode && channel != 0) return;
  float coefs[CBiquadSt::kCoefs];
  DesignBand(ReadRecord(band, channel), mFs, coefs);
  if (mDiscreteMode) {
    // Sections are paired per band: 2*band is left and 2*band+1 right, the order both processing
    // kernels read them in.
    mSections[2 * band + channel].Set(coefs);
  } else {
    mSections[2 * band].Set(coefs);
    mSections[2 * band + 1].Set(coefs);
  }
}

// ---- kernels ------------------------------------------------------------------------

void CPeq::FastProcess(float* in, float* out) {
  // mNumBands is clamped to 0..10 so the loop and the writes after it stay inside the arrays; with
  // n = 10 the last write reaches index 21, kHistory - 1.
  const int n = std::clamp(mNumBands, 0, kNumBands);
  // One index load per section per frame; a section without coefficients passes.
  const float* coefs[kNumSections];
  for (int s = 0; s < 2 * n; ++s) {
    const float* c = mSections[s].CurrentCoefs<float>();
    coefs[s] = c != nullptr ? c : kUnity;
  }
  float* hl = mFastStates[0];
  float* hr = mFastStates[1];
  float ul = in[0];
  float ur = in[1];
  // Both channels in one loop: two independent recursions the CPU can overlap.
  // The operation order is that of CBiquadSt::process, so the result equals
  // NormalProcess bit for bit.
  for (int k = 0; k < n; ++k) {
    // Everything is read before anything is stored, so the compiler need not
    // assume a store changes a coefficient.
    const float* cl = coefs[2 * k];
    const float* cr = coefs[2 * k + 1];
    // Section k's slots 2k and 2k+1 are its last two inputs, 2k+2 and 2k+3 its last two outputs,
    // which are also section k+1's inputs; cl holds b0, b1, b2, a1, a2 in Normalise's order.
    const float l0 = hl[2 * k], l1 = hl[2 * k + 1], l2 = hl[2 * k + 2], l3 = hl[2 * k + 3];
    const float r0 = hr[2 * k], r1 = hr[2 * k + 1], r2 = hr[2 * k + 2], r3 = hr[2 * k + 3];
    float al = cl[1] * l0 + cl[2] * l1;
    float ar = cr[1] * r0 + cr[2] * r1;
    al = al + cl[0] * ul;
    ar = ar + cr[0] * ur;
    al = al - cl[3] * l2;
    ar = ar - cr[3] * r2;
    const float yl = al - cl[4] * l3;
    const float yr = ar - cr[4] * r3;
    // Shifts section k's input history; its output slots are written as section k+1's inputs in
    // the next iteration, or after the loop for the last section.
    hl[2 * k + 1] = l0;
    hr[2 * k + 1] = r0;
    hl[2 * k] = ul;
    hr[2 * k] = ur;
    ul = yl;
    ur = yr;
  }
  // Shifts the last section's output history, which no later section stores.
  hl[2 * n + 1] = hl[2 * n];
  hr[2 * n + 1] = hr[2 * n];
  hl[2 * n] = ul;
  hr[2 * n] = ur;
  out[0] = ul;
  out[1] = ur;
}

void CPeq::NormalProcess(float* in, float* out) {
  float left = in[0];
  float right = in[1];
  for (int k = 0; k < mNumBands && k < kNumBands; ++k) {
    // Each section keeps its own states here; mFastStates is neither read nor updated.
    left = mSections[2 * k].process(left);
    right = mSections[2 * k + 1].process(right);
  }
  out[0] = left;
  out[1] = right;
}

void CPeq::BypassProcess(float* in, float* out) {
  // Copies the frame unchanged and leaves both history sets as they are.
  out[0] = in[0];
  out[1] = in[1];
}
