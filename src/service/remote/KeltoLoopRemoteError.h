// The one exception type of the remote-control interface's C++ ends.
//
// Transport: no server at the socket, the connection dropped or was refused,
// or the answer did not come in time; calling again may succeed once the
// service runs. Remote: the service answered the call with an error (an id it
// does not serve, an argument it refuses, a failure inside the service).
// Setup: the server could not be started (socket path, bind, thread).
#pragma once

#include <stdexcept>
#include <string>

class KeltoLoopRemoteError : public std::runtime_error {
 public:
  enum class Kind { Transport, Remote, Setup };

  KeltoLoopRemoteError(Kind kind, const std::string& message) : std::runtime_error(message), m_Kind(kind) {}
  Kind kind() const noexcept { return m_Kind; }

 private:
  Kind m_Kind;
};
