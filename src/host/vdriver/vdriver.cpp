#include "vdriver.h"

#include "paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The driver of this process, if one is published. A forked child inherits
// the record but not the driver's thread: it counts only in the process that
// published.
std::mutex g_localMutex;
VirtualDriver* g_localDriver = nullptr;
pid_t g_localPid = 0;
int g_localFd = -1;
std::size_t g_localBytes = 0;

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

// Checks an object a driver handed over: the user's own, mode 0600, a
// plausible size. Its size on success.
int checkObject(int fd, std::size_t* bytesOut, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = "the driver handed over something that is not a shared-memory object";
    return kVdNotReady;
  }
  // Only the user's own ring: one of another user would play their sound
  // here, or take ours.
  if (!kelto::host::isOwnPrivate(st.st_uid, st.st_mode)) {
    if (why) *why = kelto::host::notOwnPrivateMessage("the driver's ring", st.st_uid, st.st_mode);
    return kVdNotPermitted;
  }
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < kControlBytes + kRingHeaderBytes ||
      static_cast<std::size_t>(st.st_size) > kMaxObjectBytes) {
    if (why) *why = "the driver's ring holds " + std::to_string(st.st_size) + " bytes";
    return kVdNotReady;
  }
  *bytesOut = static_cast<std::size_t>(st.st_size);
  return kVdSuccess;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connected socket to whatever listens at `path`, or -1.
int connectTo(const std::string& path) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) return -1;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool peerOf(int s, ucred* peer) {
  socklen_t length = sizeof *peer;
  return ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, peer, &length) == 0 && length == sizeof *peer;
}

// A listening socket at `path` (mode 0600), and what the path names then.
int listenAt(const std::string& path, struct stat* bound, std::string* error) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    *error = "the path " + path + " is too long for a Unix-domain socket";
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  // The mode of the socket decides the mode of the file bind makes.
  ::fchmod(s, 0600);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = errno == EADDRINUSE ? std::string("a driver is already running")
                                 : "cannot listen at " + path + ": " + std::strerror(errno);
    ::close(s);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(s, 16) != 0 || ::lstat(path.c_str(), bound) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    ::close(s);
    return -1;
  }
  return s;
}

// What a driver sends with the object: the bytes a reader maps.
struct HandOver {
  std::uint64_t bytes;
};

// Asks the driver at rendezvousPath() for the ring object.
int fetchObject(int* fdOut, std::size_t* bytesOut, std::string* why) {
  const std::string path = rendezvousPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kVdNotFound;
  if (!kelto::host::isOwnPrivate(st.st_uid, st.st_mode)) {
    if (why) *why = kelto::host::notOwnPrivateMessage("the ring's rendezvous " + path, st.st_uid, st.st_mode);
    return kVdNotPermitted;
  }
  if (!S_ISSOCK(st.st_mode)) {
    if (why) *why = "the ring's rendezvous " + path + " is not a socket";
    return kVdNotReady;
  }
  const int s = connectTo(path);
  if (s < 0) {
    if (why) *why = "no driver answers at " + path;
    return kVdNotFound;
  }
  ucred peer {};
  if (!peerOf(s, &peer) || peer.uid != ::geteuid()) {
    if (why) *why = "the process answering at " + path + " runs as uid " + std::to_string(peer.uid) + ", not as uid " +
                    std::to_string(::geteuid()) + "; it is not used";
    ::close(s);
    return kVdNotPermitted;
  }
  // A driver answers at once; one that does not is not waited for long.
  timeval limit{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  HandOver handOver{};
  iovec io{&handOver, sizeof handOver};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(s, &message, MSG_CMSG_CLOEXEC);
  ::close(s);
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      if (fd < 0)
        fd = received;
      else
        ::close(received);
    }
  }
  if (got != static_cast<ssize_t>(sizeof handOver) || fd < 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
    if (fd >= 0) ::close(fd);
    if (why) *why = "the driver at " + path + " handed over no ring";
    return kVdNotReady;
  }
  std::size_t bytes = 0;
  if (const int rc = checkObject(fd, &bytes, why); rc != kVdSuccess) {
    ::close(fd);
    return rc;
  }
  *fdOut = fd;
  *bytesOut = bytes;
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

std::string ringName() {
  std::string n = kelto::host::ipcName(kServiceClassName);
  for (char& c : n)
    if (c == '/') c = '_';
  return n;
}

std::string wellKnownName() {
  // Worked out here rather than through ipcName, which may make names no one
  // else can predict: this is the one a squatter would take.
  const std::string ns = kelto::host::ipcNamespace();
  std::string n = (ns.empty() ? "u" + std::to_string(::geteuid()) : ns) + "." + kServiceClassName;
  for (char& c : n)
    if (c == '/') c = '_';
  return n;
}

std::string rendezvousPath() { return kelto::host::ipcPath(std::string("/tmp/") + kServiceClassName); }

std::string objectPathOf(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const std::string target = "/memfd:" + ringName() + " (deleted)";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code linkError;
    const auto link = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && link.string() == target) return entry.path().string();
  }
  return {};
}

// ---- user client ------------------------------------------------------------

int matchService(const char* className) {
  if (className == nullptr || std::strcmp(className, kServiceClassName) != 0) return kVdNotFound;
  {
    std::lock_guard<std::mutex> lock(g_localMutex);
    if (g_localDriver != nullptr && g_localPid == ::getpid()) return kVdSuccess;
  }
  struct stat st {};
  return ::lstat(rendezvousPath().c_str(), &st) == 0 ? kVdSuccess : kVdNotFound;
}

int openService(std::uint32_t type, Connection* connection, std::string* why) {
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
  {
    // The driver of this process hands its object over directly, whole.
    std::lock_guard<std::mutex> local(g_localMutex);
    if (g_localDriver != nullptr && g_localPid == ::getpid()) {
      g_localDriver->repairForReader();
      fd = ::fcntl(g_localFd, F_DUPFD_CLOEXEC, 0);
      objectBytes = g_localBytes;
      if (fd < 0) return kVdNoResources;
    }
  }
  if (fd < 0) {
    if (const int rc = fetchObject(&fd, &objectBytes, why); rc != kVdSuccess) return rc;
  }
  void* base = ::mmap(nullptr, objectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return kVdNoMemory;
  }
  // The object may be cut short by now: a fault reads as "not ready".
  installBusErrorHandler();
  bool ready = false;
  guarded([&] {
    const ControlPage* page = controlOf(base);
    ready = load(page->magic) == kMagic && load(page->version) == kVersion;
  });
  if (!ready) {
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

// The thread that hands the ring to readers in other processes. It owns the
// listening socket in use; a new one (after the rendezvous was taken away)
// reaches it through the wake pipe, as does -1 to stop.
struct VirtualDriver::Server {
  std::string path;
  // What the path named when the socket in use was bound (repairs only).
  dev_t boundDev = 0;
  ino_t boundIno = 0;
  // An object at the path that is not ours and was told about already, and
  // a failure to bind again that was (so each is told once).
  dev_t foreignDev = 0;
  ino_t foreignIno = 0;
  bool bindFailed = false;
  int wake[2] = {-1, -1};
  std::thread thread;

  void run(VirtualDriver* driver, int listening) {
    for (;;) {
      pollfd fds[2] = {{listening, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        int next = -1;
        if (::read(wake[0], &next, sizeof next) != static_cast<ssize_t>(sizeof next) || next < 0) break;
        ::close(listening);
        listening = next;
        continue;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      serve(driver, peer);
      ::close(peer);
    }
    ::close(listening);
  }

  static void serve(VirtualDriver* driver, int peer) {
    ucred who {};
    // Only processes of the user get the ring.
    if (!peerOf(peer, &who) || who.uid != ::geteuid()) return;
    driver->repairForReader();
    timeval limit{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    HandOver handOver{driver->bytes_};
    iovec io{&handOver, sizeof handOver};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &driver->fd_, sizeof(int));
    ::sendmsg(peer, &message, MSG_NOSIGNAL);
  }
};

std::unique_ptr<VirtualDriver> VirtualDriver::publish(const DriverOptions& options, std::string* error,
                                                      std::string* notice) {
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

  std::unique_lock<std::mutex> local(g_localMutex);
  if (g_localDriver != nullptr && g_localPid == ::getpid())
    return fail("a driver is already running (pid " + std::to_string(::getpid()) + ")");

  const std::string name = ringName();
  // Another user can place an object under the ring's well-known name in
  // /dev/shm; the ring has no name there, so it only gets told.
  struct stat squatted {};
  const std::string oldPlace = "/dev/shm/" + wellKnownName();
  if (notice != nullptr && ::lstat(oldPlace.c_str(), &squatted) == 0 &&
      !kelto::host::isOwnPrivate(squatted.st_uid, squatted.st_mode))
    *notice = kelto::host::notOwnPrivateMessage("the object " + oldPlace + " under the ring's name", squatted.st_uid,
                                                squatted.st_mode) +
              "; the ring goes without a name in /dev/shm";

  std::unique_ptr<Server> server;
  int listening = -1;
  if (options.reach == Reach::userProcesses) {
    server = std::make_unique<Server>();
    server->path = rendezvousPath();
    struct stat st {};
    if (::lstat(server->path.c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid())
        return fail(kelto::host::notOwnPrivateMessage("the ring's rendezvous " + server->path, st.st_uid, st.st_mode));
      if (S_ISSOCK(st.st_mode)) {
        const int s = connectTo(server->path);
        if (s >= 0) {
          ucred peer {};
          const bool known = peerOf(s, &peer);
          ::close(s);
          return fail("a driver is already running" +
                      (known ? " (pid " + std::to_string(peer.pid) + ")" : std::string()));
        }
      }
      // Left by a driver that is gone, or something of the user's in the way.
      ::unlink(server->path.c_str());
    }
    struct stat bound {};
    std::string why;
    listening = listenAt(server->path, &bound, &why);
    if (listening < 0) return fail(why);
    server->boundDev = bound.st_dev;
    server->boundIno = bound.st_ino;
  }
  auto withdraw = [&] {
    if (listening >= 0) {
      ::unlink(server->path.c_str());
      ::close(listening);
    }
  };

  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    withdraw();
    return fail(std::string("cannot create the ring: ") + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  if (::ftruncate(fd, static_cast<off_t>(objectBytes)) != 0) {
    const int e = errno;
    ::close(fd);
    withdraw();
    return fail(std::string("cannot size the ring: ") + std::strerror(e));
  }
  void* base = ::mmap(nullptr, objectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    withdraw();
    return fail(std::string("cannot map the ring: ") + std::strerror(e));
  }
  installBusErrorHandler();

  std::unique_ptr<VirtualDriver> driver(new VirtualDriver());
  driver->ownerPid_ = ::getpid();
  driver->fd_ = fd;
  driver->base_ = base;
  driver->bytes_ = static_cast<std::size_t>(objectBytes);
  driver->ringFrames_ = options.ringFrames;
  driver->channels_ = options.channels;
  driver->latencyFrames_ = std::clamp<std::uint32_t>(options.latencyFrames, 1, options.ringFrames / 2);
  driver->openAnswer_ = options.openAnswer;
  // Any process of the user may cut the object from the moment it has a size;
  // the first check then sets the ring up again, as after any later cut.
  if (!guarded([&driver] {
        driver->writeControl();
        driver->resync(0);
      }))
    driver->writerFaulted();
  if (server) {
    if (::pipe2(server->wake, O_CLOEXEC) != 0) {
      withdraw();
      return fail(std::string("cannot start serving the ring: ") + std::strerror(errno));
    }
    Server* s = server.get();
    VirtualDriver* d = driver.get();
    server->thread = std::thread([s, d, listening] { s->run(d, listening); });
    driver->server_ = std::move(server);
  }
  g_localDriver = driver.get();
  g_localPid = driver->ownerPid_;
  g_localFd = fd;
  g_localBytes = driver->bytes_;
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

namespace {
void addNote(std::string* notes, const std::string& note) {
  if (!notes->empty()) *notes += "; ";
  *notes += note;
}
}  // namespace

void VirtualDriver::repairRing(std::string* notes) {
  bool lost = false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    if ((st.st_mode & 07777) != 0600) {
      if (::fchmod(fd_, 0600) == 0)
        addNote(notes, "the ring's mode was " + octal(st.st_mode) + "; set back to 0600");
      else
        addNote(notes, "the ring's mode is " + octal(st.st_mode) + "; cannot set it back: " + std::strerror(errno));
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size != bytes_) {
      // Grown, the ring itself is intact; cut short, what lay past the cut is gone.
      const bool cut = size < bytes_;
      const std::string was = std::string(cut ? "the ring was cut to " : "the ring was grown to ") +
                              std::to_string(size) + " bytes";
      if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
        addNote(notes, was + "; cannot size it back: " + std::strerror(errno));
        return;
      }
      addNote(notes, was + (cut ? "" : "; sized back to " + std::to_string(bytes_)));
      lost = cut;
    }
  }
  if (!lost) {
    bool pageIntact = false;
    RingHeader h{};
    const bool read = guarded([&] {
      const ControlPage* page = controlOf(base_);
      pageIntact = load(page->magic) == kMagic && load(page->version) == kVersion &&
                   load(page->openAnswer) == openAnswer_;
      h = header();
    });
    // The writer's state: first what it took up, then whether it gave up since.
    const std::uint64_t writerSeen = seenRepublished_.load(std::memory_order_acquire);
    const bool writerLost = writerLost_.load(std::memory_order_acquire);
    if (!read || !pageIntact) {
      addNote(notes, "the ring's control page was wiped");
      lost = true;
    } else if (h.SampleFrames != ringFrames_ || h.Channels != channels_ || h.cursor >= ringFrames_) {
      // What a cut leaves behind reads as zeros, also once the size is back.
      addNote(notes, "the ring's header was wiped (SampleFrames = " + std::to_string(h.SampleFrames) +
                         ", Channels = " + std::to_string(h.Channels) + ", cursor = " + std::to_string(h.cursor) +
                         ")");
      lost = true;
    } else if (writerLost && writerSeen == republished_.load(std::memory_order_acquire)) {
      addNote(notes, "the writer lost the ring");
      lost = true;
    }
  }
  if (!lost) return;
  // Set the ring up again and have the writer start over ahead of the cursor.
  if (!guarded([this] { writeControl(); })) {
    addNote(notes, "it was cut again while being set up; the next check tries again");
    return;
  }
  republished_.fetch_add(1, std::memory_order_acq_rel);
  addNote(notes, "the ring is republished");
}

void VirtualDriver::repairRendezvous(std::string* notes) {
  Server& s = *server_;
  struct stat st {};
  const bool present = ::lstat(s.path.c_str(), &st) == 0;
  if (present && st.st_dev == s.boundDev && st.st_ino == s.boundIno) {
    if ((st.st_mode & 07777) != 0600 && ::chmod(s.path.c_str(), 0600) == 0)
      addNote(notes, "the ring's rendezvous " + s.path + " had mode " + octal(st.st_mode) + "; set back to 0600");
    return;
  }
  // Told once for each object found there, not at every check.
  if (present && st.st_dev == s.foreignDev && st.st_ino == s.foreignIno) return;
  if (present && st.st_uid != ::geteuid()) {
    addNote(notes, kelto::host::notOwnPrivateMessage("the object now at the ring's rendezvous " + s.path, st.st_uid,
                                                     st.st_mode) +
                       "; other processes cannot reach the ring while it is there");
    s.foreignDev = st.st_dev;
    s.foreignIno = st.st_ino;
    return;
  }
  if (present && S_ISSOCK(st.st_mode)) {
    // Another driver of the user that started since answers there: the two
    // would take the path from each other for ever; the newer one keeps it.
    if (const int other = connectTo(s.path); other >= 0) {
      ::close(other);
      addNote(notes, "another driver answers at the ring's rendezvous " + s.path +
                         " now; other processes reach that one, not this");
      s.foreignDev = st.st_dev;
      s.foreignIno = st.st_ino;
      return;
    }
  }
  const std::string was = present ? "was replaced by another object" : "was removed";
  if (present) ::unlink(s.path.c_str());
  struct stat bound {};
  std::string why;
  const int listening = listenAt(s.path, &bound, &why);
  if (listening < 0) {
    if (!s.bindFailed) addNote(notes, "the ring's rendezvous " + s.path + " " + was + "; " + why);
    s.bindFailed = true;
    return;
  }
  if (::write(s.wake[1], &listening, sizeof listening) != static_cast<ssize_t>(sizeof listening)) {
    ::unlink(s.path.c_str());
    ::close(listening);
    return;
  }
  s.boundDev = bound.st_dev;
  s.boundIno = bound.st_ino;
  s.foreignDev = 0;
  s.foreignIno = 0;
  s.bindFailed = false;
  addNote(notes, "the ring's rendezvous " + s.path + " " + was + "; it is in place again");
}

void VirtualDriver::repairForReader() {
  std::lock_guard<std::mutex> lock(repairMutex_);
  std::string found;
  repairRing(&found);
  if (!found.empty()) addNote(&notes_, found + " (found as a reader opened the ring)");
}

bool VirtualDriver::republishIfDamaged(std::string* what) {
  if (base_ == nullptr || fd_ < 0) return false;
  std::lock_guard<std::mutex> lock(repairMutex_);
  std::string notes = std::move(notes_);
  notes_.clear();
  repairRing(&notes);
  if (server_) repairRendezvous(&notes);
  if (notes.empty()) return false;
  if (what != nullptr) *what = std::move(notes);
  return true;
}

VirtualDriver::~VirtualDriver() {
  const bool owner = ::getpid() == ownerPid_;
  if (owner) {
    std::lock_guard<std::mutex> local(g_localMutex);
    if (g_localDriver == this) {
      g_localDriver = nullptr;
      g_localPid = 0;
      g_localFd = -1;
      g_localBytes = 0;
    }
  }
  if (server_ && owner) {
    const int stop = -1;
    while (::write(server_->wake[1], &stop, sizeof stop) < 0 && errno == EINTR) {
    }
    server_->thread.join();
    // Withdraw the rendezvous only while it is still ours.
    struct stat st {};
    if (::lstat(server_->path.c_str(), &st) == 0 && st.st_dev == server_->boundDev && st.st_ino == server_->boundIno)
      ::unlink(server_->path.c_str());
    ::close(server_->wake[0]);
    ::close(server_->wake[1]);
  } else if (server_) {
    // A forked copy: the thread and the rendezvous belong to the process
    // that published.
    (void)server_.release();
  }
  if (base_ != nullptr) {
    // Readers learn that the driver is gone from the open answer.
    if (owner) guarded([this] { store(controlOf(base_)->openAnswer, 0u); });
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
  if (republished != seenRepublished_.load(std::memory_order_relaxed)) {
    // The ring was set up again: its cursor and contents are new. Taken up
    // before the set-up here, so that a set-up that faults leaves the writer
    // lost where the repair sees it.
    writerLost_.store(false, std::memory_order_relaxed);
    seenRepublished_.store(republished, std::memory_order_release);
    if (!guarded([this] { resync(0); })) writerFaulted();
  }
  return !writerLost_.load(std::memory_order_relaxed);
}

void VirtualDriver::writerFaulted() { writerLost_.store(true, std::memory_order_release); }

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
  // A delay that stayed off by less than the slack below for a second is
  // set right too.
  const std::uint64_t writesPerSecond = periodNanos > 0 ? std::max<std::uint64_t>(1, 1000000000u / periodNanos) : 0;
  const bool realign = known && !sawtooth && writesPerSecond > 0 && liveOffWrites_ >= writesPerSecond;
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
  } else if (ranPast || fill > R / 2 || fill + frames / 2 < least || (realign && fill < least)) {
    // The reader ran past the write position, or would next cycle: silence
    // in front of the new frames.
    if (!missed) liveOvertakes_.fetch_add(1, std::memory_order_relaxed);
    restartAt(target);
  } else if (fill > most + frames / 2 || (realign && fill > most)) {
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
  const std::uint32_t delay = queued - stillTaken;
  liveFill_.store(delay, std::memory_order_relaxed);
  // A delay that is not one block a second after whatever put it off is a
  // fault the log has to show (once per stretch).
  if (known && !sawtooth && writesPerSecond > 0 && delay != frames) {
    if (++liveOffWrites_ == writesPerSecond) {
      liveOffsetFill_.store(delay, std::memory_order_relaxed);
      liveLongOffsets_.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    liveOffWrites_ = 0;
  }
}

VirtualDriver::LiveStats VirtualDriver::liveStats() const {
  return {liveDrops_.load(std::memory_order_relaxed),      liveOvertakes_.load(std::memory_order_relaxed),
          liveMisses_.load(std::memory_order_relaxed),     liveFill_.load(std::memory_order_relaxed),
          liveLongOffsets_.load(std::memory_order_relaxed), liveOffsetFill_.load(std::memory_order_relaxed)};
}

std::string VirtualDriver::describeLiveStatsChange(LiveStats* last) const {
  const LiveStats now = liveStats();
  if (last == nullptr || (now.drops == last->drops && now.overtakes == last->overtakes &&
                          now.misses == last->misses && now.fill == last->fill &&
                          now.longOffsets == last->longOffsets))
    return {};
  std::string line = "live ring: drops " + std::to_string(now.drops) + " (+" + std::to_string(now.drops - last->drops) +
                     "), overtakes " + std::to_string(now.overtakes) + " (+" +
                     std::to_string(now.overtakes - last->overtakes) + "), misses " + std::to_string(now.misses) +
                     " (+" + std::to_string(now.misses - last->misses) + "), fill " + std::to_string(now.fill) +
                     " frames";
  if (now.longOffsets != last->longOffsets)
    line += "; the delay stayed at " + std::to_string(now.offsetFill) +
            " frames, not one cycle, for over a second (" + std::to_string(now.longOffsets) + " times so far)";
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

void VirtualDriver::setOpenAnswer(std::uint32_t answer) {
  std::lock_guard<std::mutex> lock(repairMutex_);
  openAnswer_ = answer;
  store(controlOf(base_)->openAnswer, answer);
}

float* VirtualDriver::samples() {
  return reinterpret_cast<float*>(static_cast<unsigned char*>(base_) + kControlBytes + kRingHeaderBytes);
}

}  // namespace kelto::host::vdriver
