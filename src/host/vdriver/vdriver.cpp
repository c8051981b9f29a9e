#include "vdriver.h"

#include "paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelto::host::vdriver {
namespace {

constexpr std::uint32_t kMagic = 0x4B564452u;  // "KVDR"
constexpr std::uint32_t kVersion = 1;
// Never map more than this, whatever size another process gave the object.
constexpr std::size_t kMaxObjectBytes = std::size_t{1} << 30;

// The user client's state at the start of the shared object. Every field is
// reached through std::atomic_ref: the driver and any number of readers touch
// it from different processes.
struct ControlPage {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t openAnswer;
  std::int32_t driverPid;
  std::uint32_t startReports;
  std::uint32_t lastFrames;
  std::uint64_t lastHostTime;
  std::uint64_t reports;
  std::uint32_t writeIndex;
  std::uint32_t reserved;
};
static_assert(sizeof(ControlPage) <= kControlBytes);

template <typename T>
T load(const T& field, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <typename T>
void store(T& field, T value, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<T>(field).store(value, order);
}

ControlPage* controlOf(void* base) { return static_cast<ControlPage*>(base); }
RingHeader* ringOf(void* base) {
  return reinterpret_cast<RingHeader*>(static_cast<unsigned char*>(base) + kControlBytes);
}

// ---- fault guard for the driver's own accesses ------------------------------
//
// Any process of the user may cut the shared object short under our mapping;
// a store into a page past its new end then raises SIGBUS. The writer and the
// repair run their accesses under a jump target set on their own thread, and
// the process-wide handler jumps back there instead of ending the process.

thread_local sigjmp_buf* t_writerGuard = nullptr;
struct sigaction g_previousBusAction {};

void onBusError(int signalNumber, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_writerGuard) {
    t_writerGuard = nullptr;
    siglongjmp(*guard, 1);
  }
  // Not one of ours: hand it on, or let the access fault again unhandled.
  if ((g_previousBusAction.sa_flags & SA_SIGINFO) != 0 && g_previousBusAction.sa_sigaction != nullptr) {
    g_previousBusAction.sa_sigaction(signalNumber, info, context);
    return;
  }
  if (g_previousBusAction.sa_handler != SIG_DFL && g_previousBusAction.sa_handler != SIG_IGN &&
      g_previousBusAction.sa_handler != nullptr) {
    g_previousBusAction.sa_handler(signalNumber);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);
}

void installBusErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &onBusError;
    // The jump leaves the handler without restoring the mask, so the signal
    // must not be blocked while the handler runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previousBusAction);
  });
}

// Runs `access` with faults on the shared object caught. False when it faulted.
// No system call, no allocation: the audio thread may use it.
template <typename Access>
bool guarded(Access&& access) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0) != 0) return false;
  t_writerGuard = &guard;
  access();
  t_writerGuard = nullptr;
  return true;
}

// ---- connection table -------------------------------------------------------

constexpr std::uint32_t kSlots = 16;

struct Mapping {
  void* address;
  std::size_t bytes;
};

struct Slot {
  // Read without the lock by callStructMethod; written under it.
  std::atomic<Connection> handle{0};
  std::atomic<void*> base{nullptr};
  // Only under g_tableMutex.
  std::size_t objectBytes = 0;
  int fd = -1;
  std::vector<Mapping> mappings;
};

std::mutex g_tableMutex;
Slot g_slots[kSlots];
std::uint32_t g_generation = 0;

Slot* slotFor(Connection connection) {
  const std::uint32_t index = (connection & 0xFFu);
  if (index == 0 || index > kSlots) return nullptr;
  Slot& slot = g_slots[index - 1];
  if (slot.handle.load(std::memory_order_acquire) != connection) return nullptr;
  return &slot;
}

void releaseSlot(Slot& slot) {
  for (const Mapping& m : slot.mappings) ::munmap(m.address, m.bytes);
  slot.mappings.clear();
  slot.handle.store(0, std::memory_order_release);
  void* base = slot.base.exchange(nullptr, std::memory_order_acq_rel);
  if (base != nullptr) ::munmap(base, slot.objectBytes);
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  slot.objectBytes = 0;
}

// Opens the published object and checks that it is one a driver finished
// setting up. Returns the fd and its size, or a code.
int openObject(int* fdOut, std::size_t* bytesOut) {
  const std::string name = sharedObjectName();
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return kVdNotFound;
  struct stat st {};
  // Only the user's own ring: one another user placed under the name would
  // play their sound here, or take ours.
  if (::fstat(fd, &st) != 0 || !kelto::host::isOwnPrivate(st.st_uid, st.st_mode)) {
    ::close(fd);
    return kVdNotPermitted;
  }
  if (st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) < kControlBytes + kRingHeaderBytes ||
      static_cast<std::size_t>(st.st_size) > kMaxObjectBytes) {
    ::close(fd);
    return kVdNotReady;
  }
  *fdOut = fd;
  *bytesOut = static_cast<std::size_t>(st.st_size);
  return kVdSuccess;
}

void advanceCursor(RingHeader* ring, std::uint32_t frames) {
  const std::uint32_t ringFrames = load(ring->SampleFrames);
  if (ringFrames == 0) return;
  std::atomic_ref<std::uint32_t> cursor(ring->cursor);
  std::uint32_t current = cursor.load(std::memory_order_acquire);
  std::uint32_t next;
  do {
    next = static_cast<std::uint32_t>((std::uint64_t{current % ringFrames} + frames % ringFrames) % ringFrames);
  } while (!cursor.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire));
}

}  // namespace

std::string sharedObjectName() {
  std::string n = kelto::host::ipcName(kServiceClassName);
  for (char& c : n)
    if (c == '/') c = '_';
  return "/" + n;
}

// ---- user client ------------------------------------------------------------

int matchService(const char* className) {
  if (className == nullptr || std::strcmp(className, kServiceClassName) != 0) return kVdNotFound;
  const std::string name = sharedObjectName();
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return kVdNotFound;
  ::close(fd);
  return kVdSuccess;
}

int openService(std::uint32_t type, Connection* connection) {
  if (connection == nullptr) return kVdBadArgument;
  *connection = 0;
  if (type != kUserClientType) return kVdUnsupported;

  std::lock_guard<std::mutex> lock(g_tableMutex);
  Slot* free = nullptr;
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].handle.load(std::memory_order_relaxed) == 0 && g_slots[i].fd < 0) {
      free = &g_slots[i];
      index = i + 1;
      break;
    }
  }
  if (free == nullptr) return kVdNoResources;

  int fd = -1;
  std::size_t objectBytes = 0;
  if (const int rc = openObject(&fd, &objectBytes); rc != kVdSuccess) return rc;
  void* base = ::mmap(nullptr, objectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return kVdNoMemory;
  }
  const ControlPage* page = controlOf(base);
  if (load(page->magic) != kMagic || load(page->version) != kVersion) {
    ::munmap(base, objectBytes);
    ::close(fd);
    return kVdNotReady;
  }

  g_generation = (g_generation + 1) & 0xFFFFFFu;
  if (g_generation == 0) g_generation = 1;
  const Connection handle = (g_generation << 8) | index;
  free->fd = fd;
  free->objectBytes = objectBytes;
  free->base.store(base, std::memory_order_release);
  free->handle.store(handle, std::memory_order_release);
  *connection = handle;
  return kVdSuccess;
}

int closeService(Connection connection) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  Slot* slot = slotFor(connection);
  if (slot == nullptr) return kVdNotOpen;
  releaseSlot(*slot);
  return kVdSuccess;
}

int callStructMethod(Connection connection, std::uint32_t selector, const void* input, std::size_t inputBytes,
                     void* output, std::size_t* outputBytes) {
  Slot* slot = slotFor(connection);
  if (slot == nullptr) return kVdNotOpen;
  void* base = slot->base.load(std::memory_order_acquire);
  if (base == nullptr) return kVdNotOpen;
  ControlPage* page = controlOf(base);

  switch (selector) {
    case kSelectorOpen: {
      if (output == nullptr || outputBytes == nullptr || *outputBytes < sizeof(std::uint32_t)) return kVdBadArgument;
      const std::uint32_t answer = load(page->openAnswer);
      std::memcpy(output, &answer, sizeof answer);
      *outputBytes = sizeof answer;
      return kVdSuccess;
    }
    case kSelectorReport: {
      if (input == nullptr || inputBytes != kReportInputBytes) return kVdBadArgument;
      std::uint32_t frames = 0;
      std::uint64_t hostTime = 0;
      std::memcpy(&frames, input, sizeof frames);
      std::memcpy(&hostTime, static_cast<const unsigned char*>(input) + 4, sizeof hostTime);
      if (frames == 0 && hostTime == 0) {
        std::atomic_ref<std::uint32_t>(page->startReports).fetch_add(1, std::memory_order_acq_rel);
      } else {
        advanceCursor(ringOf(base), frames);
      }
      store(page->lastFrames, frames);
      store(page->lastHostTime, hostTime);
      std::atomic_ref<std::uint64_t>(page->reports).fetch_add(1, std::memory_order_acq_rel);
      if (outputBytes != nullptr) *outputBytes = 0;
      return kVdSuccess;
    }
    case kSelectorWritePosition: {
      if (output == nullptr || outputBytes == nullptr || *outputBytes < sizeof(std::uint32_t)) return kVdBadArgument;
      const std::uint32_t position = load(page->writeIndex);
      std::memcpy(output, &position, sizeof position);
      *outputBytes = sizeof position;
      return kVdSuccess;
    }
    default:
      return kVdUnsupported;
  }
}

int mapMemory(Connection connection, std::uint32_t memoryType, std::size_t bytes, void** address,
              std::size_t* mappedBytes) {
  if (address == nullptr) return kVdBadArgument;
  *address = nullptr;
  if (mappedBytes != nullptr) *mappedBytes = 0;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  Slot* slot = slotFor(connection);
  if (slot == nullptr) return kVdNotOpen;
  if (memoryType != kMemoryTypeRing) return kVdUnsupported;
  const std::size_t available = slot->objectBytes - kControlBytes;
  if (bytes == 0) bytes = available;
  if (bytes > available) return kVdNoMemory;
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, slot->fd, kControlBytes);
  if (mapped == MAP_FAILED) return kVdNoMemory;
  slot->mappings.push_back({mapped, bytes});
  *address = mapped;
  if (mappedBytes != nullptr) *mappedBytes = bytes;
  return kVdSuccess;
}

int unmapMemory(Connection connection, void* address) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  Slot* slot = slotFor(connection);
  if (slot == nullptr) return kVdNotOpen;
  auto it = std::find_if(slot->mappings.begin(), slot->mappings.end(),
                         [address](const Mapping& m) { return m.address == address; });
  if (it == slot->mappings.end()) return kVdBadArgument;
  ::munmap(it->address, it->bytes);
  slot->mappings.erase(it);
  return kVdSuccess;
}

// ---- driver -----------------------------------------------------------------

std::unique_ptr<VirtualDriver> VirtualDriver::publish(const DriverOptions& options, std::string* error) {
  auto fail = [error](std::string why) -> std::unique_ptr<VirtualDriver> {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  if (options.ringFrames < 2 || options.channels == 0) return fail("ring needs at least 2 frames and 1 channel");
  const std::uint64_t ringBytes =
      kRingHeaderBytes + std::uint64_t{options.ringFrames} * options.channels * sizeof(float);
  // The service maps a fixed size; offer at least that much so its mapping
  // succeeds even for a smaller ring.
  const std::uint64_t regionBytes = std::max<std::uint64_t>(ringBytes, kServiceRingMapBytes);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t objectBytes = (kControlBytes + regionBytes + page - 1) / page * page;
  if (objectBytes > kMaxObjectBytes) return fail("ring too large");

  const std::string name = sharedObjectName();
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Replace what a driver that is gone left behind; never a live one.
    pid_t owner = 0;
    const int old = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (old >= 0) {
      struct stat st {};
      if (::fstat(old, &st) == 0 && st.st_uid != ::geteuid()) {
        ::close(old);
        return fail(kelto::host::notOwnPrivateMessage(name, st.st_uid, st.st_mode));
      }
      if (::fstat(old, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(ControlPage)) {
        void* p = ::mmap(nullptr, sizeof(ControlPage), PROT_READ, MAP_SHARED, old, 0);
        if (p != MAP_FAILED) {
          owner = load(controlOf(p)->driverPid);
          ::munmap(p, sizeof(ControlPage));
        }
      }
      ::close(old);
    }
    if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM))
      return fail("a driver is already running (pid " + std::to_string(owner) + ")");
    ::shm_unlink(name.c_str());
    fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return fail(std::string("cannot create ") + name + ": " + std::strerror(errno));
  // shm_open honours the umask; the ring is the user's own.
  ::fchmod(fd, 0600);
  if (::ftruncate(fd, static_cast<off_t>(objectBytes)) != 0) {
    const int e = errno;
    ::close(fd);
    ::shm_unlink(name.c_str());
    return fail(std::string("cannot size ") + name + ": " + std::strerror(e));
  }
  void* base = ::mmap(nullptr, objectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    ::shm_unlink(name.c_str());
    return fail(std::string("cannot map ") + name + ": " + std::strerror(e));
  }
  installBusErrorHandler();

  std::unique_ptr<VirtualDriver> driver(new VirtualDriver());
  driver->name_ = name;
  driver->fd_ = fd;
  driver->base_ = base;
  driver->bytes_ = static_cast<std::size_t>(objectBytes);
  driver->ringFrames_ = options.ringFrames;
  driver->channels_ = options.channels;
  driver->latencyFrames_ = std::clamp<std::uint32_t>(options.latencyFrames, 1, options.ringFrames / 2);
  driver->openAnswer_ = options.openAnswer;
  driver->writeControl();
  driver->resync(0);
  return driver;
}

void VirtualDriver::writeControl() {
  RingHeader* ring = ringOf(base_);
  store(ring->SampleFrames, ringFrames_);
  store(ring->Channels, channels_);
  store(ring->cursor, 0u);
  store(ring->cycleCount, 0u);
  ControlPage* pageOut = controlOf(base_);
  store(pageOut->driverPid, static_cast<std::int32_t>(::getpid()));
  store(pageOut->openAnswer, openAnswer_);
  store(pageOut->version, kVersion);
  // Last: a reader that sees the magic sees a finished ring.
  store(pageOut->magic, kMagic);
}

bool VirtualDriver::republishIfDamaged(std::string* what) {
  if (base_ == nullptr || fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  std::string why;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < bytes_) {
    why = "the ring was cut to " + std::to_string(st.st_size) + " bytes";
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
      if (what != nullptr) *what = why + "; cannot restore it: " + std::strerror(errno);
      return false;
    }
  }
  bool intact = false;
  if (!guarded([&] { intact = load(controlOf(base_)->magic) == kMagic; })) intact = false;
  if (why.empty() && !intact) why = "the ring's control page was wiped";
  if (why.empty() && writerFaults_.load(std::memory_order_acquire) != seenWriterFaults_)
    why = "the writer lost the ring";
  if (why.empty()) return false;
  seenWriterFaults_ = writerFaults_.load(std::memory_order_acquire);
  // What a cut leaves behind reads as zeros: set the ring up again and have
  // the writer start over ahead of the cursor.
  if (!guarded([this] { writeControl(); })) {
    if (what != nullptr) *what = why + "; it was cut again while being restored";
    return false;
  }
  republished_.fetch_add(1, std::memory_order_acq_rel);
  if (what != nullptr) *what = why + "; republished";
  return true;
}

VirtualDriver::~VirtualDriver() {
  if (base_ != nullptr) {
    // Withdraw the name only while it is still ours.
    const pid_t self = ::getpid();
    const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat named {};
      struct stat own {};
      const bool same = ::fstat(fd, &named) == 0 && ::fstat(fd_, &own) == 0 && named.st_dev == own.st_dev &&
                        named.st_ino == own.st_ino;
      ::close(fd);
      bool ours = false;
      if (same) guarded([&] { ours = load(controlOf(base_)->driverPid) == self; });
      if (ours) ::shm_unlink(name_.c_str());
    }
    // Readers learn that the driver is gone from the open answer.
    guarded([this] { store(controlOf(base_)->openAnswer, 0u); });
    ::munmap(base_, bytes_);
  }
  if (fd_ >= 0) ::close(fd_);
}

void VirtualDriver::resync(std::uint32_t cursor) {
  float* data = samples();
  cursor %= ringFrames_;
  // Clear the gap between the reader and the new write position so the
  // reader hears silence there, not frames from a ring ago.
  for (std::uint32_t i = 0; i < latencyFrames_; ++i) {
    const std::uint32_t frame = (cursor + i) % ringFrames_;
    std::memset(data + std::size_t{frame} * channels_, 0, sizeof(float) * channels_);
  }
  writeIndex_ = (cursor + latencyFrames_) % ringFrames_;
  seenStartReports_ = load(controlOf(base_)->startReports);
  store(controlOf(base_)->writeIndex, writeIndex_);
}

bool VirtualDriver::writerMayTouch() {
  const std::uint64_t republished = republished_.load(std::memory_order_acquire);
  if (republished != seenRepublished_) {
    // The ring was set up again: its cursor and contents are new.
    seenRepublished_ = republished;
    writerLost_ = false;
    if (!guarded([this] { resync(0); })) writerLost_ = true;
  }
  return !writerLost_;
}

void VirtualDriver::writerFaulted() {
  writerLost_ = true;
  writerFaults_.fetch_add(1, std::memory_order_acq_rel);
}

void VirtualDriver::write(const float* interleaved, std::uint32_t frames) {
  if (base_ == nullptr || interleaved == nullptr) return;
  // Frames that meet a lost ring are dropped until it is republished.
  if (!writerMayTouch()) return;
  if (!guarded([&] { writeGuarded(interleaved, frames); })) writerFaulted();
}

void VirtualDriver::writeGuarded(const float* interleaved, std::uint32_t frames) {
  RingHeader* ring = ringOf(base_);
  ControlPage* page = controlOf(base_);
  float* data = samples();
  const std::uint32_t maxChunk = std::max<std::uint32_t>(1, ringFrames_ / 2);
  while (frames > 0) {
    const std::uint32_t chunk = std::min(frames, maxChunk);
    const std::uint32_t cursor = load(ring->cursor) % ringFrames_;
    const std::uint32_t fill = (writeIndex_ + ringFrames_ - cursor) % ringFrames_;
    // A reader that (re)started, or a writer that would run into the cursor
    // (reader stalled, or reader overtook the writer): start over ahead of it.
    if (load(page->startReports) != seenStartReports_ || fill + chunk >= ringFrames_) resync(cursor);

    std::uint32_t done = 0;
    while (done < chunk) {
      const std::uint32_t run = std::min(chunk - done, ringFrames_ - writeIndex_);
      std::memcpy(data + std::size_t{writeIndex_} * channels_, interleaved + std::size_t{done} * channels_,
                  sizeof(float) * std::size_t{run} * channels_);
      done += run;
      writeIndex_ += run;
      if (writeIndex_ == ringFrames_) {
        writeIndex_ = 0;
        std::atomic_ref<std::uint32_t>(ring->cycleCount).fetch_add(1, std::memory_order_acq_rel);
      }
    }
    store(page->writeIndex, writeIndex_);
    interleaved += std::size_t{chunk} * channels_;
    frames -= chunk;
  }
}

void VirtualDriver::writeLive(const float* interleaved, std::uint32_t frames, std::uint64_t cycleTime,
                              std::uint64_t periodNanos) {
  if (base_ == nullptr || interleaved == nullptr || frames == 0) return;
  if (!writerMayTouch()) return;
  if (!guarded([&] { writeLiveGuarded(interleaved, frames, cycleTime, periodNanos); })) writerFaulted();
}

void VirtualDriver::writeLiveGuarded(const float* interleaved, std::uint32_t frames, std::uint64_t cycleTime,
                                     std::uint64_t periodNanos) {
  RingHeader* ring = ringOf(base_);
  ControlPage* page = controlOf(base_);
  float* data = samples();
  const std::uint32_t R = ringFrames_;
  frames = std::min(frames, R / 8);
  const std::uint32_t cursor = load(ring->cursor) % R;
  const std::uint32_t readerBlock = std::min(load(page->lastFrames), R / 8);
  // The reader may take a larger block than we write; it then needs that
  // block queued when it reads.
  const std::uint32_t block = std::max(readerBlock, frames);
  const std::uint64_t reports = load(page->reports);
  const std::uint64_t readsSince = reports - liveReportsSeen_;
  liveReportsSeen_ = reports;
  // What the reader took since our last write; more than was queued then
  // means it ran past the write position (however far: the cursor may have
  // gone round the ring).
  const bool ranPast = readsSince * readerBlock > liveQueued_;
  // Frames queued before this write: none beyond the excess of the reader's
  // block when the reader has read in this cycle already, else one block, so
  // that the reader takes next cycle what is written now. The reader reports
  // the cycle it read in, so this is known, not guessed.
  const bool known = cycleTime != 0;
  const std::uint64_t lastRead = load(page->lastHostTime);
  const bool readThisCycle = known && lastRead == cycleTime;
  const std::uint32_t target = readThisCycle ? block - frames : block;
  // A reader that takes larger blocks than we write reads only every few
  // cycles, so the fill before a write saws between those bounds; without the
  // cycle, either order is accepted.
  const bool sawtooth = block > frames;
  const std::uint32_t least = sawtooth || !known ? 0 : target;
  const std::uint32_t most = sawtooth ? 2 * block - frames : known ? target : block;
  // Cycles a side did not run in since our last write, from the cycle times:
  // ours directly; the reader's from the reads there should have been, one a
  // cycle (more when it takes smaller blocks than we write) in whichever
  // order. A reader that stands still may have stopped: its misses count once
  // it reads on, not when it starts over. A side away for longer than
  // kIdleCycles was idle (the sink between two clients), not late.
  std::uint64_t writerMissed = 0;
  std::uint64_t readerMissed = 0;
  if (known && periodNanos > 0 && liveLastCycle_ != 0 && cycleTime > liveLastCycle_) {
    const std::uint64_t elapsed =
        std::max<std::uint64_t>(1, (cycleTime - liveLastCycle_ + periodNanos / 2) / periodNanos);
    writerMissed = elapsed - 1;
    if (!sawtooth && readerBlock > 0) {
      const std::uint64_t perCycle = std::max<std::uint32_t>(1, frames / readerBlock);
      const std::uint64_t expected =
          perCycle * (elapsed - 1 + (readThisCycle ? 1 : 0) + (liveReadAtLastWrite_ ? 0 : 1));
      if (readsSince < expected) readerMissed = (expected - readsSince + perCycle - 1) / perCycle;
    }
  }
  const bool catchUp = known && cycleTime == liveLastCycle_;  // a second write in one cycle
  const bool wereAway = readsSince * std::max<std::uint64_t>(readerBlock, 1) > 2 * std::uint64_t{block};
  const std::uint32_t starts = load(page->startReports);
  if (starts != seenStartReports_) {
    liveReaderMissesPending_ = 0;
  } else {
    liveReaderMissesPending_ += readerMissed;
    if (readsSince > 0) {
      if (liveReaderMissesPending_ <= kIdleCycles)
        liveMisses_.fetch_add(liveReaderMissesPending_, std::memory_order_relaxed);
      liveReaderMissesPending_ = 0;
    }
  }
  if (writerMissed > 0 && writerMissed <= kIdleCycles) liveMisses_.fetch_add(writerMissed, std::memory_order_relaxed);
  // The side that missed catches up in the cycles after (two reads or two
  // writes in one cycle): what the miss and the catching up leave wrong in
  // the fill is put right too, but it is no fault of the fill.
  if (writerMissed > 0 || readerMissed > 0 || catchUp || wereAway) liveMissAftermath_ = kMissAftermathCycles;
  const bool missed = liveMissAftermath_ > 0;
  if (liveMissAftermath_ > 0) --liveMissAftermath_;
  liveLastCycle_ = cycleTime;
  liveReadAtLastWrite_ = readThisCycle;
  const std::uint32_t fill = (writeIndex_ + R - cursor) % R;
  auto restartAt = [&](std::uint32_t queued) {
    for (std::uint32_t i = 0; i < queued; ++i)
      std::memset(data + std::size_t{(cursor + i) % R} * channels_, 0, sizeof(float) * channels_);
    writeIndex_ = (cursor + queued) % R;
  };
  if (starts != seenStartReports_) {
    // A reader that (re)starts hears nothing left over from before.
    seenStartReports_ = starts;
    std::memset(data, 0, sizeof(float) * std::size_t{R} * channels_);
    restartAt(target);
  } else if (ranPast || fill > R / 2 || fill + frames / 2 < least) {
    // The reader ran past the write position, or would next cycle: silence
    // in front of the new frames.
    if (!missed) liveOvertakes_.fetch_add(1, std::memory_order_relaxed);
    restartAt(target);
  } else if (fill > most + frames / 2) {
    // More queued than the reader will take: keep what it needs, drop the
    // rest, clear behind.
    if (!missed) liveDrops_.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t keep = (cursor + (sawtooth ? block : target)) % R;
    for (std::uint32_t i = keep; i != writeIndex_; i = (i + 1) % R)
      std::memset(data + std::size_t{i} * channels_, 0, sizeof(float) * channels_);
    writeIndex_ = keep;
  }
  std::uint32_t done = 0;
  while (done < frames) {
    const std::uint32_t run = std::min(frames - done, R - writeIndex_);
    std::memcpy(data + std::size_t{writeIndex_} * channels_, interleaved + std::size_t{done} * channels_,
                sizeof(float) * std::size_t{run} * channels_);
    done += run;
    writeIndex_ += run;
    if (writeIndex_ == R) {
      writeIndex_ = 0;
      std::atomic_ref<std::uint32_t>(ring->cycleCount).fetch_add(1, std::memory_order_acq_rel);
    }
  }
  store(page->writeIndex, writeIndex_);
  const std::uint32_t queued = (writeIndex_ + R - cursor) % R;
  liveQueued_ = queued;
  const std::uint32_t stillTaken = readThisCycle ? 0 : std::min(queued, readerBlock);
  liveFill_.store(queued - stillTaken, std::memory_order_relaxed);
}

VirtualDriver::LiveStats VirtualDriver::liveStats() const {
  return {liveDrops_.load(std::memory_order_relaxed), liveOvertakes_.load(std::memory_order_relaxed),
          liveMisses_.load(std::memory_order_relaxed), liveFill_.load(std::memory_order_relaxed)};
}

std::string VirtualDriver::describeLiveStatsChange(LiveStats* last) const {
  const LiveStats now = liveStats();
  if (last == nullptr || (now.drops == last->drops && now.overtakes == last->overtakes &&
                          now.misses == last->misses && now.fill == last->fill))
    return {};
  std::string line = "live ring: drops " + std::to_string(now.drops) + " (+" + std::to_string(now.drops - last->drops) +
                     "), overtakes " + std::to_string(now.overtakes) + " (+" +
                     std::to_string(now.overtakes - last->overtakes) + "), misses " + std::to_string(now.misses) +
                     " (+" + std::to_string(now.misses - last->misses) + "), fill " + std::to_string(now.fill) +
                     " frames";
  *last = now;
  return line;
}

RingHeader VirtualDriver::header() const {
  const RingHeader* ring = ringOf(base_);
  return {load(ring->SampleFrames), load(ring->Channels), load(ring->cursor), load(ring->cycleCount)};
}

ReportState VirtualDriver::reportState() const {
  const ControlPage* page = controlOf(base_);
  return {load(page->lastFrames), load(page->lastHostTime), load(page->reports), load(page->startReports)};
}

void VirtualDriver::setHeader(const RingHeader& header) {
  RingHeader* ring = ringOf(base_);
  store(ring->SampleFrames, header.SampleFrames);
  store(ring->Channels, header.Channels);
  store(ring->cursor, header.cursor);
  store(ring->cycleCount, header.cycleCount);
}

void VirtualDriver::setWriteIndex(std::uint32_t frame) { store(controlOf(base_)->writeIndex, frame); }

void VirtualDriver::setOpenAnswer(std::uint32_t answer) { store(controlOf(base_)->openAnswer, answer); }

float* VirtualDriver::samples() {
  return reinterpret_cast<float*>(static_cast<unsigned char*>(base_) + kControlBytes + kRingHeaderBytes);
}

}  // namespace kelto::host::vdriver
