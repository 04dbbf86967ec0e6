// Brisel transmit responses of any bytes into MAC type 0's rate scaling: a Brisel lower
// MAC brought up once over the simulated adapter, associated to the access point, which
// is in its station table. Each input is a run of records: a transmit response's body
// (translated as the schedulers translate it) for a frame of the input's header, flags,
// command rate and receiver, into the completion; or the same frame's rate selection.
// Nothing may read outside what it was given, and the access point's calculator keeps a
// legacy rate.
#include <cstdint>
#include <cstring>
#include <vector>

#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

using lmtest::Fail;
using lmtest::kAp;

constexpr ULONG kTestEvent = kMmacEventIdCount - 1;
constexpr ULONG kLinkQualityServiceId = 9;

struct Call {
  EventHandler handler;
  MacEvent event;
};
Call g_call;

NDIS_STATUS RunCall(MacService* service, FlowContext* flow, MacEvent*) {
  return g_call.handler ? g_call.handler(service, flow, &g_call.event) : NDIS_STATUS_SUCCESS;
}

struct Stack : lmtest::LowerStack {
  Stack() : LowerStack({.program = "mrs_fuzz", .family = sim::device::Family::Brisel, .lockOwner = "fuzz"}) {
    OpenDataGate();
    AddAp();
    mibOrdTblSet(mib()->ordTable, MIB_OPERATIONAL_RATES, 0x00FF0F00);
    lq = reinterpret_cast<LinkQualityService*>(context.lowerFp->services->slots[kLinkQualityServiceId - 1]);
    if (lq->macType != 0) Fail("not MAC type 0");
    if (emRegisterHandlerForEvent(context.lowerFp->eventManager, kTestEvent, kLinkQualityServiceId, RunCall) !=
        NDIS_STATUS_SUCCESS)
      Fail("no test event");
  }
  NDIS_STATUS Run(EventHandler handler, ULONG id, void* data, ULONG length) {
    g_call = {handler, {id, 0, data, length, nullptr}};
    const NDIS_STATUS status = fpStartFlowWithEvent(context.lowerFp, kTestEvent, 0, nullptr, 0);
    g_call = {};
    return status;
  }
  PeerTptCalculator* Calculator() {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "fuzz");
    void* record = nullptr;
    void* field = nullptr;
    PeerTptCalculator* c = nullptr;
    if (mibStaTblGet(mib()->staTable, kAp, 1, &record) == NDIS_STATUS_SUCCESS &&
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTpt, record, &field) == NDIS_STATUS_SUCCESS && field)
      c = *static_cast<PeerTptCalculator**>(field);
    imibReleaseTblLock(mib(), &request, 1, "fuzz");
    return c;
  }
  LinkQualityService* lq = nullptr;
};

struct Frame {
  MmacFragDesc descriptor{};
  MacPacket packet{};
  TxResult result{};
  MmacTxCompleteRecord record{};
};

}  // namespace

// Input: records, each a kind byte (bit 0: the rate selection, else the completion; bit 1
// no transmit response; bit 2 the acknowledgement flag; bit 3 a QoS header; bit 4 the
// receiver is the access point, else the header's address; bits 5-6 the record's length
// counted short), the command's rate byte, a length byte and that many bytes: 26 header
// bytes first (short input is zero), the rest the transmit response's body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const uint8_t rate = data[at + 1];
    const size_t length = data[at + 2] < size - at - 3 ? data[at + 2] : size - at - 3;
    std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    Frame f;
    f.descriptor.txCommandLength = 40;
    const size_t header = bytes.size() < 26 ? bytes.size() : 26;
    if (header) std::memcpy(f.descriptor.command + 40, bytes.data(), header);
    if (kind & 0x10) std::memcpy(f.descriptor.command + 44, kAp, 6);
    f.descriptor.commandLength = static_cast<USHORT>(40 + header);
    f.descriptor.macHeaderLength = (kind & 8) ? 26 : 24;
    f.descriptor.params.txFlags = (kind & 4) ? kTxFlagAck : 0;
    f.descriptor.params.rateWord = rate;
    f.descriptor.packet = &f.packet;
    f.descriptor.nominalLength = static_cast<ULONG>(bytes.size()) * 16;
    if (kind & 1) {
      MmacFragDesc* d = &f.descriptor;
      const ULONG recordLength = sizeof(d) - ((kind >> 5) & 3);
      stack->Run(mLinkQualBriselEvTxRateSelection, MMAC_EV_TX_RATE_SELECTION, &d, recordLength);
      continue;
    }
    const uint8_t* body = bytes.data() + header;
    const ULONG bodyLength = static_cast<ULONG>(bytes.size() - header);
    if (mhiffTranslateCmd(stack->mib(), TxCommand, 1, body, &f.result, bodyLength) != NDIS_STATUS_SUCCESS)
      std::memset(&f.result, 0, sizeof(f.result));
    f.record.descriptor = &f.descriptor;
    f.record.result = (kind & 2) ? nullptr : &f.result;
    f.record.status = (kind & 2) ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS;
    const UCHAR* receiver = (kind & 0x10) ? kAp : f.descriptor.command + 44;
    std::memcpy(&f.record.receiverLow, receiver, 4);
    std::memcpy(&f.record.receiverHigh, receiver + 4, 2);
    const ULONG recordLength = sizeof(f.record) - ((kind >> 5) & 3);
    stack->Run(mLinkQualBriselEvTxComplete, MMAC_EV_TX_COMPLETE, &f.record, recordLength);
  }
  lmtest::LowerStack::Run(1);
  const PeerTptCalculator* c = stack->Calculator();
  if (c && c->rateIndex != kTptUnset && c->rateIndex >= kLegacyRateCount) Fail("the access point's rate left the table");
  return 0;
}
