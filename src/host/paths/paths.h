// Where the system's files and named IPC objects live on this host.
//
// Every absolute path the system names ("/Library/Application Support/...",
// "/tmp/...", "/var/tmp/...") goes through systemPath(), which places it under
// $KELTO_ROOT (unset or empty: "/"), so a test or an installed tree can stand in
// for the real root. Home-relative paths go through homePath().
//
// Every named IPC object (System V key names, semaphores, sockets, bus names)
// goes through ipcName(), which applies $KELTO_IPC_NAMESPACE when it is set so
// that test runs do not touch each other or a running system. Unset, the names
// are exactly the system's own.
//
// All functions read the environment on each call and are safe from any thread
// (they allocate, so not from the audio thread).
#pragma once

#include <string>
#include <string_view>

namespace kelto::host {

// "/Library/Foo" -> "$KELTO_ROOT/Library/Foo". A relative path is returned unchanged.
std::string systemPath(std::string_view absolutePath);

// "Library/Preferences/x" or "/Library/Preferences/x" -> "$HOME/Library/Preferences/x".
std::string homePath(std::string_view relativePath);

// The current root ("/" when unset).
std::string systemRoot();

// The namespace in force ("" when unset).
std::string ipcNamespace();

// "Global\\Foo" -> "Global\\Foo" (no namespace) or "<ns>.Global\\Foo".
std::string ipcName(std::string_view name);

}  // namespace kelto::host
