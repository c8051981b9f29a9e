/*
 * Drains the dispatch main queue from Qt's event loop. A read on the wake descriptor or the
 * single-shot precise timer calls drain, and drain re-arms the timer for the next timed block.
 * Without a descriptor the timer repeats every 10 ms instead.
 */
#include "MainQueuePump.h"

#include <QDebug>

#include <chrono>

#include "dispatch.h"

namespace dispatch = kelto::host::dispatch;

MainQueuePump::MainQueuePump(QObject* parent) : QObject(parent) {
  m_nextDue.setSingleShot(true);
  m_nextDue.setTimerType(Qt::PreciseTimer);
  connect(&m_nextDue, &QTimer::timeout, this, &MainQueuePump::drain);
  const int fd = dispatch::mainWakeFd();
  if (fd >= 0) {
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &MainQueuePump::drain);
  } else {
    qWarning() << "main queue: no wake descriptor; polling every 10 ms";
    m_nextDue.setSingleShot(false);
    m_nextDue.start(10);
  }
  // Work queued before the pump existed.
  QTimer::singleShot(0, this, &MainQueuePump::drain);
}

MainQueuePump::~MainQueuePump() = default;

void MainQueuePump::drain() {
  const auto next = dispatch::performMainWork();
  if (!m_notifier) return;  // polling
  if (next) {
    // Rounded up so the timer never fires early: 2.3 ms becomes 3. The cap of one day keeps the
    // value within int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next).count();
    m_nextDue.start(static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000)));
  } else {
    m_nextDue.stop();
  }
}
