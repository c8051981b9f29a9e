/*
 * Implements the queues declared in the header: a main queue drained by a run loop on the initial
 * thread, and stateless global queues and serial queues that both feed one per-process pool of
 * detached worker threads. Timers re-arm themselves through Queue::at. Main-queue work waits in a
 * mutex-guarded FIFO plus a deadline heap, and an eventfd wakes the built-in loop or a foreign
 * loop when work arrives. The pool keeps one ready deque per priority and its own deadline heap,
 * served by a single timer thread that only hands due blocks to their queue's async.
 * CurrentQueueScope sets a thread-local pointer around each block, and isCurrent() compares
 * against it.
 */
#include "dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kelto::host::dispatch {
namespace {

// The queue whose block the calling thread is running now, or null. Each thread has its own copy,
// so isCurrent() answers per thread.
thread_local const Queue* tlsCurrentQueue = nullptr;

// Makes q the thread's current queue and restores the previous one on exit, so an inline nested
// run leaves the outer queue current afterwards.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const Queue* q) : previous_(tlsCurrentQueue) { tlsCurrentQueue = q; }
  ~CurrentQueueScope() { tlsCurrentQueue = previous_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const Queue* previous_;
};

// Logs any exception, with the queue's label, to stderr instead of letting it escape. This is how
// a throwing block is dropped while its queue and worker thread carry on.
void runGuarded(const Queue& queue, Block& block) {
  try {
    block();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: a block on queue \"%s\" threw: %s\n", queue.label().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch: a block on queue \"%s\" threw\n", queue.label().c_str());
  }
}

// A block waiting for its deadline. seq is a per-heap counter that breaks ties between equal
// deadlines.
struct TimedBlock {
  Clock::time_point due;
  std::uint64_t seq;
  Block block;
};
// Min-heap on (due, seq): equal deadlines keep their posting order.
struct LaterFirst {
  // Answers true when a must leave the heap after b, which is the reverse order std heap functions
  // need for a min-heap. For due times 10 and 20, the 10 stays at the front.
  bool operator()(const TimedBlock& a, const TimedBlock& b) const {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

// Per-process singletons. After fork() the child must not touch the parent's
// copies (their mutexes may have been held by threads that do not exist in the
// child), so each is tagged with its pid and replaced, never locked, when the
// pid differs. The old copy is leaked on purpose.
template <typename T>
T& perProcess(std::atomic<T*>& slot) {
  // In a forked child getpid() differs from the pid stored in the parent's instance, which
  // triggers a fresh instance.
  const pid_t pid = ::getpid();
  T* current = slot.load(std::memory_order_acquire);
  if (current && current->pid == pid) return *current;
  auto* fresh = new T(pid);
  // When two threads race to replace the slot, only one swap succeeds. The loser's
  // compare_exchange reloads current with the winner's pointer, so the loser deletes its own copy
  // and both return the same instance.
  if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *current;
}

// ---- main queue ---------------------------------------------------------

class MainQueue final : public Queue {
 public:
  // The eventfd counts writes, so any number of wakes between two reads collapse into one readable
  // state. If eventfd fails, wakeFd_ is negative and the loop falls back to sleeping.
  explicit MainQueue(pid_t p) : pid(p), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  // Appends under the lock and wakes outside it, so a loop blocked in poll(), or a foreign loop
  // watching wakeFd(), notices the new block.
  void async(Block block) override {
    {
      std::lock_guard lock(mutex_);
      fifo_.push_back(std::move(block));
    }
    wake();
  }

  // The wake makes a waiting loop recompute its poll timeout, because the new deadline may be
  // earlier than the one it sleeps for.
  void at(Clock::time_point due, Block block) override {
    {
      std::lock_guard lock(mutex_);
      timers_.push_back(TimedBlock{due, seq_++, std::move(block)});
      std::push_heap(timers_.begin(), timers_.end(), LaterFirst{});
    }
    wake();
  }

  // On the main thread the block runs inline, whether or not a loop runs. Queuing it would wait on
  // the very thread that has to run it.
  void sync(Block block) override {
    if (isMainThread()) {
      CurrentQueueScope scope(this);
      runGuarded(*this, block);
      return;
    }
    // The wait state lives in this frame and the posted block refers to it. This holds because the
    // call returns only after done is set under m.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
      runGuarded(*this, block);
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    // Returns once the main loop has run the posted block. With no loop running, this waits
    // forever.
    cv.wait(lock, [&] { return done; });
  }

  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return tlsCurrentQueue == this; }

  // Lets a foreign event loop poll the same descriptor the built-in loop waits on. The value is
  // negative when eventfd creation failed.
  int wakeFd() const { return wakeFd_; }

  // Runs the main loop on the calling (main) thread.
  RunResult run(const std::function<bool()>* done, std::optional<Clock::time_point> deadline) {
    // Counts nested run() calls. requestStop() ignores stops while the count is zero, so a stop
    // with no loop running is not left pending for a later loop.
    ++depth_;
    RunResult result = RunResult::stopped;
    for (;;) {
      if (done && (*done)()) {
        result = RunResult::done;
        break;
      }
      // The flag is consumed, so one stopMain() ends only the innermost loop that sees it. An
      // outer loop carries on after the inner one returns.
      if (consumeStop()) {
        result = RunResult::stopped;
        break;
      }
      // Takes everything runnable at once. Due timers move into the FIFO behind blocks already
      // queued, then the whole FIFO is swapped out, so blocks posted while the batch runs wait for
      // the next pass.
      std::deque<Block> batch = takeDue();
      if (!batch.empty()) {
        bool leave = false;
        while (!batch.empty()) {
          Block block = std::move(batch.front());
          batch.pop_front();
          {
            CurrentQueueScope scope(this);
            runGuarded(*this, block);
          }
          // Checked after each block, so done() or a stop ends the loop after the current block
          // rather than after the whole batch.
          if ((done && (*done)()) || stopPending()) {
            leave = true;
            break;
          }
        }
        // Blocks not yet run go back to the front of the FIFO in their order, ahead of anything
        // posted meanwhile. Leaving early therefore neither drops nor reorders work.
        if (leave) putBack(batch);
        // Loops again without waiting, because the batch may have posted blocks or let more timers
        // fall due.
        continue;
      }
      const Clock::time_point now = Clock::now();
      // Checked only when nothing was runnable, so each pass's batch still runs before the
      // deadline ends the loop.
      if (deadline && now >= *deadline) {
        result = RunResult::timedOut;
        break;
      }
      // The wake time is now if the FIFO has work, else the earliest timer, else none. An earlier
      // deadline replaces it: with a timer in 30 ms and a deadline in 10 ms, the loop sleeps 10
      // ms.
      std::optional<Clock::time_point> until = nextTimerDue();
      if (deadline && (!until || *deadline < *until)) until = deadline;
      // done() may turn true from another thread without posting anything.
      if (done && (!until || *until > now + std::chrono::milliseconds(5))) until = now + std::chrono::milliseconds(5);
      int timeoutMs = -1;
      if (until) {
        // Rounded up so poll never returns just before the due time and spins: 2.3 ms left gives 3
        // ms. The clamp keeps the value in int range and caps one wait at a minute, after which
        // the loop simply checks again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
      }
      // A timeout of -1 (no deadline, no timer and no done()) blocks until a wake.
      waitForWake(timeoutMs);
    }
    --depth_;
    return result;
  }

  // One non-blocking pass for a foreign loop. It runs the batch that was due on entry, clears the
  // eventfd and reports how soon to call again.
  std::optional<std::chrono::nanoseconds> performWork() {
    std::deque<Block> batch = takeDue();
    while (!batch.empty()) {
      Block block = std::move(batch.front());
      batch.pop_front();
      CurrentQueueScope scope(this);
      runGuarded(*this, block);
    }
    // Cleared after the batch. A block posted during the batch is not missed, because the FIFO
    // check below then answers zero and the foreign loop calls again at once.
    drainWakeFd();
    std::optional<Clock::time_point> due = nextTimerDue();
    {
      std::lock_guard lock(mutex_);
      if (!fifo_.empty()) return std::chrono::nanoseconds(0);
    }
    if (!due) return std::nullopt;
    // A timer that is already overdue gives zero rather than a negative wait.
    return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(*due - Clock::now()));
  }

  // Sets the flag under the queue lock, then wakes the loop so a blocked poll() returns at once.
  // The running loop leaves after its current block.
  void requestStop() {
    {
      std::lock_guard lock(mutex_);
      if (depth_.load() == 0) return;
      stop_ = true;
    }
    wake();
  }

  const pid_t pid;

 private:
  void wake() {
    const std::uint64_t one = 1;
    // Write and read results are ignored. With a nonblocking eventfd, a failure only means the
    // counter is already saturated or already zero.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

  void drainWakeFd() {
    std::uint64_t value = 0;
    if (wakeFd_ >= 0) (void)!::read(wakeFd_, &value, sizeof value);
  }

  void waitForWake(int timeoutMs) {
    if (wakeFd_ < 0) {  // no eventfd: poll the queue coarsely rather than fail
      // Sleeps at most 5 ms even without a timeout, so a posted block is picked up within about 5
      // ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 0 ? 5 : std::min(timeoutMs, 5)));
      return;
    }
    pollfd pfd{wakeFd_, POLLIN, 0};
    (void)::poll(&pfd, 1, timeoutMs);
    // Resets the counter, so the next poll blocks until a new wake.
    drainWakeFd();
  }

  std::deque<Block> takeDue() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Timers enter the FIFO in (due, seq) order behind blocks posted with async. That is why
    // queued work runs before timers that fall due in the same pass.
    while (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), LaterFirst{});
      fifo_.push_back(std::move(timers_.back().block));
      timers_.pop_back();
    }
    std::deque<Block> batch;
    batch.swap(fifo_);
    return batch;
  }

  // Walks backwards while pushing to the front, so the batch keeps its order: rest {x, y} with
  // FIFO {z} becomes {x, y, z}.
  void putBack(std::deque<Block>& rest) {
    if (rest.empty()) return;
    std::lock_guard lock(mutex_);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) fifo_.push_front(std::move(*it));
  }

  std::optional<Clock::time_point> nextTimerDue() {
    std::lock_guard lock(mutex_);
    // Pending FIFO work counts as due now, so the caller computes a zero wait.
    if (!fifo_.empty()) return Clock::now();
    if (timers_.empty()) return std::nullopt;
    return timers_.front().due;
  }

  bool stopPending() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  bool consumeStop() {
    std::lock_guard lock(mutex_);
    const bool s = stop_;
    stop_ = false;
    return s;
  }

  const std::string label_ = "main";
  const int wakeFd_;
  std::mutex mutex_;
  std::deque<Block> fifo_;
  std::vector<TimedBlock> timers_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  // Changed only by run(), which the entry points call on the main thread alone.
  std::atomic<int> depth_{0};
};

// Created lazily in each process through perProcess().
std::atomic<MainQueue*> g_main{nullptr};
MainQueue& mainState() { return perProcess(g_main); }

// ---- background pool ----------------------------------------------------

class Engine {
 public:
  // At least four workers, even where hardware_concurrency() reports fewer or 0.
  explicit Engine(pid_t p)
      : pid(p), maxWorkers_(std::max(4u, std::thread::hardware_concurrency())) {}

  // A new detached worker starts only when queued jobs outnumber idle workers and the cap is not
  // reached. The pool grows on demand and never shrinks.
  void submit(Priority priority, Block job) {
    std::lock_guard lock(mutex_);
    ready_[static_cast<std::size_t>(priority)].push_back(std::move(job));
    ++pending_;
    if (idle_ < pending_ && workers_ < maxWorkers_) {
      ++workers_;
      // The thread captures this. The Engine is never deleted once installed, so the pointer stays
      // valid.
      std::thread([this] { workerLoop(); }).detach();
    }
    cv_.notify_one();
  }

  // The first schedule starts the single timer thread. The notify lets that thread re-check in
  // case the new deadline is the earliest.
  void schedule(Clock::time_point due, Block job) {
    std::lock_guard lock(mutex_);
    timers_.push_back(TimedBlock{due, seq_++, std::move(job)});
    std::push_heap(timers_.begin(), timers_.end(), LaterFirst{});
    if (!timerThreadStarted_) {
      timerThreadStarted_ = true;
      std::thread([this] { timerLoop(); }).detach();
    }
    timerCv_.notify_one();
  }

  const pid_t pid;

 private:
  void workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // pending_ counts jobs across all four deques, so a woken worker always finds one.
      cv_.wait(lock, [this] { return pending_ > 0; });
      --idle_;
      Block job;
      // Scans from index 0 (high) upward, so a lower priority runs only when every higher deque is
      // empty.
      for (auto& q : ready_) {
        if (!q.empty()) {
          job = std::move(q.front());
          q.pop_front();
          break;
        }
      }
      --pending_;
      // The job runs unlocked so other workers and submitters proceed. It is destroyed before
      // relocking, so captured state, such as a serial queue's shared_ptr, is released outside the
      // pool lock.
      lock.unlock();
      job();  // jobs guard themselves
      job = nullptr;
      lock.lock();
    }
  }

  void timerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        // An untimed wait is enough here, because schedule() notifies whenever it adds a timer.
        timerCv_.wait(lock);
        continue;
      }
      const Clock::time_point due = timers_.front().due;
      if (Clock::now() < due) {
        // Wakes at the front deadline, or earlier on a notify such as an earlier timer being
        // added, and then re-reads the front.
        timerCv_.wait_until(lock, due);
        continue;
      }
      std::pop_heap(timers_.begin(), timers_.end(), LaterFirst{});
      Block job = std::move(timers_.back().block);
      timers_.pop_back();
      lock.unlock();
      job();  // only hands the block to its queue
      lock.lock();
    }
  }

  const unsigned maxWorkers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable timerCv_;
  // One deque per Priority value, indexed by its enumerator, with high first.
  std::array<std::deque<Block>, 4> ready_;
  std::size_t pending_ = 0;
  // Workers parked in cv_.wait. submit() compares this with pending_ to decide whether to start
  // another thread.
  std::size_t idle_ = 0;
  unsigned workers_ = 0;
  std::vector<TimedBlock> timers_;
  std::uint64_t seq_ = 0;
  bool timerThreadStarted_ = false;
};

std::atomic<Engine*> g_engine{nullptr};
Engine& engine() { return perProcess(g_engine); }

// The caller waits on locals of this frame. They outlive the posted block's use of them, because
// done is set last, under m.
void waitForBlock(Queue& queue, Block& block) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  queue.async([&] {
    runGuarded(queue, block);
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

// Holds only a priority and a label; all execution goes through the shared Engine.
class GlobalQueue final : public Queue {
 public:
  GlobalQueue(Priority priority, std::string label) : priority_(priority), label_(std::move(label)) {}

  void async(Block block) override {
    // The wrapper makes this queue current while the block runs, so isCurrent() and an inline sync
    // inside the block work.
    engine().submit(priority_, [this, b = std::move(block)]() mutable {
      CurrentQueueScope scope(this);
      runGuarded(*this, b);
    });
  }
  void at(Clock::time_point due, Block block) override {
    // The timer thread only reposts the block through async, so it never runs user code itself.
    engine().schedule(due, [this, b = std::move(block)]() mutable { async(std::move(b)); });
  }
  void sync(Block block) override {
    // Runs inline when already on this queue. Otherwise a worker runs the block while the caller
    // waits.
    if (isCurrent()) {
      runGuarded(*this, block);
      return;
    }
    waitForBlock(*this, block);
  }
  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return tlsCurrentQueue == this; }

 private:
  const Priority priority_;
  const std::string label_;
};

// Each scheduled drain and each pending at() holds a shared_ptr, so the queue stays alive while it
// has work, even after the caller drops its pointer.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)) {}
  // The last owner can be a block on another queue, right after a worker
  // finished this queue's drain and dropped its reference. Taking the lock
  // orders the drain's last use of the fifo before the fifo goes away, in a
  // way ThreadSanitizer sees too.
  ~SerialQueue() override { std::lock_guard lock(mutex_); }

  // scheduled_ stays true while a drain job is queued or running. Only the post that flips it from
  // false submits a drain, so at most one worker runs this queue's blocks at a time.
  void async(Block block) override {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      fifo_.push_back(std::move(block));
      if (!scheduled_) scheduled_ = start = true;
    }
    // shared_from_this needs the object to be owned by a shared_ptr, which makeSerialQueue
    // ensures.
    if (start) engine().submit(Priority::normal, [self = shared_from_this()] { self->drain(); });
  }
  void at(Clock::time_point due, Block block) override {
    engine().schedule(due, [self = shared_from_this(), b = std::move(block)]() mutable { self->async(std::move(b)); });
  }
  void sync(Block block) override {
    if (isCurrent()) {
      runGuarded(*this, block);
      return;
    }
    waitForBlock(*this, block);
  }
  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return tlsCurrentQueue == this; }

 private:
  // Runs a bounded batch, then yields the worker so one busy serial queue
  // cannot hold a pool thread for ever.
  void drain() {
    // Runs 64 blocks per turn. After that the drain resubmits itself behind other normal-priority
    // work while scheduled_ stays true.
    for (int n = 0; n < 64; ++n) {
      Block block;
      {
        std::lock_guard lock(mutex_);
        if (fifo_.empty()) {
          // Cleared under the same lock async uses, so a block posted right after this check sees
          // false and starts a new drain.
          scheduled_ = false;
          return;
        }
        block = std::move(fifo_.front());
        fifo_.pop_front();
      }
      // The block runs without the queue lock, so it may post to this queue. Such posts only
      // append and never start a second drain.
      CurrentQueueScope scope(this);
      runGuarded(*this, block);
    }
    engine().submit(Priority::normal, [self = shared_from_this()] { self->drain(); });
  }

  const std::string label_;
  std::mutex mutex_;
  std::deque<Block> fifo_;
  bool scheduled_ = false;
};

}  // namespace

Queue& mainQueue() { return mainState(); }

Queue& globalQueue(Priority priority) {
  // Stateless apart from their labels; the pool behind them is per process.
  // Never destroyed: blocks and timers still pending at exit refer to them.
  static auto* high = new GlobalQueue(Priority::high, "global.high");
  static auto* normal = new GlobalQueue(Priority::normal, "global.default");
  static auto* low = new GlobalQueue(Priority::low, "global.low");
  static auto* background = new GlobalQueue(Priority::background, "global.background");
  // Priority::normal breaks out to the default queue, and so does any value outside the four
  // enumerators.
  switch (priority) {
    case Priority::high: return *high;
    case Priority::low: return *low;
    case Priority::background: return *background;
    case Priority::normal: break;
  }
  return *normal;
}

std::shared_ptr<Queue> makeSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

// On Linux the initial thread's thread id equals the process id, and every other thread gets a
// different id.
bool isMainThread() { return ::gettid() == ::getpid(); }

// With neither done() nor a deadline, the loop can only return as stopped.
RunResult runMain() {
  if (!isMainThread()) return RunResult::notMainThread;
  return mainState().run(nullptr, std::nullopt);
}

RunResult runMainFor(std::chrono::nanoseconds duration) {
  if (!isMainThread()) return RunResult::notMainThread;
  return mainState().run(nullptr, Clock::now() + duration);
}

// done is used only during this call, so the caller may pass a temporary.
RunResult runMainUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
  if (!isMainThread()) return RunResult::notMainThread;
  return mainState().run(&done, Clock::now() + timeout);
}

void stopMain() { mainState().requestStop(); }

int mainWakeFd() { return mainState().wakeFd(); }

// Off the main thread this runs nothing and reports no pending work.
std::optional<std::chrono::nanoseconds> performMainWork() {
  if (!isMainThread()) return std::nullopt;
  return mainState().performWork();
}

// ---- timers -------------------------------------------------------------

Timer::Timer(Queue& queue, std::chrono::nanoseconds interval, bool repeats, Handler handler)
    : queue_(queue),
      // A repeating timer at (near) zero interval would starve its queue.
      interval_(std::max(interval, repeats ? std::chrono::nanoseconds(100'000) : std::chrono::nanoseconds(0))),
      repeats_(repeats),
      handler_(std::move(handler)) {}

std::shared_ptr<Timer> Timer::schedule(Queue& queue, std::chrono::nanoseconds interval, bool repeats,
                                       Handler handler) {
  auto timer = std::make_shared<Timer>(queue, interval, repeats, std::move(handler));
  // arm() needs shared_from_this, which works only once make_shared has created the owner, so
  // arming cannot happen in the constructor. The first due time uses the clamped interval.
  timer->arm(Clock::now() + timer->interval_);
  return timer;
}

void Timer::invalidate() { valid_.store(false, std::memory_order_release); }

bool Timer::isValid() const { return valid_.load(std::memory_order_acquire); }

void Timer::arm(Clock::time_point due) {
  // The posted block holds a shared_ptr, so the queue's pending block keeps the timer alive until
  // it runs. A timer that is not re-armed is then released.
  queue_.at(due, [self = shared_from_this(), due] {
    if (!self->isValid()) return;
    // A one-shot timer turns invalid before its handler runs, so isValid() inside the handler
    // already answers false.
    if (!self->repeats_) self->invalidate();
    if (self->handler_) self->handler_(*self);
    // A handler that invalidates its repeating timer stops it here, with no further arm.
    if (!self->repeats_ || !self->isValid()) return;
    Clock::time_point next = due + self->interval_;
    const Clock::time_point now = Clock::now();
    // When late by a full interval or more, the timer jumps to the first future slot on its
    // original phase. Due 0, interval 10 ms, now 35 ms: missed is 3 and next is 40 ms.
    if (next <= now) {
      const auto missed = (now - due) / self->interval_;
      next = due + self->interval_ * (missed + 1);
    }
    self->arm(next);
  });
}

}  // namespace kelto::host::dispatch
