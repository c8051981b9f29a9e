// Little-endian field readers and writers over a fixed buffer for the preset
// file formats. Private to this folder.
//
// Both sides fail closed: the first field that does not fit marks the stream as
// failed, nothing of that field is read or written, and every later call fails
// too. Callers can therefore read a whole record and test once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelto::presets {

class ByteReader {
 public:
  ByteReader(const unsigned char* data, std::size_t size, std::size_t offset = 0)
      : data_(data), size_(size), pos_(offset <= size ? offset : size), failed_(offset > size) {}

  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ >= size_; }

  // Moves the cursor to an absolute offset inside the buffer.
  bool seek(std::size_t offset) {
    if (failed_ || offset > size_) {
      failed_ = true;
      return false;
    }
    pos_ = offset;
    return true;
  }

  bool skip(std::size_t n) {
    if (!take(n)) return false;
    pos_ += n;
    return true;
  }

  bool u8(std::uint8_t& v) {
    if (!take(1)) return false;
    v = data_[pos_++];
    return true;
  }

  bool u16(std::uint16_t& v) {
    if (!take(2)) return false;
    v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }

  bool u32(std::uint32_t& v) {
    if (!take(4)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return true;
  }

  bool f64(double& v) {
    if (!take(8)) return false;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    v = std::bit_cast<double>(bits);
    pos_ += 8;
    return true;
  }

  bool bytes(std::size_t n, std::vector<unsigned char>& out) {
    if (!take(n)) return false;
    out.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }

  // One length byte, then that many bytes of text.
  bool counted(std::string& out) {
    std::uint8_t n = 0;
    if (!u8(n)) return false;
    if (!take(n)) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  bool take(std::size_t n) {
    if (failed_ || n > size_ - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_;
  bool failed_;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<unsigned char>& out) : out_(out) {}

  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }

  void u8(std::uint8_t v) {
    if (take(1)) out_[pos_++] = v;
  }
  void u16(std::uint16_t v) {
    if (!take(2)) return;
    put(pos_, v, 2);
    pos_ += 2;
  }
  void u32(std::uint32_t v) {
    if (!take(4)) return;
    put(pos_, v, 4);
    pos_ += 4;
  }
  void f64(double v) {
    if (!take(8)) return;
    put(pos_, std::bit_cast<std::uint64_t>(v), 8);
    pos_ += 8;
  }
  void bytes(const std::vector<unsigned char>& v) {
    if (!take(v.size())) return;
    if (!v.empty()) std::memcpy(out_.data() + pos_, v.data(), v.size());
    pos_ += v.size();
  }

  // Fills in a length field written earlier as a placeholder.
  void patchU16(std::size_t at, std::uint16_t v) {
    if (!failed_ && at + 2 <= pos_) put(at, v, 2);
  }
  void patchU32(std::size_t at, std::uint32_t v) {
    if (!failed_ && at + 4 <= pos_) put(at, v, 4);
  }

  // Hands the raw cursor to a writer that works on pointers and takes back where
  // it ended; a false answer fails the stream.
  template <typename Fn>
  void withCursor(Fn&& fn) {
    if (failed_) return;
    unsigned char* cursor = out_.data() + pos_;
    const unsigned char* end = out_.data() + out_.size();
    if (!fn(cursor, end)) {
      failed_ = true;
      return;
    }
    pos_ = static_cast<std::size_t>(cursor - out_.data());
  }

 private:
  bool take(std::size_t n) {
    if (failed_ || n > out_.size() - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }
  void put(std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  }

  std::vector<unsigned char>& out_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Replaces the file at path with bytes in one write; false for a null or empty
// path, a file that cannot be opened or a short write.
inline bool writeWholeFile(const char* path, const std::vector<unsigned char>& bytes) {
  if (path == nullptr || path[0] == '\0') return false;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  const bool closed = std::fclose(file) == 0;
  return written == bytes.size() && closed;
}

}  // namespace kelto::presets
