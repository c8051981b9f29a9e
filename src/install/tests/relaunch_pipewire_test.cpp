// The installed application on a private PipeWire session, started twice by
// a user who left the effect on. KeltoLoop cannot read the jack of a
// PipeWire sink, which says nothing about the headphones: the effect stays
// on and the headphones play the processed sound after either start.
#include "installed_app.h"
#include "pipewire_rig.h"

namespace {

using namespace installedapp;
using kelto::test::service::WaitFor;

TEST(RelaunchOnPipeWire, TheStoredSwitchStaysOnAndTheHeadphonesPlayTheProcessedSound) {
  ASSERT_NE(kelto::host::systemRoot(), "/") << "tests run under a root of their own";
  InstallTree();
  AnswerFirstRunQuestions();
  ASSERT_EQ(Engine({"switch", "on"}), 0) << "the user left the effect on";
  PipeWireRig rig;
  ASSERT_TRUE(rig.SessionUp());
  rig.PrepareService();
  InstalledApp app;
  for (const char* start : {"first start", "second start"}) {
    SCOPED_TRACE(start);
    app.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    rig.AwaitService();
    EXPECT_TRUE(Hears(rig, Sound::rendered, start));
    EXPECT_EQ(Stored(2040), 1.0) << "the stored switch";
    EXPECT_EQ(app.Count("Jack disconnected"), 0u);
    EXPECT_EQ(app.Quit(), 0);
  }
}

}  // namespace
