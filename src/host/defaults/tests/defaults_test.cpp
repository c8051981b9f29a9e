/*
 * Tests the user-defaults store and its command-line tool. Values of every kind should read back
 * as written, store files should be private to the user, and keys should appear and vanish in a
 * fixed order. Writes from concurrent processes should all survive, and the tool should report
 * output and exit statuses as documented. Corrupt, unopenable, unwritable and damaged files are
 * covered, along with the growth of SQLite's write-ahead log. The fixture removes the suite's file
 * and its -wal and -shm side files after each test. Tests that fork close their own Suite before
 * forking. tool() runs the built tool through a shell, and failedWriteMessage() pipes a child's
 * error text back to the parent.
 */
#include "defaults.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testsupport.h"

namespace df = kelto::host::defaults;
using df::Error;

namespace {

// A single suite name serves every test. The key contains backslashes, which exercises the tool's
// escaping.
constexpr const char* kSuite = "group.Kelto.Quor.Defaults";
constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";

// Each test starts from a suite no earlier test has touched.
class DefaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Removes the main file together with SQLite's log and shared-memory side files; a file that
    // does not exist is simply not removed.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((df::Suite::pathFor(kSuite) + suffix).c_str());
  }
};

// status is the tool's exit code, or -1 when popen failed or the process did not exit normally.
// out holds stdout only.
struct ToolResult {
  int status;
  std::string out;
};

// Runs the command-line tool as its own process.
ToolResult tool(const std::string& args) {
  // stderr is discarded, so tests compare stdout alone. Arguments pass through the shell, which is
  // why callers single-quote keys holding backslashes or tabs.
  const std::string cmd = std::string(KELTO_DEFAULTS_TOOL) + " " + args + " 2>/dev/null";
  ToolResult r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Returns the file's bytes, or an empty string when it cannot be opened.
std::string fileBytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// ---- values -----------------------------------------------------------------

TEST_F(DefaultsTest, EveryKindReadsBackAsWritten) {
  // Covers each kind, including empty data, an empty string and a string with non-ASCII UTF-8
  // bytes.
  df::Suite suite(kSuite);
  ASSERT_TRUE(suite.createKey(kActiveKey));
  const std::vector<std::pair<std::string, df::Value>> cases = {
      {"Param2408", df::Value(57.25)},
      {"Count", df::Value(std::uint32_t{4000000000u})},
      {"Signed", df::Value(std::int32_t{-7})},
      {"Chunk", df::Value(df::Data{0, 1, 2, 255})},
      {"Empty", df::Value(df::Data{})},
      {"Name", df::Value(std::string("Jk \xC3\xA9 preset"))},
      {"EmptyText", df::Value(std::string())},
  };
  // Every value is written before any is read, so the reads also show that the values coexist in
  // one key.
  for (const auto& [name, value] : cases) ASSERT_TRUE(suite.setValue(kActiveKey, name, value)) << name;
  for (const auto& [name, value] : cases) {
    auto back = suite.value(kActiveKey, name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, value) << name;
  }
}

TEST_F(DefaultsTest, TheStoreAndItsSideFilesAreTheUsersAlone) {
  // Runs twice: once with a fresh store and once with a store an earlier run left at 0644. Both
  // cases must end with mode 0600.
  for (const bool leftOpenBefore : {false, true}) {
    SCOPED_TRACE(leftOpenBefore ? "a store an earlier run left open to others" : "a new store");
    const std::string path = df::Suite::pathFor(kSuite);
    if (leftOpenBefore) {
      { df::Suite earlier(kSuite); ASSERT_TRUE(earlier.createKey(kActiveKey)); }
      ::chmod(path.c_str(), 0644);
    }
    // umask 022 would leave a new file at 0644, so reaching 0600 proves the store sets the mode
    // itself.
    const mode_t oldMask = ::umask(022);
    {
      df::Suite suite(kSuite);
      ASSERT_TRUE(suite.createKey(kActiveKey));
      ASSERT_TRUE(suite.setValue(kActiveKey, "Count", df::Value(std::int32_t{3})));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
      }
      struct stat folder {};
      ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
      EXPECT_EQ(folder.st_mode & 077, 0u);
    }
    ::umask(oldMask);
    // Cleaned up inside the loop because both passes share one test, and TearDown runs only once,
    // at the end.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
}

// Each row gives a stored value and what asDouble and asUInt32 must return. uint32 converts to
// double exactly, 3.9 truncates to 3 and -1.0 gives 0xFFFFFFFF. 4294967296.5, NaN and 1e300 give
// 0. A string or data value yields no number at all.
TEST(DefaultsValue, NumbersReadAsEitherNumberKind) {
  struct Case {
    df::Value stored;
    double asDouble;
    std::uint32_t asUInt32;
  };
  const Case cases[] = {
      {df::Value(std::uint32_t{7}), 7.0, 7u},
      {df::Value(std::uint32_t{0xFFFFFFFFu}), 4294967295.0, 0xFFFFFFFFu},
      {df::Value(3.9), 3.9, 3u},
      {df::Value(-1.0), -1.0, 0xFFFFFFFFu},
      {df::Value(4294967296.5), 4294967296.5, 0u},
      {df::Value(std::nan("")), std::nan(""), 0u},
      {df::Value(1e300), 1e300, 0u},
  };
  for (const Case& c : cases) {
    // NaN never equals itself, so it is checked with isnan.
    if (std::isnan(c.asDouble))
      EXPECT_TRUE(std::isnan(*c.stored.asDouble()));
    else
      EXPECT_EQ(*c.stored.asDouble(), c.asDouble);
    EXPECT_EQ(*c.stored.asUInt32(), c.asUInt32) << *c.stored.asDouble();
  }
  EXPECT_FALSE(df::Value("12").asDouble().has_value());
  EXPECT_FALSE(df::Value(df::Data{1}).asUInt32().has_value());
}

// ---- keys -----------------------------------------------------------------

TEST_F(DefaultsTest, KeyExistsOnceItsDictionaryExists) {
  // Neither a read nor a refused write creates the file. createKey on an existing key keeps its
  // values, and clearKey empties a key without removing it. A second removeKey reports keyMissing.
  df::Suite suite(kSuite);
  EXPECT_EQ(suite.valueNames(kActiveKey).error(), Error::keyMissing);
  EXPECT_EQ(suite.setValue(kActiveKey, "Param1", df::Value(1.0)).error, Error::keyMissing);
  EXPECT_FALSE(suite.existsOnDisk()) << "a read or a refused write must not create the suite";

  ASSERT_TRUE(suite.createKey(kActiveKey));
  ASSERT_TRUE(suite.valueNames(kActiveKey));
  EXPECT_TRUE(suite.valueNames(kActiveKey)->empty());
  EXPECT_EQ(suite.value(kActiveKey, "Param1").error(), Error::valueMissing);

  ASSERT_TRUE(suite.setValue(kActiveKey, "Param1", df::Value(1.0)));
  ASSERT_TRUE(suite.createKey(kActiveKey));  // opening an existing key keeps its values
  EXPECT_EQ(*suite.value(kActiveKey, "Param1"), df::Value(1.0));

  ASSERT_TRUE(suite.clearKey(kActiveKey));
  EXPECT_TRUE(*suite.keyExists(kActiveKey));
  EXPECT_TRUE(suite.valueNames(kActiveKey)->empty());

  ASSERT_TRUE(suite.removeKey(kActiveKey));
  EXPECT_FALSE(*suite.keyExists(kActiveKey));
  EXPECT_EQ(suite.removeKey(kActiveKey).error, Error::keyMissing);
}

TEST_F(DefaultsTest, KeysDoNotNest) {
  // Removing the key named by the shorter path leaves the key whose name extends it, so
  // backslash-separated names form a flat list.
  df::Suite suite(kSuite);
  const std::string parent = "HKLM\\SOFTWARE\\Kelto Audio";
  const std::string child = parent + "\\QuorAudio_C";
  ASSERT_TRUE(suite.setValueCreatingKey(parent, "A", df::Value(1.0)));
  ASSERT_TRUE(suite.setValueCreatingKey(child, "B", df::Value(2.0)));
  ASSERT_TRUE(suite.removeKey(parent));
  EXPECT_EQ(*suite.value(child, "B"), df::Value(2.0));
  EXPECT_EQ(*suite.keys(), std::vector<std::string>{child});
}

TEST_F(DefaultsTest, RemovingAValueSaysWhetherThereWasOne) {
  // removeValue answers true for the first removal and false for the second, and the key outlives
  // its last value.
  df::Suite suite(kSuite);
  ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param5", df::Value(5.0)));
  EXPECT_TRUE(*suite.removeValue(kActiveKey, "Param5"));
  EXPECT_FALSE(*suite.removeValue(kActiveKey, "Param5"));
  EXPECT_TRUE(*suite.keyExists(kActiveKey));
}

TEST(DefaultsSuite, NamesThatWouldLeaveThePreferencesFolderAreRefused) {
  // The empty name, names containing a slash and names starting with a dot are refused by both
  // createKey and deleteSuite.
  for (const char* name : {"", "../evil", "a/b", ".hidden", ".."}) {
    df::Suite suite(name);
    EXPECT_EQ(suite.createKey("k").error, Error::invalidName) << name;
    EXPECT_EQ(df::Suite::deleteSuite(name).error, Error::invalidName) << name;
  }
  EXPECT_TRUE(df::Suite::isValidName(kSuite));
}

// ---- processes --------------------------------------------------------------

// Forks a child that waits until the parent closes the gate pipe, then runs fn.
pid_t forkGated(const int (&gate)[2], const std::function<int()>& fn) {
  // The child closes its own write end, so its read returns only when the parent closes its end;
  // children gated on one pipe then start together. An exception becomes exit 99, and _exit skips
  // the atexit handlers and stdio flushing the child shares with the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 99;
    }
    ::_exit(rc);
  }
  return pid;
}

// A child that hangs is killed after a minute rather than hanging the suite.
int waitExit(pid_t pid) {
  // Polls every 5 ms. After 60000 ms it kills the child and returns -1; otherwise it returns the
  // exit code, or the negated signal number when a signal ended the child.
  int st = 0;
  for (int waitedMs = 0; ::waitpid(pid, &st, WNOHANG) == 0; waitedMs += 5) {
    if (waitedMs > 60'000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    ::usleep(5000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

TEST_F(DefaultsTest, TwoProcessesWritingOneKeyAtOnceLoseNothing) {
  // Two processes each write 1000 distinct names at once. Afterwards there must be exactly 2000
  // entries, each holding p*1000+i: P1_5 must hold 1005.
  constexpr int kPerProcess = 1000;
  {
    df::Suite setup(kSuite);
    ASSERT_TRUE(setup.createKey(kActiveKey));
  }  // closed before forking: a connection must not cross fork()
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2];
  for (int p = 0; p < 2; ++p)
    children[p] = forkGated(gate, [p] {
      df::Suite suite(kSuite);
      for (int i = 0; i < kPerProcess; ++i) {
        const std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        // A failed write ends the child with exit 2, which the parent's check on exit status
        // catches.
        if (!suite.setValue(kActiveKey, name, df::Value(static_cast<double>(p * kPerProcess + i)))) return 2;
      }
      return 0;
    });
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  EXPECT_EQ(waitExit(children[0]), 0);
  EXPECT_EQ(waitExit(children[1]), 0);

  df::Suite suite(kSuite);
  auto dict = suite.dictionary(kActiveKey);
  ASSERT_TRUE(dict) << dict.status().message;
  ASSERT_EQ(dict->size(), 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i) {
      const auto it = dict->find("P" + std::to_string(p) + "_" + std::to_string(i));
      ASSERT_NE(it, dict->end());
      EXPECT_EQ(it->second, df::Value(static_cast<double>(p * kPerProcess + i)));
    }
}

TEST_F(DefaultsTest, SuiteDeletedByTheToolIsEmptyForAProcessThatHadItOpen) {
  // The child opens the suite, writes, signals the parent with a byte, then waits while the parent
  // deletes the suite with the tool. It then checks what its still-open Suite sees; each rc value
  // names the check that failed.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    int rc = 0;
    {
      df::Suite suite(kSuite);
      if (!suite.setValueCreatingKey(kActiveKey, "Param2408", df::Value(57.0))) rc = 2;
      if (!suite.value(kActiveKey, "Param2408")) rc = 3;
      (void)!::write(toParent[1], "o", 1);
      char c;
      (void)!::read(toChild[0], &c, 1);  // the tool has run
      if (suite.keyExists(kActiveKey).value()) rc = 4;
      if (!suite.keys() || !suite.keys()->empty()) rc = 5;
      if (suite.value(kActiveKey, "Param2408").error() != Error::keyMissing) rc = 6;
      // A write into the vanished key is refused until the key is made anew.
      if (suite.setValue(kActiveKey, "Param2408", df::Value(1.0)).error != Error::keyMissing) rc = 7;
      if (!suite.setValueCreatingKey(kActiveKey, "Param2409", df::Value(2.0))) rc = 8;
    }
    ::_exit(rc);
  }
  char c;
  // Waits until the child's write has landed before deleting.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(tool(std::string("delete ") + kSuite).status, 0);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  EXPECT_EQ(waitExit(child), 0);
  // The tool shows a backslash doubled, so every line stays unambiguous.
  EXPECT_EQ(tool(std::string("read ") + kSuite).out,
            "HKLM\\\\SOFTWARE\\\\Kelto Audio\\\\QuorAudio_C\\\\General\tParam2409\tdouble\t2\n");
  // All four pipe ends are closed here; the child's copies went away when it exited.
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

// ---- the tool -----------------------------------------------------------------

TEST_F(DefaultsTest, ToolWritesEachKindAndReadsItBack) {
  // type and input are passed to the tool, kind and shown are what read must print, and stored is
  // what the library must then return.
  struct Case {
    const char* type;
    const char* input;
    const char* kind;
    const char* shown;
    df::Value stored;
  };
  const Case cases[] = {
      {"-double", "0.1", "double", "0.10000000000000001", df::Value(0.1)},
      {"-int", "4294967295", "int", "4294967295", df::Value(std::uint32_t{0xFFFFFFFFu})},
      {"-int", "-5", "int", "-5", df::Value(std::int32_t{-5})},
      {"-string", "'a\tb'", "string", "a\\tb", df::Value("a\tb")},
      {"-data", "00ff10", "data", "00ff10", df::Value(df::Data{0x00, 0xFF, 0x10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // 'K\ey' is single-quoted so the shell passes the backslash through literally.
    const std::string target = std::string(kSuite) + " 'K\\ey' N ";
    ASSERT_EQ(tool("write " + target + c.type + " " + c.input).status, 0);
    EXPECT_EQ(tool("read " + std::string(kSuite) + " 'K\\ey' N").out, std::string(c.shown) + "\n");
    // In the key listing the value appears as name, kind and value separated by tabs.
    EXPECT_EQ(tool("read " + std::string(kSuite) + " 'K\\ey'").out, std::string("N\t") + c.kind + "\t" + c.shown + "\n");
    df::Suite suite(kSuite);
    EXPECT_EQ(*suite.value("K\\ey", "N"), c.stored);
  }
}

// Missing keys, values and suites give 1. Bad numbers, odd hex, an unknown type flag, an invalid
// suite name and an unknown command give 2.
TEST_F(DefaultsTest, ToolReportsMistakesWithItsExitStatus) {
  struct Case {
    std::string args;
    int status;
  };
  const std::string s = kSuite;
  ASSERT_EQ(tool("write " + s + " K A -double 1").status, 0);
  const Case cases[] = {
      {"read " + s + " K Missing", 1},
      {"read " + s + " NoKey", 1},
      {"read no.such.suite", 1},
      {"delete no.such.suite", 1},
      {"delete " + s + " K Missing", 1},
      {"write " + s + " K A -int 4294967296", 2},
      {"write " + s + " K A -double 1x", 2},
      {"write " + s + " K A -data abc", 2},
      {"write " + s + " K A -float 1", 2},
      {"read ../escape", 2},
      {"frobnicate " + s, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(tool(c.args).status, c.status) << c.args;
  // A refused write must leave the stored value unchanged.
  EXPECT_EQ(tool("read " + s + " K A").out, "1\n") << "a refused write changed the stored value";
  EXPECT_EQ(tool("delete " + s + " K A").status, 0);
  // Deleting the last value leaves the key, so the read lists nothing and prints nothing.
  EXPECT_EQ(tool("read " + s + " K").out, "");
}

// ---- bad files ----------------------------------------------------------------

TEST_F(DefaultsTest, CorruptFileIsReportedAndLeftAsItWasUntilDeleted) {
  // The side files are removed and the main file is overwritten with 8192 'x' bytes, which SQLite
  // cannot read as a database.
  const std::string path = df::Suite::pathFor(kSuite);
  {
    df::Suite suite(kSuite);
    ASSERT_TRUE(suite.createKey(kActiveKey));
  }
  for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
  const std::string garbage(8192, 'x');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << garbage;

  df::Suite suite(kSuite);
  // Reads and writes both report corrupt; the write's message names the file and leaves its bytes
  // unchanged. The tool maps this case to exit 3.
  EXPECT_EQ(suite.value(kActiveKey, "Param1").error(), Error::corrupt);
  const df::Status write = suite.setValueCreatingKey(kActiveKey, "Param1", df::Value(1.0));
  EXPECT_EQ(write.error, Error::corrupt);
  EXPECT_NE(write.message.find(path), std::string::npos) << write.message;
  EXPECT_EQ(fileBytes(path), garbage) << "the store wrote over a file it cannot read";
  EXPECT_EQ(tool(std::string("read ") + kSuite).status, 3);

  // The tool's delete removes even an unreadable store, after which the same Suite object can
  // write again.
  EXPECT_EQ(tool(std::string("delete ") + kSuite).status, 0);
  ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param1", df::Value(1.0)));  // the same object recovers
  EXPECT_EQ(*suite.value(kActiveKey, "Param1"), df::Value(1.0));
}

TEST_F(DefaultsTest, UnopenableFileGivesAClearError) {
  const std::string path = df::Suite::pathFor(kSuite);
  // TearDown removes the file just made, and a directory takes its place, so opening fails with
  // unavailable and the message names the path.
  ASSERT_TRUE(df::Suite(kSuite).createKey("k"));
  TearDown();
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  df::Suite suite(kSuite);
  const df::Status s = suite.createKey("k");
  EXPECT_EQ(s.error, Error::unavailable);
  EXPECT_NE(s.message.find(path), std::string::npos) << s.message;
  EXPECT_EQ(suite.keys().error(), Error::unavailable);
  ::rmdir(path.c_str());
}

// What a failed write says about itself, from a child process set up by
// `prepare` (which answers false when it cannot be set up).
std::string failedWriteMessage(const std::function<bool()>& prepare, const df::Value& value) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  const int status = kelto::test::runInChild([&] {
    ::close(pipeFds[0]);
    if (!prepare()) return 2;
    df::Suite suite(kSuite);
    const df::Status s = suite.setValueCreatingKey(kActiveKey, "Big", value);
    if (s.ok()) return 3;
    (void)!::write(pipeFds[1], s.message.data(), s.message.size());
    return 0;
  });
  ::close(pipeFds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  return status == 0 ? message : "child status " + std::to_string(status);
}

// A store that cannot be written names that cause, not whatever the clean-up
// after the failure left in SQLite's message.
TEST_F(DefaultsTest, AFailedWriteNamesItsRealCause) {
  const std::string path = df::Suite::pathFor(kSuite);
  ASSERT_TRUE(df::Suite(kSuite).setValueCreatingKey(kActiveKey, "Param1", df::Value(1.0)));

  // A store file this process may read but not write (root writes anything:
  // the child then acts as another user, for whom the folder stays open).
  const std::string readOnly = failedWriteMessage(
      [&] {
        // Without root, the file's mode alone makes it read-only.
        if (::geteuid() != 0) return ::chmod(path.c_str(), 0444) == 0;
        // As root, every folder from the store's up to HOME is opened to 0777 and HOME's parent to
        // 0755. The child then drops to uid and gid 65534, for whom the root-owned 0644 file is
        // readable but not writable. The gid is set first, since after dropping the uid it could
        // no longer be changed.
        for (std::string dir = path.substr(0, path.rfind('/')); dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
          if (::chmod(dir.c_str(), 0777) != 0) return false;
          if (dir == std::getenv("HOME")) break;
        }
        const std::string home = std::getenv("HOME");
        (void)::chmod(home.substr(0, home.rfind('/')).c_str(), 0755);
        return ::chmod(path.c_str(), 0644) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
      },
      df::Value(1.0));
  // The message must name the read-only cause and must not carry SQLite's "not an error" text.
  EXPECT_NE(readOnly.find("readonly"), std::string::npos) << readOnly;
  EXPECT_EQ(readOnly.find("not an error"), std::string::npos) << readOnly;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // A full disk: the log, where every write goes first, is the system's
  // always-full device (root may make one; anyone else gets a file size limit,
  // under which the write comes up short).
  const std::string full = failedWriteMessage(
      [&] {
        // A stale log is removed first so that the path is free for mknod or for a fresh log.
        std::remove((path + "-wal").c_str());
        if (::geteuid() == 0) return ::mknod((path + "-wal").c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0;
        // Ignoring SIGXFSZ turns a write past the 64 KiB size limit into a short write instead of
        // killing the child. The 256 KiB value cannot fit under that limit.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      df::Value(df::Data(256 * 1024, 0x5A)));
  std::remove((path + "-wal").c_str());
  // The message depends on which way the disk was filled: the device reports a full disk, the size
  // limit an I/O error.
  if (::geteuid() == 0)
    EXPECT_NE(full.find("disk is full"), std::string::npos) << full;
  else
    EXPECT_NE(full.find("I/O error"), std::string::npos) << full;
  EXPECT_EQ(full.find("no transaction is active"), std::string::npos) << full;

  // After both failures the earlier value is intact and the failed value was never stored.
  df::Suite suite(kSuite);
  EXPECT_EQ(*suite.value(kActiveKey, "Param1"), df::Value(1.0)) << "what was stored stays";
  EXPECT_EQ(suite.value(kActiveKey, "Big").error(), Error::valueMissing);
}

// Readers that never let the log start over (another process reading all
// the time) make it grow with every write; once they let go, the next write
// cuts it back.
TEST_F(DefaultsTest, TheLogStaysBoundedOnceReadersLetGo) {
  // A separate read-only connection keeps a statement stepped mid-rows on table vals. That holds
  // its snapshot, so the log cannot start over.
  const std::string path = df::Suite::pathFor(kSuite);
  df::Suite suite(kSuite);
  ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param0", df::Value(0.0)));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* reading = nullptr;  // a statement in the middle of its rows holds its snapshot
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT name FROM vals", -1, &reading, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
  // Each write changes its value: SQLite writes nothing for an unchanged one.
  const auto page = [](int i) { return df::Value(df::Data(4000, static_cast<std::uint8_t>(i))); };
  // 3000 writes of 4000 bytes cycle over Chunk0 to Chunk49. With the reader holding on, the log
  // must exceed 8 MiB (8 << 20 = 8388608 bytes).
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(suite.setValue(kActiveKey, "Chunk" + std::to_string(i % 50), page(i)));
  struct stat st {};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 8 << 20) << "the reader held the log";
  sqlite3_finalize(reading);
  sqlite3_close(reader);

  // After the reader lets go, 10 more writes must bring the log to at most 2 MiB (2097152 bytes).
  // Chunk7 then holds page(8) from this loop, whose bytes are all 8.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(suite.setValue(kActiveKey, "Chunk" + std::to_string(i), page(i + 1)));
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 2 << 20) << "the log was cut back";
  ASSERT_TRUE(suite.setValue(kActiveKey, "Param0", df::Value(2.0)));
  EXPECT_EQ(*suite.value(kActiveKey, "Chunk7"), page(8));
}

// A damaged file is moved out of the way and kept; the suite starts afresh.
TEST_F(DefaultsTest, ADamagedFileIsKeptAsideAndTheSuiteStartsAfresh) {
  // The side files are removed, the main file is replaced with garbage, and a .damaged file
  // already exists. setAside must move the file to .damaged-2, keep both copies' bytes, and let
  // the same Suite start afresh.
  const std::string path = df::Suite::pathFor(kSuite);
  ASSERT_TRUE(df::Suite(kSuite).createKey(kActiveKey));
  for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
  const std::string garbage(8192, 'x');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << garbage;
  std::ofstream(path + ".damaged") << "an earlier one";

  df::Suite suite(kSuite);
  ASSERT_EQ(suite.keys().error(), Error::corrupt);
  const auto kept = suite.setAside();
  ASSERT_TRUE(kept) << kept.status().message;
  EXPECT_EQ(*kept, path + ".damaged-2") << "an earlier copy is not overwritten";
  EXPECT_EQ(fileBytes(*kept), garbage);
  EXPECT_EQ(fileBytes(path + ".damaged"), "an earlier one");
  ASSERT_TRUE(suite.setValueCreatingKey(kActiveKey, "Param1", df::Value(1.0)));
  EXPECT_EQ(*df::Suite(kSuite).value(kActiveKey, "Param1"), df::Value(1.0));
  // Setting aside a suite that has no file reports keyMissing.
  EXPECT_EQ(df::Suite("no.such.suite").setAside().error(), Error::keyMissing);
  // Both set-aside files are removed here, since TearDown removes only the store and its side
  // files.
  std::remove((path + ".damaged").c_str());
  std::remove(kept->c_str());
}

}  // namespace
