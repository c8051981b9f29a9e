/*
 * Holds one named shared segment, its pointer and handle. The constructor or Init attaches it, and
 * Init also reports whether it existed. Clear and the destructor free it.
 */
#include "SharedMemoryFX.h"

CSharedMemoryFX::CSharedMemoryFX(const char* name, unsigned size, signed char) : m_size(size) {
  ALGSYS_SharedMemoryGet(name, size, 0, &m_pointer, nullptr, &m_handle);
}

CSharedMemoryFX::~CSharedMemoryFX() {
  if (m_handle) ALGSYS_SharedMemoryFree(m_handle);
  m_size = 0;
}

int CSharedMemoryFX::Init(const char* name, unsigned size, signed char* openedExisting, signed char, signed char) {
  m_size = size;
  bool existed = false;
  const int ok = ALGSYS_SharedMemoryGet(name, size, 0, &m_pointer, &existed, &m_handle);
  // openedExisting is written only when the attach succeeds.
  if (ok && openedExisting) *openedExisting = existed ? 1 : 0;
  return ok;
}

int CSharedMemoryFX::Clear() {
  const int ok = ALGSYS_SharedMemoryFree(m_handle);
  // The handle and pointer are kept if the free fails on a live handle.
  if (ok || m_handle == nullptr) {
    m_handle = nullptr;
    m_pointer = nullptr;
  }
  m_size = 0;
  return ok;
}
