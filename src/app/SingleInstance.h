// One Kelto Jk per user: the first instance listens on a local socket in the
// user's runtime folder; a later launch finds it there, asks it to bring its
// window forward and exits.
//
// The socket is "$XDG_RUNTIME_DIR/kelto-jk[.<IPC namespace>].sock"; without a
// runtime folder it lies in the temporary folder with the user id in its
// name, and only this user may connect to it. A socket file left by an
// instance that died is taken over.
//
// Thread contract: main thread only (Qt local sockets on the main loop).
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `socketPath` empty: defaultSocketPath().
  explicit SingleInstance(QString socketPath = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultSocketPath();

  // Becomes the instance that others find (true), or, when one already
  // answers, asks it to show its window and returns false.
  bool claim();
  bool isPrimary() const { return m_server != nullptr; }
  // This instance is ending: it stops listening at once (the socket file
  // goes), so a launch made while it finishes runs on its own instead of
  // handing over to an instance that will not come forward.
  void release();
  const QString& socketPath() const { return m_path; }

  // A later launch asked this (primary) instance to come forward.
  Q_SIGNAL void activationRequested();

 private:
  bool askPrimaryToShow();
  void readRequest();

  QString m_path;
  QLocalServer* m_server = nullptr;
};
