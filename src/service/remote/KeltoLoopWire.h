// Shared by the server and the client of the remote-control interface (not
// part of the public interface).
#pragma once

#include <capnp/message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::remote {

// Messages of this interface are small (a device list is the largest); the
// limit bounds what a peer can make the other end parse.
inline capnp::ReaderOptions readerOptions() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::uint64_t{1} << 20;  // 8 MiB
  options.nestingLimit = 32;
  return options;
}

// What the server accepts from a client: a call carries at most one device
// name (kKeltoLoopMaxNameBytes), so 64 KiB is ample; a larger message (a huge
// capability table, say) is refused before anything in it is built.
inline capnp::ReaderOptions serverReaderOptions() {
  capnp::ReaderOptions options = readerOptions();
  options.traversalLimitInWords = 8192;
  return options;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF) without NUL bytes.
bool isValidDeviceName(std::string_view text);

// The system's text for an error number.
std::string errnoText(int error);

// Follows the messages a client sends, as raw bytes in any pieces, and counts
// the answers the server holds for it: every call (and bootstrap) opens one,
// every finish closes one. The server keeps an answer until the client
// finishes it, so a client that never does would make it hold ever more.
class AnswerCounter {
 public:
  void Feed(const unsigned char* data, std::size_t n);
  std::uint64_t OpenAnswers() const { return m_Open; }

 private:
  static constexpr std::uint32_t kMaxSegments = 512;
  static constexpr std::size_t kKeptBytes = 64;  // of the first segment: enough for the root and its tag
  enum class State { header, body };
  std::uint32_t word32(std::size_t at) const;
  void Finish();

  State m_State = State::header;
  bool m_Broken = false;
  std::vector<unsigned char> m_Header;
  std::size_t m_HeaderBytes = 0;
  std::uint64_t m_BodyLeft = 0;
  std::uint64_t m_FirstSegmentBytes = 0;
  std::vector<unsigned char> m_Body;
  std::uint64_t m_Open = 0;
};

}  // namespace kelto::remote
