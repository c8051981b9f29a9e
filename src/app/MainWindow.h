// The application's windows: the splash window, the main window and its
// content view MainView with every control of the main screen, the 3D head,
// the sliding settings panel, the camera panel and the first-run headphones
// message. Rectangles are (x, y, width, height) in points from the top left.
//
// ShippedAppParts() gives the application delegate these windows and the
// tracking side of the shipped program: the camera tracking source and the
// Bluetooth LE tracker controller, both feeding the 3D head.
//
// Thread contract: main thread only; MainView::setState() may be called from
// any thread (it queues its work on the main queue), upMixLock() too.
#pragma once

#include <optional>

#include <QPointer>
#include <QWidget>

#include <memory>
#include <mutex>

#include "AppDelegate.h"
#include "MenuView.h"
#include "NoticePopup.h"

class CPButton;
class CustomImageView;
class JKControler;
class JackSensingPrefs;
class KeltoLoopAPI;
class PresetButton;
class PreviewView;
class PushButton;
class SceneKitView;
class SwitchButton;
class SwitchImageButton;
class UpMixButton;

inline constexpr int kMainViewWidth = 607;
inline constexpr int kMainViewHeight = 446;

QWidget* CreateSplashScreen(AppDelegate& delegate, const QString& versionString);
QWidget* CreateMainWindow(AppDelegate& delegate);
std::shared_ptr<AppMainView> CreateMainView(QWidget* window, AppDelegate& delegate);

// The parts of the shipped program (main.cpp): the windows above and the
// tracking side built from the real camera controller and tracker controller.
AppDelegateParts ShippedAppParts();

class MainView : public QWidget, public AppMainView, public MenuViewDelegate, public HeadPhonesMessageDelegate {
  Q_OBJECT
 public:
  MainView(const QRect& frame, AppDelegate* delegate, QWidget* parent = nullptr);
  ~MainView() override;

  // AppMainView
  QWidget* view() override { return this; }
  void setState(bool on) override;
  void toggleJk() override;
  std::shared_ptr<std::mutex> upMixLock() override { return m_upmixLock; }
  void prepareToDealloc() override;

  void setCameraWithName(const QString& name) override;
  void IMUChangedState(bool trackerActive) override;
  void menuViewShouldHide(bool hide) override;
  void gotItButtonPressed() override;
  void dontShowThisAgainPressed(SwitchImageButton* sender) override;

  void stateButtonPressed(SwitchButton* sender);
  void presetButtonClicked(PresetButton* sender);
  void previewButtonPressed();
  void sweetSpotButtonPressed();
  void summonMenu();
  void hideMenu();

  // None where the platform has no OpenGL (SceneKitView::canDraw()).
  SceneKitView* sceneKitView() const { return m_sceneView; }
  MenuView* menuView() const { return m_menuView; }
  PreviewView* previewView() const { return m_previewView; }
  CustomImageView* imuImage() const { return m_imuImagePlaceHolder; }
  UpMixButton* upMixButton() const { return nullptr; }
  SwitchButton* jkSwitchButton() const { return m_jkSwitchButton; }
  PushButton* menuButton() const { return m_menuButton; }
  PresetButton* presetPopUpButton() const { return m_presetPopUpButton; }
  CPButton* previewButton() const { return m_previewButton; }
  PushButton* sweetSpotButton() const { return m_sweetSpotButton; }
  CustomImageView* logoImageView() const { return m_logoImageView; }
  HeadPhonesMessage* headPhonesMessage() const { return m_headPhinesView; }
  bool isMenuUp() const { return m_bMenuUp; }
  bool isEffectOn() const { return m_effectOn; }
  const QString& backgroundImage() const { return m_backgroundName; }
  static QStringList presetNames();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  // jack: nullopt when the service did not answer.
  void finishSetUp(bool engineOn, qint64 presetIndex, std::optional<KeltoLoopJack> jack);
  void applyState(bool on);
  void closeBlurBounds();
  void hideMenuIfOutside(const QPointF& windowPos);
  void setBackground(bool on);

  const QRect m_headFrame = QRect(170, 100, 267, 275);
  SceneKitView* m_sceneView = nullptr;  // none where OpenGL cannot draw
  MenuView* m_menuView = nullptr;
  PreviewView* m_previewView = nullptr;
  QPointer<HeadPhonesMessage> m_headPhinesView;
  CustomImageView* m_logoImageView = nullptr;
  CustomImageView* m_imuImagePlaceHolder = nullptr;
  QString m_backgroundImage = QStringLiteral("background");
  QString m_backgroundOffImage = QStringLiteral("background_disabled");
  QString m_backgroundName = m_backgroundImage;
  SwitchButton* m_jkSwitchButton = nullptr;
  PushButton* m_menuButton = nullptr;
  PresetButton* m_presetPopUpButton = nullptr;
  CPButton* m_previewButton = nullptr;
  PushButton* m_sweetSpotButton = nullptr;
  JKControler* m_jkController = nullptr;
  KeltoLoopAPI* m_keltoLoopAPI = nullptr;
  JackSensingPrefs* m_jackSensingPrefs = nullptr;
  std::shared_ptr<std::mutex> m_upmixLock = std::make_shared<std::mutex>();
  bool m_bMenuUp = false;
  bool m_effectOn = false;
  QPointer<AppDelegate> m_delegate;
  std::shared_ptr<MainView*> m_self;
};
