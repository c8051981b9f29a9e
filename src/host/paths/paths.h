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
// carry the user's id: /dev/shm, the System V keys and /tmp are shared by
// every user of the machine, and two users must neither meet nor disturb each
// other there.
//
// A name another user can predict is a name another user can take first. So
// each name also carries a tag that only the user's own processes can work
// out: a keyed hash of the name under a secret kept in the user's private
// runtime folder (privateRuntimeFolder()). One object's tag says nothing about
// another's, so an object seen in /dev/shm or ipcs gives nothing else away.
// Sockets and lock files go in that folder itself (ipcPath()). An existing
// object is used only when isOwnPrivate() holds for it.
//
// All functions read the environment on each call and are safe from any thread
// (they allocate and touch the file system, so not from the audio thread).
#pragma once

#include <cstdint>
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

// A folder only this user can enter, "" when none can be had (`why` then
// says what to fix):
// - $XDG_RUNTIME_DIR when it is the user's own and closed to others;
// - else "$HOME/.kelto-run" (HOME the user's own and writable by nobody else);
// - else a folder made under a name nobody can guess in systemPath("/tmp"),
//   whose sticky bit keeps others from renaming or removing it; the file
//   "$HOME/.kelto-run.where" (the user's own, mode 0600) tells every process
//   of the user which one it is, and the folder is made again under that
//   name when it is gone. Only when HOME is no folder the user may write in
//   is there none;
// - with a namespace, the folder of the home (or the one found through it)
//   with "/<ns>" added.
// A folder this function makes is made with mode 0700. One that is not a
// folder of this user with mode 0700 (a link, another user's, open to others)
// is never used, and neither is one another user could rename or replace.
std::string privateRuntimeFolder(std::string* why = nullptr);

// "Global\\Foo" -> "u<uid>.Global\\Foo.<tag>" (no namespace) or
// "<ns>.Global\\Foo.<tag>", the tag being 16 hex digits. Without a private
// runtime folder the tag comes from a key of this process alone: the name is
// still one nobody else can predict, and no other process finds it either.
std::string ipcName(std::string_view name);

// Where a socket or lock file the system names by absolute path lives
// ("/tmp/foo"): "<private runtime folder>/foo"; "" without a private runtime
// folder (there is no place for one that another user could not take first).
std::string ipcPath(std::string_view absolutePath);

// A file of this user in a folder all users share, under a name others can
// work out too (they write it): "/var/tmp/foo" -> systemPath("/var/tmp/u<uid>.foo")
// or systemPath("/var/tmp/<ns>.foo"). Whoever reads it checks its owner.
std::string perUserPath(std::string_view absolutePath);

// True when an existing object (file, socket, shared memory) belongs to this
// process's user and grants nothing beyond 0600 (`mode` holds the permission
// bits; file-type bits are ignored).
bool isOwnPrivate(unsigned ownerUid, unsigned mode);

// The message for an object that fails isOwnPrivate: what it is and whose.
std::string notOwnPrivateMessage(std::string_view what, unsigned ownerUid, unsigned mode);

// The keyed hash behind the tags: SipHash-2-4 of `data` under the 16-byte key.
std::uint64_t sipHash24(const std::uint8_t (&key)[16], std::string_view data);

}  // namespace kelto::host
