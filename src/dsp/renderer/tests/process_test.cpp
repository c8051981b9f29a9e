// The block entry points as far as they stand on their own: the smooth-bypass
// cross-fade to the dry fold-down, and the absence of allocation on the audio
// thread.
#include "renderer_test_util.h"

#include "testsupport.h"

#include <cmath>
#include <vector>

namespace {

using namespace kelto::test::renderer;

std::vector<float> sixChannelBlock(int frames) {
  std::vector<float> in(static_cast<std::size_t>(frames) * 6);
  const float frame[6] = {1, 2, 4, 100, 8, 16};
  for (int n = 0; n < frames; ++n) {
    for (int c = 0; c < 6; ++c) in[static_cast<std::size_t>(n) * 6 + static_cast<std::size_t>(c)] = frame[c];
  }
  return in;
}

TEST(RendererSmoothBypass, BypassSettlesOnTheDryFoldDown) {
  auto r = makeRenderer(48000, 6, 2);
  ASSERT_TRUE(r);
  r->SetParam(245, 0.0f);
  const int frames = 512;
  const auto in = sixChannelBlock(frames);
  std::vector<float> out(static_cast<std::size_t>(frames) * 2, -1.0f);
  AmbisonicsSetByPassValue(r.get(), 1);
  EXPECT_EQ(currentBank(*r).bypassValue, 1);
  for (int block = 0; block < 10; ++block) {  // > 58 ms
    AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), frames, nullptr);
  }
  EXPECT_EQ(r->m_bXfadeActive.load(), 0);
  const float centre = static_cast<float>(0.70710678 * 4.0);
  EXPECT_FLOAT_EQ(out[0], 1 + 8 + centre);  // the LFE is dropped
  EXPECT_FLOAT_EQ(out[1], 2 + 16 + centre);
  EXPECT_FLOAT_EQ(out[out.size() - 2], 1 + 8 + centre);

  // Leaving bypass fades back to the rendered signal and stays there.
  AmbisonicsSetByPassValue(r.get(), 0);
  for (int block = 0; block < 10; ++block) {
    AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), frames, nullptr);
  }
  EXPECT_EQ(r->m_fXfadeGain, 1.0f);
  EXPECT_EQ(r->m_bXfadeActive.load(), 0);
}

// The first switch after Init fades like every later one: exp(-1/(0.005 fs))
// per frame from full weight, so after 1 ms the rendered signal still has
// about 82 % of it and the fade runs on.
TEST(RendererSmoothBypass, FirstSwitchAfterInitFadesLikeTheOthers) {
  auto r = makeRenderer(48000, 2, 2);
  ASSERT_TRUE(r);
  AmbisonicsSetByPassValue(r.get(), 1);
  std::vector<float> in(48 * 2, 0.25f), out(48 * 2);
  AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), 48, nullptr);
  EXPECT_EQ(r->m_bXfadeActive.load(), 1);
  EXPECT_NEAR(r->m_fXfadeGain, std::exp(-48.0 / 240.0), 1e-4);
}

TEST(RendererSmoothBypass, LeavingBypassAtFullGainEndsAfterOneFrame) {
  auto r = makeRenderer(48000, 2, 2);
  ASSERT_TRUE(r);
  r->m_fXfadeGain = 1.0f;
  AmbisonicsSetByPassValue(r.get(), 0);
  std::vector<float> in(64 * 2, 0.25f), out(64 * 2);
  AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), 64, nullptr);
  EXPECT_EQ(r->m_bXfadeActive.load(), 0);
  EXPECT_EQ(r->m_fXfadeGain, 1.0f);
}

TEST(RendererSmoothBypass, LongBlocksRunInPieces) {
  auto r = makeRenderer(48000, 2, 2);
  ASSERT_TRUE(r);
  AmbisonicsSetByPassValue(r.get(), 1);
  const int frames = 5000;
  std::vector<float> in(static_cast<std::size_t>(frames) * 2, 0.5f), out(in.size(), 0.0f);
  for (int i = 0; i < 4; ++i) AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), frames, nullptr);
  EXPECT_FLOAT_EQ(out.back(), 0.5f * currentBank(*r).bypassGain);
}

TEST(RendererAudioThread, BlocksDoNotAllocate) {
  auto r = makeRenderer(48000, 8, 2);
  ASSERT_TRUE(r);
  HeadTrackingData_t h = yawRecord(0.2f);
  std::vector<float> in(512 * 8, 0.1f), out(512 * 2);
  for (int i = 0; i < 4; ++i) AmbisonicsProcessAudio(r.get(), in.data(), out.data(), 512, h.data);
  AmbisonicsSetByPassValue(r.get(), 1);
  {
    kelto::test::AllocationGuard guard;
    for (int i = 0; i < 40; ++i) {
      h = yawRecord(0.2f + 0.01f * static_cast<float>(i));
      AmbisonicsProcessAudio(r.get(), in.data(), out.data(), 512, h.data);
      AmbisonicsProcessAudioSmoothBypass(r.get(), in.data(), out.data(), 512, h.data);
      AmbisonicsProcessHeadDataOnly(r.get(), h.data);
    }
    EXPECT_EQ(guard.count(), 0u);
  }
}

}  // namespace
