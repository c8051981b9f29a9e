#include "SingleInstance.h"

#include <QDebug>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>

#include <unistd.h>

#include "paths.h"

namespace {

constexpr QByteArrayView kShowRequest = "show\n";
constexpr int kConnectTimeoutMs = 1000;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_path(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (m_server) m_server->close();  // removes the socket file
}

QString SingleInstance::defaultSocketPath() {
  // In the user's private folder: a socket another user placed where a launch
  // looks first would answer it, and the launch would end without a window.
  return QString::fromStdString(kelto::host::ipcPath("/tmp/kelto-jk.sock"));
}

bool SingleInstance::askPrimaryToShow() {
  QLocalSocket socket;
  socket.connectToServer(m_path);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(kShowRequest.data(), kShowRequest.size());
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kConnectTimeoutMs);
  return true;
}

bool SingleInstance::claim() {
  if (m_server) return true;
  // Two tries: a socket file without a listener (an instance that died) is
  // removed and taken over; one that lost a race to a launch at the same
  // moment asks the winner instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (askPrimaryToShow()) return false;
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (server->listen(m_path)) {
      m_server = server;
      connect(server, &QLocalServer::newConnection, this, &SingleInstance::readRequest);
      return true;
    }
    delete server;
    if (attempt == 0) QLocalServer::removeServer(m_path);
  }
  qWarning().noquote() << "Kelto Jk: cannot use" << m_path << "to keep one instance; running without it";
  return true;
}

void SingleInstance::release() {
  if (!m_server) return;
  m_server->close();
  m_server->deleteLater();
  m_server = nullptr;
}

void SingleInstance::readRequest() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QPointer<QLocalSocket> guard(socket);
    auto handle = [this, guard] {
      QLocalSocket* peer = guard.data();
      if (peer == nullptr) return;
      // Only the one known request is answered; anything else is ignored.
      if (peer->bytesAvailable() >= kShowRequest.size() || peer->canReadLine()) {
        const QByteArray line = peer->readLine(64);
        if (line == kShowRequest.toByteArray()) emit activationRequested();
        peer->disconnectFromServer();
      }
    };
    connect(socket, &QLocalSocket::readyRead, this, handle);
    handle();
  }
}
