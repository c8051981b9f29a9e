/*
 * Builds the tray icon and its menu. CreateStatusBarItem picks an image by IsDarkMode and builds
 * the menu with CreateStatusBarMenu, whose actions call AppDelegate slots. It hands both to
 * StatusBarItem, which owns the menu and shows an icon only when a system tray exists. setJkOn
 * uses menuItemWithTag to retitle the on/off action afterwards.
 */
#include "StatusItem.h"

#include <QDebug>
#include <QIcon>

#include "AppDelegate.h"
#include "AppUserDefaults.h"
#include "CustomImages.h"

StatusBarItem::StatusBarItem(std::unique_ptr<QMenu> menu, const QString& imageName)
    : m_menu(std::move(menu)), m_imageName(imageName) {
  // Without a tray, m_tray stays null while the menu is still owned.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  m_tray = std::make_unique<QSystemTrayIcon>();
  // 18 x 18 points, also drawn at twice that for trays that scale it up.
  QIcon icon(CustomImages::pixmap(imageName, QSize(18, 18)));
  icon.addPixmap(CustomImages::pixmap(imageName, QSize(36, 36)));
  m_tray->setIcon(icon);
  m_tray->setToolTip(toolTip());
  m_tray->setContextMenu(m_menu.get());
  m_tray->show();
}

StatusBarItem::~StatusBarItem() {
  // Clears the tray's reference to the menu that this object owns.
  if (m_tray) m_tray->setContextMenu(nullptr);
}

bool IsDarkMode() {
  // A missing key gives an empty string, so the result is light mode.
  const QString style = AppUserDefaults::standard().stringForKey(QStringLiteral("AppleInterfaceStyle")).value_or(QString());
  qInfo().noquote() << style;
  return style == QLatin1String("Dark");
}

std::unique_ptr<StatusBarItem> CreateStatusBarItem(AppDelegate* delegate) {
  const QString image = IsDarkMode() ? QStringLiteral("Jk_22px_black") : QStringLiteral("Jk_22px_white");
  return std::make_unique<StatusBarItem>(CreateStatusBarMenu(delegate), image);
}

std::unique_ptr<QMenu> CreateStatusBarMenu(AppDelegate* delegate) {
  auto menu = std::make_unique<QMenu>();
  menu->setToolTipsVisible(false);
  auto add = [&](const char* title, void (AppDelegate::*action)(), int tag) {
    QAction* item = menu->addAction(QString::fromLatin1(title));
    item->setData(tag);
    item->setShortcut(QKeySequence());
    QObject::connect(item, &QAction::triggered, delegate, action);
  };
  // Three actions share tag 0. menuItemWithTag returns the first match, which is this on/off
  // action because it is added first.
  add(kTurnJkOnTitle, &AppDelegate::menuJkSwitchPressed, 0);
  add("Sweetspot", &AppDelegate::sweetSpot, 1);
  menu->addSeparator();
  add("Show Kelto Jk", &AppDelegate::reopenWindow, 0);
  menu->addSeparator();
  add("Quit Kelto Jk", &AppDelegate::quit, 0);
  return menu;
}

QAction* menuItemWithTag(QMenu* menu, int tag) {
  if (!menu) return nullptr;
  for (QAction* item : menu->actions())
    if (!item->isSeparator() && item->data().isValid() && item->data().toInt() == tag) return item;
  return nullptr;
}

// Does nothing when the menu is null or holds no tag-0 action.
void setJkOn(bool on, QMenu* menu) {
  if (QAction* item = menuItemWithTag(menu, 0))
    item->setText(QString::fromLatin1(on ? kTurnJkOffTitle : kTurnJkOnTitle));
}
