// The QoS timer's inputs on the scenario helper's associated stack: the AP's traffic-stream
// metrics frame (CCX IAPP data) of any length and bytes, from the AP or any sender; the
// QoS OIDs with any kind and buffer on the upper OID road (each buffer an exact
// allocation); and timer ticks over station records whose session and stream states,
// countdowns, user priorities and TCLAS counts the input sets. Each input ends with the
// records cleaned; over the run outstanding pool bytes stay within 64 KiB of the first
// input's.
//
// Input: per step an op byte (0 metrics frame, 1 OID, 2 records, 3 tick) and its bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/qos_fuzz.h"
#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

using fuzz::Input;

const ULONG kOids[] = {0x0E01029C, 0xFF100120, 0xFFA0070A, 0xFF000714, 0xFF400108};
const USHORT kKinds[] = {1, 2, 4, 5, 6, 7, 3};
const UCHAR kMetricsPrefix[12] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0, 52, 0x32, 0x81};

void metricsFrame(FlowProcessor* fp, Input& in, const UCHAR* ap) {
  std::vector<uint8_t> header(24, 0);
  header[0] = 0x08;
  const uint8_t from = in.u8();
  if (from & 1)
    std::memcpy(header.data() + 10, ap, 6);
  else
    for (int i = 0; i < 6; i++) header[10 + i] = in.u8();
  std::vector<uint8_t> body;
  if (from & 2) body.assign(kMetricsPrefix, kMetricsPrefix + sizeof(kMetricsPrefix));
  const std::vector<uint8_t> rest = in.bytes(in.u8());
  body.insert(body.end(), rest.begin(), rest.end());
  // Exact allocations, so that a read past the body's or the header's length is caught.
  std::unique_ptr<uint8_t[]> exact(body.empty() ? nullptr : new uint8_t[body.size()]);
  if (!body.empty()) std::memcpy(exact.get(), body.data(), body.size());
  const size_t headerLength = (from & 4) ? in.u8() % header.size() : header.size();
  std::unique_ptr<uint8_t[]> exactHeader(new uint8_t[headerLength ? headerLength : 1]);
  std::memcpy(exactHeader.get(), header.data(), headerLength);
  CcxFrameDataRecord r{nullptr, exactHeader.get(), exact.get(), static_cast<ULONG>(body.size()),
                       static_cast<ULONG>(headerLength)};
  fpStartFlowWithEvent(fp, HMAC_EV_CCX_FRAME_DATA, 0, &r, sizeof(r));
}

void oid(FlowProcessor* fp, Input& in) {
  const ULONG which = kOids[in.u8() % (sizeof(kOids) / sizeof(kOids[0]))];
  const USHORT kind = kKinds[in.u8() % (sizeof(kKinds) / sizeof(kKinds[0]))];
  const std::vector<uint8_t> bytes = in.bytes(in.u16() % 12000);
  std::unique_ptr<uint8_t[]> buffer(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  ULONG written = 0, read = 0, needed = 0;
  OidEventRequest r{};
  r.oid = which;
  r.buffer = buffer.get();
  r.bufferLength = static_cast<ULONG>(bytes.size());
  r.outputLength = r.bufferLength;
  r.bytesWritten = &written;
  r.methodBytesRead = &read;
  r.bytesNeeded = &needed;
  r.kind = kind;
  hmacAlMpOidRequestWithPort(fp, &r);
  if (kind != 2 && kind != 5 && *mmacOidFirstCount(&r) > r.bufferLength) __builtin_trap();
}

// A station record (the AP's or another) with the states and countdowns of one TID.
void records(QosService* q, Input& in, const UCHAR* ap) {
  UCHAR peer[6];
  std::memcpy(peer, ap, 6);
  if (in.u8() & 1) peer[5] = in.u8();
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  if (prvFindOrAddSta(q, q->staTable, peer, &sta, &isNew) != NDIS_STATUS_SUCCESS) return;
  QosLock lock(q, true, true);
  void* record = nullptr;
  if (mibStaTblGetLookup(q->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record) return;
  sta = static_cast<QosStationRecord*>(record);
  // TID records 0-15: record 16 holds no session and no stream (the cleans do not visit it).
  QosTidRecord& tid = sta->tids[in.u8() % 16];
  for (BlockAckSessionRecord* ba : {&tid.recipientBa, &tid.originatorBa}) {
    ba->state = in.u8() % 3;
    ba->timeoutTicks = in.u8() % 4;
  }
  for (TrafficStreamRecord* ts : {&tid.downlinkTs, &tid.uplinkTs}) {
    ts->state = in.u8() % 4;
    ts->retryTicks = in.u8() % 3;
    ts->tspec[0] = in.u8();
    ts->userPriority = in.u8() % 20;
    ts->metricsIntervalTu = in.u8();
    ts->metricsTicks = static_cast<int8_t>(in.u8());
    ts->minPhyRateTicks = static_cast<int8_t>(in.u8());
    ts->metrics.avgQueueDelay = in.u16();
    const ULONG count = in.u8() % 3;
    if (count && !ts->tclas) {
      ts->tclas = static_cast<TclasEntry*>(OsAllocateZeroedMemory(count * kQosTclasEntryBytes));
      if (ts->tclas) ts->tclasCount = count;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QosService* q = fuzz::QosForInput();
  FlowProcessor* fp = fuzz::AssociatedStackOnce().upper();
  if (!q->connectionEventsEnabled) hqosSubscribeConnectionEvents(q);
  const UCHAR* ap = e2e::AssociatedStack::kBssid.data();
  Input in{data, size};
  for (int step = 0; step < 8 && in.left; step++) {
    switch (in.u8() % 4) {
      case 0:
        metricsFrame(fp, in, ap);
        break;
      case 1:
        oid(fp, in);
        break;
      case 2:
        records(q, in, ap);
        break;
      default:
        fpStartFlowWithEvent(fp, HMAC_EV_QOS_TIMER, 0, nullptr, 0);
        break;
    }
  }
  // The next input starts from an empty table and a stopped timer.
  prvhqosStaQosDataClean(q, q->staTable, 1);
  fpStartFlowWithEvent(fp, HMAC_EV_QOS_TIMER, 0, nullptr, 0);
  e2e::AssociatedStack::Run(1);
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
