// A few floats that one thread publishes and other threads read whole.
//
// A sequence count (odd while a write runs) brackets relaxed atomic fields: the
// writer never waits, and a reader copies the fields and retries when a write
// overlapped its copy. The renderer publishes its head poses this way for the
// control calls that report them.
//
// Thread contract: Publish from one thread at a time (the renderer's audio
// thread, or the control thread while no block runs); Read from any thread.
#pragma once

#include <atomic>
#include <thread>

template <int N>
class CSeqLockedFloats {
 public:
  void Publish(const float* v) {
    const unsigned s = m_seq.load(std::memory_order_relaxed);
    m_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < N; ++i) m_v[i].store(v[i], std::memory_order_relaxed);
    m_seq.store(s + 2, std::memory_order_release);
  }

  // One write that rewrites fields [a, a + na) from va and [b, b + nb) from
  // vb only; the others keep what the last write left.
  void PublishParts(int a, const float* va, int na, int b, const float* vb, int nb) {
    const unsigned s = m_seq.load(std::memory_order_relaxed);
    m_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < na; ++i) m_v[a + i].store(va[i], std::memory_order_relaxed);
    for (int i = 0; i < nb; ++i) m_v[b + i].store(vb[i], std::memory_order_relaxed);
    m_seq.store(s + 2, std::memory_order_release);
  }

  void Read(float* v) const {
    for (;;) {
      const unsigned s0 = m_seq.load(std::memory_order_acquire);
      if ((s0 & 1u) == 0) {
        for (int i = 0; i < N; ++i) v[i] = m_v[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_seq.load(std::memory_order_relaxed) == s0) return;
      }
      // The writer is a real-time thread in the middle of a few stores.
      std::this_thread::yield();
    }
  }

 private:
  std::atomic<unsigned> m_seq{0};
  std::atomic<float> m_v[N] = {};
};
