// KeltoJkUninstaller: removes the system from this machine.
//
// Started by a user it asks for confirmation and checks for administrator
// rights; started as root (by an installer) it asks nothing and hands its two
// possible messages to the caller on standard output. It clears the parameter
// store (UnenlistPreset), takes the application's tile out of the Dock list,
// deletes the installed files that the virtual driver's receipt lists under
// the maker's name, the receipts and the driver bundles, refreshes the driver
// cache and offers a restart. Always ends with 0.
//
// How the platform's services look on this host:
// - Dialogs are asked on the terminal: the message on standard output, the
//   answer a line on standard input ("OK" confirms, anything else or the end
//   of input cancels).
// - There is no elevation service. A user holds administrator rights over an
//   install tree that is their own (the system root belongs to them); the
//   real root tree needs the uninstaller to be run as root.
// - The privileged tools (remove, touch, driver cache) run in-process, on
//   paths confined beneath the system root that are never followed through a
//   symbolic link. The virtual driver is no kernel module here, so there is
//   no kernel-extension cache to rebuild.
// - A receipt's bill of materials is kept as its path listing: one path a
//   line, "./"-relative, as `lsbom -s` prints it.
// - The Dock list is the user-defaults suite "com.apple.dock": each tile of
//   its "persistent-apps" is the key "persistent-apps/<position>" holding the
//   tile's values, its label under "file-label".
// - A restart is requested from the login manager on the system bus.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BeneathRoot.h"
#include "MyOutputDebug.h"
#include "defaults.h"
#include "paths.h"

namespace {

constexpr const char* kDialogTitle = "Kelto Jk Uninstaller";
constexpr const char* kUnenlistPreset = "/Library/Application Support/Kelto/KeltoJk/UnenlistPreset";
constexpr const char* kReceipts = "/var/db/receipts";
constexpr const char* kBomReceipt = "com.kelto.driver.virtual.kextinstaller.bom";
constexpr const char* kPlistReceipt = "com.kelto.driver.virtual.kextinstaller.plist";
constexpr const char* kDockSuite = "com.apple.dock";
constexpr std::string_view kDockTilePrefix = "persistent-apps/";
// Longer lines are not paths this uninstaller acts on: cutting them short
// would name another, shorter path.
constexpr std::size_t kMaxLine = 1023;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}
constexpr std::uint32_t kAERestart = fourCharCode("rest");

constexpr int errAuthorizationToolExecuteFailure = -60031;
constexpr int errAEEventNotHandled = -1708;

}  // namespace

// The rights obtained by Authenticate; none when running as root.
struct Authorization {};
using AuthorizationRef = Authorization*;

int StandardAlert(const char* message, int singleButton, const char* buttonName) {
  std::string dialog = std::string("display dialog \"") + message + "\" with title \"" + kDialogTitle;
  if (singleButton == 1) dialog += std::string("\" default button 1 buttons \"") + buttonName;
  dialog += "\" with icon caution";
  MyOutputDebug("%s: %s\n", "StandardAlert", dialog.c_str());

  std::printf("\n%s\n%s\n", kDialogTitle, message);
  if (singleButton == 1)
    std::printf("[%s] ", buttonName);
  else
    std::printf("Type OK to proceed or Cancel: ");
  std::fflush(stdout);

  std::string answer;
  if (!std::getline(std::cin, answer)) return 1;  // nobody to answer: not confirmed
  if (singleButton == 1) return 0;
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "ok" || answer == "y" || answer == "yes" ? 0 : 1;
}

bool Authenticate(AuthorizationRef* authorization) {
  static Authorization granted;
  struct stat st {};
  const std::string root = kelto::host::systemRoot();
  if (::geteuid() == 0 || (::stat(root.c_str(), &st) == 0 && st.st_uid == ::geteuid())) {
    *authorization = &granted;
    return true;
  }
  MyOutputDebug("%s: %s belongs to another user; run the uninstaller as root to remove it\n", "Authenticate",
                root.c_str());
  return false;
}

int MyAuthorizationExecuteWithPrivileges(AuthorizationRef /*authorization*/, const char* tool, unsigned /*flags*/,
                                         const std::vector<std::string>& arguments) {
  std::string argumentText;
  for (const std::string& a : arguments) argumentText += (argumentText.empty() ? "" : " ") + a;
  MyOutputDebug("%s: %s %s\n", "MyAuthorizationExecuteWithPrivileges", tool, argumentText.c_str());

  const std::string_view t = tool;
  int status = errAuthorizationToolExecuteFailure;
  if (t == "/bin/rm" && arguments.size() == 2 && arguments[0] == "-rf")
    status = kelto::tools::removeBeneathRoot(arguments[1]);
  else if (t == "/usr/bin/touch" && arguments.size() == 1)
    status = kelto::tools::touchBeneathRoot(arguments[0]);
  else if (t == "/usr/sbin/kextcache")
    status = 0;  // no kernel-extension cache on this host
  if (status != 0)
    MyOutputDebug("%s: Failed: %s %s \n", "MyAuthorizationExecuteWithPrivileges", tool, argumentText.c_str());
  return status;
}

void RemoveDockItem(const char* label) {
  const char* userName = std::getenv("USER");
  const passwd* user = userName ? ::getpwnam(userName) : nullptr;
  // Only the effective ids change, and only for this step: the Dock list
  // belongs to the user, while a run as root still needs root afterwards.
  const uid_t savedUid = ::geteuid();
  const gid_t savedGid = ::getegid();
  bool switched = false;
  if (user && savedUid == 0 && user->pw_uid != 0) {
    if (::setegid(user->pw_gid) == 0 && ::seteuid(user->pw_uid) == 0)
      switched = true;
    else
      (void)::setegid(savedGid);
  }
  MyOutputDebug("\n%s: userName = %s, will Remove: %s, uid = %d, %d\n", "RemoveDockItem",
                userName ? userName : "(none)", label, static_cast<int>(::geteuid()),
                user ? static_cast<int>(user->pw_uid) : -1);

  {
    namespace defaults = kelto::host::defaults;
    defaults::Suite dock{std::string(kDockSuite)};
    if (dock.existsOnDisk()) {
      if (auto keys = dock.keys()) {
        for (const std::string& key : *keys) {
          if (key.compare(0, kDockTilePrefix.size(), kDockTilePrefix) != 0) continue;
          const auto tileLabel = dock.value(key, "file-label");
          if (!tileLabel || !tileLabel->asString() || *tileLabel->asString() != label) continue;
          MyOutputDebug("%s: Removing An Item\n", "RemoveDockItem");
          (void)dock.removeKey(key);
        }
      }
    }
  }

  if (switched) {
    (void)::seteuid(savedUid);
    (void)::setegid(savedGid);
  }
}

void ProcessLSBOMOutput(std::istream& stream, AuthorizationRef authorization) {
  std::string line;
  while (std::getline(stream, line)) {
    if (line.size() > kMaxLine) continue;
    if (line.size() < 3 || line.compare(0, 2, "./") != 0) continue;
    // The system calls would read the name only up to the NUL and remove the
    // folder that holds the listed entry.
    if (line.find('\0') != std::string::npos) {
      MyOutputDebug("%s: skipping a receipt line that holds a NUL\n", "ProcessLSBOMOutput");
      continue;
    }
    const std::string path = line.substr(1);

    // The maker's own folders ("/…/Kelto") hold other products too: only what
    // lies inside them goes.
    const std::size_t tailStart = path.find_last_not_of("Kelto") + 1;
    const std::string_view tail = std::string_view(path).substr(tailStart);
    if (tail == "Kelto" || tailStart == 0) continue;
    if (path.find("KeltoQtLibs") != std::string::npos) continue;

    MyAuthorizationExecuteWithPrivileges(authorization, "/bin/rm", 0, {"-rf", path});
  }
}

void WaitForKextCache(AuthorizationRef authorization, bool withDialog) {
  if (withDialog)
    StandardAlert("System components will now be updated. This may take a few minutes to complete.", 1, "Continue");
  MyAuthorizationExecuteWithPrivileges(authorization, "/usr/bin/touch", 0, {"/System/Library/Extensions"});
  MyAuthorizationExecuteWithPrivileges(authorization, "/usr/bin/touch", 0, {"/Library/Extensions"});
  MyAuthorizationExecuteWithPrivileges(authorization, "/usr/sbin/kextcache", 0, {"-update-volume", "/"});
}

int SendAppleEventToSystemProcess(std::uint32_t eventId) {
  if (eventId != kAERestart) return errAEEventNotHandled;
  try {
    auto bus = sdbus::createSystemBusConnection();
    auto manager = sdbus::createProxy(*bus, "org.freedesktop.login1", "/org/freedesktop/login1");
    // interactive: the login manager may ask the user to authorise it.
    manager->callMethod("Reboot").onInterface("org.freedesktop.login1.Manager").withArguments(true).dontExpectReply();
    return 0;
  } catch (const sdbus::Error& e) {
    MyOutputDebug("%s: the restart request failed: %s\n", "SendAppleEventToSystemProcess", e.what());
    return -1;
  }
}

namespace {

// Runs UnenlistPreset with this program's own rights and waits for it.
void runUnenlistPreset() {
  const std::string tool = kelto::host::systemPath(kUnenlistPreset);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    char name[] = "UnenlistPreset";
    char stream[] = "APORenderC";
    char* const argv[] = {name, stream, nullptr};
    ::execv(tool.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string linesContaining(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  while (std::getline(in, line))
    if (line.find(word) != std::string::npos) out += line + "\n";
  return out;
}

}  // namespace

int main() {
  const bool asRoot = ::geteuid() == 0;
  AuthorizationRef authorization = nullptr;

  if (!asRoot) {
    if (StandardAlert("This will remove the Kelto Jk!\nDo you wish to proceed?", 0, nullptr) != 0) {
      MyOutputDebug("KeltoJkUninstall: Exiting uninstaller as user selected Cancel!");
      return 0;
    }
    if (!Authenticate(&authorization)) {
      MyOutputDebug("KeltoJkUninstall: Could not Authenticate\n");
      return 0;
    }
  }

  runUnenlistPreset();
  MyOutputDebug("KeltoJkUninstall: Deleted Jk Preset!");

  RemoveDockItem("Kelto Jk");

  bool found = false;
  const std::string receipts = kReceipts;
  for (const std::string& receipt : kelto::tools::findBeneathRoot(receipts, kBomReceipt)) {
    if (receipt.size() > kMaxLine) continue;
    std::string listing;
    if (kelto::tools::readFileBeneathRoot(receipt, listing) == 0) {
      std::istringstream keltoLines(linesContaining(listing, "Kelto"));
      ProcessLSBOMOutput(keltoLines, authorization);
    }
    MyOutputDebug("%s: Removed files from LSBOM -s command!", "main");
    MyOutputDebug("KeltoJkUninstall: \tRemoving %s\n", receipt.c_str());
    MyAuthorizationExecuteWithPrivileges(authorization, "/bin/rm", 0, {"-rf", receipt});
    found = true;
  }
  for (const std::string& receipt : kelto::tools::findBeneathRoot(receipts, kPlistReceipt)) {
    if (receipt.size() > kMaxLine) continue;
    MyAuthorizationExecuteWithPrivileges(authorization, "/bin/rm", 0, {"-rf", receipt});
    found = true;
  }

  MyAuthorizationExecuteWithPrivileges(authorization, "/bin/rm", 0, {"-rf", "/System/Library/Extensions/KeltoVirtual.kext"});
  MyAuthorizationExecuteWithPrivileges(authorization, "/bin/rm", 0, {"-rf", "/Library/Extensions/KeltoVirtual.kext"});

  if (!found) {
    if (!asRoot)
      StandardAlert("Kelto Jk was not found!", 1, "OK");
    else {
      std::fputs("com.kelto.installer.showmessage: Kelto Virtual Driver was not found", stdout);
      std::fflush(stdout);
    }
    MyOutputDebug("KeltoJkUninstall: No Virtual driver is found\n");
  } else if (!asRoot) {
    WaitForKextCache(authorization, true);
    if (StandardAlert("The system must be restarted to complete this operation.\nDo you wish to restart now?", 0,
                      nullptr) == 0)
      SendAppleEventToSystemProcess(kAERestart);
  } else {
    std::fputs("com.kelto.installer.requestreboot: The system must be restarted to complete this operation.", stdout);
    std::fflush(stdout);
  }

  authorization = nullptr;
  return 0;
}
