// The tree that `cmake --install` lays out under this test's root (which then
// serves as the system root), and its control application run as a user runs
// it: a process of its own on Qt's offscreen platform, with the first-run
// questions answered. The application starts the tree's KeltoLoop itself
// unless a KeltoLoop of this test's IPC namespace runs already. What both
// print goes to one log file the test reads.
#pragma once

#include <signal.h>

#include <string>

#include "start_order.h"

namespace installedapp {

using namespace startorder;

inline std::string TreeProgram(const char* name) { return kelto::host::systemRoot() + "/bin/" + name; }

inline void InstallTree() {
  const std::string log = kelto::host::systemRoot() + "/install.log";
  ASSERT_EQ(Finish(Spawn({KELTO_CMAKE_COMMAND, "--install", KELTO_BUILD_DIR, "--prefix", kelto::host::systemRoot()},
                         log),
                   0, 120.0),
            0)
      << Slurp(log);
}

// What a user who ran the application before has answered: neither the
// first-run message nor the default-device question shows (the first would
// hold the effect off until it is answered). The update check stays on
// this machine.
inline void AnswerFirstRunQuestions() {
  kelto::host::defaults::Suite app("com.kelto.jk");
  for (const char* key : {"KDontShowAgainKey4", "KDontShowPlaybackMsgAgainKey"})
    ASSERT_TRUE(app.setValueCreatingKey(key, "", "YES"));
  ASSERT_TRUE(app.setValueCreatingKey("UpdateServiceURL", "", "http://127.0.0.1:1"));
}

class InstalledApp {
 public:
  InstalledApp() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  ~InstalledApp() {
    Quit();
    // The services the application started; the test's own rig ends its own.
    // One that does not end on the request is killed: under AddressSanitizer
    // the leak check at exit can hang for good.
    for (const pid_t pid : ProcessesOf(TreeProgram("KeltoLoop"))) {
      Started().push_back(pid);
      ::kill(pid, SIGTERM);
      if (!kelto::test::service::WaitFor([&] { return ::kill(pid, 0) != 0; }, 20.0)) ::kill(pid, SIGKILL);
    }
    if (::testing::Test::HasFailure()) {
      const std::string log = Log();
      std::printf("---- application log (end) ----\n%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
    }
  }

  // Starts the application and returns once its launch has finished: the
  // start-up rule has run and the service has answered the launch.
  void Start() {
    const std::size_t launches = Count("Is Jack Inserted:");
    pid_ = Spawn({TreeProgram("KeltoJk")}, log_);
    ASSERT_GT(pid_, 0);
    Started().push_back(pid_);
    ASSERT_TRUE(kelto::test::service::WaitFor([&] { return Count("Is Jack Inserted:") > launches; }, 90.0))
        << "the launch did not finish";
  }

  // Quits the application as the desktop does; its exit status (0 after its
  // quit sequence).
  int Quit() {
    if (pid_ <= 0) return -1000;
    const int status = Finish(pid_, SIGTERM, 60.0);
    pid_ = -1;
    return status;
  }

  std::string Log() const { return Slurp(log_); }
  // How often `text` stands in the log.
  std::size_t Count(const std::string& text) const {
    const std::string log = Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  const std::string log_ = kelto::host::systemRoot() + "/app.log";
  pid_t pid_ = -1;
};

}  // namespace installedapp
