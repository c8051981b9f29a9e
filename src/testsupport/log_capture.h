// Capturing what the code under test logs, so a test can look for a line:
// LogLines collects the lines a component's log or trace hook hands over,
// LogCapture is LogLines that put themselves in a component's hook for their
// life, and StderrCapture takes what is written to the standard error.
//
//   kelto::test::LogLines log;
//   kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &log);
//   ...
//   EXPECT_TRUE(log.contains("could not open"));
//
//   kelto::test::LogCapture<&kelto::service::SetServiceLogSink> log;
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelto::test {

// Lines from a log or trace hook; hooks may call in from any thread.
class LogLines {
 public:
  LogLines() = default;
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Hooks of the shapes the components take, `context` being the LogLines:
  // (line, context) as the platform layer's trace sink and the effect chain's
  // log sink, (priority, line, context) as the service's log sink.
  static void sink(const char* line, void* context);
  static void prioritySink(int priority, const char* line, void* context);

  void add(std::string line, int priority = 0);
  // Adds the message a printf-style format and its arguments make.
  void addFormatted(const char* format, va_list args);

  // Copies, safe while hooks still add.
  std::vector<std::string> lines() const;
  std::vector<int> priorities() const;
  std::string line(std::size_t index) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Whether some line holds `part` / equals `whole`; how many lines hold `part`.
  bool contains(std::string_view part) const;
  bool containsLine(std::string_view whole) const;
  std::size_t count(std::string_view part) const;
  // Every line, one after the other as written.
  std::string joined() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> priorities_;
};

// Installs itself with SetSink on construction and removes itself (SetSink
// with null) on destruction. SetSink takes a hook and its context, the hook
// being (line, context) or (priority, line, context), or it takes a
// std::function of the line alone.
template <auto SetSink>
class LogCapture : public LogLines {
  using Setter = decltype(SetSink);

 public:
  LogCapture() {
    LogLines* self = this;
    if constexpr (std::is_invocable_v<Setter, void (*)(int, const char*, void*), void*>)
      SetSink(&LogLines::prioritySink, self);
    else if constexpr (std::is_invocable_v<Setter, void (*)(const char*, void*), void*>)
      SetSink(&LogLines::sink, self);
    else
      SetSink([self](const std::string& line) { self->add(line); });
  }
  ~LogCapture() {
    if constexpr (std::is_invocable_v<Setter, std::nullptr_t, std::nullptr_t>)
      SetSink(nullptr, nullptr);
    else
      SetSink(nullptr);
  }
};

// Sends file descriptor 2 to a private file from construction until text()
// or the destructor puts the old one back.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores the standard error (the first call) and returns what was written.
  std::string text();

 private:
  void restore();
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace kelto::test
