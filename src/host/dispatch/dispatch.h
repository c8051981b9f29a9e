// The main queue and run loop of a process, background queues and timers.
//
// The main queue is a FIFO of blocks that only the main run loop executes, on
// the main thread (the process's initial thread). A process whose main run
// loop is not running executes nothing from its main queue: work posted there,
// and everything delivered "on the main queue" (notifications, timers on the
// main queue), waits until runMain()/runMainFor()/runMainUntil() or a foreign
// event loop that calls performMainWork() runs it.
//
// Background queues: globalQueue(priority) is concurrent (a shared pool of
// worker threads, higher priorities taken first); makeSerialQueue() gives a
// queue that runs one block at a time in FIFO order on the pool.
//
// A block that throws is logged and dropped; the queue goes on.
//
// Thread contract: async/at/after/sync, Timer and stopMain() may be called
// from any thread. runMain*/performMainWork() only on the main thread (they
// refuse elsewhere). Queues and the main loop are per process: a forked child
// starts with an empty main queue and fresh worker threads, and blocks queued
// in the parent before the fork are not run in the child.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelto::host::dispatch {

using Block = std::function<void()>;
using Clock = std::chrono::steady_clock;

enum class Priority { high, normal, low, background };

class Queue {
 public:
  virtual ~Queue() = default;
  // Queues block for execution and returns at once.
  virtual void async(Block block) = 0;
  // Queues block when `due` has come (not before).
  virtual void at(Clock::time_point due, Block block) = 0;
  void after(std::chrono::nanoseconds delay, Block block) { at(Clock::now() + delay, std::move(block)); }
  // Runs block on the queue and waits for it. Called from code already running
  // on this queue, the block runs inline instead of deadlocking. Waits for ever
  // on the main queue when the main loop does not run.
  virtual void sync(Block block) = 0;
  virtual const std::string& label() const = 0;
  // True while the calling code runs as a block of this queue.
  virtual bool isCurrent() const = 0;
};

Queue& mainQueue();
Queue& globalQueue(Priority priority = Priority::normal);
std::shared_ptr<Queue> makeSerialQueue(std::string label);

// True on the process's initial thread.
bool isMainThread();

enum class RunResult { stopped, timedOut, done, notMainThread };

// Runs the main loop until stopMain(). Returns at once off the main thread.
RunResult runMain();
// Runs the main loop for at most `duration`, or until stopMain().
RunResult runMainFor(std::chrono::nanoseconds duration);
// Runs the main loop until done() answers true (checked after every block and
// at least every 5 ms), stopMain() or the timeout.
RunResult runMainUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout);
// Makes the innermost running main loop return after its current block. Does
// nothing when no main loop runs.
void stopMain();

// For a foreign event loop on the main thread (a GUI toolkit's): wakeFd() gets
// readable when work is posted; performMainWork() runs the blocks due now and
// answers how long until the next timed block (nullopt: none pending).
int mainWakeFd();
std::optional<std::chrono::nanoseconds> performMainWork();

// A one-shot or repeating timer whose handler runs on a queue. The queue holds
// the timer until it is invalidated (or, one-shot, has fired), so the caller may
// drop its pointer. A repeating timer keeps its phase: fires that were missed
// while the queue was busy are skipped, not bunched.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Handler = std::function<void(Timer&)>;

  // First fire `interval` from now. The queue must outlive the timer (the main
  // and global queues always do; a serial queue is kept alive while the timer
  // is armed).
  static std::shared_ptr<Timer> schedule(Queue& queue, std::chrono::nanoseconds interval, bool repeats,
                                         Handler handler);

  // No fire starts after this returns; a fire in progress completes.
  void invalidate();
  bool isValid() const;

  Timer(Queue& queue, std::chrono::nanoseconds interval, bool repeats, Handler handler);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  void arm(Clock::time_point due);

  Queue& queue_;
  std::chrono::nanoseconds interval_;
  bool repeats_;
  Handler handler_;
  std::atomic<bool> valid_{true};
};

}  // namespace kelto::host::dispatch
