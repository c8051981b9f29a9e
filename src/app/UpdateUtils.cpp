/*
 * Runs the update check and shows its outcome. UpdateUtils is a single instance, created lazily.
 * checkForUpdateAutomatically records whether a check is automatic and, for a manual one, opens a
 * popup in its checking state, then posts a JSON body to the service.
 * handleRequestCompletionWithData parses the reply and routes it to one of four handlers. These
 * update the popup only for a manual check, open one for an automatic check only when an update is
 * found, and always emit checkFinished. UpdatePopupView is a small state display; each of its
 * buttons closes the window, and the download button first opens the address if it is https.
 */
#include "UpdateUtils.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPalette>

#include <utility>

#include "AppUserDefaults.h"
#include "CustomControls.h"
#include "CustomImages.h"
#include "AppVersion.h"
#include "GenericPopUp.h"

namespace {

constexpr int kAnimationFrames = 119;
constexpr int kAnimationCycleMs = 1500;
constexpr int kRequestTimeoutMs = 60000;
constexpr int kProductId = 3;

// Function-local statics shared by every view and instance; the setters replace them for the whole
// process.
std::function<bool(const QUrl&)>& urlOpener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

std::function<QWidget*()>& windowFactory() {
  static std::function<QWidget*()> factory = [] { return CreateGenericPopUpWindow(); };
  return factory;
}

QString shortVersion() {
  const QString v = QCoreApplication::applicationVersion();
  // Falls back to the compiled short version when the application has no version set.
  return v.isEmpty() ? QString::fromLatin1(kKeltoJkShortVersion) : v;
}

PushButton* makeButton(QWidget* parent, const QRect& frame, const char* idle, const char* pushed,
                       const char* disabled) {
  auto* button = new PushButton(QString::fromLatin1(idle), QString::fromLatin1(pushed),
                                QString::fromLatin1(disabled), parent);
  button->setGeometry(frame);
  // Every button starts hidden; each state method shows only the buttons it needs.
  button->hide();
  return button;
}

// A missing member or one that is not a non-zero number (or true) reads as 0.
bool isNonZero(const QJsonValue& v) {
  // For example, true or 1 reads as set, while false, 0, the string "1" or null read as unset.
  if (v.isBool()) return v.toBool();
  return v.isDouble() && v.toDouble() != 0.0;
}

}  // namespace

// ------------------------------------------------------------ UpdatePopupView

UpdatePopupView::UpdatePopupView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  const int w = frame.width();
  m_infoLabel = new QLabel(this);
  m_infoLabel->setGeometry(10, 40, w - 20, 60);
  m_infoLabel->setAlignment(Qt::AlignCenter);
  m_infoLabel->setWordWrap(true);
  m_infoLabel->setTextInteractionFlags(Qt::NoTextInteraction);
  m_infoLabel->setFont(QFont(QStringLiteral("Arial"), 12));
  QPalette pal = m_infoLabel->palette();
  pal.setColor(QPalette::WindowText, QColor(186, 186, 186));
  m_infoLabel->setPalette(pal);
  m_infoLabel->setAutoFillBackground(false);

  m_animationLayer = new QLabel(this);
  m_animationLayer->setGeometry(128, 93, 40, 40);
  m_animationLayer->hide();
  // Integer division: 1500 / 119 gives a 12 ms tick, so a full cycle of 119 frames takes about
  // 1.43 s.
  m_animationTimer.setInterval(kAnimationCycleMs / kAnimationFrames);
  connect(&m_animationTimer, &QTimer::timeout, this, [this] {
    // Wraps 118 back to 0; the frame number names the image, so frame 7 loads "00007".
    m_animationFrame = (m_animationFrame + 1) % kAnimationFrames;
    m_animationLayer->setPixmap(CustomImages::pixmap(QString::asprintf("%05d", m_animationFrame), QSize(40, 40)));
  });

  m_downloadButton = makeButton(this, QRect(180, 140, 110, 30), "update_download_idle", "update_download_pushed",
                                "update_download_disabled");
  m_downloadButton->setAction(this, &UpdatePopupView::downloadNowPressed);
  m_remindButton = makeButton(this, QRect(11, 140, 110, 30), "update_remindme_idle", "update_remindme_pushed",
                              "update_remindme_disabled");
  m_remindButton->setAction(this, &UpdatePopupView::remindLaterPressed);
  // Centred: for a width of 300 the 110-wide button starts at x 95.
  m_okButton = makeButton(this, QRect(w / 2 - 55, 140, 110, 30), "ok_idle", "ok_pushed", "ok_disabled");
  m_okButton->setAction(this, &UpdatePopupView::okButtonPressed);
}

void UpdatePopupView::setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener() = std::move(opener); }

void UpdatePopupView::setCheckingForUpdates() {
  m_state = State::checking;
  // Cleared so that a download press during the check cannot open an address from an earlier
  // check.
  m_url.clear();
  m_infoLabel->setText(QStringLiteral("Checking for updates..."));
  m_downloadButton->hide();
  m_remindButton->hide();
  m_okButton->hide();
  drawWaitAnimation();
}

void UpdatePopupView::drawWaitAnimation() {
  m_animationFrame = 0;
  m_animationLayer->setPixmap(CustomImages::pixmap(QStringLiteral("00000"), QSize(40, 40)));
  m_animationLayer->show();
  m_animationTimer.start();
}

void UpdatePopupView::stopWaitAnimation() {
  m_animationTimer.stop();
  m_animationLayer->hide();
}

void UpdatePopupView::showFound(const QString& url) {
  stopWaitAnimation();
  m_state = State::found;
  m_url = url;
  m_infoLabel->setText(QStringLiteral("A new version of Kelto Jk is available!"));
  // A found update offers download and remind; the message states below offer only OK.
  m_okButton->hide();
  m_downloadButton->show();
  m_remindButton->show();
}

void UpdatePopupView::foundUpdateWithUrl(const QString& url) { showFound(url); }
void UpdatePopupView::autoFoundUpdateWithUrl(const QString& url) { showFound(url); }

void UpdatePopupView::showMessage(State state, const QString& text) {
  stopWaitAnimation();
  m_state = state;
  m_url.clear();
  m_infoLabel->setText(text);
  m_downloadButton->hide();
  m_remindButton->hide();
  m_okButton->show();
}

void UpdatePopupView::noUpdates() {
  QString text = QStringLiteral("Kelto Jk is up to date. Version ^^ is the latest available version.");
  text.replace(QStringLiteral("^^"), shortVersion());
  showMessage(State::upToDate, text);
}

void UpdatePopupView::noInternet() {
  showMessage(State::noInternet,
              QStringLiteral("Unable to look for updates, please check your internet connection and try again."));
}

void UpdatePopupView::serviceIsDown() {
  showMessage(State::serviceDown, QStringLiteral("Service not available. Please try again later."));
}

void UpdatePopupView::closeWindow() {
  if (QWidget* w = window()) w->close();
}

void UpdatePopupView::downloadNowPressed() {
  // StrictMode makes malformed text an invalid URL, which then fails the check below.
  const QUrl url(m_url, QUrl::StrictMode);
  // The address comes from the network and names an installer: hand the
  // browser only https addresses, so nobody on the path can swap the package.
  if (!m_url.isEmpty() && url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
    urlOpener()(url);
  else if (!m_url.isEmpty())
    qWarning().noquote() << "update: not opening the download address" << m_url;
  // The window closes whether or not the address was opened.
  closeWindow();
}

void UpdatePopupView::remindLaterPressed() { closeWindow(); }
void UpdatePopupView::okButtonPressed() { closeWindow(); }

// ---------------------------------------------------------------- UpdateUtils

namespace {

UpdateUtils*& instanceSlot() {
  static UpdateUtils* instance = nullptr;
  return instance;
}

}  // namespace

UpdateUtils& UpdateUtils::updateUtils() {
  UpdateUtils*& instance = instanceSlot();
  // Created on first use and never parented; release() is the only place it is deleted.
  if (instance == nullptr) instance = new UpdateUtils();
  return *instance;
}

// std::exchange empties the slot before the delete, so the slot never holds a deleted pointer and
// the next updateUtils() builds a fresh instance.
void UpdateUtils::release() { delete std::exchange(instanceSlot(), nullptr); }

UpdateUtils::~UpdateUtils() {
  // A reply aborted while the manager goes would still report to this object,
  // whose other members are gone by then.
  const QList<QNetworkReply*> replies = m_network.findChildren<QNetworkReply*>();
  for (QNetworkReply* reply : replies) {
    QObject::disconnect(reply, nullptr, this, nullptr);
    // Disconnecting first keeps the finished signal from abort() away from the lambda in
    // checkingForupdates.
    reply->abort();
  }
}

void UpdateUtils::setWindowFactory(std::function<QWidget*()> factory) { windowFactory() = std::move(factory); }

QUrl UpdateUtils::checkUrl() {
  QString base = AppUserDefaults::standard()
                     .stringForKey(QStringLiteral("UpdateServiceURL"))
                     .value_or(QString::fromLatin1(kDefaultUpdateService))
                     .trimmed();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return QUrl(base + QString::fromLatin1(kCheckPath));
}

QByteArray UpdateUtils::requestBody() {
  QJsonObject body;
  body.insert(QStringLiteral("productId"), kProductId);
  body.insert(QStringLiteral("version"), shortVersion());
  // The body is {"productId": 3, "version": <short version>}, written indented.
  return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

void UpdateUtils::makePopup() {
  QWidget* window = windowFactory()();
  window->setWindowTitle(QStringLiteral("Kelto Jk"));
  auto* view = new UpdatePopupView(QRect(0, 0, window->width(), window->height()));
  // A GenericPopUpWindow takes the view as its content; any other window from a replaced factory
  // simply parents it.
  if (auto* popup = qobject_cast<GenericPopUpWindow*>(window)) {
    popup->setContentView(view);
  } else {
    view->setParent(window);
    view->show();
  }
  // Both are QPointers, so a deleted window clears them and a later automatic find builds a new
  // popup; each manual check replaces them.
  m_window = window;
  m_view = view;
}

void UpdateUtils::checkForUpdateAutomatically(bool automatically) {
  m_automatically = automatically;
  if (!automatically) {
    makePopup();
    // Shown before the request goes out, so the user sees the checking state and its animation at
    // once.
    m_view->setCheckingForUpdates();
    m_window->show();
    m_window->raise();
  }
  checkingForupdates();
}

void UpdateUtils::checkingForupdates() {
  const QByteArray body = requestBody();
  QNetworkRequest request(checkUrl());
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
  // A transfer that makes no progress for 60 s is ended with an error; with no HTTP status, that
  // reads as a transport failure.
  request.setTransferTimeout(kRequestTimeoutMs);
  request.setRawHeader("Content-Type", "application/json; charset=utf-8");
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("Expect", "100-continue");
  request.setRawHeader("Content-Length", QByteArray::number(static_cast<qlonglong>(body.size())));
  QNetworkReply* reply = m_network.post(request, body);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // Scheduled first so the reply is freed after the handler returns, whatever path it takes; the
    // reply stays readable until control returns to the event loop.
    reply->deleteLater();
    // An HTTP status means the exchange itself worked, whatever the status.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // For example, a 404 with a body has status 404 and is no transport error, yet it still
    // reaches the no-internet handler because the status is not 200.
    const bool transportError = reply->error() != QNetworkReply::NoError && status == 0;
    handleRequestCompletionWithData(reply->readAll(), status, transportError);
  });
}

void UpdateUtils::handleRequestCompletionWithData(const QByteArray& data, int httpStatus, bool transportError) {
  // The checks run in order and the first failure picks the outcome. No data or a status other
  // than 200 means no internet. Bad JSON, a false IsSuccess, a missing oResult or a download_url
  // that is not a string means service down. A false has_updates means no update.
  if (transportError || data.isEmpty() || httpStatus != 200) return handleNoInternet();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return handleServiceDown();
  const QJsonObject answer = doc.object();
  if (!isNonZero(answer.value(QStringLiteral("IsSuccess")))) return handleServiceDown();
  const QJsonValue result = answer.value(QStringLiteral("oResult"));
  if (!result.isObject()) return handleServiceDown();
  const QJsonObject r = result.toObject();
  if (!isNonZero(r.value(QStringLiteral("has_updates")))) return handleNoUpdate();
  const QJsonValue url = r.value(QStringLiteral("download_url"));
  if (!url.isString()) return handleServiceDown();
  m_downloadUrl = url.toString();
  qInfo().noquote() << "urlStr =" << m_downloadUrl;
  handleHasUpdate();
}

void UpdateUtils::handleNoUpdate() {
  // A popup deleted by then leaves m_view null, and only the signal reports the outcome.
  if (!m_automatically && m_view) m_view->noUpdates();
  emit checkFinished(Outcome::noUpdate);
}

void UpdateUtils::handleServiceDown() {
  if (!m_automatically && m_view) m_view->serviceIsDown();
  emit checkFinished(Outcome::serviceDown);
}

void UpdateUtils::handleNoInternet() {
  if (!m_automatically && m_view) m_view->noInternet();
  emit checkFinished(Outcome::noInternet);
}

void UpdateUtils::handleHasUpdate() {
  // The only outcome that an automatic check shows.
  if (m_automatically)
    updateAvailableAutomatically();
  else if (m_view)
    m_view->foundUpdateWithUrl(m_downloadUrl);
  emit checkFinished(Outcome::hasUpdate);
}

void UpdateUtils::updateAvailableAutomatically() {
  // Reuses a popup that still exists from an earlier check, otherwise builds a new one.
  if (!m_window || !m_view) makePopup();
  m_view->autoFoundUpdateWithUrl(m_downloadUrl);
  m_window->show();
  m_window->raise();
}
