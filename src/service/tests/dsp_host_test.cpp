// The DSP host: loading and binding, the formats and channel records it hands
// to the library, the two-channel output contract, large blocks in pieces,
// the life cycle, and a run of the real libQuorAudioAPO.so when it is built.
#include "KCDSPHost.h"

#include "service_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kelto::test::service::LogCapture;

// A stand-in library: records its calls and, like the real one, writes
// channels 0 and 1 of each output frame (2 x input) at the output format's
// frame stride, reading the frame count from the first input record.
struct FakeLibrary {
  // Each counter goes up on entry to its fake, before any check, so processCalls also counts calls
  // that FakeProcess rejects.
  int initializeCalls = 0, processCalls = 0, uninitializeCalls = 0;
  std::string name;
  ALGFX_AUDIO_FORMAT_tag in{}, out{};
  // sideChains starts at 99 rather than 0, so the check that Initialize passed 0 cannot pass just
  // because FakeInitialize was never called.
  std::uint32_t maxFrames = 0, sideChains = 99;
  bool failInitialize = false;
  std::vector<std::uint32_t> processFrames;  // reserved to avoid allocating while processing
  // Starts true and turns false for good once any input record has a kind other than 1, a nonzero
  // reserved field, or a frame count that differs from record 0's.
  bool recordsWellFormed = true;
  int handle = 0;
} g_lib;

// Copies both formats and the size arguments for the tests to inspect. It returns the address of
// g_lib.handle, which FakeProcess checks, or nullptr when failInitialize asks it to refuse.
void* FakeInitialize(const char* name, const ALGFX_AUDIO_FORMAT_tag* in, const ALGFX_AUDIO_FORMAT_tag* out,
                     std::uint32_t maxFrames, std::uint32_t sideChains, std::uint32_t, void*) {
  ++g_lib.initializeCalls;
  g_lib.name = name != nullptr ? name : "(null)";
  g_lib.in = *in;
  g_lib.out = *out;
  g_lib.maxFrames = maxFrames;
  g_lib.sideChains = sideChains;
  return g_lib.failInitialize ? nullptr : &g_lib.handle;
}

int FakeProcess(void* handle, int frames, const QAAPO_CHANNEL_INFO_tag* in, QAAPO_CHANNEL_INFO_tag* out,
                void* reserved, void*) {
  ++g_lib.processCalls;
  // Rejects a foreign handle, zero frames or a non-null reserved pointer with 0, before it records
  // or writes anything.
  if (handle != &g_lib.handle || frames == 0 || reserved != nullptr) return 0;
  const std::uint32_t n = in[0].frames;
  // Pushes only while below the capacity reserved in SetUp, so the vector never reallocates inside
  // a process call. Frame counts after the 64th piece are dropped.
  if (g_lib.processFrames.size() < g_lib.processFrames.capacity()) g_lib.processFrames.push_back(n);
  for (std::uint32_t c = 0; c < g_lib.in.channels; ++c)
    if (in[c].kind != 1 || in[c].reserved != 0 || in[c].frames != n) g_lib.recordsWellFormed = false;
  const std::size_t inStride = g_lib.in.bytesPerFrame, outStride = g_lib.out.bytesPerFrame;
  // Frame f of channel c is read at f times the input's bytesPerFrame past in[c].buffer. It is
  // written, doubled, at f times the output's bytesPerFrame past out[c].buffer. Channels the input
  // lacks get 0.
  for (std::uint32_t f = 0; f < out[0].frames; ++f)
    for (std::uint32_t c = 0; c < 2; ++c) {
      auto* dst = static_cast<unsigned char*>(out[c].buffer);
      // A null output record is skipped. The single-channel test depends on this to see that the
      // host gives no address for channel 1.
      if (dst == nullptr) continue;
      float v = 0.0f;
      if (c < g_lib.in.channels)
        std::memcpy(&v, static_cast<const unsigned char*>(in[c].buffer) + f * inStride, sizeof v);
      v *= 2.0f;
      std::memcpy(dst + f * outStride, &v, sizeof v);
    }
  return 1;
}

bool FakeUninitialize(void*) {
  ++g_lib.uninitializeCalls;
  return true;
}

class DspHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_lib is global and shared by every test, so it is reset to defaults. The reserve must
    // follow the reset, because the fresh vector has no capacity.
    g_lib = FakeLibrary{};
    g_lib.processFrames.reserve(64);
  }
  static KCQuorAudioAPO::EntryPoints All() { return {&FakeInitialize, &FakeProcess, &FakeUninitialize}; }
};

// Gives distinct nonzero samples, so a written or untouched value is easy to tell apart. For
// example, Ramp(3) gives 1, 2, 3.
std::vector<float> Ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST_F(DspHost, InitializeHandsTheStreamFormatsAndMaximumToTheLibrary) {
  KCQuorAudioAPO host(All());
  EXPECT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  EXPECT_TRUE(host.IsInitialized());
  EXPECT_EQ(g_lib.name, "APORenderC");
  // The same expected record serves for input and output, because both streams are 8 channels at
  // 48000.
  const ALGFX_AUDIO_FORMAT_tag expected{1, 0, 8, 48000, 32, 4, 32};
  EXPECT_EQ(std::memcmp(&g_lib.in, &expected, sizeof expected), 0);
  EXPECT_EQ(std::memcmp(&g_lib.out, &expected, sizeof expected), 0);
  EXPECT_EQ(g_lib.maxFrames, 512u);
  EXPECT_EQ(g_lib.sideChains, 0u);
}

TEST_F(DspHost, MissingEntryPointsLeaveTheHostUninitialised) {
  struct Case {
    const char* what;
    KCQuorAudioAPO::EntryPoints entries;
    int initializeResult;
    int libraryInitializeCalls;
  };
  // Without initialize, the library is never called. Without process or uninitialize, the
  // library's initialize still runs once, yet the host reports 0 and stays uninitialised.
  const Case cases[] = {
      {"no initialize", {nullptr, &FakeProcess, &FakeUninitialize}, 0, 0},
      {"no process", {&FakeInitialize, nullptr, &FakeUninitialize}, 0, 1},
      {"no uninitialize", {&FakeInitialize, &FakeProcess, nullptr}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // g_lib is reset only in SetUp, so the count is cleared by hand for each case.
    g_lib.initializeCalls = 0;
    KCQuorAudioAPO host(c.entries);
    EXPECT_EQ(host.Initialize(8, 8, 48000, 512), c.initializeResult);
    EXPECT_EQ(g_lib.initializeCalls, c.libraryInitializeCalls);
    EXPECT_FALSE(host.IsInitialized());
    std::vector<float> in = Ramp(8 * 16), out(8 * 16, -5.0f);
    EXPECT_EQ(host.Process(in.data(), 16, out.data()), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -5.0f; }));
    // A handle without every entry point is never released, so a new
    // initialisation finds it and changes nothing.
    EXPECT_EQ(host.Uninitialize(), 0);
  }
}

TEST_F(DspHost, RefusedInitialisationIsReported) {
  LogCapture log;
  g_lib.failInitialize = true;
  KCQuorAudioAPO host(All());
  // A handle refused by the library gives -1, unlike the 0 that missing entry points give.
  EXPECT_EQ(host.Initialize(8, 8, 48000, 512), -1);
  EXPECT_FALSE(host.IsInitialized());
  EXPECT_TRUE(log.contains("could not get handle to the APO using QAAPO_Initialize proc"));
}

TEST_F(DspHost, SecondInitializeKeepsTheFirstFormats) {
  KCQuorAudioAPO host(All());
  ASSERT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  // Returns 0 without a second library call. The first formats and maximum stay in force.
  EXPECT_EQ(host.Initialize(2, 2, 44100, 256), 0);
  EXPECT_EQ(g_lib.initializeCalls, 1);
  EXPECT_EQ(host.InputFormat().channels, 8u);
  EXPECT_EQ(host.InputFormat().sampleRate, 48000u);
  EXPECT_EQ(g_lib.maxFrames, 512u);
}

TEST_F(DspHost, ProcessWritesOnlyOutputChannels0And1) {
  KCQuorAudioAPO host(All());
  ASSERT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  constexpr int kFrames = 64;
  const std::vector<float> in = Ramp(8 * kFrames);
  // Process gets the copy input, and the checks use in, so they still hold if the host writes into
  // its input buffer.
  std::vector<float> input = in, out(8 * kFrames, -7.0f);
  EXPECT_EQ(host.Process(input.data(), kFrames, out.data()), 1);
  EXPECT_TRUE(g_lib.recordsWellFormed);
  for (int f = 0; f < kFrames; ++f) {
    EXPECT_EQ(out[8 * f + 0], 2.0f * in[8 * f + 0]);
    EXPECT_EQ(out[8 * f + 1], 2.0f * in[8 * f + 1]);
    for (int c = 2; c < 8; ++c) ASSERT_EQ(out[8 * f + c], -7.0f) << "frame " << f << " channel " << c;
  }
}

TEST_F(DspHost, ProcessBeforeInitializeLeavesTheOutputAlone) {
  KCQuorAudioAPO host(All());
  std::vector<float> in = Ramp(8 * 32), out(8 * 32, 3.0f);
  EXPECT_EQ(host.Process(in.data(), 32, out.data()), 0);
  EXPECT_EQ(g_lib.processCalls, 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 3.0f; }));
}

TEST_F(DspHost, CountsTheLibraryCouldNotReadAreNotPassedOn) {
  KCQuorAudioAPO host(All());
  ASSERT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  std::vector<float> in = Ramp(8 * 32), out(8 * 32, 3.0f);
  // Zero and negative counts both return 0 and never reach the library.
  for (int frames : {0, -1, -4096}) EXPECT_EQ(host.Process(in.data(), frames, out.data()), 0) << frames;
  EXPECT_EQ(g_lib.processCalls, 0);

  // A stream without channels has no first input record to read the count from.
  KCQuorAudioAPO empty(All());
  // A zero-channel stream initialises successfully, yet every Process on it returns 0.
  ASSERT_EQ(empty.Initialize(0, 0, 48000, 512), 0);
  EXPECT_EQ(empty.Process(in.data(), 32, out.data()), 0);
  EXPECT_EQ(g_lib.processCalls, 0);
}

TEST_F(DspHost, LargeBlocksReachTheLibraryInPieces) {
  KCQuorAudioAPO host(All());
  ASSERT_EQ(host.Initialize(8, 8, 48000, 4096), 0);
  const std::vector<float> in = Ramp(8 * 4096, 0.0f);
  std::vector<float> input = in, out(8 * 4096, 0.0f);
  // Even with a maximum of 4096, the library sees pieces of at most 1024 frames. So 2500 frames go
  // as 1024 + 1024 + 452.
  EXPECT_EQ(host.Process(input.data(), 2500, out.data()), 1);
  EXPECT_EQ(g_lib.processFrames, (std::vector<std::uint32_t>{1024, 1024, 452}));
  for (int f = 0; f < 2500; ++f) ASSERT_EQ(out[8 * f + 1], 2.0f * in[8 * f + 1]) << f;
  // The frame right after the block keeps its initial 0, so no piece runs past 2500 frames.
  EXPECT_EQ(out[8 * 2500 + 1], 0.0f);
}

TEST_F(DspHost, NarrowOutputGetsNoAddressForTheSecondChannel) {
  KCQuorAudioAPO host(All());
  // With one channel, the fake writes channel 1 only if the host passes an address for it. Here
  // out[63] = 2 * 1.0 is the last frame written.
  ASSERT_EQ(host.Initialize(1, 1, 48000, 64), 0);
  std::vector<float> in(65, 1.0f), out(65, 9.0f);
  EXPECT_EQ(host.Process(in.data(), 64, out.data()), 1);
  EXPECT_EQ(out[63], 2.0f);
  EXPECT_EQ(out[64], 9.0f);  // nothing behind the last frame
}

TEST_F(DspHost, UninitializeReleasesOnceAndProcessStops) {
  KCQuorAudioAPO host(All());
  ASSERT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  // The first release returns 1 and the second returns 0. The library's uninitialize runs only
  // once.
  EXPECT_EQ(host.Uninitialize(), 1);
  EXPECT_EQ(host.Uninitialize(), 0);
  EXPECT_EQ(g_lib.uninitializeCalls, 1);
  EXPECT_FALSE(host.IsInitialized());
  std::vector<float> in = Ramp(8 * 8), out(8 * 8, 0.0f);
  EXPECT_EQ(host.Process(in.data(), 8, out.data()), 0);
  // A new instance after the release.
  EXPECT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  EXPECT_EQ(g_lib.initializeCalls, 2);
}

TEST_F(DspHost, ProcessDoesNotAllocate) {
  KCQuorAudioAPO host(All());
  ASSERT_EQ(host.Initialize(8, 8, 48000, 2048), 0);
  std::vector<float> in = Ramp(8 * 2048), out(8 * 2048);
  // The first call runs before the guard, so any first-use allocation is not counted. It adds 2
  // pieces of 1024, and the 20 guarded calls add 40 more. That makes 42 entries, within the 64
  // reserved, so the fake's push_back never allocates either.
  host.Process(in.data(), 2048, out.data());
  kelto::test::AllocationGuard guard;
  for (int i = 0; i < 20; ++i) host.Process(in.data(), 2048, out.data());
  EXPECT_EQ(guard.count(), 0u);
}

TEST_F(DspHost, MissingLibraryMakesEveryOperationANoOp) {
  LogCapture log;
  // The default constructor looks for the library on its own. Under this test's root it finds
  // nothing, and every later call must be a harmless no-op.
  KCQuorAudioAPO host;  // nothing is installed under this test's root
  EXPECT_FALSE(host.IsLoaded());
  EXPECT_TRUE(log.contains("could not got handle to the APO lib"));
  // Initialize returns 0 here too, so only IsInitialized tells success from a missing library.
  EXPECT_EQ(host.Initialize(8, 8, 48000, 512), 0);
  EXPECT_FALSE(host.IsInitialized());
  std::vector<float> in = Ramp(8 * 8), out(8 * 8, 1.5f);
  EXPECT_EQ(host.Process(in.data(), 8, out.data()), 0);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(host.Uninitialize(), 0);
}

// ---- the real library --------------------------------------------------------------------

std::string RealLibrary() {
  // The environment variable, when set, replaces the built path.
  if (const char* file = std::getenv("KELTO_TEST_APO_LIBRARY")) return file;
  return kelto::test::service::BuiltFile("../dsp/chain/library/libQuorAudioAPO.so");
}

TEST(DspHostWithLibrary, RendersTwoFiniteChannelsAndLeavesTheOthers) {
  const std::string library = RealLibrary();
  const std::string shell = kelto::test::service::BuiltFile("../shell/libQuorAudioShell.so");
  if (!std::filesystem::exists(library) || !std::filesystem::exists(shell))
    GTEST_SKIP() << "the DSP library or the shell library is not built";
  // The library loads the shell library from the system's folder.
  const std::string folder = kelto::host::systemPath("/Library/Application Support/Kelto/KeltoJk");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(shell, folder + "/libQuorAudioShell.so");

  // Kept outside the scope, so the skip decision comes after the host is destroyed and the IPC
  // objects are removed.
  bool initialised = false;
  {
    KCQuorAudioAPO host(library);
    ASSERT_TRUE(host.IsLoaded());
    const int result = host.Initialize(8, 8, 48000, 512);
    initialised = host.IsInitialized();
    // Processing runs only if the library really initialised. Otherwise the test ends in a skip
    // rather than a failure.
    if (result == 0 && initialised) {
      constexpr int kFrames = 512;
      const std::vector<float> noise = kelto::test::whiteNoise(8 * kFrames, 7, 0.25);
      std::vector<float> out(8 * kFrames, -3.0f);
      for (int block = 0; block < 4; ++block) {
        // Each of the four 512-frame blocks gets a fresh copy of the noise. Only the last block's
        // output is checked below.
        std::vector<float> in = noise;
        EXPECT_EQ(host.Process(in.data(), kFrames, out.data()), 1);
      }
      for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(std::isfinite(out[8 * f]) && std::isfinite(out[8 * f + 1])) << f;
        for (int c = 2; c < 8; ++c) ASSERT_EQ(out[8 * f + c], -3.0f) << "frame " << f << " channel " << c;
      }
      EXPECT_EQ(host.Uninitialize(), 1);
    }
  }
  // Runs whether or not initialisation succeeded, removing the IPC objects this process left
  // behind.
  kelto::test::service::RemoveIpcObjectsOf(::getpid());
  if (!initialised) GTEST_SKIP() << "the library found no parameter store (no session bus?)";
}

}  // namespace
