// The audio system the service runs on: PipeWire when its daemon answers and
// KELTO_AUDIO_BACKEND is not "sim" ("pipewire" makes it mandatory), else the
// simulated devices. On PipeWire the service itself publishes the virtual
// driver's ring and creates the "Jk Headphones" sink that feeds it; a
// service that finds the sink there already (another KeltoLoop's, of another
// namespace or runtime folder, since one of its own is kept out by
// ServiceInstanceLock.h) is refused. When the daemon comes
// back after going away, playback is restarted on the devices found then.
//
// Thread contract: StartAudioBackend and StopAudioBackend run on the main
// thread, once each, before the service core exists and after it is gone.
#pragma once

#include <string>

enum class AudioBackendStart {
  simulated,
  pipeWire,
  refused,        // the audio system cannot be used
  anotherService  // "Jk Headphones" is there already: another KeltoLoop serves this PipeWire
};

// *message tells what was chosen, or why the start is refused.
AudioBackendStart StartAudioBackend(std::string* message);
// Drops the sink, the ring and the PipeWire connection.
void StopAudioBackend();
