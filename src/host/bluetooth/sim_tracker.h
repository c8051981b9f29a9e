// A simulated "Jk Head Tracker" on the simulated radio: the tracker in
// application mode and its boot loader, each a peripheral of its own (the
// boot loader advertises under another name and identifier, tied to the
// tracker only by the MAC bytes in its manufacturer data).
//
// Application mode serves the tracker service (parameters, orientation,
// name), the update control point, the command service, device information
// (software and firmware revision) and the battery level. Writing 0x01 0x00
// to the update control point restarts it into the boot loader. The boot
// loader serves the update service and device information and takes an image
// through the update protocol: start (0x01, image type), size packet, init
// (0x02 0x00, init packet, 0x02 0x01), image chunks after 0x03, validate
// (0x04), activate and reset (0x05, back to application mode). It answers each
// step with a notification 0x09, step, 0x01 (success) or 0x02 (failure).
//
// Nothing happens on its own: tests call advertise(), sendOrientation() and
// the failure switches, and read back what the tracker was told.
//
// Thread contract: every member may be called from any thread; the GATT
// handlers run on whatever thread writes to the tracker.
#pragma once

#include "bluetooth.h"
#include "sim_radio.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::host::bluetooth {

namespace tracker_gatt {
inline const Uuid trackerService{"0000A010-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid params{"0000A011-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid orientation{"0000A015-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid name{"0000A018-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid updateService{"0000A030-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid updateControlPoint{"0000A031-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid updatePacket{"0000A032-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid commandService{"0000A050-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid command{"0000A051-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid commandNotify{"0000A052-4B65-6C74-6F41-7564696F4C74"};
inline const Uuid deviceInformationService{"180A"};
inline const Uuid batteryService{"180F"};
inline const Uuid softwareRevision{"2A28"};
inline const Uuid batteryLevel{"2A19"};
inline const Uuid firmwareRevision{"2A26"};
}  // namespace tracker_gatt

class SimTracker {
 public:
  enum class Mode { application, bootLoader };
  // The boot loader's answered steps, by their step byte 1..4.
  enum class OtauStep { size = 1, init = 2, image = 3, validate = 4 };
  enum class Reaction {
    succeed,      // 0x09 step 0x01
    fail,         // 0x09 step 0x02
    silent,       // no answer at all
    shortAnswer,  // the single byte 0x09
  };

  struct Config {
    std::array<std::uint8_t, 6> mac{0x12, 0xAB, 0x34, 0xCD, 0x56, 0xEF};
    // GAP name in application mode; none: the tracker advertises no name.
    std::optional<std::string> name = std::string("Jk Head Tracker");
    std::string bootLoaderName = "OtauTag";
    // The boot loader's manufacturer data carries "Av0" (12 bytes, MAC at 6).
    bool bootLoaderAv0 = false;
    Mode initialMode = Mode::application;
    std::string softwareRevision = "Av1.2 Bv3.4";  // 2A28 in application mode
    std::string firmwareRevision = "S132 2.0";     // 2A26 in application mode
    std::string bootLoaderVersion = "BL 3.4";      // 2A28 in the boot loader
    std::string sdVersion = "S132 2.0";            // 2A26 in the boot loader
    std::uint8_t batteryLevel = 100;
    // Characteristics left out of the application-mode database.
    std::vector<Uuid> omittedCharacteristics;
    // The boot loader's control point refuses notifications.
    bool bootLoaderRefusesNotifications = false;
    // Software revision after a validated image was activated ("": unchanged).
    std::string softwareRevisionAfterUpdate;
  };

  struct Write {
    Mode mode;
    Uuid characteristic;
    std::vector<std::uint8_t> bytes;
  };

  struct Transfer {
    std::optional<std::uint8_t> imageType;
    bool sizesReceived = false;
    std::uint32_t sdSize = 0;
    std::uint32_t bootLoaderSize = 0;
    std::uint32_t appSize = 0;
    std::optional<std::uint16_t> initValue;
    std::vector<std::uint8_t> payload;
    std::size_t chunks = 0;
    bool validated = false;
    bool activated = false;
  };

  SimTracker();
  explicit SimTracker(Config config);
  ~SimTracker();
  SimTracker(const SimTracker&) = delete;
  SimTracker& operator=(const SimTracker&) = delete;

  Mode mode() const;
  Uuid applicationIdentifier() const;
  Uuid bootLoaderIdentifier() const;
  // The advertisement of the current mode.
  AdvertisementData advertisement() const;
  // One advertising event of the current mode.
  void advertise();
  bool isConnected() const;

  // One orientation notification: quaternion in Q14, then the status byte.
  void sendOrientation(std::int16_t x, std::int16_t y, std::int16_t z, std::int16_t w, std::uint8_t status);
  // Any notification, as it stands, from the current mode's peripheral.
  void notifyRaw(const Uuid& characteristic, const std::vector<std::uint8_t>& bytes);
  // Link loss; the tracker stays in its mode.
  void dropLink();
  void setFailCharacteristicDiscovery(bool fail);

  void setReaction(OtauStep step, Reaction reaction);
  // Link loss after this many image chunks have arrived.
  void dropLinkAfterChunks(std::size_t chunks);

  std::vector<Write> writes() const;
  std::vector<std::vector<std::uint8_t>> writesTo(const Uuid& characteristic) const;
  Transfer transfer() const;
  std::optional<std::string> name() const;
  int restartsIntoBootLoader() const;
  bool subscribed(const Uuid& characteristic) const;

 private:
  class Handler;
  std::uint8_t applicationWrite(const Uuid& characteristic, std::span<const std::uint8_t> value);
  std::uint8_t bootLoaderWrite(const Uuid& characteristic, std::span<const std::uint8_t> value);
  void restartInto(Mode mode);
  void answer(OtauStep step);
  SimPeripheral& face(Mode mode);

  std::unique_ptr<Handler> handler_;
  mutable std::mutex mutex_;
  Config config_;
  Mode mode_;
  std::vector<Write> writes_;
  Transfer transfer_;
  enum class Expect { nothing, sizes, init, image } expect_ = Expect::nothing;
  std::array<Reaction, 5> reactions_{};
  std::optional<std::size_t> dropAfterChunks_;
  int restarts_ = 0;
  std::vector<Uuid> subscriptions_;
  std::unique_ptr<SimPeripheral> app_;
  std::unique_ptr<SimPeripheral> boot_;
};

}  // namespace kelto::host::bluetooth
