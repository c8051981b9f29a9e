#include "paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "env_scope.h"

using kelto::host::homePath;
using kelto::host::ipcName;
using kelto::host::systemPath;
using kelto::test::EnvScope;

namespace {

namespace fs = std::filesystem;

// A folder of the test's own (mode 0700), removed at scope end.
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/kelto-paths-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

}  // namespace

TEST(SystemPath, MapsUnderRoot) {
  struct Case {
    const char* root;  // nullptr = unset
    const char* in;
    const char* out;
  } cases[] = {
      {nullptr, "/Library/Application Support/Kelto/KeltoJk/x", "/Library/Application Support/Kelto/KeltoJk/x"},
      {"", "/tmp/com.kelto.loopback.remotecontrolpipe.v1", "/tmp/com.kelto.loopback.remotecontrolpipe.v1"},
      {"/", "/var/tmp/MakeKeltoJkAsDefaultDevice", "/var/tmp/MakeKeltoJkAsDefaultDevice"},
      {"/opt/kj", "/Library/LaunchAgents/a.plist", "/opt/kj/Library/LaunchAgents/a.plist"},
      {"/opt/kj/", "/tmp/x", "/opt/kj/tmp/x"},
      {"/opt/kj", "relative/stays", "relative/stays"},
  };
  for (const auto& c : cases) {
    EnvScope root("KELTO_ROOT", c.root);
    EXPECT_EQ(systemPath(c.in), c.out) << (c.root ? c.root : "(unset)") << " " << c.in;
  }
}

TEST(HomePath, JoinsHome) {
  EnvScope home("HOME", "/home/u");
  EXPECT_EQ(homePath("Library/Preferences/x.db"), "/home/u/Library/Preferences/x.db");
  EXPECT_EQ(homePath("/Documents/Kelto VD capture/"), "/home/u/Documents/Kelto VD capture/");
}

// Where the folder comes from, and that one it cannot trust is never taken:
// a squatter who makes the folder first, or links it elsewhere, gets nothing.
TEST(PrivateRuntimeFolder, OnlyAFolderOfTheUsersOwnClosedToOthers) {
  struct Case {
    const char* what;
    const char* ns;
    const char* runtime;                     // under the scratch folder; nullptr = unset
    const char* home;                        // under the scratch folder
    std::function<void(const std::string&)> setUp;  // gets the scratch folder
    const char* folder;                      // expected, under the scratch folder; "" = none
  } cases[] = {
      {"namespace: one of its own in the home folder", "t7", "run", "home", {}, "home/.kelto-run/t7"},
      {"namespace, its folder taken by a file", "t7", nullptr, "home",
       [](const std::string& s) {
         fs::create_directory(s + "/home/.kelto-run");
         fs::permissions(s + "/home/.kelto-run", fs::perms::owner_all, fs::perm_options::replace);
         std::ofstream(s + "/home/.kelto-run/t7") << "x";
       },
       ""},
      {"runtime folder", nullptr, "run", "home", {}, "run"},
      {"runtime folder open to others", nullptr, "open", "home", {}, "home/.kelto-run"},
      {"no runtime folder", nullptr, nullptr, "home", {}, "home/.kelto-run"},
      {"home folder another may write in", nullptr, nullptr, "shared", {}, ""},
      {"fallback made open beforehand", nullptr, nullptr, "home",
       [](const std::string& s) {
         fs::create_directory(s + "/home/.kelto-run");
         fs::permissions(s + "/home/.kelto-run", fs::perms::owner_all | fs::perms::others_all);
       },
       ""},
      {"fallback a link to a closed folder", nullptr, nullptr, "home",
       [](const std::string& s) { fs::create_directory_symlink(s + "/run", s + "/home/.kelto-run"); }, ""},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string& s = scratch.path;
    fs::create_directory(s + "/run");
    fs::permissions(s + "/run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(s + "/open");  // 0755
    fs::create_directory(s + "/home");
    fs::create_directory(s + "/shared");
    fs::permissions(s + "/shared", fs::perms::group_write, fs::perm_options::add);
    if (c.setUp) c.setUp(s);
    const std::string runtime = c.runtime ? s + "/" + c.runtime : "", home = s + "/" + c.home;
    EnvScope ns("KELTO_IPC_NAMESPACE", c.ns);
    EnvScope rt("XDG_RUNTIME_DIR", c.runtime ? runtime.c_str() : nullptr);
    EnvScope h("HOME", home.c_str());
    const std::string expected = *c.folder ? s + "/" + c.folder : "";
    const std::string folder = kelto::host::privateRuntimeFolder();
    EXPECT_EQ(folder, expected) << c.what;
    if (!folder.empty()) {
      EXPECT_EQ(modeOf(folder), 0700u) << c.what;
    }
  }
}

TEST(IpcName, TagsEachNameWithWhatOnlyTheUsersFolderHolds) {
  Scratch a, b;
  EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
  std::string first, other;
  {
    EnvScope home("HOME", a.path.c_str());
    first = ipcName("JkAPOSharedMemoryName");
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(t42\.JkAPOSharedMemoryName\.[0-9a-f]{16})"))) << first;
    EXPECT_EQ(ipcName("JkAPOSharedMemoryName"), first) << "every process of the user finds the same name";
    const std::string meter = ipcName("Global\\Meter_QuorAudioTypeC");
    EXPECT_EQ(meter.rfind("t42.Global\\Meter_QuorAudioTypeC.", 0), 0u) << meter;
    EXPECT_NE(meter.substr(meter.size() - 16), first.substr(first.size() - 16)) << "each name its own tag";
    EXPECT_EQ(modeOf(a.path + "/.kelto-run/t42/kelto-ipc-secret"), 0600u);
  }
  {
    EnvScope home("HOME", b.path.c_str());
    other = ipcName("JkAPOSharedMemoryName");
  }
  EXPECT_NE(other, first) << "another secret, another name";
}

// Processes that start together on a fresh folder make the secret at the same
// moment; they must all end up with the one that got there first.
TEST(IpcName, ProcessesMakingTheSecretAtOnceAgreeOnIt) {
  Scratch s;
  EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
  EnvScope home("HOME", s.path.c_str());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string name = ipcName("X") + "\n";  // one write below PIPE_BUF stays whole
      ::_exit(::write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const std::string mine = ipcName("X");
  std::string expected;
  for (int i = 0; i < kProcesses; ++i) expected += mine + "\n";
  EXPECT_EQ(all, expected);
}

TEST(IpcName, IsThePlainNameWithoutAPrivateFolder) {
  Scratch s;
  std::ofstream(s.path + "/file") << "x";
  EnvScope home("HOME", (s.path + "/file").c_str());  // no folder can be made below a file
  EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  {
    EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
    EXPECT_EQ(ipcName("JkAPOSharedMemoryName"), "t42.JkAPOSharedMemoryName");
  }
  EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
  EXPECT_EQ(ipcName("Global\\Meter_QuorAudioTypeC"),
            "u" + std::to_string(::geteuid()) + ".Global\\Meter_QuorAudioTypeC");
}

TEST(IpcName, ASecretThatIsNoneIsReplaced) {
  Scratch s;
  EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
  EnvScope home("HOME", s.path.c_str());
  const std::string folder = kelto::host::privateRuntimeFolder();
  std::ofstream(folder + "/kelto-ipc-secret") << "cut sho";
  ::chmod((folder + "/kelto-ipc-secret").c_str(), 0600);
  const std::string name = ipcName("X");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(t42\.X\.[0-9a-f]{16})"))) << name;
  EXPECT_EQ(ipcName("X"), name);
}

TEST(IpcPath, SocketsAndLockFilesGoInThePrivateFolder) {
  Scratch s;
  const std::string run = s.path + "/run", open = s.path + "/open", home = s.path + "/home";
  const std::string shared = s.path + "/shared";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(open);
  fs::create_directory(home);
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::others_write, fs::perm_options::add);
  const std::string user = "u" + std::to_string(::geteuid());
  struct Case {
    const char* ns;
    const char* runtime;
    const char* home;
    std::string out;
  } cases[] = {
      {"t7", run.c_str(), home.c_str(), home + "/.kelto-run/t7/sock"},
      {nullptr, run.c_str(), home.c_str(), run + "/sock"},
      {nullptr, open.c_str(), home.c_str(), home + "/.kelto-run/sock"},
      {nullptr, nullptr, home.c_str(), home + "/.kelto-run/sock"},
      {nullptr, "relative", home.c_str(), home + "/.kelto-run/sock"},
      // Nowhere private: the name at least carries the user, and whoever binds
      // it refuses what another user left there.
      {nullptr, nullptr, shared.c_str(), s.path + "/root/tmp/" + user + ".sock"},
  };
  EnvScope root("KELTO_ROOT", (s.path + "/root").c_str());
  for (const auto& c : cases) {
    EnvScope ns("KELTO_IPC_NAMESPACE", c.ns);
    EnvScope runtime("XDG_RUNTIME_DIR", c.runtime);
    EnvScope h("HOME", c.home);
    EXPECT_EQ(kelto::host::ipcPath("/tmp/sock"), c.out) << (c.ns ? c.ns : "-") << " " << (c.runtime ? c.runtime : "-");
  }
}

TEST(PerUserPath, PutsTheUserInTheLeaf) {
  EnvScope root("KELTO_ROOT", "/srv/r");
  {
    EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
    EXPECT_EQ(kelto::host::perUserPath("/var/tmp/MakeKeltoJkAsDefaultDevice"),
              "/srv/r/var/tmp/u" + std::to_string(::geteuid()) + ".MakeKeltoJkAsDefaultDevice");
  }
  EnvScope ns("KELTO_IPC_NAMESPACE", "t1");
  EXPECT_EQ(kelto::host::perUserPath("/var/tmp/MakeKeltoJkAsDefaultDevice"),
            "/srv/r/var/tmp/t1.MakeKeltoJkAsDefaultDevice");
}

TEST(SipHash, MatchesTheReferenceVectors) {
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(kelto::host::sipHash24(key, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(kelto::host::sipHash24(key, message.substr(0, 8)), 0x93f5f5799a932462ull);
  EXPECT_EQ(kelto::host::sipHash24(key, message), 0xa129ca6149be45e5ull);
}

TEST(IsOwnPrivate, OnlyTheUsersOwnWithMode0600) {
  const unsigned me = static_cast<unsigned>(::geteuid());
  struct Case {
    unsigned uid;
    unsigned mode;
    bool own;
  } cases[] = {
      {me, 0600, true},           {me, 0100600, true},  // a regular file's type bits do not count
      {me, 0644, false},          {me, 0666, false},   {me, 0700, false}, {me, 04600, false},
      {me + 1, 0600, false},
  };
  for (const auto& c : cases) EXPECT_EQ(kelto::host::isOwnPrivate(c.uid, c.mode), c.own) << c.uid << " " << std::oct << c.mode;
  EXPECT_NE(kelto::host::notOwnPrivateMessage("the ring", me + 1, 0644).find("0644"), std::string::npos);
}
