// The connection service over the simulated adapter: the upper MAC's internal commands
// in their layouts, beacons parsed into ParsedBeacons by the element utilities, and the
// events the service posts for its neighbours.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {

using Mac = std::array<UCHAR, 6>;
inline constexpr Mac kApAddress = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
inline constexpr Mac kPeerAddress = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x70};

// What a simulated access point announces; the beacon frame is built from it.
struct ApRecord {
  Mac bssid = kApAddress;
  UCHAR channel = 6;
  ULONG band = 0;  // 0 = 2.4 GHz, 1 = 5 GHz
  USHORT interval = 100;
  USHORT capability = 0x0421;  // ESS, short preamble, short slot
  ULONG64 timestamp = 0x123456789ULL;
  std::vector<UCHAR> rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
  std::vector<UCHAR> extendedRates = {0x30, 0x48, 0x60, 0x6C};
  int erp = 0;  // -1: no ERP element; else its byte
  bool wmm = false;
  bool ht = false;
  UCHAR htCapInfo = 0x6E;  // 20/40, SM power save disabled (3), greenfield, both short GIs
  UCHAR htAmpdu = 0x17;
  std::array<UCHAR, 3> htMcs = {0xFF, 0xFF, 0x00};
  int htPrimary = -1;       // -1: the channel
  UCHAR htSecondary = 0x05; // offset above (1), any width (bit 2)
  UCHAR htOperation = 0x00; // protection, non-greenfield bit 2
  std::vector<std::vector<UCHAR>> extra;  // further elements, whole
};

// The 802.11 beacon frame of the record (header, fixed fields, elements).
std::vector<UCHAR> BeaconFrame(const ApRecord& ap);
// The elements of a beacon frame (after header and fixed fields).
std::vector<UCHAR> ElementsOf(const std::vector<UCHAR>& frame);

// A MMAC_CMD_BEACON_ORDINAL_UPDATED buffer built from a beacon frame; the element lists
// are filled with the framework's element utilities and live until it goes.
class BeaconUpdate {
 public:
  BeaconUpdate(ULONG index, const std::vector<UCHAR>& frame);
  ~BeaconUpdate();
  BeaconUpdate(const BeaconUpdate&) = delete;
  BeaconUpdate& operator=(const BeaconUpdate&) = delete;
  UCHAR* data() { return reinterpret_cast<UCHAR*>(storage_.data()); }
  ULONG length() const { return kBeaconUpdateLength; }
  ParsedBeacon* beacon() { return reinterpret_cast<ParsedBeacon*>(data() + kBeaconUpdateRecordOffset); }

 private:
  std::vector<ULONG64> storage_;
};

std::vector<UCHAR> JoinRequest(ULONG kind, const ApRecord& ap, UCHAR htFlag);

// Recorded events the service posts for its neighbours.
struct PostedEvent {
  ULONG id;
  std::vector<UCHAR> data;
};
std::vector<PostedEvent>& Posted();

class McnctTest : public MmacTest {
 protected:
  void SetUp() override;
  // Builds the lower MAC on the family's EEPROM image (the fields given, or the default
  // image, whose channel table allows HT) and brings it up to set-up complete; the
  // spectrum service builds the channel table from the image.
  void Start(Family family, const sim::device::EepromFields* fields = nullptr);
  // Subscriptions of recorders, made after the build and before the bring-up.
  virtual void Subscriptions();
  // The internal command's flow status; the clock then runs 2 ms for the replies.
  NDIS_STATUS Command(ULONG oid, const void* data, ULONG length, ULONG* needed = nullptr);
  NDIS_STATUS Beacon(ULONG index, const ApRecord& ap);
  // Sends the update in place (its lists point into its own buffer).
  NDIS_STATUS SendBeacon(BeaconUpdate& update);
  // Candidate beacon, join, add-link of the AP, post-join: the connect road.
  void Connect(ULONG kind, const ApRecord& ap, bool ht);
  // Run `fn`, or raise the event, in a lower-MAC flow that stops at the first failure
  // (whose status it returns); the clock then runs 2 ms.
  NDIS_STATUS InFlow(const std::function<NDIS_STATUS(FlowContext*)>& fn);
  NDIS_STATUS Raise(ULONG eventId, const void* data = nullptr, ULONG length = 0);

  ConnectionService* Cs() { return reinterpret_cast<ConnectionService*>(fp()->services->slots[kMcnctServiceId - 1]); }
  sim::ucode::ConnModel& Model() { return nic().microcode.commands().Conn(); }
  const sim::ucode::RxOn& ModelRxOn(int context = 0) { return *Model().ContextOf(context).rxOn; }
  RxOnParams Prepared(ULONG slot = MIB_VL_RXON);
  void SetOrdinal(ULONG ordinal, ULONG value) { mibOrdTblSet(mib()->ordTable, ordinal, value); }
  std::vector<std::vector<UCHAR>> StatusData(ULONG code) const;
  void ClearRecords();
  size_t PostedCount(ULONG id) const;
  Mac OwnAddress();
};

}  // namespace mmactest
