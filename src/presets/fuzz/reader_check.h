// Properties every input must keep when handed to the preset readers, shared by
// the libFuzzer targets and the corpus replay test:
//   - the reader answers with a set or one of its documented messages;
//   - a set that was read and can be written again reads back, and writing it
//     a second time gives the same bytes;
//   - reading without clearing never disturbs the presets already held.
// Each check answers an empty text when all held, else what broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "presets.h"

namespace kelto::presets::check {

inline CQuorAudioPresetSet makeHeldSet() {
  CQuorAudioPresetSet set;
  CQuorAudioPreset preset;
  preset.m_nOutputMode = 1;
  preset.m_nSoundMode = 2;
  preset.AddParameter(7, 0.5);
  preset.AddChunk(0, {1, 2, 3});
  set.AddPreset(&preset);
  return set;
}

inline std::string heldPresetsKept(const CQuorAudioPresetSet& before, const CQuorAudioPresetSet& after) {
  if (after.GetPresetCount() < before.GetPresetCount()) return "held presets removed";
  for (int i = 0; i < before.GetPresetCount(); ++i) {
    const CQuorAudioPreset* was = before.GetPreset(i);
    const CQuorAudioPreset* now = after.GetPreset(i);
    // Reading may add parameters to a held preset of the same pair, never change
    // or remove the ones it had.
    for (std::size_t p = 0; p < was->m_ParamIds.size(); ++p) {
      if (p >= now->m_ParamIds.size() || now->m_ParamIds[p] != was->m_ParamIds[p] ||
          now->m_ParamValues[p] != was->m_ParamValues[p]) {
        return "held parameter changed";
      }
    }
    for (std::size_t c = 0; c < was->m_Chunks.size(); ++c) {
      if (c >= now->m_Chunks.size() || now->m_Chunks[c] != was->m_Chunks[c]) return "held chunk changed";
    }
  }
  return {};
}

inline std::string checkDatReader(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<unsigned int>(size);
  CQuorAudioPresetSet set;
  const bool ok = set.LoadDatFile(data, length, "C:\\fuzz\\input.dat", 1);
  if (!ok && set.m_strError != kPresetErrorCorrupted && set.m_strError != kPresetErrorNoPreset) {
    return "unexpected error text: " + set.m_strError;
  }
  if (ok && set.IsEmpty()) return "success with an empty set";

  const CQuorAudioPresetSet held = makeHeldSet();
  CQuorAudioPresetSet appended = held;
  appended.LoadDatFile(data, length, nullptr, 0);
  if (auto broken = heldPresetsKept(held, appended); !broken.empty()) return broken;

  if (!ok) return {};
  std::vector<unsigned char> first;
  if (!set.GetDatFormatted(first)) return {};
  if (first.size() != set.CalcDatFileSize()) return "size function disagrees with the writer";
  // Empty chunks are not written but keep their positions, which name the
  // chunks behind them; such a set settles after one more write.
  bool emptyChunk = false;
  for (int i = 0; i < set.GetPresetCount(); ++i) {
    for (const auto& chunk : set.GetPreset(i)->m_Chunks) emptyChunk = emptyChunk || chunk.empty();
  }
  std::vector<unsigned char> previous = first;
  for (int pass = 0; pass < (emptyChunk ? 2 : 1); ++pass) {
    CQuorAudioPresetSet again;
    if (!again.LoadDatFile(previous.data(), static_cast<unsigned int>(previous.size()), nullptr, 1)) {
      // Only a set whose content is all empty chunks writes no record at all.
      return previous.size() == 8 ? std::string() : "written file does not read back: " + again.m_strError;
    }
    std::vector<unsigned char> next;
    if (!again.GetDatFormatted(next)) return "read-back set cannot be written";
    if (next == previous) return {};
    previous = std::move(next);
  }
  return "writing again gives different bytes";
}

inline std::string checkBpamReader(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<unsigned int>(size);
  CQuorAudioPresetSet set;
  const bool ok = set.LoadBinaryFormat2File(data, length, 1);
  if (!ok && set.m_strError != kPresetErrorCorrupted) return "unexpected error text: " + set.m_strError;

  const CQuorAudioPresetSet held = makeHeldSet();
  CQuorAudioPresetSet appended = held;
  appended.LoadBinaryFormat2File(data, length, 0);
  if (auto broken = heldPresetsKept(held, appended); !broken.empty()) return broken;

  if (!ok) return {};
  std::vector<unsigned char> first;
  if (!set.GetBinaryFormatted2(first)) return {};
  if (first.size() != set.CalcBinaryFile2Size()) return "size function disagrees with the writer";
  CQuorAudioPresetSet again;
  if (!again.LoadBinaryFormat2File(first.data(), static_cast<unsigned int>(first.size()), 1)) {
    return "written file does not read back";
  }
  if (again.GetPresetCount() != set.GetPresetCount() || again.m_strName != set.m_strName ||
      again.m_nProductType != set.m_nProductType || again.m_OutputModeNames != set.m_OutputModeNames) {
    return "read-back set differs";
  }
  std::vector<unsigned char> second;
  if (!again.GetBinaryFormatted2(second)) return "read-back set cannot be written";
  if (second != first) return "writing twice gives different bytes";
  return {};
}

}  // namespace kelto::presets::check
