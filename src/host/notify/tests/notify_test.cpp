/*
 * Tests the distributed notification layer end to end over the real session bus. They cover
 * delivery only on the main queue while the main loop runs, name and object filtering, observer
 * removal, a large array payload crossing into a forked process, and the refusal of malformed
 * incoming signals and of posts the bus cannot carry. Most tests post a final marker and run the
 * main loop until its handler fires, relying on one poster's notifications arriving in posting
 * order, so every earlier delivery has happened by then. Log output is captured so each failure
 * path can be counted by its lines.
 */
#include "notify.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "log_capture.h"
#include "testsupport.h"

using namespace std::chrono_literals;
namespace n = kelto::host::notify;
namespace d = kelto::host::dispatch;

namespace {

// Upper bound for each wait on the main loop; tests that ignore runMainUntil's result still fail
// on their later count checks if it runs out.
constexpr auto kPatience = 15s;

// Collects the layer's log lines; restores the default sink afterwards.
using LogCapture = kelto::test::LogCapture<&n::setLogHandler>;

// What the shell posts after a preset switch: 773 {parameter, value} entries.
n::Notification parameterArray(std::int32_t pid) {
  // Entry i is parameter 3i and value i/8 - 40, so the last one (i = 772) is {2316, 56.5}; the
  // child rebuilds the same notification from the parent's PID and compares it whole.
  n::UserInfoArray entries;
  for (std::uint32_t i = 0; i < 773; ++i)
    entries.push_back(n::UserInfo{{"parameter", n::Value(i * 3u)}, {"value", n::Value(i * 0.125 - 40.0)}});
  return n::Notification{"KAQACAPO.SetParametersArray", "KeltoIpc",
                         n::UserInfo{{"PID", n::Value(pid)},
                                     {"parameters", n::Value(std::move(entries))},
                                     {"count", n::Value(std::uint32_t{773})}}};
}

TEST(DistributedCenter, DeliversOnTheMainQueueOnlyWhileTheMainLoopRuns) {
  n::DistributedCenter center;
  std::vector<n::Notification> got;
  bool onMain = false;
  ASSERT_NE(center.addObserver(nullptr, "KAQACAPO.SetParameter", "KeltoIpc",
                               [&](const n::Notification& note) {
                                 onMain = d::isMainThread();
                                 got.push_back(note);
                               }),
            0u);
  const n::Notification sent{"KAQACAPO.SetParameter", "KeltoIpc",
                             {{"parameter", n::Value(std::int32_t{2408})},
                              {"value", n::Value(57.5)},
                              {"PID", n::Value(std::int32_t{::getpid()})}}};
  ASSERT_TRUE(center.post(sent));
  // No main loop runs during this pause, so a handler called straight from the bus thread would
  // show up here as a non-empty list.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(got.empty()) << "delivered without a running main loop";
  EXPECT_EQ(d::runMainUntil([&] { return !got.empty(); }, kPatience), d::RunResult::done);
  ASSERT_EQ(got.size(), 1u);
  // The comparison covers name, object and all three user-info entries with their kinds, so an
  // int32 arriving as another number kind fails it.
  EXPECT_EQ(got[0], sent);
  EXPECT_TRUE(onMain);
}

TEST(DistributedCenter, ObserversSeeOnlyTheirNameAndObject) {
  n::DistributedCenter center;
  struct Filter {
    std::optional<std::string> name, object;
    int expected;
  };
  // Against the five posts below, filter 0 matches only Jk.A with KeltoIpc, filter 1 the three
  // Jk.A posts (object Other and no object included), filter 2 only Jk.B, filter 3 all five.
  const Filter filters[] = {
      {"Jk.A", "KeltoIpc", 1},          // the object filter of a parameter observer
      {"Jk.A", std::nullopt, 3},        // any object, none included
      {"Jk.B", std::nullopt, 1},
      {std::nullopt, std::nullopt, 5},  // everything, the final marker included
  };
  std::vector<int> counts(std::size(filters), 0);
  for (std::size_t i = 0; i < std::size(filters); ++i)
    ASSERT_NE(center.addObserver(nullptr, filters[i].name, filters[i].object, [&, i](const n::Notification&) { ++counts[i]; }), 0u);
  ASSERT_TRUE(center.post("Jk.A", "KeltoIpc"));
  ASSERT_TRUE(center.post("Jk.A", "Other"));
  ASSERT_TRUE(center.post("Jk.A", std::nullopt));
  ASSERT_TRUE(center.post("Jk.B", std::nullopt));
  ASSERT_TRUE(center.post("Jk.Done", std::nullopt));
  // Jk.Done is posted last, so once the catch-all has counted five, every other observer's
  // deliveries have run.
  d::runMainUntil([&] { return counts[3] == 5; }, kPatience);
  for (std::size_t i = 0; i < std::size(filters); ++i) EXPECT_EQ(counts[i], filters[i].expected) << "filter " << i;
}

TEST(DistributedCenter, RemovedObserversAreNotCalled) {
  n::DistributedCenter center;
  int owner = 0, a = 0, b = 0, done = 0;
  center.addObserver(&owner, "Jk.A", std::nullopt, [&](const n::Notification&) { ++a; });
  center.addObserver(&owner, "Jk.B", std::nullopt, [&](const n::Notification&) { ++b; });
  center.addObserver(nullptr, "Jk.Done", std::nullopt, [&](const n::Notification&) { ++done; });
  // Removing by owner and name leaves the owner's Jk.B observer in place; the later owner-only
  // call removes what is left.
  center.removeObserver(&owner, "Jk.A");
  ASSERT_TRUE(center.post("Jk.A", std::nullopt));
  ASSERT_TRUE(center.post("Jk.B", std::nullopt));
  ASSERT_TRUE(center.post("Jk.Done", std::nullopt));
  // Jk.Done serves as the marker: posted last, it arrives after the Jk.A and Jk.B posts would
  // have.
  d::runMainUntil([&] { return done == 1; }, kPatience);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);

  center.removeObserver(&owner);
  ASSERT_TRUE(center.post("Jk.B", std::nullopt));
  ASSERT_TRUE(center.post("Jk.Done", std::nullopt));
  d::runMainUntil([&] { return done == 2; }, kPatience);
  EXPECT_EQ(b, 1);
}

TEST(DistributedCenter, ArrayOf773ParametersReachesAnotherProcessIntact) {
  // The pipe makes the parent post only after the child's addObserver calls have returned, from
  // which point the header promises delivery.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parentPid = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // After fork the child gets its own default center, so it registers on its own bus connection.
    auto& center = n::DistributedCenter::defaultCenter();
    std::vector<n::Notification> arrays;
    bool allOnMain = true;
    int others = 0;
    bool done = false;
    center.addObserver(nullptr, "KAQACAPO.SetParametersArray", "KeltoIpc", [&](const n::Notification& note) {
      allOnMain = allOnMain && d::isMainThread();
      arrays.push_back(note);
    });
    center.addObserver(nullptr, "KAQACAPO.SetParameter", std::nullopt, [&](const n::Notification&) { ++others; });
    center.addObserver(nullptr, "KAQACAPO.Done", std::nullopt, [&](const n::Notification&) { done = true; });
    (void)!::write(ready[1], "r", 1);
    ::close(ready[1]);
    // Each failed check has its own exit code, which the parent reports; _exit skips atexit
    // handlers, so the child never runs the test framework's teardown.
    if (d::runMainUntil([&] { return done; }, kPatience) != d::RunResult::done) ::_exit(2);
    if (arrays.size() != 1) ::_exit(3);
    if (!(arrays[0] == parameterArray(parentPid))) ::_exit(4);
    if (!allOnMain) ::_exit(5);
    ::_exit(others == 0 ? 0 : 6);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child observes
  ::close(ready[0]);

  n::DistributedCenter center;
  ASSERT_TRUE(center.post(parameterArray(parentPid)));
  ASSERT_TRUE(center.post("KAQACAPO.Done", std::nullopt));

  int status = 0;
  // Polls every 5 ms and kills the child after about 60 s, so a hung observer fails the test
  // instead of blocking the run.
  for (int waitedMs = 0; ::waitpid(child, &status, WNOHANG) == 0; waitedMs += 5) {
    if (waitedMs > 60'000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the observing process hung";
    }
    ::usleep(5000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: nothing arrived, 3: count, 4: contents, 5: thread, 6: wrong name";
}

TEST(DistributedCenter, MalformedSignalsAreDroppedWithALogLine) {
  LogCapture log;
  n::DistributedCenter center;
  std::vector<std::string> got;
  center.addObserver(nullptr, std::nullopt, std::nullopt, [&](const n::Notification& note) { got.push_back(note.name); });

  // A peer that speaks the signal name but not its shape.
  auto conn = sdbus::createSessionBusConnection();
  auto object = sdbus::createObject(*conn, n::DistributedCenter::busObjectPath());
  // Streams each argument in order into one signal carrying the layer's interface, object path and
  // member name, so the center receives it as it would a peer's.
  auto emit = [&](auto&&... args) {
    auto signal = object->createSignal(n::DistributedCenter::busInterface(), n::DistributedCenter::kSignalName);
    (signal << ... << args);
    object->emitSignal(signal);
  };
  std::map<std::string, sdbus::Variant> byteEntry{{"parameter", sdbus::Variant(std::uint8_t{7})}};
  std::map<std::string, sdbus::Variant> nestedDict{{"inner", sdbus::Variant(std::map<std::string, sdbus::Variant>{})}};
  std::map<std::string, sdbus::Variant> stringForNumber{{"parameter", sdbus::Variant(std::string("2408"))}};
  emit(std::int32_t{5});                                      // wrong types
  emit(std::string("Bad.Short"));                            // fields missing
  emit(std::string("Bad.Byte"), false, std::string(), byteEntry);   // unsupported value kind
  emit(std::string("Bad.Nested"), false, std::string(), nestedDict);
  // Each of the four bad signals must produce its own log line before the test goes on.
  d::runMainUntil([&] { return log.size() >= 4; }, kPatience);

  // A wrongly typed field is the reader's business: it arrives and reads as absent.
  emit(std::string("Odd.Typed"), true, std::string("KeltoIpc"), stringForNumber);
  ASSERT_TRUE(center.post("Good", std::nullopt));
  // Exactly Odd.Typed then Good: none of the four dropped signals reached the handler, and a
  // string where a number might be expected did not stop delivery.
  d::runMainUntil([&] { return got.size() >= 2; }, kPatience);
  EXPECT_EQ(got, (std::vector<std::string>{"Odd.Typed", "Good"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_NE(line.find("dropped"), std::string::npos) << line;
}

TEST(DistributedCenter, UnreachableBusGivesAClearErrorAndNoCrash) {
  LogCapture log;
  // The variable is set before the center is built, so every bus attempt fails; post and
  // addObserver each add at least one log line.
  kelto::test::EnvScope noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelto-test-bus");
  n::DistributedCenter center;
  EXPECT_FALSE(center.post("Jk.A", std::nullopt));
  EXPECT_EQ(center.addObserver(nullptr, "Jk.A", std::nullopt, [](const n::Notification&) {}), 0u);
  EXPECT_GE(log.size(), 2u);
}

TEST(DistributedCenter, NotificationsTheBusCannotCarryAreRefused) {
  LogCapture log;
  n::DistributedCenter center;
  n::UserInfo deep{{"leaf", n::Value(1.0)}};
  // The loop runs kMaxArrayDepth + 1 = 9 times, wrapping the leaf in nine nested arrays, one level
  // past the limit.
  for (int i = 0; i <= n::DistributedCenter::kMaxArrayDepth; ++i) deep = n::UserInfo{{"a", n::Value(n::UserInfoArray{deep})}};
  EXPECT_FALSE(center.post("", std::nullopt));
  // "\xff" is never valid in UTF-8, and "\xc3" is a lead byte whose continuation byte is missing.
  EXPECT_FALSE(center.post("Jk.\xff", std::nullopt));
  EXPECT_FALSE(center.post("Jk.A", std::nullopt, {{"text", n::Value("\xc3")}}));
  EXPECT_FALSE(center.post("Jk.A", std::nullopt, deep));
  EXPECT_TRUE(center.post("Jk.A", std::nullopt)) << "a refused post broke the next one";
  // One line for each refused post and none for the valid one.
  EXPECT_EQ(log.size(), 4u);
}

TEST(UserInfo, NumbersReadAsAnyNumberKind) {
  struct Case {
    n::Value value;
    std::optional<double> asDouble;
    std::optional<std::int32_t> asInt32;
    std::optional<std::uint32_t> asUInt32;
  };
  // Worked cases: -1 wraps to 0xFFFFFFFF; 2^31 as uint32 wraps to INT32_MIN; ±2.9 truncate toward
  // zero to ±2, and -2 wraps to 2^32 - 2; 2^40 has its low 32 bits at zero, so it reads as 0 in
  // both widths.
  const Case cases[] = {
      {n::Value(std::int32_t{-1}), -1.0, -1, 0xFFFFFFFFu},
      {n::Value(std::uint32_t{0x80000000u}), 2147483648.0, INT32_MIN, 0x80000000u},
      {n::Value(2.9), 2.9, 2, 2u},
      {n::Value(-2.9), -2.9, -2, 0xFFFFFFFEu},
      {n::Value(true), 1.0, 1, 1u},
      {n::Value(std::int64_t{1} << 40), 1099511627776.0, 0, 0u},
      {n::Value("7"), std::nullopt, std::nullopt, std::nullopt},
      {n::Value(n::Data{7}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.asDouble(), c.asDouble);
    EXPECT_EQ(c.value.asInt32(), c.asInt32);
    EXPECT_EQ(c.value.asUInt32(), c.asUInt32);
  }
  const n::UserInfo info{{"JackId", n::Value(std::int32_t{1751412846})}, {"IsPlaybackStarted", n::Value(true)}};
  // A positive int32 reads unsigned with the same value, and a number kind gives nullptr from
  // stringValue.
  EXPECT_EQ(info.unsignedValue("JackId"), 0x6864706Eu);
  EXPECT_EQ(info.boolValue("IsPlaybackStarted"), true);
  EXPECT_EQ(info.stringValue("JackId"), nullptr);
  EXPECT_FALSE(info.doubleValue("Missing").has_value());
}

}  // namespace
