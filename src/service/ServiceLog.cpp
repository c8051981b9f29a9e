#include "ServiceLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace kelto::service {
namespace {

// The sink is a test hook; a plain mutex keeps sink and context paired and
// serialises the calls, which the service's own log path never needs.
std::mutex g_sinkMutex;
ServiceLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;

bool stderrWanted() {
  const char* v = std::getenv("KELTO_LOG_STDERR");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

__attribute__((format(printf, 1, 0))) void deliver(const char* format, va_list args) {
  const bool toStderr = stderrWanted();
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  if (g_sink == nullptr && !toStderr) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  if (g_sink != nullptr) g_sink(LOG_NOTICE, line, g_sinkContext);
  if (toStderr) {
    const std::size_t n = std::strlen(line);
    std::fprintf(stderr, (n > 0 && line[n - 1] == '\n') ? "%s" : "%s\n", line);
  }
}

}  // namespace

void SetServiceLogSink(ServiceLogSink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = sink;
  g_sinkContext = sink != nullptr ? context : nullptr;
}

}  // namespace kelto::service

void MyOutputDebug(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list forSink;
  va_copy(forSink, args);
  vsyslog(LOG_NOTICE, format, args);
  kelto::service::deliver(format, forSink);
  va_end(forSink);
  va_end(args);
}
