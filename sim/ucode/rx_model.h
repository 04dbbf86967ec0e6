// The microcode's receiving side: it hears the frames aired on the medium, keeps those on
// the channel of its main RXON that its filter flags let through, and writes each
// reception into the adapter's receive ring as its generation reports it: 0x1B on Brisel
// (one per buffer), 0xC3 on Tolvar, 0xC0 followed by one 0xC1 per MPDU on Calvex (several
// notifications per buffer on both). The radio values of a reception (RSSI, AGC, chains,
// status bits) are the link's, set per transmitter; channel, band and rate come from the
// air.
//
// Choices the driver leaves open, made here:
// - Nothing is heard while the microcode is not running or has no main RXON, nor on
//   another channel, nor a frame whose transmitter is one of the RXONs' node addresses
//   (the adapter's own), nor a frame the microcode's scan airs from its peers (the scan
//   writes its own receptions).
// - Filter flags: 0x01 (promiscuous) lets everything through. Otherwise a unicast frame
//   is heard when addressed to a context's node address or BSSID (the second context's
//   on its own channel); control frames only with 0x02, except block-ack requests and
//   block acks addressed to the node; group data frames with 0x04; beacons always; other
//   group management frames with 0x80. With 0x20 (associated), group data frames of
//   another BSS are not heard, and group management frames of the RXON's BSS (address 3)
//   are heard without 0x80.
// - On Calvex a frame addressed to the second context carries bits 22-23 = 2 (PAN) in its
//   0xC1 status word.
// - A notification that finds no free receive buffer is lost (counted).
// - A protected data frame goes through the microcode's cipher (CipherModel) with the key
//   table as it stands: the host gets it decrypted or not, with the cipher's status bits.
//
// Missed beacons: while the model listens and the main RXON is associated (filter 0x20),
// the microcode expects a beacon of the RXON's BSSID every beacon interval (the RXON
// timing's, else 100 TU), checked half an interval after each target beacon time (the
// virtual clock's multiples of 100 TU), counting from the first check that sees the
// association. A check with no beacon heard since the last one adds a missed beacon, a beacon
// heard sets the consecutive count to 0. Each check whose consecutive count is at least
// the connection model's threshold (HOST_CMD_BEACON_NTF_THRESHOLD, else
// kDefaultMissedBeaconThreshold) sends HOST_NTF_MISSED_BEACONS (0xA2): u32 consecutive
// missed beacons (byte 4 of the notification), u32 missed beacons since the association,
// u32 beacons expected, u32 beacons received. A new BSSID, an unassociated RXON or any new
// full RXON (a re-association to the same BSS) starts the counts afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/medium.h"
#include "sim/air/rx_source.h"
#include "sim/device/sim_adapter.h"
#include "sim/ucode/beacon_watch.h"
#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/key_model.h"

namespace sim::ucode {

class Microcode;

class RxModel : public air::Listener {
 public:
  // Faults: the device writes a lying field into the next receptions.
  enum class Lie {
    kNone,
    kFrameLength,  // the frame (MPDU) length runs past the packet
    kFrameOffset,  // 0xC3: the configured PHY count wraps the frame offset (others: as kFrameLength)
    kPhyCount,     // 0x1B PHY data length, 0xC0 trailing count, 0xC3 configured count past the packet
  };
  struct Counts {
    uint64_t heard = 0;     // frames on the air the model looked at
    uint64_t kept = 0;      // frames that passed channel and filter
    uint64_t packets = 0;   // notifications written
    uint64_t buffers = 0;   // receive buffers filled
    uint64_t lost = 0;      // notifications that found no free buffer (or none large enough)
  };

  RxModel(device::SimAdapter& device, Microcode& microcode);
  ~RxModel() override;
  RxModel(const RxModel&) = delete;
  RxModel& operator=(const RxModel&) = delete;

  // Listens on `medium` (nullptr: on none), the microcode's scan airing on it too.
  void Attach(air::Medium* medium);

  // Radio values of receptions from `transmitter` (others: the default link). The channel,
  // band, rate, CCK and aggregated fields are set by the model.
  void SetLink(const air::Mac& transmitter, const air::Reception& r);
  void SetDefaultLink(const air::Reception& r);
  // Receptions from `transmitter` at `dbm` (the default link's other values): the 0x1B
  // RSSI byte dBm + 95, and chain A the strongest at dBm + 44 + AGC, so that strongest
  // chain - AGC + 51 gives the same byte (chains B and C 3 and 6 below). Clamped to a byte.
  void SetLevel(const air::Mac& transmitter, int dbm);
  static air::Reception LevelReception(air::Reception base, int dbm);
  void LieNext(Lie lie, int count = 1);

  // The frames heard while `airs` runs are written together, as many to a buffer as fit
  // (Brisel: one each). `aggregate`: they are one reception (an A-MPDU): on Calvex one
  // 0xC0 with the aggregated bit before their 0xC1 notifications.
  void Burst(const std::function<void()>& airs, bool aggregate = false);

  Counts counts();
  // Sees the packets of each receive buffer the model writes, before the device takes them
  // (whether or not a buffer is free): what reaches the host.
  void ObserveWrites(std::function<void(const std::vector<device::RxPacket>&)> observer);

  static constexpr uint8_t kMissedBeaconsNotificationId = 0xA2;
  // The missed-beacon counts (notifications: 0xA2 sent since the model was made).
  BeaconCounts Beacons();

  // Whether a frame would pass the filter of `rxOn` (the second context's RXON, if any).
  static bool Passes(const RxOn& main, const std::optional<RxOn>& second, const std::vector<uint8_t>& frame);

  void Heard(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame) override;
  // Frames to a context's own address on its channel, while running.
  bool Acknowledges(uint16_t channel, const std::vector<uint8_t>& frame) override;
  // The level of `transmitter`'s link (dBm: the RSSI byte - 95), on any channel (what a
  // capture beside the adapter hears); none for the adapter's own addresses.
  std::optional<int> LevelDbm(uint16_t channel, const air::Mac& transmitter) override;

 private:
  struct Snapshot {
    bool running = false;
    Generation generation = Generation::Brisel;
    std::optional<RxOn> main, second;
    uint64_t mainRxOns = 0;  // full RXON commands of the main context
    std::array<std::optional<KeySlot>, kKeySlots> slots;  // the key table
  };
  Snapshot Read();
  // `security`: the cipher's status bits, ORed into the reception's status word.
  void Encode(const Snapshot& s, uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame,
              uint32_t security, std::vector<device::RxPacket>* out);
  void Write(const std::vector<device::RxPacket>& packets, Generation g);
  // The beacon check of one interval, and the next one scheduled.
  void CheckBeacons();
  void ScheduleBeaconCheck(uint32_t intervalUs);

  device::SimAdapter& dev_;
  Microcode& microcode_;
  std::mutex mu_;
  air::Medium* medium_ = nullptr;
  std::map<air::Mac, air::Reception> links_;
  air::Reception default_;
  Lie lie_ = Lie::kNone;
  int lies_ = 0;
  bool bursting_ = false;
  bool aggregate_ = false;
  bool phyWritten_ = false;  // the aggregate's 0xC0 is out
  std::vector<device::RxPacket> pending_;
  Counts counts_;
  BeaconWatch beacons_;
  uint64_t beaconEvent_ = 0;
  std::function<void(const std::vector<device::RxPacket>&)> observer_;
};

}  // namespace sim::ucode
