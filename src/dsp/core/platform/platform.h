// What the DSP modules need of the platform they run on: trace lines, a sleep,
// a clock, and named memory shared with other processes. The host installs its
// own hooks where a program starts (or where a library of the host creates its
// first effect); a program that installs nothing gets the defaults: no trace
// lines, the standard library's sleep and clock, and no shared memory (a
// module that would attach a shared block runs without one).
//
// Thread contract: hooks may be installed from any thread; each is published
// atomically, so a call sees either the old or the new hook. Installed hooks
// must stay callable for the life of the process. DSP_DoTrace and DSP_GetTick
// may be called on audio threads: while the host's trace level filters a line
// out, DSP_DoTrace costs one hook load and the hook's level check. CSharedBlock
// belongs to one thread at a time, like the module that holds it.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kelto::dsp {

struct PlatformHooks {
  // Writes one line when level passes the host's threshold; 1 when written.
  int (*trace)(const char* sourceFile, int line, int level, const char* tag, const char* format,
               va_list args) = nullptr;
  // Sleeps the calling thread (never called with 0).
  void (*sleep)(unsigned milliseconds) = nullptr;
  // Attaches the named block of `size` bytes, creating it zero-filled when
  // missing. Returns the handle that detaches it (null: not attached) and sets
  // *address and *openedExisting.
  void* (*attachShared)(const char* name, unsigned size, void** address, bool* openedExisting) = nullptr;
  // Releases a handle attachShared returned; false when it could not.
  bool (*detachShared)(void* handle) = nullptr;
};

// Installs every hook of `hooks`; a null member restores that default.
void InstallPlatform(const PlatformHooks& hooks);

}  // namespace kelto::dsp

// Trace line "<file> <line> <level> <tag> <message>"; 0 when no line went out.
int DSP_DoTrace(const char* sourceFile, int line, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// 0 returns 0 at once; otherwise sleeps and returns 1.
int DSP_Sleep(unsigned milliseconds);
// Microseconds of the monotonic clock; returns 1.
int DSP_GetTick(uint64_t* microseconds);

// One attached named shared block. Without a shared-memory hook Init fails
// and GetPointer() stays null. Adds no locking: users agree on their own
// protocol, usually one writer per word.
class CSharedBlock {
 public:
  CSharedBlock() = default;
  ~CSharedBlock() { Clear(); }
  CSharedBlock(const CSharedBlock&) = delete;
  CSharedBlock& operator=(const CSharedBlock&) = delete;

  // Attaches the named block of `size` bytes, creating it (zero-filled) when
  // missing; *openedExisting (may be null) tells whether it existed. Does not
  // detach a block attached before. The last two arguments have no effect.
  int Init(const char* name, unsigned size, signed char* openedExisting, signed char = 0, signed char = 0);
  // Detaches; the destructor then has nothing left to release.
  int Clear();

  void* GetPointer() const { return m_pointer; }
  unsigned GetSize() const { return m_size; }

 private:
  unsigned m_size = 0;
  void* m_pointer = nullptr;
  void* m_handle = nullptr;
};
