// The software-update check: asks the maker's update service whether a newer
// version of the application exists, and the popup that shows the outcome.
//
// The service's address is the user-defaults text "UpdateServiceURL" (scheme
// and host, optionally a port), else kDefaultUpdateService; the request goes
// to its path "/Autoupdate/Updates/CheckUpdates". An automatic check (at
// launch) shows only a found update; a manual one shows every outcome. Only
// http and https download addresses are ever opened.
//
// Thread contract: main thread only. The request runs in Qt's network stack;
// its answer is handled on the main thread.
#pragma once

#include <QLabel>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

class PushButton;

class UpdatePopupView : public QWidget {
  Q_OBJECT
 public:
  enum class State { checking, found, upToDate, noInternet, serviceDown };

  explicit UpdatePopupView(const QRect& frame, QWidget* parent = nullptr);

  void setCheckingForUpdates();
  void foundUpdateWithUrl(const QString& url);
  void autoFoundUpdateWithUrl(const QString& url);
  void noUpdates();
  void noInternet();
  void serviceIsDown();
  void drawWaitAnimation();

  void downloadNowPressed();
  void remindLaterPressed();
  void okButtonPressed();

  State state() const { return m_state; }
  QString infoText() const { return m_infoLabel->text(); }
  const QString& url() const { return m_url; }
  bool isAnimating() const { return m_animationTimer.isActive(); }
  PushButton* downloadButton() const { return m_downloadButton; }
  PushButton* remindButton() const { return m_remindButton; }
  PushButton* okButton() const { return m_okButton; }

  // Opens a download address in the browser; replaceable for tests. Answers
  // whether it was opened.
  static void setUrlOpener(std::function<bool(const QUrl&)> opener);

 private:
  void showFound(const QString& url);
  void showMessage(State state, const QString& text);
  void stopWaitAnimation();
  void closeWindow();

  QLabel* m_infoLabel = nullptr;
  QLabel* m_animationLayer = nullptr;
  PushButton* m_downloadButton = nullptr;
  PushButton* m_remindButton = nullptr;
  PushButton* m_okButton = nullptr;
  QTimer m_animationTimer;
  int m_animationFrame = 0;
  QString m_url;
  State m_state = State::checking;
};

class UpdateUtils : public QObject {
  Q_OBJECT
 public:
  enum class Outcome { noUpdate, hasUpdate, serviceDown, noInternet };
  static constexpr const char* kDefaultUpdateService = "https://update.kelto.com";
  static constexpr const char* kCheckPath = "/Autoupdate/Updates/CheckUpdates";

  static UpdateUtils& updateUtils();
  // Deletes the instance, which ends a check in flight and stops the network
  // thread behind it; a later updateUtils() makes a new one. The application
  // calls it as it quits, so that thread never outlives the objects it uses.
  static void release();
  ~UpdateUtils() override;

  void checkForUpdateAutomatically(bool automatically);
  void handleRequestCompletionWithData(const QByteArray& data, int httpStatus, bool transportError);

  // What the check found (the popup shows it); for interested observers.
  Q_SIGNAL void checkFinished(UpdateUtils::Outcome outcome);

  QWidget* window() const { return m_window; }
  UpdatePopupView* view() const { return m_view; }
  const QString& downloadUrl() const { return m_downloadUrl; }

  // The generic popup window the popups go into; replaceable by the full
  // window factory.
  static void setWindowFactory(std::function<QWidget*()> factory);
  // The endpoint the check posts to.
  static QUrl checkUrl();
  // The JSON request body.
  static QByteArray requestBody();

 private:
  UpdateUtils() = default;
  void checkingForupdates();
  void handleNoUpdate();
  void handleHasUpdate();
  void handleServiceDown();
  void handleNoInternet();
  void updateAvailableAutomatically();
  void makePopup();

  QNetworkAccessManager m_network;
  QPointer<QWidget> m_window;
  QPointer<UpdatePopupView> m_view;
  QString m_downloadUrl;
  bool m_automatically = false;
};
