/*
 * Implements the line store and the standard-error redirection that log_capture.h declares.
 * LogLines keeps lines and priorities in two parallel vectors; every append and every read takes
 * one mutex, so hooks on other threads can add while a test reads copies. StderrCapture points
 * descriptor 2 at an unlinked temporary file when it is built. restore() puts the saved descriptor
 * back at most once, and text() restores before it reads the file from its start.
 */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kelto::test {

void LogLines::sink(const char* line, void* context) { static_cast<LogLines*>(context)->add(line); }

void LogLines::prioritySink(int priority, const char* line, void* context) {
  static_cast<LogLines*>(context)->add(line, priority);
}

void LogLines::add(std::string line, int priority) {
  // Both vectors grow under one lock, so index i of each always belongs to the same line.
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  priorities_.push_back(priority);
}

void LogLines::addFormatted(const char* format, va_list args) {
  char message[256];
  // Messages are cut at 255 characters.
  std::vsnprintf(message, sizeof message, format, args);
  add(message);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<int> LogLines::priorities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return priorities_;
}

std::string LogLines::line(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index past the end gives an empty string.
  return index < lines_.size() ? lines_[index] : std::string();
}

std::size_t LogLines::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

bool LogLines::contains(std::string_view part) const { return count(part) > 0; }

bool LogLines::containsLine(std::string_view whole) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& l : lines_)
    if (l == whole) return true;
  return false;
}

std::size_t LogLines::count(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const std::string& l : lines_)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

std::string LogLines::joined() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  // Lines are joined with no separator.
  for (const std::string& l : lines_) all += l;
  return all;
}

void LogLines::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  priorities_.clear();
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/kelto-stderr-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) {
    ADD_FAILURE() << "cannot make a file for the standard error";
    return;
  }
  ::unlink(name);
  // Flushing first sends text buffered earlier to the real standard error, not into the capture.
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  // Flushing here puts text still buffered in stdio into the file.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() {
  restore();
  std::string text;
  if (file_ < 0) return text;
  char chunk[4096];
  off_t at = 0;
  // pread from offset 0 reads all that was written without moving the shared file offset.
  for (ssize_t n; (n = ::pread(file_, chunk, sizeof chunk, at)) > 0; at += n) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

}  // namespace kelto::test
