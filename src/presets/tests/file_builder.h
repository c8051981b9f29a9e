// Builds preset file bytes field by field for the format tests.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto::presets::test {

class FileBuilder {
 public:
  FileBuilder& u8(std::uint64_t v) { return put(v, 1); }
  FileBuilder& u16(std::uint64_t v) { return put(v, 2); }
  FileBuilder& u32(std::uint64_t v) { return put(v, 4); }
  FileBuilder& f64(double v) { return put(std::bit_cast<std::uint64_t>(v), 8); }
  FileBuilder& text(const std::string& s) {
    for (char c : s) bytes.push_back(static_cast<unsigned char>(c));
    return *this;
  }
  FileBuilder& counted(const std::string& s) { return u8(s.size()).text(s); }
  // Overwrites 4 bytes at a position already written.
  void patchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  }
  // Sets the rest length of the file header to the bytes after it.
  std::vector<unsigned char> withRestLength() {
    patchU32(4, static_cast<std::uint32_t>(bytes.size() - 8));
    return bytes;
  }
  unsigned int size() const { return static_cast<unsigned int>(bytes.size()); }

  std::vector<unsigned char> bytes;

 private:
  FileBuilder& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
};

inline std::uint32_t readU32(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace kelto::presets::test
