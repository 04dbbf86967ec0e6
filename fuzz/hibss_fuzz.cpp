// The IBSS connection manager: peers' frames of any subtype, bytes and length through the
// receive road, among attempts, medium answers, PHY answers, station changes and beacon
// statuses of any length, merges, record changes, terminations and the preamble OID, in a
// state the input picks, on a wlanmp6 linked in and brought up under the host (once per
// process). After each step the state is one of the six, every record's list nodes point
// into its stored bodies with no list past 25, and a beacon handed down keeps its
// Supported Rates; a radio-off and delete-all at the end of each input, then 5 ms of
// virtual time, leave over the run no pool bytes behind (outstanding bytes stay within
// 64 KiB of the first input's; the tags that grew are printed when they do not).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hibss_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

struct Stack : fuzz::HostedStack {
  Stack() {
    // The medium answers come from the input.
    for (ULONG service : {6u, 7u, 22u}) emDisableHandlerForEvent(fp->eventManager, HMAC_EV_CLEAR_MEDIUM, service);
  }
  FlowProcessor* fp = upper();
  FlowProcessor* lower = context->lowerFp;
};

using fuzz::Input;

const uint8_t kBssids[2][6] = {{0x02, 1, 2, 3, 4, 5}, {0x02, 9, 8, 7, 6, 5}};

MibBssKey KeyOf(int which) {
  MibBssKey k{};
  std::memcpy(k.bssid, kBssids[which], 6);
  k.ssidLength = 3;
  std::memcpy(k.ssid, "ibs", 3);
  return k;
}

// Our network's record and an older one of the same SSID.
void addRecords(Mib* mib, Input& in) {
  IcnctTableLock lock(mib, false);
  for (int which = 0; which < 2; which++) {
    const MibBssKey key = KeyOf(which);
    UCHAR fresh = 0;
    void* record = nullptr;
    if (mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &fresh, &record) != NDIS_STATUS_SUCCESS) continue;
    BssDescription* d = icnctDescription(mib->bssTable, record);
    if (!d || !fresh) continue;
    d->key = key;
    d->infrastructureType = kBssInfraIndependent;
    d->channel = 6;
    d->timestamp = which ? (in.u8() | 1u) << 20 : (in.u8() & 1) * 1000u;
    d->createdLocally = d->timestamp ? 0 : 1;
    d->beaconInterval = static_cast<USHORT>(in.u8() * 4);
    d->capability = static_cast<USHORT>(0x22 | (in.u8() & 0x20CC));
    const uint8_t elements[] = {0, 3, 'i', 'b', 's', 1, 4, 0x82, 0x84, 0x0B, 0x16, 6, 2, 0, 0};
    std::memcpy(d->beacon.body + 12, elements, sizeof(elements));
    d->beacon.length = 12 + sizeof(elements);
    bssIeAppend(&d->ie.lists[IeKindTable[0]], d->beacon.body + 12);
    bssIeAppend(&d->ie.lists[IeKindTable[1]], d->beacon.body + 17);
    bssIeAppend(&d->ie.lists[IeKindTable[6]], d->beacon.body + 23);
  }
}

void check(Stack* stack) {
  Mib* mib = stack->fp->mib;
  HicnctService* s = hicnctOf(scGetService(stack->fp->services, kHicnctServiceId));
  if (s->state > HMAC_ICNCT_STATE_ASSOCIATED) __builtin_trap();
  {
    IcnctTableLock lock(mib, false);
    MibRecordIterator* it = nullptr;
    if (mibBssTblGetAllRecords(mib->bssTable, kMibAllTypes, &it) == NDIS_STATUS_SUCCESS && it) {
      void* record = nullptr;
      for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
           st = mibRecordIteratorMoveNext(it, &record)) {
        if (!fuzz::ElementListsSound(*icnctDescription(mib->bssTable, record), false)) __builtin_trap();
      }
      mibRecordIteratorFree(it);
    }
  }
  // The beacon template the lower MAC keeps carries Supported Rates.
  auto* lower = reinterpret_cast<IbssConnectionManager*>(stack->lower->services->slots[kMicnctServiceId - 1]);
  const USHORT length = lower->beaconFrameLength;
  if (length > 24 + 12) {
    bool rates = false;
    for (size_t at = 24 + 12; at + 2 <= length; at += 2 + lower->beaconFrame[at + 1])
      if (lower->beaconFrame[at] == 1) rates = true;
    if (!rates) __builtin_trap();
  }
}

void status(FlowProcessor* fp, ULONG event, Input& in) {
  std::vector<uint8_t> data = in.bytes(in.u8() % 24);
  StatusEventRecord r{0, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size())};
  fpStartFlowWithEvent(fp, event, 0, &r, sizeof(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();  // the log would grow input by input
  Input in{data, size};
  FlowProcessor* fp = stack->fp;
  HicnctService* s = hicnctOf(scGetService(fp->services, kHicnctServiceId));
  addRecords(fp->mib, in);
  const MibBssKey ours = KeyOf(0), older = KeyOf(1);
  fpStartFlowWithEvent(fp, HMAC_EV_ATTEMPT_TO_CONNECT, 0, &ours, sizeof(ours));
  for (int step = 0; step < 24 && in.left; step++) {
    const uint8_t op = in.u8();
    switch (op % 12) {
      case 0: {
        // A peer's frame of any subtype and bytes.
        std::vector<uint8_t> frame(24, 0);
        frame[0] = static_cast<uint8_t>(in.u8() & 0xF0);
        frame[4] = frame[5] = 0xFF;
        std::memcpy(frame.data() + 10, kBssids[op >> 7], 6);
        std::memcpy(frame.data() + 16, kBssids[(op >> 6) & 1], 6);
        const std::vector<uint8_t> body = in.bytes(in.u8() * 2u);
        frame.insert(frame.end(), body.begin(), body.end());
        HmfmRxInfo info{};
        info.signal = in.u8();
        info.channel = static_cast<USHORT>(in.u8() & 1 ? 6 : 11);
        info.phyFlags = 1;
        RxMgmtFrameRecord record{&info, frame.data(), static_cast<ULONG>(frame.size())};
        fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, 0, &record, sizeof(record));
        break;
      }
      case 1: fpStartFlowWithEvent(fp, HMAC_EV_TX_FLUSH_COMPLETE, 0, nullptr, 0); break;
      case 2: fpStartFlowWithEvent(fp, HMAC_EV_SCAN_COMPLETE, 0, nullptr, 0); break;
      case 3:
        fpStartFlowWithEvent(fp, (op & 0x10) ? HMAC_EV_PAN_MEDIUM_BUSY : HMAC_EV_PAN_MEDIUM_CLEAR, 0, nullptr, 0);
        break;
      case 4: status(fp, HMAC_EV_PHY_CONFIG_RESP, in); break;
      case 5: status(fp, HMAC_EV_STATION_TABLE_CHANGED, in); break;
      case 6: status(fp, HMAC_EV_BEACON_TX_STATUS, in); break;
      case 7: fpStartFlowWithEvent(fp, HMAC_EV_ATTEMPT_MERGE, 0, &older, sizeof(older)); break;
      case 8: fpStartFlowWithEvent(fp, HMAC_EV_BSS_ENTRY_CHANGED, 0, (op & 0x10) ? &older : &ours, sizeof(ours)); break;
      case 9: fpStartFlowWithEvent(fp, HMAC_EV_ATTEMPT_TO_CONNECT, 0, (op & 0x10) ? &older : &ours, sizeof(ours)); break;
      case 10: fpStartFlowWithEvent(fp, HMAC_EV_TERMINATE_CONNECTION, 0, nullptr, 0); break;
      default: {
        ULONG value = in.u8(), written = 0, needed = 0;
        OidEventRequest r{};
        r.oid = OID_VOKRA_PREAMBLE_MODE;
        r.buffer = &value;
        r.bufferLength = in.u8() % 6;
        r.bytesWritten = &written;
        r.bytesNeeded = &needed;
        r.kind = static_cast<USHORT>(1 + in.u8() % 7);
        fpStartFlowWithEvent(fp, HMAC_EV_OID_PREAMBLE_MODE, 1, &r, sizeof(r));
        if (written > 4) __builtin_trap();
        break;
      }
    }
    // A state the input picks for the next step.
    if (op & 0x20) s->state = in.u8() % 6;
    check(stack);
  }
  // The next input starts unassociated with an empty table.
  fpStartFlowWithEvent(fp, HMAC_EV_RADIO_OFF_NO_SETUP, 0, nullptr, 0);
  s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
  {
    IcnctTableLock lock(fp->mib, false);
    mibBssTblUnSetActive(fp->mib->bssTable);
    mibBssTblDeleteAllRecords(fp->mib->bssTable, kMibAllTypes);
  }
  // The device, its interrupts and the timers run for 5 ms of virtual time, so that the
  // frames handed down (probe responses) complete and their packets come back before the
  // pool is measured; without it each one stays in flight for the life of the process.
  sched::AdvanceMs(5);
  sched::RunPending();
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  static const std::map<ULONG, platform::PoolStats> first = platform::PoolOutstandingByTag();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) {
    // The tags that grew, for the report.
    for (const auto& [tag, now] : platform::PoolOutstandingByTag()) {
      const auto was = first.find(tag);
      const uint64_t before = was == first.end() ? 0 : was->second.bytes;
      if (now.bytes > before)
        std::fprintf(stderr, "pool tag %s grew by %llu bytes to %llu blocks\n", platform::PoolTagText(tag).c_str(),
                     static_cast<unsigned long long>(now.bytes - before), static_cast<unsigned long long>(now.blocks));
    }
    __builtin_trap();
  }
  return 0;
}
