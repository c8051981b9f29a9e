#include "KCUnderrunFade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The history covers the longest period and its comparison stretch, plus a
// fade's worth of frames: sound that comes back during a fade-out never
// overwrites what the fade-out still reads.
constexpr unsigned kHistoryFrames = 4096;
static_assert(kHistoryFrames > KCUnderrunFade::kMaxPeriodFrames + KCUnderrunFade::kMaxCompareFrames +
                                       KCUnderrunFade::kMaxFadeFrames,
              "the history holds a period, its comparison and a fade");

// A ramp position 0..1 as a gain whose slope is 0 at both ends.
float Shape(float x) { return x * x * (3.0f - 2.0f * x); }

unsigned FramesOf(unsigned long rate, double seconds, unsigned low, unsigned high) {
  const double frames = std::round(static_cast<double>(rate) * seconds);
  return static_cast<unsigned>(std::clamp(frames, static_cast<double>(low), static_cast<double>(high)));
}

}  // namespace

void KCUnderrunFade::Prepare(unsigned channels) {
  m_Channels = channels <= kMaxChannels ? channels : 0;
  m_History.assign(static_cast<std::size_t>(kHistoryFrames) * m_Channels, 0.0f);
  m_Mono.assign(m_Channels > 0 ? kHistoryFrames : 0, 0.0f);
  m_HistoryNext = 0;
  m_HistoryFill = 0;
  m_InGap = false;
  m_GapFrames = 0;
  m_InGain = 1.0f;
  m_OutGain = 0.0f;
  m_OutFrames = 0;
  m_OutLimit = 0;
}

void KCUnderrunFade::SetSampleRate(unsigned long rate) {
  m_FadeFrames = FramesOf(rate, kFadeSeconds, 1, kMaxFadeFrames);
  m_Step = 1.0f / static_cast<float>(m_FadeFrames);
  m_MinPeriod = FramesOf(rate, kMinPeriodSeconds, 2, kMaxPeriodFrames);
  m_MaxPeriod = FramesOf(rate, kMaxPeriodSeconds, m_MinPeriod, kMaxPeriodFrames);
  m_Compare = FramesOf(rate, kCompareSeconds, 2, kMaxCompareFrames);
  m_MaxBridged = FramesOf(rate, kMaxBridgedSeconds, 1, 192000);
}

bool KCUnderrunFade::Silent(const float* frame) const {
  for (unsigned c = 0; c < m_Channels; ++c) {
    if (frame[c] != 0.0f) return false;
  }
  return true;
}

unsigned KCUnderrunFade::Slot(unsigned back) const {
  return (m_GapNewest + kHistoryFrames - back) % kHistoryFrames;
}

void KCUnderrunFade::Remember(const float* frame) {
  std::memcpy(&m_History[static_cast<std::size_t>(m_HistoryNext) * m_Channels], frame, m_Channels * sizeof(float));
  float sum = 0.0f;
  for (unsigned c = 0; c < m_Channels; ++c) sum += frame[c];
  m_Mono[m_HistoryNext] = sum;
  m_HistoryNext = (m_HistoryNext + 1) % kHistoryFrames;
  m_HistoryFill = std::min(m_HistoryFill + 1, kHistoryFrames);
}

// The lag at which the newest stretch of the (summed) sound best matches the
// one before it; 0 when none matches well, when there is too little sound, or
// when the reversed sound joins more smoothly. The join is judged against a
// straight continuation of the last two frames: the reversed sound repeats the
// last frame, the repeated period starts one period back.
unsigned KCUnderrunFade::RepeatingPeriod() const {
  if (m_HistoryFill < m_MinPeriod + m_Compare) return 0;
  const unsigned longest = std::min(m_MaxPeriod, m_HistoryFill - m_Compare);
  auto at = [this](unsigned back) { return m_Mono[Slot(back)]; };
  double newest = 0.0;
  for (unsigned j = 0; j < m_Compare; ++j) newest += static_cast<double>(at(j)) * static_cast<double>(at(j));
  if (!(newest > 0.0)) return 0;
  unsigned best = 0;
  double bestScore = kRepeatingSimilarity;
  for (unsigned lag = m_MinPeriod; lag <= longest; ++lag) {
    double cross = 0.0, earlier = 0.0;
    for (unsigned j = 0; j < m_Compare; ++j) {
      const double a = static_cast<double>(at(j)), b = static_cast<double>(at(j + lag));
      cross += a * b;
      earlier += b * b;
    }
    if (!(earlier > 0.0)) continue;
    const double score = cross / std::sqrt(newest * earlier);
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  if (best == 0) return 0;
  const double last = static_cast<double>(at(0)), before = static_cast<double>(at(1));
  const double straight = 2.0 * last - before;
  const double reversedMiss = std::fabs(last - straight);
  const double repeatedMiss = std::fabs(static_cast<double>(at(best - 1)) - straight);
  return repeatedMiss < reversedMiss ? best : 0;
}

void KCUnderrunFade::StartGap() {
  m_InGap = true;
  m_GapFrames = 0;
  m_GapNewest = (m_HistoryNext + kHistoryFrames - 1) % kHistoryFrames;
  m_OutFrames = 0;
  m_Period = RepeatingPeriod();
  // A repeating sound goes on as long as the fade; a reversed one as far back
  // as there is sound, the fade then ending sooner.
  m_OutLimit = m_Period > 0 ? m_FadeFrames : std::min(m_HistoryFill, m_FadeFrames);
  // The continuation starts at the level the sound had.
  m_OutGain = m_OutLimit > 0 ? m_InGain : 0.0f;
  m_OutStep = m_OutLimit > 0 ? std::max(m_Step, m_OutGain / static_cast<float>(m_OutLimit)) : 1.0f;
  m_InGain = 0.0f;
}

void KCUnderrunFade::Mix(float* frame, bool sound) {
  if (sound && m_InGain >= 1.0f && m_OutGain <= 0.0f) {
    Remember(frame);  // the sound as it is: the common case
    return;
  }
  const float in = sound ? Shape(m_InGain) : 0.0f;
  const float* cont = nullptr;
  float out = 0.0f;
  if (m_OutGain > 0.0f && m_OutFrames < m_OutLimit) {
    // Repeating: the last period again, from its start; reversed: the sound
    // before the gap, newest first.
    const unsigned back = m_Period > 0 ? m_Period - 1 - m_OutFrames % m_Period : m_OutFrames;
    cont = &m_History[static_cast<std::size_t>(Slot(back)) * m_Channels];
    out = Shape(m_OutGain);
  }
  if (sound) {
    float original[kMaxChannels];
    std::memcpy(original, frame, m_Channels * sizeof(float));
    for (unsigned c = 0; c < m_Channels; ++c) frame[c] = frame[c] * in + (cont ? cont[c] * out : 0.0f);
    Remember(original);
    m_InGain = std::min(1.0f, m_InGain + m_Step);
  } else {
    for (unsigned c = 0; c < m_Channels; ++c) frame[c] = cont ? cont[c] * out : 0.0f;
  }
  if (m_OutGain > 0.0f) {
    m_OutGain = std::max(0.0f, m_OutGain - m_OutStep);
    ++m_OutFrames;
  }
}

void KCUnderrunFade::Process(float* samples, unsigned frames, unsigned writtenFrames) {
  if (samples == nullptr || m_Channels == 0 || m_History.empty()) return;
  const std::size_t stride = m_Channels;
  writtenFrames = std::min(writtenFrames, frames);
  for (unsigned i = 0; i < frames; ++i) {
    float* frame = samples + i * stride;
    const bool written = i < writtenFrames;
    if (!m_InGap) {
      if (written) {
        Mix(frame, true);
        continue;
      }
      StartGap();
    } else if (written && !Silent(frame)) {
      // Sound is back: it fades in from where its gain stands, unless it
      // has been away so long that this is another sound.
      m_InGap = false;
      if (m_GapFrames >= m_MaxBridged) {
        m_InGain = 1.0f;
        m_OutGain = 0.0f;
      }
      Mix(frame, true);
      continue;
    }
    if (m_GapFrames < m_MaxBridged) ++m_GapFrames;
    Mix(frame, false);
  }
}
