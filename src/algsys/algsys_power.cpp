// External power adapter: any mains supply that reports itself online.
//
// The effect chain asks once per audio block, so the answer comes from a
// cached flag that a background thread refreshes; the audio thread never
// touches the file system.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "algsys.h"

namespace {

std::string readFirstLine(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  return line;
}

bool mainsOnline(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (readFirstLine(entry.path() / "type") == "Mains" && readFirstLine(entry.path() / "online") == "1")
      return true;
  }
  return false;
}

std::atomic<bool> g_online{false};
std::once_flag g_monitorOnce;

void startMonitor() {
  g_online.store(mainsOnline("/sys/class/power_supply"), std::memory_order_relaxed);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      g_online.store(mainsOnline("/sys/class/power_supply"), std::memory_order_relaxed);
    }
  }).detach();
}

}  // namespace

extern "C" int ALGSYS_IsDCConnected(bool* connected) {
  bool on;
  // Tests point this at a directory laid out like the kernel's and read it
  // directly, so a change shows at once.
  if (const char* overrideDir = std::getenv("KELTO_POWER_SUPPLY_DIR")) {
    on = mainsOnline(overrideDir);
  } else {
    std::call_once(g_monitorOnce, startMonitor);
    on = g_online.load(std::memory_order_relaxed);
  }
  if (connected) *connected = on;
  return on ? 1 : 0;
}
