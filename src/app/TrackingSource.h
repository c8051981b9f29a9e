// The camera side of the tracking source: choosing and attaching the camera
// (StartCameraStream), the name of the camera in use, the conversion of the
// camera tracker's output image, and CameraTrackingPort, the tracking port
// through which the application delegate drives the camera controller and the
// camera panel and receives the camera frames.
//
// The port answers the tracking calls that concern the camera itself and
// passes the others (3D head, Bluetooth LE tracker controller) to the port it
// wraps.
//
// Thread contract: StartCameraStream and getCurrentCameraName may run on any
// thread (the capture-error restart runs where the error is reported). The
// port's AppTrackingPort members run on the main thread; its frame relay runs
// on the cameras' queues and holds the port's relay lock during each frame, so
// destroying the port waits for a frame in hand and no frame reaches the
// delegate afterwards.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "AppDelegate.h"
#include "CameraController.h"
#include "gazetrack.h"

class AppUserDefaults;

inline constexpr const char* kCameraKey = "CameraKey";
inline constexpr const char* kCurrentActiveCameraKey = "CurrentActiveCameraKey";
inline constexpr const char* kNoCamera = "No Camera";

// Chooses the saved camera (else the first listed), records it as the camera
// in use, attaches it and, when sound plays and the camera is the source,
// starts capture. With no camera at all "No Camera" is recorded.
void StartCameraStream(CCameraController& cameraController, bool soundPlaying, bool trackerIsSource);
void StartCameraStream(CCameraController& cameraController, bool soundPlaying, bool trackerIsSource,
                       AppUserDefaults& defaults);

// The name of the camera in use, or nullopt when none is recorded.
std::optional<QString> getCurrentCameraName();
std::optional<QString> getCurrentCameraName(AppUserDefaults& defaults);

// A copy of the tracker's output image (4-byte R, G, B, A, alpha last, not
// premultiplied, rows without padding). A record without pixels or with a
// non-positive side gives a null image.
QImage HTImageToCGImage(const HeadTrackerImage_t& record);

class CameraTrackingPort : public AppTrackingPort {
 public:
  // `delegate` receives the frames (gotCameraFrame) and is asked for the
  // source on capture errors; `others` serves the non-camera members.
  CameraTrackingPort(AppDelegate& delegate, CCameraController& controller,
                     std::unique_ptr<AppTrackingPort> others = nullptr);
  ~CameraTrackingPort() override;

  // The camera panel of the main view (not owned).
  void setPreviewView(PreviewView* view);
  // Reloads the settings panel's lists after a capture error (main thread).
  void setReloadSettingsLists(std::function<void()> reload);
  // Delay of the panel refresh after a capture error (0.5 s).
  void setErrorRefreshDelay(std::chrono::milliseconds delay);

  void mainViewReady(AppMainView& mainView) override;
  void setHeadTrackerPointer(HEADTRACKER_HANDLE handle) override;
  void startCameraStream(bool soundPlaying, bool trackerIsSource) override;
  void startCameraSession() override;
  void stopCameraSession() override;
  void tearDownCamera() override;
  void showCameraPreview(bool on) override;
  void toggleNoCamera(bool cameraShown) override;
  void setNoTrackingMode() override;
  QString currentCameraName() const override;
  void setActiveCameraName(const QString& name) override;
  void showTrackerImage(const QImage& image) override;
  void showHeadPose(const CHEadMeters& meters) override;
  void trackerSetActive(bool active) override;
  void trackerSetMeterIPC(MeterIPCWrapper* meters) override;
  void trackerSetSceneKitView() override;

  CCameraController& controller() { return m_controller; }

 private:
  struct Relay;
  CCameraController& m_controller;
  std::unique_ptr<AppTrackingPort> m_others;
  QPointer<PreviewView> m_preview;
  std::shared_ptr<Relay> m_relay;
};
