/*
 * Captures played audio into a file through libsndfile functions looked up with dlopen and dlsym,
 * and does every file write on a writer thread. Initialize creates the file with owner-only
 * permissions, opens it through sf_open, sizes a byte ring to about four seconds of frames and
 * starts a Session whose thread drains the ring into sf_write_raw. Record copies each buffer into
 * the ring using atomics only, and refuses a buffer that does not fit. StopSession withdraws the
 * session pointer, waits for any Record still inside, then destroys the Session so its thread
 * drains the rest before Uninitialize calls sf_close.
 */
#include "KCRecordAudio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "ServiceLog.h"
#include "paths.h"

#include <dlfcn.h>
#include <sndfile.h>  // layouts and constants only; the library itself is loaded at run time

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

// FileInfo is handed to sf_open through a void pointer, so its layout must match SF_INFO field for
// field; these checks stop the build if it does not.
static_assert(sizeof(SF_INFO) == 32 && offsetof(SF_INFO, samplerate) == 8 && offsetof(SF_INFO, channels) == 12 &&
                  offsetof(SF_INFO, format) == 16 && offsetof(SF_INFO, sections) == 20 &&
                  offsetof(SF_INFO, seekable) == 24,
              "SF_INFO layout");
// The header writes these values as plain numbers so that it need not include sndfile.h; these
// checks tie them to the library's own constants.
static_assert(KCRecordAudio::kModeWrite == SFM_WRITE);
static_assert(KCRecordAudio::kFormatWavFloat == (SF_FORMAT_WAV | SF_FORMAT_FLOAT));

namespace {

const char* loaderError() {
  // dlerror returns null when no loader error is pending, and passing that to a %s format would be
  // undefined, so an empty string is returned instead.
  const char* e = ::dlerror();
  return e != nullptr ? e : "";
}

// Bytes of one sample for libsndfile's raw writes of a format's subtype.
int bytesPerSample(int format) {
  // Only the subtype bits decide the size. Any subtype not listed counts as 4 bytes, so a frame
  // size is never 0. For example, stereo PCM_24 gives a 6-byte frame.
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_DOUBLE:
      return 8;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    default:
      return 4;
  }
}

// These bound the ring that Initialize allocates, whatever the rate and channel count.
constexpr std::size_t kMinRingBytes = 64 * 1024;
constexpr std::size_t kMaxRingBytes = 64 * 1024 * 1024;
constexpr int kRingSeconds = 4;

}  // namespace

// One open file's hand-over: a single-producer, single-consumer byte ring
// between Record and the writer thread. Positions count bytes since the start
// and only grow; the ring holds a whole number of frames, so every stretch the
// writer passes on is made of whole frames.
struct KCRecordAudio::Session {
  // The ring allocation can throw bad_alloc; Initialize catches it and closes the file.
  Session(std::size_t capacityBytes, std::size_t frame, void* f, SfWriteRaw w)
      : ring(new unsigned char[capacityBytes]), capacity(capacityBytes), frameBytes(frame), file(f), write(w) {}

  // Setting stop under the mutex means the writer cannot miss it between testing the predicate and
  // waiting. The join returns only after run has made its last drain.
  ~Session() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_one();
    if (writer.joinable()) writer.join();
  }

  void run() {
    for (;;) {
      bool stopping;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Record never locks or notifies, so the writer polls every 10 ms; only stop wakes it
        // early.
        wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop; });
        stopping = stop;
      }
      drain();
      if (stopping) {
        drain();  // Record has left for good before stop is set
        return;
      }
    }
  }

  void drain() {
    // The acquire pairs with Record's release store, so every byte below end has already been
    // copied into the ring.
    const std::size_t end = writePos.load(std::memory_order_acquire);
    std::size_t start = readPos.load(std::memory_order_relaxed);
    while (start != end) {
      const std::size_t offset = start % capacity;
      // A stretch stops at the ring's end, so wrapped data takes two passes. With capacity 100,
      // start 90 and end 130, it writes 10 bytes at offset 90 and then 30 at offset 0.
      const std::size_t length = std::min(end - start, capacity - offset);
      const std::int64_t written = write(file, ring.get() + offset, static_cast<std::int64_t>(length));
      // Only the first short write is logged. The bytes are still counted as read, so a failing
      // disk cannot leave the ring full forever.
      if (written != static_cast<std::int64_t>(length) && !writeFailed) {
        writeFailed = true;
        MyOutputDebug("%s: sf_write_raw wrote %lld of %zu bytes; the capture file is incomplete.\n", "Record",
                      static_cast<long long>(written), length);
      }
      start += length;
      // Publishing each stretch as soon as it is written frees space for Record before the whole
      // drain ends.
      readPos.store(start, std::memory_order_release);
    }
  }

  std::unique_ptr<unsigned char[]> ring;
  const std::size_t capacity;
  const std::size_t frameBytes;
  void* const file;
  const SfWriteRaw write;

  // Both positions only grow, so w - r is the fill level, and unsigned arithmetic keeps that
  // correct even if the counters wrap.
  std::atomic<std::size_t> writePos{0};
  std::atomic<std::size_t> readPos{0};
  bool writeFailed = false;  // writer thread only

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread writer;
};

KCRecordAudio::KCRecordAudio(const char* libraryName) {
  // RTLD_NOW resolves every symbol at load time. A missing library leaves m_Library null, and
  // Initialize then refuses.
  m_Library = ::dlopen(libraryName, RTLD_NOW);
  if (m_Library == nullptr) {
    MyOutputDebug("could not got handle to the libsndfile lib %s", loaderError());
    return;
  }
  // A symbol that cannot be found stays null. Initialize fails without sf_open and starts no
  // session without sf_write_raw or sf_close.
  m_sf_open = reinterpret_cast<SfOpen>(::dlsym(m_Library, "sf_open"));
  if (m_sf_open == nullptr)
    MyOutputDebug("%s: could not get handle to the sf_open function %s\n", "Init", loaderError());
  m_sf_write_raw = reinterpret_cast<SfWriteRaw>(::dlsym(m_Library, "sf_write_raw"));
  if (m_sf_write_raw == nullptr)
    MyOutputDebug("%s: could not get handle to the sf_write_raw function%s\n", "Init", loaderError());
  m_sf_close = reinterpret_cast<SfClose>(::dlsym(m_Library, "sf_close"));
  if (m_sf_close == nullptr) MyOutputDebug("could not get handle to the sf_close function %s\n", loaderError());
}

KCRecordAudio::~KCRecordAudio() {
  (void)Uninitialize();
  // Uninitialize has already stopped the writer and closed the file when the file was open, so
  // both are done before dlclose unloads the code they call.
  StopSession();
  if (m_Library != nullptr) {
    const int status = ::dlclose(m_Library);
    if (status != 0)
      MyOutputDebug("could not close the libsndfile library retVal = %d, error description = %s", status,
                    loaderError());
  }
  m_Library = nullptr;
  m_sf_open = nullptr;
  m_sf_write_raw = nullptr;
  m_sf_close = nullptr;
}

int KCRecordAudio::Initialize(const std::string& path, int mode, int format, int channels, int sampleRate) {
  // A second Initialize while a file is open is refused.
  if (m_Library == nullptr || m_File != nullptr) {
    MyOutputDebug("%s: could not get handle to the libsndfile library.\n", "Initialize");
    return -1;
  }
  m_Info = FileInfo{};
  m_Info.samplerate = sampleRate;
  m_Info.channels = channels;
  m_Info.format = format;
  if (m_sf_open == nullptr) {
    MyOutputDebug("%s: could not get handle to the sf_open function.\n", "Initialize");
    return -1;
  }
  // A capture is the user's alone: the file is made 0600 before libsndfile
  // opens it (it keeps the mode of a file that exists).
  if ((mode & SFM_WRITE) != 0) {
    // O_NOFOLLOW refuses a symlink at the final path component. The creation mode applies only to
    // a new file, and fchmod covers one that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      MyOutputDebug("%s: could not get handle to the sndfile.\n", "Initialize");
      m_Initialized.store(false, std::memory_order_release);
      return -1;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // In write mode sf_open reads the rate, channels and format from m_Info.
  m_File = m_sf_open(path.c_str(), mode, &m_Info);
  if (m_File == nullptr) {
    MyOutputDebug("%s: could not get handle to the sndfile.\n", "Initialize");
    m_Initialized.store(false, std::memory_order_release);
    return -1;
  }
  // Here the file is open but there is no session, and m_Initialized was not set, so Record
  // refuses every buffer.
  if (m_sf_write_raw == nullptr || m_sf_close == nullptr) return 0;

  // libsndfile has accepted the description, so channels and rate are sane.
  const std::size_t frame = static_cast<std::size_t>(std::max(channels, 1)) * static_cast<std::size_t>(bytesPerSample(format));
  std::size_t bytes = static_cast<std::size_t>(std::max(sampleRate, 1)) * frame * kRingSeconds;
  bytes = std::clamp(bytes, kMinRingBytes, kMaxRingBytes);
  // The ring must hold whole frames. For example, 65536 bytes of 6-byte frames round down to
  // 65532.
  bytes -= bytes % frame;
  try {
    auto session = std::make_unique<Session>(bytes, frame, m_File, m_sf_write_raw);
    Session* raw = session.get();
    // The thread gets a raw pointer. This is safe because the Session's destructor joins the
    // thread before the ring is freed. If the thread constructor throws, the writer is not
    // joinable and destruction skips the join.
    session->writer = std::thread([raw] { raw->run(); });
    m_OwnedSession = std::move(session);
  } catch (const std::exception& e) {
    MyOutputDebug("%s: could not start the capture writer: %s\n", "Initialize", e.what());
    (void)m_sf_close(m_File);
    m_File = nullptr;
    return -1;
  }
  m_DroppedBuffers.store(0, std::memory_order_relaxed);
  // The session is published before m_Initialized turns true, so a Record that passes the flag
  // finds the session.
  m_Session.store(m_OwnedSession.get(), std::memory_order_seq_cst);
  m_Initialized.store(true, std::memory_order_release);
  return 0;
}

int KCRecordAudio::Record(const void* data, int bytes) {
  if (!m_Initialized.load(std::memory_order_acquire) || data == nullptr || bytes < 1) return -1;
  // Announce first, then look: StopSession clears the pointer first, then
  // waits for the count, so either it sees us or we see no session.
  m_ActiveRecorders.fetch_add(1, std::memory_order_seq_cst);
  int result = -1;
  Session* s = m_Session.load(std::memory_order_seq_cst);
  const auto length = static_cast<std::size_t>(bytes);
  // A length that is not a whole number of frames is refused without being counted, which keeps
  // each write frame-aligned.
  if (s != nullptr && length % s->frameBytes == 0) {
    const std::size_t w = s->writePos.load(std::memory_order_relaxed);
    const std::size_t r = s->readPos.load(std::memory_order_acquire);
    // Free space is the capacity minus the fill. With capacity 1000, w 1700 and r 1000, 300 bytes
    // are free, so a 400-byte buffer is dropped and counted.
    if (s->capacity - (w - r) >= length) {
      const std::size_t offset = w % s->capacity;
      const std::size_t first = std::min(length, s->capacity - offset);
      const auto* in = static_cast<const unsigned char*>(data);
      std::memcpy(s->ring.get() + offset, in, first);
      // This copies the part that wraps to the ring's start; it is zero bytes when the buffer fits
      // before the end.
      std::memcpy(s->ring.get(), in + first, length - first);
      // The release store makes both copies visible to drain before the new end is.
      s->writePos.store(w + length, std::memory_order_release);
      result = bytes;
    } else {
      m_DroppedBuffers.fetch_add(1, std::memory_order_relaxed);
    }
  }
  m_ActiveRecorders.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

void KCRecordAudio::StopSession() {
  // Clearing the flag first makes later Records return at their first check.
  m_Initialized.store(false, std::memory_order_release);
  if (m_Session.exchange(nullptr, std::memory_order_seq_cst) != nullptr) {
    while (m_ActiveRecorders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  if (m_OwnedSession) {
    // The Session is destroyed only after no Record can still hold its pointer.
    m_OwnedSession.reset();  // the writer drains what was taken, then ends
    const std::uint64_t dropped = m_DroppedBuffers.load(std::memory_order_relaxed);
    if (dropped != 0)
      MyOutputDebug("%s: %llu buffers could not be captured because the disk fell behind.\n", "Uninitialize",
                    static_cast<unsigned long long>(dropped));
  }
}

int KCRecordAudio::Uninitialize() {
  if (m_File == nullptr || m_sf_close == nullptr) return 0;
  // The writer is stopped and drained before sf_close, so its last bytes reach the file and no
  // write runs during the close.
  StopSession();
  const int status = m_sf_close(m_File);
  // libsndfile frees the handle whatever the status, so it is never used again.
  m_File = nullptr;
  if (status != 0)
    MyOutputDebug("%s: sf_close failed with %d; the capture file may be incomplete.\n", "Uninitialize", status);
  return status;
}

bool KCRecordAudio::IsInitialized() { return m_Initialized.load(std::memory_order_acquire); }

std::uint64_t KCRecordAudio::DroppedBuffers() const { return m_DroppedBuffers.load(std::memory_order_relaxed); }

std::string KCRecordAudio::CaptureFolder() { return kelto::host::homePath("Documents/Kelto VD capture/"); }

std::string KCRecordAudio::CaptureFilePath(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  const std::string base = CaptureFolder() + stamp;
  std::string path = base + ".wav";
  std::error_code ec;
  // The suffix goes up to 9999. An error from exists counts as not existing, so that name is used.
  // If every name is taken, the last one tried is returned.
  for (int n = 1; std::filesystem::exists(path, ec) && n < 10000; ++n) path = base + "-" + std::to_string(n) + ".wav";
  return path;
}
