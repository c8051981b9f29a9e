/*
 * Sends trace, sleep, clock and shared-memory requests to hooks the host installs, each held in an
 * atomic function pointer. When a hook is null, tracing and shared memory do nothing, and sleep
 * uses the standard library. InstallPlatform publishes the hooks with release stores, and every
 * call loads them with acquire. CSharedBlock attaches through the attach hook and detaches through
 * the detach hook loaded when Clear runs.
 */
#include "platform.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using TraceHook = decltype(kelto::dsp::PlatformHooks::trace);
using SleepHook = decltype(kelto::dsp::PlatformHooks::sleep);
using AttachHook = decltype(kelto::dsp::PlatformHooks::attachShared);
using DetachHook = decltype(kelto::dsp::PlatformHooks::detachShared);

// Constant-initialised: a host may install from a static initialiser of its own.
std::atomic<TraceHook> g_trace{nullptr};
std::atomic<SleepHook> g_sleep{nullptr};
std::atomic<AttachHook> g_attach{nullptr};
std::atomic<DetachHook> g_detach{nullptr};

}  // namespace

namespace kelto::dsp {

void InstallPlatform(const PlatformHooks& hooks) {
  g_trace.store(hooks.trace, std::memory_order_release);
  g_sleep.store(hooks.sleep, std::memory_order_release);
  // A block is detached by the hook set that attached it; install both before
  // a module attaches.
  g_detach.store(hooks.detachShared, std::memory_order_release);
  // Because this store is last, a thread whose acquire load sees the new attach hook also sees the
  // detach hook stored above.
  g_attach.store(hooks.attachShared, std::memory_order_release);
}

}  // namespace kelto::dsp

int DSP_DoTrace(const char* sourceFile, int line, int level, const char* tag, const char* format, ...) {
  // Both early exits return before va_start.
  if (format == nullptr) return 0;
  const TraceHook hook = g_trace.load(std::memory_order_acquire);
  if (hook == nullptr) return 0;
  va_list args;
  va_start(args, format);
  // va_end runs as soon as the hook returns, so the hook must not keep args.
  const int written = hook(sourceFile, line, level, tag, format, args);
  va_end(args);
  return written;
}

int DSP_Sleep(unsigned milliseconds) {
  // Returning here means the sleep hook is never called with 0.
  if (milliseconds == 0) return 0;
  if (const SleepHook hook = g_sleep.load(std::memory_order_acquire)) {
    hook(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  return 1;
}

int DSP_GetTick(uint64_t* microseconds) {
  if (microseconds == nullptr) return 0;
  // The steady clock's epoch is unspecified, so only differences between ticks have meaning.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  *microseconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  return 1;
}

int CSharedBlock::Init(const char* name, unsigned size, signed char* openedExisting, signed char, signed char) {
  // m_size is set before any check, so GetSize reports the requested size even when attaching
  // fails.
  m_size = size;
  const AttachHook attach = g_attach.load(std::memory_order_acquire);
  if (attach == nullptr || name == nullptr) return 0;
  void* address = nullptr;
  bool existed = false;
  void* handle = attach(name, size, &address, &existed);
  if (handle == nullptr) return 0;
  m_handle = handle;
  m_pointer = address;
  if (openedExisting) *openedExisting = existed ? 1 : 0;
  return 1;
}

int CSharedBlock::Clear() {
  int ok = 1;
  if (m_handle != nullptr) {
    const DetachHook detach = g_detach.load(std::memory_order_acquire);
    // If the hook is missing or fails, the handle and pointer are kept so that a later Clear or
    // the destructor can try again. m_size is reset either way.
    ok = (detach != nullptr && detach(m_handle)) ? 1 : 0;
  }
  if (ok) {
    m_handle = nullptr;
    m_pointer = nullptr;
  }
  m_size = 0;
  return ok;
}
