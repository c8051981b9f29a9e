// Owner of one attached named shared-memory block. The block is read and
// written through m_pointer; the class adds no locking (users agree on their
// own protocol, usually one writer per word).
#pragma once

#include "algsys.h"

class CSharedMemoryFX {
 public:
  CSharedMemoryFX() = default;
  // Attaches at once; whether the block existed is not reported.
  CSharedMemoryFX(const char* name, unsigned size, signed char);
  ~CSharedMemoryFX();
  CSharedMemoryFX(const CSharedMemoryFX&) = delete;
  CSharedMemoryFX& operator=(const CSharedMemoryFX&) = delete;

  // Attaches the named block of `size` bytes, creating it (zero-filled) when
  // missing; *openedExisting (may be null) tells whether it existed. Does not
  // detach a block attached before. The last two arguments have no effect.
  int Init(const char* name, unsigned size, signed char* openedExisting, signed char = 0, signed char = 0);
  // Detaches; the destructor then has nothing left to release.
  int Clear();

  void* GetPointer() const { return m_pointer; }
  unsigned GetSize() const { return m_size; }

  unsigned m_size = 0;
  void* m_pointer = nullptr;
  ALGSYS_SHAREDMEM_HANDLE m_handle = nullptr;
};
