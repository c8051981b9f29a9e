/*
 * Tests the path and IPC-name helpers declared in paths.h against controlled environments. Each
 * test sets KELTO_ROOT, HOME, XDG_RUNTIME_DIR and KELTO_IPC_NAMESPACE through EnvScope objects,
 * builds the folders it needs inside a Scratch folder, and checks the strings and file modes the
 * helpers return. Most tests are tables with one setup per row, and each row gets a fresh Scratch
 * tree so rows cannot affect each other. Where several processes race on the same first-time
 * creation (the folder made in tmp, the IPC secret), answersOfProcessesAtOnce forks children that
 * report over one pipe, and their answers are compared with what the parent gets afterwards.
 */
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
  // mkdtemp rewrites the X's of tmpl in place and makes the folder with mode 0700, so on success
  // tmpl itself holds the new path; on failure path stays empty.
  Scratch() {
    char tmpl[] = "/tmp/kelto-paths-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  // The error_code overload keeps the destructor from throwing when the tree is already gone or
  // cannot be fully removed.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// lstat rather than stat, so a symlink reports its own mode and not its target's. The 07777 mask
// keeps the permission, setuid, setgid and sticky bits. A missing path gives 0, which never equals
// the 0700 or 0600 the tests expect.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

// Starts `count` processes at once, each writing what `answer` gives as one
// line (one write below PIPE_BUF stays whole), and returns all the lines.
std::vector<std::string> answersOfProcessesAtOnce(int count, const std::function<std::string()>& answer) {
  // One pipe is shared by every child; the parent keeps only the read end.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<pid_t> children;
  // Every child is forked before any is waited for, so all of them run at the same moment.
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // answer() runs in the child, so anything it creates in process memory, such as a key of the
      // process's own, never reaches the parent.
      const std::string line = answer() + "\n";
      ::_exit(::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  // The pipe is read only after every child has been reaped, so all lines together must fit in the
  // pipe's buffer; a few short paths do.
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  std::vector<std::string> lines;
  // The lines come in the order the writes landed, not in child order. A piece without a trailing
  // newline is dropped.
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  return lines;
}

}  // namespace

// Unset, empty and "/" all mean the real root. A trailing slash on the root is not doubled
// ("/opt/kj/" and "/tmp/x" give "/opt/kj/tmp/x"), and a relative path is returned as it is.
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

// A leading slash on the relative part is not doubled, and a trailing slash is kept.
TEST(HomePath, JoinsHome) {
  EnvScope home("HOME", "/home/u");
  EXPECT_EQ(homePath("Library/Preferences/x.db"), "/home/u/Library/Preferences/x.db");
  EXPECT_EQ(homePath("/Documents/Kelto VD capture/"), "/home/u/Documents/Kelto VD capture/");
}

// Where the folder comes from, and that one it cannot trust is never taken:
// a squatter who makes the folder first, or links it elsewhere, gets nothing.
// Without a home folder of its own closed to others the user gets a folder
// made in the shared tmp folder, under a name nobody can guess.
TEST(PrivateRuntimeFolder, OnlyAFolderOfTheUsersOwnClosedToOthers) {
  // Rows are compared against this pointer by identity at the branch below, so only rows that use
  // the constant itself take the tmp branch.
  constexpr const char* kInTmp = "<tmp>";  // a fresh folder in $KELTO_ROOT/tmp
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
         // .kelto-run is a valid 0700 folder, but the namespace entry inside it is a regular file.
         // The namespaced folder cannot be made there, so the expected result is the folder made
         // in tmp with "/t7" added.
         fs::create_directory(s + "/home/.kelto-run");
         fs::permissions(s + "/home/.kelto-run", fs::perms::owner_all, fs::perm_options::replace);
         std::ofstream(s + "/home/.kelto-run/t7") << "x";
       },
       kInTmp},
      {"runtime folder", nullptr, "run", "home", {}, "run"},
      {"runtime folder open to others", nullptr, "open", "home", {}, "home/.kelto-run"},
      {"no runtime folder", nullptr, nullptr, "home", {}, "home/.kelto-run"},
      {"home folder another may write in", nullptr, nullptr, "shared", {}, kInTmp},
      {"namespace, home folder another may write in", "t7", nullptr, "shared", {}, kInTmp},
      {"fallback made open beforehand", nullptr, nullptr, "home",
       [](const std::string& s) {
         fs::create_directory(s + "/home/.kelto-run");
         // With no option given, permissions() replaces the mode, giving 0707. A folder that
         // others can enter is not taken.
         fs::permissions(s + "/home/.kelto-run", fs::perms::owner_all | fs::perms::others_all);
       },
       kInTmp},
      {"fallback a link to a closed folder", nullptr, nullptr, "home",
       [](const std::string& s) { fs::create_directory_symlink(s + "/run", s + "/home/.kelto-run"); }, kInTmp},
      {"home folder another may write in, its note a link to a note of ours", nullptr, nullptr, "shared",
       [](const std::string& s) {
         // The note itself is the user's own with mode 0600, but it is reached through a symlink
         // named .kelto-run.where. The expected tmp folder shows that a linked note is not
         // followed.
         std::ofstream(s + "/note") << s + "/run\n";
         fs::permissions(s + "/note", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         fs::create_symlink(s + "/note", s + "/shared/.kelto-run.where");
       },
       kInTmp},
      {"home folder another may write in, its note naming a folder others may rename", nullptr, nullptr, "shared",
       [](const std::string& s) {
         fs::create_directories(s + "/loose/run");
         // /loose is 0777 without the sticky bit, so anyone could rename "run" inside it. That
         // holds even though "run" itself is 0700, and a note naming it is ignored.
         fs::permissions(s + "/loose", fs::perms::all, fs::perm_options::replace);
         fs::permissions(s + "/loose/run", fs::perms::owner_all, fs::perm_options::replace);
         std::ofstream(s + "/shared/.kelto-run.where") << s + "/loose/run\n";
         fs::permissions(s + "/shared/.kelto-run.where", fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
       },
       kInTmp},
      {"home folder a file", nullptr, nullptr, "file", {}, ""},
      {"home folder another may write in, tmp open to all without the sticky bit", nullptr, nullptr, "shared",
       [](const std::string& s) { fs::permissions(s + "/root/tmp", fs::perms::all, fs::perm_options::replace); }, ""},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string& s = scratch.path;
    // Base tree for every row: "run" is a good runtime folder (0700), "open" has the default mode,
    // and "shared" has group write added. "file" is not a folder at all. root/tmp is 1777 like a
    // real /tmp.
    fs::create_directory(s + "/run");
    fs::permissions(s + "/run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(s + "/open");  // 0755
    fs::create_directory(s + "/home");
    fs::create_directory(s + "/shared");
    fs::permissions(s + "/shared", fs::perms::group_write, fs::perm_options::add);
    std::ofstream(s + "/file") << "x";
    fs::create_directories(s + "/root/tmp");
    fs::permissions(s + "/root/tmp", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    // setUp runs after the base tree is built, so a row can change or replace any part of it.
    if (c.setUp) c.setUp(s);
    const std::string runtime = c.runtime ? s + "/" + c.runtime : "", home = s + "/" + c.home;
    EnvScope ns("KELTO_IPC_NAMESPACE", c.ns);
    EnvScope rt("XDG_RUNTIME_DIR", c.runtime ? runtime.c_str() : nullptr);
    EnvScope h("HOME", home.c_str());
    // With the root under the scratch folder, systemPath("/tmp") resolves to "<scratch>/root/tmp",
    // so the tmp fallback never touches the real /tmp.
    EnvScope root("KELTO_ROOT", (s + "/root").c_str());
    std::string why;
    const std::string folder = kelto::host::privateRuntimeFolder(&why);
    if (c.folder == kInTmp) {
      const std::string tail = c.ns ? std::string("/") + c.ns : "";
      // Six letters or digits after "kelto-run." make up the unguessable part of the name, plus
      // "/<ns>" when a namespace is set.
      const std::regex made(s + "/root/tmp/kelto-run\\.[A-Za-z0-9]{6}" + tail);
      EXPECT_TRUE(std::regex_match(folder, made)) << c.what << ": " << folder;
      // The mode is checked on the folder made in tmp itself, without the namespace tail.
      EXPECT_EQ(modeOf(folder.substr(0, folder.size() - tail.size())), 0700u) << c.what;
      // A second call must return the same path: it finds the folder again through the note
      // instead of making another one.
      EXPECT_EQ(kelto::host::privateRuntimeFolder(), folder) << c.what << ": found again";
    } else {
      // An empty expected entry means no folder is returned at all.
      EXPECT_EQ(folder, *c.folder ? s + "/" + c.folder : "") << c.what;
    }
    if (!folder.empty()) {
      // Every folder returned, including a namespace subfolder, must be 0700.
      EXPECT_EQ(modeOf(folder), 0700u) << c.what;
    } else {
      // An empty result must come with a reason that names the home path, so the user knows which
      // folder to fix.
      EXPECT_NE(why.find(home), std::string::npos) << c.what << ": names the folder to fix: " << why;
    }
  }
}

// The folder made outside the home is found again through the home's note:
// by processes that ask for it at the same moment, and after the machine's
// start emptied the tmp folder, under the very same name.
TEST(PrivateRuntimeFolder, OutsideTheHomeEveryProcessFindsTheSameFolder) {
  Scratch s;
  fs::create_directories(s.path + "/root/tmp");
  fs::permissions(s.path + "/root/tmp", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  fs::create_directory(s.path + "/home");
  // A group-writable home (0775) cannot hold .kelto-run, so the folder goes to tmp and the note in
  // the home records which one.
  fs::permissions(s.path + "/home", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                        fs::perms::others_exec, fs::perm_options::replace);  // 0775
  EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
  EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  EnvScope root("KELTO_ROOT", (s.path + "/root").c_str());
  EnvScope home("HOME", (s.path + "/home").c_str());
  // Eight processes ask at once while no folder and no note exist yet. All must return the folder
  // the parent finds afterwards, and only one entry may appear in tmp.
  const std::vector<std::string> answers =
      answersOfProcessesAtOnce(8, [] { return kelto::host::privateRuntimeFolder(); });
  const std::string folder = kelto::host::privateRuntimeFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(answers, std::vector<std::string>(8, folder));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.path + "/root/tmp"), fs::directory_iterator()), 1)
      << "one folder made";

  // Removing the folder stands for tmp being emptied when the machine starts. The note still names
  // it, so it must be made again under the same name with mode 0700.
  fs::remove_all(folder);
  EXPECT_EQ(kelto::host::privateRuntimeFolder(), folder);
  EXPECT_EQ(modeOf(folder), 0700u);
}

// With a namespace, the folder is "<home>/.kelto-run/<ns>". The Scratch folder is 0700 and the
// user's own, so it is accepted as the home, whatever XDG_RUNTIME_DIR holds.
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
    // The last 16 characters are the tag. Two names under one secret must get different tags.
    EXPECT_NE(meter.substr(meter.size() - 16), first.substr(first.size() - 16)) << "each name its own tag";
    // The secret is kept in the private folder with mode 0600.
    EXPECT_EQ(modeOf(a.path + "/.kelto-run/t42/kelto-ipc-secret"), 0600u);
  }
  {
    EnvScope home("HOME", b.path.c_str());
    other = ipcName("JkAPOSharedMemoryName");
  }
  // A second home means a second secret, so the same name gets another tag.
  EXPECT_NE(other, first) << "another secret, another name";
}

// Processes that start together on a fresh folder make the secret at the same
// moment; they must all end up with the one that got there first.
TEST(IpcName, ProcessesMakingTheSecretAtOnceAgreeOnIt) {
  Scratch s;
  EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
  EnvScope home("HOME", s.path.c_str());
  // Eight processes that find no secret yet create it at the same time. Each must end up with the
  // same tagged name that the parent computes afterwards.
  const std::vector<std::string> answers = answersOfProcessesAtOnce(8, [] { return ipcName("X"); });
  EXPECT_EQ(answers, std::vector<std::string>(8, ipcName("X")));
}

// Without a private folder no name is one another user could work out (the
// tag then comes from a key of the process's own).
TEST(IpcName, NeverThePlainNameWithoutAPrivateFolder) {
  Scratch s;
  std::ofstream(s.path + "/file") << "x";
  // A HOME that is a regular file leaves no private folder by any route, and XDG_RUNTIME_DIR is
  // unset.
  EnvScope home("HOME", (s.path + "/file").c_str());  // no folder can be had through a file
  EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
  // The cast gives the initializer list a single element type. The nullptr row checks the
  // "u<euid>" prefix used when no namespace is set.
  for (const char* ns : {"t42", static_cast<const char*>(nullptr)}) {
    EnvScope space("KELTO_IPC_NAMESPACE", ns);
    const std::string prefix = ns ? std::string(ns) : "u" + std::to_string(::geteuid());
    const std::string plain = prefix + ".Global\\Meter_QuorAudioTypeC";
    const std::string name = ipcName("Global\\Meter_QuorAudioTypeC");
    EXPECT_EQ(name.rfind(plain + ".", 0), 0u) << name;
    // 17 is the dot plus 16 hex digits, so the plain name never comes back bare.
    EXPECT_EQ(name.size(), plain.size() + 17) << name;
    // The per-process key is kept for the life of the process, so repeated calls agree.
    EXPECT_EQ(ipcName("Global\\Meter_QuorAudioTypeC"), name) << "one process keeps its names";
    EXPECT_EQ(kelto::host::ipcPath("/tmp/sock"), "") << "no place for a socket";
  }
}

TEST(IpcName, ASecretThatIsNoneIsReplaced) {
  Scratch s;
  EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
  EnvScope home("HOME", s.path.c_str());
  const std::string folder = kelto::host::privateRuntimeFolder();
  // The secret is overwritten with 7 bytes, fewer than a 16-byte key, and given mode 0600. ipcName
  // must still produce a well-formed tag and the same one on each call.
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
  // "shared" gets others_write, so a home there is refused and the socket must go in the folder
  // made in tmp.
  fs::permissions(shared, fs::perms::others_write, fs::perm_options::add);
  fs::create_directories(s.path + "/root/tmp");
  fs::permissions(s.path + "/root/tmp", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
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
      // A home others may write in: the folder made for the user in tmp,
      // never a name there that another user could make first.
      {nullptr, nullptr, shared.c_str(), "<tmp>"},
  };
  // The root is set once for all rows, so the tmp fallback lands in "<scratch>/root/tmp".
  EnvScope root("KELTO_ROOT", (s.path + "/root").c_str());
  // Rows: a namespace uses the home folder even when a runtime folder is set; a runtime folder
  // open to others, or one given as a relative path, falls back to the home.
  for (const auto& c : cases) {
    EnvScope ns("KELTO_IPC_NAMESPACE", c.ns);
    EnvScope runtime("XDG_RUNTIME_DIR", c.runtime);
    EnvScope h("HOME", c.home);
    const std::string path = kelto::host::ipcPath("/tmp/sock");
    if (c.out == "<tmp>") {
      EXPECT_TRUE(std::regex_match(path, std::regex(s.path + "/root/tmp/kelto-run\\.[A-Za-z0-9]{6}/sock"))) << path;
    } else {
      EXPECT_EQ(path, c.out) << (c.ns ? c.ns : "-") << " " << (c.runtime ? c.runtime : "-");
    }
  }
}

// The user's id, or the namespace when one is set, goes into the file name and not into a
// subfolder, and the result is mapped under the root.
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
  // The key is bytes 0 to 15 and the message bytes 0 to 14. Lengths 0, 8 and 15 cover an empty
  // input, exactly one 8-byte block, and a block followed by a 7-byte tail.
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
  // The message shows the mode in octal with a leading zero.
  EXPECT_NE(kelto::host::notOwnPrivateMessage("the ring", me + 1, 0644).find("0644"), std::string::npos);
}
