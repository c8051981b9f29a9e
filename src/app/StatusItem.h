// The application's status-bar item (a system-tray icon) and its menu.
//
// The menu lives with the item for the life of the process. Where the desktop
// offers no system tray (or the display is offscreen) the item still holds its
// menu, so the effect's entry keeps its title, but nothing is shown.
//
// Thread contract: main thread only.
#pragma once

#include <QAction>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class AppDelegate;

// Menu entries: tag of an entry is its QAction::data().
inline constexpr const char* kTurnJkOnTitle = "Turn Jk On";
inline constexpr const char* kTurnJkOffTitle = "Turn Jk Off";

class StatusBarItem {
 public:
  StatusBarItem(std::unique_ptr<QMenu> menu, const QString& imageName);
  ~StatusBarItem();
  StatusBarItem(const StatusBarItem&) = delete;
  StatusBarItem& operator=(const StatusBarItem&) = delete;

  QMenu* menu() const { return m_menu.get(); }
  const QString& imageName() const { return m_imageName; }
  double length() const { return 22.0; }
  QString toolTip() const { return QStringLiteral("Kelto Jk"); }
  // The tray icon, or none where no tray is available.
  QSystemTrayIcon* trayIcon() const { return m_tray.get(); }

 private:
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_tray;
  QString m_imageName;
};

std::unique_ptr<StatusBarItem> CreateStatusBarItem(AppDelegate* delegate);
std::unique_ptr<QMenu> CreateStatusBarMenu(AppDelegate* delegate);
// The user-defaults text "AppleInterfaceStyle" equals "Dark".
bool IsDarkMode();
// Titles the menu's first entry with tag 0: "Turn Jk Off" when on.
void setJkOn(bool on, QMenu* menu);
// The first entry with that tag, or none.
QAction* menuItemWithTag(QMenu* menu, int tag);
