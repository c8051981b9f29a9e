// Shared by the server and the client of the remote-control interface (not
// part of the public interface).
#pragma once

#include <capnp/message.h>

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace kelto::remote
