// Helpers for the tests of the shell object: a clean store, a registered
// preset file built in memory, and a recorder of the change notifications the
// process itself posts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "KeltoFXImpl.h"
#include "UserDefaultsUtils.h"
#include "defaults.h"
#include "dispatch.h"
#include "notify.h"
#include "presets.h"
#include "shell_test_support.h"

namespace shelltest {

constexpr const char* kHeadphoneConnection = "KAQACAPO";
constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
constexpr const char* kDefaultPresetsKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default";
constexpr const char* kUserKeyPrefix = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\User\\Mode ";

inline void clearStore() { kelto::host::defaults::Suite(kKeltoDefaultsSuite).clear(); }

inline void removeShellObjects() {
  removeConnectionObjects(kHeadphoneConnection);
  removeConnectionObjects("KAQAAPO");
}

// A stored value of the suite, or nullopt.
inline std::optional<kelto::host::defaults::Value> stored(const std::string& key, const std::string& name) {
  kelto::host::defaults::Suite suite(kKeltoDefaultsSuite);
  auto v = suite.value(key, name);
  if (!v) return std::nullopt;
  return *v;
}

inline std::optional<double> storedDouble(const std::string& key, const std::string& name) {
  auto v = stored(key, name);
  return v ? v->asDouble() : std::nullopt;
}

inline std::optional<unsigned> storedDword(const std::string& key, const std::string& name) {
  auto v = stored(key, name);
  return v ? v->asUInt32() : std::nullopt;
}

inline std::vector<std::string> storedNames(const std::string& key) {
  kelto::host::defaults::Suite suite(kKeltoDefaultsSuite);
  auto names = suite.valueNames(key);
  return names ? *names : std::vector<std::string>{};
}

inline std::string userKey(int outputMode, int soundMode) {
  return kUserKeyPrefix + std::to_string(outputMode) + "," + std::to_string(soundMode) + ",0";
}

struct PresetDescription {
  int outputMode;
  int soundMode;
  unsigned tags;
  unsigned short flags;
  std::string name;
  std::vector<std::pair<unsigned, double>> parameters;
};

inline std::vector<unsigned char> bpamFile(const std::vector<PresetDescription>& presets,
                                           const std::vector<std::pair<unsigned char, std::string>>& outputNames = {}) {
  CQuorAudioPresetSet set;
  for (const PresetDescription& description : presets) {
    CQuorAudioPreset preset;
    preset.m_nOutputMode = description.outputMode;
    preset.m_nSoundMode = description.soundMode;
    preset.m_nTags = description.tags;
    preset.m_nFlags = description.flags;
    preset.m_strName = description.name;
    for (const auto& [id, value] : description.parameters) preset.AddParameter(id, value);
    set.AddPreset(&preset);
  }
  for (const auto& [id, name] : outputNames) {
    set.m_OutputModeIds.push_back(id);
    set.m_OutputModeNames.push_back(name);
  }
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(set.GetBinaryFormatted2(bytes));
  return bytes;
}

// The presets the listening-mode tests run on: output mode 0 has the base
// preset of sound mode 0 (default), the listening-mode sub-presets 0x4000,
// 0x8000 and 0x10000 and a sub-preset 0x100; sound mode 1 and output mode 2
// have a base preset each.
inline std::vector<PresetDescription> listeningModePresets() {
  return {
      {0, 0, 0, 1, "Movie", {{2, 10.0}, {3, 20.0}, {4, 30.0}}},
      {0, 0, 0x4000, 1, "Movie Mode 0", {{3, 21.0}}},
      {0, 0, 0x8000, 0, "Movie Mode 1", {{3, 22.0}, {4, 32.0}}},
      {0, 0, 0x10000, 0, "Movie Mode 2", {{4, 33.0}}},
      {0, 0, 0x100, 1, "Movie Extra", {{5, 1.5}}},
      {0, 1, 0, 0, "Music", {{2, 11.0}, {3, 40.0}}},
      {2, 0, 0, 1, "Speaker", {{2, 12.0}}},
  };
}

// Records the change notifications of the headphone connection that reach
// this process, its own included.
class NotificationRecorder {
 public:
  struct Entry {
    std::string what;  // "SetParameter", "SetParametersArray", "PresetChanged"
    std::vector<unsigned> ids;
  };

  NotificationRecorder() {
    namespace n = kelto::host::notify;
    id_ = n::DistributedCenter::defaultCenter().addObserver(
        this, std::nullopt, std::string("KeltoIpc"), [this](const n::Notification& note) {
          const std::string prefix = std::string(kHeadphoneConnection) + ".";
          if (note.name == prefix + "Sentinel") {
            sentinels_++;
            return;
          }
          if (note.name.rfind(prefix, 0) != 0) return;
          Entry entry{note.name.substr(prefix.size()), {}};
          if (auto id = note.userInfo.intValue("parameter")) entry.ids.push_back(static_cast<unsigned>(*id));
          if (const auto* array = note.userInfo.arrayValue("parameters"))
            for (const auto& item : *array)
              if (auto id = item.unsignedValue("parameter")) entry.ids.push_back(*id);
          entries.push_back(std::move(entry));
        });
    EXPECT_NE(id_, 0u) << "no session bus: run under dbus-run-session";
    // Notifications posted before this recorder existed may still wait on
    // the main queue; they are not its business.
    take();
  }
  ~NotificationRecorder() { kelto::host::notify::DistributedCenter::defaultCenter().removeObserver(id_); }
  NotificationRecorder(const NotificationRecorder&) = delete;
  NotificationRecorder& operator=(const NotificationRecorder&) = delete;

  // Waits until everything posted so far has arrived, then hands it over.
  std::vector<Entry> take() {
    namespace n = kelto::host::notify;
    const int wanted = ++posted_;
    n::DistributedCenter::defaultCenter().post(std::string(kHeadphoneConnection) + ".Sentinel", "KeltoIpc", {});
    kelto::host::dispatch::runMainUntil([&] { return sentinels_ >= wanted; }, std::chrono::seconds(30));
    std::vector<Entry> out = std::move(entries);
    entries.clear();
    return out;
  }

  std::vector<Entry> entries;

 private:
  std::uint64_t id_ = 0;
  int posted_ = 0;
  int sentinels_ = 0;
};

inline std::vector<std::string> kinds(const std::vector<NotificationRecorder::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.what);
  return out;
}

// A shell object for the headphone stream over a clean store.
class ShellObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearStore();
    removeShellObjects();
  }
  void TearDown() override {
    ::Uninitialize();
    removeShellObjects();
    clearStore();
  }
  std::unique_ptr<CKeltoFXImpl> makeShell(const char* streamName = "APORenderC", int streamType = 15) {
    auto shell = std::make_unique<CKeltoFXImpl>(streamType, 0u);
    EXPECT_TRUE(shell->Initialize(streamName, 0, nullptr));
    return shell;
  }
  bool registerPresets(CKeltoFXImpl& shell, const std::vector<PresetDescription>& presets, const char* tag = "") {
    const auto bytes = bpamFile(presets);
    return shell.Preset_SaveDefault(static_cast<const void*>(bytes.data()), static_cast<unsigned>(bytes.size()), tag,
                                    0u);
  }
};

}  // namespace shelltest
