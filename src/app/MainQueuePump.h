// Runs the process's main queue (dispatch.h) inside Qt's event loop, so that
// work "delivered on the main queue" (service broadcasts, shell change
// notifications, blocks queued from background queues, main-queue timers)
// runs on the GUI thread between Qt events.
//
// Thread contract: create, use and destroy on the main thread, after the
// QCoreApplication exists. One pump per process.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

class MainQueuePump : public QObject {
  Q_OBJECT
 public:
  explicit MainQueuePump(QObject* parent = nullptr);
  ~MainQueuePump() override;

  // Runs what is due now and re-arms for the next timed block.
  void drain();

 private:
  std::unique_ptr<QSocketNotifier> m_notifier;
  QTimer m_nextDue;
};
