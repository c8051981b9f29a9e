/*
 * Implements the platform's shared-block hooks with a table of 16 slots guarded by one mutex.
 * attach finds a named block or maps a new one, returning the slot's address as the handle, and
 * each slot counts its holders. A mapping is unmapped only once its name has been removed and no
 * holder remains.
 */
#include "forked_shared_blocks.h"

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "platform.h"

namespace {

struct Block {
  std::string name;
  void* address = nullptr;
  unsigned size = 0;
  int holders = 0;
  bool named = false;  // found by its name; false once removed
};

std::mutex g_lock;
std::array<Block, 16> g_blocks;

void release(Block& b) {
  if (b.address != nullptr) munmap(b.address, b.size);
  b = Block{};
}

void* attach(const char* name, unsigned size, void** address, bool* openedExisting) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (Block& b : g_blocks) {
    if (!b.named || b.name != name) continue;
    if (b.size < size) return nullptr;  // as the host does: a smaller block is refused
    ++b.holders;
    *address = b.address;
    *openedExisting = true;
    return &b;
  }
  for (Block& b : g_blocks) {
    if (b.address != nullptr) continue;
    // Anonymous mappings start zero-filled. A removed block that is still held keeps its address,
    // so its slot stays taken.
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    b = Block{name, mapped, size, 1, true};
    *address = mapped;
    *openedExisting = false;
    return &b;
  }
  // All 16 slots are taken.
  return nullptr;
}

bool detach(void* handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  Block& b = *static_cast<Block*>(handle);
  if (b.holders <= 0) return false;
  // A named block with no holders stays mapped, so the next attach sees the same bytes.
  if (--b.holders == 0 && !b.named) release(b);
  return true;
}

}  // namespace

namespace kelto::dsp::testing {

void InstallForkedSharedBlocks() {
  kelto::dsp::PlatformHooks hooks;
  hooks.attachShared = &attach;
  hooks.detachShared = &detach;
  kelto::dsp::InstallPlatform(hooks);
}

void UninstallForkedSharedBlocks() { kelto::dsp::InstallPlatform({}); }

void RemoveForkedSharedBlock(const char* name) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (Block& b : g_blocks) {
    if (!b.named || b.name != name) continue;
    b.named = false;
    if (b.holders == 0) release(b);
  }
}

}  // namespace kelto::dsp::testing
