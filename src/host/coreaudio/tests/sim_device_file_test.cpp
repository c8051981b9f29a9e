/*
 * Tests loading simulated audio devices from a text file and from the environment. Each test
 * writes a device file into a temporary folder, loads it, then reads device properties back
 * through the HAL property calls. The fixture resets the simulator before and after each test, so
 * the device list starts empty every time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "audio_hal.h"
#include "output_unit.h"
#include "testsupport.h"

using namespace kelto::host::hal;

namespace {

class SimDeviceFile : public ::testing::Test {
 protected:
  void SetUp() override { resetSim(); }
  void TearDown() override { resetSim(); }

  // Every call writes to the same devices.txt and replaces what an earlier call wrote, so a loop
  // can reuse one path.
  std::string write(const std::string& text) {
    const std::string path = dir.path() + "/devices.txt";
    std::ofstream(path) << text;
    return path;
  }

  static std::vector<ObjectID> devices() {
    std::vector<ObjectID> list;
    getObjectList(kSystemObject, {kPropDevices, kScopeGlobal, kElementMain}, &list);
    return list;
  }

  kelto::test::TempDir dir;
};

// The starting value is not 0, so a read that stores nothing cannot pass a check that expects 0.
std::uint32_t u32(ObjectID o, const PropertyAddress& a) {
  std::uint32_t v = 0xDEAD;
  getUInt32(o, a, &v);
  return v;
}

}  // namespace

TEST_F(SimDeviceFile, DescribesDevicesWithTheirOptions) {
  // Comment lines, blank lines and trailing comments add no device, so four devices result, in
  // file order. Options left out take their defaults: the USB device gets two channels.
  const std::string path = write(
      "# a machine\n"
      "output \"Built-in Output\" transport=bltn jack=hdpn default alert\n"
      "\n"
      "output \"Jk Headphones\" channels=8 transport=virt rate=44100 rates=44100,48000 volume=1 sink=null\n"
      "output \"USB \\\"DAC\\\"\" controls=channels buffer=256 uid=dac-1   # trailing comment\n"
      "input \"Mic\" channels=1\n");
  std::string error;
  ASSERT_TRUE(loadSimDevices(path, &error)) << error;
  const std::vector<ObjectID> list = devices();
  ASSERT_EQ(list.size(), 4u);
  std::string name;
  getString(list[2], {kPropDeviceName, kScopeGlobal, 0}, &name);
  EXPECT_EQ(name, "USB \"DAC\"");
  // The one device marked default becomes both the default output and the default system output.
  EXPECT_EQ(u32(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, 0}), list[0]);
  EXPECT_EQ(u32(kSystemObject, {kPropDefaultSystemOutputDevice, kScopeGlobal, 0}), list[0]);
  EXPECT_EQ(u32(list[0], {kPropTransportType, kScopeGlobal, 0}), kTransportBuiltIn);
  EXPECT_EQ(u32(list[0], {kPropDataSource, kScopeOutput, 0}), kDataSourceHeadphones);
  PropertyValue v;
  getProperty(list[1], {kPropStreamConfiguration, kScopeOutput, kElementWildcard}, &v);
  EXPECT_EQ(std::get<StreamConfiguration>(v).totalChannels(), 8u);
  EXPECT_EQ(u32(list[1], {kPropNominalSampleRate, kScopeGlobal, 0}), 44100u);
  EXPECT_EQ(u32(list[2], {kPropBufferFrameSize, kScopeGlobal, 0}), 256u);
  getString(list[2], {kPropDeviceUID, kScopeGlobal, 0}, &name);
  EXPECT_EQ(name, "dac-1");
  // With controls=channels, a two-channel output owns one volume control per channel, so two.
  getProperty(list[2], {kPropOwnedObjects, kScopeOutput, kElementWildcard}, {kClassVolumeControl}, &v);
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(v).size(), 2u);  // channels 1 and 2
  getProperty(list[3], {kPropStreamConfiguration, kScopeInput, kElementWildcard}, &v);
  EXPECT_EQ(std::get<StreamConfiguration>(v).totalChannels(), 1u);
}

TEST_F(SimDeviceFile, AWrongLineAddsNothingAndIsNamed) {
  struct Case {
    const char* line;
    const char* says;
  } cases[] = {
      {"speaker \"X\"", "expected"},
      {"output X", "double quotes"},
      {"output \"X", "unterminated"},
      {"output \"X\" channels=0", "channels"},
      {"output \"X\" channels=2.5", "channels"},
      {"output \"X\" transport=usb", "transport"},
      {"output \"X\" volume=1.5", "volume"},
      {"output \"X\" rate=nan", "rate"},
      {"output \"X\" buffer=99999", "buffer"},
      {"output \"X\" colour=red", "unknown key"},
      {"output \"X\" default=1", "takes no value"},
      {"output \"X\" sink=tape", "sink"},
      {"input \"X\" jack=hdpn", "input device"},
  };
  for (const Case& c : cases) {
    const std::string path = write(std::string("output \"Fine\"\n") + c.line + "\n");
    std::string error;
    EXPECT_FALSE(loadSimDevices(path, &error)) << c.line;
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A failure anywhere rejects the whole file, so even the valid first device is not added.
    EXPECT_TRUE(devices().empty()) << c.line;
  }
  std::string error;
  EXPECT_FALSE(loadSimDevices(dir.path() + "/missing.txt", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  // Every option here parses, yet the load still fails because the wav sink's folder does not
  // exist.
  const std::string unwritable = write("output \"A\"\noutput \"B\" sink=wav:" + dir.path() + "/no/dir/x.wav\n");
  EXPECT_FALSE(loadSimDevices(unwritable, &error));
  sim().flushNotifications();
  EXPECT_TRUE(devices().empty());
}

TEST_F(SimDeviceFile, TheSimBuildDefaultsToABuiltInOutputAndTheVirtualDevice) {
  // The variable is unset here, so the built-in pair is loaded: a built-in default output first,
  // then "Jk Headphones".
  kelto::test::EnvScope env("KELTO_SIM_AUDIO_DEVICES", nullptr);
  std::string error;
  ASSERT_TRUE(configureSimFromEnvironment(&error));
  const std::vector<ObjectID> list = devices();
  ASSERT_EQ(list.size(), 2u);
  std::string name;
  getString(list[1], {kPropDeviceName, kScopeGlobal, 0}, &name);
  EXPECT_EQ(name, "Jk Headphones");
  EXPECT_EQ(u32(kSystemObject, {kPropDefaultOutputDevice, kScopeGlobal, 0}), list[0]);
  EXPECT_EQ(u32(list[0], {kPropTransportType, kScopeGlobal, 0}), kTransportBuiltIn);

  // The reset clears the first configuration. With the variable set, the loaded list holds only
  // the devices in the named file.
  resetSim();
  kelto::test::EnvScope file("KELTO_SIM_AUDIO_DEVICES", write("output \"Only\"\n").c_str());
  ASSERT_TRUE(configureSimFromEnvironment(&error));
  EXPECT_EQ(devices().size(), 1u);
}
