#include "paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
    EXPECT_EQ(ipcName("Global\\Meter_QuorAudioTypeC"), "Global\\Meter_QuorAudioTypeC");
  }
  {
    EnvScope ns("KELTO_IPC_NAMESPACE", "t42");
    EXPECT_EQ(ipcName("JkAPOSharedMemoryName"), "t42.JkAPOSharedMemoryName");
  }
}
