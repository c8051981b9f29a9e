/*
 * Tests for the shared-memory layer, the fx block wrapper and the meter block. They cover the key
 * derived from a name, attaching a block a second time, and the ledger file that records which
 * process made each segment. They also cover meter blocks shared with a forked child and how meter
 * block names are formatted. The fixture's TearDown removes every segment name the tests use, so
 * each test starts without leftover blocks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "MeterIPC.h"
#include "SharedMemoryFX.h"
#include "algsys.h"
#include "env_scope.h"
#include "paths.h"
#include "testsupport.h"

namespace {

using kelto::test::runInChild;

// Reads the whole file in 256-byte chunks; a file that cannot be opened yields an empty string, so
// a missing ledger compares as "".
std::string contentOf(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// An empty name gives the all-ones register, with no byte folded in.
TEST(SharedMemoryKey, IsTheCrcRegisterOfTheName) {
  EXPECT_EQ(kelto::algsys::sharedMemoryKeyFromName("abc"), 0xCADBBE3Du);
  EXPECT_EQ(kelto::algsys::sharedMemoryKeyFromName(""), 0xFFFFFFFFu);
}

class SharedMemory : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* n : {"Global\\Meter_QuorAudioTypeC", "QuorTestBlock", "Local\\Meter_QuorAudioTypeC3"})
      kelto::algsys::removeSharedMemory(n);
  }
};

TEST_F(SharedMemory, SecondAttachReportsExistingAndKeepsContent) {
  void* a = nullptr;
  bool existed = true;
  ALGSYS_SHAREDMEM_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ALGSYS_SharedMemoryGet("QuorTestBlock", 64, 0, &a, &existed, &h1), 1);
  EXPECT_FALSE(existed);
  // Marks one byte so the second attach can show it maps the same memory rather than a fresh
  // zeroed block.
  static_cast<unsigned char*>(a)[10] = 0x5A;
  void* b = nullptr;
  ASSERT_EQ(ALGSYS_SharedMemoryGet("QuorTestBlock", 64, 0, &b, &existed, &h2), 1);
  EXPECT_TRUE(existed);
  EXPECT_EQ(static_cast<unsigned char*>(b)[10], 0x5A);
  // A larger request than the block that exists is refused.
  void* c = nullptr;
  ALGSYS_SHAREDMEM_HANDLE h3 = nullptr;
  // The block exists at 64 bytes, so asking for 4096 fails with 0 instead of growing or remapping
  // it.
  EXPECT_EQ(ALGSYS_SharedMemoryGet("QuorTestBlock", 4096, 0, &c, &existed, &h3), 0);
  EXPECT_EQ(ALGSYS_SharedMemoryFree(h1), 1);
  EXPECT_EQ(ALGSYS_SharedMemoryFree(h2), 1);
  // Freeing plain blocks leaves no meters buffer set up.
  EXPECT_EQ(ALGSYS_GetMetersBuffer(), nullptr);
}

// The run's ledger names each segment this layer makes, with its maker; a
// segment it only finds is another process's and is not noted. A link in the
// ledger's place is not written through.
TEST_F(SharedMemory, TheLedgerNotesTheSegmentsMadeHere) {
  kelto::test::TempDir dir;
  const std::string ledger = dir.path() + "/ledger";
  // Points the ledger variable at a file in the temporary directory for the length of this scope.
  kelto::test::EnvScope run(kelto::algsys::kIpcLedgerVariable, ledger.c_str());
  // The test process has a namespace of its own, which goes along.
  const std::string ns = kelto::host::ipcNamespace();
  ASSERT_FALSE(ns.empty());
  // The expected ledger line is the key as 8 hex digits, this process's id, then its namespace.
  char line[112];
  std::snprintf(line, sizeof line, "0x%08x %ld %s\n",
                kelto::algsys::sharedMemoryKeyFromName(kelto::host::ipcName("QuorTestBlock").c_str()),
                static_cast<long>(::getpid()), ns.c_str());
  CSharedMemoryFX made, found;
  ASSERT_EQ(made.Init("QuorTestBlock", 64, nullptr), 1);
  ASSERT_EQ(found.Init("QuorTestBlock", 64, nullptr), 1);
  // Both Init calls succeed, but only the one that created the segment writes a line, so the
  // ledger holds exactly one.
  EXPECT_EQ(contentOf(ledger), line) << "made once, found once";
  // The ledger is created readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(ledger).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  made.Clear();
  found.Clear();
  ASSERT_TRUE(kelto::algsys::removeSharedMemory("QuorTestBlock"));
  const std::string target = dir.path() + "/elsewhere";
  // With a symlink now in the ledger's place, making the segment again must not create the link's
  // target.
  std::filesystem::remove(ledger);
  std::filesystem::create_symlink(target, ledger);
  ASSERT_EQ(made.Init("QuorTestBlock", 64, nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SharedMemory, FxBlockTellsWhetherItExisted) {
  CSharedMemoryFX first, second;
  // Starts at 1 so the first Init is seen to write 0 for a block it created.
  signed char existed = 1;
  ASSERT_EQ(first.Init("QuorTestBlock", 96, &existed), 1);
  EXPECT_EQ(existed, 0);
  ASSERT_EQ(second.Init("QuorTestBlock", 96, &existed), 1);
  EXPECT_EQ(existed, 1);
  EXPECT_NE(first.GetPointer(), nullptr);
  // Clear detaches, after which GetPointer reports null.
  EXPECT_EQ(first.Clear(), 1);
  EXPECT_EQ(first.GetPointer(), nullptr);
}

TEST_F(SharedMemory, MeterBlockIsSharedWithAForkedProcessAndNotClearedOnSecondAttach) {
  CMeterIPC parent;
  ASSERT_EQ(parent.Initialize(kMeterCount, kMeterBlockName, 0, 1, 0, 1), 1);
  ASSERT_TRUE(parent.IsInitialized());
  parent.GetData()[0] = 1.5f;
  // Index kMeterCount is the last float of the 118, and 118 floats make the 472-byte block the
  // child attaches.
  parent.GetData()[kMeterCount] = -2.0f;  // the last of the 118 words

  // The child's return value comes back as rc; 1 means attach failed and 2 means the parent's
  // values were not there.
  const int rc = runInChild([] {
    CMeterIPC child;
    // Attaching the existing 472-byte block: reported, content kept.
    if (child.InitializeInternal(kMeterCount, kMeterBlockName, 0, 1, 0, 1) != 1) return 1;
    if (child.GetData()[0] != 1.5f || child.GetData()[kMeterCount] != -2.0f) return 2;
    child.GetData()[5] = 42.0f;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // The child's write at index 5 shows up in the parent, so both map the same block.
  EXPECT_EQ(parent.GetData()[5], 42.0f);
  EXPECT_EQ(parent.GetData()[0], 1.5f);
}

TEST_F(SharedMemory, MeterNamesAndCounts) {
  char name[32];
  ASSERT_TRUE(CMeterIPC::FormatName(name, kMeterBlockName, 0, 1));
  EXPECT_STREQ(name, "Global\\Meter_QuorAudioTypeC");
  ASSERT_TRUE(CMeterIPC::FormatName(name, kMeterBlockName, 3, 0));
  EXPECT_STREQ(name, "Local\\Meter_QuorAudioTypeC3");
  // A name too long for the 32-byte buffer makes FormatName return false.
  EXPECT_FALSE(CMeterIPC::FormatName(name, "AVeryLongMeterNameThatDoesNotFit", 0, 1));

  CMeterIPC m, found;
  // Index -1 looks for an existing block, and fails here because none has been made yet.
  EXPECT_EQ(found.Initialize(4, kMeterBlockName, -1, 0, 0, 1), 0);  // nothing to find yet
  ASSERT_EQ(m.Initialize(4, kMeterBlockName, 3, 0, 0, 1), 1);
  m.GetData()[1] = 7.0f;
  // Now the block made at index 3 is found, with the 7.0 written through m still in it.
  ASSERT_EQ(found.Initialize(4, kMeterBlockName, -1, 0, 0, 1), 1);  // index 3, not cleared
  EXPECT_EQ(found.GetData()[1], 7.0f);
  found.Cleanup();
  // A second Initialize keeps the block and never announces more than it holds.
  EXPECT_EQ(m.Initialize(400, kMeterBlockName, 3, 0, 0, 1), 1);
  EXPECT_EQ(m.GetCount(), 4u);
  m.Cleanup();
  EXPECT_FALSE(m.IsInitialized());
}

}  // namespace
