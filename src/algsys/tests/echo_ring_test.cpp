#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "SharedAudioBuffer.h"
#include "algsys.h"

namespace {

constexpr ALGFX_AUDIO_FORMAT_tag kStereoFloat{1, 0, 2, 48000, 32, 4, 8};

class EchoRing : public ::testing::Test {
 protected:
  void TearDown() override {
    kelto::algsys::removeSharedMemory(kEchoRingName);
    kelto::algsys::removeSharedMemory(kEchoRingOfflineName);
  }

  // Writes one block whose first sample tags it.
  static void push(CSharedAudioBuffer& w, float tag, unsigned bytes = 64) {
    float* d = w.GetNewBuffer(bytes);
    ASSERT_NE(d, nullptr);
    d[0] = tag;
    w.NewBufferFilled();
  }
  struct Popped {
    bool zero;
    float tag;
  };
  static Popped pop(CSharedAudioBuffer& r) {
    unsigned bytes = 0;
    signed char isZero = 0;
    float* d = r.Pop(bytes, isZero);
    return {isZero != 0, d ? d[0] : -1.0f};
  }
};

TEST_F(EchoRing, LayoutMatchesTheFormat) {
  CSharedAudioBuffer ring;
  ASSERT_EQ(ring.Init(&kStereoFloat, 10, 1920, kInitFirst, 0, 1920), 1);
  EXPECT_EQ(ring.GetBufferCount(), 10u);
  EXPECT_EQ(ring.GetMaxBufferSize(), 15364u);
  EXPECT_EQ(ring.GetZeroBufferSize(), 15360u);
  EXPECT_EQ(52u + 11u * 15364u, 169056u);

  // Another process attaching finds a 169056-byte block.
  void* a = nullptr;
  bool existed = false;
  ALGSYS_SHAREDMEM_HANDLE h = nullptr;
  ASSERT_EQ(ALGSYS_SharedMemoryGet(kEchoRingName, 169056, 0, &a, &existed, &h), 1);
  EXPECT_TRUE(existed);
  ALGSYS_SHAREDMEM_HANDLE refused = nullptr;
  EXPECT_EQ(ALGSYS_SharedMemoryGet(kEchoRingName, 169057, 0, &a, &existed, &refused), 0);
  ALGSYS_SharedMemoryFree(h);
}

TEST_F(EchoRing, SecondInitKeepsOrReplacesTheFormat) {
  CSharedAudioBuffer writer, other;
  ASSERT_EQ(writer.Init(&kStereoFloat, 10, 1920, kInitFirst, 0, 1920), 1);
  ALGFX_AUDIO_FORMAT_tag mono = kStereoFloat;
  mono.channels = 1;
  ASSERT_EQ(other.Init(&mono, 10, 1920, kInitFirst, 0, 1920), 1);
  EXPECT_EQ(other.GetFormat()->channels, 2u);
  ASSERT_EQ(other.Init(&mono, 10, 1920, kInitReinit, 1, 1920), 1);
  EXPECT_EQ(writer.GetFormat()->channels, 1u);
}

TEST_F(EchoRing, ImpossibleOrGrowingLayoutsAreRefused) {
  CSharedAudioBuffer ring;
  EXPECT_EQ(ring.Init(&kStereoFloat, 0, 1920, kInitFirst, 0, 1920), 0);
  ALGFX_AUDIO_FORMAT_tag none = kStereoFloat;
  none.channels = 0;
  EXPECT_EQ(ring.Init(&none, 10, 1920, kInitFirst, 0, 1920), 0);
  ASSERT_EQ(ring.Init(&kStereoFloat, 4, 256, kInitFirst, 0, 256), 1);
  EXPECT_EQ(ring.Init(&kStereoFloat, 10, 1920, kInitReinit, 0, 1920), 0);
  // A block larger than a slot gets no buffer.
  EXPECT_EQ(ring.GetNewBuffer(256 * 8 + 1), nullptr);
  EXPECT_NE(ring.GetNewBuffer(256 * 8), nullptr);
  // Unattached objects answer with nothing.
  CSharedAudioBuffer idle;
  unsigned bytes = 0;
  signed char zero = 0;
  EXPECT_EQ(idle.GetNewBuffer(8), nullptr);
  EXPECT_EQ(idle.Pop(bytes, zero), nullptr);
  EXPECT_EQ(idle.NumberOfPendingBuffers(), 0u);
}

TEST_F(EchoRing, WriteIndexWrapsAndCountsGenerations) {
  CSharedAudioBuffer ring;
  ASSERT_EQ(ring.Init(&kStereoFloat, 10, 1920, kInitFirst, 0, 1920), 1);
  for (int i = 0; i < 10; ++i) push(ring, static_cast<float>(i));
  void* a = nullptr;
  ALGSYS_SHAREDMEM_HANDLE h = nullptr;
  ASSERT_EQ(ALGSYS_SharedMemoryGet(kEchoRingName, 52, 0, &a, nullptr, &h), 1);
  SharedAudioBufferHeader header;
  std::memcpy(&header, a, sizeof header);
  EXPECT_EQ(header.writeIndex, 0u);
  EXPECT_EQ(header.generation, 1u);
  EXPECT_EQ(header.filled, 1u);
  ALGSYS_SharedMemoryFree(h);
}

TEST_F(EchoRing, ReaderGetsPreRollThenSlotsInOrderAndResynchronisesWhenLapped) {
  CSharedAudioBuffer writer, reader;
  ASSERT_EQ(writer.Init(&kStereoFloat, 10, 32, kInitFirst, 0, 32), 1);
  ASSERT_EQ(reader.Init(&kStereoFloat, 10, 32, kInitFirst, 0, 32), 1);
  EXPECT_TRUE(pop(reader).zero);  // writer not active yet
  writer.SetRenderActive(1);
  for (int i = 0; i < 3; ++i) push(writer, 100.0f + static_cast<float>(i));

  // Two zero buffers; the first fixes the position at the writer's.
  EXPECT_TRUE(pop(reader).zero);
  push(writer, 1.0f);
  EXPECT_TRUE(pop(reader).zero);
  push(writer, 2.0f);
  const Popped first = pop(reader);
  EXPECT_FALSE(first.zero);
  EXPECT_EQ(first.tag, 1.0f);  // the slots written before the reader started are skipped
  const Popped next = pop(reader);
  EXPECT_FALSE(next.zero);
  EXPECT_EQ(next.tag, 2.0f);
  // Caught up: silence, then the pre-roll again.
  EXPECT_TRUE(pop(reader).zero);
  EXPECT_TRUE(pop(reader).zero);
  EXPECT_TRUE(pop(reader).zero);
  push(writer, 3.0f);
  EXPECT_EQ(pop(reader).tag, 3.0f);
  // Lapped: the writer runs more than N slots ahead.
  for (int i = 0; i < 11; ++i) push(writer, 50.0f);
  EXPECT_TRUE(pop(reader).zero);
}

TEST_F(EchoRing, PendingCountAcrossAGeneration) {
  CSharedAudioBuffer writer, reader;
  ASSERT_EQ(writer.Init(&kStereoFloat, 10, 32, kInitFirst, 0, 32), 1);
  ASSERT_EQ(reader.Init(&kStereoFloat, 10, 32, kInitFirst, 0, 32), 1);
  writer.SetRenderActive(1);
  for (int i = 0; i < 8; ++i) push(writer, 0.0f);
  reader.SetNumOfZeroBufferPops(1);  // no pre-roll: the first pop synchronises at once
  EXPECT_TRUE(pop(reader).zero);     // read index 8, generation 0
  for (int i = 0; i < 5; ++i) push(writer, 0.0f);  // write index 3, generation 1
  EXPECT_EQ(reader.NumberOfPendingBuffers(), 5u);

  writer.SetRenderActive(0);
  unsigned bytes = 0;
  EXPECT_EQ(reader.PeekExistingBuffer(bytes), nullptr);
  EXPECT_EQ(reader.NumberOfPendingBuffers(), 0u);
}

TEST_F(EchoRing, ForkedWriterAndReaderSeeSlotsInOrder) {
  constexpr uint32_t kBlocks = 300;
  CSharedAudioBuffer reader;
  ASSERT_EQ(reader.Init(&kStereoFloat, 10, 32, kInitFirst, 0, 32), 1);
  // The reader tells the writer the next tag it expects, so the writer stays
  // well inside the ring; it never waits long, because a reader that
  // re-synchronises expects a tag that may already be behind the writer.
  void* ackAddr = nullptr;
  ALGSYS_SHAREDMEM_HANDLE ackHandle = nullptr;
  ASSERT_EQ(ALGSYS_SharedMemoryGet("QuorTestRingAck", 8, 0, &ackAddr, nullptr, &ackHandle), 1);
  auto* ack = static_cast<uint32_t*>(ackAddr);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CSharedAudioBuffer writer;
    if (writer.Init(&kStereoFloat, 10, 32, kInitFirst, 0, 32) != 1) _exit(1);
    writer.SetRenderActive(1);
    for (uint32_t i = 0; i < kBlocks; ++i) {
      for (int waited = 0; i >= __atomic_load_n(ack, __ATOMIC_ACQUIRE) + 6 && waited < 200; ++waited) ALGSYS_Sleep(1);
      float* d = writer.GetNewBuffer(16);
      if (!d) _exit(2);
      d[0] = static_cast<float>(i);
      writer.NewBufferFilled();
      ALGSYS_Sleep(1);
    }
    writer.Clean();
    _exit(0);
  }

  std::vector<Popped> seen;
  int status = 0;
  bool childDone = false;
  for (int idle = 0; idle < 50;) {
    const Popped p = pop(reader);
    seen.push_back(p);
    if (!p.zero) __atomic_store_n(ack, static_cast<uint32_t>(p.tag) + 1, __ATOMIC_RELEASE);
    if (!childDone) childDone = waitpid(child, &status, WNOHANG) == child;
    idle = childDone && p.zero ? idle + 1 : 0;
    ALGSYS_Sleep(1);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Pre-roll of at least two zero buffers; slots strictly in order, without
  // gaps inside a run; every run after the first follows a re-sync (the
  // catch-up zero, then the two of the pre-roll).
  std::size_t i = 0, zerosBefore = 0, slots = 0;
  float last = -1.0f;
  bool firstRun = true;
  while (i < seen.size()) {
    zerosBefore = 0;
    while (i < seen.size() && seen[i].zero) ++zerosBefore, ++i;
    if (i == seen.size()) break;
    EXPECT_GE(zerosBefore, firstRun ? 2u : 3u) << "at pop " << i;
    EXPECT_GT(seen[i].tag, last) << "at pop " << i;
    last = seen[i].tag;
    for (++i, ++slots; i < seen.size() && !seen[i].zero; ++i, ++slots) {
      EXPECT_EQ(seen[i].tag, last + 1.0f) << "at pop " << i;
      last = seen[i].tag;
    }
    firstRun = false;
  }
  EXPECT_GT(slots, kBlocks / 2);
  ALGSYS_SharedMemoryFree(ackHandle);
  kelto::algsys::removeSharedMemory("QuorTestRingAck");
}

}  // namespace
