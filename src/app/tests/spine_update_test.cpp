// The software-update check against a small HTTP server on the loopback
// interface standing in for the maker's update service.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include "AppUserDefaults.h"
#include "AppVersion.h"
#include "CustomControls.h"
#include "UpdateUtils.h"
#include "spine_qt_loop.h"

namespace {

using spinetest::pumpUntil;

// Answers every request with one status and body, and keeps what it received.
class FakeUpdateService {
 public:
  // Each new connection gets a readyRead handler tied to its socket, and the socket deletes itself
  // on disconnect. The server listens on the loopback address at a port the system chooses, which
  // base() then reports.
  FakeUpdateService() {
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    server.listen(QHostAddress::LocalHost);
  }
  // Builds the address from the chosen port. SetUp adds a trailing slash before storing it as the
  // update service address.
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }

  // Status sent with every reply. The reason phrase is "OK" only for 200 and "Error" otherwise.
  int status = 200;
  QByteArray body;
  // Replaced on each complete request, so after check() it holds the request that check sent.
  QByteArray request;  // the last complete request: head and body
  int requests = 0;

 private:
  // Bytes collect per socket until the blank line ends the head. The body length comes from the
  // lowercased head, with 15 being the length of "content-length:". A head without that field
  // means no body. For a 20-byte head plus its 4-byte separator and "Content-Length: 30", the
  // reply waits until the buffer holds 54 bytes.
  void read(QTcpSocket* socket) {
    QByteArray& buffer = buffers[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QByteArray head = buffer.left(headEnd).toLower();
    const qsizetype at = head.indexOf("content-length:");
    const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toInt();
    if (buffer.size() < headEnd + 4 + length) return;
    request = buffer.left(headEnd + 4 + length);
    // The socket's buffer is dropped once answered. A socket that reconnects at the same address
    // does not inherit old bytes.
    buffers.remove(socket);
    ++requests;
    const QByteArray reason = status == 200 ? "OK" : "Error";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // The reply says Connection: close and the server then hangs up. The client reads the body to
    // the end of its Content-Length and gets no keep-alive.
    socket->disconnectFromHost();
  }

  QTcpServer server;
  QHash<QTcpSocket*, QByteArray> buffers;
};

// SetUpTestSuite creates the QApplication before any fixture exists, so the FakeUpdateService
// member's server and sockets have an event loop from their first moment.
class UpdateCheck : public ::testing::Test {
 protected:
  // The server needs the application's event loop from its creation on.
  static void SetUpTestSuite() { spinetest::qtApp(); }

  // The URL opener records addresses instead of opening them. The checkFinished connection uses
  // receiver as context, so it dies with each fixture even though UpdateUtils lives on.
  void SetUp() override {
    AppUserDefaults::standard().setString(QStringLiteral("UpdateServiceURL"), service.base() + QStringLiteral("/"));
    UpdatePopupView::setUrlOpener([this](const QUrl& url) {
      opened.push_back(url.toString());
      return true;
    });
    QObject::connect(&UpdateUtils::updateUtils(), &UpdateUtils::checkFinished, &receiver,
                     [this](UpdateUtils::Outcome o) { outcomes.push_back(o); });
  }
  // Closes the popup window a check may have left open, so popupShown starts false in the next
  // test.
  void TearDown() override {
    if (QWidget* w = UpdateUtils::updateUtils().window()) w->close();
  }

  // Returns the first outcome reported after the call. If none arrives within pumpUntil's timeout,
  // the expectation fails and noInternet is returned when the list is still empty.
  UpdateUtils::Outcome check(bool automatically) {
    const std::size_t before = outcomes.size();
    UpdateUtils::updateUtils().checkForUpdateAutomatically(automatically);
    EXPECT_TRUE(pumpUntil([&] { return outcomes.size() > before; }));
    return outcomes.empty() ? UpdateUtils::Outcome::noInternet : outcomes.back();
  }
  // The popup of the last check; a missing one fails the test.
  static UpdatePopupView& popup() {
    // The throw ends the test with a failure instead of dereferencing a null view.
    UpdatePopupView* view = UpdateUtils::updateUtils().view();
    if (!view) throw std::runtime_error("no update popup");
    return *view;
  }
  bool popupShown() const {
    QWidget* w = UpdateUtils::updateUtils().window();
    return w && w->isVisible();
  }

  FakeUpdateService service;
  QObject receiver;
  std::vector<UpdateUtils::Outcome> outcomes;
  std::vector<QString> opened;
};

// The client posts to Autoupdate/Updates/CheckUpdates under the configured address with JSON
// headers. The body's length must match Content-Length and carry productId 3 and the application's
// short version.
TEST_F(UpdateCheck, PostsTheProductAndVersionAsJson) {
  service.body = R"({"IsSuccess": 1, "oResult": {"has_updates": 0}})";
  check(false);
  const QByteArray request = service.request;
  const qsizetype split = request.indexOf("\r\n\r\n");
  const QByteArray head = request.left(split);
  EXPECT_TRUE(head.startsWith("POST /Autoupdate/Updates/CheckUpdates HTTP/1.1\r\n")) << head.toStdString();
  EXPECT_TRUE(head.contains("Content-Type: application/json; charset=utf-8")) << head.toStdString();
  EXPECT_TRUE(head.contains("Accept: application/json"));
  EXPECT_TRUE(head.contains("Expect: 100-continue"));
  const QByteArray body = request.mid(split + 4);
  EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(body.size())));
  const QJsonObject json = QJsonDocument::fromJson(body).object();
  EXPECT_EQ(json.value(QStringLiteral("productId")).toInt(), 3);
  EXPECT_EQ(json.value(QStringLiteral("version")).toString(), QString::fromLatin1(kKeltoJkShortVersion));
}

// An HTTP error or an empty body counts as noInternet. A body that is not a JSON object, a missing
// or 0 IsSuccess, a non-object oResult, or has_updates without download_url counts as serviceDown.
// An empty oResult counts as noUpdate. Every manual outcome ends still, with only OK shown and no
// URL.
TEST_F(UpdateCheck, AManualCheckShowsEveryOutcome) {
  const QString upToDate =
      QStringLiteral("Kelto Jk is up to date. Version %1 is the latest available version.").arg(kKeltoJkShortVersion);
  const QString noInternet =
      QStringLiteral("Unable to look for updates, please check your internet connection and try again.");
  const QString down = QStringLiteral("Service not available. Please try again later.");
  struct Case {
    int status;
    const char* body;
    UpdateUtils::Outcome outcome;
    const QString* text;
  } cases[] = {
      {200, R"({"IsSuccess": 1, "oResult": {"has_updates": 0}})", UpdateUtils::Outcome::noUpdate, &upToDate},
      {500, R"({"IsSuccess": 1, "oResult": {"has_updates": 0}})", UpdateUtils::Outcome::noInternet, &noInternet},
      {200, "", UpdateUtils::Outcome::noInternet, &noInternet},
      {200, "<html>busy</html>", UpdateUtils::Outcome::serviceDown, &down},
      {200, "[1, 2]", UpdateUtils::Outcome::serviceDown, &down},
      {200, R"({"IsSuccess": 0, "oResult": {"has_updates": 1}})", UpdateUtils::Outcome::serviceDown, &down},
      {200, R"({"oResult": {"has_updates": 1}})", UpdateUtils::Outcome::serviceDown, &down},
      {200, R"({"IsSuccess": 1, "oResult": 7})", UpdateUtils::Outcome::serviceDown, &down},
      {200, R"({"IsSuccess": 1, "oResult": {"has_updates": 1}})", UpdateUtils::Outcome::serviceDown, &down},
      {200, R"({"IsSuccess": 1, "oResult": {}})", UpdateUtils::Outcome::noUpdate, &upToDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service.status = c.status;
    service.body = c.body;
    EXPECT_EQ(check(false), c.outcome);
    EXPECT_EQ(popup().infoText(), *c.text);
    EXPECT_FALSE(popup().isAnimating());
    EXPECT_TRUE(popup().okButton()->isVisibleTo(&popup()));
    EXPECT_FALSE(popup().downloadButton()->isVisibleTo(&popup()));
    EXPECT_TRUE(popup().url().isEmpty());
  }
}

// The checking state, its text and its animation are set synchronously, before any event is
// processed. Waiting for the outcome at the end keeps this request from finishing during the next
// test.
TEST_F(UpdateCheck, AManualCheckShowsTheCheckingStateWhileItWaits) {
  service.body = R"({"IsSuccess": 1, "oResult": {"has_updates": 0}})";
  UpdateUtils::updateUtils().checkForUpdateAutomatically(false);
  EXPECT_EQ(popup().state(), UpdatePopupView::State::checking);
  EXPECT_EQ(popup().infoText(), QStringLiteral("Checking for updates..."));
  EXPECT_TRUE(popup().isAnimating());
  EXPECT_TRUE(popupShown());
  EXPECT_TRUE(pumpUntil([&] { return !outcomes.empty(); }));
}

// A found update shows download and remind instead of OK. Download hands the address to the opener
// and closes the popup.
TEST_F(UpdateCheck, AFoundUpdateOffersTheDownload) {
  service.body = R"({"IsSuccess": 1, "oResult": {"has_updates": 1, "download_url": "https://kelto.example/jk.pkg"}})";
  EXPECT_EQ(check(false), UpdateUtils::Outcome::hasUpdate);
  EXPECT_EQ(popup().state(), UpdatePopupView::State::found);
  EXPECT_EQ(popup().infoText(), QStringLiteral("A new version of Kelto Jk is available!"));
  EXPECT_TRUE(popup().downloadButton()->isVisibleTo(&popup()));
  EXPECT_TRUE(popup().remindButton()->isVisibleTo(&popup()));
  EXPECT_FALSE(popup().okButton()->isVisibleTo(&popup()));
  popup().downloadButton()->click();
  EXPECT_EQ(opened, std::vector<QString>{QStringLiteral("https://kelto.example/jk.pkg")});
  EXPECT_FALSE(popupShown());
}

TEST_F(UpdateCheck, OnlySecureWebAddressesAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "not a url",
                          "http://kelto.example/jk.pkg", "HTTP://kelto.example/jk.pkg", "https:///jk.pkg"}) {
    service.body = QByteArray(R"({"IsSuccess": 1, "oResult": {"has_updates": 1, "download_url": ")") + url + "\"}}";
    ASSERT_EQ(check(false), UpdateUtils::Outcome::hasUpdate) << url;
    popup().downloadButton()->click();
    EXPECT_FALSE(popupShown());
  }
  EXPECT_TRUE(opened.empty());
}

// Automatic checks stay silent for no update, for unreadable bodies and for empty bodies. A found
// update opens the titled window, remind hides it, and the next automatic check shows that same
// window object again.
TEST_F(UpdateCheck, AnAutomaticCheckShowsOnlyAFoundUpdate) {
  for (const char* body : {R"({"IsSuccess": 1, "oResult": {"has_updates": 0}})", "garbage", ""}) {
    service.body = body;
    check(true);
    EXPECT_FALSE(popupShown()) << body;
  }
  service.body = R"({"IsSuccess": 1, "oResult": {"has_updates": 1, "download_url": "https://kelto.example/a"}})";
  EXPECT_EQ(check(true), UpdateUtils::Outcome::hasUpdate);
  ASSERT_TRUE(popupShown());
  QWidget* window = UpdateUtils::updateUtils().window();
  EXPECT_EQ(popup().state(), UpdatePopupView::State::found);
  EXPECT_EQ(popup().url(), QStringLiteral("https://kelto.example/a"));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Kelto Jk"));
  popup().remindButton()->click();
  EXPECT_FALSE(popupShown());
  check(true);
  EXPECT_EQ(UpdateUtils::updateUtils().window(), window) << "the window is kept and shown again";
  EXPECT_TRUE(popupShown());
}

// Nothing listens at this address, so the failed connection is reported as noInternet and the
// popup takes that state.
TEST_F(UpdateCheck, NoServiceAtTheAddressMeansNoInternet) {
  AppUserDefaults::standard().setString(QStringLiteral("UpdateServiceURL"), QStringLiteral("http://127.0.0.1:1"));
  EXPECT_EQ(check(false), UpdateUtils::Outcome::noInternet);
  EXPECT_EQ(popup().state(), UpdatePopupView::State::noInternet);
}

}  // namespace
