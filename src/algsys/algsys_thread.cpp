// Threads that run a function with one pointer argument.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "algsys.h"

namespace {

// Shared by the handle and the running thread, so closing the handle while the
// thread runs leaves the thread nothing dangling to signal.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  // finished is written by the thread after the function returns and read under mutex by
  // ALGSYS_WaitThreadFinish; the Completion lives until both the record and the thread have
  // dropped their shared_ptr.
  bool finished = false;
};

// Example: priority 0 maps to 0.2, which applyPriority turns into niceness 5; priority 7 or -1
// falls to 0.5 and leaves the thread's priority as it was.
double MapPriority(int priority) {
  switch (priority) {
    case 0: return 0.2;
    case 1: return 0.5;
    case 2: return 0.7;
    case 3: return 1.0;
    default: return 0.5;
  }
}

// Below normal priority lowers the thread's niceness; raising it above normal
// needs privileges an ordinary user process does not have, so those stay normal.
void applyPriority(double priority) {
  if (priority < 0.5) {
    // On Linux, setpriority with PRIO_PROCESS and a thread id from gettid changes this thread
    // alone, not the whole process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, tid, 5);
  }
}

}  // namespace

struct AlgSysThread {
  void (*function)(void*) = nullptr;
  std::shared_ptr<Completion> completion;
  bool hasThread = false;
  void* argument = nullptr;
  double priority = 0.5;
};

// Takes copies of the function, argument and shared_ptr rather than the record, so it keeps
// running after ALGSYS_CloseThreadHandle deletes the record.
static void CThreadFunction(void (*function)(void*), void* argument, double priority,
                            std::shared_ptr<Completion> completion) {
  {
    std::lock_guard<std::mutex> l(completion->mutex);
    completion->started = true;
  }
  applyPriority(priority);
  if (function) function(argument);
  {
    std::lock_guard<std::mutex> l(completion->mutex);
    completion->finished = true;
  }
  // Notified after the lock is released; a waiter tests finished under the mutex before sleeping,
  // so a notify that comes before it waits is not lost.
  completion->cv.notify_all();
}

extern "C" int ALGSYS_CreateThread(void (*function)(void*), void* argument, int priority,
                                   ALGSYS_THREAD_HANDLE* out) {
  if (out == nullptr) return 0;
  auto* record = new (std::nothrow) AlgSysThread;
  if (!record) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "failed to allocate resources");
    return 0;
  }
  record->function = function;
  record->argument = argument;
  record->priority = MapPriority(priority);
  try {
    record->completion = std::make_shared<Completion>();
    // Detached at once, so the Completion is the only way to learn the thread ended; if
    // make_shared or the thread constructor throws, the catch cleans up and returns 0.
    std::thread t(CThreadFunction, function, argument, record->priority, record->completion);
    t.detach();
    record->hasThread = true;
  } catch (...) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed TO create thread!!");
    delete record;
    return 0;
  }
  *out = record;
  return 1;
}

extern "C" int ALGSYS_WaitThreadFinish(ALGSYS_THREAD_HANDLE handle, int timeoutMs, bool* finished) {
  if (handle == nullptr) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 2, nullptr, "Handle is NULL ABBORTING!");
    return 0;
  }
  if (!handle->hasThread || !handle->completion) return 0;
  Completion& c = *handle->completion;
  std::unique_lock<std::mutex> l(c.mutex);
  bool done = c.finished;
  if (!done) {
    if (timeoutMs == -1) {
      c.cv.wait(l, [&] { return c.finished; });
      done = true;
    } else {
      // Negative timeouts other than -1 become 0, a poll: for example, -5 returns at once with
      // *finished giving the current state.
      const auto ms = std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
      done = c.cv.wait_for(l, ms, [&] { return c.finished; });
      ALGSYS_DoTrace(__FILE__, __LINE__, 8, nullptr, done ? "Thread Done" : "Thead Still In Progress");
    }
  }
  // The result is 1 after a timeout too; only *finished tells whether the thread ended.
  if (finished) *finished = done;
  return 1;
}

extern "C" int ALGSYS_CloseThreadHandle(ALGSYS_THREAD_HANDLE handle) {
  if (handle == nullptr) return 0;
  // Deletes only the record; the detached thread and its Completion live on until the function
  // returns.
  delete handle;
  return 1;
}
