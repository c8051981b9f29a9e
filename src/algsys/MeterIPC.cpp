/*
 * Attaches a block of count + 1 float words in named shared memory, naming it from a scope prefix,
 * a name and an optional index. Initialize does one of three things: attaches a fixed index,
 * re-announces a count for a block it already holds, or, with index -1, probes indices for a block
 * another process created. InitializeInternal makes a single attach and reports whether the block
 * existed. Cleanup drops the handle and zeroes the counts so a later Initialize starts over.
 */
#include "MeterIPC.h"

#include <cstdio>
#include <cstring>

CMeterIPC::~CMeterIPC() {
  if (m_handle) ALGSYS_SharedMemoryFree(m_handle);
  m_count = 0;
}

bool CMeterIPC::FormatName(char (&out)[32], const char* name, int index, signed char global) {
  if (name == nullptr) return false;
  const char* prefix = global ? "Global\\" : "Local\\";
  // Index 0 adds no number, so "Meter_abc" is index 0 and "Meter_abc3" is index 3; snprintf
  // returns the full length it wanted, so 32 or more means the name was cut.
  const int n = index == 0 ? std::snprintf(out, sizeof out, "%sMeter_%s", prefix, name)
                           : std::snprintf(out, sizeof out, "%sMeter_%s%d", prefix, name, index);
  // A cut name would attach some other block.
  return n > 0 && n < static_cast<int>(sizeof out);
}

int CMeterIPC::InitializeInternal(unsigned count, const char* name, int index, signed char global, int,
                                  signed char clearIfNew) {
  if (m_handle) return 0;
  char segment[32];
  if (!FormatName(segment, name, index, global)) return 0;
  // Keeps count * 4 + 4 from wrapping; for example, count 117 gives 472 bytes.
  if (count > (0xFFFFFFFFu - 4u) / 4u) return 0;
  const unsigned bytes = count * 4u + 4u;
  void* address = nullptr;
  bool existed = false;
  if (!ALGSYS_SharedMemoryGet(segment, bytes, 0, &address, &existed, &m_handle)) return 0;
  m_pData = static_cast<float*>(address);
  m_capacity = count;
  if (clearIfNew && !existed && m_pData) std::memset(m_pData, 0, bytes);
  // A result of 0 covers both failure and a freshly created block, so callers tell them apart by
  // m_handle.
  return existed ? 1 : 0;
}

int CMeterIPC::Initialize(unsigned count, const char* name, int index, signed char global, int reserved,
                          signed char clearIfNew) {
  if (index == -1) {
    // Find a block some other process already holds. A probe that had to
    // create its block removes it again, so the search leaves nothing behind.
    if (m_handle) return Initialize(count, name, 0, global, reserved, clearIfNew);
    // If no index yields an existing block, m_handle is null after the loop and the call ends in
    // Cleanup with 0.
    for (int i = 0; i < 100; ++i) {
      if (InitializeInternal(count, name, i, global, reserved, clearIfNew) == 1) break;
      if (m_handle) {
        char segment[32];
        Cleanup();
        if (FormatName(segment, name, i, global)) kelto::algsys::removeSharedMemory(segment);
      }
    }
  } else if (m_handle) {
    if (m_pData) {
      // The block keeps its size: never announce more words than it holds.
      m_count = count < m_capacity ? count : m_capacity;
      return 1;
    }
    Cleanup();
    return 0;
  } else {
    InitializeInternal(count, name, index, global, reserved, clearIfNew);
  }
  if (m_handle && m_pData) {
    m_count = count;
    return 1;
  }
  Cleanup();
  return 0;
}

void CMeterIPC::Cleanup() {
  // The handle is dropped whether or not the free succeeds.
  if (m_handle && ALGSYS_SharedMemoryFree(m_handle)) m_handle = nullptr;
  m_handle = nullptr;
  m_pData = nullptr;
  m_count = 0;
  m_capacity = 0;
}
