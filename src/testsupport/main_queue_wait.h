// Waiting on the main queue from a test (for tests that link kelto_host_dispatch).
//
// The simulated peripherals and the recorded sleeps take no time, so the
// bounds only stop a broken test from hanging; a passing test never reaches them.
//
// Thread contract: call on the main thread (the one that runs the main queue).
#pragma once

#include <chrono>
#include <functional>

#include "dispatch.h"

namespace kelto::test {

// Runs the main loop until `done` holds or 30 s have passed; answers `done`.
// The bound only ends a test whose condition never comes, loaded machine or not.
inline bool runUntil(const std::function<bool()>& done) {
  if (done()) return true;
  kelto::host::dispatch::runMainUntil(done, std::chrono::seconds(30));
  return done();
}

// Runs everything already queued on the main queue.
inline void drainMain() {
  bool marker = false;
  kelto::host::dispatch::mainQueue().async([&] { marker = true; });
  kelto::host::dispatch::runMainUntil([&] { return marker; }, std::chrono::seconds(5));
}

}  // namespace kelto::test
