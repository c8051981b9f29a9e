// The built shell library placed where the system installs it (under the
// test's own system root), a preset file with the three listening modes, and
// removal of what the shell leaves in the system.
#pragma once

#include <dlfcn.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QuorAudioShellWapper.h"
#include "algsys.h"
#include "defaults.h"
#include "paths.h"

namespace spinetest {

namespace fs = std::filesystem;

// The shell library of this build tree: <build>/src/shell next to <build>/src/app.
inline std::string builtShellLibrary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path lib = self.parent_path().parent_path() / "shell" / "libQuorAudioShell.so";
  return fs::exists(lib) ? lib.string() : std::string();
}

// Links the built library into the system root; false when it is not built.
inline bool installShellLibrary() {
  const std::string built = builtShellLibrary();
  if (built.empty()) return false;
  const fs::path target = kelto::host::systemPath(CQuorAudioShellWapper::kShellLibraryPath);
  fs::create_directories(target.parent_path());
  std::error_code ec;
  if (!fs::is_symlink(target, ec)) fs::create_symlink(built, target, ec);
  return !ec;
}

inline void removeShellLibrary() {
  std::error_code ec;
  fs::remove(kelto::host::systemPath(CQuorAudioShellWapper::kShellLibraryPath), ec);
}

inline void unlinkSemaphore(const std::string& systemName) {
  std::string n = kelto::host::ipcName(systemName);
  for (char& c : n)
    if (c == '/') c = '_';
  ::sem_unlink(("/" + n).c_str());
  // The system-wide locks beside the markers are shared-memory objects of the same name.
  ::shm_unlink(("/" + n).c_str());
}

// What the shell's connection, marker and runtime-data code leave behind.
inline void removeShellObjects() {
  for (const char* name : {"KAQACAPO", "KAQAAPO"}) {
    const std::string n = name;
    kelto::algsys::removeSharedMemory(("Global\\" + n + "_Discovery_Client").c_str());
    kelto::algsys::removeSharedMemory(("Global\\" + n + "_Discovery_Server").c_str());
    kelto::algsys::removeSharedMemory((n + "_Mem_Runtime_Data").c_str());
    unlinkSemaphore("Global\\" + n + "_Exclusive");
  }
  unlinkSemaphore("KeltoGlobalIPCSemt1");
  (void)kelto::host::defaults::Suite::deleteSuite("group.Kelto.Quor.Defaults");
}

struct PresetEntry {
  std::uint8_t outputMode, soundMode;
  std::uint32_t tags;
  std::uint16_t flags;
  std::string name;
  std::vector<std::pair<std::uint16_t, double>> parameters;
};

// A preset file in the registration format "BPAM" (header, set name, presets).
inline std::vector<unsigned char> bpamFile(const std::vector<PresetEntry>& presets) {
  std::vector<unsigned char> out;
  auto u8 = [&](unsigned v) { out.push_back(static_cast<unsigned char>(v)); };
  auto u16 = [&](unsigned v) { u8(v & 0xFF), u8((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  auto text = [&](const std::string& s) {
    u8(static_cast<unsigned>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  auto patch32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto record = [&](unsigned tag, const auto& body) {
    const std::size_t at = out.size();
    u32(0);
    u8(tag);
    body();
    patch32(at, static_cast<std::uint32_t>(out.size() - at - 4));
  };
  for (char c : {'B', 'P', 'A', 'M'}) u8(static_cast<unsigned char>(c));
  u32(0);
  record(1, [&] {
    u32(21);
    u8(0), u8(1), u8(0), u8(0);
    u32(0), u32(0), u32(0);
  });
  record(3, [&] { text("Spine"); });
  record(4, [&] {
    u16(static_cast<unsigned>(presets.size()));
    for (const PresetEntry& p : presets) {
      const std::size_t at = out.size();
      u16(0);
      u8(p.outputMode), u8(p.soundMode);
      u32(p.tags);
      u16(static_cast<unsigned>(p.parameters.size()));
      u8(0), u8(0);
      u16(p.flags);
      text(p.name);
      text("");
      for (const auto& [id, value] : p.parameters) {
        u16(id), u8(0), u16(8);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        u32(static_cast<std::uint32_t>(bits)), u32(static_cast<std::uint32_t>(bits >> 32));
      }
      const auto len = out.size() - at - 2;
      out[at] = static_cast<unsigned char>(len & 0xFF);
      out[at + 1] = static_cast<unsigned char>(len >> 8);
    }
  });
  patch32(4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

// Output mode 0 with two sound modes; the base presets hold the effect switch
// (2040) and upmixing (177); the listening-mode sub-presets hang off (0,0) and
// (0,1); 0x4000 is the default listening mode.
inline std::vector<PresetEntry> listeningModePresets() {
  return {
      {0, 0, 0, 1, "Movie", {{2040, 0.0}, {177, 1.0}, {2408, 55.0}}},
      {0, 0, 0x4000, 1, "Movie Theater", {{3, 21.0}}},
      {0, 0, 0x8000, 0, "Multimedia", {{3, 22.0}}},
      {0, 0, 0x10000, 0, "Voice", {{3, 23.0}}},
      {0, 1, 0, 0, "Music", {{2040, 0.0}, {177, 1.0}}},
      {0, 1, 0x4000, 0, "Music Theater", {{3, 31.0}}},
  };
}

// Registers the listening-mode presets in the store through a shell instance of its own.
inline bool registerListeningModePresets(const std::string& folder) {
  const std::string path = folder + "/spine.bpam";
  {
    const auto bytes = bpamFile(listeningModePresets());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto shell = CQuorAudioShellWapper::create();
  if (!shell) return false;
  void* handle = shell->initialize("APORenderC", 0, nullptr);
  const bool ok = handle && shell->enlistPresetFile(handle, path.c_str(), "", 0);
  if (handle) shell->uninitialize(handle);
  return ok;
}

}  // namespace spinetest
