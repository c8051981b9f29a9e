// Plain windows and a plain main view: what the application delegate builds
// when it is not given the full window factory and main view. They keep the
// behaviour the delegate relies on (the splash's tag-1 status label, a
// 607 x 446 main window, a main view that switches upmixing off, applies the
// start-up effect rule and reports mainViewLoaded) with standard widgets. They also serve windowless runs and the tests.
//
// Thread contract: main thread only; PlainMainView::upMixLock() from any thread.
#pragma once

#include <optional>

#include <QCheckBox>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <mutex>

#include "AppDelegate.h"

QWidget* CreatePlainSplashScreen(const QString& versionString);
QWidget* CreatePlainMainWindow();

// The main window's stored origin from "MainWndFrame" ("{{x, y}, {w, h}}");
// false when it is missing or not a sane point.
bool StoredMainWindowOrigin(QPoint& origin);

class PlainMainView : public QWidget, public AppMainView {
  Q_OBJECT
 public:
  // With a window the view becomes its content; the set-up's second part runs
  // on the main queue once the service said (on a background queue) whether
  // the jack is in, and ends in the delegate's mainViewLoaded().
  PlainMainView(QWidget* window, AppDelegate& delegate);

  QWidget* view() override { return this; }
  void setState(bool on) override;
  void toggleJk() override;
  std::shared_ptr<std::mutex> upMixLock() override { return m_upmixLock; }
  void prepareToDealloc() override {}

  QCheckBox* jkSwitch() const { return m_jkSwitchButton; }

 private:
  void finishSetUp(bool engineOn, std::optional<KeltoLoopJack> jack);
  void applyState(bool on);
  void stateButtonPressed();

  QPointer<AppDelegate> m_delegate;
  QCheckBox* m_jkSwitchButton = nullptr;
  std::shared_ptr<std::mutex> m_upmixLock = std::make_shared<std::mutex>();
};
