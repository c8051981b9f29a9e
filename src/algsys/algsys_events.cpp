// Unnamed events with manual or automatic reset.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "algsys.h"

namespace {
// state holds only these two values; ResetEvent depends on kNotSignalled being the single set bit,
// so OR-ing it in yields 1 from either value.
constexpr uint32_t kSignalled = 0;
constexpr uint32_t kNotSignalled = 1;
}  // namespace

// Shared by setters and waiters: waiters sleep on cv under mutex until state reads kSignalled,
// while ResetEvent changes the atomic state without taking the mutex.
struct AlgSysEvent {
  std::mutex mutex;
  std::condition_variable cv;
  uint8_t named = 0;
  uint8_t manualReset = 0;
  std::atomic<uint32_t> state{kNotSignalled};
};

// Accepts non-null handles whose named flag is 0; CreateEvent refuses names, so every handle it
// returns passes.
static bool usable(ALGSYS_EVENT_HANDLE e) { return e != nullptr && e->named == 0; }

extern "C" int ALGSYS_Sync_CreateEvent(ALGSYS_EVENT_HANDLE* out, bool manualReset, bool startNotSignalled,
                                       const char* name) {
  if (name != nullptr || out == nullptr) return 0;
  auto* e = new (std::nothrow) AlgSysEvent;
  if (!e) return 0;
  e->manualReset = manualReset ? 1 : 0;
  e->state.store(startNotSignalled ? kNotSignalled : kSignalled);
  *out = e;
  return 1;
}

extern "C" int ALGSYS_Sync_SetEvent(ALGSYS_EVENT_HANDLE e) {
  if (!usable(e)) return 0;
  {
    std::lock_guard<std::mutex> l(e->mutex);
    // Stored under the mutex so that a waiter between testing isSet and sleeping cannot miss it;
    // notify_all after the release wakes every waiter.
    e->state.store(kSignalled);
  }
  e->cv.notify_all();
  return 1;
}

extern "C" int ALGSYS_Sync_ResetEvent(ALGSYS_EVENT_HANDLE e) {
  if (!usable(e)) return 0;
  e->state.fetch_or(kNotSignalled, std::memory_order_seq_cst);
  return 1;
}

extern "C" int ALGSYS_Sync_WaitSingle(ALGSYS_EVENT_HANDLE e, int timeoutMs, bool* signalled) {
  if (!usable(e)) return 0;
  std::unique_lock<std::mutex> l(e->mutex);
  auto isSet = [e] { return e->state.load() == kSignalled; };
  bool got;
  if (timeoutMs < 0) {
    e->cv.wait(l, isSet);
    got = true;
  } else {
    // The answer is the event's state, not whether some wake-up came: a
    // spurious wake-up must not read as a signal.
    got = e->cv.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), isSet);
  }
  if (signalled) *signalled = got;
  // Auto-reset, done after a timeout as well: when notify_all wakes several waiters, the first to
  // take the mutex sees the signal and clears it, and the others find it clear and go on waiting.
  if (e->manualReset == 0) e->state.store(kNotSignalled);
  return 1;
}

extern "C" int ALGSYS_Sync_WaitMultimple(...) { return 0; }

extern "C" int ALGSYS_Sync_Close(ALGSYS_EVENT_HANDLE e) {
  if (!usable(e)) return 0;
  delete e;
  return 1;
}
