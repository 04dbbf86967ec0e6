/*
 * Supports the rate control tests: it builds transmit completions, subscribes the link quality
 * handlers to their events and reads back what they did. Events raised by a test reach the
 * handlers under service 9, while a recorder under another service id keeps the bytes of three
 * events for Recorded(). The recordings live in one static map shared by all tests, so a test has
 * to begin with StartControl or StartWithBusyTid5, which empty it. The lookups return null for a
 * station or table that is not there.
 */
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

#include <map>

#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace mmactest {
namespace {

constexpr ULONG kRecorderServiceId = 19;  // a service id of the lower MAC that subscribes neither event

std::map<ULONG, std::vector<std::vector<UCHAR>>>& Records() {
  static std::map<ULONG, std::vector<std::vector<UCHAR>>> r;
  return r;
}

// Copies the bytes, so a recording stays valid after the event's data is gone. An event without
// data still adds an empty entry, which keeps the number of entries equal to the number of events.
NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* event) {
  const auto* p = static_cast<const UCHAR*>(event->data);
  Records()[event->id].emplace_back(p, p + (p ? event->length : 0));
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Describes one delivered frame with two retries. The record points at this object's own
// descriptor and result, so the object must stay in place while the record is in use. For QoS,
// queue 5, the TID in the header and record.tid have to agree.
Completion::Completion(const Mac& receiver, bool qos) {
  descriptor.txCommandLength = 48;
  descriptor.commandLength = 48 + 26;
  descriptor.macHeaderLength = qos ? 26 : 24;
  descriptor.params.txFlags = kTxFlagAck;
  descriptor.packet = &packet;
  descriptor.nominalLength = 1000;
  descriptor.queueId = qos ? 5 : 0;
  SetFrameControl(qos ? 0x0088 : 0x0008);
  std::memcpy(header() + 4, receiver.data(), 6);
  if (qos) header()[24] = 5;
  result.frameCount = 1;
  result.firstStatus = 1;
  result.retryWord = 2;
  result.rateWord = 0x4103;
  record.descriptor = &descriptor;
  record.result = &result;
  record.status = NDIS_STATUS_SUCCESS;
  std::memcpy(&record.receiverLow, receiver.data(), 4);
  std::memcpy(&record.receiverHigh, receiver.data() + 4, 2);
  record.tid = static_cast<UCHAR>(descriptor.queueId);
}

void StationControlTest::StartControl(Family family) {
  // Clearing comes before Start, so whatever is recorded during the start itself is kept.
  Records().clear();
  Start(family);
}

void StationControlTest::StartWithBusyTid5() {
  registry().SetInt("tlcFixedRate", 7);        // MCS 7
  registry().SetInt("tlcFixedRateFlags", 0x41);  // HT, antenna A
  StartControl(Family::CalvexA);
  SetOrdinal(MIB_HT_MODE, 1);
  ApRecord ap;
  ap.ht = true;
  ap.wmm = true;
  Connect(kConnectionKindInfrastructure, ap, true);
  ASSERT_NE(StationOf(kApAddress), nullptr);
  // The mask keeps the HT bit 0x100 and the rate number, so 0x107 is HT with MCS 7, the fixed rate
  // set above.
  ASSERT_EQ(StationOf(kApAddress)->table.rates[0] & 0x1FF, 0x107u);
  for (int i = 0; i < 30; i++) {
    Completion completion(kApAddress);
    // Replaces the constructor's 0x4103 with MCS 7 on antenna A, so the completions report the
    // rate that the station's table holds.
    completion.result.rateWord = 0x4107;
    ASSERT_EQ(Handle(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &completion.record, sizeof(completion.record)),
              NDIS_STATUS_SUCCESS);
  }
}

void StationControlTest::Subscriptions() {
  McnctTest::Subscriptions();
  Lq()->macType = Ordinal(MIB_MAC_TYPE);
  UCHAR antennas = 0;
  ASSERT_EQ(prvmLinkQualInitRSMgr(Lq(), &antennas), NDIS_STATUS_SUCCESS);
  const struct {
    ULONG event;
    EventHandler handler;
  } rows[] = {
      {MMAC_EV_NEW_STATION_ADDED, mLinkQualNewStationAdded}, {MMAC_EV_STATION_UPDATED, mLinkQualStationUpdated},
      {MMAC_EV_RXON_CMD_SENT, mLinkQualEvRxOnCommandSent},   {MMAC_EV_TX_COMPLETE, mLinkQualEvTxComplete},
      {MMAC_EV_AGGREGATED_TX_RESPONSE, mLinkQualEvAggregatedTxResponse},
      {MMAC_EV_BA_RESPONSE, mLinkQualEvBaResponse},          {MMAC_EV_JOIN, mLinkQualEvStartJoinReq},
  };
  for (const auto& row : rows) Subscribe(row.event, 9, row.handler);
  // These events are only recorded, so a test can check what was posted and with which bytes.
  Subscribe(MMAC_EV_PAN_LQ_COMMAND_SENT, kRecorderServiceId, Record);
  Subscribe(MMAC_EV_HT_ADDBA, kRecorderServiceId, Record);
  Subscribe(MMAC_EV_INITIATOR_DELBA, kRecorderServiceId, Record);
}

// Calls the handler directly inside a flow, past the subscriptions. The lambda copies the data
// pointer, not the bytes, so the caller's data must last until this returns.
NDIS_STATUS StationControlTest::Handle(EventHandler handler, ULONG eventId, void* data, ULONG length) {
  MacService* service = &Lq()->head;
  return InFlow([=](FlowContext* flow) {
    MacEvent event{eventId, 0, data, length, nullptr};
    return handler(service, flow, &event);
  });
}

TlcStationContext* StationAt(MibStationTable* table, void* record) {
  void* field = nullptr;
  // A null record is turned away before the field lookup, so callers can pass on a failed table
  // lookup unchecked.
  if (!record || mibStaTblGetFld(table, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<TlcStationContext*>(field);
}

TlcStationContext* StationControlTest::StationAt(ULONG index) {
  return mmactest::StationAt(mib()->staTable, mibStaTblGetByIdx(mib()->staTable, index));
}

TlcStationContext* StationControlTest::StationOf(const Mac& address) {
  void* record = nullptr;
  if (mibStaTblGet(mib()->staTable, address.data(), 1, &record) != NDIS_STATUS_SUCCESS) return nullptr;
  return mmactest::StationAt(mib()->staTable, record);
}

// Returns the station record itself, where StationOf returns the rate control field inside it.
MmacStationInfo* StationControlTest::InfoOf(const Mac& address) {
  void* record = nullptr;
  if (mibStaTblGet(mib()->staTable, address.data(), 1, &record) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<MmacStationInfo*>(record);
}

// Makes the slot look as if a command for this station, with the same rate in every entry, were
// still waiting for its completion.
void StationControlTest::MarkSlot(UCHAR id, ULONG rate) {
  LqCommandSlot& slot = Lq()->slots[id];
  slot.payload = LqCommandPayload{};
  slot.payload.stationId = id;
  // The payload is packed: each entry is written in place, never through a reference.
  for (size_t i = 0; i < sizeof(slot.payload.rates) / sizeof(ULONG); i++) slot.payload.rates[i] = rate;
  slot.pending = 1;
}

const sim::ucode::LinkQuality* StationControlTest::ModelTable(UCHAR id) {
  const auto& tables = nic().microcode.commands().LinkQualityTables();
  auto it = tables.find(id);
  return it == tables.end() ? nullptr : &it->second;
}

// Asking for an event that was not recorded creates and returns an empty list, so tests can check
// its size directly. The reference ends with the next StartControl.
std::vector<std::vector<UCHAR>>& StationControlTest::Recorded(ULONG eventId) { return Records()[eventId]; }

}  // namespace mmactest
