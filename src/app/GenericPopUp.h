// The small floating window into which every popup of the application puts
// its content: 300 x 185 points, titled, centred on the main screen, kept
// above ordinary windows, and kept (not deleted) when closed so that its
// owner can show it again.
//
// Thread contract: main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

class GenericPopUpWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 185;

  // Style bits as the window code passes them: titled, closable, miniaturizable.
  enum StyleMask : unsigned { Titled = 1u, Closable = 2u, Miniaturizable = 4u };

  explicit GenericPopUpWindow(QWidget* parent = nullptr);

  // The view filling the window; a new window holds an empty one.
  QWidget* contentView() const { return m_contentView; }
  // Makes view the content (the window takes it and deletes the old one).
  void setContentView(QWidget* view);
  // The content's rectangle, in the content's own coordinates.
  QRect contentFrame() const { return QRect(0, 0, kWidth, kHeight); }

  void setStyleMask(unsigned mask);
  unsigned styleMask() const { return m_styleMask; }
  bool isFloating() const { return (windowFlags() & Qt::WindowStaysOnTopHint) != 0; }
  bool isReleasedWhenClosed() const { return testAttribute(Qt::WA_DeleteOnClose); }

  // Shows the window in front and makes it take the keyboard, whatever
  // application is active.
  void makeKeyAndOrderFront();

 private:
  QPointer<QWidget> m_contentView;
  unsigned m_styleMask = Titled;
};

// A new popup window, shown in front; the caller owns it.
GenericPopUpWindow* CreateGenericPopUpWindow();
