// One KeltoLoop per user and IPC namespace, on every audio backend.
//
// Two services of one user would both read the virtual device's ring and
// both play on the headphones, each taking part of the sound; the second
// would also take over the first's remote-control socket. So main() takes
// this lock before it touches any of that, and a second service ends there.
//
// The lock is a record lock (fcntl) on the file "com.kelto.keltoloop.lock"
// in the user's private runtime folder (ipcPath(), which applies the IPC
// namespace and leaves no name for another user to take first). A record
// lock rather than flock(): the kernel names the process that holds it, and
// no child the service forks inherits it. It is held until the process
// ends, however it ends: a killed service leaves nothing stale behind, and
// the file itself is never removed (removing it would let two processes each
// lock a file of their own under one name).
//
// Thread contract: main thread, once, before the service starts its threads.
#pragma once

#include <sys/types.h>

#include <string>

// The exit status of a KeltoLoop that did not start because another one of
// the same user and IPC namespace runs; no other path ends the service with
// it. (17 is EEXIST's number; systemd gives 17 no name of its own, so the
// journal shows it plainly.)
inline constexpr int kExitStatusAnotherKeltoLoop = 17;

enum class ServiceInstanceLock {
  held,           // this process is the one service from now on
  anotherRuns,    // another process holds it
  unavailable     // the lock file could not be opened or used
};

// Where the lock file lives for this user and namespace ("" without a
// private runtime folder).
std::string ServiceInstanceLockPath();

// Takes the lock for the life of the process. *holder is the pid of the
// process that holds it when another runs (0 when the kernel does not say,
// as for one in another pid namespace); *why says what went wrong.
ServiceInstanceLock TakeServiceInstanceLock(pid_t* holder, std::string* why);
