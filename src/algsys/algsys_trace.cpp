// Trace state and the trace line.
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "algsys.h"

namespace {

// Process-wide trace state. The level is read on audio threads before any
// other work, so it is a lock-free atomic; the tag pointer is published the
// same way (old copies are kept alive: a trace in flight may still use one).
struct TraceVars {
  std::atomic<int16_t> level{-1};
  std::atomic<const char*> tag{""};
};
TraceVars g_iVars;

std::atomic<kelto::algsys::TraceSink> g_sink{nullptr};
std::atomic<void*> g_sinkContext{nullptr};

void writeLine(const char* line) {
  if (kelto::algsys::TraceSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line, g_sinkContext.load(std::memory_order_acquire));
    return;
  }
  syslog(LOG_NOTICE, "%s", line);
}

}  // namespace

namespace kelto::algsys {
void setTraceSink(TraceSink sink, void* context) {
  g_sinkContext.store(context, std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
}
}  // namespace kelto::algsys

namespace kelto::algsys {
int traceV(const char* sourceFile, int line, int level, const char* tag, const char* format, va_list args) {
  if (format == nullptr) return 0;
  if (g_iVars.level.load(std::memory_order_relaxed) < level) return 0;

  // The message is cut at the buffer's end rather than overrunning it.
  const std::size_t size = std::strlen(format) + 280;
  char* message = static_cast<char*>(std::malloc(size));
  if (!message) return 0;
  std::vsnprintf(message, size, format, args);

  const char* useTag = tag ? tag : g_iVars.tag.load(std::memory_order_acquire);
  const char* file = sourceFile ? sourceFile : "";
  const int n = std::snprintf(nullptr, 0, "%s %d %d %s %s", file, line, level, useTag, message);
  char stackLine[1024];
  char* out = stackLine;
  if (n >= static_cast<int>(sizeof stackLine)) out = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
  if (out) {
    std::snprintf(out, out == stackLine ? sizeof stackLine : static_cast<std::size_t>(n) + 1, "%s %d %d %s %s", file,
                  line, level, useTag, message);
    writeLine(out);
    if (out != stackLine) std::free(out);
  }
  std::free(message);
  return out ? 1 : 0;
}
}  // namespace kelto::algsys

extern "C" int ALGSYS_DoTrace(const char* sourceFile, int line, int level, const char* tag, const char* format,
                              ...) {
  if (format == nullptr) return 0;
  if (g_iVars.level.load(std::memory_order_relaxed) < level) return 0;
  va_list args;
  va_start(args, format);
  const int written = kelto::algsys::traceV(sourceFile, line, level, tag, format, args);
  va_end(args);
  return written;
}

extern "C" int ALGSYS_TraceSet(int level, const char* tag) {
  if (tag == nullptr) return 0;
  // Earlier copies are never freed: a trace on another thread may be reading one.
  const char* copy = strdup(tag);
  if (!copy) return 0;
  {
    // Kept reachable for the life of the process.
    static std::mutex keptMutex;
    static auto* kept = new std::vector<const char*>;
    std::lock_guard<std::mutex> lock(keptMutex);
    kept->push_back(copy);
  }
  g_iVars.tag.store(copy, std::memory_order_release);
  g_iVars.level.store(static_cast<int16_t>(static_cast<uint16_t>(level)), std::memory_order_relaxed);
  return 1;
}

extern "C" int ALGSYS_TraceGet(int* level, const char** tag) {
  if (level) *level = g_iVars.level.load(std::memory_order_relaxed);
  if (tag) *tag = g_iVars.tag.load(std::memory_order_acquire);
  return 1;
}
