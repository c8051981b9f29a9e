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
// are the system's own with the user's id in front: /dev/shm, the System V
// keys and /tmp are shared by every user of the machine, and two users must
// neither meet nor disturb each other there. Sockets and lock files go
// through ipcPath(), which puts them in the user's runtime folder when there
// is one. An existing object is used only when isOwnPrivate() holds for it.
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

// "Global\\Foo" -> "u<uid>.Global\\Foo" (no namespace) or "<ns>.Global\\Foo".
std::string ipcName(std::string_view name);

// Where a socket or lock file the system names by absolute path lives
// ("/tmp/foo"): with a namespace, systemPath("/tmp/<ns>.foo"); without one,
// "$XDG_RUNTIME_DIR/foo" when that folder is the user's own and closed to
// others, else "/tmp/u<uid>.foo".
std::string ipcPath(std::string_view absolutePath);

// True when an existing object (file, socket, shared memory) belongs to this
// process's user and grants nothing beyond 0600 (`mode` holds the permission
// bits; file-type bits are ignored).
bool isOwnPrivate(unsigned ownerUid, unsigned mode);

// The message for an object that fails isOwnPrivate: what it is and whose.
std::string notOwnPrivateMessage(std::string_view what, unsigned ownerUid, unsigned mode);

}  // namespace kelto::host
