// The command thread's framework: an unbounded FIFO of commands with exactly
// one consumer. Everything that changes the service's state is pushed here
// and runs strictly one command at a time, in the order the pushes took the
// queue's mutex.
//
// Thread contract:
// - thread_safe_queue::push, command_push_wraper::push/push_stop and
//   framework::push_wraper() may be called from any thread, also from inside a
//   running command (the command runs with no framework lock held).
// - framework::run and thread_safe_queue::wait_and_pop are for the single
//   consumer thread only.
// - stop_me::stop and framework::shutdown may be called from any thread;
//   shutdown waits for the command in progress, so it must not be called
//   while holding something that command waits for.
// - A framework must outlive every thread that may still push into it; the
//   commands still queued when it is destroyed are released without running.
// - A command that throws is logged and the loop goes on with the next one:
//   one failed operation must not end the service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ServiceLog.h"

namespace command_pattern {

struct command {
  std::function<void()> m_Function;
};

template <typename T>
class thread_safe_queue {
 public:
  void push(const T& item) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Queue.push_back(item);
    }
    m_Condition.notify_one();
  }

  void wait_and_pop(T& item) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Condition.wait(lock, [this] { return !m_Queue.empty(); });
    item = m_Queue.front();
    m_Queue.pop_front();
  }

  // Not part of the consumer protocol; for diagnostics and tests.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Queue.size();
  }

 private:
  std::deque<T> m_Queue;
  mutable std::mutex m_Mutex;
  std::condition_variable m_Condition;
};

using command_ptr = std::shared_ptr<command>;
using command_queue = thread_safe_queue<command_ptr>;

class command_push_wraper {
 public:
  command_push_wraper(command_queue* queue, std::function<void()> stopCommand)
      : m_pQueue(queue), m_StopCommand(std::move(stopCommand)) {}

  void push(std::function<void()> function) const {
    auto item = std::make_shared<command>();
    item->m_Function = std::move(function);
    m_pQueue->push(item);
  }

  void push_stop() const { push(m_StopCommand); }

 private:
  command_queue* m_pQueue;
  std::function<void()> m_StopCommand;
};

class framework {
 public:
  class stop_me {
   public:
    explicit stop_me(framework* owner) : m_pFramework(owner) {}
    void stop() const { m_pFramework->m_Stop.store(true, std::memory_order_release); }
    void operator()() const { stop(); }

   private:
    framework* m_pFramework;
  };

  framework() : m_PushWraper(&m_Queue, stop_me(this)) {}
  framework(const framework&) = delete;
  framework& operator=(const framework&) = delete;
  ~framework() { shutdown(); }

  // Serves the queue until a stop request has run (or shutdown()); returns
  // right after the command that asked for it. A later call resets the stop
  // flag on entry and goes back to serving commands.
  void run() {
    {
      std::lock_guard<std::mutex> lock(m_RunMutex);
      if (m_Closed) return;
      m_Running = true;
      m_Consumer = std::this_thread::get_id();
    }
    m_Stop.store(false, std::memory_order_release);
    for (;;) {
      command_ptr next;
      m_Queue.wait_and_pop(next);
      if (next && next->m_Function) {
        try {
          next->m_Function();
        } catch (const std::exception& e) {
          MyOutputDebug("KeltoLoop:%s: a command failed: %s\n", "run", e.what());
        } catch (...) {
          MyOutputDebug("KeltoLoop:%s: a command failed with an unknown exception\n", "run");
        }
      }
      next.reset();
      if (m_Stop.load(std::memory_order_acquire) || closed()) break;
    }
    // Notify under the lock: a waiting shutdown() may destroy this object as
    // soon as it can take the lock again.
    std::lock_guard<std::mutex> lock(m_RunMutex);
    m_Running = false;
    m_RunDone.notify_all();
  }

  // Ends the service of the queue for good: run() returns after the command
  // in progress (queued commands are not run), and this waits until it has.
  // Called on the consumer thread itself (from inside a command), it only
  // marks the end. The destructor calls it, so a framework can be destroyed
  // while its consumer thread still waits for work.
  void shutdown() {
    std::unique_lock<std::mutex> lock(m_RunMutex);
    m_Closed = true;
    if (!m_Running || m_Consumer == std::this_thread::get_id()) return;
    lock.unlock();
    m_PushWraper.push(std::function<void()>());  // wakes a consumer that waits for work
    lock.lock();
    m_RunDone.wait(lock, [this] { return !m_Running; });
  }

  const command_push_wraper& push_wraper() const { return m_PushWraper; }
  stop_me stopper() { return stop_me(this); }
  std::size_t pending() const { return m_Queue.size(); }

 private:
  bool closed() {
    std::lock_guard<std::mutex> lock(m_RunMutex);
    return m_Closed;
  }

  std::atomic<bool> m_Stop{false};
  command_queue m_Queue;
  command_push_wraper m_PushWraper;
  std::mutex m_RunMutex;
  std::condition_variable m_RunDone;
  bool m_Running = false;
  bool m_Closed = false;
  std::thread::id m_Consumer;
};

}  // namespace command_pattern
