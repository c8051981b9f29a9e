/*
 * Builds deterministic test signals as float vectors and converts between separate and interleaved
 * channels; the generators compute in double and round each sample to float once.
 */
#include <cmath>
#include <numbers>
#include <random>

#include "testsupport.h"

namespace kelto::test {

std::vector<float> impulse(std::size_t n, std::size_t at, float amplitude) {
  std::vector<float> v(n, 0.0f);
  // An index past the end yields n zeros rather than failing.
  if (at < n) v[at] = amplitude;
  return v;
}

std::vector<float> sine(std::size_t n, double freqHz, double fs, double amplitude, double phaseRad) {
  std::vector<float> v(n);
  const double w = 2.0 * std::numbers::pi * freqHz / fs;
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(i) + phaseRad));
  return v;
}

std::vector<float> logSweep(std::size_t n, double f0Hz, double f1Hz, double fs, double amplitude) {
  std::vector<float> v(n);
  if (n == 0) return v;
  const double T = static_cast<double>(n) / fs;
  const double k = std::log(f1Hz / f0Hz);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    // The phase is the integral of the instantaneous frequency f0·exp(k·t/T), which is f0 at t = 0
    // and reaches f1 at t = T, so equal times cover equal frequency ratios.
    const double phase = 2.0 * std::numbers::pi * f0Hz * T / k * (std::exp(t / T * k) - 1.0);
    v[i] = static_cast<float>(amplitude * std::sin(phase));
  }
  return v;
}

std::vector<float> whiteNoise(std::size_t n, std::uint32_t seed, double amplitude) {
  // mt19937 and a hand-rolled mapping keep the sequence identical across
  // standard libraries (uniform_real_distribution is not specified bit-exactly).
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  for (auto& s : v) {
    // gen() spans 0 to 4294967295, so u covers [0, 1] with both ends included and samples stay
    // within ±amplitude.
    const double u = static_cast<double>(gen()) / 4294967295.0;  // [0, 1]
    s = static_cast<float>(amplitude * (2.0 * u - 1.0));
  }
  return v;
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
  if (channels.empty()) return {};
  // The first channel sets the frame count: shorter channels leave zeros, longer ones are cut;
  // {{1,2,3},{4,5,6}} gives 1,4,2,5,3,6.
  const std::size_t frames = channels.front().size();
  std::vector<float> out(frames * channels.size(), 0.0f);
  for (std::size_t c = 0; c < channels.size(); ++c)
    for (std::size_t i = 0; i < frames && i < channels[c].size(); ++i) out[i * channels.size() + c] = channels[c][i];
  return out;
}

std::vector<float> channelOf(std::span<const float> interleaved, std::size_t channels, std::size_t channel) {
  std::vector<float> out;
  // A zero channel count or an out-of-range channel gives an empty vector.
  if (channels == 0 || channel >= channels) return out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

}  // namespace kelto::test
