#include "CommandQueue.h"

#include "service_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using command_pattern::framework;
using kelto::test::service::LogCapture;

namespace {

// Runs the framework on its own thread, as the service's command thread does.
class CommandThread {
 public:
  explicit CommandThread(framework& f) : thread_([&f] { f.run(); }) {}
  ~CommandThread() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace

TEST(CommandFramework, RunsCommandsInArrivalOrderAndNestedPushesLast) {
  framework f;
  std::vector<int> order;
  const auto& push = f.push_wraper();
  push.push([&] {
    order.push_back(1);
    push.push([&] { order.push_back(4); });
  });
  push.push([&] { order.push_back(2); });
  push.push(std::function<void()>());  // empty: skipped
  push.push([&] { order.push_back(3); });
  push.push([&] { push.push_stop(); });  // the stop lands behind command 4
  f.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(f.pending(), 0u);
}

TEST(CommandFramework, AThrowingCommandIsLoggedAndTheLoopGoesOn) {
  LogCapture log;
  framework f;
  std::vector<int> order;
  const auto& push = f.push_wraper();
  push.push([&] { order.push_back(1); });
  push.push([] { throw std::runtime_error("device vanished"); });
  push.push([] { throw 42; });
  push.push([&] { order.push_back(2); });
  push.push([&] { push.push_stop(); });
  f.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(log.contains("KeltoLoop:run: a command failed: device vanished"));
  EXPECT_TRUE(log.contains("KeltoLoop:run: a command failed with an unknown exception"));
}

TEST(CommandFramework, StopReturnsAtOnceLeavesTheRestQueuedAndRunServesAgain) {
  auto runs = std::make_shared<int>(0);
  std::weak_ptr<int> watch = runs;
  {
    framework f;
    const auto& push = f.push_wraper();
    push.push([runs] { ++*runs; });
    push.push_stop();
    push.push([runs] { ++*runs; });
    push.push_stop();
    push.push([runs] { ++*runs; });
    f.run();
    EXPECT_EQ(*runs, 1);
    EXPECT_EQ(f.pending(), 3u);
    f.run();  // clears the stop flag first
    EXPECT_EQ(*runs, 2);
    EXPECT_EQ(f.pending(), 1u);
    runs.reset();
    EXPECT_FALSE(watch.expired());  // the queue still holds the last command
  }
  EXPECT_TRUE(watch.expired());  // released with the framework, never run
}

TEST(CommandFramework, ManyProducersEachKeepTheirOrder) {
  framework f;
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<int> lastSeen(kProducers, -1);
  std::atomic<int> outOfOrder{0};
  int total = 0;
  CommandThread consumer(f);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          f.push_wraper().push([&, p, i] {
            if (lastSeen[p] != i - 1) ++outOfOrder;
            lastSeen[p] = i;
            ++total;
          });
        }
      });
    }
  }
  f.push_wraper().push_stop();
  consumer.join();
  EXPECT_EQ(total, kProducers * kEach);
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(CommandFramework, ShutdownEndsAWaitingConsumerAndLeavesQueuedCommands) {
  auto f = std::make_unique<framework>();
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  bool ranLater = false;
  std::thread consumer([&] { f->run(); });
  f->push_wraper().push([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  f->push_wraper().push([&] { ranLater = true; });
  while (!started) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  f->shutdown();  // waits for the command in progress
  EXPECT_TRUE(release.load());
  consumer.join();
  releaser.join();
  EXPECT_FALSE(ranLater);
  f->run();  // a shut-down framework serves nothing
  EXPECT_FALSE(ranLater);
}

TEST(CommandFramework, DestroyingWhileTheConsumerWaitsIsSafe) {
  auto f = std::make_unique<framework>();
  framework* raw = f.get();
  std::atomic<bool> serving{false};
  std::atomic<bool> returned{false};
  raw->push_wraper().push([&] { serving = true; });
  std::thread consumer([&] {
    raw->run();
    returned = true;
  });
  while (!serving) std::this_thread::yield();
  f.reset();  // the consumer is inside run(), waiting for the next command
  consumer.join();
  EXPECT_TRUE(returned.load());
}

// ---- the service program -------------------------------------------------------

namespace {

std::string serviceProgram() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "KeltoLoop").string();
}

// True once the main thread of pid blocks SIGTERM, i.e. main() has taken over.
bool blocksSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGTERM - 1))) != 0;
    }
  }
  return false;
}

}  // namespace

TEST(ServiceProgram, SigtermEndsItWithStatus15) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own background thread does not block SIGTERM, so the
  // signal can land there and end the program before the command thread sees it.
  GTEST_SKIP() << "the sanitizer's own thread can take the signal";
#endif
  const std::string program = serviceProgram();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "KeltoLoop", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 2000 && !blocksSigterm(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(blocksSigterm(pid));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 15);
}

// Where the socket would have no place, or none of the user's own, the
// service says so and does not start.
TEST(ServiceProgram, RefusesToStartWithoutAPlaceForItsSocket) {
  const std::string program = serviceProgram();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  kelto::test::TempDir dir;
  // The socket lives in the home folder; a home of more than 107 bytes alone
  // leaves no path that fits a sockaddr_un.
  const std::string longHome = dir.path() + "/" + std::string(103, 'h');
  ASSERT_TRUE(std::filesystem::create_directory(longHome));
  // Nothing private can be had through a home that is a file.
  const std::string fileHome = dir.path() + "/file";
  std::ofstream(fileHome) << "x";
  struct Case {
    const char* what;
    std::string home;
    std::string said;
  } cases[] = {
      {"a socket path too long", longHome, "a Unix-domain socket allows at most 107"},
      {"no private folder", fileHome, "no private runtime folder"},
  };
  for (const Case& c : cases) {
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(errPipe[1], 2);
      ::close(errPipe[0]);
      ::setenv("HOME", c.home.c_str(), 1);
      ::execl(program.c_str(), "KeltoLoop", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(errPipe[1]);
    std::string err;
    char chunk[256];
    for (ssize_t n; (n = ::read(errPipe[0], chunk, sizeof chunk)) > 0;) err.append(chunk, static_cast<std::size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.what;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find(c.home), std::string::npos) << c.what << ": names the folder: " << err;
    EXPECT_NE(err.find("not starting"), std::string::npos) << c.what << ": " << err;
  }
}
