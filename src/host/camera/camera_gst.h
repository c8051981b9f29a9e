// The GStreamer side of the capture layer: cameras from GStreamer's device
// monitor and one capture pipeline per running connection. Internal to this
// layer (camera.cpp); nothing here knows the session's objects.
//
// Thread contract: monitoredDevices() may be called from any thread.
// A Pipeline's frame and end callbacks run on GStreamer's streaming threads
// and must only hand work on (queue it); the end callback runs at most once.
// Destroying a Pipeline stops it and waits until no callback runs any more.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"

namespace kelto::host::camera::gst {

// Whether GStreamer could be set up in this process.
bool available();

// The video sources GStreamer's device monitor lists now, in its order. One
// device keeps one CaptureDevice object across calls.
std::vector<CaptureDevicePtr> monitoredDevices();

// One frame's pixels, mapped for reading while the object lives.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::size_t stride() const = 0;
  virtual unsigned char* pixels() = 0;
};

class Pipeline {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<Frame>)>;
  using EndHandler = std::function<void(const std::string& why)>;
  // Source (a description such as "v4l2src device=/dev/video0") → 32-bit
  // B, G, R, A frames at width × height (0: the source's own size), the
  // newest frame kept when the consumer is slow. Null with `error` set when it
  // cannot be built or started.
  static std::unique_ptr<Pipeline> start(const std::string& source, int width, int height, FrameHandler onFrame,
                                         EndHandler onEnd, std::string* error);
  virtual ~Pipeline() = default;
};

}  // namespace kelto::host::camera::gst
