// "BPAM" preset files (binary format 2): "BPAM", a u32 rest length, then tagged
// records {u32 length, u8 tag, body}: 1 header, 2 output-mode names, 3 set
// name, 4 presets. Little-endian throughout; texts are counted strings (one
// length byte, then the bytes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "byte_io.h"
#include "preset_set.h"

namespace {

using kelto::presets::ByteReader;
using kelto::presets::ByteWriter;

constexpr std::uint8_t kTagHeader = 1;
constexpr std::uint8_t kTagOutputModeNames = 2;
constexpr std::uint8_t kTagSetName = 3;
constexpr std::uint8_t kTagPresets = 4;
constexpr std::uint8_t kKindValue = 0;
constexpr std::uint8_t kKindChunk = 3;
constexpr std::uint64_t kMaxField8 = 0xFF;
constexpr std::uint64_t kMaxField16 = 0xFFFF;

// Bytes of a preset entry after its entry-length field.
std::uint64_t presetEntryBody(const CQuorAudioPreset& preset) {
  // The fixed 14 bytes are the output mode, sound mode, tags, entry count, priority, reserved
  // byte, flags and the two length bytes of the counted name texts; each value entry takes 13
  // bytes (id 2, kind 1, size 2, double 8), and each chunk takes 5 bytes of entry header plus its
  // data.
  std::uint64_t size = 14 + preset.m_strName.size() + preset.m_strSecond.size();
  size += 13u * static_cast<std::uint64_t>(preset.m_ParamIds.size());
  for (const auto& chunk : preset.m_Chunks) size += 5u + chunk.size();
  return size;
}

std::uint64_t binaryFile2Size(const CQuorAudioPresetSet& set) {
  // The 52 fixed bytes are the magic and rest length (8), the header record (25), the empty
  // output-mode and set-name records (6 each) and the presets record with its count (7); each mode
  // name adds an id and a length byte, and each preset adds its u16 entry length. An empty set
  // comes to exactly 52 bytes.
  std::uint64_t size = 52 + set.m_strName.size();
  for (const auto& name : set.m_OutputModeNames) size += 2 + name.size();
  for (const auto& preset : set.m_Presets) {
    if (preset) size += 2 + presetEntryBody(*preset);
  }
  return size;
}

// The counts, ids, lengths and strings of the format are 8 or 16 bits wide; a
// set they cannot hold is refused rather than written truncated. An empty chunk
// is refused too: it is counted in the entry but never written.
bool fitsBinaryFormat2(const CQuorAudioPresetSet& set) {
  if (set.m_strName.size() > kMaxField8) return false;
  if (set.m_OutputModeNames.size() > kMaxField8) return false;
  // The writer indexes the ids by the names' positions, so both lists must be the same length.
  if (set.m_OutputModeNames.size() != set.m_OutputModeIds.size()) return false;
  for (const auto& name : set.m_OutputModeNames) {
    if (name.size() > kMaxField8) return false;
  }
  std::uint64_t presets = 0;
  for (const auto& preset : set.m_Presets) {
    if (!preset) continue;
    ++presets;
    if (preset->m_strName.size() > kMaxField8 || preset->m_strSecond.size() > kMaxField8) return false;
    if (preset->m_ParamIds.size() != preset->m_ParamValues.size()) return false;
    if (preset->m_ParamIds.size() + preset->m_Chunks.size() > kMaxField16) return false;
    // The entry length is written as a u16, so the whole entry body must fit 16 bits as well as
    // each count and size inside it.
    if (presetEntryBody(*preset) > kMaxField16) return false;
    for (unsigned int id : preset->m_ParamIds) {
      if (id > kMaxField16) return false;
    }
    for (const auto& chunk : preset->m_Chunks) {
      if (chunk.empty() || chunk.size() > kMaxField16) return false;
    }
  }
  return presets <= kMaxField16;
}

void writeCounted(ByteWriter& w, const std::string& text) {
  w.withCursor([&](unsigned char*& cursor, const unsigned char* end) { return WriteSerial(cursor, end, text); });
}

}  // namespace

bool WriteSerial(unsigned char*& cursor, const unsigned char* end, const std::string& text) {
  // On any refusal nothing is written and the cursor stays where it was.
  if (cursor == nullptr || end == nullptr || cursor > end) return false;
  if (text.size() > kMaxField8) return false;
  // Room is needed for the length byte plus the text: writing "Voice" takes 6 bytes and moves the
  // cursor by 6.
  if (static_cast<std::size_t>(end - cursor) < 1 + text.size()) return false;
  *cursor++ = static_cast<unsigned char>(text.size());
  if (!text.empty()) std::memcpy(cursor, text.data(), text.size());
  cursor += text.size();
  return true;
}

bool CQuorAudioPresetSet::LoadBinaryFormat2File(const unsigned char* data, unsigned int size, signed char clear) {
  // Without clearing, whatever is read is appended to the presets and mode names already in the
  // set.
  if (clear) Clear();
  if (data == nullptr || size < 4 || std::memcmp(data, "BPAM", 4) != 0) {
    m_strError = kPresetErrorCorrupted;
    return false;
  }
  ByteReader in(data, size, 4);
  std::uint32_t restLength = 0;
  // A file of 4 to 7 bytes leaves the rest length at 0, and the loop below then decides the
  // outcome. The rest length is only checked against the data and never used to bound reading.
  if (size >= 8) in.u32(restLength);
  if (restLength > in.remaining()) {
    m_strError = kPresetErrorCorrupted;
    return false;
  }

  // Fields are stored as soon as they are read, so a cut file keeps what came
  // before the cut; a preset entry is only kept once it is complete.
  while (!in.atEnd()) {
    std::uint32_t recordLength = 0;
    std::uint8_t tag = 0;
    if (!in.u32(recordLength)) break;
    // A record that claims more than the file holds is not a record of this file.
    if (recordLength > in.remaining()) {
      m_strError = kPresetErrorCorrupted;
      return false;
    }
    const std::size_t tagPosition = in.position();
    if (!in.u8(tag)) break;

    switch (tag) {
      case kTagHeader: {
        std::uint32_t productType = 0;
        std::uint8_t byte = 0;
        std::uint32_t word = 0;
        // Each header field is stored only if it was read, so a cut header keeps the fields before
        // the cut. The reader moves through known records by their fields, not by the record
        // length.
        if (in.u32(productType)) m_nProductType = productType;
        if (in.u8(byte)) m_nHeaderByte = byte;
        if (in.u8(byte)) m_nVersionMajor = byte;
        if (in.u8(byte)) m_nVersionMinor = byte;
        if (in.u8(byte)) m_nVersionSubminor = byte;
        // Only the low 16 bits are kept, matching the u32 the writer puts out for this field.
        if (in.u32(word)) m_nHeaderWord = static_cast<unsigned short>(word & 0xFFFFu);
        in.skip(8);
        break;
      }
      case kTagOutputModeNames: {
        std::uint8_t count = 0;
        in.u8(count);
        for (unsigned int i = 0; i < count && !in.failed(); ++i) {
          std::uint8_t id = 0;
          std::string name;
          in.u8(id);
          if (!in.counted(name)) break;
          // Ids and names are pushed together, which keeps both lists the same length as
          // fitsBinaryFormat2 requires for a later save.
          m_OutputModeIds.push_back(id);
          m_OutputModeNames.push_back(std::move(name));
        }
        break;
      }
      case kTagSetName: {
        std::string name;
        if (in.counted(name)) m_strName = std::move(name);
        break;
      }
      case kTagPresets: {
        std::uint16_t count = 0;
        in.u16(count);
        for (unsigned int i = 0; i < count && !in.failed(); ++i) {
          auto preset = std::make_unique<CQuorAudioPreset>();
          std::uint16_t entryLength = 0;
          std::uint8_t outputMode = 0;
          std::uint8_t soundMode = 0;
          std::uint32_t tags = 0;
          std::uint16_t entries = 0;
          std::uint8_t priority = 0;
          std::uint8_t reserved = 0;
          std::uint16_t flags = 0;
          // The entry length is read but not used; the position follows the fields that come after
          // it.
          in.u16(entryLength);
          in.u8(outputMode);
          in.u8(soundMode);
          in.u32(tags);
          in.u16(entries);
          in.u8(priority);
          in.u8(reserved);
          in.u16(flags);
          in.counted(preset->m_strName);
          in.counted(preset->m_strSecond);
          // Modes are signed bytes in this format: 0xFF is -1.
          preset->m_nOutputMode = static_cast<std::int8_t>(outputMode);
          preset->m_nSoundMode = static_cast<std::int8_t>(soundMode);
          preset->m_nTags = tags;
          preset->m_nPriority = priority;
          preset->m_nFlags = flags;
          for (unsigned int e = 0; e < entries && !in.failed(); ++e) {
            std::uint16_t id = 0;
            std::uint8_t kind = 0;
            std::uint16_t dataSize = 0;
            in.u16(id);
            in.u8(kind);
            in.u16(dataSize);
            if (kind == kKindValue) {
              // A value is always the next 8 bytes, whatever the size field says.
              double value = 0.0;
              if (in.f64(value)) {
                preset->m_ParamIds.push_back(id);
                preset->m_ParamValues.push_back(value);
              }
            } else if (kind == kKindChunk) {
              std::vector<unsigned char> chunk;
              // The chunk is kept under the id read from the file, which for files this code
              // writes is the chunk's position in the preset.
              if (in.bytes(dataSize, chunk)) {
                preset->m_ChunkIds.push_back(id);
                preset->m_Chunks.push_back(std::move(chunk));
              }
            } else {
              // Entries of any kind other than value or chunk are stepped over by their size
              // field.
              in.skip(dataSize);
            }
          }
          // A preset whose fields ran past the end of the data is dropped; the failure then ends
          // the loop and the load.
          if (!in.failed()) m_Presets.push_back(std::move(preset));
        }
        break;
      }
      default:
        // Unknown records are skipped by their length, counted from the tag.
        in.seek(tagPosition + recordLength);
        break;
    }
    if (in.failed()) break;
  }

  if (in.failed()) {
    m_strError = kPresetErrorCorrupted;
    return false;
  }
  return true;
}

unsigned int CQuorAudioPresetSet::CalcBinaryFile2Size() const {
  const std::uint64_t size = binaryFile2Size(*this);
  // Sizes beyond 32 bits are clamped to the u32 maximum, not wrapped.
  return static_cast<unsigned int>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

bool CQuorAudioPresetSet::GetBinaryFormatted2(std::vector<unsigned char>& out) const {
  const std::uint64_t size = binaryFile2Size(*this);
  // A set too large for the rest-length field is refused before the output is touched.
  if (size > std::numeric_limits<std::uint32_t>::max()) return false;
  out.assign(static_cast<std::size_t>(size), 0);
  // The output has already been sized and zero-filled, so on this refusal the caller receives
  // zeros of the computed length.
  if (!fitsBinaryFormat2(*this)) return false;

  ByteWriter w(out);
  for (char c : {'B', 'P', 'A', 'M'}) w.u8(static_cast<std::uint8_t>(c));
  // The rest length excludes the magic and its own four bytes.
  w.u32(static_cast<std::uint32_t>(size - 8));

  // Each record's length is written as 0 first and filled in once its body is out.
  std::size_t lengthAt = 0;
  const auto beginRecord = [&](std::uint8_t tag) {
    lengthAt = w.position();
    w.u32(0);
    w.u8(tag);
  };
  const auto endRecord = [&] {
    // The patched length covers the tag and body, which is what the reader's record-length check
    // and its skip from the tag position expect.
    w.patchU32(lengthAt, static_cast<std::uint32_t>(w.position() - lengthAt - 4));
  };

  beginRecord(kTagHeader);
  w.u32(m_nProductType);
  w.u8(m_nHeaderByte);
  w.u8(m_nVersionMajor);
  w.u8(m_nVersionMinor);
  w.u8(m_nVersionSubminor);
  // The field is written as 32 bits although the reader keeps only the low 16.
  w.u32(m_nHeaderWord);
  // These two zero words are the 8 bytes the reader skips at the end of the header.
  w.u32(0);
  w.u32(0);
  endRecord();

  beginRecord(kTagOutputModeNames);
  w.u8(static_cast<std::uint8_t>(m_OutputModeNames.size()));
  for (std::size_t i = 0; i < m_OutputModeNames.size(); ++i) {
    w.u8(m_OutputModeIds[i]);
    writeCounted(w, m_OutputModeNames[i]);
  }
  endRecord();

  beginRecord(kTagSetName);
  writeCounted(w, m_strName);
  endRecord();

  beginRecord(kTagPresets);
  std::uint16_t presetCount = 0;
  for (const auto& preset : m_Presets) {
    if (preset) ++presetCount;
  }
  w.u16(presetCount);
  for (const auto& preset : m_Presets) {
    if (!preset) continue;
    const std::size_t entryAt = w.position();
    w.u16(0);
    w.u8(static_cast<std::uint8_t>(preset->m_nOutputMode));
    w.u8(static_cast<std::uint8_t>(preset->m_nSoundMode));
    w.u32(preset->m_nTags);
    // The entry count covers values and chunks together; fitsBinaryFormat2 has already checked
    // that the sum fits 16 bits.
    w.u16(static_cast<std::uint16_t>(preset->m_ParamIds.size() + preset->m_Chunks.size()));
    w.u8(preset->m_nPriority);
    w.u8(0);
    w.u16(preset->m_nFlags);
    writeCounted(w, preset->m_strName);
    writeCounted(w, preset->m_strSecond);
    for (int p = 0; p < static_cast<int>(preset->m_ParamIds.size()); ++p) {
      unsigned int id = 0;
      double value = 0.0;
      preset->GetParameter(p, id, nullptr, value);
      w.u16(static_cast<std::uint16_t>(id));
      w.u8(kKindValue);
      // The size field is always 8 for a value, although the reader takes the next 8 bytes
      // whatever this field says.
      w.u16(8);
      w.f64(value);
    }
    // Chunks travel under their positions; the reader takes those as ids.
    for (std::size_t c = 0; c < preset->m_Chunks.size(); ++c) {
      const auto& chunk = preset->m_Chunks[c];
      w.u16(static_cast<std::uint16_t>(c));
      w.u8(kKindChunk);
      w.u16(static_cast<std::uint16_t>(chunk.size()));
      w.bytes(chunk);
    }
    // The entry length excludes its own two bytes, matching presetEntryBody, so a preset with one
    // value and empty texts gets 14 + 13 = 27.
    w.patchU16(entryAt, static_cast<std::uint16_t>(w.position() - entryAt - 2));
  }
  endRecord();

  // Landing exactly on the precomputed size shows that binaryFile2Size and the writer agree byte
  // for byte.
  return !w.failed() && w.position() == out.size() && !out.empty();
}

bool CQuorAudioPresetSet::SaveBinaryFile2(const char* path) const {
  std::vector<unsigned char> bytes;
  // The file is written only when formatting succeeded, so a set refused by fitsBinaryFormat2
  // never reaches the disk.
  return GetBinaryFormatted2(bytes) && kelto::presets::writeWholeFile(path, bytes);
}
