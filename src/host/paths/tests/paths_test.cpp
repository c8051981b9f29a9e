#include "paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "env_scope.h"

using kelto::host::homePath;
using kelto::host::ipcName;
using kelto::host::systemPath;
using kelto::test::EnvScope;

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

TEST(IpcName, NamespaceOnlyWhenSet) {
  {
    EnvScope ns("KELTO_IPC_NAMESPACE", nullptr);
    EXPECT_EQ(ipcName("Global\\Meter_QuorAudioTypeC"),
              "u" + std::to_string(::geteuid()) + ".Global\\Meter_QuorAudioTypeC");
  }
  {
    EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
    EXPECT_EQ(ipcName("JkAPOSharedMemoryName"), "t42.JkAPOSharedMemoryName");
  }
}

TEST(IpcPath, RuntimeFolderOnlyWhenPrivateAndNoNamespace) {
  char privateDir[] = "/tmp/kelto-ipcpath-XXXXXX";
  ASSERT_NE(::mkdtemp(privateDir), nullptr);  // 0700
  char openDir[] = "/tmp/kelto-ipcpath-XXXXXX";
  ASSERT_NE(::mkdtemp(openDir), nullptr);
  ASSERT_EQ(::chmod(openDir, 0755), 0);
  const std::string user = "u" + std::to_string(::geteuid());
  struct Case {
    const char* ns;
    const char* runtime;
    std::string out;
  } cases[] = {
      {"t7", privateDir, "/tmp/t7.sock"},
      {nullptr, privateDir, std::string(privateDir) + "/sock"},
      {nullptr, openDir, "/tmp/" + user + ".sock"},
      {nullptr, nullptr, "/tmp/" + user + ".sock"},
      {nullptr, "relative", "/tmp/" + user + ".sock"},
  };
  EnvScope root("KELTO_ROOT", nullptr);
  for (const auto& c : cases) {
    EnvScope ns("KELTO_IPC_NAMESPACE", c.ns);
    EnvScope runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(kelto::host::ipcPath("/tmp/sock"), c.out) << (c.ns ? c.ns : "-") << " " << (c.runtime ? c.runtime : "-");
  }
  ::rmdir(privateDir);
  ::rmdir(openDir);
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
