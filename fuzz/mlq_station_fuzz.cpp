// Transmit responses, aggregated responses and block-ack reports of any bytes into the
// link-quality service's station control: a lower MAC brought up once over a simulated
// CalvexA adapter, with the access point in its station table and its rate scaling
// started. Each input is a run of records: a transmit response's body (translated as the
// schedulers translate it) for a frame of the input's header, flags and status, taken as
// a single result or as one frame of an aggregate; or a block-ack report's body of any
// length. Nothing may read outside what it was given, and the access point's rate
// scaling keeps its station id.
#include <cstdint>
#include <cstring>
#include <vector>

#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

using lmtest::Fail;
using lmtest::kAp;

constexpr ULONG kTestEvent = kMmacEventIdCount - 1;
constexpr ULONG kLinkQualityServiceId = 9;

// The handler and event the next test flow runs.
struct Call {
  EventHandler handler;
  MacEvent event;
};
Call g_call;

NDIS_STATUS RunCall(MacService* service, FlowContext* flow, MacEvent*) {
  return g_call.handler ? g_call.handler(service, flow, &g_call.event) : NDIS_STATUS_SUCCESS;
}

struct Stack : lmtest::LowerStack {
  Stack() : LowerStack({.program = "mlq_station_fuzz", .lockOwner = "fuzz"}) {
    OpenDataGate();
    AddAp(true);
    lq = reinterpret_cast<LinkQualityService*>(context.lowerFp->services->slots[kLinkQualityServiceId - 1]);
    lq->macType = mibOrdTblGet(mib()->ordTable, MIB_MAC_TYPE);
    UCHAR antennas = 0;
    if (prvmLinkQualInitRSMgr(lq, &antennas) != NDIS_STATUS_SUCCESS) Fail("the manager did not set up");
    if (emRegisterHandlerForEvent(context.lowerFp->eventManager, kTestEvent, kLinkQualityServiceId, RunCall) !=
        NDIS_STATUS_SUCCESS)
      Fail("no test event");
    UCHAR added[12] = {};
    std::memcpy(added, kAp, 6);
    if (Run(mLinkQualNewStationAdded, MMAC_EV_NEW_STATION_ADDED, added, sizeof(added)) != NDIS_STATUS_SUCCESS)
      Fail("the access point's rate scaling did not start");
    apId = Ap()->stationId;
  }
  NDIS_STATUS Run(EventHandler handler, ULONG id, void* data, ULONG length) {
    g_call = {handler, {id, 0, data, length, nullptr}};
    const NDIS_STATUS status = fpStartFlowWithEvent(context.lowerFp, kTestEvent, 0, nullptr, 0);
    g_call = {};
    return status;
  }
  TlcStationContext* Ap() {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, kAp, 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS || !field)
      Fail("the access point has no rate-scaling context");
    return static_cast<TlcStationContext*>(field);
  }
  LinkQualityService* lq = nullptr;
  UCHAR apId = 0;
};

// A transmitted frame of the input: header bytes, flags, header length, receiver.
struct Frame {
  MmacFragDesc descriptor{};
  MacPacket packet{};
  TxResult result{};
  MmacTxCompleteRecord record{};
};

}  // namespace

// Input: records, each a kind byte (bits 0-1: 0 single result, 1 aggregate member, 2
// block-ack report; bit 2 no transmit response; bit 3 the acknowledgement flag; bit 4 a
// QoS header; bit 5 the second port; bits 6-7 the record's length counted short), a length
// byte and that many bytes: for a frame, 26 header bytes first (short input is zero), the
// rest the transmit response's body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    const size_t length = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if ((kind & 3) == 2) {
      MmacBaResponseRecord report{};
      report.source = (kind & 4) ? 1 : 2;
      report.body = bytes.data();
      report.bodyLength = static_cast<ULONG>(bytes.size());
      const ULONG recordLength = sizeof(report) - ((kind >> 6) & 3);
      stack->Run(mLinkQualEvBaResponse, MMAC_EV_BA_RESPONSE, &report, recordLength);
      continue;
    }
    Frame f;
    f.descriptor.txCommandLength = 40;
    const size_t header = bytes.size() < 26 ? bytes.size() : 26;
    if (header) std::memcpy(f.descriptor.command + 40, bytes.data(), header);
    std::memcpy(f.descriptor.command + 44, kAp, 6);
    f.descriptor.commandLength = static_cast<USHORT>(40 + header);
    f.descriptor.macHeaderLength = (kind & 0x10) ? 26 : 24;
    f.descriptor.params.txFlags = (kind & 8) ? kTxFlagAck : 0;
    f.descriptor.port = (kind >> 5) & 1;
    f.descriptor.packet = &f.packet;
    f.descriptor.nominalLength = static_cast<ULONG>(bytes.size()) * 16;
    const uint8_t* body = bytes.data() + header;
    const ULONG bodyLength = static_cast<ULONG>(bytes.size() - header);
    if (mhiffTranslateCmd(stack->mib(), TxCommand, 1, body, &f.result, bodyLength) != NDIS_STATUS_SUCCESS)
      std::memset(&f.result, 0, sizeof(f.result));
    f.record.descriptor = &f.descriptor;
    f.record.result = (kind & 4) ? nullptr : &f.result;
    f.record.status = (kind & 4) ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS;
    std::memcpy(&f.record.receiverLow, kAp, 4);
    std::memcpy(&f.record.receiverHigh, kAp + 4, 2);
    f.record.tid = static_cast<UCHAR>(bytes.empty() ? 0 : bytes.back());
    const ULONG recordLength = sizeof(f.record) - ((kind >> 6) & 3);
    if ((kind & 3) == 1)
      stack->Run(mLinkQualEvAggregatedTxResponse, MMAC_EV_AGGREGATED_TX_RESPONSE, &f.record, recordLength);
    else
      stack->Run(mLinkQualEvTxComplete, MMAC_EV_TX_COMPLETE, &f.record, recordLength);
  }
  lmtest::LowerStack::Run(1);
  if (stack->Ap()->stationId != stack->apId) Fail("the access point's station id changed");
  return 0;
}
