// The lower MAC on a simulated adapter with its transmit service found, the neighbour
// doubles installed, and helpers to run code inside a lower-MAC flow, add stations and
// write the sent RXON.
#pragma once

#include <functional>
#include <vector>

#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/data_path/tests/mtx_doubles.h"

namespace mtxtest {

using mmactest::Family;

constexpr ULONG kTestFlowEvent = kMmacEventIdCount - 1;

class MtxTest : public mmactest::MmacTest {
 protected:
  void Start(Family family = Family::CalvexA);
  MtxService* tx() { return tx_; }
  // Runs `body` inside a lower-MAC flow under the transmit service; returns the flow's status.
  NDIS_STATUS RunInFlow(std::function<void(MtxService*, FlowContext*)> body);
  // Posts an event with data into a new flow (as the system service or a command would).
  NDIS_STATUS Raise(ULONG eventId, const void* data = nullptr, ULONG length = 0);
  // A station record of the port, announced with MMAC_EV_NEW_STATION_ADDED, with
  // `stationRates_` as its rates; its station index.
  UCHAR AddStation(const std::vector<UCHAR>& mac, ULONG port = 0);
  // The port's broadcast record at its index (station count − port − 1), with
  // `stationRates_` as its rates.
  void AddBroadcast(ULONG port = 0);
  void WriteStationRates(void* record);
  // Deletes every station record (the connection service's set-up added the broadcast one).
  void DeleteAllStations();
  void SetRxonSent(ULONG filterFlags, UCHAR deviceType = 3, ULONG flags = 0);
  StationTxField* TxField(const std::vector<UCHAR>& mac, ULONG port = 0);

  MtxService* tx_ = nullptr;
  StationRateRecord stationRates_{};  // what AddStation writes in place of link quality
};

// A descriptor with a TxCommand image of 56 bytes, the header, 2 pad bytes after a 26-byte
// header, `llc` LLC bytes and `payload` payload bytes.
struct DescSpec {
  std::vector<UCHAR> header;
  ULONG llc = 8;
  ULONG payload = 1492;
  USHORT secHeader = 0;
  USHORT secTrailer = 0;
  ULONG port = 0;
};
MmacFragDesc MakeDesc(const DescSpec& spec);
// 802.11 headers: frame-control byte 0, receiver, and for 26 bytes the QoS TID.
std::vector<UCHAR> Header(UCHAR fc0, const std::vector<UCHAR>& receiver, ULONG length = 24, UCHAR tid = 0,
                          UCHAR fc1 = 0);

extern const std::vector<UCHAR> kPeer;
extern const std::vector<UCHAR> kGroup;

}  // namespace mtxtest
