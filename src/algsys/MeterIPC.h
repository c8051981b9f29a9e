// The meter block: count + 1 float words in the named shared memory
// "<Global\\|Local\\>Meter_<name>[<index>]". The effect chain's audio thread
// writes it with plain aligned 32-bit stores; the control application reads it
// at its own pace. No lock guards it.
#pragma once

#include "algsys.h"

class CMeterIPC {
 public:
  CMeterIPC() = default;
  virtual ~CMeterIPC();
  CMeterIPC(const CMeterIPC&) = delete;
  CMeterIPC& operator=(const CMeterIPC&) = delete;

  // Attaches the block; with clearIfNew the words of a block that did not
  // exist before are zeroed (an existing block keeps its content). Returns 1
  // when attached. Index -1 searches the indices 0..99 for a block another
  // process created and attaches the first one found.
  int Initialize(unsigned count, const char* name, int index, signed char global, int reserved,
                 signed char clearIfNew);
  // One attach attempt; returns whether the block existed (0 when no attempt
  // was made because a block is already held).
  int InitializeInternal(unsigned count, const char* name, int index, signed char global, int reserved,
                         signed char clearIfNew);
  bool IsInitialized() const { return m_handle != nullptr && m_pData != nullptr; }
  void Cleanup();

  float* GetData() const { return m_pData; }
  unsigned GetCount() const { return m_count; }

  // The segment name for these arguments, or false when it does not fit.
  static bool FormatName(char (&out)[32], const char* name, int index, signed char global);

  float* m_pData = nullptr;
  ALGSYS_SHAREDMEM_HANDLE m_handle = nullptr;
  unsigned m_count = 0;

 private:
  unsigned m_capacity = 0;  // words - 1 of the attached block
};

// The effect chain's meter block.
inline constexpr unsigned kMeterCount = 117;
inline constexpr const char* kMeterBlockName = "QuorAudioTypeC";
