// KeltoJkUninstaller as a program, against an installed tree in the test's
// system root and a user with a parameter store and a Dock list in the test's
// home. A user run is started as an unprivileged account when the test runs
// as root; a run as root needs the test to run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "defaults.h"
#include "paths.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
namespace defaults = kelto::host::defaults;
using namespace std::chrono_literals;
using toolstest::runTool;

// Suite holding the user's parameters. SetUp fills it, and parameterStoreEmpty checks that a full
// removal emptied it.
constexpr const char* kParameterStore = "group.Kelto.Quor.Defaults";
constexpr const char* kActiveKey = "HKLM\\SOFTWARE\\Kelto Audio\\QuorAudio_C\\General";
// List of installed paths. Without it, the tests expect the "not found" report and no removal of
// listed files.
constexpr const char* kReceipt = "/var/db/receipts/com.kelto.driver.virtual.kextinstaller.bom";
// Removed together with the list in a full removal, per expectRemoved.
constexpr const char* kPlistReceipt = "/var/db/receipts/com.kelto.driver.virtual.kextinstaller.plist";
constexpr const char* kEnlistPreset = "/Library/Application Support/Kelto/KeltoJk/EnlistPreset";
// In the maker's folder but not listed in the receipt, so every run must keep it.
constexpr const char* kMakerFolderFile = "/Library/Application Support/Kelto/OtherProduct/readme";
// Listed in the receipt, yet expectRemoved requires it to remain.
constexpr const char* kQtLibrary = "/Library/Application Support/Kelto/KeltoQtLibs/libQt6Core.so";
// Listed without the leading "./", and expected to remain.
constexpr const char* kStray = "/Library/Application Support/Kelto/KeltoJk/stray";
constexpr const char* kLaunchAgent = "/Library/LaunchAgents/com.kelto.daemon.QuorJk.KeltoLoop.plist";
// The tests expect both driver bundles to go as whole folders, although the receipt does not list
// them.
constexpr const char* kSystemKext = "/System/Library/Extensions/KeltoVirtual.kext/Contents/Info.plist";
constexpr const char* kKext = "/Library/Extensions/KeltoVirtual.kext/Contents/Info.plist";

// Standard output of a root run with receipts, compared exactly. User runs must never print any
// "com.kelto.installer" line.
constexpr const char* kRebootLine =
    "com.kelto.installer.requestreboot: The system must be restarted to complete this operation.";
// Standard output of a root run that finds no receipt.
constexpr const char* kNotFoundLine = "com.kelto.installer.showmessage: Kelto Virtual Driver was not found";

fs::path sys(const char* path) { return kelto::host::systemPath(path); }
// Parent of the system root: it holds home, scratch, bus and "outside", the folders beyond the
// tree.
fs::path top() { return fs::path(std::getenv("KELTO_ROOT")).parent_path(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True when every part occurs in text after the one before it.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
  // Example: text "abc" with parts {"b","a"}: "b" is found at 1, so the search resumes at 2, where
  // "a" is never found, so the result is false.
  std::size_t at = 0;
  for (const std::string& p : parts) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    // Skipping past the match means repeated parts need separate occurrences, and matches cannot
    // overlap.
    at += p.size();
  }
  return true;
}

class Uninstaller : public ::testing::Test {
 protected:
  // Wipes the system root, the home Library and the outside folder, so each test rebuilds them
  // from nothing.
  void SetUp() override {
    fs::remove_all(kelto::host::systemRoot());
    fs::remove_all(kelto::host::homePath("Library"));
    fs::remove_all(top() / "outside");
    fs::create_directories(kelto::host::systemRoot());

    // The installed tree.
    for (const char* file : {kEnlistPreset, kMakerFolderFile, kQtLibrary, kStray, kLaunchAgent, kSystemKext, kKext})
      toolstest::writeFile(sys(file), "installed\n");
    // The real built UnenlistPreset, made executable for others, so a run as kNobody can execute
    // it.
    const fs::path unenlist = sys("/Library/Application Support/Kelto/KeltoJk/UnenlistPreset");
    fs::copy_file(KELTO_UNENLIST_PRESET, unenlist, fs::copy_options::overwrite_existing);
    fs::permissions(unenlist, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);

    // What lies outside the system's tree, and links into it from inside.
    toolstest::writeFile(top() / "outside" / "victim", "keep\n");
    // Reachable only through a ".." path in the receipt.
    toolstest::writeFile(top() / "outside" / "Kelto-victim", "keep\n");
    // Two folder links to the outside. One lies on the way to a listed file; the other is itself
    // listed.
    fs::create_directory_symlink(top() / "outside", sys("/Library/Application Support/Kelto/KeltoLinkedDir"));
    fs::create_directory_symlink(top() / "outside", sys("/Library/Application Support/Kelto/KeltoJk/linkOut"));

    // The user's parameter store and Dock list.
    defaults::Suite store{kParameterStore};
    // A value in the store, so parameterStoreEmpty stays false until the uninstaller empties it.
    ASSERT_TRUE(store.setValueCreatingKey(kActiveKey, "Param2408", 57.0));
    // Three Dock entries, two of them with the same label. expectRemoved wants only the first
    // left, so both duplicates must go.
    defaults::Suite dock{"com.apple.dock"};
    ASSERT_TRUE(dock.setValueCreatingKey("persistent-apps/0", "file-label", "Terminal"));
    ASSERT_TRUE(dock.setValueCreatingKey("persistent-apps/1", "file-label", "Kelto Jk"));
    ASSERT_TRUE(dock.setValueCreatingKey("persistent-apps/2", "file-label", "Kelto Jk"));
  }

  static void writeReceipts() {
    // Beside real entries, the list holds paths that must not lead outside: a ".." climb, a file
    // behind a linked folder, a listed link, and a 1100-character name.
    toolstest::writeFile(sys(kReceipt),
                         ".\n"
                         "./Library\n"
                         "./Library/Application Support\n"
                         "./Library/Application Support/Kelto\n"
                         "./Library/Application Support/Kelto/KeltoJk/EnlistPreset\n"
                         "./Library/Application Support/Kelto/KeltoQtLibs\n"
                         "./Library/Application Support/Kelto/KeltoQtLibs/libQt6Core.so\n"
                         "Library/Application Support/Kelto/KeltoJk/stray\n"
                         "./Library/LaunchAgents/com.kelto.daemon.QuorJk.KeltoLoop.plist\n"
                         // Nothing listed may reach outside the tree.
                         "./Library/Application Support/Kelto/../../../../outside/Kelto-victim\n"
                         "./Library/Application Support/Kelto/KeltoLinkedDir/victim\n"
                         "./Library/Application Support/Kelto/KeltoJk/linkOut\n"
                         "./Library/Application Support/Kelto/KeltoJk/" +
                             std::string(1100, 'x') + "\n");
    toolstest::writeFile(sys(kPlistReceipt), "<plist/>\n");
  }

  // Options of a run as the user; as root the tree is handed to kNobody.
  static toolstest::Options asUser(std::string input) {
    toolstest::Options options;
    options.input = std::move(input);
    options.env = {{"USER", toolstest::isRoot() ? "nobody" : ""},
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (top() / "no-bus").string()}};
    if (toolstest::isRoot()) {
      toolstest::giveTreeToNobody();
      options.asNobody = true;
    }
    return options;
  }

  // False both when the store holds keys and when keys yields no value.
  static bool parameterStoreEmpty() {
    defaults::Suite store{kParameterStore};
    const auto keys = store.keys();
    return keys && keys->empty();
  }
  // Keys without a string "file-label" are skipped, so three labels in expectNothingRemoved means
  // all three entries remain.
  static std::vector<std::string> dockLabels() {
    defaults::Suite dock{"com.apple.dock"};
    std::vector<std::string> labels;
    if (auto keys = dock.keys())
      for (const std::string& key : *keys)
        if (auto label = dock.value(key, "file-label"); label && label->asString()) labels.push_back(*label->asString());
    return labels;
  }

  // Everything a full removal takes away is gone; everything it keeps is there.
  static void expectRemoved() {
    EXPECT_FALSE(fs::exists(sys(kEnlistPreset)));
    EXPECT_FALSE(fs::exists(sys(kLaunchAgent)));
    // The whole bundle folder must be gone, not only its Info.plist.
    EXPECT_FALSE(fs::exists(sys("/System/Library/Extensions/KeltoVirtual.kext")));
    EXPECT_FALSE(fs::exists(sys("/Library/Extensions/KeltoVirtual.kext")));
    EXPECT_FALSE(fs::exists(sys(kReceipt)));
    EXPECT_FALSE(fs::exists(sys(kPlistReceipt)));
    // The maker's folder and what is not listed stay.
    EXPECT_TRUE(fs::exists(sys(kMakerFolderFile)));
    EXPECT_TRUE(fs::exists(sys(kQtLibrary)));
    EXPECT_TRUE(fs::exists(sys(kStray)));
    // A listed link goes, never what it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sys("/Library/Application Support/Kelto/KeltoJk/linkOut"))));
    EXPECT_TRUE(fs::exists(top() / "outside" / "victim"));
    EXPECT_TRUE(fs::exists(top() / "outside" / "Kelto-victim"));
    EXPECT_TRUE(parameterStoreEmpty());
    EXPECT_EQ(dockLabels(), std::vector<std::string>{"Terminal"});
  }
  static void expectNothingRemoved() {
    // Only a sample of the tree; the receipts and the kept files are not checked here.
    for (const char* file : {kEnlistPreset, kLaunchAgent, kSystemKext, kKext}) EXPECT_TRUE(fs::exists(sys(file))) << file;
    EXPECT_FALSE(parameterStoreEmpty());
    EXPECT_EQ(dockLabels().size(), 3u);
  }
};

// Skipped unless the test runs as root, because the tool must run with root's rights.
TEST_F(Uninstaller, AsRootRemovesTheListedFilesAndAsksTheInstallerForARestart) {
  if (!toolstest::isRoot()) GTEST_SKIP() << "needs root";
  writeReceipts();
  // The Dock list is the user's; the rest of the run still needs root: a
  // driver folder that only root may remove.
  fs::permissions(sys("/Library/Extensions"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                                  fs::perms::group_exec | fs::perms::others_exec);
  // The home tree goes to kNobody, and USER names "nobody", so the tool edits that user's Dock
  // list. lchown changes the entries without following links.
  for (const auto& entry : fs::recursive_directory_iterator(kelto::host::homePath("")))
    (void)::lchown(entry.path().c_str(), toolstest::kNobody, toolstest::kNoGroup);
  (void)::lchown(kelto::host::homePath("").c_str(), toolstest::kNobody, toolstest::kNoGroup);
  (void)::chmod(top().c_str(), 0755);

  toolstest::Options options;
  options.env = {{"USER", "nobody"}};
  const auto run = runTool(KELTO_UNINSTALLER, {}, options);
  EXPECT_EQ(run.status, 0);
  // Exact match: nothing else may appear on standard output.
  EXPECT_EQ(run.out, kRebootLine);
  expectRemoved();
  EXPECT_TRUE(contains(run.err, "KeltoJkUninstall: Deleted Jk Preset!")) << run.err;
  // The uid pair 65534, 65534 is kNobody and kNoGroup, found from USER.
  EXPECT_TRUE(contains(run.err, "RemoveDockItem: userName = nobody, will Remove: Kelto Jk, uid = 65534, 65534"))
      << run.err;
  EXPECT_TRUE(contains(run.err, "KeltoJkUninstall: \tRemoving " + std::string(kReceipt))) << run.err;
  // The Dock list is saved as its owner: nothing in the user's folder is root's.
  for (const auto& entry : fs::recursive_directory_iterator(kelto::host::homePath("Library"))) {
    // lstat checks each entry itself, so a link's own owner counts.
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, toolstest::kNobody) << entry.path();
  }
}

// No receipts are written. The drivers still go, while the files a receipt would list stay.
TEST_F(Uninstaller, AsRootWithoutReceiptReportsNotFoundAndStillRemovesTheDrivers) {
  if (!toolstest::isRoot()) GTEST_SKIP() << "needs root";
  toolstest::Options options;
  options.env = {{"USER", "root"}};
  const auto run = runTool(KELTO_UNINSTALLER, {}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kNotFoundLine);
  EXPECT_FALSE(fs::exists(sys("/System/Library/Extensions/KeltoVirtual.kext")));
  EXPECT_FALSE(fs::exists(sys("/Library/Extensions/KeltoVirtual.kext")));
  EXPECT_TRUE(fs::exists(sys(kEnlistPreset)));
  EXPECT_TRUE(contains(run.err, "KeltoJkUninstall: No Virtual driver is found")) << run.err;
}

// A "Cancel" line, an empty line and end of input must each cancel. Nothing is removed, so the
// cases can share one tree.
TEST_F(Uninstaller, AUserWhoDoesNotConfirmKeepsEverything) {
  writeReceipts();
  for (const char* answer : {"Cancel\n", "\n", ""}) {
    SCOPED_TRACE(answer);
    const auto run = runTool(KELTO_UNINSTALLER, {}, asUser(answer));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "This will remove the Kelto Jk!\nDo you wish to proceed?")) << run.out;
    EXPECT_TRUE(contains(run.err, "KeltoJkUninstall: Exiting uninstaller as user selected Cancel!")) << run.err;
    expectNothingRemoved();
  }
}

TEST_F(Uninstaller, AUserWithoutRightsOverTheTreeKeepsEverything) {
  if (!toolstest::isRoot()) GTEST_SKIP() << "needs root to hand the tree to another user";
  writeReceipts();
  // Must come before the lchown below. asUser hands the whole tree to kNobody and would undo it.
  auto options = asUser("OK\n");
  (void)::lchown(kelto::host::systemRoot().c_str(), 0, 0);
  const auto run = runTool(KELTO_UNINSTALLER, {}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.err, "KeltoJkUninstall: Could not Authenticate")) << run.err;
  expectNothingRemoved();
}

TEST_F(Uninstaller, AUserWithReceiptsSeesTheUpdateThenTheCacheCommandsThenTheRestartQuestion) {
  writeReceipts();
  // The answers are: proceed, acknowledge the update notice, decline the restart.
  const auto run = runTool(KELTO_UNINSTALLER, {}, asUser("OK\nContinue\nCancel\n"));
  EXPECT_EQ(run.status, 0);
  expectRemoved();
  EXPECT_TRUE(inOrder(run.out, {"Do you wish to proceed?", "System components will now be updated.",
                                "The system must be restarted to complete this operation.\nDo you wish to restart now?"}))
      << run.out;
  // Both extension folders are touched before the cache is updated, and all of it happens between
  // the two dialogs.
  EXPECT_TRUE(inOrder(run.err, {"StandardAlert: display dialog \"System components will now be updated.",
                                "/usr/bin/touch /System/Library/Extensions", "/usr/bin/touch /Library/Extensions",
                                "/usr/sbin/kextcache -update-volume /",
                                "StandardAlert: display dialog \"The system must be restarted"}))
      << run.err;
  // The restart was declined, so no request was sent and no failure was logged.
  EXPECT_FALSE(contains(run.err, "restart request failed")) << run.err;
  EXPECT_FALSE(contains(run.out, "com.kelto.installer")) << run.out;
}

TEST_F(Uninstaller, AReceiptLineHoldingANulRemovesNothing) {
  constexpr const char* kNeighbour = "/Applications/Other App/keep";
  toolstest::writeFile(sys(kNeighbour), "keep\n");
  toolstest::writeFile(sys("/Applications/Kelto Jk/app"), "installed\n");
  // The length 53 keeps the embedded NULs, which a C-string constructor would cut at the first.
  // Cut there, a line would read "./Applications", which would reach the neighbouring app.
  toolstest::writeFile(sys(kReceipt), std::string("./Applications\0Kelto Jk\n./Applications/Kelto Jk\0/app\n", 53));
  toolstest::writeFile(sys(kPlistReceipt), "<plist/>\n");
  const auto run = runTool(KELTO_UNINSTALLER, {}, asUser("OK\nContinue\nCancel\n"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::exists(sys(kNeighbour))) << run.err;
  EXPECT_TRUE(fs::exists(sys("/Applications/Kelto Jk/app"))) << run.err;
  // The receipt itself is still removed, although no listed path was.
  EXPECT_FALSE(fs::exists(sys(kReceipt)));
}

TEST_F(Uninstaller, AUserWithoutReceiptIsToldNothingWasFound) {
  // The first OK proceeds; the second answers the not-found message.
  const auto run = runTool(KELTO_UNINSTALLER, {}, asUser("OK\nOK\n"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(inOrder(run.out, {"Do you wish to proceed?", "Kelto Jk was not found!"})) << run.out;
  EXPECT_TRUE(contains(run.err, "KeltoJkUninstall: No Virtual driver is found")) << run.err;
  EXPECT_FALSE(contains(run.out, "restart")) << run.out;
  // The parameter store is emptied even though no driver was found.
  EXPECT_TRUE(parameterStoreEmpty());
}

// A private message bus that any local user may reach, standing in for the
// system bus, with a login manager that only counts restart requests.
class FakeSystemBus {
 public:
  // Forks a dbus-daemon listening on a socket in the test's tree. If no socket appears,
  // connection_ stays null and running() is false.
  FakeSystemBus() {
    const fs::path folder = top() / "bus";
    fs::create_directories(folder);
    const fs::path config = folder / "bus.conf";
    socket_ = folder / "socket";
    toolstest::writeFile(config,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>custom</type><listen>unix:path=" +
                             socket_.string() +
                             "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const std::string arg = "--config-file=" + config.string();
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr);
      ::_exit(127);
    }
    // Polls up to 500 × 10 ms = 5 s for the daemon to create its socket.
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket_)) return;
    ::chmod(folder.c_str(), 0755);
    connection_ = sdbus::createSessionBusConnectionWithAddress(address());
    connection_->requestName("org.freedesktop.login1");
    manager_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
    // Runs on the event-loop thread, so the count and flag are atomics read from the test thread.
    manager_->registerMethod("Reboot").onInterface("org.freedesktop.login1.Manager").implementedAs([this](bool interactive) {
      interactive_ = interactive;
      ++reboots_;
    });
    manager_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  // Leaves the event loop before destroying the object and connection, then stops the daemon and
  // reaps it.
  ~FakeSystemBus() {
    if (connection_) connection_->leaveEventLoop();
    manager_.reset();
    connection_.reset();
    // Only a daemon this object forked is signalled.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool running() const { return connection_ != nullptr; }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // Polls up to 300 × 10 ms = 3 s and returns the count, which may exceed atLeast. A test
  // expecting 1 therefore checks for exactly one request.
  int waitForReboots(int atLeast) const {
    for (int i = 0; i < 300 && reboots_ < atLeast; ++i) std::this_thread::sleep_for(10ms);
    return reboots_;
  }
  bool interactive() const { return interactive_; }

 private:
  fs::path socket_;
  pid_t daemon_ = -1;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> manager_;
  std::atomic<int> reboots_{0};
  std::atomic<bool> interactive_{false};
};

TEST_F(Uninstaller, AUserWhoAcceptsTheRestartHasItRequestedOnce) {
  writeReceipts();
  FakeSystemBus bus;
  if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
  auto options = asUser("OK\nContinue\nOK\n");
  // Points only the system-bus variable at this bus; USER keeps the value asUser chose.
  for (auto& [name, value] : options.env)
    if (name == "DBUS_SYSTEM_BUS_ADDRESS") value = bus.address();
  const auto run = runTool(KELTO_UNINSTALLER, {}, options);
  EXPECT_EQ(run.status, 0);
  expectRemoved();
  EXPECT_EQ(bus.waitForReboots(1), 1) << run.err;
  // The request must ask for an interactive restart.
  EXPECT_TRUE(bus.interactive());
}

}  // namespace
