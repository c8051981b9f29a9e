#include "gazetrack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#define GAZETRACK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxSide = 4096;
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
constexpr double kPi = 3.14159265358979323846;
// Luma above which a pixel counts as lit face; low light lowers the bar.
constexpr int kThreshold = 128;
constexpr int kLowLightThreshold = 48;
// A region smaller than this share of the frame is noise, not a head.
constexpr double kMinLitShare = 0.002;
constexpr double kMaxYawDeg = 45.0;
constexpr double kMaxPitchDeg = 30.0;
// Spread (RMS radius as a share of the frame diagonal) of a face at the
// reference distance: a face about a third of the frame high, 0.7 m from the
// camera, which is where the renderer places a camera user before any
// calibration.
constexpr double kReferenceSpread = 0.07;
constexpr double kReferenceDistanceM = 0.7;
// Head movement (metres) for a face at the frame's edge, sideways and up.
constexpr double kMaxSidewaysM = 0.2;
constexpr double kMaxUpM = 0.15;

struct Image {
  HeadTrackerImage_t record{};
  std::vector<unsigned char> pixels;
};

struct Tracker {
  JkSharedMemoryData_t* block = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<bool> lowLight{false};
  std::atomic<bool> resetRequested{false};
  double yawOrigin = 0.0;
  double pitchOrigin = 0.0;
  // Two output images: one may be read while the other is drawn. Images
  // replaced by a new size are kept until release, so a reader never loses
  // the memory it holds.
  std::vector<std::unique_ptr<Image>> images;
  std::vector<std::unique_ptr<Image>> retired;
  int outWidth = kDefaultWidth;
  int outHeight = kDefaultHeight;
  int drawNext = 0;
  std::atomic<HeadTrackerImage_t*> published{nullptr};
};

Tracker* fromHandle(HEADTRACKER_HANDLE h) { return static_cast<Tracker*>(h); }

void allocateImages(Tracker& t) {
  for (auto& image : t.images) t.retired.push_back(std::move(image));
  t.images.clear();
  for (int i = 0; i < 2; ++i) {
    auto image = std::make_unique<Image>();
    image->pixels.assign(static_cast<std::size_t>(t.outWidth) * static_cast<std::size_t>(t.outHeight) * 4u, 0);
    image->record.m_nWidth = t.outWidth;
    image->record.m_nHeight = t.outHeight;
    image->record.m_nFormat = HEADTRACKER_FORMAT_RGBA;
    image->record.m_nOrientation = 0;
    image->record.m_pImage = image->pixels.data();
    t.images.push_back(std::move(image));
  }
  t.drawNext = 0;
}

struct LitRegion {
  bool found = false;
  double cx = 0.0, cy = 0.0;  // pixels
  double spread = 0.0;        // RMS radius over the frame diagonal
};

LitRegion findLitRegion(const HeadTrackerImage_t& frame, int threshold) {
  const int w = frame.m_nWidth;
  const int h = frame.m_nHeight;
  double sw = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0;
  std::size_t lit = 0;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = frame.m_pImage + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4u;
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = row + static_cast<std::size_t>(x) * 4u;
      const int luma = (p[2] * 77 + p[1] * 150 + p[0] * 29) >> 8;  // B, G, R, A
      if (luma <= threshold) continue;
      const double weight = luma - threshold;
      ++lit;
      sw += weight;
      sx += weight * x;
      sy += weight * y;
      sxx += weight * x * x;
      syy += weight * y * y;
    }
  }
  LitRegion r;
  const double pixels = static_cast<double>(w) * static_cast<double>(h);
  if (sw <= 0.0 || static_cast<double>(lit) < kMinLitShare * pixels) return r;
  r.found = true;
  r.cx = sx / sw;
  r.cy = sy / sw;
  const double var = std::max(0.0, sxx / sw - r.cx * r.cx) + std::max(0.0, syy / sw - r.cy * r.cy);
  r.spread = std::sqrt(var) / std::hypot(static_cast<double>(w), static_cast<double>(h));
  return r;
}

// The pose in the listener's frame of the head-pose block: x to the right, y
// to the front, z up. The quaternion turns the head by yaw about the vertical
// (positive to the left), then pitches it about its ear axis (positive
// looking up), then rolls it about its nose (positive towards the right
// shoulder). The position is the head's, in metres from the camera.
void writePose(Tracker& t, double yawDeg, double pitchDeg, double rollDeg, double px, double py, double pz) {
  const double yaw = yawDeg * kPi / 180.0, pitch = pitchDeg * kPi / 180.0, roll = rollDeg * kPi / 180.0;
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  HeadTrackingData_t pose{};
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t.start).count();
  pose.data[0] = static_cast<float>(micros);
  // Yaw about z, times pitch about x, times roll about y.
  pose.data[1] = static_cast<float>(cy * cp * cr - sy * sp * sr);
  pose.data[2] = static_cast<float>(cy * sp * cr - sy * cp * sr);
  pose.data[3] = static_cast<float>(cy * cp * sr + sy * sp * cr);
  pose.data[4] = static_cast<float>(sy * cp * cr + cy * sp * sr);
  pose.data[5] = static_cast<float>(px);
  pose.data[6] = static_cast<float>(py);
  pose.data[7] = static_cast<float>(pz);
  pose.data[8] = 1.0f;
  pose.data[9] = static_cast<float>(yawDeg);
  pose.data[10] = static_cast<float>(rollDeg);
  pose.data[11] = static_cast<float>(pitchDeg);
  if (t.block) {
    // Plain stores: the renderer copies the record once per audio block and
    // checks what it takes.
    for (int i = 0; i < 12; ++i) t.block->live.data[i] = pose.data[i];
  }
}

void drawOutput(Tracker& t, const HeadTrackerImage_t& frame, const LitRegion& region) {
  Image& image = *t.images[static_cast<std::size_t>(t.drawNext)];
  const int ow = image.record.m_nWidth, oh = image.record.m_nHeight;
  const int iw = frame.m_nWidth, ih = frame.m_nHeight;
  for (int y = 0; y < oh; ++y) {
    const int sy = static_cast<int>(static_cast<long long>(y) * ih / oh);
    const unsigned char* src = frame.m_pImage + static_cast<std::size_t>(sy) * static_cast<std::size_t>(iw) * 4u;
    unsigned char* dst = image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(ow) * 4u;
    for (int x = 0; x < ow; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * iw / ow);
      const unsigned char* p = src + static_cast<std::size_t>(sx) * 4u;
      dst[x * 4 + 0] = p[2];
      dst[x * 4 + 1] = p[1];
      dst[x * 4 + 2] = p[0];
      dst[x * 4 + 3] = 255;
    }
  }
  if (region.found) {
    // A cross on the tracked centre.
    const int cx = static_cast<int>(region.cx * ow / iw);
    const int cy = static_cast<int>(region.cy * oh / ih);
    auto mark = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= ow || y >= oh) return;
      unsigned char* p = image.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(ow) +
                                                static_cast<std::size_t>(x)) * 4u;
      p[0] = 0;
      p[1] = 255;
      p[2] = 0;
      p[3] = 255;
    };
    for (int d = -8; d <= 8; ++d) {
      mark(cx + d, cy);
      mark(cx, cy + d);
    }
  }
  t.published.store(&image.record, std::memory_order_release);
  t.drawNext ^= 1;
}

bool usableFrame(const HeadTrackerImage_t* frame) {
  return frame != nullptr && frame->m_pImage != nullptr && frame->m_nFormat == HEADTRACKER_FORMAT_BGRA &&
         frame->m_nWidth > 0 && frame->m_nHeight > 0 && frame->m_nWidth <= kMaxSide && frame->m_nHeight <= kMaxSide;
}

}  // namespace

GAZETRACK_EXPORT HEADTRACKER_HANDLE HeadTrackerInit(JkSharedMemoryData_t* sharedMemory, int /*reserved*/) {
  auto* t = new (std::nothrow) Tracker();
  if (!t) return nullptr;
  t->block = sharedMemory;
  try {
    allocateImages(*t);
  } catch (const std::bad_alloc&) {
    delete t;
    return nullptr;
  }
  return t;
}

GAZETRACK_EXPORT int HeadTrackerProcessFrame(HEADTRACKER_HANDLE handle, const HeadTrackerImage_t* frame) {
  Tracker* t = fromHandle(handle);
  if (!t || !usableFrame(frame)) return 0;
  const LitRegion region =
      findLitRegion(*frame, t->lowLight.load(std::memory_order_relaxed) ? kLowLightThreshold : kThreshold);
  drawOutput(*t, *frame, region);
  if (!region.found) return 0;

  const double nx = std::clamp(region.cx / frame->m_nWidth * 2.0 - 1.0, -1.0, 1.0);
  const double ny = std::clamp(region.cy / frame->m_nHeight * 2.0 - 1.0, -1.0, 1.0);
  const double yaw = nx * kMaxYawDeg;
  const double pitch = -ny * kMaxPitchDeg;
  if (t->resetRequested.exchange(false, std::memory_order_acq_rel)) {
    t->yawOrigin = yaw;
    t->pitchOrigin = pitch;
  }
  const double distance =
      std::clamp(kReferenceDistanceM * kReferenceSpread / std::max(region.spread, 1e-3), 0.2, 2.0);
  // The camera faces the listener from in front: a face on the right of the
  // frame is a head moved to the listener's left, and the head lies at
  // negative y, its distance from the camera.
  writePose(*t, yaw - t->yawOrigin, pitch - t->pitchOrigin, 0.0, -nx * kMaxSidewaysM, -distance, -ny * kMaxUpM);
  return 1;
}

GAZETRACK_EXPORT HeadTrackerImage_t* HeadTrackerGetImagePtr(HEADTRACKER_HANDLE handle) {
  Tracker* t = fromHandle(handle);
  return t ? t->published.load(std::memory_order_acquire) : nullptr;
}

GAZETRACK_EXPORT int HeadTrackerResetModel(HEADTRACKER_HANDLE handle) {
  Tracker* t = fromHandle(handle);
  if (!t) return 0;
  t->resetRequested.store(true, std::memory_order_release);
  return 1;
}

GAZETRACK_EXPORT int HeadTrackerSetLowLightMode(HEADTRACKER_HANDLE handle, int on) {
  Tracker* t = fromHandle(handle);
  if (!t) return 0;
  t->lowLight.store(on != 0, std::memory_order_relaxed);
  return 1;
}

GAZETRACK_EXPORT int HeadTrackerIsLowLightModeSupported(HEADTRACKER_HANDLE handle, const char* cameraName) {
  return fromHandle(handle) != nullptr && cameraName != nullptr && cameraName[0] != '\0' ? 1 : 0;
}

GAZETRACK_EXPORT int HeadTrackerSetOutputImageParams(HEADTRACKER_HANDLE handle, int width, int height, int format,
                                                     int /*orientation*/) {
  Tracker* t = fromHandle(handle);
  if (!t || format != HEADTRACKER_FORMAT_RGBA || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    return 0;
  if (width == t->outWidth && height == t->outHeight) return 1;
  try {
    t->outWidth = width;
    t->outHeight = height;
    allocateImages(*t);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  t->published.store(nullptr, std::memory_order_release);
  return 1;
}

GAZETRACK_EXPORT void HeadTrackerRelease(HEADTRACKER_HANDLE handle) { delete fromHandle(handle); }
