// Turns SIGTERM, SIGINT and SIGHUP into a call on the main thread, so that a
// session ending, a Ctrl+C in a terminal or `kill` run the application's own
// quit sequence instead of ending the process where it stands.
//
// The signal handler only writes one byte to a pipe (async-signal-safe); a
// socket notifier on the main loop reads it and calls the handler.
//
// Thread contract: create and destroy on the main thread; one object per
// process at a time.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <memory>

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  explicit QuitSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

 private:
  void readPipe();

  std::function<void(int)> m_onSignal;
  std::unique_ptr<QSocketNotifier> m_notifier;
};
