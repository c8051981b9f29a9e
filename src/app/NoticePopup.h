// The three small notices of the application:
//   - HeadPhonesMessage: the two-page first-run message laid over the main
//     view (the main view shows it and answers it as its delegate);
//   - DefaultDeviceChangePopupView: the question shown in a popup window when
//     the system's playback device moved away from "Jk Headphones";
//   - PressButtonToastView: the "press the tracker's button" toast.
//
// Settings: "KDontShowAgainKey4" (the first-run message) and
// "KDontShowPlaybackMsgAgainKey" (the device question) hold the string "YES"
// while the user asked not to see the notice again, and are absent otherwise.
//
// Thread contract: main thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include "CustomControls.h"

class KeltoLoopAPI;

inline constexpr const char* kDontShowAgainKey4 = "KDontShowAgainKey4";
inline constexpr const char* kDontShowPlaybackMsgAgainKey = "KDontShowPlaybackMsgAgainKey";

// Stores "YES" under key for a ticked box (state 1), removes the key
// otherwise, and synchronises the settings.
void StoreDontShowAgain(const QString& key, int checkBoxState);
// True exactly when the setting holds the string "YES".
bool IsDontShowAgainSet(const QString& key);

// What the first-run message asks of its delegate (a QObject implementing it).
class HeadPhonesMessageDelegate {
 public:
  virtual ~HeadPhonesMessageDelegate() = default;
  virtual void gotItButtonPressed() = 0;
  virtual void dontShowThisAgainPressed(SwitchImageButton* sender) = 0;
};

class HeadPhonesMessage : public QWidget {
  Q_OBJECT
 public:
  explicit HeadPhonesMessage(const QRect& frame, QWidget* parent = nullptr);

  void nextPressed();
  void dontShowAgainPressed(SwitchImageButton* sender);
  void gotItButtonPressed();
  void setBodyText(const QString& text);
  QObject* delegate() const { return m_delegate; }
  // A QObject that implements HeadPhonesMessageDelegate; held weakly.
  void setDelegate(QObject* delegate) { m_delegate = delegate; }

  // The parts, for the main view and the tests.
  int page() const { return m_nextButton ? 1 : 2; }
  PushButton* nextButton() const { return m_nextButton; }
  PushButton* gotItButton() const { return m_gotItButton; }
  SwitchImageButton* checkBox() const { return m_switchButton; }
  QLabel* label() const { return m_Label; }
  QLabel* bodyTextField() const { return m_bodyText; }
  QString bodyText() const { return m_plainBody; }
  CustomImageView* imageView() const { return m_imageView; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QImage blurredBackdrop();

  CustomImageView* m_imageView = nullptr;
  QLabel* m_bodyText = nullptr;
  QLabel* m_Label = nullptr;
  QPointer<PushButton> m_nextButton;
  PushButton* m_gotItButton = nullptr;
  SwitchImageButton* m_switchButton = nullptr;
  QPointer<QObject> m_delegate;
  QString m_plainBody;
  bool m_renderingBackdrop = false;
};

class DefaultDeviceChangePopupView : public QWidget {
  Q_OBJECT
 public:
  // The service client is the application's one KeltoLoopAPI; it outlives
  // every popup. The yes button's orders run on a background queue.
  DefaultDeviceChangePopupView(const QRect& frame, const QString& deviceName, KeltoLoopAPI& serviceClient,
                               QWidget* parent = nullptr);

  // Readies a kept popup for another change of device.
  void prepareDlg(const QString& deviceName);
  void yesButtonClicked();
  void noButtonClicked();
  void dontShowAgainPressed(SwitchImageButton* sender);

  const QString& deviceName() const { return m_deviceName; }
  QLabel* informativeTextField() const { return m_informativeTextField; }
  QLabel* label() const { return m_Label; }
  SwitchImageButton* checkBox() const { return m_switchButton; }
  PushButton* yesButton() const { return m_yesButton; }
  PushButton* noButton() const { return m_noButton; }

  static QString messageFor(const QString& deviceName);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  KeltoLoopAPI& m_keltoLoopController;
  QString m_deviceName;
  QLabel* m_informativeTextField = nullptr;
  QLabel* m_Label = nullptr;
  SwitchImageButton* m_switchButton = nullptr;
  PushButton* m_yesButton = nullptr;
  PushButton* m_noButton = nullptr;
};

class PressButtonToastView : public QWidget {
  Q_OBJECT
 public:
  explicit PressButtonToastView(const QRect& frame, QWidget* parent = nullptr);
  QLabel* textField() const { return m_text; }

 private:
  QLabel* m_text = nullptr;
};
