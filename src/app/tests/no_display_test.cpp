// The shipped program started where no display can be reached (a text
// console, ssh without X forwarding, a display that has gone away): it says
// that it needs a graphical session and ends with status 1, never with the
// platform plugin's abort.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end
  std::string errors;
};

// Runs the program with the display variables of the case only.
Outcome run(const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" || name == "HOME" ||
        name == "XDG_RUNTIME_DIR" || name == "KELTO_ROOT" || name == "KELTO_IPC_NAMESPACE")
      continue;
    entries.push_back(entry);
  }
  for (const std::string& mine : env) entries.push_back(mine);
  entries.push_back("HOME=" + dir);
  entries.push_back("XDG_RUNTIME_DIR=" + dir);
  entries.push_back("KELTO_ROOT=" + dir);
  entries.push_back("KELTO_IPC_NAMESPACE=nodisplay" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string errors = dir + "/stderr.txt";
  char program[] = KELTO_APP_PROGRAM;
  char* argv[] = {program, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) return outcome;

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < end) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::ifstream in(errors);
  std::ostringstream text;
  text << in.rdbuf();
  outcome.errors = text.str();
  return outcome;
}

// A display number with no server behind it on this machine.
std::string absentDisplay() {
  for (int n = 29000 + ::getpid() % 500;; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) && !std::filesystem::exists("/tmp/.X" + number + "-lock"))
      return ":" + number;
  }
}

TEST(NoDisplay, TheProgramSaysItNeedsAGraphicalSessionAndEndsWithStatus1) {
  const struct {
    const char* what;
    std::vector<std::string> env;
  } cases[] = {
      {"no display variable", {}},
      {"the X11 platform named, no display", {"QT_QPA_PLATFORM=xcb"}},
      {"a display without a server", {"DISPLAY=" + absentDisplay()}},
      {"an empty display variable", {"DISPLAY=", "WAYLAND_DISPLAY="}},
      // A list whose fallback shows nothing: the window could not be drawn there.
      {"a platform list, no display", {"QT_QPA_PLATFORM=xcb;offscreen"}},
      {"a platform list, a display without a server", {"QT_QPA_PLATFORM=xcb;offscreen", "DISPLAY=" + absentDisplay()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelto::test::TempDir dir;
    const Outcome outcome = run(c.env, dir.path());
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_NE(outcome.errors.find("Kelto Jk needs a graphical session"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("einstall"), std::string::npos) << "no advice to reinstall: " << outcome.errors;
  }
}

}  // namespace
