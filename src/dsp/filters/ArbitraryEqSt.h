// CArbitraryEqSt: per channel, a chain of at most 20 biquads shaped from a
// table of filter sets, each made for a single rate. The set closest to the
// running rate is used: turns each of the
// set's parametric filters into a section (the same sections on both channels)
// and applies the set's input and output gains around the cascade.
//
// Thread contract
//   Audio thread: FastProcess, process, processByPass, ProcessFrame (current
//     record, the sections' current records and the fast histories).
//   Set-up (no audio block running): Init, SetAEQTable, SetSampleRate. Each
//     re-initialises the module's record and the sections, which resets their
//     block indices, so none of them may run while the owner processes.
#pragma once

#include <cstdint>

#include "BiquadSt.h"
#include "QuorBaseClass.h"

struct AEQFilterSet {
  double SampleRate;  // Hz the set is designed for
  int32_t NumFilters;
  FilterParamSt Filters[50];
  double InGain;   // dB
  double OutGain;  // dB
};

struct AllEQSt {
  int32_t NumSets;
  AEQFilterSet Sets[20];
};

// The double-buffered record.
struct ArbitraryEqCoefs {
  int32_t numSections;
  float inGain;   // linear
  float outGain;  // linear
};
static_assert(sizeof(ArbitraryEqCoefs) == 12);

class CArbitraryEqSt : public CQuorBaseClass {
 public:
  static constexpr int kMaxSets = 20;
  static constexpr int kMaxSections = 20;
  static constexpr int kHistory = 2 * kMaxSections + 2;
  static constexpr uint32_t kNumKernels = 2;

  using Kernel = void (CArbitraryEqSt::*)(float* in, float* out);

  CArbitraryEqSt();
  ~CArbitraryEqSt() override;

  // A null table keeps the stored one. Counts beyond 20 sets or 20 filters per
  // set are clamped to 20.
  void Init(float fs, const AllEQSt* table, mInitType initType);
  void SetAEQTable(const AllEQSt* table);
  void SetSampleRate(float fs);

  // Kernel 1: one stereo frame through the cascade; in and out may be the same frame.
  void FastProcess(float* in, float* out);
  // The same result through each section's own states (not in the kernel table).
  void process(float* in, float* out);
  // Kernel 0.
  void processByPass(float* in, float* out) override;
  void ProcessFrame(float* in, float* out) {
    const uint32_t mode = CurrentMode();
    (this->*mKernelTable[mode < kNumKernels ? mode : 0])(in, out);
  }

  Kernel KernelAt(uint32_t mode) const { return mode < kNumKernels ? mKernelTable[mode] : nullptr; }
  const CBiquadSt& LeftSection(int k) const { return mSectionsL[k]; }
  const CBiquadSt& RightSection(int k) const { return mSectionsR[k]; }
  const AllEQSt& Table() const { return mTable; }
  float Fs() const { return mFs; }

 protected:
  Kernel mKernelTable[kNumKernels];
  float mFs = 0.0f;
  CBiquadSt mSectionsL[kMaxSections];
  CBiquadSt mSectionsR[kMaxSections];
  float mFastStates[2][kHistory] = {};
  AllEQSt mTable;

 private:
  void DesignSet(float fs, const AllEQSt* table, mInitType sectionInit);
};
