// Runs one of the built tools as its own process, the way a person or another
// program starts it: an argument vector, text on standard input, and standard
// output and error collected. Optionally as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace toolstest {

// The unprivileged account a root test runs a tool as.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

struct Run {
  int status = -1;  // exit status; -1 when it died of a signal or hung
  std::string out;
  std::string err;
};

struct Options {
  std::string input;                                       // standard input
  std::vector<std::pair<std::string, std::string>> env;   // set in the child
  bool asNobody = false;                                   // drop to kNobody first (needs root)
  int timeoutMs = 30'000;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Run runTool(const std::string& program, const std::vector<std::string>& args, const Options& options = {}) {
  // The files live in the test's temporary tree, beside KELTO_ROOT.
  const std::filesystem::path scratch = std::filesystem::path(std::getenv("KELTO_ROOT")).parent_path() / "io";
  std::filesystem::create_directories(scratch);
  const std::string in = (scratch / "stdin").string();
  const std::string out = (scratch / "stdout").string();
  const std::string err = (scratch / "stderr").string();
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << options.input;
  }

  const pid_t child = ::fork();
  if (child == 0) {
    const int inFd = ::open(in.c_str(), O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (inFd < 0 || outFd < 0 || errFd < 0) ::_exit(120);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.asNobody) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
    }
    std::vector<char*> argv;
    std::string name = std::filesystem::path(program).filename().string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(122);
  }

  Run run;
  int status = 0;
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; waited += 5) {
    if (waited > options.timeoutMs) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      status = -1;
      break;
    }
    ::usleep(5000);
  }
  run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// Hands the test's whole temporary tree (system root, home, scratch) to
// kNobody, so a tool run as that user finds it its own.
inline void giveTreeToNobody() {
  const std::filesystem::path top = std::filesystem::path(std::getenv("KELTO_ROOT")).parent_path();
  (void)::lchown(top.c_str(), kNobody, kNoGroup);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
    (void)::lchown(entry.path().c_str(), kNobody, kNoGroup);
}

inline bool isRoot() { return ::geteuid() == 0; }

// Writes a file (and its folders) beneath `base`.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

}  // namespace toolstest
