// The application as a desktop program: one instance per user, the quit
// signals, and the shipped program doing both (started twice, then ended by
// each quit signal).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalSocket>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AppUserDefaults.h"
#include "QuitSignals.h"
#include "SingleInstance.h"
#include "controls_qapp.h"
#include "env_scope.h"
#include "ipc_ledger.h"
#include "spine_fake_service.h"
#include "testsupport.h"
#include "xvfb_display.h"

extern char** environ;

namespace {

TEST(SingleInstance, ALaterLaunchAsksTheFirstToComeForward) {
  testqt::app();
  kelto::test::TempDir dir;
  const QString path = QString::fromStdString(dir.path() + "/jk.sock");
  SingleInstance first(path);
  int asked = 0;
  QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++asked; });
  ASSERT_TRUE(first.claim());
  EXPECT_TRUE(first.isPrimary());

  SingleInstance second(path);
  EXPECT_FALSE(second.claim()) << "the first one answers";
  EXPECT_FALSE(second.isPrimary());
  EXPECT_TRUE(testqt::waitFor([&] { return asked == 1; }));

  // Anything but the one request is ignored.
  QLocalSocket stranger;
  stranger.connectToServer(path);
  ASSERT_TRUE(stranger.waitForConnected(1000));
  stranger.write("quit\n");
  stranger.waitForBytesWritten(1000);
  testqt::spin(200);
  EXPECT_EQ(asked, 1);
}

TEST(SingleInstance, TakesOverTheSocketOfAnInstanceThatDied) {
  testqt::app();
  kelto::test::TempDir dir;
  const std::string file = dir.path() + "/jk.sock";
  // A socket file nobody listens on any more.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(file));

  SingleInstance instance(QString::fromStdString(file));
  EXPECT_TRUE(instance.claim());
  EXPECT_TRUE(instance.isPrimary());
}

class QuitSignalsTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalsTest, ReachTheHandlerOnTheMainLoopAndTheProcessLives) {
  testqt::app();
  std::vector<int> seen;
  {
    QuitSignals watch([&](int s) { seen.push_back(s); });
    ASSERT_EQ(::raise(GetParam()), 0);
    EXPECT_TRUE(seen.empty()) << "not from inside the signal handler";
    EXPECT_TRUE(testqt::waitFor([&] { return !seen.empty(); }));
  }
  EXPECT_EQ(seen, std::vector<int>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Each, QuitSignalsTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// ------------------------------------------------------- the shipped program

// `env` entries "NAME=value" set a variable, a bare "NAME" leaves it out.
pid_t startProgram(const std::vector<std::string>& env, const std::vector<std::string>& arguments = {}) {
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& mine : env)
      if (nameOf(*e) == nameOf(mine)) replaced = true;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& mine : env)
    if (mine.find('=') != std::string::npos) envp.push_back(const_cast<char*>(mine.c_str()));
  envp.push_back(nullptr);
  char program[] = KELTO_APP_PROGRAM;
  std::vector<char*> argv = {program};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status, or -1 when the process did not end within the limit
// (then it is killed).
int waitExit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class ShippedProgram : public ::testing::TestWithParam<int> {
 protected:
  // System V segments stay after the last process detaches: the test takes
  // away what the programs it started made.
  void TearDown() override {
    for (const pid_t program : started_) kelto::test::RemoveSegmentsMadeBy(program, /*evenAttached=*/false);
    for (const std::string& ns : namespaces_) kelto::test::RemoveSegmentsMadeIn(ns, /*evenAttached=*/false);
  }
  std::vector<pid_t> started_;
  std::vector<std::string> namespaces_;  // given to the programs in place of the test's own
};

// Started twice, the program keeps one instance; the quit signal then ends
// the first one through its quit sequence with a clean exit.
TEST_P(ShippedProgram, OneInstanceAndTheQuitSignalEndsItCleanly) {
  kelto::test::TempDir dir;
  const std::string ns = "desktop" + std::to_string(::getpid()) + "s" + std::to_string(GetParam());
  namespaces_.push_back(ns);
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir.path(),
                                        "HOME=" + dir.path(), "KELTO_ROOT=" + dir.path(),
                                        "KELTO_IPC_NAMESPACE=" + ns};
  const std::string socket = [&] {
    kelto::test::EnvScope home("HOME", dir.path().c_str());
    kelto::test::EnvScope root("KELTO_ROOT", dir.path().c_str());
    kelto::test::EnvScope space("KELTO_IPC_NAMESPACE", ns.c_str());
    return SingleInstance::defaultSocketPath().toStdString();
  }();
  // Where no other user can place a socket that would answer the launch.
  struct stat folder {};
  ASSERT_EQ(::stat(std::filesystem::path(socket).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(folder.st_mode & 077, 0u);
  const pid_t first = startProgram(env);
  ASSERT_GT(first, 0);
  started_.push_back(first);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the first instance listens";

  const pid_t second = startProgram(env);
  ASSERT_GT(second, 0);
  started_.push_back(second);
  EXPECT_EQ(waitExit(second, std::chrono::seconds(30)), 0) << "the second launch hands over and ends";
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first one still runs";

  ASSERT_EQ(::kill(first, GetParam()), 0);
  EXPECT_EQ(waitExit(first, std::chrono::seconds(30)), 0) << "ended by its quit sequence, not by the signal";
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the instance socket goes with it";
}

INSTANTIATE_TEST_SUITE_P(Each, ShippedProgram, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// The program quits while its service does not answer (it takes the bypass
// call and holds it): from the moment its quit begins it takes no launch, so
// a launch made while it still waits on the service runs on its own instead
// of handing over to an instance that is going; and the quit ends. Both run
// without their window (the launch after the first one honours -NoGUI).
TEST_F(ShippedProgram, ALaunchWhileItQuitsOnAStuckServiceRunsOnItsOwn) {
  kelto::test::TempDir dir;
  spinetest::FakeService service(dir.path());
  AppUserDefaults::standard().setString(QStringLiteral("firstTimeNoGUI"), QStringLiteral("NO"));
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
  const std::vector<std::string> windowless = {"-NoGUI"};
  const std::string socket = SingleInstance::defaultSocketPath().toStdString();
  const auto called = [&](const std::string& what) {
    const auto calls = service.calls();
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  };
  // The bound only ends a faulty run; a loaded machine stays well inside it.
  const auto waitUntil = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  const pid_t first = startProgram(env, windowless);
  ASSERT_GT(first, 0);
  started_.push_back(first);
  ASSERT_TRUE(waitUntil([&] { return called("SetBypassAPOProcessing 0"); })) << "the first one is up";
  ASSERT_TRUE(std::filesystem::exists(socket));

  const std::string hold = dir.path() + "/holdBypass";
  std::ofstream(hold).put('1');
  const auto quitStart = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return called("SetBypassAPOProcessing 1"); })) << "its quit waits on the service";
  ASSERT_EQ(::waitpid(first, nullptr, WNOHANG), 0);

  const auto upCalls = [&] {
    const auto calls = service.calls();
    return std::count(calls.begin(), calls.end(), std::string("SetBypassAPOProcessing 0"));
  };
  const auto upBefore = upCalls();
  const pid_t second = startProgram(env, windowless);
  ASSERT_GT(second, 0);
  started_.push_back(second);
  EXPECT_EQ(waitExit(first, std::chrono::seconds(60)), 0) << "the quit ends, and cleanly";
  RecordProperty("quit_ms_on_stuck_service", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - quitStart)
                                                                  .count()));
  std::filesystem::remove(hold);
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the second launch runs on";
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); })) << "as the instance";
  // It takes the instance's socket before it takes the quit signals: only once
  // it is up, as the first one was, does SIGTERM reach its quit sequence.
  EXPECT_TRUE(waitUntil([&] { return upCalls() > upBefore; })) << "the second one is up";

  ::kill(second, SIGTERM);
  EXPECT_EQ(waitExit(second, std::chrono::seconds(60)), 0);
  service.stop();
}

// The exit status of a program that has ended, or -1 while it runs.
int endedWith(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The offscreen platform (alone or first in a list, with or without a
// display server at hand), on which tests and scripted runs start programs,
// runs the program with its main window: it keeps running and answering
// until the quit signal, which ends it through its quit sequence.
TEST_F(ShippedProgram, RunsWithItsWindowOnTheOffscreenPlatformUntilItIsQuit) {
  xvfbtest::Display x11 = xvfbtest::startXvfb();
  if (x11.name.empty()) GTEST_SKIP() << "Xvfb is not installed";
  const struct {
    const char* what;
    std::vector<std::string> env;
  } cases[] = {
      {"offscreen, no display", {"QT_QPA_PLATFORM=offscreen", "DISPLAY", "WAYLAND_DISPLAY"}},
      {"offscreen before xcb, no display", {"QT_QPA_PLATFORM=offscreen;xcb", "DISPLAY", "WAYLAND_DISPLAY"}},
      // Qt's offscreen platform makes OpenGL contexts on an X display with
      // GLX, yet still draws no OpenGL view.
      {"offscreen, an X display at hand", {"QT_QPA_PLATFORM=offscreen", "DISPLAY=" + x11.name, "WAYLAND_DISPLAY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelto::test::TempDir dir;
    spinetest::FakeService service(dir.path());
    const auto count = [&](const std::string& what) {
      const auto calls = service.calls();
      return std::count(calls.begin(), calls.end(), what);
    };
    // The bound only ends a faulty run; a loaded machine stays well inside it.
    const auto waitUntil = [](const std::function<bool()>& done) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    const pid_t program = startProgram(c.env);
    ASSERT_GT(program, 0);
    started_.push_back(program);
    int status = -1;
    const auto ended = [&] {
      if (status < 0) status = endedWith(program);
      return status >= 0;
    };
    ASSERT_TRUE(waitUntil([&] { return count("SetBypassAPOProcessing 0") > 0 || ended(); }))
        << "the launch reaches the service";
    // The settings panel asks the service once a second: two more rounds
    // mean the window has been shown and drawn for a while.
    const auto rounds = count("GetCurrentSettings");
    EXPECT_TRUE(waitUntil([&] { return count("GetCurrentSettings") >= rounds + 2 || ended(); }));
    if (ended()) {
      ADD_FAILURE() << "the program ended by itself with status " << status;
      continue;
    }
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(waitExit(program, std::chrono::seconds(60)), 0) << "ended by its quit sequence";
    EXPECT_EQ(count("SetBypassAPOProcessing 1"), 1) << "the service plays unprocessed again";
    service.stop();
  }
}


// The display server goes away under the running program: Qt ends the
// program at once (status 1), past its quit sequence. The service is still
// asked to play unprocessed again, as on a quit.
TEST_F(ShippedProgram, ADisplayThatGoesAwayLeavesTheServiceAsAQuitDoes) {
  xvfbtest::Display display = xvfbtest::startXvfb();
  if (display.name.empty()) GTEST_SKIP() << "Xvfb is not installed";
  kelto::test::TempDir dir;
  spinetest::FakeService service(dir.path());
  const auto count = [&](const std::string& what) {
    const auto calls = service.calls();
    return std::count(calls.begin(), calls.end(), what);
  };
  const pid_t program = startProgram({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.name, "WAYLAND_DISPLAY"});
  ASSERT_GT(program, 0);
  started_.push_back(program);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count("SetBypassAPOProcessing 0") == 0 && ::waitpid(program, nullptr, WNOHANG) == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count("SetBypassAPOProcessing 0"), 1) << "the program is up";

  display.stop();
  EXPECT_EQ(waitExit(program, std::chrono::seconds(60)), 1);
  EXPECT_EQ(count("SetBypassAPOProcessing 1"), 1) << "the service plays unprocessed again";
  service.stop();
}

}  // namespace
