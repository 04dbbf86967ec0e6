// The link-quality service's station control over the simulated adapter: its handlers run
// in lower-MAC flows as the service's own, with the connection service's stations and
// RXONs, and the posted events a neighbour would get recorded.
#pragma once

#include <cstring>
#include <vector>

#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace mmactest {

// A transmitted MPDU as the schedulers complete it: descriptor (command, then the 802.11
// header), packet and translated response, and the completion record pointing at them.
struct Completion {
  Completion(const Mac& receiver, bool qos = true);
  MmacTxCompleteRecord record{};
  MmacFragDesc descriptor{};
  MacPacket packet{};
  TxResult result{};
  UCHAR* header() { return descriptor.command + descriptor.txCommandLength; }
  void SetFrameControl(USHORT fc) {
    header()[0] = static_cast<UCHAR>(fc);
    header()[1] = static_cast<UCHAR>(fc >> 8);
  }
};

class StationControlTest : public McnctTest {
 protected:
  // Starts the family's lower MAC with the manager set up from the registry, the station
  // control's handlers subscribed (over the connection tests' recorders) and the posts of
  // MMAC_EV_PAN_LQ_COMMAND_SENT, MMAC_EV_HT_ADDBA and MMAC_EV_INITIATOR_DELBA recorded.
  void StartControl(Family family);
  // Starts CalvexA with the registry's fixed rate MCS 7 on antenna A, associates with an HT
  // WMM access point at kApAddress and completes 30 frames of TID 5 at that rate: the load
  // of one block-ack request.
  void StartWithBusyTid5();
  void Subscriptions() override;
  LinkQualityService* Lq() { return reinterpret_cast<LinkQualityService*>(fp()->services->slots[9 - 1]); }
  // Runs a handler of the service in a lower-MAC flow with the event's data as given.
  NDIS_STATUS Handle(EventHandler handler, ULONG eventId, void* data, ULONG length);
  // The rate-scaling context (field 7) and the information (field 0) of the record at
  // `index`, or of the record stored under `address`.
  TlcStationContext* StationAt(ULONG index);
  TlcStationContext* StationOf(const Mac& address);
  MmacStationInfo* InfoOf(const Mac& address);
  // Marks the station id's slot pending with a payload the model can tell (entry 0 = `rate`).
  void MarkSlot(UCHAR id, ULONG rate);
  // The station's table as the model took it, or none.
  const sim::ucode::LinkQuality* ModelTable(UCHAR id);
  std::vector<std::vector<UCHAR>>& Recorded(ULONG eventId);
};

}  // namespace mmactest
