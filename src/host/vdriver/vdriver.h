// The virtual audio driver behind "Jk Headphones": the sample ring the driver
// fills with what applications play, and the user client through which the
// service opens the driver, maps the ring and reports what it took.
//
// The driver's ring is one shared-memory object without a name in /dev/shm
// (a memfd labelled ringName(), mode 0600), so that no other process can take,
// replace or pre-empt its name. It holds a control page (the user client's
// state) followed by memory type 1, the ring:
//
//   offset 0   u32 SampleFrames   frames the ring holds
//   offset 4   u32 Channels       interleaved samples per frame
//   offset 8   u32 cursor         frame where the next read starts
//   offset 12  u32 cycleCount     times the driver's writer wrapped around
//   offset 16  float32 samples    SampleFrames x Channels, interleaved
//
// How a reader reaches it: a reader in the driver's own process (the service
// on PipeWire, where it is the driver too) takes the object from the driver
// directly. A driver that serves other processes (Reach::userProcesses, the
// feeder of the simulated devices) listens on a Unix-domain socket at
// rendezvousPath() and hands the object's descriptor to peers of its own uid.
//
// Cursor protocol: the reader copies from `cursor` and then reports the frame
// count it asked for through selector 1; the report moves `cursor` on by that
// many frames (mod SampleFrames), so by the next read it stands at the first
// frame not yet taken. A report of {0, 0} marks a reader that starts or
// pauses; the driver's writer then places its write position a fixed latency
// ahead of the cursor again and clears the gap.
//
// Selector 2 answers where the writer's next frame goes. The frames from the
// cursor up to there were written for the reader; frames past it were not
// (the writer had nothing new: a real dropout, as opposed to silence that was
// played), so the reader can tell the two apart.
//
// Everything in the shared object may be changed by another process of the
// user (it can reach the object through /proc/<pid>/fd): readers validate
// what they read (see the reader in the service). It may also cut the object
// short, grow it or open its mode; the driver's writes are guarded against
// the fault a cut causes, and republishIfDamaged() puts size, mode, control
// page and header back and sets the ring up again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kelto::host::vdriver {

inline constexpr const char* kServiceClassName = "com_kelto_KCKeltoVirtualDevice";
inline constexpr std::uint32_t kUserClientType = 0;
inline constexpr std::uint32_t kSelectorOpen = 0;    // no input, 4-byte output: 1 when usable
inline constexpr std::uint32_t kSelectorReport = 1;  // 12-byte input {u32 frames, u64 hostTime}
inline constexpr std::uint32_t kSelectorWritePosition = 2;  // no input, 4-byte output: the write position
inline constexpr std::size_t kReportInputBytes = 12;
inline constexpr std::uint32_t kMemoryTypeRing = 1;

inline constexpr std::size_t kRingHeaderBytes = 16;
inline constexpr std::uint32_t kDefaultRingFrames = 12288;
inline constexpr std::uint32_t kDefaultChannels = 8;
// What the service maps: the header and 12,288 frames of 8 channels.
inline constexpr std::size_t kServiceRingMapBytes = 0x60010;
// The control page in front of the ring.
inline constexpr std::size_t kControlBytes = 4096;

struct RingHeader {
  std::uint32_t SampleFrames;
  std::uint32_t Channels;
  std::uint32_t cursor;
  std::uint32_t cycleCount;
};
static_assert(sizeof(RingHeader) == kRingHeaderBytes);

// Return codes in the style of the platform's IOKit (kern_return_t).
enum : int {
  kVdSuccess = 0,
  kVdNoMemory = static_cast<int>(0xe00002bdu),
  kVdNoResources = static_cast<int>(0xe00002beu),
  kVdBadArgument = static_cast<int>(0xe00002c2u),
  kVdUnsupported = static_cast<int>(0xe00002c7u),
  kVdNotOpen = static_cast<int>(0xe00002cdu),
  kVdNotReady = static_cast<int>(0xe00002d8u),
  kVdNotFound = static_cast<int>(0xe00002f0u),
  kVdNotPermitted = static_cast<int>(0xe00002e2u),
};

// The ring's name in this user's IPC namespace (through kelto::host::ipcName):
// the label of the driver's object, as /proc/<pid>/fd shows it.
std::string ringName();

// The name the ring would have in /dev/shm that anyone can work out for the
// user ("u<uid>.com_kelto_KCKeltoVirtualDevice", or "<namespace>.com_kelto_..."):
// nothing is created under it, and an object another user placed there is
// reported (publish's notice) and never opened.
std::string wellKnownName();

// Where a driver that serves other processes listens: the Unix-domain socket
// kelto::host::ipcPath("/tmp/com_kelto_KCKeltoVirtualDevice"), in the user's
// private runtime folder when there is one.
std::string rendezvousPath();

// The path under which another process of the user reaches the ring object of
// the driver (or reader) process `pid`: "/proc/<pid>/fd/<n>"; empty when that
// process holds none. What a tampering process would use; tests use it too.
std::string objectPathOf(int pid);

// ---- user client (the service's side) -----------------------------------
//
// Thread contract: matchService, openService, closeService, mapMemory and
// unmapMemory may be called from any thread; they take a process-wide lock
// and allocate. callStructMethod takes no lock, allocates nothing and makes
// no system call, so the audio thread may call it; a connection must not be
// closed while another thread still calls through it.

using Connection = std::uint32_t;  // 0: none

// kVdSuccess when a driver runs in this process or something lies at
// rendezvousPath() (openService tells whether it is usable). Any class name
// but kServiceClassName never matches.
int matchService(const char* className);

// Opens a connection of the given user-client type (only 0 exists): to the
// driver of this process when there is one, else through rendezvousPath().
// Before handing the object out the driver repairs what it can (as
// republishIfDamaged does), so a reader that opens while the ring is damaged
// finds it whole. kVdNotFound: no driver; kVdNotReady: an object without a
// valid control page, or a driver that did not answer; kVdNotPermitted: a
// rendezvous, peer or object that is not the user's own with mode 0600;
// kVdUnsupported: another type; kVdNoResources: too many open connections.
// `why`, when given, receives a sentence for the refusals (naming the owner
// and mode of a foreign object).
int openService(std::uint32_t type, Connection* connection, std::string* why = nullptr);

// Closes the connection and unmaps every memory it mapped.
int closeService(Connection connection);

// Structure method call. Selector 0 answers the driver's open answer (4 bytes
// out); selector 1 takes exactly kReportInputBytes; selector 2 answers the
// write position (4 bytes out, as the driver stored it: callers check it
// against the ring). Sizes that do not fit give kVdBadArgument, an unknown
// selector kVdUnsupported.
int callStructMethod(Connection connection, std::uint32_t selector, const void* input, std::size_t inputBytes,
                     void* output, std::size_t* outputBytes);

// Maps memory type 1 (the ring, header first). `bytes` 0 maps the whole ring;
// more than the driver offers gives kVdNoMemory. On success *address and
// *mappedBytes describe the mapping, which lives until unmapMemory or
// closeService.
int mapMemory(Connection connection, std::uint32_t memoryType, std::size_t bytes, void** address,
              std::size_t* mappedBytes);
int unmapMemory(Connection connection, void* address);

// ---- the driver ---------------------------------------------------------
//
// Thread contract: one thread drives write() / writeLive(); any other thread
// (or the same) may call republishIfDamaged() (it takes a lock; never the
// audio thread); the query functions may be called from any thread (they read
// the shared object with atomic loads; they are not guarded against a cut
// object and serve tests). A driver that serves other processes runs one
// thread of its own that hands the object to them.

// Who reads the ring: only this process (nothing is published), or any
// process of the user (through rendezvousPath()).
enum class Reach { thisProcess, userProcesses };

struct DriverOptions {
  std::uint32_t ringFrames = kDefaultRingFrames;
  std::uint32_t channels = kDefaultChannels;
  // How far ahead of the cursor the writer places new frames after a reader
  // (re)start or an overrun. Clamped to [1, ringFrames / 2].
  std::uint32_t latencyFrames = 3072;
  // Selector 0's answer; anything but 1 makes the service refuse the driver.
  std::uint32_t openAnswer = 1;
  Reach reach = Reach::userProcesses;
};

struct ReportState {
  std::uint32_t lastFrames = 0;
  std::uint64_t lastHostTime = 0;
  std::uint64_t reports = 0;       // selector-1 calls so far
  std::uint32_t startReports = 0;  // of which {0, 0}
};

class VirtualDriver {
 public:
  // Creates the ring and, for Reach::userProcesses, starts serving it at
  // rendezvousPath(). One driver per process. A rendezvous left behind by a
  // driver process that no longer runs is replaced; a live driver, or a
  // rendezvous of another user, gives null with the reason in *error.
  // *notice (when given) receives what the caller should log although
  // publishing went on: an object of another user under the ring's name.
  static std::unique_ptr<VirtualDriver> publish(const DriverOptions& options, std::string* error,
                                                std::string* notice = nullptr);
  ~VirtualDriver();  // withdraws the rendezvous; mappings held by readers stay valid
  VirtualDriver(const VirtualDriver&) = delete;
  VirtualDriver& operator=(const VirtualDriver&) = delete;

  std::uint32_t ringFrames() const { return ringFrames_; }
  std::uint32_t channels() const { return channels_; }

  // Places `frames` interleaved frames (channels() floats each) behind the
  // previous ones, ahead of the reader's cursor.
  void write(const float* interleaved, std::uint32_t frames);

  // The writer of a live source that runs in the same graph as the reader
  // (one block in, one block out per cycle, in either order): what is written
  // in one cycle is read in the next, so the ring adds one block of delay and
  // never drifts. `cycleTime` names the graph cycle of this write (its clock
  // time, cycles `periodNanos` apart); a reader in the same graph reports
  // that same value as its host time, so the writer knows exactly whether the
  // reader has read in this cycle yet (0: not known, both orders are
  // accepted). When the fill is still off (a side missed a cycle, a reader
  // that takes larger blocks than we write, a (re)start), what piles up
  // beyond one block is dropped, and a reader that ran dry gets silence in
  // front of the new frames. Allocates nothing, takes no lock.
  void writeLive(const float* interleaved, std::uint32_t frames, std::uint64_t cycleTime, std::uint64_t periodNanos);
  // What the writer has put right so far. Drops and overtakes are faults of
  // the fill itself: they happen only while both sides run every cycle.
  struct LiveStats {
    std::uint64_t drops = 0;      // frames piled up and were dropped
    std::uint64_t overtakes = 0;  // the reader found too little and silence was put in
    std::uint64_t misses = 0;     // cycles a side did not run in (run late, or the sink briefly without clients)
    std::uint32_t fill = 0;       // frames queued once the reader has taken this cycle's block: the delay
    // Times the delay stayed off one block for more than a second in a row
    // (while the cycle order was known), and the delay then.
    std::uint64_t longOffsets = 0;
    std::uint32_t offsetFill = 0;
  };
  LiveStats liveStats() const;
  // A log line when the counters moved since `*last` (then updated), else
  // empty. Not for the audio thread.
  std::string describeLiveStatsChange(LiveStats* last) const;

  // Checks that the ring is still whole and the driver's own: its size (cut
  // short or grown), its mode (0600), its control page and ring header, the
  // writer (a write that faulted leaves it lost), and for Reach::userProcesses
  // that rendezvousPath() still names the driver's socket. What is wrong is
  // put back: size and mode, a new socket at the path, and the ring set up
  // anew when its contents were lost (the writer then starts over ahead of the
  // cursor). True when anything was put back since the last call (also on a
  // reader's behalf, see openService), with what happened in *what.
  // Makes system calls: never from the audio thread.
  bool republishIfDamaged(std::string* what = nullptr);

  RingHeader header() const;
  ReportState reportState() const;
  std::uint32_t writeIndex() const { return writeIndex_; }

  // Raw access, as a driver that misbehaves would use it (tests).
  void setHeader(const RingHeader& header);
  void setWriteIndex(std::uint32_t frame);
  void setOpenAnswer(std::uint32_t answer);
  float* samples();

 private:
  friend int openService(std::uint32_t type, Connection* connection, std::string* why);
  VirtualDriver() = default;
  struct Server;
  // Under repairMutex_: puts the object and the ring back; appends to *notes.
  void repairRing(std::string* notes);
  void repairRendezvous(std::string* notes);
  // Called by openService and the server before the object is handed out.
  void repairForReader();
  void resync(std::uint32_t cursor);
  void writeControl();
  void writeGuarded(const float* interleaved, std::uint32_t frames);
  void writeLiveGuarded(const float* interleaved, std::uint32_t frames, std::uint64_t cycleTime,
                        std::uint64_t periodNanos);
  bool writerMayTouch();
  void writerFaulted();

  int ownerPid_ = 0;  // the process that published (a forked copy withdraws nothing)
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t bytes_ = 0;
  std::uint32_t ringFrames_ = 0;
  std::uint32_t channels_ = 0;
  std::uint32_t latencyFrames_ = 0;
  std::uint32_t writeIndex_ = 0;
  std::uint32_t openAnswer_ = 1;
  std::uint32_t seenStartReports_ = 0;
  // Writer -> repair: the writer gave the ring up (a write or its set-up
  // faulted), and the last republication it has taken up.
  std::atomic<bool> writerLost_{false};
  std::atomic<std::uint64_t> seenRepublished_{0};
  // Repair -> writer: republications so far.
  std::atomic<std::uint64_t> republished_{0};
  // Checks and repairs run one at a time; notes_ holds what repairs done on a
  // reader's behalf found, for the next republishIfDamaged to tell.
  std::mutex repairMutex_;
  std::string notes_;
  std::unique_ptr<Server> server_;
  std::atomic<std::uint64_t> liveDrops_{0};
  std::atomic<std::uint64_t> liveOvertakes_{0};
  std::atomic<std::uint64_t> liveMisses_{0};
  // Writer thread only: the reader's reports, the frames queued, the cycle
  // and whether the reader had read in it, at our last write; the reader's
  // misses to count once it reads on; writes left that belong to a miss.
  std::uint64_t liveReportsSeen_ = 0;
  std::uint32_t liveQueued_ = 0;
  std::uint64_t liveLastCycle_ = 0;
  bool liveReadAtLastWrite_ = false;
  std::uint64_t liveReaderMissesPending_ = 0;
  std::uint32_t liveMissAftermath_ = 0;
  static constexpr std::uint32_t kMissAftermathCycles = 4;
  static constexpr std::uint64_t kIdleCycles = 16;
  std::atomic<std::uint32_t> liveFill_{0};
  // Writer thread: writes in a row after which the delay was not one block.
  std::uint64_t liveOffWrites_ = 0;
  std::atomic<std::uint64_t> liveLongOffsets_{0};
  std::atomic<std::uint32_t> liveOffsetFill_{0};
};

}  // namespace kelto::host::vdriver
