// The golden render: what the renderer puts out for a fixed input and a
// turning head, reduced to the level of each ear in short windows. The
// committed table (testdata/renderer/golden-levels.txt) is written by
// dsp_renderer_golden_writer from the scalar path and checked by
// golden_render_test on every kernel path, so a change that alters the sound
// shows as a changed level and is taken in only by writing the table again.
#pragma once

#include "Ambisonics.h"
#include "AmbisonicsV2Presets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kelto::golden {

constexpr int kRatesHz[] = {44100, 48000, 96000, 192000};
constexpr int kInputCounts[] = {2, 8};
constexpr double kSeconds = 0.5;
constexpr int kWindows = 10;  // level windows of 50 ms
// Windows quieter than this carry no information about the sound.
constexpr double kFloorDb = -150.0;

struct Case {
  int preset;
  int rateHz;
  int inputs;
  auto operator<=>(const Case&) const = default;
};

inline std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (int preset = 0; preset < AMBISONICS_NUM_PRESETS; ++preset)
    for (int rate : kRatesHz)
      for (int inputs : kInputCounts) cases.push_back({preset, rate, inputs});
  return cases;
}

inline std::string Name(const Case& c) {
  return "preset" + std::to_string(c.preset) + "_" + std::to_string(c.rateHz) + "Hz_" + std::to_string(c.inputs) +
         "in";
}

// Levels (dB re full scale) of the left ear's windows, then the right ear's.
using Levels = std::vector<double>;

// A small generator of its own, so that the input never depends on a library's.
class Noise {
 public:
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(state_)) / 2147483648.0f;
  }

 private:
  std::uint32_t state_ = 12345u;
};

// Renders the case on the kernel path in force and measures its windows.
// Noise plus a tone per channel, a head that turns back and forth across
// 70 degrees to either side, and blocks whose sizes wander so that every
// path meets short and odd lengths. Empty when the renderer cannot be made.
inline Levels Render(const Case& c) {
  struct Release {
    void operator()(void* h) const { AmbisonicsRelease(h); }
  };
  std::unique_ptr<void, Release> r(AmbisonicsInit(c.rateHz, c.inputs, 2));
  if (!r) return {};
  AmbisonicsSetPresetIndex(r.get(), c.preset);

  const long total = static_cast<long>(kSeconds * c.rateHz);
  std::vector<float> out(static_cast<std::size_t>(total) * 2);
  std::vector<float> in;
  Noise noise;
  long pos = 0;
  for (int block = 0; pos < total; ++block) {
    const int frames = static_cast<int>(std::min<long>(total - pos, 32 + (block * 131) % 1000));
    in.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(c.inputs));
    for (int n = 0; n < frames; ++n) {
      const double t = static_cast<double>(pos + n) / c.rateHz;
      for (int ch = 0; ch < c.inputs; ++ch)
        in[static_cast<std::size_t>(n * c.inputs + ch)] =
            0.15f * noise.next() + 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 180.0 * (ch + 1) * t));
    }
    const double t = static_cast<double>(pos) / c.rateHz;
    const double yaw = 1.22 * std::sin(2.0 * M_PI * 1.5 * t);
    HeadTrackingData_t head{};
    head.data[0] = static_cast<float>(t * 1e6);
    head.data[1] = static_cast<float>(std::cos(0.5 * yaw));
    head.data[4] = static_cast<float>(std::sin(0.5 * yaw));
    AmbisonicsProcessAudio(r.get(), in.data(), out.data() + static_cast<std::size_t>(pos) * 2, frames, head.data);
    pos += frames;
  }

  Levels levels;
  for (int ear = 0; ear < 2; ++ear) {
    for (int w = 0; w < kWindows; ++w) {
      const long from = total * w / kWindows, to = total * (w + 1) / kWindows;
      double sum = 0.0;
      for (long n = from; n < to; ++n) {
        const double v = out[static_cast<std::size_t>(n * 2 + ear)];
        sum += v * v;
      }
      const double rms = std::sqrt(sum / static_cast<double>(to - from));
      levels.push_back(rms > 0.0 ? std::max(kFloorDb, 20.0 * std::log10(rms)) : kFloorDb);
    }
  }
  return levels;
}

// The table: a line per case, its name and then its levels with four decimals.
inline std::string Format(const Case& c, const Levels& levels) {
  std::string line = Name(c);
  char number[32];
  for (double l : levels) {
    std::snprintf(number, sizeof number, " %.4f", l);
    line += number;
  }
  return line;
}

inline std::map<std::string, Levels> Read(const std::string& path) {
  std::map<std::string, Levels> table;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    Levels levels;
    for (double l; fields >> l;) levels.push_back(l);
    table[name] = levels;
  }
  return table;
}

}  // namespace kelto::golden
