/*
 * Tests for events, threads and system-wide named markers. Events are checked for their start
 * state and for manual versus auto reset, and for being set from another thread. Threads are
 * checked for timed waits and for closing a handle while the thread still runs. Markers are
 * checked for the existed flag and removal, for one name under either spelling with or without
 * "Global\\", and for the length limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "algsys.h"
#include "paths.h"

namespace {

// Each case gives the reset mode, the start state and what two back-to-back 10 ms waits should
// report; an auto-reset event passes one waiter and then clears.
TEST(Events, StartStateAndResetModes) {
  struct Case {
    bool manual, startNotSignalled;
    bool firstWait, secondWait;
  } cases[] = {
      {true, false, true, true},     // manual, signalled: stays signalled
      {false, false, true, false},   // auto, signalled: one waiter passes
      {true, true, false, false},    // not signalled: both time out
      {false, true, false, false},
  };
  for (const auto& c : cases) {
    ALGSYS_EVENT_HANDLE e = nullptr;
    ASSERT_EQ(ALGSYS_Sync_CreateEvent(&e, c.manual, c.startNotSignalled, nullptr), 1);
    bool s1 = false, s2 = false;
    // The return value is ignored; only the signalled flag is checked.
    ALGSYS_Sync_WaitSingle(e, 10, &s1);
    ALGSYS_Sync_WaitSingle(e, 10, &s2);
    EXPECT_EQ(s1, c.firstWait) << c.manual << c.startNotSignalled;
    EXPECT_EQ(s2, c.secondWait) << c.manual << c.startNotSignalled;
    EXPECT_EQ(ALGSYS_Sync_Close(e), 1);
  }
}

TEST(Events, SetWakesAWaiterAndResetClears) {
  ALGSYS_EVENT_HANDLE e = nullptr;
  ASSERT_EQ(ALGSYS_Sync_CreateEvent(&e, true, true, nullptr), 1);
  ALGSYS_THREAD_HANDLE t = nullptr;
  // The thread sleeps 20 ms before setting the event, so the main thread is likely already blocked
  // in its wait.
  ASSERT_EQ(ALGSYS_CreateThread([](void* ev) { ALGSYS_Sleep(20); ALGSYS_Sync_SetEvent(static_cast<ALGSYS_EVENT_HANDLE>(ev)); },
                                e, 1, &t),
            1);
  bool signalled = false;
  // A timeout of -1 waits until the event is set.
  ASSERT_EQ(ALGSYS_Sync_WaitSingle(e, -1, &signalled), 1);
  EXPECT_TRUE(signalled);
  ALGSYS_Sync_ResetEvent(e);
  // After ResetEvent a manual event stays cleared, so a short 5 ms wait times out.
  ALGSYS_Sync_WaitSingle(e, 5, &signalled);
  EXPECT_FALSE(signalled);
  bool finished = false;
  ALGSYS_WaitThreadFinish(t, -1, &finished);
  EXPECT_TRUE(finished);
  ALGSYS_CloseThreadHandle(t);
  ALGSYS_Sync_Close(e);
}

TEST(Events, NamedEventsAreNotOffered) {
  ALGSYS_EVENT_HANDLE e = nullptr;
  EXPECT_EQ(ALGSYS_Sync_CreateEvent(&e, true, true, "named"), 0);
  // The multi-object wait always answers 0 here.
  EXPECT_EQ(ALGSYS_Sync_WaitMultimple(), 0);
}

TEST(Threads, WaitTimesOutThenFinishesAndCloseWhileRunningIsSafe) {
  static std::atomic<bool> release{false};
  ALGSYS_THREAD_HANDLE t = nullptr;
  // The thread spins until release is set, so the 10 ms wait below must time out with finished
  // false.
  ASSERT_EQ(ALGSYS_CreateThread([](void*) { while (!release.load()) ALGSYS_Sleep(1); }, nullptr, 3, &t), 1);
  bool finished = true;
  ALGSYS_WaitThreadFinish(t, 10, &finished);
  EXPECT_FALSE(finished);
  release = true;
  ALGSYS_WaitThreadFinish(t, -1, &finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(ALGSYS_CloseThreadHandle(t), 1);

  // A handle released before its thread ends must not be touched by the thread.
  static std::atomic<int> ran{0};
  // The handle is closed while the thread is still sleeping; the loop then waits for ran so the
  // thread ends before the test returns.
  ASSERT_EQ(ALGSYS_CreateThread([](void*) { ALGSYS_Sleep(20); ran = 1; }, nullptr, 0, &t), 1);
  EXPECT_EQ(ALGSYS_CloseThreadHandle(t), 1);
  while (ran.load() == 0) ALGSYS_Sleep(1);
}

TEST(GlobalObject, SecondCreateReportsExistingAndDestroyRemoves) {
  bool existed = true;
  ASSERT_EQ(ALGSYS_GlobalObject_Create("QuorTestMarker", &existed), 1);
  EXPECT_FALSE(existed);
  ASSERT_EQ(ALGSYS_GlobalObject_Create("QuorTestMarker", &existed), 1);
  EXPECT_TRUE(existed);
  EXPECT_EQ(ALGSYS_GlobalObject_Destroy("QuorTestMarker"), 1);
  // A second Destroy finds nothing and returns 0; a Create after it reports the marker as new.
  EXPECT_EQ(ALGSYS_GlobalObject_Destroy("QuorTestMarker"), 0);
  ASSERT_EQ(ALGSYS_GlobalObject_Create("QuorTestMarker", &existed), 1);
  EXPECT_FALSE(existed);
  ALGSYS_GlobalObject_Destroy("QuorTestMarker");
}

// The layer puts "Global\\" in front of a caller's name, once: a caller that
// names its marker "Global\\QARenderEC" (the effect chain does) gets the same
// marker as one that names it "QARenderEC".
TEST(GlobalObject, TheSystemWideNameCarriesGlobalOnce) {
  // Builds the expected semaphore file under /dev/shm, with the slashes of the namespaced name
  // turned into underscores.
  std::string file = kelto::host::ipcName("Global\\QARenderEC");
  std::replace(file.begin(), file.end(), '/', '_');
  file = "/dev/shm/sem." + file;
  bool existed = true;
  ASSERT_EQ(ALGSYS_GlobalObject_Create("Global\\QARenderEC", &existed), 1);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  ASSERT_EQ(ALGSYS_GlobalObject_Create("QARenderEC", &existed), 1);
  EXPECT_TRUE(existed) << "one marker under either spelling";
  EXPECT_EQ(ALGSYS_GlobalObject_Destroy("QARenderEC"), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The marker is gone under either spelling, so this Destroy finds nothing.
  EXPECT_EQ(ALGSYS_GlobalObject_Destroy("Global\\QARenderEC"), 0);
}

TEST(GlobalObject, OverlongNamesAreRefused) {
  // 248 characters is the longest name the layer takes, and 249 is refused.
  const std::string ok(248, 'a'), tooLong(249, 'a');
  EXPECT_EQ(ALGSYS_GlobalObject_Create(tooLong.c_str(), nullptr), 0);
  // A null name is refused as well.
  EXPECT_EQ(ALGSYS_GlobalObject_Create(nullptr, nullptr), 0);
  // The longest accepted name may still exceed what the system allows for a
  // semaphore; either way nothing is left behind.
  if (ALGSYS_GlobalObject_Create(ok.c_str(), nullptr) == 1) {
    EXPECT_EQ(ALGSYS_GlobalObject_Destroy(ok.c_str()), 1);
  }
}

}  // namespace
