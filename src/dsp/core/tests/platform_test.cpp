// The modules' platform hooks: what a program that installs nothing gets, and
// that installed hooks receive the calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform.h"

namespace {

// Last line formatted by RecordTrace.
std::string g_line;
// Formats the message into 128 bytes, cutting off longer ones. It then writes file, line, level,
// the tag (or '-' when there is none) and the message into g_line, and returns 1 for a handled
// trace.
int RecordTrace(const char* file, int line, int level, const char* tag, const char* format, va_list args) {
  char message[128];
  std::vsnprintf(message, sizeof message, format, args);
  char text[256];
  std::snprintf(text, sizeof text, "%s %d %d %s %s", file, line, level, tag ? tag : "-", message);
  g_line = text;
  return 1;
}

unsigned g_slept = 0;
// Adds each requested time to g_slept without sleeping.
void RecordSleep(unsigned ms) { g_slept += ms; }

char g_block[64];
int g_holders = 0;
// Hands out the one static 64-byte block and refuses larger sizes with a null handle. existed is
// true when some holder is already attached. The handle is the address of the holder count, which
// Detach lowers.
void* Attach(const char*, unsigned size, void** address, bool* existed) {
  if (size > sizeof g_block) return nullptr;
  *address = g_block;
  *existed = g_holders > 0;
  ++g_holders;
  return &g_holders;
}
bool Detach(void* handle) {
  --*static_cast<int*>(handle);
  return true;
}

class Platform : public ::testing::Test {
 protected:
  // Installing empty hooks restores the defaults for later tests.
  void TearDown() override { kelto::dsp::InstallPlatform({}); }
};

TEST_F(Platform, WithNothingInstalledNothingIsTracedAndNoBlockAttaches) {
  // With no hooks, tracing returns 0 and sleep returns 1 for a positive time and 0 for zero. Ticks
  // never go backwards, and a null tick pointer returns 0.
  EXPECT_EQ(DSP_DoTrace("f.cpp", 1, 0, nullptr, "lost %d", 1), 0);
  EXPECT_EQ(DSP_Sleep(0), 0);
  EXPECT_EQ(DSP_Sleep(1), 1);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(DSP_GetTick(&a), 1);
  ASSERT_EQ(DSP_GetTick(&b), 1);
  EXPECT_LE(a, b);
  EXPECT_EQ(DSP_GetTick(nullptr), 0);

  CSharedBlock block;
  signed char existed = 7;
  // The attach fails, the pointer stays null and existed keeps its 7.
  EXPECT_EQ(block.Init("name", 16, &existed), 0);
  EXPECT_EQ(block.GetPointer(), nullptr);
  EXPECT_EQ(existed, 7);
}

TEST_F(Platform, InstalledHooksReceiveTheCalls) {
  kelto::dsp::PlatformHooks hooks;
  hooks.trace = &RecordTrace;
  hooks.sleep = &RecordSleep;
  hooks.attachShared = &Attach;
  hooks.detachShared = &Detach;
  kelto::dsp::InstallPlatform(hooks);

  EXPECT_EQ(DSP_DoTrace("f.cpp", 12, 2, nullptr, "Gain=%g, Band=%d", 1.5, 3), 1);
  EXPECT_EQ(g_line, "f.cpp 12 2 - Gain=1.5, Band=3");
  // A null format is refused with 0.
  EXPECT_EQ(DSP_DoTrace("f.cpp", 13, 2, nullptr, nullptr), 0);
  g_slept = 0;
  EXPECT_EQ(DSP_Sleep(0), 0);  // never reaches the hook
  EXPECT_EQ(DSP_Sleep(5), 1);
  EXPECT_EQ(g_slept, 5u);

  {
    CSharedBlock first;
    CSharedBlock second;
    signed char existed = -1;
    ASSERT_EQ(first.Init("name", 16, &existed), 1);
    EXPECT_EQ(first.GetPointer(), g_block);
    EXPECT_EQ(existed, 0);
    ASSERT_EQ(second.Init("name", 16, &existed), 1);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(g_holders, 2);
    // Clear detaches first, bringing the holder count from 2 to 1.
    EXPECT_EQ(first.Clear(), 1);
    EXPECT_EQ(first.GetPointer(), nullptr);
    EXPECT_EQ(g_holders, 1);
    // A refused attach leaves the block unattached.
    CSharedBlock tooLarge;
    EXPECT_EQ(tooLarge.Init("name", 1024, nullptr), 0);
    EXPECT_EQ(tooLarge.GetPointer(), nullptr);
  }
  EXPECT_EQ(g_holders, 0);  // the destructor detached the second
}

}  // namespace
