// Change notifications between real processes. Run under dbus-run-session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "InterProcessComm.h"
#include "KeltoIPC.h"
#include "dispatch.h"
#include "notify.h"
#include "shell_test_support.h"
#include "testsupport.h"

using namespace std::chrono_literals;
namespace n = kelto::host::notify;
namespace d = kelto::host::dispatch;

namespace {

// Connection name shared by every process in these tests. Each notification name is this plus a
// suffix such as ".SetParameter", and TearDown removes the named objects made under it.
constexpr const char* kName = "KAQACAPO";
// Entry count of the array the parent sends. The child's onArray reports "damaged" unless the
// received count equals this.
constexpr unsigned kArrayCount = 773;
// The parent sends this id last. The child stops waiting once it arrives, so its log is complete
// by then.
constexpr unsigned kLastParameter = 9999;
// The child sends this id back once it has seen kLastParameter. The parent waits on sawReply
// before reading the child's log.
constexpr unsigned kReplyParameter = 4242;
// Time limit for every runMainUntil wait in this file.
constexpr auto kPatience = 30s;

// Gives each array index a predictable id so the receiver can check every entry, e.g. i=0 gives 1
// and i=2 gives 7.
unsigned arrayId(unsigned i) { return i * 3 + 1; }
// Values are multiples of 0.5, e.g. i=0 gives -100.0 and i=3 gives -98.5. They are exact in a
// double, so onArray can compare them with ==.
double arrayValue(unsigned i) { return i * 0.5 - 100.0; }

// What one process's owner callbacks saw, one line per call.
struct Log {
  // Formatted callback lines in arrival order; the tests compare them as a whole.
  std::vector<std::string> lines;
  // Set by onParameter when kLastParameter arrives; the child's wait polls it.
  bool sawLast = false;
  // Set by onParameter when kReplyParameter arrives; the parent's wait polls it.
  bool sawReply = false;
};

// %g drops trailing zeros: 0.25 stays "0.25", 0.0 becomes "0" and 2.0 becomes "2". A " off-main"
// suffix marks calls made off the main thread, so an expected line without it also proves
// main-thread delivery.
std::string formatParameter(unsigned id, double value) {
  char line[96];
  std::snprintf(line, sizeof line, "parameter %u %g%s", id, value, d::isMainThread() ? "" : " off-main");
  return line;
}

// Owner parameter callback. The user pointer must be the Log given in listen.
void* onParameter(unsigned id, double value, void* user) {
  auto* log = static_cast<Log*>(user);
  log->lines.push_back(formatParameter(id, value));
  if (id == kLastParameter) log->sawLast = true;
  if (id == kReplyParameter) log->sawReply = true;
  return nullptr;
}

void* onPreset(void* user) {
  static_cast<Log*>(user)->lines.push_back(d::isMainThread() ? "preset" : "preset off-main");
  return nullptr;
}

// The loop condition stops at the first mismatch. A wrong count marks the array damaged before any
// entry is read, so a short array is never indexed past its end.
void* onArray(unsigned* ids, double* values, unsigned count, void* user) {
  bool intact = count == kArrayCount;
  for (unsigned i = 0; intact && i < count; ++i) intact = ids[i] == arrayId(i) && values[i] == arrayValue(i);
  static_cast<Log*>(user)->lines.push_back("array " + std::to_string(count) + (intact ? " intact" : " damaged"));
  return nullptr;
}

// Connects like a shell object (client, no exclusivity), fills the owner
// callbacks and listens; returns once the observers are in place.
void listen(CInterProcessComm& ipc, Log& log) {
  // ASSERT_* in a void function only returns from it, so callers must check HasFatalFailure
  // themselves, as the child does.
  ASSERT_TRUE(ipc.Connect(kName, false, false));
  ipc.m_pParameterCallback = onParameter;
  ipc.m_pParameterUserData = &log;
  ipc.m_pPresetCallback = onPreset;
  ipc.m_pPresetUserData = &log;
  ipc.m_pArrayCallback = onArray;
  ipc.m_pArrayUserData = &log;
  // The callbacks are filled in before listening starts. The forwarders drop anything that arrives
  // while they are unset.
  ASSERT_TRUE(ipc.StartAutoRead());
  // The listener registers on the main queue; a block queued after it runs
  // once the observers are active.
  bool registered = false;
  d::mainQueue().async([&] { registered = true; });
  ASSERT_EQ(d::runMainUntil([&] { return registered; }, kPatience), d::RunResult::done);
}

// Builds entries with the same ids and values as arrayId/arrayValue, for notifications posted by
// hand rather than through SendParametersArray.
n::UserInfoArray arrayEntries(unsigned count) {
  n::UserInfoArray entries;
  for (unsigned i = 0; i < count; ++i)
    entries.push_back(n::UserInfo{{"parameter", n::Value(arrayId(i))}, {"value", n::Value(arrayValue(i))}});
  return entries;
}

class ChangeNotifications : public ::testing::Test {
 protected:
  // Releases the process-wide module and removes the named objects, so the next test starts
  // without a connection.
  void TearDown() override {
    ::Uninitialize();
    shelltest::removeConnectionObjects(kName);
  }
};

TEST_F(ChangeNotifications, ReachTheOtherProcessOnlyAndWhole) {
  shelltest::Pipe ready;
  shelltest::Pipe result;
  // Forked before either side connects, so each process makes its own connection and observers.
  const pid_t child = ::fork();
  if (child == 0) {
    // Each side closes the pipe ends it does not use. The parent's readAll then sees end of file
    // once the child exits.
    ready.closeRead();
    result.closeRead();
    Log log;
    {
      CInterProcessComm ipc;
      listen(ipc, log);
      // _exit skips gtest and atexit handlers in the forked copy. Distinct codes tell which step
      // failed; the parent expects 0 from waitChild.
      if (::testing::Test::HasFatalFailure()) ::_exit(2);
      // listen has returned, so the child's observers are active before the parent posts anything.
      ready.write("r");
      if (d::runMainUntil([&] { return log.sawLast; }, kPatience) != d::RunResult::done) ::_exit(3);
      // The child replies with kReplyParameter, which ends the parent's wait.
      if (!ipc.Send(static_cast<int>(kReplyParameter), 1.5)) ::_exit(4);
      ipc.Clean();
    }
    // One line per callback joined with newlines; the parent splits them back with
    // shelltest::lines.
    std::string all;
    for (const std::string& line : log.lines) all += line + "\n";
    result.write(all);
    ::_exit(0);
  }
  ready.closeWrite();
  result.closeWrite();

  Log log;
  CInterProcessComm ipc;
  listen(ipc, log);
  // Waiting here keeps the parent's posts from arriving before the child observes them.
  ASSERT_EQ(ready.readByte(), 'r') << "the listening process did not start";

  // Own pid sent as the "PID" field of hand-made posts. The posts below without it add no line to
  // the child's log.
  const n::Value pid(static_cast<std::int32_t>(::getpid()));
  auto& center = n::DistributedCenter::defaultCenter();
  const std::string setParameter = std::string(kName) + ".SetParameter";
  const std::string setArray = std::string(kName) + ".SetParametersArray";
  const std::string presetChanged = std::string(kName) + ".PresetChanged";

  // Expected in the child as "parameter 7 0.25".
  ASSERT_TRUE(ipc.Send(7, 0.25));
  std::vector<unsigned> ids(kArrayCount);
  std::vector<double> values(kArrayCount);
  for (unsigned i = 0; i < kArrayCount; ++i) {
    ids[i] = arrayId(i);
    values[i] = arrayValue(i);
  }
  // 773 entries matching arrayId/arrayValue: expected as "array 773 intact" followed by one
  // "preset".
  ASSERT_TRUE(ipc.SendParametersArray(ids.data(), values.data(), kArrayCount));
  // A count that does not match its entries: the preset callback alone.
  ASSERT_TRUE(center.post(setArray, "KeltoIpc",
                          {{"PID", pid}, {"parameters", n::Value(arrayEntries(3))}, {"count", n::Value(4u)}}));
  // Missing or wrongly typed fields: dropped whole.
  ASSERT_TRUE(center.post(setParameter, "KeltoIpc", {{"parameter", n::Value(5)}, {"value", n::Value(1.0)}}));
  // "parameter" is a string here, not a number.
  ASSERT_TRUE(center.post(setParameter, "KeltoIpc",
                          {{"PID", pid}, {"parameter", n::Value("five")}, {"value", n::Value(1.0)}}));
  // "value" is missing.
  ASSERT_TRUE(center.post(setParameter, "KeltoIpc", {{"PID", pid}, {"parameter", n::Value(5)}}));
  // Two good entries plus one without "value": the whole array is dropped.
  n::UserInfoArray broken = arrayEntries(2);
  broken.push_back(n::UserInfo{{"parameter", n::Value(77u)}});
  ASSERT_TRUE(center.post(setArray, "KeltoIpc",
                          {{"PID", pid}, {"parameters", n::Value(std::move(broken))}, {"count", n::Value(3u)}}));
  // "count" is a string, so this array is dropped too.
  ASSERT_TRUE(center.post(setArray, "KeltoIpc",
                          {{"PID", pid}, {"parameters", n::Value(arrayEntries(2))}, {"count", n::Value("2")}}));
  // No PID field: none of the expected "preset" lines comes from this post.
  ASSERT_TRUE(center.post(presetChanged, "KeltoIpc", n::UserInfo{}));
  // A parameter change under another object is not observed; a preset change is.
  ASSERT_TRUE(center.post(setParameter, "Other", {{"PID", pid}, {"parameter", n::Value(6)}, {"value", n::Value(2.0)}}));
  ASSERT_TRUE(center.post(presetChanged, "Other", {{"PID", pid}}));
  // Posted through the connection, giving the fourth expected "preset".
  ASSERT_TRUE(ipc.SendPresetChanged());
  // Sent last so the child's wait on sawLast ends after everything above.
  ASSERT_TRUE(ipc.Send(static_cast<int>(kLastParameter), 0.0));

  // The parent only hears the child's reply, which is checked at the end.
  EXPECT_EQ(d::runMainUntil([&] { return log.sawReply; }, kPatience), d::RunResult::done);
  // Blocks until the child writes its log and closes its end by exiting.
  const std::string childLog = result.readAll();
  EXPECT_EQ(shelltest::waitChild(child), 0);

  EXPECT_EQ(shelltest::lines(childLog), (std::vector<std::string>{
                                            "parameter 7 0.25",
                                            "array 773 intact",
                                            "preset",  // once after the matching array
                                            "preset",  // the mismatched count
                                            "preset",  // PresetChanged under another object
                                            "preset",  // SendPresetChanged
                                            "parameter 9999 0",
                                        }));
  // The posting process never hears its own changes.
  EXPECT_EQ(log.lines, std::vector<std::string>{"parameter 4242 1.5"});
}

// The child is forked after the parent is already listening, and it sends through its own
// connection. The parent still receives the change, so the post is not filtered as the parent's
// own.
TEST_F(ChangeNotifications, ForkedChildPostsAsItself) {
  Log log;
  CInterProcessComm ipc;
  listen(ipc, log);
  // The child inherits the parent's module; its change must still count as
  // another process's.
  const int child = kelto::test::runInChild([] {
    CInterProcessComm mine;
    if (!mine.Connect(kName, false, false)) return 1;
    return mine.Send(11, 2.0) ? 0 : 2;
  });
  ASSERT_EQ(child, 0);
  // Waits for the first line; exactly one is expected.
  EXPECT_EQ(d::runMainUntil([&] { return !log.lines.empty(); }, kPatience), d::RunResult::done);
  EXPECT_EQ(log.lines, std::vector<std::string>{"parameter 11 2"});
}

// No Initialize has run, so g_CIPCModule is null and every send reports failure.
TEST_F(ChangeNotifications, NothingIsSentWithoutAModule) {
  const unsigned ids[1] = {1};
  const double values[1] = {1.0};
  EXPECT_FALSE(IPCSendParameter(1, 1.0));
  EXPECT_FALSE(IPCSendParametersArray(ids, values, 1));
  EXPECT_FALSE(IPCSendPresetChanged());
  // Initialize without a name fails and leaves no module behind.
  EXPECT_FALSE(Initialize(nullptr, true)) << "a module that cannot be created is a failure";
  EXPECT_EQ(g_CIPCModule, nullptr);
  EXPECT_FALSE(StartAutoReadForName(nullptr));
  setIPCParamaterChangedCAllBack(onParameter, nullptr);  // no module: nothing happens
  // Uninitialize succeeds even when there is nothing to release.
  EXPECT_TRUE(Uninitialize());
}

// The second Initialize returns true but keeps the first name. Listening starts only with
// StartAutoReadForName, whose argument is ignored once a module exists.
TEST_F(ChangeNotifications, FirstInitializeFixesTheName) {
  ASSERT_TRUE(Initialize(kName, false));
  ASSERT_TRUE(Initialize("Other", true));
  ASSERT_NE(g_CIPCModule, nullptr);
  EXPECT_EQ(g_CIPCModule->prefix(), kName);
  EXPECT_FALSE(g_CIPCModule->isListening());
  EXPECT_TRUE(IPCSendParameter(1, 1.0));
  // Null arrays with count 0 are accepted and still posted.
  EXPECT_TRUE(IPCSendParametersArray(nullptr, nullptr, 0)) << "an empty array is still posted";

  ASSERT_TRUE(StartAutoReadForName("Ignored"));
  EXPECT_TRUE(g_CIPCModule->isListening());
  EXPECT_EQ(g_CIPCModule->prefix(), kName);
  ASSERT_TRUE(Uninitialize());
  EXPECT_EQ(g_CIPCModule, nullptr);
  // With the module gone, sends fail again.
  EXPECT_FALSE(IPCSendPresetChanged());
}

}  // namespace
