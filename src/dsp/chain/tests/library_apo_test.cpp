// libQuorAudioAPO.so as the service uses it: loaded at run time, its three
// entry points bound by name, the shell library loaded by it from the system
// folder. Run under dbus-run-session: the shell's change notifications travel
// over the session bus and are delivered on this program's main loop.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "MyFX.h"
#include "QAAPO.h"
#include "dispatch.h"
#include "library_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;
using kelto::test::chain::FloatFormat;

TEST(ApoLibrary, ExportsExactlyTheEntryPointsTheEffectInterfaceAndTheFactory) {
  const std::string command = std::string("nm -D --defined-only '") + KELTO_APO_LIBRARY + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    found.insert(text.substr(text.find_last_of(' ') + 1));
  }
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed";
  const std::set<std::string> expected = {
      "QAAPO_Initialize",       "QAAPO_Process",         "QAAPO_Uninitialize",       "ALGFX_Initialize",
      "ALGFX_Process",          "ALGFX_Uninitialize",    "ALGFX_SetParameter",       "ALGFX_SetParametersArray",
      "ALGFX_GetParameterDefault", "ALGFX_Smoothing_Begin", "ALGFX_Reinitialize",    "ALGFX_Enable",
      "ALGFX_GetParameter",     "ALGFX_GetParametersArray", "ALGFX_GetFXInfo",       "ALGFX_GetAPIInfo",
      "CreateFXLib"};
  EXPECT_EQ(found, expected);
}

#ifdef KELTO_SHELL_LIBRARY

class ApoWithShell : public ::testing::Test {
 protected:
  void SetUp() override {
    apotest::removeEverything();
    apotest::install(KELTO_SHELL_LIBRARY, "libQuorAudioShell.so");
    library = ::dlopen(KELTO_APO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    initialize = reinterpret_cast<QAAPO_InitializeFn>(::dlsym(library, "QAAPO_Initialize"));
    process = reinterpret_cast<QAAPO_ProcessFn>(::dlsym(library, "QAAPO_Process"));
    uninitialize = reinterpret_cast<QAAPO_UninitializeFn>(::dlsym(library, "QAAPO_Uninitialize"));
    ASSERT_TRUE(initialize && process && uninitialize);
  }
  void TearDown() override {
    if (handle != nullptr) uninitialize(handle);
    apotest::removeEverything();
  }

  // The effect behind the handle, through its own interface (the calls run the
  // library's code).
  CMyFX& Effect() { return *static_cast<CMyFX*>(static_cast<QAAPOHandle*>(handle)->effect); }
  double Trim() {
    double dB = 0;
    return Effect().GetTrimOutput(&dB) ? dB : 1e9;
  }

  void* library = nullptr;
  QAAPO_InitializeFn initialize = nullptr;
  QAAPO_ProcessFn process = nullptr;
  QAAPO_UninitializeFn uninitialize = nullptr;
  void* handle = nullptr;
};

TEST_F(ApoWithShell, FullCycleLoadsTheStoreRendersAndFollowsChangesFromAnotherProcess) {
  apotest::writeStore({{"Param27", -6.0}, {"Param2", 0.0}, {"Param335", 0.0}, {"Version", 3.0}});
  const ALGFX_AUDIO_FORMAT_tag in = FloatFormat(8);
  const ALGFX_AUDIO_FORMAT_tag out = FloatFormat(8);
  handle = initialize("APORenderC", &in, &out, 512, 0, 0, nullptr);
  ASSERT_NE(handle, nullptr);

  // Stored parameters, the headphone chain, two output channels.
  EXPECT_NEAR(Trim(), -6.0, 1e-4);
  EXPECT_FALSE(Effect().GetFadeOnSilentEnable());
  EXPECT_TRUE(Effect().IsJKActivated());
  EXPECT_EQ(Effect().m_ChainType.load(), 3u);
  EXPECT_EQ(Effect().GetNumOutputChannels(), 2u);

  apotest::ServiceBuffers buffers(512);
  int dummy = 0;
  EXPECT_EQ(process(handle, 0, buffers.inRecords, buffers.outRecords, nullptr, nullptr), 0);
  EXPECT_EQ(process(handle, 512, buffers.inRecords, buffers.outRecords, &dummy, nullptr), 0);
  EXPECT_EQ(process(handle, 512, nullptr, buffers.outRecords, nullptr, nullptr), 0);
  for (float v : buffers.output) ASSERT_EQ(v, 7.0f) << "refused calls write nothing";
  for (int b = 0; b < 8; ++b) ASSERT_EQ(process(handle, 512, buffers.inRecords, buffers.outRecords, nullptr, &dummy), 1);
  double energy = 0;
  for (unsigned f = 0; f < 512; ++f) {
    for (unsigned c = 0; c < 2; ++c) {
      const double v = buffers.output[f * 8 + c];
      ASSERT_TRUE(std::isfinite(v));
      energy += v * v;
    }
    for (unsigned c = 2; c < 8; ++c) ASSERT_EQ(buffers.output[f * 8 + c], 7.0f);
  }
  EXPECT_GT(energy, 0.0);

  // The shell starts listening on the main queue; once that has run, a change
  // made by another process reaches the chain.
  bool listening = false;
  d::mainQueue().async([&] { listening = true; });
  ASSERT_EQ(d::runMainUntil([&] { return listening; }, 10s), d::RunResult::done);
  ASSERT_EQ(apotest::runProgram({KELTO_APO_SHELL_PEER, KELTO_SHELL_LIBRARY, "set", "27", "-12"}), 0);
  EXPECT_EQ(d::runMainUntil([&] { return std::fabs(Trim() + 12.0) < 1e-4; }, 20s), d::RunResult::done);

  ASSERT_EQ(apotest::runProgram({KELTO_APO_SHELL_PEER, KELTO_SHELL_LIBRARY, "array", "335", "1", "27", "-3"}), 0);
  EXPECT_EQ(d::runMainUntil([&] { return Effect().GetFadeOnSilentEnable() && std::fabs(Trim() + 3.0) < 1e-4; }, 20s),
            d::RunResult::done);

  EXPECT_TRUE(uninitialize(handle));
  handle = nullptr;
  EXPECT_TRUE(uninitialize(nullptr));
}

#endif  // KELTO_SHELL_LIBRARY

}  // namespace
