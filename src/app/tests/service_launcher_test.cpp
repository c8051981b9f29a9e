// Starting and finding the service: the launcher spawns KeltoLoop from the
// installed tree or says why it cannot, and the service check counts only
// this user's KeltoLoop of this process's IPC namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceLauncher.h"
#include "paths.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A process named "KeltoLoop" (sleep under that name) with the given
// namespace in its environment; nullptr: the variable is not set.
pid_t startNamedSleeper(const std::string& dir, const char* ipcNamespace) {
  const std::string program = dir + "/KeltoLoop";
  std::error_code ignored;
  fs::create_symlink("/bin/sleep", program, ignored);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (ipcNamespace) env.push_back(std::string("KELTO_IPC_NAMESPACE=") + ipcNamespace);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg1[] = "30";
  char* argv[] = {const_cast<char*>(program.c_str()), arg1, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Waits for a condition; the bound is only there so that a fault ends the
// test, and a loaded machine that starts processes slowly stays inside it.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ServiceCheck, CountsOnlyThisNamespacesKeltoLoop) {
  const std::string own = kelto::host::ipcNamespace();
  ASSERT_FALSE(own.empty()) << "tests run in a namespace of their own";
  struct Case {
    const char* what;
    const char* ipcNamespace;
    bool found;
  };
  const Case cases[] = {
      {"same namespace", own.c_str(), true},
      {"another namespace", "someone-elses", false},
      {"the system's own names (no namespace)", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelto::test::TempDir dir;
    ASSERT_FALSE(servicelauncher::isServiceRunning(QStringLiteral("KeltoLoop")));
    const pid_t pid = startNamedSleeper(dir.path(), c.ipcNamespace);
    ASSERT_GT(pid, 0);
    // The program's environment shows once exec has laid it out; its name
    // is set before that.
    ASSERT_TRUE(WaitFor([pid] { return !servicelauncher::processEnvironmentValue(pid, "PATH").isNull(); }));
    EXPECT_EQ(servicelauncher::isServiceRunning(QStringLiteral("KeltoLoop")), c.found);
    stop(pid);
  }
}

// A service that is stopped (or stuck) ends when asked to make room for a
// new one; one of another namespace is left alone.
TEST(ServiceCheck, AStoppedServiceOfThisNamespaceIsEndedAndNoOtherOne) {
  kelto::test::TempDir dir, otherDir;
  const std::string own = kelto::host::ipcNamespace();
  const pid_t stuck = startNamedSleeper(dir.path(), own.c_str());
  const pid_t other = startNamedSleeper(otherDir.path(), "someone-elses");
  ASSERT_GT(stuck, 0);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(WaitFor([&] {
    return !servicelauncher::processEnvironmentValue(stuck, "PATH").isNull() &&
           !servicelauncher::processEnvironmentValue(other, "PATH").isNull();
  }));
  ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  EXPECT_EQ(servicelauncher::stopService(), 1);
  EXPECT_FALSE(servicelauncher::isServiceRunning(QStringLiteral("KeltoLoop")));
  int status = 0;
  ASSERT_EQ(::waitpid(stuck, &status, WNOHANG), stuck) << "it has ended";
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "another namespace's service runs on";
  EXPECT_EQ(servicelauncher::stopService(), 0) << "nothing left to end";
  stop(other);
}

TEST(ServiceLauncher, SpawnsTheInstalledProgramOrSaysWhyNot) {
  kelto::test::TempDir dir;
  const QString folder = QString::fromStdString(dir.path());

  auto missing = servicelauncher::launchService(folder);
  EXPECT_FALSE(missing.started);
  EXPECT_TRUE(missing.error.contains(QLatin1String("not installed"))) << missing.error.toStdString();
  EXPECT_EQ(servicelauncher::lastLaunchResult().error, missing.error);

  const std::string program = dir.path() + "/KeltoLoop";
  std::ofstream(program) << "not a program\n";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  auto notExecutable = servicelauncher::launchService(folder);
  EXPECT_FALSE(notExecutable.started);
  EXPECT_TRUE(notExecutable.error.contains(QLatin1String("not executable"))) << notExecutable.error.toStdString();

  // A name with shell syntax in the folder is only ever a path.
  kelto::test::TempDir other;
  const std::string odd = other.path() + "/a;touch pwned $(x)";
  fs::create_directories(odd);
  fs::create_symlink("/bin/true", odd + "/KeltoLoop");
  auto started = servicelauncher::launchService(QString::fromStdString(odd));
  EXPECT_TRUE(started.started) << started.error.toStdString();
  EXPECT_TRUE(started.error.isEmpty());
  EXPECT_EQ(started.how, QString::fromStdString(odd + "/KeltoLoop"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists("pwned"));

  // A service of this namespace that runs already is not started twice.
  kelto::test::TempDir running;
  const pid_t pid = startNamedSleeper(running.path(), kelto::host::ipcNamespace().c_str());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([] { return servicelauncher::isServiceRunning(QStringLiteral("KeltoLoop")); }));
  auto again = servicelauncher::launchService(QString::fromStdString(odd));
  EXPECT_TRUE(again.started);
  EXPECT_EQ(again.how, QStringLiteral("already running"));
  stop(pid);
}

}  // namespace
