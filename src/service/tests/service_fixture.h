// Shared helpers of the service's core, policy, servant and program tests: a
// recording playback engine, a log capture, a core object with its own
// command thread over the simulated audio system, the places of the built
// programs, and the removal of the IPC objects a child process left behind.
#pragma once

#include "I_Playback.h"
#include "KCPreferences.h"
#include "KeltoLoop.h"
#include "ServiceLog.h"
#include "audio_hal.h"
#include "ipc_cleanup.h"
#include "log_capture.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::test::service {

namespace hal = kelto::host::hal;

// Every line the service logs, from any thread, while it lives.
using LogCapture = kelto::test::LogCapture<&kelto::service::SetServiceLogSink>;

// A playback engine that records what the core and the servant ask of it.
class FakePlayback : public I_Playback {
 public:
  explicit FakePlayback(KCPreferences& preferences) : prefs_(preferences) {}

  struct Record {
    int restarts = 0;
    std::vector<std::string> activeAtRestart;  // the device in use at each restart
    std::vector<bool> recordRequests;
    std::vector<int> rateChanges, virtualRateChanges;
    std::vector<unsigned int> defaultDeviceChanges;
    int emergencyStops = 0;
    bool onCommandThreadOnly = true;
  };
  Record Snapshot() const {
    std::lock_guard<std::mutex> lock(m_);
    return record_;
  }
  // While held, RestartPlayback waits (to find out what answers meanwhile).
  void HoldRestarts(bool hold) {
    {
      std::lock_guard<std::mutex> lock(m_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  bool RestartWaiting() const {
    std::lock_guard<std::mutex> lock(m_);
    return waiting_;
  }
  int peakCpu = 37;

  int PlayAudioStream() override { return 0; }
  int RestartPlayback() override {
    const std::string active = prefs_.GetActiveDevice();
    std::unique_lock<std::mutex> lock(m_);
    waiting_ = true;
    cv_.wait(lock, [this] { return !hold_; });
    waiting_ = false;
    ++record_.restarts;
    record_.activeAtRestart.push_back(active);
    return 0;
  }
  int SetRecordToFile(bool on) override {
    std::lock_guard<std::mutex> lock(m_);
    record_.recordRequests.push_back(on);
    return 0;
  }
  void OnSampleRateChanged(int rate) override {
    std::lock_guard<std::mutex> lock(m_);
    record_.rateChanges.push_back(rate);
  }
  void OnSampleRateChangedOfKeltoVirtualDevice(int rate) override {
    std::lock_guard<std::mutex> lock(m_);
    record_.virtualRateChanges.push_back(rate);
  }
  int GetPeakCPUUsage() override { return peakCpu; }
  void EmergencyThreadSafeStop() override {
    std::lock_guard<std::mutex> lock(m_);
    ++record_.emergencyStops;
  }
  void OnDefaultDeviceChanged(unsigned int id) override {
    std::lock_guard<std::mutex> lock(m_);
    record_.defaultDeviceChanges.push_back(id);
  }

 private:
  KCPreferences& prefs_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool waiting_ = false;
  Record record_;
};

// A core object over the simulated system, served by a command thread of the
// test. The preferences file lives in the test's home.
class CoreHarness {
 public:
  explicit CoreHarness(std::chrono::nanoseconds recheckDelay = KeltoLoop::kRecheckDelay) {
    KeltoLoop::Setup setup;  // the preferences in their own place under the test's home
    setup.recheckDelay = recheckDelay;
    setup.makePlayback = [this](KCPreferences& prefs) {
      auto fake = std::make_unique<FakePlayback>(prefs);
      playback_ = fake.get();
      return fake;
    };
    core_ = std::make_unique<KeltoLoop>(setup);
    core_->PushCommand([core = core_.get()] { core->Initialize(); });
    thread_ = std::thread([core = core_.get()] { core->RunCommandFramework(); });
    Drain();
  }
  ~CoreHarness() { Stop(); }

  // Ends the core (its shutdown order) and its command thread.
  void Stop() {
    if (!core_) return;
    core_.reset();
    thread_.join();
  }

  static std::string PreferencesFile() {
    return kelto::host::homePath("Library/Preferences/Kelto Preferences/KeltoLoop.Preferences");
  }

  // Waits until every notification and every command they queue has run.
  void Drain() {
    for (int round = 0; round < 3; ++round) {
      hal::sim().flushNotifications();
      std::promise<void> done;
      auto ran = done.get_future();
      core_->PushCommand([&done] { done.set_value(); });
      ran.wait();
    }
  }

  // Runs `work` as a command and waits for it.
  void PushAndWait(const std::function<void()>& work) {
    std::promise<void> done;
    auto ran = done.get_future();
    core_->PushCommand([&work, &done] {
      work();
      done.set_value();
    });
    ran.wait();
  }

  KeltoLoop& core() { return *core_; }
  FakePlayback& playback() { return *playback_; }
  KCPreferences& prefs() { return core_->Preferences(); }

 private:
  std::unique_ptr<KeltoLoop> core_;
  FakePlayback* playback_ = nullptr;
  std::thread thread_;
};

// Writes a complete preferences file.
inline void WritePreferences(const std::string& device, const std::vector<std::string>& history,
                             bool bypass = true, int rate = 48000) {
  const std::string file = CoreHarness::PreferencesFile();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::string text = "KeltoLoopPreferences:\n  Device: \"" + device + "\"\n  SampleRate: " + std::to_string(rate) +
                     "\n  BufferSize: 512\n  Mute: false\n  RecordToFile: false\n  BypassAPOProcessing: " +
                     (bypass ? "true" : "false") + "\n  AlwaysSetVirtaulDeviceAsDefault: false\n  DeviceHistory:";
  if (history.empty()) text += " []";
  for (const auto& h : history) text += "\n    - \"" + h + "\"";
  text += "\n";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Polls until `done` or about `seconds` have passed. The default only ends a
// test whose condition never comes; a sanitizer build on a loaded machine can
// take many times real time to play a few seconds.
inline bool WaitFor(const std::function<bool()>& done, double seconds = 60.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A program of the build tree, relative to this test's own folder.
inline std::string BuiltFile(const std::string& relative) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}

// A whole file's bytes ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

// One channel of the stereo float WAV file the simulated output writes
// (44-byte header), as far as it has been written.
inline std::vector<float> WavChannel(const std::string& path, int channel) {
  const std::string bytes = ReadFile(path);
  std::vector<float> out;
  for (std::size_t at = 44 + static_cast<std::size_t>(channel) * 4; at + 4 <= bytes.size(); at += 8) {
    float v = 0.0f;
    std::memcpy(&v, bytes.data() + at, 4);
    out.push_back(v);
  }
  return out;
}

// Starts a built program with its output appended to `outputFile`.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a child with SIGTERM: its exit status, or minus the signal that ended it.
inline int Terminate(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Removes the System V segments that process `creator` made and the POSIX
// objects (ring, semaphores) of this test's IPC namespace.
using kelto::test::RemoveIpcObjectsOf;

}  // namespace kelto::test::service
