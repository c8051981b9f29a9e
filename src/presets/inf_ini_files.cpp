// Presets carried in the setup texts of codec drivers of other platforms:
//   INF: "HKR,EffectSettings,RTKELTO20,1," and then an RTMX file's bytes written
//        as hexadecimal numbers with commas between; the "[CusEffectSettings<hex>"
//        section it stands in names its presets "DvnInf:<hex>".
//   INI: "HKLM,SOFTWARE\Polentra\QUOR\<name>,<id>,0x<x>,b0,...,b7" with the
//        eight bytes of a little-endian double, one value per line.
// Both are untrusted text: they end at a zero byte or at the given size,
// whichever comes first, and every field is bounds-checked.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "preset_set.h"

namespace {

constexpr std::string_view kInfKey = "HKR,EffectSettings,RTKELTO20,1,";
constexpr std::string_view kInfSection = "[CusEffectSettings";
constexpr std::string_view kIniKey = "HKLM,SOFTWARE\\Polentra\\QUOR\\";
constexpr std::size_t kIniNameCapacity = 31;

std::string_view textView(const char* text, unsigned int size) {
  if (text == nullptr) return {};
  const void* zero = std::memchr(text, 0, size);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : size;
  return {text, length};
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned hexadecimal number with an optional "0x" prefix at cursor. Wraps
// modulo 2^64, so the low bits of an over-long number stay exact. False, with
// the cursor unmoved, when no digit stands there.
bool readHex(std::string_view text, std::size_t& cursor, std::uint64_t& value) {
  std::size_t at = cursor;
  if (at + 2 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
      hexDigit(text[at + 2]) >= 0) {
    at += 2;
  }
  if (at >= text.size() || hexDigit(text[at]) < 0) return false;
  value = 0;
  while (at < text.size() && hexDigit(text[at]) >= 0) {
    value = value * 16u + static_cast<std::uint64_t>(hexDigit(text[at]));
    ++at;
  }
  cursor = at;
  return true;
}

// Blanks, then a hexadecimal number.
bool readHexField(std::string_view text, std::size_t& cursor, std::uint64_t& value) {
  std::size_t at = cursor;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (!readHex(text, at, value)) return false;
  cursor = at;
  return true;
}

bool expect(std::string_view text, std::size_t& cursor, std::string_view literal) {
  if (text.substr(cursor, literal.size()) != literal) return false;
  cursor += literal.size();
  return true;
}

// The number of the "[CusEffectSettings<hex>" section a data line stands in;
// 0 above the first section or in a section of another name.
unsigned long infSectionNumber(std::string_view text, std::size_t keyEnd) {
  const std::size_t open = text.rfind('[', keyEnd);
  std::size_t cursor = open == std::string_view::npos ? 0 : open;
  if (!expect(text, cursor, kInfSection)) return 0;
  std::uint64_t number = 0;
  if (!readHex(text, cursor, number)) return 0;
  return static_cast<unsigned long>(number);
}

struct IniLine {
  std::string name;
  unsigned int id = 0;
  double value = 0.0;
};

// The fields after the key text; false for a line that is not used. A name
// longer than the reader's 31-character field is not a name of this format.
bool parseIniLine(std::string_view text, std::size_t cursor, IniLine& line) {
  const std::size_t nameStart = cursor;
  while (cursor < text.size() && text[cursor] != ',' && text[cursor] != '\r' && text[cursor] != '\n') ++cursor;
  const std::size_t nameLength = cursor - nameStart;
  if (nameLength == 0 || nameLength > kIniNameCapacity) return false;
  line.name.assign(text.substr(nameStart, nameLength));
  if (!expect(text, cursor, ",")) return false;

  while (cursor < text.size() && isBlank(text[cursor])) ++cursor;
  bool negative = false;
  if (cursor < text.size() && (text[cursor] == '+' || text[cursor] == '-')) negative = text[cursor++] == '-';
  if (cursor >= text.size() || text[cursor] < '0' || text[cursor] > '9') return false;
  std::int64_t id = 0;
  while (cursor < text.size() && text[cursor] >= '0' && text[cursor] <= '9') {
    id = id * 10 + (text[cursor++] - '0');
    if (id > INT_MAX) return false;
  }
  if (negative && id != 0) return false;
  line.id = static_cast<unsigned int>(id);

  if (!expect(text, cursor, ",")) return false;
  if (!expect(text, cursor, "0x") && !expect(text, cursor, "0X")) return false;
  std::uint64_t skipped = 0;
  if (!readHexField(text, cursor, skipped)) return false;

  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t byte = 0;
    if (!expect(text, cursor, ",") || !readHexField(text, cursor, byte)) return false;
    bits |= (byte & 0xFFu) << (8 * i);
  }
  line.value = std::bit_cast<double>(bits);
  return true;
}

}  // namespace

bool CQuorAudioPresetSet::LoadInfFile(const char* text, unsigned int size) {
  Clear();
  const std::string_view all = textView(text, size);
  bool result = false;
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t key = all.find(kInfKey, searchFrom);
    if (key == std::string_view::npos) return result;
    std::size_t cursor = key + kInfKey.size();

    std::vector<unsigned char> bytes;
    for (;;) {
      while (cursor < all.size() && isBlank(all[cursor])) ++cursor;
      if (cursor >= all.size() || all[cursor] == '\r' || all[cursor] == '\n') break;
      std::uint64_t value = 0;
      if (!readHex(all, cursor, value)) break;
      bytes.push_back(static_cast<unsigned char>(value & 0xFFu));
      if (cursor < all.size() && all[cursor] == ',') ++cursor;
    }
    searchFrom = cursor;

    char name[32];
    std::snprintf(name, sizeof name, "DvnInf:%lx", infSectionNumber(all, key + kInfKey.size() - 1));
    CQuorAudioPresetSet block;
    result = block.LoadDatFile(bytes.data(), static_cast<unsigned int>(bytes.size()), name, 1);
    // What the block yielded before a fault stays, like the RTMX reader's own.
    for (auto& preset : block.m_Presets) {
      if (preset) m_Presets.push_back(std::move(preset));
    }
    if (!result) return false;
  }
}

bool CQuorAudioPresetSet::LoadPolentraIniFile(const char* text, unsigned int size) {
  Clear();
  const std::string_view all = textView(text, size);
  bool used = false;
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t key = all.find(kIniKey, searchFrom);
    if (key == std::string_view::npos) return used;
    searchFrom = key + kIniKey.size();
    IniLine line;
    if (!parseIniLine(all, searchFrom, line)) continue;
    GetPreset(line.name.c_str(), true)->AddParameter(line.id, line.value);
    used = true;
  }
}
