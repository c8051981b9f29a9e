// Helpers of the DSP library's entry-point tests: the built shell library and
// tools placed where the system installs them (under the test's own system
// root), the parameter store of the headphone stream, other processes, and
// removal of every named object the effect and the shell create.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "QAAPO.h"
#include "defaults.h"
#include "host_test_support.h"
#include "paths.h"
#include "shell_test_support.h"

extern char** environ;

namespace apotest {

namespace fs = std::filesystem;
namespace defaults = kelto::host::defaults;

inline constexpr const char* kSuite = "group.Kelto.Quor.Defaults";
inline constexpr const char* kGeneralKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
inline constexpr const char* kDefaultPresetsKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default";
inline const std::string kInstallFolder = "/Library/Application Support/Kelto/KeltoJk";
inline const std::string kPresetFile = "/Library/Application Support/Kelto/Preset/JkPreset.mps";

// Links `file` in as the system's `name` in the install folder.
inline void install(const char* file, const std::string& name) {
  const fs::path target = kelto::host::systemPath(kInstallFolder + "/" + name);
  fs::create_directories(target.parent_path());
  std::error_code ignored;
  fs::remove(target, ignored);
  fs::create_symlink(file, target);
}

inline void uninstall(const std::string& name) {
  std::error_code ignored;
  fs::remove(kelto::host::systemPath(kInstallFolder + "/" + name), ignored);
}

inline void writeStore(std::initializer_list<std::pair<const char*, defaults::Value>> values) {
  defaults::Suite suite(kSuite);
  ASSERT_TRUE(suite.createKey(kGeneralKey));
  for (const auto& [name, value] : values) ASSERT_TRUE(suite.setValue(kGeneralKey, name, value));
}

// Runs a program with arguments and waits; its exit status, or -1.
inline int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Removes what the effect and the shell leave in the system, and the store.
inline void removeEverything() {
  hosttest::RemoveAllEffectObjects();
  shelltest::removeConnectionObjects("KAQACAPO");
  shelltest::removeConnectionObjects("KAQAAPO");
  (void)defaults::Suite::deleteSuite(kSuite);
}

// 8-channel interleaved input with a tone on the front pair, and an 8-channel
// output buffer filled with a marker, as the service lays them out.
struct ServiceBuffers {
  static constexpr unsigned kChannels = 8;
  explicit ServiceBuffers(unsigned frameCount)
      : frames(frameCount), input(frameCount * kChannels, 0.0f), output(frameCount * kChannels, 7.0f) {
    const auto s = kelto::test::sine(frames, 500, 48000, 0.3);
    for (unsigned f = 0; f < frames; ++f) input[f * kChannels] = input[f * kChannels + 1] = s[f];
    for (unsigned c = 0; c < kChannels; ++c) inRecords[c] = {1, 0, input.data() + c, frames, 0, 0};
    for (unsigned c = 0; c < kChannels; ++c) outRecords[c] = {1, 0, output.data() + c, frames, 0, 0};
  }
  unsigned frames;
  std::vector<float> input;
  std::vector<float> output;
  QAAPO_CHANNEL_INFO_tag inRecords[kChannels] = {};
  QAAPO_CHANNEL_INFO_tag outRecords[kChannels] = {};
};

}  // namespace apotest
