// Named shared blocks for module tests, without the host: a block lives in
// memory mapped shared and anonymous, so this process and every child it forks
// after the block was made see the same bytes. That is enough for a test that
// plays another process of the system with a forked child.
//
// Thread contract: install, attach, detach and remove from one thread at a time
// (a mutex guards the table; tests fork with it free).
#pragma once

namespace kelto::dsp::testing {

// Installs the shared-block hooks (trace and sleep keep their defaults).
void InstallForkedSharedBlocks();
// Restores every default hook: no shared memory.
void UninstallForkedSharedBlocks();
// Forgets the named block: the next attach makes a new, zero-filled one. The
// old bytes stay mapped until their last holder detaches.
void RemoveForkedSharedBlock(const char* name);

}  // namespace kelto::dsp::testing
