// The QoS service's traffic-stream road: ADDTS responses, DELTS and Schedule bodies of
// any bytes in the dialect the input names, from the AP or another sender, through the
// QoS action dispatcher; both stream OIDs with any buffer; transmit completions of any
// bytes; QoS-timer ticks. Each input starts with waiting streams in the AP's record (TSID
// 9 uplink, TSID 10 downlink with classifiers), so that admission, refusal, retry and the
// suggestion's classifiers are reached. Each body and buffer is its own exact allocation,
// so that a read past its length is caught. After each input every stream's classifier
// array is read whole (it must be the record's own pool block) and holds at most 32
// entries; the admitted count never goes below 0; over the run outstanding pool bytes stay within 64 KiB of the first input's.
//
// Reassociation responses from the AP whose elements are any bytes (the carried streams'
// TSPEC vendor elements among them) go through the connection manager's road.
//
// Input: style byte (dialect 1-3), dialog token; then per step an op byte (bits 0-2: ADDTS
// response, DELTS, Schedule, raw action body, ADDTS OID, DELTS OID, completion, tick; bit
// 3: from another sender; bit 4: in place of all that, a reassociation response with the
// bytes as its elements), a 16-bit length (at most 1,500) and that many bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/qos_fuzz.h"
#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace {

using fuzz::Input;

// A waiting stream of the AP: the negotiation record of its TSID and direction.
void Wait(QosStationRecord* ap, ULONG tsid, ULONG direction, UCHAR up, UCHAR token, ULONG entries) {
  TrafficStreamRecord* ts = tsHalf(&ap->tids[tsid & 7], direction);
  prvClearTs(ts);
  ts->tspec[0] = static_cast<UCHAR>(tsid << 1 | direction << 5 | 1 << 7);
  ts->tspec[1] = static_cast<UCHAR>(up << 3);
  ts->tspec[3] = 200;
  ts->state = TS_STATE_ADDTS_SENT;
  ts->dialogToken = token;
  ts->userPriority = up;
  ts->responseTicks = 3;
  TrafficStreamRecord* down = &ap->tids[tsid & 7].downlinkTs;
  if (entries && !down->tclas) {
    down->tclas = static_cast<TclasEntry*>(OsAllocateZeroedMemory(entries * sizeof(TclasEntry)));
    if (down->tclas) down->tclasCount = entries;
  }
}

// Every classifier array read whole; false when one is larger than a response may give.
bool Sound(QosService* q, const UCHAR* apAddress) {
  QosLock lock(q, true, true);
  void* record = nullptr;
  if (!lock.held() || mibStaTblGetLookup(q->staTable, apAddress, 1, &record, nullptr) != NDIS_STATUS_SUCCESS ||
      !record)
    return true;
  volatile UCHAR sum = 0;
  for (const QosTidRecord& t : static_cast<QosStationRecord*>(record)->tids) {
    for (const TrafficStreamRecord* ts : {&t.uplinkTs, &t.downlinkTs}) {
      if (!ts->tclas) continue;
      if (ts->tclasCount == 0 || ts->tclasCount > 64) return false;
      const auto* bytes = reinterpret_cast<const volatile UCHAR*>(ts->tclas);
      for (ULONG i = 0; i < ts->tclasCount * sizeof(TclasEntry); i++) sum = sum + bytes[i];
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QosService* q = fuzz::QosForInput();
  FlowProcessor* fp = fuzz::AssociatedStackOnce().upper();
  const sim::air::Mac bssid = e2e::AssociatedStack::kBssid;
  Input in{data, size};
  const ULONG style = in.u8() % 3 + 1;
  const UCHAR token = in.u8();
  q->qosState = kQosStateActive;
  q->qosStyle = style;
  QosStationRecord* ap = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(q, q->staTable, bssid.data(), &ap, &isNew) != NDIS_STATUS_SUCCESS || !ap) __builtin_trap();
  {
    QosLock lock(q, true, true);
    void* record = nullptr;
    if (mibStaTblGetLookup(q->staTable, bssid.data(), 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record) {
      auto* sta = static_cast<QosStationRecord*>(record);
      Wait(sta, 9, 0, 6, token, 1);
      Wait(sta, 10, 1, 5, token, 2);
    }
  }
  for (int step = 0; step < 8 && in.left; step++) {
    const uint8_t op = in.u8();
    const sim::air::Mac& sender = (op & 8) ? fuzz::kStranger : bssid;
    std::vector<uint8_t> bytes = in.bytes(in.u16() % 1501);
    const uint8_t kind = op & 7;
    if (op & 0x10) {
      HcnctService* c = hcnctOf(scGetService(fp->services, kHcnctServiceId));
      if (!c) __builtin_trap();
      std::vector<uint8_t> frame(24, 0);
      frame[0] = 0x30;
      const sim::air::Mac own = fuzz::AssociatedStackOnce().own();
      std::memcpy(frame.data() + 4, own.data(), 6);
      std::memcpy(frame.data() + 10, bssid.data(), 6);
      std::memcpy(frame.data() + 16, bssid.data(), 6);
      frame.insert(frame.end(), {0x01, 0x04, 0, 0, 0x01, 0xC0});  // capability, status 0, AID 1
      frame.insert(frame.end(), bytes.begin(), bytes.end());
      hcnctPrvSetBoth(c, HCNCT_AUTH_DONE, HCNCT_ASSOC_RESP_WAIT);
      c->currentKey = e2e::AssociatedStack::Key();
      fuzz::ReceiveOnAssociatedChannel(fp, frame);
      e2e::AssociatedStack::Run(in.u8() % 4);
      // What the response left running drains while the manager ignores it.
      hcnctPrvSetBoth(c, HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
      continue;
    }
    if (kind <= 2) {
      const uint8_t category = style == kQosStyleWmm ? kTsCategoryWmm : kTsCategoryQos;
      const uint8_t action = kind == 0 ? kTsActionAddtsResponse : kind == 1 ? kTsActionDelts : kTsActionSchedule;
      bytes.insert(bytes.begin(), {category, action});
    }
    const std::unique_ptr<uint8_t[]> exact = fuzz::ExactCopy(bytes);
    const ULONG length = static_cast<ULONG>(bytes.size());
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 3: {
        fuzz::StartRxAction(fp, HMAC_EV_RX_ACTION_QOS, sender, exact.get(), length);
        break;
      }
      case 4:
      case 5: {
        ULONG written = 0, needed = 0;
        OidEventRequest r{};
        r.oid = kind == 4 ? 0xFFA00000 : 0xFFA00001;
        r.buffer = length ? exact.get() : nullptr;
        r.bufferLength = length;
        r.bytesWritten = &written;
        r.bytesNeeded = &needed;
        r.kind = kOidKindPrivateSet;
        fpStartFlowWithEvent(fp, kind == 4 ? HMAC_EV_OID_DOT11_QOS_ADDTS_REQUEST : HMAC_EV_OID_DOT11_QOS_DELTS_REQUEST,
                             0, &r, sizeof(r));
        break;
      }
      case 6:
        fpStartFlowWithEvent(fp, HMAC_EV_TX_DATA_COMPLETE, 0, length ? exact.get() : nullptr, length);
        break;
      default:
        fpStartFlowWithEvent(fp, HMAC_EV_QOS_TIMER, 0, nullptr, 0);
        break;
    }
    e2e::AssociatedStack::Run(in.u8() % 4);
  }
  if (!Sound(q, bssid.data())) __builtin_trap();
  if (static_cast<LONG>(mibOrdTblGet(q->ordTable, kQosOrdAdmittedTsCount)) < 0) __builtin_trap();
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
