#include "BLELog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace blelink {

void BLELog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One write per line so that lines of several threads do not interleave.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%s.%03ld blelink: %s\n", stamp, ts.tv_nsec / 1000000L, text);
}

}  // namespace blelink
