/*
 * Implements the simulated tracker as two SimPeripheral faces, app_ and boot_, that share one
 * Handler, which routes each GATT callback by comparing the peripheral's address with app_. Writes
 * to the application face go to applicationWrite, which may switch modes through restartInto.
 * Writes to the boot-loader face drive a state machine over expect_ and transfer_, and each step
 * it answers goes through answer(). All mutable state sits behind mutex_, which every path takes
 * in a short block and releases before calling into a peripheral (notify, disconnect,
 * setReachable, setGapName). restartInto keeps exactly one face reachable at a time.
 */
#include "sim_tracker.h"

#include <algorithm>
#include <cstdio>

namespace kelto::host::bluetooth {

namespace g = tracker_gatt;

namespace {

// Each of these is the first byte of a write to the update control point; kOpResponse leads every
// answer the boot loader notifies.
constexpr std::uint8_t kOpStart = 0x01;
constexpr std::uint8_t kOpInit = 0x02;
constexpr std::uint8_t kOpReceiveImage = 0x03;
constexpr std::uint8_t kOpValidate = 0x04;
constexpr std::uint8_t kOpActivateAndReset = 0x05;
constexpr std::uint8_t kOpResponse = 0x09;

// The result has the tag in its first four bytes, fixed bytes 4..9 and the MAC in bytes 10..15.
// The constructor passes 0xA0 for the application face and 0xB0 for the boot loader, so one MAC
// yields two distinct identifiers that stay the same from run to run.
Uuid faceIdentifier(std::uint8_t tag, const std::array<std::uint8_t, 6>& mac) {
  std::array<std::uint8_t, 16> b{tag, tag, tag, tag, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00};
  std::copy(mac.begin(), mac.end(), b.begin() + 10);
  return Uuid::fromBytes(b);
}

// Services are kept even when every one of their characteristics is omitted. For example, omitting
// batteryLevel leaves the battery service with an empty characteristic list.
std::vector<SimServiceEntry> applicationDatabase(const std::vector<Uuid>& omitted) {
  using namespace property;
  std::vector<SimServiceEntry> db = {
      {g::trackerService, {{g::params, write}, {g::orientation, notify}, {g::name, read | write}}},
      {g::updateService, {{g::updateControlPoint, write | notify}, {g::updatePacket, write | writeWithoutResponse}}},
      {g::commandService, {{g::command, write}, {g::commandNotify, notify}}},
      {g::deviceInformationService, {{g::softwareRevision, read}, {g::firmwareRevision, read}}},
      {g::batteryService, {{g::batteryLevel, read | notify}}},
  };
  for (auto& service : db) {
    auto& cs = service.characteristics;
    // Erase-remove over each service's list, so an omitted UUID is dropped wherever it appears.
    cs.erase(std::remove_if(cs.begin(), cs.end(),
                            [&](const SimCharacteristicEntry& c) {
                              return std::find(omitted.begin(), omitted.end(), c.uuid) != omitted.end();
                            }),
             cs.end());
  }
  return db;
}

std::vector<SimServiceEntry> bootLoaderDatabase(bool refuseNotifications) {
  using namespace property;
  // With refuseNotifications set, the control point carries only the write property, so a central
  // has no notify property to subscribe to.
  const std::uint32_t controlPoint = refuseNotifications ? write : (write | notify);
  return {
      {g::updateService, {{g::updateControlPoint, controlPoint}, {g::updatePacket, write | writeWithoutResponse}}},
      {g::deviceInformationService, {{g::softwareRevision, read}, {g::firmwareRevision, read}}},
  };
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Reads four bytes little-endian starting at `at`; the caller must ensure that at + 3 is in range.
// For example, the bytes 10 27 00 00 give 0x2710 = 10000.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// Registered on both faces, so every callback arrives here and is routed by face.
class SimTracker::Handler final : public SimGattHandler {
 public:
  explicit Handler(SimTracker& t) : t_(t) {}

  // Takes the lock because config_.name can be replaced by a name write arriving on another
  // thread. In the boot loader only the two revision characteristics are readable; battery and
  // name answer readNotPermitted there.
  std::uint8_t onRead(SimPeripheral& p, const Uuid& c, std::vector<std::uint8_t>& value) override {
    std::lock_guard lock(t_.mutex_);
    const bool app = &p == t_.app_.get();
    if (c == g::softwareRevision) {
      value = bytesOf(app ? t_.config_.softwareRevision : t_.config_.bootLoaderVersion);
    } else if (c == g::firmwareRevision) {
      value = bytesOf(app ? t_.config_.firmwareRevision : t_.config_.sdVersion);
    } else if (c == g::batteryLevel && app) {
      value = {t_.config_.batteryLevel};
    } else if (c == g::name && app) {
      value = bytesOf(t_.config_.name.value_or(""));
    } else {
      return att::readNotPermitted;
    }
    return att::success;
  }

  // Takes no lock itself: both write paths lock mutex_ on their own and release it before calling
  // back into a peripheral.
  std::uint8_t onWrite(SimPeripheral& p, const Uuid& c, std::span<const std::uint8_t> value, bool) override {
    const bool app = &p == t_.app_.get();
    return app ? t_.applicationWrite(c, value) : t_.bootLoaderWrite(c, value);
  }

  // Removing before pushing keeps each UUID at most once, so subscribing twice still leaves a
  // single entry. The list is shared by both faces.
  void onSubscriptionChanged(SimPeripheral&, const Uuid& c, bool subscribed) override {
    std::lock_guard lock(t_.mutex_);
    auto& subs = t_.subscriptions_;
    subs.erase(std::remove(subs.begin(), subs.end(), c), subs.end());
    if (subscribed) subs.push_back(c);
  }

  // Any disconnect, on either face, forgets every subscription, because a new link starts with
  // none.
  void onConnectionChanged(SimPeripheral&, bool connected) override {
    if (connected) return;
    std::lock_guard lock(t_.mutex_);
    t_.subscriptions_.clear();
  }

 private:
  SimTracker& t_;
};

SimTracker::SimTracker() : SimTracker(Config{}) {}

SimTracker::SimTracker(Config config)
    : handler_(std::make_unique<Handler>(*this)), config_(std::move(config)), mode_(config_.initialMode) {
  // Every step succeeds until setReaction says otherwise. The array is indexed directly by the
  // step value 1..4.
  reactions_.fill(Reaction::succeed);
  app_ = std::make_unique<SimPeripheral>(faceIdentifier(0xA0, config_.mac), config_.name,
                                         applicationDatabase(config_.omittedCharacteristics), handler_.get());
  boot_ = std::make_unique<SimPeripheral>(faceIdentifier(0xB0, config_.mac), config_.bootLoaderName,
                                          bootLoaderDatabase(config_.bootLoaderRefusesNotifications), handler_.get());
  // Hides the face that is not in the starting mode. For example, with initialMode = bootLoader
  // the application face is made unreachable.
  face(mode_ == Mode::application ? Mode::bootLoader : Mode::application).setReachable(false);
}

SimTracker::~SimTracker() {
  // The peripherals leave the air before the handler they call goes.
  app_.reset();
  boot_.reset();
}

SimPeripheral& SimTracker::face(Mode mode) { return mode == Mode::application ? *app_ : *boot_; }

SimTracker::Mode SimTracker::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

Uuid SimTracker::applicationIdentifier() const { return app_->identifier(); }
Uuid SimTracker::bootLoaderIdentifier() const { return boot_->identifier(); }

// In application mode the manufacturer data is 13 fixed bytes plus the MAC, 19 bytes in all. In
// the boot loader it is either 6 bytes plus the MAC (12) or 2 plus the MAC (8).
AdvertisementData SimTracker::advertisement() const {
  std::lock_guard lock(mutex_);
  AdvertisementData ad;
  const auto& mac = config_.mac;
  if (mode_ == Mode::application) {
    ad.localName = config_.name;
    std::vector<std::uint8_t> m = {0xFF, 0xFF, 'K', 'e', 'l', 't', 'o', 'J', 'K', 0x01, 0x02, 0x03, 0x04};
    m.insert(m.end(), mac.begin(), mac.end());
    ad.manufacturerData = std::move(m);
    ad.serviceUuids = {g::trackerService};
  } else {
    ad.localName = config_.bootLoaderName;
    std::vector<std::uint8_t> m = config_.bootLoaderAv0 ? std::vector<std::uint8_t>{'A', 'v', '0', 0x00, 0x00, 0x00}
                                                        : std::vector<std::uint8_t>{0xFF, 0xFF};
    m.insert(m.end(), mac.begin(), mac.end());
    ad.manufacturerData = std::move(m);
    ad.serviceUuids = {g::updateService};
  }
  return ad;
}

// The advertisement is built under the lock, and the lock is released before the radio is called;
// mode() locks again on its own.
void SimTracker::advertise() {
  const AdvertisementData ad = advertisement();
  face(mode()).advertise(ad);
}

bool SimTracker::isConnected() const { return app_->isConnected() || boot_->isConnected(); }

// Each component is sent as two's-complement little-endian, giving 9 bytes in all. For example, x
// = -2 becomes 0xFFFE, sent as FE FF. The notification always goes out from the application face,
// whatever the mode.
void SimTracker::sendOrientation(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t w, std::uint8_t status) {
  std::vector<std::uint8_t> b;
  for (std::int16_t v : {x, y, z, w}) {
    const auto u = static_cast<std::uint16_t>(v);
    b.push_back(static_cast<std::uint8_t>(u & 0xFF));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  b.push_back(status);
  app_->notify(g::orientation, b);
}

void SimTracker::notifyRaw(const Uuid& characteristic, const std::vector<std::uint8_t>& bytes) {
  face(mode()).notify(characteristic, bytes);
}

void SimTracker::dropLink() { face(mode()).disconnect(); }

void SimTracker::setFailCharacteristicDiscovery(bool fail) {
  app_->setFailCharacteristicDiscovery(fail);
  boot_->setFailCharacteristicDiscovery(fail);
}

void SimTracker::setReaction(OtauStep step, Reaction reaction) {
  std::lock_guard lock(mutex_);
  // The step value is the index, matching the layout that the constructor filled.
  reactions_[static_cast<std::size_t>(step)] = reaction;
}

// A value of 0 still counts as set: the check in bootLoaderWrite tests that the optional holds a
// value, so the link drops on the very first image chunk.
void SimTracker::dropLinkAfterChunks(std::size_t chunks) {
  std::lock_guard lock(mutex_);
  dropAfterChunks_ = chunks;
}

// Returns a copy taken under the lock, so callers can iterate it while writes keep arriving.
std::vector<SimTracker::Write> SimTracker::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::vector<std::uint8_t>> SimTracker::writesTo(const Uuid& characteristic) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const Write& w : writes_) {
    if (w.characteristic == characteristic) out.push_back(w.bytes);
  }
  return out;
}

SimTracker::Transfer SimTracker::transfer() const {
  std::lock_guard lock(mutex_);
  return transfer_;
}

std::optional<std::string> SimTracker::name() const {
  std::lock_guard lock(mutex_);
  return config_.name;
}

int SimTracker::restartsIntoBootLoader() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool SimTracker::subscribed(const Uuid& characteristic) const {
  std::lock_guard lock(mutex_);
  return std::find(subscriptions_.begin(), subscriptions_.end(), characteristic) != subscriptions_.end();
}

// Called with the radio lock held; the tracker's own lock is never held while
// calling back into the radio.
std::uint8_t SimTracker::applicationWrite(const Uuid& c, std::span<const std::uint8_t> value) {
  // The outcome is decided under the lock, but renaming and restarting call into the radio, so
  // they run after the lock is released.
  bool restart = false;
  std::optional<std::string> newName;
  {
    std::lock_guard lock(mutex_);
    // Every application write is logged, including ones that change nothing.
    writes_.push_back(Write{Mode::application, c, {value.begin(), value.end()}});
    if (c == g::name) {
      config_.name = std::string(value.begin(), value.end());
      newName = config_.name;
    } else if (c == g::updateControlPoint) {
      // Only the exact two-byte value 0x01 0x00 restarts the tracker; any other control-point
      // write is only logged.
      restart = value.size() == 2 && value[0] == kOpStart && value[1] == 0x00;
    }
  }
  if (newName) app_->setGapName(newName);
  if (restart) restartInto(Mode::bootLoader);
  return att::success;
}

std::uint8_t SimTracker::bootLoaderWrite(const Uuid& c, std::span<const std::uint8_t> value) {
  std::optional<OtauStep> reply;
  bool drop = false;
  bool activate = false;
  {
    std::lock_guard lock(mutex_);
    writes_.push_back(Write{Mode::bootLoader, c, {value.begin(), value.end()}});
    Transfer& t = transfer_;
    // Computed in 64 bits because three uint32 sizes can overflow 32 bits; three sizes of
    // 0xFFFFFFFF, for instance, already do. The total comes from the transfer as it stood before
    // this write.
    const std::uint64_t total = std::uint64_t{t.sdSize} + t.bootLoaderSize + t.appSize;
    if (c == g::updateControlPoint && !value.empty()) {
      switch (value[0]) {
        case kOpStart:
          // A start write throws away any earlier transfer, including its payload and validation.
          t = Transfer{};
          if (value.size() >= 2) t.imageType = value[1];
          expect_ = Expect::sizes;
          break;
        case kOpInit:
          // 0x02 0x00 arms the init packet; 0x02 0x01 only asks for the init answer. Any other
          // second byte is ignored.
          if (value.size() >= 2 && value[1] == 0x00) expect_ = Expect::init;
          if (value.size() >= 2 && value[1] == 0x01) reply = OtauStep::init;
          break;
        case kOpReceiveImage:
          expect_ = Expect::image;
          // With all sizes zero no chunk will ever complete the image, so the image step is
          // answered right away.
          if (total == 0) reply = OtauStep::image;
          break;
        case kOpValidate:
          // Requires the size packet, a payload of exactly the announced total (too many bytes
          // fails too) and a validate reaction other than fail.
          t.validated = t.sizesReceived && t.payload.size() == total &&
                        reactions_[static_cast<std::size_t>(OtauStep::validate)] != Reaction::fail;
          reply = OtauStep::validate;
          break;
        case kOpActivateAndReset:
          // The tracker returns to application mode even when validation failed; only the revision
          // update depends on it.
          t.activated = t.validated;
          if (t.activated && !config_.softwareRevisionAfterUpdate.empty())
            config_.softwareRevision = config_.softwareRevisionAfterUpdate;
          activate = true;
          break;
        default:
          break;
      }
    } else if (c == g::updatePacket) {
      switch (expect_) {
        case Expect::sizes:
          // A packet of any other length leaves the sizes unset but is still answered, and
          // answer() then turns a succeed reaction into fail.
          if (value.size() == 12) {
            t.sdSize = le32(value, 0);
            t.bootLoaderSize = le32(value, 4);
            t.appSize = le32(value, 8);
            t.sizesReceived = true;
          }
          expect_ = Expect::nothing;
          reply = OtauStep::size;
          break;
        case Expect::init:
          // Only a 10-byte packet sets initValue, from its first two bytes little-endian. Any
          // packet still ends the init expectation.
          if (value.size() == 10) t.initValue = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
          expect_ = Expect::nothing;
          break;
        case Expect::image:
          t.payload.insert(t.payload.end(), value.begin(), value.end());
          ++t.chunks;
          // A link drop takes precedence over the answer. With sizes 0, 0, 100 and 20-byte chunks,
          // the fifth chunk is answered, and every later chunk is answered again because expect_
          // stays on image.
          if (dropAfterChunks_ && t.chunks >= *dropAfterChunks_) {
            drop = true;
          } else if (t.payload.size() >= total) {
            reply = OtauStep::image;
          }
          break;
        case Expect::nothing:
          break;
      }
    }
  }
  // After a drop no answer is sent and no restart happens; the write itself still succeeds.
  if (drop) {
    boot_->disconnect();
    return att::success;
  }
  // The answer is sent before the restart, so the activate step still notifies from the
  // boot-loader face while it is reachable.
  if (reply) answer(*reply);
  if (activate) restartInto(Mode::application);
  return att::success;
}

void SimTracker::answer(OtauStep step) {
  Reaction reaction;
  bool sizesOk;
  {
    std::lock_guard lock(mutex_);
    reaction = reactions_[static_cast<std::size_t>(step)];
    sizesOk = step != OtauStep::size || transfer_.sizesReceived;
    // A failed validation overrides only a succeed reaction; silent and shortAnswer are kept as
    // configured.
    if (step == OtauStep::validate && !transfer_.validated && reaction == Reaction::succeed) reaction = Reaction::fail;
  }
  if (!sizesOk && reaction == Reaction::succeed) reaction = Reaction::fail;
  // The step byte is the enum value, 1..4.
  const auto stepByte = static_cast<std::uint8_t>(step);
  switch (reaction) {
    case Reaction::succeed:
      boot_->notify(g::updateControlPoint, std::vector<std::uint8_t>{kOpResponse, stepByte, 0x01});
      break;
    case Reaction::fail:
      boot_->notify(g::updateControlPoint, std::vector<std::uint8_t>{kOpResponse, stepByte, 0x02});
      break;
    case Reaction::shortAnswer:
      boot_->notify(g::updateControlPoint, std::vector<std::uint8_t>{kOpResponse});
      break;
    case Reaction::silent:
      break;
  }
}

void SimTracker::restartInto(Mode mode) {
  {
    std::lock_guard lock(mutex_);
    // Only restarts into the boot loader are counted. restartsIntoBootLoader reports this count.
    if (mode == Mode::bootLoader) ++restarts_;
    mode_ = mode;
    // Clearing the expectation drops any half-finished upload packet. transfer_ is kept, so
    // transfer() still reports the upload after the return to application mode.
    expect_ = Expect::nothing;
  }
  // A write may still arrive while the tracker is being taken down and its
  // faces are already gone.
  SimPeripheral* leaving = mode == Mode::application ? boot_.get() : app_.get();
  SimPeripheral* coming = mode == Mode::application ? app_.get() : boot_.get();
  // Hides the leaving face before showing the coming one, so both are never reachable at once.
  if (leaving != nullptr) leaving->setReachable(false);
  if (coming != nullptr) coming->setReachable(true);
}

}  // namespace kelto::host::bluetooth
