/*
 * Filters a stereo signal through a cascade of parametric biquad sections designed from a table of
 * filter sets, each set tagged with a sample rate. DesignSet picks the set nearest the current
 * rate, turns its dB gains into linear factors, designs identical left and right sections, and
 * publishes the section count and gains as a record through the base class's prepare/current
 * coefficient buffer. process runs each channel through its own CBiquadSt objects. FastProcess
 * computes the same cascade inline with a local history array, and processByPass copies input to
 * output.
 */
#include "ArbitraryEqSt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform.h"

// The kernel table holds bypass at index 0 and FastProcess at index 1, and each section is
// registered with this object's double buffer.
CArbitraryEqSt::CArbitraryEqSt()
    : mKernelTable{&CArbitraryEqSt::processByPass, &CArbitraryEqSt::FastProcess}, mTable{} {
  for (CBiquadSt& section : mSectionsL) RegisterChildToFatherDoubleBuffer(&section);
  for (CBiquadSt& section : mSectionsR) RegisterChildToFatherDoubleBuffer(&section);
  SetPrepareMode(0);
}

CArbitraryEqSt::~CArbitraryEqSt() = default;

void CArbitraryEqSt::Init(float fs, const AllEQSt* table, mInitType initType) {
  InitBaseClass(static_cast<int>(sizeof(ArbitraryEqCoefs)), fs, initType);
  // On a first init every section is set up without coefficients, so sections beyond the chosen
  // set's NumFilters still start in a defined state.
  if (initType == kInitFirst) {
    for (CBiquadSt& section : mSectionsL) section.Init(nullptr, kInitFirst, 1);
    for (CBiquadSt& section : mSectionsR) section.Init(nullptr, kInitFirst, 1);
  }
  DesignSet(fs, table, initType);
}

void CArbitraryEqSt::SetAEQTable(const AllEQSt* table) {
  // Keeps the stored sample rate and redesigns from the new table.
  InitBaseClass(static_cast<int>(sizeof(ArbitraryEqCoefs)), mFs, kInitReinit);
  DesignSet(mFs, table, kInitReinit);
}

void CArbitraryEqSt::SetSampleRate(float fs) {
  InitBaseClass(static_cast<int>(sizeof(ArbitraryEqCoefs)), fs, kInitReinit);
  // A null table skips the copy, so the stored table is searched again for the set nearest the new
  // rate.
  DesignSet(fs, nullptr, kInitReinit);
}

void CArbitraryEqSt::DesignSet(float fs, const AllEQSt* table, mInitType sectionInit) {
  // The whole table is copied, so the caller's table need not outlive this call.
  if (table != nullptr) std::memcpy(&mTable, table, sizeof(AllEQSt));
  mFs = fs;
  // Pass-through default of no sections and unity gains, published unchanged when the table holds
  // no sets.
  ArbitraryEqCoefs record{0, 1.0f, 1.0f};
  // Never more sets or sections than the table and the cascade have room for.
  const int numSets = std::min(mTable.NumSets, kMaxSets);
  if (numSets <= 0) {
    DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorAEQ: SampleRate=%g, NumFilters=%d, InGain=%g, OutGain=%g",
                   static_cast<double>(fs), 0, 1.0, 1.0);
  } else {
    // Strict less-than keeps the earlier set on ties; with sets at 44100 and 48000 and fs 47000,
    // the distances 2900 and 1000 choose set 1.
    int chosen = 0;
    double best = std::fabs(mTable.Sets[0].SampleRate - static_cast<double>(fs));
    for (int s = 1; s < numSets; ++s) {
      const double distance = std::fabs(mTable.Sets[s].SampleRate - static_cast<double>(fs));
      if (distance < best) {
        best = distance;
        chosen = s;
      }
    }
    const AEQFilterSet& set = mTable.Sets[chosen];
    // Converts dB to a linear amplitude factor, so -6 dB gives about 0.501 and 0 dB gives 1.
    record.inGain = static_cast<float>(std::pow(10.0, set.InGain / 20.0));
    record.outGain = static_cast<float>(std::pow(10.0, set.OutGain / 20.0));
    record.numSections = std::clamp(set.NumFilters, 0, kMaxSections);
    DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorAEQ: SampleRate=%g, NumFilters=%d, InGain=%g, OutGain=%g",
                   static_cast<double>(fs), record.numSections, static_cast<double>(record.inGain),
                   static_cast<double>(record.outGain));
    for (int i = 0; i < record.numSections; ++i) {
      const FilterParamSt& filter = set.Filters[i];
      DSP_DoTrace(__FILE__, __LINE__, 2, nullptr, "QuorAEQ: f=%g, Q=%g, G0=%g, G1=%g, G2=%g", filter.frequency,
                     filter.Q, filter.lowGain, filter.bandGain, filter.highGain);
      float coefs[CBiquadSt::kCoefs];
      CBiquadSt::ComputeParametricToBiquad(&filter, fs, coefs);
      mSectionsL[i].Init(coefs, sectionInit, 1);
      mSectionsR[i].Init(coefs, sectionInit, 1);
    }
  }
  // If no coefficient slot is returned, the record is not written.
  auto* r = PrepareCoefs<ArbitraryEqCoefs>();
  if (r != nullptr) *r = record;
  // Clears the inline histories so FastProcess does not feed old samples through the new
  // coefficients.
  for (auto& history : mFastStates) std::fill(std::begin(history), std::end(history), 0.0f);
}

void CArbitraryEqSt::FastProcess(float* in, float* out) {
  const auto* r = CurrentCoefs<ArbitraryEqCoefs>();
  if (r == nullptr) {
    processByPass(in, out);
    return;
  }
  const int n = std::clamp(r->numSections, 0, kMaxSections);
  const float input[2] = {in[0], in[1]};
  for (int ch = 0; ch < 2; ++ch) {
    // For each section k, h[2k] and h[2k+1] hold its last two inputs, and h[2k+2] and h[2k+3] hold
    // its last two outputs, because section k's output is section k+1's input.
    float* h = mFastStates[ch];
    float u = input[ch] * r->inGain;
    if (n > 0) {
      for (int k = 0; k < n; ++k) {
        // Both channels read the left sections' coefficients, which DesignSet sets equal to the
        // right ones.
        const float* c = mSectionsL[k].CurrentCoefs<float>();
        float y = u;
        // A section with no coefficients passes its input unchanged but still shifts its history.
        if (c != nullptr) {
          // The operation order of CBiquadSt::process, so both paths agree bit for bit.
          float acc = c[1] * h[2 * k] + c[2] * h[2 * k + 1];
          acc = acc + c[0] * u;
          acc = acc - c[3] * h[2 * k + 2];
          y = acc - c[4] * h[2 * k + 3];
        }
        h[2 * k + 1] = h[2 * k];
        h[2 * k] = u;
        u = y;
      }
      // Stores the last section's output, which that section reads back as its feedback terms.
      h[2 * n + 1] = h[2 * n];
      h[2 * n] = u;
    }
    out[ch] = u * r->outGain;
  }
}

void CArbitraryEqSt::process(float* in, float* out) {
  const auto* r = CurrentCoefs<ArbitraryEqCoefs>();
  if (r == nullptr) {
    processByPass(in, out);
    return;
  }
  const int n = std::clamp(r->numSections, 0, kMaxSections);
  float left = in[0] * r->inGain;
  float right = in[1] * r->inGain;
  // Each channel has its own section objects, so their filter states stay separate.
  for (int k = 0; k < n; ++k) {
    left = mSectionsL[k].process(left);
    right = mSectionsR[k].process(right);
  }
  out[0] = left * r->outGain;
  out[1] = right * r->outGain;
}

void CArbitraryEqSt::processByPass(float* in, float* out) {
  out[0] = in[0];
  out[1] = in[1];
}
