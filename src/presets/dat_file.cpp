// "RTMX" preset files: "RTMX", a u32 rest length, then records up to the end of
// the file: u8 output mode, u8 sound mode, u16 id, u32 kind, and for kind 0 a
// double, for kind 3 a u16 length and the chunk's bytes. Other kinds carry no
// body. Little-endian throughout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "byte_io.h"
#include "preset_set.h"

namespace {

using kelto::presets::ByteReader;
using kelto::presets::ByteWriter;

constexpr std::uint32_t kKindValue = 0;
constexpr std::uint32_t kKindChunk = 3;
constexpr std::uint64_t kMaxField16 = 0xFFFF;

// The exact size the writer produces, whether or not the set fits the format.
std::uint64_t datFileSize(const CQuorAudioPresetSet& set) {
  std::uint64_t size = 8;
  for (const auto& preset : set.m_Presets) {
    if (!preset) continue;
    size += 16u * static_cast<std::uint64_t>(preset->m_ParamIds.size());
    for (const auto& chunk : preset->m_Chunks) {
      if (!chunk.empty()) size += 10u + chunk.size();
    }
  }
  return size;
}

// The id and length fields are 16 bits wide; a set they cannot hold is refused
// rather than written with truncated ids or lengths.
bool fitsDatFormat(const CQuorAudioPresetSet& set) {
  for (const auto& preset : set.m_Presets) {
    if (!preset) continue;
    if (preset->m_ParamIds.size() != preset->m_ParamValues.size()) return false;
    for (unsigned int id : preset->m_ParamIds) {
      if (id > kMaxField16) return false;
    }
    for (std::size_t i = 0; i < preset->m_Chunks.size(); ++i) {
      const auto& chunk = preset->m_Chunks[i];
      if (chunk.empty()) continue;
      // A chunk is written under its position, so the position must fit the id field.
      if (i > kMaxField16 || chunk.size() > kMaxField16) return false;
    }
  }
  return true;
}

}  // namespace

bool CQuorAudioPresetSet::LoadDatFile(const unsigned char* data, unsigned int size, const char* name,
                                      signed char clear) {
  if (data == nullptr || size < 4 || std::memcmp(data, "RTMX", 4) != 0) {
    m_strError = kPresetErrorCorrupted;
    return false;
  }
  ByteReader in(data, size, 4);
  std::uint32_t restLength = 0;
  if (size >= 8) in.u32(restLength);
  if (restLength > in.remaining()) {
    m_strError = kPresetErrorCorrupted;
    return false;
  }
  if (clear) Clear();

  // Each record goes to the first preset of its pair, as GetPreset(outputMode,
  // soundMode, name) finds it. Only this loop adds presets, so the first preset
  // per pair is indexed once instead of walking the whole list for every record
  // (a hostile file may name all 65536 pairs).
  std::unordered_map<unsigned int, CQuorAudioPreset*> firstOfPair;
  for (const auto& preset : m_Presets) {
    if (!preset) continue;
    if (preset->m_nOutputMode < 0 || preset->m_nOutputMode > 255 || preset->m_nSoundMode < 0 ||
        preset->m_nSoundMode > 255) {
      continue;
    }
    const auto key = static_cast<unsigned int>(preset->m_nOutputMode << 8 | preset->m_nSoundMode);
    firstOfPair.emplace(key, preset.get());
  }

  while (!in.atEnd()) {
    std::uint8_t outputMode = 0;
    std::uint8_t soundMode = 0;
    std::uint16_t id = 0;
    std::uint32_t kind = 0;
    in.u8(outputMode);
    in.u8(soundMode);
    in.u16(id);
    in.u32(kind);
    double value = 0.0;
    std::vector<unsigned char> chunk;
    if (kind == kKindValue) {
      in.f64(value);
    } else if (kind == kKindChunk) {
      std::uint16_t length = 0;
      in.u16(length);
      in.bytes(length, chunk);
    }
    if (in.failed()) {
      m_strError = kPresetErrorCorrupted;
      return false;
    }
    const unsigned int key = static_cast<unsigned int>(outputMode) << 8 | soundMode;
    CQuorAudioPreset*& target = firstOfPair[key];
    if (target == nullptr) target = AppendPairPreset(outputMode, soundMode, name);
    if (kind == kKindValue) {
      target->m_ParamIds.push_back(id);
      target->m_ParamValues.push_back(value);
    } else if (kind == kKindChunk) {
      target->m_ChunkIds.push_back(id);
      target->m_Chunks.push_back(std::move(chunk));
    }
  }

  if (IsEmpty()) {
    m_strError = kPresetErrorNoPreset;
    return false;
  }
  return true;
}

unsigned int CQuorAudioPresetSet::CalcDatFileSize() const {
  return static_cast<unsigned int>(
      std::min<std::uint64_t>(datFileSize(*this), std::numeric_limits<std::uint32_t>::max()));
}

bool CQuorAudioPresetSet::GetDatFormatted(std::vector<unsigned char>& out) const {
  const std::uint64_t size = datFileSize(*this);
  if (size > std::numeric_limits<std::uint32_t>::max()) return false;
  out.assign(static_cast<std::size_t>(size), 0);
  if (!fitsDatFormat(*this)) return false;
  ByteWriter w(out);
  for (char c : {'R', 'T', 'M', 'X'}) w.u8(static_cast<std::uint8_t>(c));
  w.u32(static_cast<std::uint32_t>(size - 8));
  for (const auto& preset : m_Presets) {
    if (!preset) continue;
    // Modes travel as their low byte; the reader takes them back unsigned.
    const auto outputMode = static_cast<std::uint8_t>(preset->m_nOutputMode);
    const auto soundMode = static_cast<std::uint8_t>(preset->m_nSoundMode);
    for (std::size_t i = 0; i < preset->m_ParamIds.size(); ++i) {
      w.u8(outputMode);
      w.u8(soundMode);
      w.u16(static_cast<std::uint16_t>(preset->m_ParamIds[i]));
      w.u32(kKindValue);
      w.f64(preset->m_ParamValues[i]);
    }
    for (std::size_t i = 0; i < preset->m_Chunks.size(); ++i) {
      const auto& chunk = preset->m_Chunks[i];
      if (chunk.empty()) continue;
      w.u8(outputMode);
      w.u8(soundMode);
      w.u16(static_cast<std::uint16_t>(i));
      w.u32(kKindChunk);
      w.u16(static_cast<std::uint16_t>(chunk.size()));
      w.bytes(chunk);
    }
  }
  return !w.failed() && w.position() == out.size() && !out.empty();
}

bool CQuorAudioPresetSet::SaveDatFile(const char* path) const {
  std::vector<unsigned char> bytes;
  return GetDatFormatted(bytes) && kelto::presets::writeWholeFile(path, bytes);
}
