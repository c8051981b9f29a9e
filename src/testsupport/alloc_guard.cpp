// Replaces the global allocation functions of a test executable (this object is
// linked whenever a test uses AllocationGuard) to count, per thread, every
// operator new and every call of the C allocation functions (malloc, calloc,
// realloc, aligned_alloc, posix_memalign, memalign): modules take their
// coefficient blocks from aligned_alloc, which operator new alone never sees.
//
// The C functions are replaced in front of glibc's and forward to its __libc_
// entry points, so memory from either side is released by the one free().
// Under a sanitizer, whose run time owns malloc, only operator new is counted.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "testsupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELTO_COUNT_C_ALLOCATIONS 0
#elif defined(__GLIBC__)
#define KELTO_COUNT_C_ALLOCATIONS 1
#else
#define KELTO_COUNT_C_ALLOCATIONS 0
#endif

#if KELTO_COUNT_C_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
}
#endif

namespace {
thread_local std::size_t t_allocations = 0;

void* rawMalloc(std::size_t size) {
#if KELTO_COUNT_C_ALLOCATIONS
  return __libc_malloc(size);
#else
  return std::malloc(size);
#endif
}

void* allocate(std::size_t size) {
  ++t_allocations;
  if (size == 0) size = 1;
  void* p = rawMalloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t size, std::align_val_t al) {
  ++t_allocations;
  if (size == 0) size = 1;
  std::size_t align = static_cast<std::size_t>(al);
  if (align < sizeof(void*)) align = sizeof(void*);
#if KELTO_COUNT_C_ALLOCATIONS
  void* p = __libc_memalign(align, size);
  if (!p) throw std::bad_alloc();
#else
  void* p = nullptr;
  if (posix_memalign(&p, align, size) != 0) throw std::bad_alloc();
#endif
  return p;
}
}  // namespace

#if KELTO_COUNT_C_ALLOCATIONS
extern "C" {
void* malloc(std::size_t size) {
  ++t_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++t_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  ++t_allocations;
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  ++t_allocations;
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  ++t_allocations;
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  ++t_allocations;
  // The alignment must be a power of two multiple of sizeof(void*).
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"
#endif

namespace kelto::test {
std::size_t threadAllocationCount() { return t_allocations; }
AllocationGuard::AllocationGuard() : start_(t_allocations) {}
std::size_t AllocationGuard::count() const { return t_allocations - start_; }
}  // namespace kelto::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t al) { return allocateAligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocateAligned(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try { return allocateAligned(size, al); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try { return allocateAligned(size, al); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
