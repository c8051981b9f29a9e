/*
 * Supplies a monotonic tick in microseconds and a millisecond sleep that keeps sleeping after
 * signal interruptions.
 */
#include <cerrno>
#include <ctime>

#include "algsys.h"

extern "C" int ALGSYS_GetTick(uint64_t* microseconds) {
  if (microseconds == nullptr) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Error Pointer can't be NULL");
    return 0;
  }
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Error can't get Mach Time");
    return 0;
  }
  // Example: 3 s and 500000 ns give 3000500000 ns, reported as 3000500 microseconds; the monotonic
  // clock ignores changes to the wall clock.
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  *microseconds = ns / 1000u;
  return 1;
}

extern "C" int ALGSYS_Sleep(unsigned milliseconds) {
  if (milliseconds == 0) return 0;
  // Formed in 64 bits: long waits must not wrap to short ones.
  timespec req{static_cast<time_t>(milliseconds / 1000u), static_cast<long>(milliseconds % 1000u) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) {
      ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Sleep Failed");
      return 0;
    }
    // Interrupted by a signal: sleep again for the time left in rem, so the total stays close to
    // the request.
    req = rem;
  }
  return 1;
}
