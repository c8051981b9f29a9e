// A stand-in KeltoLoop service for the application's tests: the test program
// itself, started again with KELTO_SPINE_FAKE_SERVICE=<folder>, named
// "KeltoLoop", serving I_KeltoLoop on the service's socket.
//
// The folder holds "answers" (lines "key=value", read at every call: devices
// "A|B", emptyLists <n> empty device lists first, device, buffer, jack (1:
// headphones, unreadable: no jack could be read, else another output),
// playing, default, replaced, bypassAnswer: the bypass setter's answer) and
// "calls" (one line per call reaching the
// servant: "<Method>[ <argument>]"). While a file "hold" exists there the
// settings query waits before answering, while "holdBypass" exists the bypass
// setter does, while "holdPlaying" exists the playback query does (a call that
// waited logs "released <file>"). Commands on the child's standard input:
// "post\t<name>\t<key>\t<kind: s|u|b>\t<value>" posts a broadcast from the
// service process. Closing standard input stops the server and the process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "I_KeltoLoop.h"
#include "KeltoLoopRemoteServer.h"
#include "notify.h"

namespace spinetest {

inline std::map<std::string, std::string> readAnswers(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::ifstream in(dir + "/answers");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

class FakeServant final : public I_KeltoLoop {
 public:
  explicit FakeServant(std::string dir) : m_dir(std::move(dir)) {}

  std::vector<std::string> GetListOfRenderDevices() override {
    log("GetListOfRenderDevices");
    const auto a = readAnswers(m_dir);
    const int empties = a.count("emptyLists") ? std::atoi(a.at("emptyLists").c_str()) : 0;
    if (m_listed++ < empties) return {};
    return a.count("devices") ? split(a.at("devices"), '|') : std::vector<std::string>{};
  }
  std::int32_t SetRenderDevice(std::string name) override { return log("SetRenderDevice " + name); }
  KeltoVirtualDriverSettings GetCurrentSettings() override {
    log("GetCurrentSettings");
    holdWhile("hold");
    const auto a = readAnswers(m_dir);
    KeltoVirtualDriverSettings s;
    s.m_Device = a.count("device") ? a.at("device") : "";
    s.m_BufferSize = static_cast<std::uint16_t>(a.count("buffer") ? std::atoi(a.at("buffer").c_str()) : 512);
    return s;
  }
  std::int32_t SetBufferSize(std::uint16_t frames) override {
    return log("SetBufferSize " + std::to_string(frames));
  }
  std::int32_t SetMute(bool mute) override { return log(std::string("SetMute ") + (mute ? "1" : "0")); }
  std::int32_t SetRecordToFile(bool r) override { return log(std::string("SetRecordToFile ") + (r ? "1" : "0")); }
  bool IsJackInserted() override { return ReadJack() == KeltoLoopJack::headphones; }
  KeltoLoopJack ReadJack() override {
    log("IsJackInserted");
    const std::string jack = value("jack", "0");
    if (jack == "1") return KeltoLoopJack::headphones;
    return jack == "unreadable" ? KeltoLoopJack::unreadable : KeltoLoopJack::other;
  }
  bool IsPlaybackStarted() override {
    log("IsPlaybackStarted");
    holdWhile("holdPlaying");
    return flag("playing");
  }
  std::int32_t SetBypassAPOProcessing(bool bypass) override {
    log(std::string("SetBypassAPOProcessing ") + (bypass ? "1" : "0"));
    holdWhile("holdBypass");
    return std::atoi(value("bypassAnswer", "0").c_str());
  }
  // A slow service: the answer waits while the file exists (at most 20 s);
  // a call that waited logs "released <file>" before it answers.
  void holdWhile(const char* file) {
    const std::string path = m_dir + "/" + file;
    bool held = false;
    for (int i = 0; i < 4000 && ::access(path.c_str(), F_OK) == 0; ++i) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (held) log(std::string("released ") + file);
  }
  std::string GetDefaultDevice() override {
    log("GetDefaultDevice");
    return value("default", "Jk Headphones");
  }
  std::string SetKeltoDefaultDevice() override {
    log("SetKeltoDefaultDevice");
    return value("replaced", "");
  }
  std::int32_t GetAudioCycleCPUUsage() override { return log("GetAudioCycleCPUUsage"); }

 private:
  std::int32_t log(const std::string& line) {
    const std::string text = line + "\n";
    const int fd = ::open((m_dir + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
    return 0;
  }
  bool flag(const char* key) { return value(key, "0") == "1"; }
  std::string value(const char* key, const char* fallback) {
    const auto a = readAnswers(m_dir);
    return a.count(key) ? a.at(key) : fallback;
  }

  std::string m_dir;
  int m_listed = 0;
};

// The child's whole life; never returns.
[[noreturn]] inline void runFakeService(const std::string& dir, int readyFd) {
  ::prctl(PR_SET_NAME, "KeltoLoop", 0, 0, 0);
  FakeServant servant(dir);
  KeltoLoopRemoteServer server(servant, {"", [](const std::string&) {}});
  try {
    server.Start();
  } catch (const std::exception&) {
    ::_exit(2);
  }
  const char byte = 1;
  (void)!::write(readyFd, &byte, 1);
  ::close(readyFd);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto f = split(line, '\t');
    if (f.size() == 5 && f[0] == "post") {
      namespace n = kelto::host::notify;
      n::UserInfo info;
      if (f[3] == "u")
        info.set(f[2], static_cast<std::uint32_t>(std::stoul(f[4], nullptr, 0)));
      else if (f[3] == "b")
        info.set(f[2], f[4] == "1");
      else
        info.set(f[2], f[4]);
      n::DistributedCenter::defaultCenter().post(f[1], std::nullopt, info);
    }
  }
  server.Stop();
  ::_exit(0);
}

// Runs before main() in the started copy.
namespace {
const bool kFakeServiceEntry = [] {
  const char* dir = std::getenv("KELTO_SPINE_FAKE_SERVICE");
  const char* fd = std::getenv("KELTO_SPINE_READY_FD");
  if (dir && fd) runFakeService(dir, std::atoi(fd));
  return true;
}();
}  // namespace

class FakeService {
 public:
  explicit FakeService(std::string dir) : m_dir(std::move(dir)) {
    setAnswers({});
    int ready[2], input[2];
    if (::pipe(ready) != 0 || ::pipe(input) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(input[1]);
      ::dup2(input[0], 0);
      ::setenv("KELTO_SPINE_FAKE_SERVICE", m_dir.c_str(), 1);
      ::setenv("KELTO_SPINE_READY_FD", std::to_string(ready[1]).c_str(), 1);
      char self[] = "/proc/self/exe";
      char* argv[] = {self, nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(input[0]);
    m_input = input[1];
    char byte = 0;
    const bool ok = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!ok) {
      stop();
      throw std::runtime_error("the fake service did not start");
    }
  }
  ~FakeService() { stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void setAnswers(const std::map<std::string, std::string>& answers) {
    const std::string tmp = m_dir + "/answers.tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (const auto& [k, v] : answers) out << k << "=" << v << "\n";
    }
    std::rename(tmp.c_str(), (m_dir + "/answers").c_str());
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(m_dir + "/calls");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  void clearCalls() { std::remove((m_dir + "/calls").c_str()); }

  void post(const std::string& name, const std::string& key, char kind, const std::string& value) {
    const std::string line = "post\t" + name + "\t" + key + "\t" + kind + "\t" + value + "\n";
    (void)!::write(m_input, line.data(), line.size());
  }

  // Stops the server (its socket goes with it); the exit status, 0 when clean.
  int stop() {
    if (m_pid <= 0) return m_status;
    ::close(m_input);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_status;
  }

  // Kills the service at once (as a crash would), leaving its socket file.
  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::close(m_input);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = -1;
  }

  pid_t pid() const { return m_pid; }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_input = -1;
  int m_status = -1;
};

}  // namespace spinetest
