/*
 * Builds the fallback splash window, main window and main view out of stock Qt widgets. The splash
 * and the main window are 607 x 446 and centred in the primary screen's free area; the main window
 * uses the stored origin when one can be parsed. The main view is set up in two steps. The
 * constructor reads the engine state and asks the service about the jack on a high-priority
 * background queue. finishSetUp then runs on the main queue, applies the start-up rule and tells
 * the delegate. Later state changes go through setState, which queues applyState on the main
 * queue, and each queued step checks a QPointer first.
 */
#include "PlainWindows.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <cmath>

#include "AppUserDefaults.h"
#include "JKControler.h"
#include "KeltoLoopAPI.h"
#include "ViewTag.h"
#include "dispatch.h"

namespace {

constexpr int kMainWidth = 607;
constexpr int kMainHeight = 446;

// Centres a w x h rectangle in the primary screen's available area, or in 1280 x 800 at the origin
// when there is no screen. For example, on a 1920 x 1080 area a 607 x 446 window gets x = (1920 -
// 607) / 2 = 656 and y = (1080 - 446) / 2 = 317.
QRect centredOnScreen(int w, int h) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  return QRect(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
}

QLabel* label(QWidget* parent, const QRect& frame, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(frame);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}


}  // namespace

QWidget* CreatePlainSplashScreen(const QString& versionString) {
  auto* splash = new QWidget(nullptr, Qt::FramelessWindowHint);
  splash->setAttribute(Qt::WA_DeleteOnClose);
  QRect frame = centredOnScreen(kMainWidth, kMainHeight);
  // The splash is placed 50 pixels above the centred position.
  frame.translate(0, -50);
  splash->setGeometry(frame);
  label(splash, QRect(460, 354, 100, 14), QStringLiteral("Please wait..."));
  label(splash, QRect(63, 337, 100, 14), QStringLiteral("Version %1").arg(versionString));
  // Tag 1 marks the status label that the delegate relies on finding.
  setViewTag(label(splash, QRect(63, 353, 200, 14), QStringLiteral("Initializing...")), 1);
  splash->show();
  return splash;
}

QWidget* CreatePlainMainWindow() {
  auto* window = new QWidget();
  window->setWindowTitle(QStringLiteral("Kelto Jk"));
  window->setFixedSize(kMainWidth, kMainHeight);
  QPoint origin;
  if (StoredMainWindowOrigin(origin))
    window->move(origin);
  else
    window->move(centredOnScreen(kMainWidth, kMainHeight).topLeft());
  return window;
}

PlainMainView::PlainMainView(QWidget* window, AppDelegate& delegate) : QWidget(window), m_delegate(&delegate) {
  if (window)
    setGeometry(0, 0, window->width(), window->height());
  else
    setGeometry(0, 0, kMainWidth, kMainHeight);
  m_jkSwitchButton = new QCheckBox(QStringLiteral("Kelto Jk"), this);
  m_jkSwitchButton->setGeometry(width() - 120, 17, 100, 23);
  connect(m_jkSwitchButton, &QCheckBox::clicked, this, &PlainMainView::stateButtonPressed);
  JKControler& engine = CJKControllerAndRCF::controller().jkController();
  const bool engineOn = engine.isJKEnabled();
  // Whether the jack is in waits on the service: asked on a background
  // queue, the set-up goes on with the answer on the main queue.
  KeltoLoopAPI* service = &CJKControllerAndRCF::controller().keltoLoopAPI();
  // The view can be deleted before either queued step runs; the QPointer then makes that step do
  // nothing.
  QPointer<PlainMainView> self(this);
  kelto::host::dispatch::globalQueue(kelto::host::dispatch::Priority::high).async([self, engineOn, service] {
    const std::optional<KeltoLoopJack> jack = service->askJack();
    kelto::host::dispatch::mainQueue().async([self, engineOn, jack] {
      if (PlainMainView* view = self.data()) view->finishSetUp(engineOn, jack);
    });
  });
}

void PlainMainView::finishSetUp(bool engineOn, std::optional<KeltoLoopJack> jack) {
  CJKControllerAndRCF& controller = CJKControllerAndRCF::controller();
  m_jkSwitchButton->setChecked(engineOn);
  controller.jkController().setUpMixEnabled(false);
  // Start-up rule: a jack read as not headphones, with automatic off, switches
  // the effect off; otherwise the engine's state stays (also when the jack is
  // unknown: unreadable, or the service did not answer).
  if (KeltoLoopAPI::jackIsKnown(jack, "start-up rule") && jack == KeltoLoopJack::other &&
      controller.jackSensingPrefs().isAutoOff())
    setState(false);
  else if (engineOn)
    setState(true);
  if (AppDelegate* delegate = m_delegate.data()) delegate->mainViewLoaded();
}

void PlainMainView::setState(bool on) {
  QPointer<PlainMainView> self(this);
  kelto::host::dispatch::mainQueue().async([self, on] {
    if (PlainMainView* view = self.data()) view->applyState(on);
  });
}

void PlainMainView::applyState(bool on) {
  m_jkSwitchButton->setChecked(on);
  CJKControllerAndRCF::controller().jkController().setJKEnabled(on);
  if (AppDelegate* delegate = m_delegate.data()) delegate->jkChangedState(on);
}

// click() toggles the box and emits clicked, so a programmatic toggle takes the same path as a
// user press.
void PlainMainView::toggleJk() { m_jkSwitchButton->click(); }

// The box has already changed state when clicked fires, so the new state is the one that gets
// applied.
void PlainMainView::stateButtonPressed() { setState(m_jkSwitchButton->isChecked()); }

// Parses "{{x, y}, {w, h}}"; only the origin is used.
bool StoredMainWindowOrigin(QPoint& origin) {
  const auto text = AppUserDefaults::standard().stringForKey(QStringLiteral("MainWndFrame"));
  if (!text) return false;
  QString t = *text;
  // Removing the braces from "{{10, 20}, {607, 446}}" leaves four comma-separated parts; only the
  // first two, 10 and 20, are parsed.
  t.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
  const QStringList parts = t.split(QLatin1Char(','));
  if (parts.size() != 4) return false;
  bool okX = false, okY = false;
  const double x = parts[0].trimmed().toDouble(&okX);
  const double y = parts[1].trimmed().toDouble(&okY);
  // Text that is not a number, infinity, NaN and coordinates beyond one million are refused before
  // the conversion to int.
  if (!okX || !okY || !std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e6 || std::fabs(y) > 1e6) return false;
  origin = QPoint(static_cast<int>(x), static_cast<int>(y));
  return true;
}
