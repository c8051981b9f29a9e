// The client end of the remote-control interface: every I_KeltoLoop member
// sends one call to the service and waits for its answer.
//
// Each call makes its own connection on the calling thread and closes it when
// the answer is in, so a service that restarted between calls is simply
// reached anew. Before sending, the client checks with SO_PEERCRED that the
// socket's server runs under the client's own uid, so a socket planted at the
// path by someone else is never talked to. Every failure is a
// KeltoLoopRemoteError: kind Transport for no server, a refused or dropped
// connection and an answer that did not come within the call time-out; kind
// Remote for an error the service answered; kind Setup when the calling thread
// already runs a Cap'n Proto event loop of its own. Nothing is retried here:
// retry policy belongs to the caller.
//
// Thread contract: the members may be called from any thread, also from
// several at once (each call is independent); the calling thread is blocked
// until the answer, the error or the time-out.
#pragma once

#include "I_KeltoLoop.h"
#include "KeltoLoopRemoteError.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class KeltoLoopRemoteClient final : public I_KeltoLoop {
 public:
  struct Options {
    std::string socketPath;                           // empty: KeltoLoopSocketPath()
    std::chrono::milliseconds callTimeout{10000};  // per call, from sending to the answer
  };

  KeltoLoopRemoteClient();
  explicit KeltoLoopRemoteClient(Options options);
  ~KeltoLoopRemoteClient() override;

  KeltoLoopRemoteClient(const KeltoLoopRemoteClient&) = delete;
  KeltoLoopRemoteClient& operator=(const KeltoLoopRemoteClient&) = delete;

  std::vector<std::string> GetListOfRenderDevices() override;
  std::int32_t SetRenderDevice(std::string name) override;
  KeltoVirtualDriverSettings GetCurrentSettings() override;
  std::int32_t SetBufferSize(std::uint16_t frames) override;
  std::int32_t SetMute(bool mute) override;
  std::int32_t SetRecordToFile(bool record) override;
  bool IsJackInserted() override;
  KeltoLoopJack ReadJack() override;
  bool IsPlaybackStarted() override;
  std::int32_t SetBypassAPOProcessing(bool bypass) override;
  std::string GetDefaultDevice() override;
  std::string SetKeltoDefaultDevice() override;
  std::int32_t GetAudioCycleCPUUsage() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};
