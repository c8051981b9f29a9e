// A first start of the system in either order: the control application's
// engine control writes its start-up values before any sound has run, or
// after the service's DSP has started (or some other program stored values
// first). Every way the shipped default presets get registered, the values
// stored before stay, and the switch and the listening mode change what the
// headphones play. The rigs (simulated
// devices, a private PipeWire session) supply the service with a client
// playing a tone into "Jk Headphones" and a way to listen to the headphones;
// the application's requests run in jk_engine, a process of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DefaultPresets.h"
#include "audio_rig.h"
#include "defaults.h"

namespace startorder {

inline constexpr const char* kSuite = "group.Kelto.Quor.Defaults";
inline constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";

// Runs the engine control in its own process; its exit status, and what it printed.
inline int Engine(const std::vector<std::string>& requests, std::string* printed = nullptr) {
  const std::string out = kelto::host::homePath("jk_engine.out");
  std::error_code ignored;
  fs::remove(out, ignored);
  std::vector<std::string> args = {KELTO_JK_ENGINE};
  args.insert(args.end(), requests.begin(), requests.end());
  const pid_t pid = Spawn(args, out);
  Started().push_back(pid);
  const int status = Finish(pid);
  const std::string text = Slurp(out);
  if (printed) {
    // Only the state lines; the engine control may log too.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      if (line.rfind("switch ", 0) == 0 || line.rfind("mode ", 0) == 0) *printed += line + "\n";
      at = end + 1;
    }
  }
  if (status != 0) std::printf("jk_engine said:\n%s\n", text.c_str());
  return status;
}

inline bool Registered() {
  return kelto::shell::DefaultPresetsOf("APORenderC") == kelto::shell::DefaultPresets::registered;
}

// The active value of a parameter, as the DSP loads it.
inline std::optional<double> Stored(unsigned id) {
  kelto::host::defaults::Suite suite(kSuite);
  auto v = suite.value(kActiveKey, "Param" + std::to_string(id));
  return v ? v->asDouble() : std::nullopt;
}

// What the application writes at a first windowed start: upmixing off, the
// effect off while the first-run message shows, and the head measurements.
inline const std::vector<std::string> kApplicationStart = {"upmix",         "off", "switch",     "off",
                                                          "circumference", "58",  "interaural", "27"};

enum class Order {
  applicationFirst,  // the engine control's start-up requests, then the first sound
  audioFirst,        // the first sound, then the engine control's requests
  valuesFirst,       // another program stored the head sizes, then the first sound
};

inline std::string OrderName(Order order) {
  switch (order) {
    case Order::applicationFirst: return "ApplicationFirst";
    case Order::audioFirst: return "AudioFirst";
    case Order::valuesFirst: return "ValuesFirst";
  }
  return "";
}

inline void FirstStart(Rig& rig, Order order) {
  if (order == Order::applicationFirst) {
    ASSERT_EQ(Engine(kApplicationStart), 0) << "the engine control's requests are accepted before any sound ran";
    rig.StartAudio();
    if (::testing::Test::HasFatalFailure()) return;
  } else {
    if (order == Order::valuesFirst) {
      // Written straight into the active values, as a program that never
      // registers presets would: the store is not empty any more.
      kelto::host::defaults::Suite suite(kSuite);
      ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param2408", 61.0));
      ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param2409", 29.0));
    }
    rig.StartAudio();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(Hears(rig, Sound::rendered, "first sound")) << "the shipped presets switch the renderer on";
    ASSERT_TRUE(Registered());
    if (order == Order::valuesFirst) {
      EXPECT_EQ(Stored(2408), 61.0) << "kept through the registration";
      EXPECT_EQ(Stored(2409), 29.0) << "kept through the registration";
    }
    ASSERT_EQ(Engine(kApplicationStart), 0);
  }
  EXPECT_TRUE(Registered()) << "the shipped presets are registered";
  EXPECT_EQ(Stored(2408), 58.0) << "the head circumference the application stored";
  EXPECT_EQ(Stored(2409), 27.0) << "the interaural arc the application stored";
  EXPECT_EQ(Stored(2040), 0.0);
  EXPECT_TRUE(Hears(rig, Sound::dry, "switch off")) << "the effect is off during the first-run message";

  ASSERT_EQ(Engine({"switch", "on", "mode", "2"}), 0);
  EXPECT_TRUE(Hears(rig, Sound::rendered, "switch on, listening mode 2"));
  EXPECT_EQ(Stored(2041), 2.0) << "the listening mode's room preset";
  std::string state;
  ASSERT_EQ(Engine({"state"}, &state), 0);
  EXPECT_EQ(state, "switch on\nmode 2\n") << "what the application reads back";
  ASSERT_EQ(Engine({"switch", "off"}), 0);
  EXPECT_TRUE(Hears(rig, Sound::dry, "switch off, listening mode 2"));
}

}  // namespace startorder

