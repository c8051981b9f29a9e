/*
 * Builds the fixed-size floating popup window and the view that fills it. The constructor fixes
 * the size, paints the popup background, applies the titled style and installs an empty
 * FlippedView covering contentFrame. setStyleMask turns the style bits into Qt window flags, with
 * stay-on-top included for every mask. CreateGenericPopUpWindow centres a new window on the
 * primary screen and brings it to the front.
 */
#include "GenericPopUp.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "CustomViews.h"
#include "Palette.h"

GenericPopUpWindow::GenericPopUpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFixedSize(kWidth, kHeight);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, additionalColors::popupBackgroundColor());
  setPalette(pal);
  setAutoFillBackground(true);
  setStyleMask(Titled);
  setContentView(new FlippedView(contentFrame()));
}

void GenericPopUpWindow::setContentView(QWidget* view) {
  // Setting the view already installed returns early, because otherwise the deleteLater below
  // would destroy the view that was just kept.
  if (view == m_contentView) return;
  if (m_contentView) m_contentView->deleteLater();
  m_contentView = view;
  if (view == nullptr) return;
  view->setParent(this);
  view->setGeometry(contentFrame());
  view->show();
}

void GenericPopUpWindow::setStyleMask(unsigned mask) {
  m_styleMask = mask;
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint;
  if (mask & Titled) flags |= Qt::WindowTitleHint;
  if (mask & Closable) flags |= Qt::WindowCloseButtonHint;
  if (mask & Miniaturizable) flags |= Qt::WindowMinimizeButtonHint;
  const bool wasVisible = isVisible();
  setWindowFlags(flags);  // hides the window; show it again as it was
  if (wasVisible) show();
}

void GenericPopUpWindow::makeKeyAndOrderFront() {
  show();
  raise();
  activateWindow();
}

GenericPopUpWindow* CreateGenericPopUpWindow() {
  auto* window = new GenericPopUpWindow();
  QRect screen(0, 0, 0, 0);
  if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->geometry();
  // Centring, e.g. on a 1920 x 1080 screen: x = 960 - 150 = 810, y = 540 - 92.5 = 447.5, floored
  // to 447; with no primary screen the empty rectangle gives (-150, -93).
  const double x = screen.x() + screen.width() / 2.0 - GenericPopUpWindow::kWidth / 2.0;
  const double y = screen.y() + screen.height() / 2.0 - GenericPopUpWindow::kHeight / 2.0;
  window->setGeometry(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), GenericPopUpWindow::kWidth,
                      GenericPopUpWindow::kHeight);
  window->makeKeyAndOrderFront();
  return window;
}
