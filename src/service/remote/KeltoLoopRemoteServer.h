// Serves an I_KeltoLoop implementation on the service's Unix-domain socket.
//
// The socket (KeltoLoopSocketPath()) is created with mode 0600 and every
// accepted connection is checked with SO_PEERCRED: only processes of the
// server's own effective uid are served, others are closed at once. A file of
// the user's own left at the path by an earlier run is removed before binding;
// one of another user (or a folder) makes Start fail with a message. The
// socket file is removed again when the server stops (unless another server
// has replaced it meanwhile).
//
// Each call reaches the servant with its arguments checked (device names must
// be UTF-8 without NUL bytes and at most kKeltoLoopMaxNameBytes long); a call
// with an unknown method id or for another interface is answered with an error
// and never reaches the servant; the connection stays usable either way.
//
// Limits against a client that misbehaves: at most Options::maxConnections
// connections at a time (when full, the connection that has sent nothing for
// the longest is closed to admit a newcomer), a connection that sends nothing
// for Options::idleTimeout is closed, a connection whose answers are not being
// read is not read from either (so unanswered calls cannot pile up in the
// server), one that leaves more than Options::maxOpenAnswers answers
// unfinished is closed, and a message larger than 64 KiB ends its connection.
// A failed accept (out of descriptors, say) is retried after a pause.
//
// Thread contract: Start and Stop are called from one owning thread (never
// from inside a servant member: Stop waits for the server thread). The servant
// is called on the server's own thread, one call at a time, and must outlive
// the server's running period.
#pragma once

#include "I_KeltoLoop.h"
#include "KeltoLoopRemoteError.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class KeltoLoopRemoteServer {
 public:
  using LogFunction = std::function<void(const std::string& line)>;

  struct Options {
    std::string socketPath;  // empty: KeltoLoopSocketPath()
    LogFunction log;         // called on the server thread too; empty: the system log at notice priority
    // The control application makes one connection per call; a few dozen
    // cover every tool of one user.
    unsigned maxConnections = 32;
    std::chrono::milliseconds idleTimeout{60000};
    // Answers one connection may leave unfinished; beyond that it is closed.
    std::uint32_t maxOpenAnswers = 1024;
  };

  explicit KeltoLoopRemoteServer(I_KeltoLoop& servant);
  KeltoLoopRemoteServer(I_KeltoLoop& servant, Options options);
  ~KeltoLoopRemoteServer();  // Stop()

  KeltoLoopRemoteServer(const KeltoLoopRemoteServer&) = delete;
  KeltoLoopRemoteServer& operator=(const KeltoLoopRemoteServer&) = delete;

  // Binds the socket and starts serving; requests are answered once it returns.
  // Throws KeltoLoopRemoteError (kind Setup) with the failed step and the
  // system's error text; nothing is left running then.
  void Start();

  // Closes every connection, ends the server thread and removes the socket
  // file. Safe to call when not running.
  void Stop();

  bool IsRunning() const;
  const std::string& SocketPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};
