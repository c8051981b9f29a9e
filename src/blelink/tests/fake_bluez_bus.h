// A private system bus with the fake org.bluez on it, for tests that run the
// tracker library over BlueZ's D-Bus shape. The bus daemon and the fake are
// child processes of the test and are stopped with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace blelink::test {

class FakeBluezBus {
 public:
  // Interface name of the fake's steering methods, used by `call` and `ask`.
  static constexpr const char* kControl = "com.kelto.test.FakeBluez1";

  // Each step depends on the one before it: write a config, start the daemon, connect, publish the
  // address, start the fake, then wait for it to own `org.bluez`. Any failure leaves `control_`
  // null, which `running()` reports.
  FakeBluezBus() {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    socket_ = dir_.path() + "/system_bus_socket";
    const std::string config = dir_.path() + "/system-bus.conf";
    // Makes a system-type bus that listens only on the socket in the temp directory, uses EXTERNAL
    // authentication and has a policy allowing every user to own names and send and receive
    // everything.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << socket_
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, true);
    // The socket file appears before the daemon listens on it: connect until it answers.
    for (int i = 0; i < 500 && !connection_; ++i) {
      try {
        if (fs::exists(socket_)) connection_ = sdbus::createSessionBusConnectionWithAddress(address());
      } catch (const sdbus::Error&) {
      }
      if (!connection_) std::this_thread::sleep_for(10ms);
    }
    // No daemon to talk to: the fake is never started and `running()` is false.
    if (!connection_) return;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
    // The fake is started with its output left connected, unlike the daemon.
    fake_ = spawn({KELTO_FAKE_BLUEZ}, false);
    try {
      auto driver = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      driver->finishRegistration();
      // Polls the bus driver every 10 ms for up to about five seconds until the fake has claimed
      // `org.bluez`; on timeout the constructor returns with no control proxy.
      for (int i = 0; i < 500; ++i) {
        bool owned = false;
        driver->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string("org.bluez")).storeResultsTo(owned);
        if (owned) {
          control_ = sdbus::createProxy(*connection_, "org.bluez", "/");
          control_->finishRegistration();
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    } catch (const sdbus::Error&) {
      // A D-Bus error during the wait also leaves the fixture not running.
      control_.reset();
    }
  }

  ~FakeBluezBus() {
    // The proxy and connection are released before the processes that serve them are stopped, the
    // fake before the daemon.
    control_.reset();
    connection_.reset();
    stop(fake_);
    stop(daemon_);
  }

  bool running() const { return control_ != nullptr; }
  std::string address() const { return "unix:path=" + socket_; }
  sdbus::IConnection& connection() { return *connection_; }

  // A call of the fake's steering interface.
  template <typename... Args>
  void call(const std::string& method, const Args&... args) {
    control_->callMethod(method).onInterface(kControl).withArguments(args...);
  }
  template <typename Result, typename... Args>
  Result ask(const std::string& method, const Args&... args) {
    // Value-initialised first, so a result type with no default value still starts defined before
    // the reply is stored into it.
    Result r{};
    control_->callMethod(method).onInterface(kControl).withArguments(args...).storeResultsTo(r);
    return r;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
    const pid_t pid = ::fork();
    // Child branch: it never returns to the caller.
    if (pid == 0) {
      // Goes with the test, whatever ends it, and never holds its output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (quiet) {
        // The daemon's stdout and stderr are sent to /dev/null.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      std::vector<char*> args;
      // `execv` takes non-const pointers; the strings outlive the call because `argv` stays alive
      // in the child.
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The parent gets the child's pid, or -1 if `fork` failed, which `stop` then ignores.
    return pid;
  }
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  // Declared first, so it is destroyed last, after the destructor has stopped the processes using
  // the socket in it.
  kelto::test::TempDir dir_;
  std::string socket_;
  pid_t daemon_ = -1;
  pid_t fake_ = -1;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> control_;
};

}  // namespace blelink::test
