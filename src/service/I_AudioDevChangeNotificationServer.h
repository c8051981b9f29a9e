// Watches the audio system for the changes the service follows and forwards
// them to one client (I_AudioDevChangeNotificationClient).
#pragma once

#include <string>

#include "I_AudioDevChangeNotificationClient.h"

class I_AudioDevChangeNotificationServer {
 public:
  virtual ~I_AudioDevChangeNotificationServer() {}
  // Moves the device-specific listeners to the named output device (the empty
  // name: the default output device). -1 when no such device exists; the
  // previous device's listeners are gone then all the same.
  virtual int RegisterDeviceNotifications(const std::string& deviceName) = 0;
  // Replaces the client.
  virtual void RegisterClient(I_AudioDevChangeNotificationClient* client) = 0;
};
