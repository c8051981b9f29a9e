// The library's log line: one printf-style line on the standard error stream,
// as the platform's log call writes it. Callable from any thread.
#pragma once

namespace blelink {

void BLELog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace blelink
