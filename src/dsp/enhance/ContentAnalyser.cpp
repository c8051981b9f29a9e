/*
 * Analyses a stereo stream block by block and publishes two verdicts, mono and low-fi, without
 * touching the audio. Init clamps the rate, turns analog filter prototypes into biquads, sizes an
 * FFT of about 10 ms and maps fixed band edges to bins. Process restarts the accumulators when
 * needed and runs the mono check. Once any content has arrived, it also runs the correlation,
 * band-balance, crest and spectral measures, which feed DecideIfRenderIsLowFi. Process does
 * nothing until Init has built the FFT, and verdict words are read and written atomically.
 */
#include "ContentAnalyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform.h"
#include "bilinear.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr float kMinRate = 8000.0f;
constexpr float kMaxRate = 384000.0f;

// Analog sections {n0, n1, n2, d0, d1, d2} of H(s) = (n0 + n1 s + n2 s^2) / (d0 + d1 s + d2 s^2).
using AnalogSection = double[6];

// Bank A: low-pass with its edge near 100 Hz.
constexpr AnalogSection kBankA[CQuorSense::kBankASections] = {
    {1091.163605359947, 0.0, 0.0001, 393688.2300906785, 26.58235962126218, 1.0},
    {1536006.562505469, 0.0, 1.0, 322329.0937411435, 92.45396043795161, 1.0},
    {814480.271509421, 0.0, 1.0, 182303.8019970859, 185.1799892285663, 1.0},
    {654943.6258139563, 0.0, 1.0, 43363.04467527822, 270.922967205972, 1.0},
};

// Bank B: band-pass between about 150 and 250 Hz.
constexpr AnalogSection kBankB[CQuorSense::kBankBSections] = {
    {1219.665605758486, 0.0, 0.0001, 2466638.617756277, 6.90601654043104, 1.0},
    {179697.1676639136, 0.0, 1.0, 2416376.193890045, 25.12218675467125, 1.0},
    {3684276.934424778, 0.0, 1.0, 2287974.324326137, 56.29991876395195, 1.0},
    {2891366.628935939, 0.0, 1.0, 2038200.242590067, 101.4329154376338, 1.0},
    {2674846.9582983, 0.0, 1.0, 1671774.966519122, 134.4007908488559, 1.0},
    {2607801.054750014, 0.0, 1.0, 1311004.526421705, 119.0186475546011, 1.0},
    {594880.511773268, 0.0, 1.0, 1075313.652931328, 73.67549525062154, 1.0},
    {758016.8237162092, 0.0, 1.0, 957923.5767475519, 36.42903157432477, 1.0},
    {819375.6810892022, 0.0, 1.0, 907021.2468600366, 15.39160451830173, 1.0},
    {840441.6219837571, 0.0, 1.0, 888538.9746547798, 4.144890788874761, 1.0},
};

// Bank C: sixth-order Butterworth low-pass at 2 kHz, the whole gain w0^6 in
// the first section.
constexpr double kW0Squared = 157913670.41743;
constexpr AnalogSection kBankC[CQuorSense::kBankCSections] = {
    {3.937850136884445e+24, 0.0, 0.0, kW0Squared, 24276.36383825913, 1.0},
    {1.0, 0.0, 0.0, kW0Squared, 6504.832085625634, 1.0},
    {1.0, 0.0, 0.0, kW0Squared, 17771.53175263344, 1.0},
};

// Band edges of the spectral test (Hz).
constexpr int kFreqList[4] = {8000, 12000, 12000, 17000};

// Infinities clamp to the nearest limit, so 1e6 Hz becomes 384000 Hz. NaN would slip through
// std::clamp, so it is caught first.
float SanitiseRate(float fs) {
  if (std::isnan(fs)) return 48000.0f;
  return std::clamp(fs, kMinRate, kMaxRate);
}

// A sample that is not finite would poison the filter states for good (they
// survive a restart): it counts as silence for every measure but the mono test.
inline float Clean(float x) { return std::isfinite(x) ? x : 0.0f; }

// 1 / x from the processor's reciprocal estimate refined by one Newton step.
float Reciprocal(float x) {
#if defined(__SSE__)
  // The hardware estimate has about 12 bits of precision, and the Newton step r0 * (2 - x r0)
  // roughly doubles that. On the exact-division path the step changes nothing.
  const float r0 = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
#else
  const float r0 = 1.0f / x;
#endif
  return r0 * (2.0f - x * r0);
}

// Divides the microsecond tick by 1,000,000 to give seconds; the context argument is ignored.
double SystemClock(void* /*context*/) {
  uint64_t us = 0;
  DSP_GetTick(&us);
  return static_cast<double>(us) / 1000000.0;
}

// Only b0, b1, b2, a1 and a2 reach the section, in the same order that BankCoefs returns them; a0
// from the transform is not passed on.
void Design(CBiquadSt& section, const AnalogSection& analog, float fs, mInitType type) {
  const double num[3] = {analog[0], analog[1], analog[2]};
  const double den[3] = {analog[3], analog[4], analog[5]};
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
  biq_wrraped(num, den, static_cast<double>(fs), b0, b1, b2, a0, a1, a2, -1.0);
  const float coefs[CBiquadSt::kCoefs] = {static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b2),
                                          static_cast<float>(a1), static_cast<float>(a2)};
  section.Init(coefs, type, 1);
}

// For the non-negative amounts used here, the counter sticks at INT32_MAX instead of wrapping. For
// example, INT32_MAX - 1 plus 5 gives INT32_MAX.
inline void SaturatingAdd(int32_t& counter, int32_t amount) {
  counter =
      counter > std::numeric_limits<int32_t>::max() - amount ? std::numeric_limits<int32_t>::max() : counter + amount;
}

}  // namespace

// The table's slot order must match kKernelProcess = 0 and kKernelByPass = 1, which ProcessBlock
// uses as indices.
CQuorSense::CQuorSense() : m_KernelTable{&CQuorSense::Process, &CQuorSense::ProcessByPass}, m_pClock(&SystemClock) {}

CQuorSense::~CQuorSense() = default;

// A null clock also drops the context, so SystemClock is never handed a context that belonged to
// another clock.
void CQuorSense::SetClock(Clock clock, void* context) {
  m_pClock = clock != nullptr ? clock : &SystemClock;
  m_pClockContext = clock != nullptr ? context : nullptr;
}

double CQuorSense::Now() const { return m_pClock(m_pClockContext); }

// Both channels get identical coefficients and keep separate states, so the left and right
// measures stay comparable.
void CQuorSense::InitFilters() {
  for (int ch = 0; ch < 2; ++ch) {
    // The first design allocates the sections' records; later ones reuse them.
    for (int s = 0; s < kBankASections; ++s)
      Design(m_BankA[ch][s], kBankA[s], m_fFs, m_BankA[ch][s].IsInitialized() ? kInitReinit : kInitFirst);
    for (int s = 0; s < kBankBSections; ++s)
      Design(m_BankB[ch][s], kBankB[s], m_fFs, m_BankB[ch][s].IsInitialized() ? kInitReinit : kInitFirst);
    for (int s = 0; s < kBankCSections; ++s)
      Design(m_BankC[ch][s], kBankC[s], m_fFs, m_BankC[ch][s].IsInitialized() ? kInitReinit : kInitFirst);
  }
}

void CQuorSense::Init(float fs) {
  fs = SanitiseRate(fs);
  // The design work is repeated only for a new rate or before the first build. Calling Init again
  // at the same rate just restarts, which keeps a restart free of allocation.
  if (fs != m_fFs || !m_pFFT) {
    m_fFs = fs;
    InitFilters();

    // M: the power of two nearest to 10 ms (the upper one on a tie).
    const float target = 0.01f * fs;
    // Worked example: at 48 kHz the target is 480 and p doubles up to 512. Since 480 - 256 = 224
    // is not less than 512 - 480 = 32, M = 512. At 8 kHz the target is 80, p = 128, and 16 < 48
    // gives M = 64.
    int p = 2;
    while (static_cast<float>(p) < target) p *= 2;
    int m = (target - static_cast<float>(p / 2) < static_cast<float>(p) - target) ? p / 2 : p;
    // Even at 384 kHz the target of 3840 rounds to 4096, so the clamp only guards the buffer
    // sizes.
    m = std::clamp(m, 2, kMaxFftSize);
    m_iFftSize = m;
    UpdateFFTTables(m, m_Twiddles, m_BitReverse);
    m_pFFT = std::make_unique<FFT>(m, m_Twiddles, m_BitReverse, m_FftWork);

    // This is a symmetric Blackman window over M points: x runs from 0 to 1 and both ends come out
    // at zero.
    m_fWindow[0] = 0.0f;
    const double span = static_cast<double>(m - 1);
    for (int i = 1; i < m; ++i) {
      const double x = static_cast<double>(i) / span;
      m_fWindow[i] = static_cast<float>(0.42 - 0.5 * std::cos(static_cast<double>(6.2831855f) * x) +
                                        0.08 * std::cos(static_cast<double>(12.566371f) * x));
    }

    const float inv = Reciprocal(fs);
    // Each bin index is round(f * M / fs). At 48 kHz with M = 512 this gives k1 = 85, k2 = k3 =
    // 128 and k4 = 181. The product f * M stays below 17000 * 4096, which fits in an int.
    for (int i = 0; i < 4; ++i)
      m_iBin[i] = static_cast<int32_t>(std::lrint(static_cast<float>(kFreqList[i] * m) * inv));
  }
  Restart();
  // Clearing the flag after the restart stops a pending request from restarting the analysis a
  // second time on the next block.
  m_bRestartRequested.store(false, std::memory_order_release);
}

// Both counters start at 1, so the first Process call sees no previous call (dt = 0), and leading
// silence counts that call.
void CQuorSense::Restart() {
  m_Spare = 0;
  SetWord(m_RenderIsMono, 0);
  SetWord(m_RenderIsLowFi, 0);
  m_bSilentSinceInit = 1;
  m_fLeadingSilence = 0.0f;
  m_iCallCount = 1;
  m_iBlockCount = 1;
  m_dEnergy = m_dPeak = m_dSpare = 0.0;
  m_dSxy = m_dSyy = m_dSxx = 0.0;
  m_fA[0] = m_fA[1] = m_fB[0] = m_fB[1] = 0.0f;
  for (int c = 0; c < 2; ++c) m_fE1[c] = m_fE2[c] = m_fE3[c] = 0.0f;
  m_iLastDifferingBlock = 0;
  m_iFill = 0;
  m_bLowBandwidth = m_bDeepLowBandwidth = 0;
  m_iFftFrames = 0;
  m_iSilentSamples = 0;
  m_dLastCallTime = m_dCallTime = Now();
}

// The restart happens only on the transition from bypassed to active; setting the same value twice
// does nothing extra.
void CQuorSense::SetByPassValue(bool bypass) {
  if (m_uBypass == 1 && !bypass) {
    // The analysis state belongs to the audio thread: it restarts at its next
    // block. The verdicts go at once.
    m_bRestartRequested.store(true, std::memory_order_release);
    SetWord(m_RenderIsMono, 0);
    SetWord(m_RenderIsLowFi, 0);
  }
  m_uKernel.store(bypass ? kKernelByPass : kKernelProcess, std::memory_order_release);
  m_uBypass = bypass ? 1 : 0;
}

// The two words are loaded separately, so a copy may pair verdicts from different blocks.
void CQuorSense::GetQuorSenseInfo(CQuorSenseInfo& out) const {
  out.m_RenderIsMono = Word(m_RenderIsMono);
  out.m_RenderIsLowFi = Word(m_RenderIsLowFi);
}

const float* CQuorSense::BankCoefs(int bank, int section) const {
  switch (bank) {
    case 0:
      return section >= 0 && section < kBankASections ? m_BankA[0][section].CurrentCoefs<float>() : nullptr;
    case 1:
      return section >= 0 && section < kBankBSections ? m_BankB[0][section].CurrentCoefs<float>() : nullptr;
    case 2:
      return section >= 0 && section < kBankCSections ? m_BankC[0][section].CurrentCoefs<float>() : nullptr;
    default:
      return nullptr;
  }
}

void CQuorSense::ProcessByPass(const float* /*in*/, int /*frames*/, int /*stride*/, int /*resetToken*/) {}

// Processing steps run in order: restart checks, the mono check, then the content measures and the
// low-fi decision once content exists.
void CQuorSense::Process(const float* in, int frames, int stride, int resetToken) {
  if (in == nullptr || frames <= 0 || stride < 2 || !m_pFFT) return;
  const double now = Now();
  const double dt = m_iCallCount > 1 ? now - m_dLastCallTime : 0.0;
  const bool requested = m_bRestartRequested.exchange(false, std::memory_order_acq_rel);
  const double fs = static_cast<double>(m_fFs);
  // At 48 kHz the silence rule fires after more than 96000 zero samples following content. The
  // time gap counts only from the second call onward.
  if (requested || resetToken != m_ResetToken || dt > 0.1 ||
      (m_bSilentSinceInit == 0 && static_cast<double>(m_iSilentSamples) > 2.0 * fs)) {
    Restart();
  }
  m_ResetToken = resetToken;
  m_dCallTime = now;

  // Since stride is at least 2 here, only exactly two-channel input reaches the mono check. That
  // check is the only place that clears the silent flag or counts blocks.
  if (stride <= 2) CheckIfRenderIsMono(in, frames, stride);
  // Mono holds when content has been seen and no block ever differed, or when the blocks since the
  // last difference, times this block's length, exceed 5 s. With 480 frames at 48 kHz that means
  // more than 500 blocks.
  const bool mono =
      (m_iLastDifferingBlock == 0 && m_bSilentSinceInit == 0) ||
      static_cast<double>(static_cast<int64_t>(m_iBlockCount) - m_iLastDifferingBlock) * frames > 5.0 * fs;
  SetWord(m_RenderIsMono, mono ? 1 : 0);

  if (m_bSilentSinceInit != 0) {
    // This is computed before the call count is incremented, so it includes this call: ten silent
    // calls of 480 frames give 4800.
    m_fLeadingSilence = static_cast<float>(static_cast<double>(frames) * m_iCallCount);
  } else {
    CalculateStereoChXcorr(in, frames, stride);
    DetectHpfTraces(in, frames, stride);
    CalculateDynamicRangeFeatures(in, frames, stride);
    CheckIfRenderIsLowBandWidth(in, frames);
    DecideIfRenderIsLowFi(frames);
  }
  SaturatingAdd(m_iCallCount, 1);
  m_dLastCallTime = now;
}

void CQuorSense::CheckIfRenderIsMono(const float* in, int frames, int stride) {
  float sumL = 0.0f, sumR = 0.0f;
  const auto end = static_cast<std::size_t>(2 * static_cast<int64_t>(frames));
  const auto step = static_cast<std::size_t>(stride);
  // The test compares per-block sums, not samples, so channels that differ but sum equal count as
  // equal.
  for (std::size_t i = 0; i < end; i += step) {
    sumL += in[i];
    sumR += in[i + 1];
  }
  // A sum that is not a number compares unequal to 0, so it counts as content.
  if (sumL != 0.0f || sumR != 0.0f) {
    m_bSilentSinceInit = 0;
    if (sumL - sumR != 0.0f) m_iLastDifferingBlock = m_iBlockCount;
    // Only blocks with content advance the block count, so silent blocks do not age the last
    // difference.
    SaturatingAdd(m_iBlockCount, 1);
    m_iSilentSamples = 0;
  } else {
    SaturatingAdd(m_iSilentSamples, frames);
  }
}

void CQuorSense::CalculateStereoChXcorr(const float* in, int frames, int stride) {
  const auto step = static_cast<std::size_t>(stride);
  for (std::size_t n = 0, i = 0; n < static_cast<std::size_t>(frames); ++n, i += step) {
    // Only the first two Bank C sections run here. Later, r = Sxy² and q = Sxx·Syy form the
    // squared correlation of the low-passed channels.
    const float yL = m_BankC[0][1].process(m_BankC[0][0].process(Clean(in[i])));
    const float yR = m_BankC[1][1].process(m_BankC[1][0].process(Clean(in[i + 1])));
    m_dSxy += static_cast<double>(yL) * static_cast<double>(yR);
    m_dSyy += static_cast<double>(yR) * static_cast<double>(yR);
    m_dSxx += static_cast<double>(yL) * static_cast<double>(yL);
  }
}

void CQuorSense::DetectHpfTraces(const float* in, int frames, int stride) {
  const auto step = static_cast<std::size_t>(stride);
  for (std::size_t n = 0, i = 0; n < static_cast<std::size_t>(frames); ++n, i += step) {
    for (int ch = 0; ch < 2; ++ch) {
      const float x = Clean(in[i + static_cast<std::size_t>(ch)]);
      float a = x;
      // Each band keeps its own cascade per channel, and the sums of magnitudes grow from the last
      // restart.
      for (CBiquadSt& s : m_BankA[ch]) a = s.process(a);
      float b = x;
      for (CBiquadSt& s : m_BankB[ch]) b = s.process(b);
      m_fA[ch] += std::fabs(a);
      m_fB[ch] += std::fabs(b);
    }
  }
  // The ratios are compared cross-multiplied, so zero sums need no division and all-zero sums pick
  // channel 0. With A = {1, 1} and B = {4, 2}, 2·1 < 1·4 picks channel 1, the one with the lower
  // B/A ratio.
  m_iChannelIndex = m_fB[1] * m_fA[0] < m_fA[1] * m_fB[0] ? 1 : 0;
}

void CQuorSense::CalculateDynamicRangeFeatures(const float* in, int frames, int stride) {
  const auto step = static_cast<std::size_t>(stride);
  for (std::size_t n = 0, i = 0; n < static_cast<std::size_t>(frames); ++n, i += step) {
    const double l = static_cast<double>(Clean(in[i]));
    const double r = static_cast<double>(Clean(in[i + 1]));
    // Energy adds the mean square of each frame; DecideIfRenderIsLowFi divides it by the frame
    // count.
    m_dEnergy += (l * l + r * r) * 0.5;
  }
  double peak = m_dPeak;
  // The peak scan reads the first 2·frames values without stepping by the stride. With stride 2
  // these are the same samples.
  for (std::size_t i = 0, end = 2 * static_cast<std::size_t>(frames); i < end; ++i)
    peak = std::max(peak, static_cast<double>(std::fabs(Clean(in[i]))));
  m_dPeak = peak;
}

float CQuorSense::BinPower(const cmplxFFT* spectrum, int k) const {
  const int m = m_iFftSize;
  k %= m;
  if (k > m / 2) k = m - k;
  // The packed half spectrum keeps DC in the real part of bin 0 and Nyquist in its imaginary part.
  // With M = 512, k = 300 folds to 212.
  if (k == 0) return spectrum[0].re * spectrum[0].re;
  if (k == m / 2) return spectrum[0].im * spectrum[0].im;
  return spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
}

void CQuorSense::CheckIfRenderIsLowBandWidth(const float* in, int frames) {
  const int m = m_iFftSize;
  // Blocks longer than M are skipped, because the buffers hold at most one frame plus M leftover
  // samples.
  if (frames > m) return;
  for (int i = 0; i < frames; ++i) {
    m_fBufL[m_iFill + i] = Clean(in[2 * i]);
    m_fBufR[m_iFill + i] = Clean(in[2 * i + 1]);
  }
  m_iFill += frames;
  if (m_iFill >= m) {
    float* buffers[2] = {m_fBufL, m_fBufR};
    cmplxFFT* spectra[2] = {m_SpectrumL, m_SpectrumR};
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < m; ++i) m_fWindowed[i] = buffers[c][i] * m_fWindow[i];
      m_pFFT->rcfft(m_fWindowed, spectra[c]);
      // Samples beyond the frame are moved to the front so they start the next frame.
      std::memmove(buffers[c], buffers[c] + m, sizeof(float) * static_cast<std::size_t>(m_iFill - m));
    }
    m_iFill -= m;
    ++m_iFftFrames;
    const int k1 = m_iBin[0], k2 = m_iBin[1], k3 = m_iBin[2], k4 = m_iBin[3];
    for (int c = 0; c < 2; ++c) {
      // E1 sums bins 0 to k1 - 1 and E2 sums an equally wide run starting at k2. At 48 kHz with M
      // = 512 these are bins 0 to 84 and 128 to 212. E3 sums bins k3 to k4 - 1.
      if (k1 >= 1) {
        for (int k = 0; k < k1; ++k) m_fE1[c] += BinPower(spectra[c], k);
        for (int k = k2; k < k2 + k1; ++k) m_fE2[c] += BinPower(spectra[c], k);
      }
      for (int k = k3; k < k4; ++k) m_fE3[c] += BinPower(spectra[c], k);
    }
  }
  // Before the first frame t is 0 and every sum is 0, so neither flag can be set. After one frame
  // at 48 kHz, t = 53 · 512² ≈ 1.39e7.
  const double frameSpan = static_cast<double>(m) * m_iFftFrames;
  const double t = static_cast<double>(m_iBin[3] - m_iBin[2]) * frameSpan * frameSpan;
  const auto e = [](float v) { return static_cast<double>(v); };
  // Bandwidth counts as low if E2 is more than 80 dB below E1 in both channels, or if E3 is under
  // t·1e-16 in both. The deep case uses 100 dB and t·1e-18.
  m_bLowBandwidth = ((e(m_fE2[0]) * 1e8 < e(m_fE1[0]) && e(m_fE2[1]) * 1e8 < e(m_fE1[1])) ||
                     (e(m_fE3[0]) < t * 1e-16 && e(m_fE3[1]) < t * 1e-16))
                        ? 1
                        : 0;
  m_bDeepLowBandwidth = ((e(m_fE2[0]) * 1e10 < e(m_fE1[0]) && e(m_fE2[1]) * 1e10 < e(m_fE1[1])) ||
                         (e(m_fE3[0]) < t * 1e-18 && e(m_fE3[1]) < t * 1e-18))
                            ? 1
                            : 0;
}

void CQuorSense::DecideIfRenderIsLowFi(int frames) {
  const int c = m_iChannelIndex;
  const float a = m_fA[c];
  const float b = m_fB[c];
  const double r = m_dSxy * m_dSxy;
  const double q = m_dSyy * m_dSxx;
  const double n = static_cast<double>(frames) * m_iCallCount;
  const double peakSq = m_dPeak * m_dPeak;
  // k·E < n·peak² means the squared crest factor exceeds k. The values 398.1, 100 and 10
  // correspond to about 26, 20 and 10 dB.
  const auto crest = [&](double k) { return k * m_dEnergy < n * peakSq; };
  const bool mono = Word(m_RenderIsMono) != 0;

  // The thresholds 0.99980001, 0.998001 and 0.81 are squared correlations of 0.9999, 0.999 and
  // 0.9.
  const bool t1 = !mono && r > 0.99980001 * q && b > 1.5f * a;
  const bool t2 = !mono && r > 0.81 * q && b > a && crest(398.1);
  const bool t3 = !mono && r > 0.998001 * q && b > a && crest(100.0);
  const bool t4 = mono && b > 5.0f * a && crest(10.0);
  const bool t5 = m_bLowBandwidth != 0 && r > 0.81 * q && b > 1.5f * a;
  const bool t6 = m_bDeepLowBandwidth != 0;
  const double fs = static_cast<double>(m_fFs);
  // A verdict also needs under 4 s of leading silence and over 1 s analysed. At 48 kHz with
  // 480-frame blocks that means more than 100 calls.
  const bool lowFi = (t1 || t2 || t3 || t4 || t5 || t6) && static_cast<double>(m_fLeadingSilence) < 4.0 * fs && n > fs;
  SetWord(m_RenderIsLowFi, lowFi ? 1 : 0);
}
