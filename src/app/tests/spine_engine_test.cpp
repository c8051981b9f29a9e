// Engine control through the built shell library over a store holding the
// three listening modes; the automatic on/off preferences; the application's
// user defaults.
#include <gtest/gtest.h>

#include "AppUserDefaults.h"
#include "JKControler.h"
#include "QuorAudioShellWapper.h"
#include "defaults.h"
#include "spine_shell_fixture.h"
#include "env_scope.h"
#include "testsupport.h"

namespace {

namespace defaults = kelto::host::defaults;
constexpr const char* kStore = "group.Kelto.Quor.Defaults";
constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";

// Each test gets a freshly installed shell library with the listening-mode presets registered in a
// temporary folder, then an engine plus a second shell instance, the reader, which inspects stored
// presets without going through the engine; TearDown releases the engine before the reader and
// only then removes the shell objects and library.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    spinetest::removeShellObjects();
    // GTEST_SKIP leaves the test body unrun, but TearDown still runs and clears what was set up so
    // far.
    if (!spinetest::installShellLibrary()) GTEST_SKIP() << "libQuorAudioShell.so is not built";
    ASSERT_TRUE(spinetest::registerListeningModePresets(folder.path()));
    engine = std::make_unique<JKControler>();
    ASSERT_TRUE(engine->hasShell());
    reader = CQuorAudioShellWapper::create();
    // A null handle means the shell refused the "APORenderC" stream, and every
    // presetValue/presetType read would then be meaningless.
    readerHandle = reader->initialize("APORenderC", 0, nullptr);
    ASSERT_NE(readerHandle, nullptr);
  }
  void TearDown() override {
    // The engine goes first so its shell instance is released while the library is still
    // installed.
    engine.reset();
    if (reader && readerHandle) reader->uninitialize(readerHandle);
    spinetest::removeShellObjects();
    spinetest::removeShellLibrary();
  }

  // A value of the pair's stored preset, read through a shell instance of its own.
  double presetValue(unsigned id, int outputMode, int soundMode) {
    // Starting at -1 keeps a failed read from passing for a stored 0.0 or 1.0.
    double v = -1.0;
    EXPECT_TRUE(reader->presetGetParameter(readerHandle, id, &v, outputMode, soundMode)) << id;
    return v;
  }
  unsigned presetType(int outputMode, int soundMode) {
    unsigned t = 0;
    EXPECT_TRUE(reader->presetGetType(readerHandle, outputMode, soundMode, &t));
    return t;
  }
  // The live value the shell stored for the service's DSP.
  static std::optional<double> live(unsigned id) {
    defaults::Suite suite(kStore);
    // Each parameter lives under "Param" followed by its decimal id, so id 12 is read from
    // "Param12".
    auto v = suite.value(kActiveKey, "Param" + std::to_string(id));
    // An absent key gives nullopt, as does any value asDouble declines to convert.
    return v ? v->asDouble() : std::nullopt;
  }

  kelto::test::TempDir folder;
  std::unique_ptr<JKControler> engine;
  std::unique_ptr<CQuorAudioShellWapper> reader;
  void* readerHandle = nullptr;
};

// Enabling must write the active flag into both sound modes 0 and 1 of output mode 0, and into the
// live store as well.
TEST_F(Engine, EffectSwitchReachesEverySoundModeOfTheActiveOutputMode) {
  EXPECT_TRUE(engine->setJKEnabled(true)) << "a new engine's first request may be a write";
  EXPECT_TRUE(engine->isJKEnabled());
  EXPECT_EQ(presetValue(QAAP_AMBISONICSV2_ACTIVE, 0, 0), 1.0);
  EXPECT_EQ(presetValue(QAAP_AMBISONICSV2_ACTIVE, 0, 1), 1.0);
  EXPECT_EQ(live(QAAP_AMBISONICSV2_ACTIVE), 1.0);
  EXPECT_TRUE(engine->setJKEnabled(false));
  EXPECT_FALSE(engine->isJKEnabled());
  EXPECT_EQ(presetValue(QAAP_AMBISONICSV2_ACTIVE, 0, 1), 0.0);
}

TEST_F(Engine, ANewEnginesFirstRequestMayBeAListeningMode) {
  EXPECT_TRUE(engine->setPresetIndex(2));
  // The mask 0x1C000 covers the three listening-mode bits 0x4000, 0x8000 and 0x10000; index 2 must
  // leave only 0x10000 set.
  EXPECT_EQ(presetType(0, 1) & 0x1C000u, 0x10000u);
}

TEST_F(Engine, UpmixIsSwitchedOffInTheActivePairAndTheSetterAnswersNo) {
  EXPECT_TRUE(engine->isUpMixEnabled());
  // The upmix switch takes effect even though the setter returns false.
  EXPECT_FALSE(engine->setUpMixEnabled(false));
  EXPECT_FALSE(engine->isUpMixEnabled());
  EXPECT_EQ(presetValue(QAAP_SURROUND_UPMIX_ACTIVE, 0, 0), 0.0);
  // Only sound mode 0 is changed; mode 1 keeps its 1.0.
  EXPECT_EQ(presetValue(QAAP_SURROUND_UPMIX_ACTIVE, 0, 1), 1.0) << "only the active sound mode";
}

TEST_F(Engine, LiveParametersReachTheStore) {
  engine->calibrate();
  engine->setCircumferenceValue(57.5f);
  engine->setInterAuralArcValue(25.25f);
  EXPECT_EQ(live(QAAP_AMBISONICSV2_CALIB), 1.0);
  EXPECT_EQ(live(QAAP_AMBISONICSV2_HEAD_CIRCUMFERENCE_CM), 57.5);
  EXPECT_EQ(live(QAAP_AMBISONICSV2_INTERAURAL_ARC_CM), 25.25);
  engine->setIMU(true);
  // setIMU(true) stores 0.0 and setIMU(false) stores 1.0.
  EXPECT_EQ(live(QAAP_AMBISONICSV2_SENSOR_TYPE), 0.0) << "Bluetooth LE tracker";
  engine->setIMU(false);
  EXPECT_EQ(live(QAAP_AMBISONICSV2_SENSOR_TYPE), 1.0) << "camera";
}

TEST_F(Engine, ListeningModesSetTheirBitOnEverySoundMode) {
  EXPECT_EQ(engine->getCurrnetPresetIndex(), 0);
  // The order 1, 2, 0 ends on index 0, so the check after the bad indexes shows they left the
  // stored mode unchanged.
  for (std::int64_t index : {1, 2, 0}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(engine->setPresetIndex(index));
    EXPECT_EQ(engine->getCurrnetPresetIndex(), index);
    const unsigned bit = JKControler::kListeningModeBits[index];
    EXPECT_EQ(presetType(0, 0) & 0x1C000u, bit);
    EXPECT_EQ(presetType(0, 1) & 0x1C000u, bit);
  }
  // Indexes above 2 and negative ones are rejected.
  for (std::int64_t bad : {3, -1, 100}) EXPECT_FALSE(engine->setPresetIndex(bad)) << bad;
  EXPECT_EQ(engine->getCurrnetPresetIndex(), 0);
}

TEST_F(Engine, PresetTypesReadAsListeningModes) {
  struct Case {
    unsigned type;
    std::int64_t index;
  } cases[] = {{0x14000, 0}, {0x18000, 1}, {0x10000, 2}, {0x8000, 1}, {0x4000, 0}, {0, 0}};
  for (const Case& c : cases) {
    // The whole 0x1C000 field is rewritten each time, so the masked read must return exactly
    // c.type.
    ASSERT_TRUE(engine->setSubTypeValue(1.0, c.type, 0x1C000));
    EXPECT_EQ(presetType(-1, -1) & 0x1C000u, c.type);
    EXPECT_EQ(engine->getCurrnetPresetIndex(), c.index) << std::hex << c.type;
  }
}

TEST_F(Engine, SubTypeValueEnablesOnlyForExactlyOne) {
  // Writing 1.0 sets 0x8000; the following call's mask 0x8000 clears it again while 0.5 leaves
  // 0x4000 unset.
  ASSERT_TRUE(engine->setSubTypeValue(1.0, 0x8000, 0x14000));
  double value = -1.0;
  EXPECT_TRUE(engine->getSubtypeValue(&value, 0x8000));
  EXPECT_EQ(value, 1.0);
  ASSERT_TRUE(engine->setSubTypeValue(0.5, 0x4000, 0x8000));
  // A clear bit makes the getter answer false and still write 0.0.
  EXPECT_FALSE(engine->getSubtypeValue(&value, 0x8000));
  EXPECT_EQ(value, 0.0);
  EXPECT_FALSE(engine->getSubtypeValue(&value, 0x4000)) << "0.5 enables nothing";
  EXPECT_FALSE(engine->getSubtypeValue(nullptr, 0x4000));
}

// Two passes: first KELTO_ROOT points at an empty folder so no library is found, then the library
// is present but the stream name is unknown. In both, the engine has no shell and every call is
// expected to fail quietly.
TEST(EngineWithoutShell, EveryRequestAnswersNoOrZero) {
  kelto::test::TempDir emptyRoot;
  for (bool libraryThere : {false, true}) {
    SCOPED_TRACE(libraryThere ? "stream refused" : "no library");
    // A root without the library (a library once loaded stays found at its old path).
    kelto::test::EnvScope root("KELTO_ROOT", libraryThere ? std::getenv("KELTO_ROOT") : emptyRoot.path().c_str());
    // If the library cannot be installed, the second pass is skipped rather than failed.
    if (libraryThere && !spinetest::installShellLibrary()) continue;
    JKControler engine(libraryThere ? "APONoSuchStream" : "APORenderC");
    EXPECT_FALSE(engine.hasShell());
    EXPECT_FALSE(engine.setJKEnabled(true));
    EXPECT_FALSE(engine.isJKEnabled());
    EXPECT_FALSE(engine.isUpMixEnabled());
    EXPECT_FALSE(engine.setPresetIndex(1));
    EXPECT_EQ(engine.getCurrnetPresetIndex(), 0);
    EXPECT_FALSE(engine.setSubTypeValue(1.0, 0x4000, 0x18000));
    double v = 7.0;
    EXPECT_FALSE(engine.getSubtypeValue(&v, 0x4000));
    // The out-parameter is zeroed even on failure, so 7.0 becomes 0.0.
    EXPECT_EQ(v, 0.0);
    engine.calibrate();
    engine.setIMU(true);
  }
  // Without a fixture this test removes what its second pass installed.
  spinetest::removeShellObjects();
  spinetest::removeShellLibrary();
}

// Clearing the three keys forces the first-launch path. Constructing JackSensingPrefs then stores
// keysReady "YES" and both flags on. The later instance reads AutoOff as a stored false and AutoOn
// from the text "YES".
TEST(JackSensing, FirstLaunchStoresBothFlagsOnAndLaterLaunchesReadThem) {
  AppUserDefaults& d = AppUserDefaults::standard();
  for (const char* key : {"keysReady", "AutoOff", "AutoOn"}) d.removeObject(QString::fromLatin1(key));
  {
    JackSensingPrefs prefs;
    EXPECT_TRUE(prefs.isAutoOff());
    EXPECT_TRUE(prefs.isAutoOn());
  }
  EXPECT_EQ(d.stringForKey(QStringLiteral("keysReady")), QStringLiteral("YES"));
  EXPECT_TRUE(d.boolForKey(QStringLiteral("AutoOff")));
  d.setBool(QStringLiteral("AutoOff"), false);
  d.setString(QStringLiteral("AutoOn"), QStringLiteral("YES"));
  JackSensingPrefs later;
  EXPECT_FALSE(later.isAutoOff());
  EXPECT_TRUE(later.isAutoOn());
}

TEST(UserDefaults, ValuesReadBackAsTheApplicationWroteThem) {
  // A suite of its own keeps these keys apart from the standard defaults; it is deleted at the
  // end.
  AppUserDefaults d{"com.kelto.jk.test"};
  EXPECT_FALSE(d.hasObject(QStringLiteral("Circumference")));
  EXPECT_EQ(d.floatForKey(QStringLiteral("Circumference")), 0.0f);
  EXPECT_FALSE(d.boolForKey(QStringLiteral("KeyIMUActiveKey")));

  d.setFloat(QStringLiteral("Circumference"), 57.5f);
  EXPECT_EQ(d.floatForKey(QStringLiteral("Circumference")), 57.5f);
  d.setString(QStringLiteral("firstTimeNoGUI"), QStringLiteral("NO"));
  EXPECT_TRUE(d.hasObject(QStringLiteral("firstTimeNoGUI")));
  // The text "NO" reads as false here, while "YES" below reads as true.
  EXPECT_FALSE(d.boolForKey(QStringLiteral("firstTimeNoGUI")));
  d.setString(QStringLiteral("AutoOn"), QStringLiteral("YES"));
  EXPECT_TRUE(d.boolForKey(QStringLiteral("AutoOn")));

  const QVariantMap camera{{QStringLiteral("CameraNameKey"), QStringLiteral("FaceTime HD")},
                           {QStringLiteral("UniqueIDKey"), QStringLiteral("0x1234")}};
  d.setDictionary(QStringLiteral("CameraKey"), camera);
  EXPECT_EQ(d.dictionaryForKey(QStringLiteral("CameraKey")), camera);
  // A key holding a dictionary gives no string value; the reverse is checked after the overwrite.
  EXPECT_FALSE(d.stringForKey(QStringLiteral("CameraKey")).has_value());
  // The same key may hold a text later, and no dictionary then.
  d.setString(QStringLiteral("CameraKey"), QStringLiteral("No Camera"));
  EXPECT_EQ(d.stringForKey(QStringLiteral("CameraKey")), QStringLiteral("No Camera"));
  EXPECT_FALSE(d.dictionaryForKey(QStringLiteral("CameraKey")).has_value());

  EXPECT_TRUE(d.removeObject(QStringLiteral("CameraKey")));
  EXPECT_FALSE(d.hasObject(QStringLiteral("CameraKey")));
  EXPECT_TRUE(d.removeObject(QStringLiteral("CameraKey"))) << "removing an absent key is no failure";
  (void)defaults::Suite::deleteSuite("com.kelto.jk.test");
}

}  // namespace
