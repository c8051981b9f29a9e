/*
 * Rides a system volume from a background-noise estimate, passed between two kernels through a
 * named shared block. analyze K-weights in[0] and takes a reference off a two-stage noise
 * envelope. A clamped linear law maps the result to a smoothed ride gain, which an onset detector
 * can hold; analyze publishes it with newData raised last. process passes audio through, takes
 * newData, clamps what it reads and turns the gain into a host volume change relative to a base
 * volume; processByPass publishes unity once. Init must run first, and a base-volume change asks
 * every kernel to reset its ride state.
 */
#include "NoiseRider.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The ride gain the capture side can produce lies within +-18 dB (its maximum
// gain is limited to 18 dB); a value outside is clamped to it.
constexpr float kMaxRideGain = 7.943282f;         // +18 dB
constexpr float kMinRideGain = 1.0f / 7.943282f;  // -18 dB
// Largest noise level taken from the shared block (a level of +60 dBFS).
constexpr float kMaxNoiseLevel = 1000.0f;

constexpr float kMinRate = 8000.0f;
constexpr float kMaxRate = 384000.0f;

// NaN falls back to 48 kHz; infinities and other values are clamped to 8-384 kHz, so Pole and
// DesignWeighting never see a zero rate.
float SanitiseRate(float fs) {
  if (std::isnan(fs)) return 48000.0f;
  return std::clamp(fs, kMinRate, kMaxRate);
}

// Each access to a shared word goes through atomic_ref. TakeFlag reads and clears in one step, so
// each raise of newData is consumed once.
float Load(float& word) { return std::atomic_ref<float>(word).load(std::memory_order_acquire); }
void Store(float& word, float v) { std::atomic_ref<float>(word).store(v, std::memory_order_release); }
float TakeFlag(float& word) { return std::atomic_ref<float>(word).exchange(0.0f, std::memory_order_acq_rel); }

// Non-finite samples become 0.
float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

float DbToLin(float dB) { return static_cast<float>(std::pow(10.0, static_cast<double>(dB) / 20.0)); }

// K-weighting (ITU-R BS.1770) at 48 kHz: {b0, b1, b2, a1, a2} per section.
constexpr double kKWeighting48k[2][5] = {
    {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585},
    {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621},
};

}  // namespace

// The table order is bypass, process, analyze; the module starts in bypass until Init selects the
// stored mode.
CNoiseRider::CNoiseRider() : m_KernelTable{&CNoiseRider::processByPass, &CNoiseRider::process, &CNoiseRider::analyze} {
  SelectMode(kModeBypass);
}

CNoiseRider::~CNoiseRider() = default;

// Gives the first-order all-pass coefficient that maps angle a onto angle b. A zero denominator,
// where a + b is a multiple of 2π, yields 0, which means no mapping.
double CNoiseRider::Ord1Ph2(double a, double b) {
  const double den = 1.0 - std::cos(a + b);
  if (den == 0.0) return 0.0;
  return (std::cos(b) - std::cos(a)) / den;
}

void CNoiseRider::SelectMode(uint8_t mode) {
  // Current and prepare slot coincide: a mode change needs no switch.
  // Mirrored for callers that pick kernels by the base's processing mode;
  // either thread may change the mode, so the words are stored atomically.
  std::atomic_ref<uint32_t>(m_uProcessingMode[0]).store(mode, std::memory_order_release);
  std::atomic_ref<uint32_t>(m_uProcessingMode[1]).store(mode, std::memory_order_release);
  m_uActiveMode.store(mode, std::memory_order_release);
}

// Raises 0.367879441 to the power 1/(ms·fs/1000), so the pole multiplied over ms milliseconds of
// samples gives back that constant. Example: 70 ms at 48 kHz is 3360 samples.
double CNoiseRider::Pole(float ms) const {
  return std::pow(0.367879441, 1.0 / (static_cast<double>(ms) * static_cast<double>(m_fFs) * 0.001));
}

void CNoiseRider::Init(float fs, unsigned char mode, mInitType /*initType*/) {
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CNoiseRider: Init");
  m_fFs = SanitiseRate(fs);
  // A mode other than render or capture keeps the stored one. SelectMode then leaves any bypass,
  // and the reset flag drops any pending request.
  if (mode == kModeRender || mode == kModeCapture) m_uStoredMode.store(mode, std::memory_order_release);
  SelectMode(m_uStoredMode.load(std::memory_order_acquire));
  m_bResetPending.store(false, std::memory_order_release);

  m_fMinThreshold = 0.01f;
  m_fMaxThreshold = 0.1f;
  // The squared pole drives the second stage of each two-stage envelope.
  const double noiseAtk = Pole(70.0f);
  m_dNoiseAtk = noiseAtk;
  m_dNoiseAtkSq = noiseAtk * noiseAtk;
  const double noiseRel = Pole(875.0f);
  m_dNoiseRel = noiseRel;
  m_dNoiseRelSq = noiseRel * noiseRel;
  m_dGainAtk = Pole(1200.0f);
  m_dGainRel = Pole(2580.0f);
  m_fMinGain = 1.0f;
  m_fMaxGain = DbToLin(18.0f);
  m_dLowThreshold = 0.0;
  // With the low threshold at 0, the slope is (7.943 − 1)/0.1 ≈ 69.4 and the intercept is 1, so
  // the law reaches +18 dB at noise 0.1, the same as UpdateLaw gives.
  m_fSlope = (m_fMaxGain - m_fMinGain) / m_fMaxThreshold;
  m_fIntercept = 1.0f;
  m_dNoiseEnv1 = m_dNoiseEnv2 = 0.0;
  m_dReference = 0.0;
  m_dRefEnv1 = m_dRefEnv2 = 0.0;
  m_dRideGain = 1.0;
  m_fLastGain = 1.0f;
  m_fAccumulatedRatio = 1.0f;
  m_fMaxSystemVolume = 0.0f;
  m_fCurrentSystemVolume = 0.0f;
  m_fBaseSystemVolume = 0.0f;
  m_fSystemInputGain = 0.0f;
  m_fThresholdMinDb = -40.0f;
  m_fThresholdMaxDb = -20.0f;
  m_fOutputGain = 1.0f;
  m_fNoiseLevel = 0.0f;
  m_fFastUp = static_cast<float>(Pole(10.0f));
  m_fFastDown = static_cast<float>(Pole(200.0f));
  m_fFast = 1.0f;
  m_fSlowUp = static_cast<float>(Pole(100.0f));
  m_fSlowDown = static_cast<float>(Pole(200.0f));
  m_fSlow = 1.0f;
  m_fOnsetFloor = 0.01f;
  // The hold time is counted in samples: 3 s, or 144000 at 48 kHz.
  m_fHoldTime = 3.0f * m_fFs;
  m_fHoldCounter = 0.0f;
  m_fHeldGain = 1.0f;
  m_uQueueIsEmpty = 1;
  DesignWeighting();

  // The block is attached only when no pointer is held yet; later Inits reuse it and only rewrite
  // its words.
  if (m_Shared.GetPointer() == nullptr) {
    signed char existed = 0;
    m_Shared.Init(kNoiseRiderSharedDataName, sizeof(NoiseRiderSharedData), &existed);
  }
  m_pShared = static_cast<NoiseRiderSharedData*>(m_Shared.GetPointer());
  if (m_pShared != nullptr) {
    // Unity gain with newData at 0 gives the other side's process nothing to apply.
    Store(m_pShared->rideGain, 1.0f);
    Store(m_pShared->maxGain, m_fMaxGain);
    Store(m_pShared->minGain, m_fMinGain);
    Store(m_pShared->noiseEnvelope, 0.0f);
    Store(m_pShared->resetRequest, 0.0f);
    Store(m_pShared->newData, 0.0f);
  }
}

// Adapts the 48 kHz K-weighting to m_fFs by putting a first-order all-pass in place of each unit
// delay. This pins 12 kHz, or 0.475 fs below about 25.3 kHz, to where 12 kHz lies at 48 kHz. At 48
// kHz, f = 0.25, a = π/2 and alpha ≈ 0, so the coefficients come through unchanged; at 96 kHz,
// alpha ≈ −0.414.
void CNoiseRider::DesignWeighting() {
  const double fs = static_cast<double>(m_fFs);
  const double f = std::min(std::min(48000.0, 1.9 * fs) * 0.25 / fs, 0.49999999);
  const double alpha = Ord1Ph2(2.0 * kPi * f, kPi / 2.0);
  for (int s = 0; s < 2; ++s) {
    const double b0 = kKWeighting48k[s][0], b1 = kKWeighting48k[s][1], b2 = kKWeighting48k[s][2];
    const double a1 = kKWeighting48k[s][3], a2 = kKWeighting48k[s][4];
    const double aa = alpha * alpha;
    const double den = 1.0 + a1 * alpha + a2 * aa;
    const double k = den != 0.0 ? 1.0 / den : 1.0;
    const double nb0 = (b0 + b1 * alpha + b2 * aa) * k;
    const double nb1 = (2.0 * alpha * (b0 + b2) + b1 * (1.0 + aa)) * k;
    const double nb2 = (b0 * aa + b1 * alpha + b2) * k;
    const double na1 = (2.0 * alpha + a1 * (1.0 + aa) + 2.0 * a2 * alpha) * k;
    const double na2 = (aa + a1 * alpha + a2) * k;
    float* c = m_fWeighting + 5 * s;
    // Stored halved in the order b2, b0, b1, a2, a1, which Weight reads; the state is cleared so
    // no sample filtered by earlier coefficients carries over.
    c[0] = static_cast<float>(nb2 * 0.5);
    c[1] = static_cast<float>(nb0 * 0.5);
    c[2] = static_cast<float>(nb1 * 0.5);
    c[3] = static_cast<float>(na2 * 0.5);
    c[4] = static_cast<float>(na1 * 0.5);
    for (float& st : m_fWeightState[s]) st = 0.0f;
  }
}

float CNoiseRider::Weight(float x) {
  for (int s = 0; s < 2; ++s) {
    const float* c = m_fWeighting + 5 * s;
    float* st = m_fWeightState[s];
    // st holds x[n−1], x[n−2], y[n−1] and y[n−2]; doubling the sum undoes the halving, and the two
    // sections run in cascade.
    const float acc = c[1] * x + c[2] * st[0] + c[0] * st[1] - c[3] * st[3] - c[4] * st[2];
    const float y = 2.0f * acc;
    st[1] = st[0];
    st[0] = x;
    st[3] = st[2];
    st[2] = y;
    x = y;
  }
  return x;
}

void CNoiseRider::SetSystemUtilityAccess(CSystemUtilityAccess* host) { m_pHost.store(host, std::memory_order_release); }

void CNoiseRider::SetByPassValue(unsigned char v) {
  // Any value other than 1 leaves bypass for the stored render or capture mode.
  SelectMode(v == 1 ? kModeBypass : m_uStoredMode.load(std::memory_order_acquire));
}

void CNoiseRider::SetMode(unsigned char m) {
  // Only stores the mode. It takes effect at the next SetByPassValue with a value other than 1, or
  // at the next Init.
  if (m == kModeRender || m == kModeCapture) m_uStoredMode.store(m, std::memory_order_release);
}

void CNoiseRider::SetSystemVolume(float dB, signed char flag) {
  // Values above m_fMaxSystemVolume, which Init sets to 0 dB, are refused along with non-finite
  // ones.
  if (!std::isfinite(dB) || dB > m_fMaxSystemVolume) return;
  m_fCurrentSystemVolume = dB;
  DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CNoiseRider: SetSystemVolume=%g", static_cast<double>(dB));
  // A non-zero flag updates only the current volume and leaves the base volume and the ride state
  // alone.
  if (flag != 0) return;
  m_fBaseSystemVolume = dB;
  // The ride state belongs to the audio thread: it resets at its next frame.
  m_bResetPending.store(true, std::memory_order_release);
  // The shared word makes the other process's analyze reset too.
  if (auto* rec = static_cast<NoiseRiderSharedData*>(m_Shared.GetPointer())) Store(rec->resetRequest, 1.0f);
}

void CNoiseRider::TakePendingReset() {
  // The plain load avoids a read-modify-write on frames with no request; the exchange consumes the
  // request so Reset runs once.
  if (m_bResetPending.load(std::memory_order_acquire) && m_bResetPending.exchange(false, std::memory_order_acq_rel))
    Reset();
}

void CNoiseRider::Reset() {
  // Re-anchors the law at the present noise: the low threshold is twice the noise left after the
  // reference, but at least the minimum threshold. Example: 0.02 gives 0.04, while 0.001 gives the
  // default 0.01.
  const double n = std::max(0.0, m_dNoiseEnv2 - m_dReference);
  m_dLowThreshold = std::max(2.0 * n, static_cast<double>(static_cast<float>(m_fMinThreshold)));
  UpdateLaw();
  m_dRideGain = 1.0;
  m_fLastGain = 1.0f;
  m_fAccumulatedRatio = 1.0f;
  m_fHeldGain = 1.0f;
}

void CNoiseRider::UpdateLaw() {
  const double low = m_dLowThreshold;
  // The law gives 1 at the low threshold and adds maxGain − minGain at the maximum threshold.
  // Example: low 0.01, max 0.1 and gains 1 and 7.943 give a slope ≈ 77.1 and an intercept ≈ 0.229.
  const double span = static_cast<double>(static_cast<float>(m_fMaxThreshold)) - low;
  // Noise that already reaches the maximum threshold leaves nothing to ride
  // over: the law stays flat at unity instead of dividing by zero or turning over.
  const float slope = span > 0.0 ? static_cast<float>(static_cast<double>(m_fMaxGain - m_fMinGain) / span) : 0.0f;
  m_fSlope = std::isfinite(slope) ? slope : 0.0f;
  m_fIntercept = static_cast<float>(1.0 - low * static_cast<double>(static_cast<float>(m_fSlope)));
}

void CNoiseRider::ApplyThresholdMin(float dB) {
  // The minimum may not pass the stored maximum. Its linear level adds the input gain and is
  // capped at −1 dB, so 10 dB and −40 dB give −30 dB, ≈ 0.0316. It also sets the onset floor.
  const float stored = std::min(dB, static_cast<float>(m_fThresholdMaxDb));
  m_fThresholdMinDb = stored;
  const float lin = DbToLin(std::min(m_fSystemInputGain + stored, -1.0f));
  m_fMinThreshold = lin;
  m_fOnsetFloor = lin;
}

void CNoiseRider::ApplyThresholdMax(float dB) {
  // The maximum may not fall below the stored minimum, with the same input-gain offset and −1 dB
  // cap.
  const float stored = std::max(dB, static_cast<float>(m_fThresholdMinDb));
  m_fThresholdMaxDb = stored;
  m_fMaxThreshold = DbToLin(std::min(m_fSystemInputGain + stored, -1.0f));
}

namespace {
bool InThresholdRange(float dB) { return dB >= -80.0f && dB <= -1.0f; }
bool InTimeRange(float ms) { return ms >= 1.0f && ms <= 5000.0f; }
}  // namespace

void CNoiseRider::SetThresholdMin(float dB) {
  // An out-of-range or NaN value is ignored, but the law is recomputed either way.
  if (InThresholdRange(dB)) ApplyThresholdMin(dB);
  UpdateLaw();
}

void CNoiseRider::SetThresholdMax(float dB) {
  if (InThresholdRange(dB)) ApplyThresholdMax(dB);
  UpdateLaw();
}

void CNoiseRider::SetSystemInputGain(float dB) {
  if (!std::isfinite(dB)) return;
  // Both thresholds are reapplied at the new input gain. The minimum goes first, so it is bounded
  // by the stored maximum before that is reapplied.
  m_fSystemInputGain = std::clamp(dB, -100.0f, 100.0f);
  const float minDb = m_fThresholdMinDb;
  if (InThresholdRange(minDb)) ApplyThresholdMin(minDb);
  const float maxDb = m_fThresholdMaxDb;
  if (InThresholdRange(maxDb)) ApplyThresholdMax(maxDb);
  UpdateLaw();
}

void CNoiseRider::SetNoiseMeanAtk(float ms) {
  if (!InTimeRange(ms)) return;
  const double p = Pole(ms);
  m_dNoiseAtk = p;
  m_dNoiseAtkSq = p * p;
}

void CNoiseRider::SetNoiseMeanRel(float ms) {
  if (!InTimeRange(ms)) return;
  const double p = Pole(ms);
  m_dNoiseRel = p;
  m_dNoiseRelSq = p * p;
}

void CNoiseRider::SetGainMeanAtk(float ms) {
  if (InTimeRange(ms)) m_dGainAtk = Pole(ms);
}

void CNoiseRider::SetGainMeanRel(float ms) {
  if (InTimeRange(ms)) m_dGainRel = Pole(ms);
}

void CNoiseRider::SetHoldVadTime(float ms) {
  // A hold of 0 never holds the gain: each trigger only latches the current ride gain.
  if (ms >= 0.0f && ms <= 5000.0f) m_fHoldTime = m_fFs * 0.001f * ms;
}

void CNoiseRider::SetMaxGain(float dB) {
  // NaN fails the range test; an accepted value rebuilds the law with the new top gain.
  if (!(dB >= 0.0f && dB <= 18.0f)) return;
  m_fMaxGain = DbToLin(dB);
  UpdateLaw();
}

void CNoiseRider::SetOutputGain(float g) {
  if (std::isfinite(g)) m_fOutputGain = g;
}

float CNoiseRider::GetNoiseRMS() const {
  const float n = m_fNoiseLevel;
  // Noise below 1e-4 reads as 0.
  return n >= 1e-4f ? n : 0.0f;
}

NoiseRiderSharedData* CNoiseRider::RefreshShared() {
  // The pointer is re-read every frame, so a pointer nulled by processByPass is restored.
  m_pShared = static_cast<NoiseRiderSharedData*>(m_Shared.GetPointer());
  return m_pShared;
}

void CNoiseRider::analyze(float* in, float* out) {
  TakePendingReset();
  NoiseRiderSharedData* rec = RefreshShared();
  // A reset requested by the other process's SetSystemVolume is honoured here, then the shared
  // word is cleared.
  if (rec != nullptr && Load(rec->resetRequest) == 1.0f) {
    Reset();
    Store(rec->resetRequest, 0.0f);
  }
  // A sample that is not a number would poison every state for good.
  const float left = Finite(in[0]);
  // The magnitude of in[1] is smoothed in two stages and scaled by out[0]'s value on entry to give
  // the reference taken off the noise.
  const double right = static_cast<double>(std::fabs(Finite(in[1])));
  const double pole = m_dNoiseAtk;
  const double poleSq = m_dNoiseAtkSq;

  m_dRefEnv1 = right + (m_dRefEnv1 - right) * pole;
  m_dRefEnv2 = m_dRefEnv1 + (m_dRefEnv2 - m_dRefEnv1) * poleSq;
  m_dReference = static_cast<double>(Finite(out[0])) * m_dRefEnv2;

  const float w = Weight(left);
  const float a = std::fabs(w);

  float p = a > m_fFast ? m_fFastUp : m_fFastDown;
  m_fFast = m_fFast * p + (1.0f - p) * a;
  p = a > m_fSlow ? m_fSlowUp : m_fSlowDown;
  m_fSlow = m_fSlow * p + (1.0f - p) * a;
  const float floor = m_fOnsetFloor;
  // The floor keeps quiet passages from triggering. x⁴ > 0.8 needs x above about 0.946, meaning
  // the fast envelope must reach almost twice the slow one; the ratio is capped at 2.
  const float ratio = (m_fFast + floor) / (m_fSlow + floor);
  const float x = std::max(std::min(ratio, 2.0f) - 1.0f, 0.0f);
  const float holdTime = m_fHoldTime;
  if (x * x * x * x > 0.8f) {
    m_fHoldCounter = holdTime;
  } else if (m_fHoldCounter > 0.0f) {
    m_fHoldCounter -= 1.0f;
  }
  // Equality holds on the trigger frame, where the ride gain is latched. For the rest of the hold
  // the gain restarts from the latched value each frame, so it moves at most one smoothing step
  // away.
  if (m_fHoldCounter == holdTime) {
    m_fHeldGain = static_cast<float>(m_dRideGain);
  } else if (m_fHoldCounter > 0.0f) {
    m_dRideGain = static_cast<double>(m_fHeldGain);
  }

  const double aw = static_cast<double>(a);
  m_dNoiseEnv1 = aw + (m_dNoiseEnv1 - aw) * pole;
  m_dNoiseEnv2 = m_dNoiseEnv1 + (m_dNoiseEnv2 - m_dNoiseEnv1) * poleSq;
  const double noise = std::max(0.0, m_dNoiseEnv2 - m_dReference);
  m_fNoiseLevel = static_cast<float>(noise);

  const float minGain = m_fMinGain;
  const float maxGain = m_fMaxGain;
  const double law =
      noise * static_cast<double>(static_cast<float>(m_fSlope)) + static_cast<double>(static_cast<float>(m_fIntercept));
  // Example after a reset at low 0.01 with default gains: noise 0.05 gives 0.05·77.1 + 0.229 ≈
  // 4.09, about +12.2 dB.
  const double target = std::max(static_cast<double>(minGain), std::min(law, static_cast<double>(maxGain)));
  m_dRideGain = target + (m_dRideGain - target) * m_dGainAtk;

  if (rec != nullptr) {
    Store(rec->rideGain, static_cast<float>(m_dRideGain));
    Store(rec->maxGain, maxGain);
    Store(rec->minGain, minGain);
    Store(rec->noiseEnvelope, static_cast<float>(m_dNoiseEnv2));
    // Last, so that a reader that sees the flag sees this frame's values.
    Store(rec->newData, 1.0f);
  }
  if (out != in) {
    out[0] = in[0];
    out[1] = in[1];
  }
}

void CNoiseRider::process(float* in, float* out) {
  // The audio passes through untouched; this kernel only steers the host volume.
  if (out != in) {
    out[0] = in[0];
    out[1] = in[1];
  }
  TakePendingReset();
  NoiseRiderSharedData* rec = RefreshShared();
  if (rec == nullptr) return;
  // Taking the flag means each published frame drives at most one volume change.
  const float flag = TakeFlag(rec->newData);
  const float gainWord = Load(rec->rideGain);
  const float maxWord = Load(rec->maxGain);
  const float minWord = Load(rec->minGain);
  const float noiseWord = Load(rec->noiseEnvelope);

  // Another process wrote these words: keep only what the capture side could
  // have written.
  if (std::isfinite(maxWord)) m_fMaxGain = std::clamp(maxWord, 1.0f, kMaxRideGain);
  if (std::isfinite(minWord)) m_fMinGain = std::clamp(minWord, kMinRideGain, static_cast<float>(m_fMaxGain));
  if (std::isfinite(noiseWord)) m_fNoiseLevel = std::clamp(noiseWord, 0.0f, kMaxNoiseLevel);
  if (!(flag > 0.0f)) return;
  if (!std::isfinite(gainWord) || !(gainWord > 0.0f)) return;
  const float gain = std::clamp(gainWord, kMinRideGain, kMaxRideGain);

  CSystemUtilityAccess* host = m_pHost.load(std::memory_order_acquire);
  if (host == nullptr || !host->IsSystemVolumeAccessible()) return;

  // The ratio telescopes, so after a reset it equals the latest gain. Example: gains 2 then 4 give
  // 1·2/1·4/2 = 4.
  m_fAccumulatedRatio = m_fAccumulatedRatio * gain / m_fLastGain;
  m_fLastGain = gain;
  const float d = 20.0f * std::log10(std::max(m_fAccumulatedRatio, 1e-10f));
  const float base = m_fBaseSystemVolume;
  const float current = m_fCurrentSystemVolume;
  // Example: a base of −30 dB and gain 2 give d ≈ 6.02 and a target of −23.98 dB. A boost above
  // |base| keeps the current volume.
  float target = d > std::fabs(base) ? current : base + d;
  // The target is rounded to 0.01 dB and limited to −95 through 0 dB.
  target = std::floor(target * 100.0f + 0.5f) / 100.0f;
  target = std::clamp(target, -95.0f, 0.0f);
  if (target != current) {
    host->SetSystemVolumeDB(target);
    DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "CNoiseRider: Process SetSystemVolume2=%g",
                   static_cast<double>(target));
    m_fOutputGain = gain;
  }
}

void CNoiseRider::processByPass(float* in, float* out) {
  if (out != in) {
    out[0] = in[0];
    out[1] = in[1];
  }
  TakePendingReset();
  // Publishes unity with newData raised, so the render side steers back to its base volume.
  // Nulling m_pShared stops repeats until analyze or process runs again and restores the pointer.
  if (m_pShared != nullptr) {
    Store(m_pShared->rideGain, 1.0f);
    Store(m_pShared->newData, 1.0f);
    // Once: the next kernel that runs refreshes the pointer.
    m_pShared = nullptr;
  }
  m_fOutputGain = 1.0f;
}
