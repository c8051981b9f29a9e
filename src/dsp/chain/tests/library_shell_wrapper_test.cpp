// CQuorAudioShellWapper against the shell library of this system: which names
// it binds, that its methods reach the shell, and what it does without the
// library or with a library that lacks the names. Run under dbus-run-session.
#include <gtest/gtest.h>

#include <string>

#include "QuorAudioShellWapper.h"
#include "library_test_support.h"
#include "testsupport.h"

namespace {

// Each test starts and ends with every named object of the effect and shell removed and the
// parameter store deleted, so values or connections left by one test cannot reach the next.
class ShellWrapper : public ::testing::Test {
 protected:
  void SetUp() override { apotest::removeEverything(); }
  void TearDown() override { apotest::removeEverything(); }
};

TEST_F(ShellWrapper, WithoutTheLibraryThereIsNoWrapper) {
  kelto::test::TempDir emptyRoot;
  // With KELTO_ROOT pointing at an empty temporary directory, the install folder holds no shell
  // library; the scope restores the variable when the test ends.
  kelto::test::EnvScope root("KELTO_ROOT", emptyRoot.path().c_str());
  EXPECT_EQ(CQuorAudioShellWapper::create(), nullptr);
  // A null or empty path yields no wrapper at all, not a wrapper with nothing bound.
  EXPECT_EQ(CQuorAudioShellWapper::createFromFile(nullptr), nullptr);
  EXPECT_EQ(CQuorAudioShellWapper::createFromFile(""), nullptr);
}

TEST_F(ShellWrapper, ALibraryWithoutTheNamesAnswersNoForEachMethod) {
  // The DSP library itself exports none of the KeltoFX_ names.
  auto wrapper = CQuorAudioShellWapper::createFromFile(KELTO_APO_LIBRARY);
  ASSERT_NE(wrapper, nullptr);
  for (int i = 0; i < CQuorAudioShellWapper::kFunctionCount; ++i) EXPECT_FALSE(wrapper->IsBound(i)) << i;
  double value = 0;
  int a = 0;
  int b = 0;
  // With no name bound, each method answers null or false instead of calling through.
  EXPECT_EQ(wrapper->initialize("APORenderC", 0, nullptr), nullptr);
  EXPECT_FALSE(wrapper->uninitialize(&a));
  EXPECT_FALSE(wrapper->setParameter(&a, 27, 1.0));
  EXPECT_FALSE(wrapper->getParameter(&a, 27, &value));
  EXPECT_FALSE(wrapper->presetGetActive(&a, &a, &b));
}

#ifdef KELTO_SHELL_LIBRARY

TEST_F(ShellWrapper, BindsTwentyOneNamesOfTheShellAndItsMethodsReachThem) {
  apotest::install(KELTO_SHELL_LIBRARY, "libQuorAudioShell.so");
  auto wrapper = CQuorAudioShellWapper::create();
  ASSERT_NE(wrapper, nullptr);
  int bound = 0;
  for (int i = 0; i < CQuorAudioShellWapper::kFunctionCount; ++i) {
    const std::string name = CQuorAudioShellWapper::FunctionName(i);
    // Only these two names are missing from the shell, so 21 slots bind; with that count,
    // kFunctionCount is 23, and index 23 is past the end, where FunctionName answers null.
    const bool unexported = name == "KeltoFX_Preset_GetParametersArray" || name == "KeltoFX_Preset_SetParametersArray";
    EXPECT_EQ(wrapper->IsBound(i), !unexported) << name;
    bound += wrapper->IsBound(i) ? 1 : 0;
  }
  EXPECT_EQ(bound, 21);
  EXPECT_EQ(CQuorAudioShellWapper::FunctionName(23), nullptr);

  void* shell = wrapper->initialize("APORenderC", 0, nullptr);
  ASSERT_NE(shell, nullptr);
  // The value -4.0 is set and read back for id 27, which shows that both calls reach the same
  // shell instance.
  EXPECT_TRUE(wrapper->setParameter(shell, 27, -4.0));
  double value = 0;
  EXPECT_TRUE(wrapper->getParameter(shell, 27, &value));
  EXPECT_EQ(value, -4.0);
  unsigned ids[] = {27, 335};
  double values[] = {-2.0, 0.0};
  double read[2] = {};
  EXPECT_TRUE(wrapper->setParametersArray(shell, ids, values, 2));
  EXPECT_TRUE(wrapper->getParametersArray(shell, ids, read, 2));
  EXPECT_EQ(read[0], -2.0);
  EXPECT_EQ(read[1], 0.0);
  // Reading the store through its own suite shows that the shell wrote the last array value for id
  // 27, -2.0, as Param27 under the General key.
  kelto::host::defaults::Suite suite(apotest::kSuite);
  const auto stored = suite.value(apotest::kGeneralKey, "Param27");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->asDouble(), -2.0) << "the shell keeps the active values in the store";

  int outputModes = -1;
  int soundModes = -1;
  EXPECT_TRUE(wrapper->presetGetCount(shell, &outputModes, &soundModes));
  EXPECT_GE(outputModes, 0);
  // The same call under two names: both set the type of the active preset.
  EXPECT_TRUE(wrapper->presetSetActive(shell, 0, 0));
  ASSERT_TRUE(wrapper->presetSetType(shell, -1, -1, 0x4000u));
  // typeA and typeB start at different values, so a getter that wrote nothing would fail its
  // check.
  unsigned typeA = 1;
  unsigned typeB = 2;
  EXPECT_TRUE(wrapper->getCurrentType(shell, -1, -1, &typeA));
  EXPECT_TRUE(wrapper->presetGetType(shell, -1, -1, &typeB));
  EXPECT_EQ(typeA, 0x4000u);
  EXPECT_EQ(typeB, 0x4000u);

  double presetValues[1] = {5.0};
  // Both names are unbound here, so each call returns false and presetValues keeps 5.0.
  EXPECT_FALSE(wrapper->presetSetParametersArray(shell, ids, presetValues, 1, 0, 0, 0));
  EXPECT_FALSE(wrapper->presetGetParametersArray(shell, ids, presetValues, 1, 0, 0, 0));
  EXPECT_EQ(presetValues[0], 5.0) << "nothing was called";
  EXPECT_TRUE(wrapper->uninitialize(shell));
  // After uninitialize, an unknown stream name makes initialize return null.
  EXPECT_EQ(wrapper->initialize("NoSuchStream", 0, nullptr), nullptr);
}

#endif  // KELTO_SHELL_LIBRARY

}  // namespace
