/*
 * Wraps GStreamer for the capture layer: it lists V4L2 video sources from the device monitor and
 * runs one parse-launched pipeline per capture that converts any source to BGRA and hands each
 * frame to a callback. Pipeline::start sets GStreamer up once, then GstPipeline::build assembles
 * the description and wires the appsink's new-sample callback and a synchronous bus handler, then
 * play moves the pipeline to PLAYING. Each sample becomes a MappedFrame that keeps the sample and
 * its mapped plane alive until the consumer drops the shared pointer. Bus errors and end of stream
 * record the first reason and call the end handler at most once; stopping_ silences both callbacks
 * while the destructor tears down.
 */
#include "camera_gst.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <map>
#include <mutex>

namespace kelto::host::camera::gst {

namespace {

bool initialise() {
  // The function-local static runs the set-up once, and C++ guarantees that first initialisation
  // is thread-safe; a failure is remembered too, so later calls never retry it. The error text is
  // discarded and only success or failure is reported.
  static const bool ok = [] {
    GError* error = nullptr;
    const bool started = gst_init_check(nullptr, nullptr, &error) != FALSE;
    if (error) g_error_free(error);
    return started;
  }();
  return ok;
}

// Null becomes the empty string, which callers treat as "nothing found".
std::string text(const gchar* s) { return s ? std::string(s) : std::string(); }

class MappedFrame final : public Frame {
 public:
  // Maps only BGRA frames. Missing caps or buffer, any other format, or a failed map leaves
  // mapped_ false, so valid() is false and onSample drops the frame. The sample reference is owned
  // either way and is released in the destructor even when mapping failed.
  explicit MappedFrame(GstSample* sample) : sample_(sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample_);
    GstBuffer* buffer = gst_sample_get_buffer(sample_);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return;
    if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA) return;
    if (!gst_video_frame_map(&frame_, &info, buffer, GST_MAP_READ)) return;
    mapped_ = true;
  }
  ~MappedFrame() override {
    if (mapped_) gst_video_frame_unmap(&frame_);
    gst_sample_unref(sample_);
  }
  bool valid() const { return mapped_; }
  // These accessors read frame_ and mean something only when valid(); otherwise frame_ is still
  // zero-initialised. Plane 0's stride can exceed width * 4 because of row padding, so consumers
  // must step rows by stride().
  int width() const override { return GST_VIDEO_FRAME_WIDTH(&frame_); }
  int height() const override { return GST_VIDEO_FRAME_HEIGHT(&frame_); }
  std::size_t stride() const override { return static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 0)); }
  unsigned char* pixels() override { return static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, 0)); }

 private:
  GstSample* sample_;
  GstVideoFrame frame_{};
  bool mapped_ = false;
};

class GstPipeline final : public Pipeline {
 public:
  GstPipeline(FrameHandler onFrame, EndHandler onEnd) : onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd)) {}

  ~GstPipeline() override {
    if (!pipeline_) return;
    // Set before the state change so that a callback already in flight skips the handlers instead
    // of reaching a consumer that is going away.
    stopping_.store(true);
    // Waits for the streaming threads; callbacks after this are impossible.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    if (bus) {
      // Clears the handler so the bus no longer holds a pointer to this object.
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
    }
    gst_object_unref(pipeline_);
  }

  bool build(const std::string& source, int width, int height, std::string* error) {
    // Example: source "v4l2src device=/dev/video0" at 640 x 480 gives "... ! videoconvert !
    // videoscale ! video/x-raw,format=BGRA,width=640,height=480,pixel-aspect-ratio=1/1 ! appsink
    // ...". A zero or negative dimension leaves the size to the source.
    std::string description = source + " ! videoconvert ! videoscale ! video/x-raw,format=BGRA";
    if (width > 0 && height > 0)
      description += ",width=" + std::to_string(width) + ",height=" + std::to_string(height) + ",pixel-aspect-ratio=1/1";
    // One buffer, the newest: a slow consumer drops frames instead of
    // queueing them.
    description += " ! appsink name=kelto_sink max-buffers=1 drop=true sync=false";
    GError* parseError = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &parseError);
    // gst_parse_launch can return an element and also set an error; both cases count as failure
    // here. Releasing the partial pipeline leaves pipeline_ null, so the destructor then does
    // nothing.
    if (parseError) {
      if (error) *error = text(parseError->message);
      g_error_free(parseError);
      if (pipeline_) {
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
      }
      return false;
    }
    // A null result without an error returns false and leaves *error untouched.
    if (!pipeline_) return false;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "kelto_sink");
    // pipeline_ stays set on this path, and the destructor releases it.
    if (!sink) {
      if (error) *error = "no frame sink in the capture pipeline";
      return false;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &GstPipeline::onSample;
    // `this` is the callback's user data, so the object must outlive streaming; the destructor
    // ensures this by reaching NULL state before it returns.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline_);
    // A sync handler runs on the thread that posts the message, so no GLib main loop is needed to
    // see errors or end of stream.
    gst_bus_set_sync_handler(bus, &GstPipeline::onBusMessage, this, nullptr);
    gst_object_unref(bus);
    return true;
  }

  bool play(std::string* error) {
    // SUCCESS or ASYNC both count as started; a later failure arrives through onBusMessage. On
    // failure, the reason is whatever the bus handler recorded during the state change.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return true;
    if (error) *error = firstError_.empty() ? std::string("the capture pipeline did not start") : firstError_;
    return false;
  }

 private:
  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<GstPipeline*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // No sample means the sink is flushing or at end of stream; returning EOS stops the pull.
    if (!sample) return GST_FLOW_EOS;
    // The frame is built even while stopping, so the sample is released when it goes out of scope.
    auto frame = std::make_shared<MappedFrame>(sample);
    if (frame->valid() && !self->stopping_.load()) self->onFrame_(std::move(frame));
    return GST_FLOW_OK;
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<GstPipeline*>(data);
    std::string why;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(message, &err, nullptr);
      why = err ? text(err->message) : std::string("capture error");
      if (err) g_error_free(err);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      why = "The camera stopped delivering frames (end of stream).";
    }
    if (!why.empty()) {
      {
        std::lock_guard lock(self->errorMutex_);
        if (self->firstError_.empty()) self->firstError_ = why;
      }
      // exchange makes the end handler fire at most once, e.g. when an error is followed by EOS;
      // firstError_ keeps the earliest reason.
      if (!self->ended_.exchange(true) && !self->stopping_.load()) self->onEnd_(why);
    }
    gst_message_unref(message);
    // Returning DROP keeps the message off the bus queue, so this handler must unref it.
    return GST_BUS_DROP;
  }

  FrameHandler onFrame_;
  EndHandler onEnd_;
  GstElement* pipeline_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::mutex errorMutex_;
  std::string firstError_;
};

// The monitor's devices by unique id, so each keeps its object.
struct Known {
  std::mutex mutex;
  std::map<std::string, CaptureDevicePtr> devices;
};

Known& known() {
  // Allocated and never freed, so the map stays usable during static destruction.
  static Known* k = new Known;
  return *k;
}

}  // namespace

bool available() { return initialise(); }

std::vector<CaptureDevicePtr> monitoredDevices() {
  std::vector<CaptureDevicePtr> out;
  if (!initialise()) return out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
  gst_device_monitor_add_filter(monitor, "Video/Source", caps);
  gst_caps_unref(caps);
  GList* devices = gst_device_monitor_get_devices(monitor);
  Known& k = known();
  // The lock is held across the loop, so concurrent calls cannot create two objects for one path.
  std::lock_guard lock(k.mutex);
  for (GList* it = devices; it; it = it->next) {
    GstDevice* device = GST_DEVICE(it->data);
    GstStructure* props = gst_device_get_properties(device);
    std::string path;
    if (props) {
      path = text(gst_structure_get_string(props, "device.path"));
      if (path.empty()) path = text(gst_structure_get_string(props, "api.v4l2.path"));
      gst_structure_free(props);
    }
    // Only V4L2 nodes: they are what a capture pipeline can open by name.
    if (path.empty()) continue;
    gchar* name = gst_device_get_display_name(device);
    GStreamerCameraOptions options;
    options.localizedName = name ? name : path;
    options.uniqueID = path;
    options.source = "v4l2src device=" + path;
    g_free(name);
    // operator[] inserts a null entry for a new path. The entry is replaced only when it is null
    // or its display name changed, so the same path and name give the same object across calls.
    // Devices that disappear stay in the map.
    CaptureDevicePtr& d = k.devices[path];
    if (!d || d->localizedName() != options.localizedName) d = std::make_shared<CaptureDevice>(options);
    out.push_back(d);
  }
  // Frees the list and unrefs each device in it.
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  return out;
}

std::unique_ptr<Pipeline> Pipeline::start(const std::string& source, int width, int height, FrameHandler onFrame,
                                          EndHandler onEnd, std::string* error) {
  if (!initialise()) {
    if (error) *error = "GStreamer could not be set up";
    return nullptr;
  }
  auto pipeline = std::make_unique<GstPipeline>(std::move(onFrame), std::move(onEnd));
  // Any failure returns null, and the unique_ptr's destructor tears down the partly built
  // pipeline.
  if (!pipeline->build(source, width, height, error)) return nullptr;
  if (!pipeline->play(error)) return nullptr;
  return pipeline;
}

}  // namespace kelto::host::camera::gst
