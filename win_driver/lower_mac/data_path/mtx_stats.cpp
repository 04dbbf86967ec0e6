// Transmit statistics: per-fragment and per-MSDU counting on completion, the backoff
// total, the native 802.11 statistics, the association information, OID_GEN_STATISTICS
// and their reset; the CTS-to-self OID with its RXON bit.
#include "platform/ndis/dot11.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

// The ten transmit counters of a PHY block.
enum PhyCounter : ULONG {
  // The order of these values is a layout: mtxHandleDot11Statistics copies a whole row over the
  // start of a DOT11_PHY_FRAME_STATISTICS. Moving or inserting one would put counts into the wrong
  // members.
  kPhyFramesSent,
  kPhyMulticastSent,
  kPhyFailed,
  kPhyRetried,
  kPhyMultipleRetried,
  kPhyLifetimeExceeded,
  kPhyFragmentsSent,
  kPhyRtsSuccess,
  kPhyRtsFailure,
  kPhyAckFailures,
};
enum MsduCounter : ULONG { kUnicastSent, kUnicastFailed, kMulticastSent, kMulticastFailed };
enum TotalCounter : ULONG { kMsdusSent, kFragmentsFailed, kDataBytesSent };

// The adapter's PHYs in the order of its attribute list: 802.11a, b, g.
constexpr ULONG kPhyList[] = {dot11_phy_type_ofdm, dot11_phy_type_hrdsss, dot11_phy_type_erp};
// Valid offsets from the TID0 ordinals are 0 to 16. Anything larger is counted at offset 0, so it
// cannot reach an unrelated ordinal.
constexpr ULONG kPerQueueOrdinals = 17;
constexpr ULONG kRxonCtsToSelf = 0x40000000;

// Byte 4 is the first byte of address 1, the receiver, whose lowest bit marks a group address.
bool isGroup(const UCHAR* header) { return (header[4] & 1) != 0 || header[4] == 0xFF; }
// The frame control is little-endian on air: the bytes 0x88, 0x01 give 0x0188.
USHORT frameControlOf(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// Common entry check of the OID handlers in this group. Null stands for missing arguments or for
// event data shorter than the request, and the callers turn it into WDRV_STATUS_BAD_ARGUMENT.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return nullptr;
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

// The counters below change only under the service lock, one adder at a time: each goes
// to the calling processor's slot (its block fetched once per function) without an
// interlocked operation.
void addCounter(MibOrdinalTable* table, volatile LONG* block, ULONG ordinal, ULONG value) {
  if (value) mibOrdTblCounterUnlockedAdd(table, block, ordinal, static_cast<LONG>(value));
}

}  // namespace

// An ordinal value outside the counter blocks selects block 0, so the result can be used as an
// index directly.
ULONG prvmTxGetPhyParams(MtxService* s) {
  const ULONG phy = mibOrdTblGet(s->ordTable, MIB_CONNECTED_PHY_TYPE);
  return phy < kMtxPhyBlocks ? phy : 0;
}

// Runs per fragment and adds up retries and sent fragments in info, which prvmTxUpdateStatOrdinals
// later reads for the MSDU as a whole.
void prvmTxUpdatePerFragStats(MtxService* s, TxPacketInfo* info, const UCHAR* header, ULONG phyIndex,
                              ULONG retries, bool delivered, bool rtsUsed, ULONG rtsFailures, ULONG rtsLimit) {
  ULONG64* phy = s->counters.perPhy[phyIndex < kMtxPhyBlocks ? phyIndex : 0];
  if (delivered) {
    mibOrdTblCounterUnlockedAdd(s->ordTable, MIB_TX_FRAGMENT_COUNT, 1);
    const USHORT fc = frameControlOf(header);
    const ULONG type = (fc >> 2) & 3;
    // Group-addressed data and control frames are left out, group-addressed management frames are
    // not. mtxHandleGenStatistics reports this counter as unicast packets. For frame control
    // 0x0008 the type is (8 >> 2) & 3 = 2, data.
    if (!(isGroup(header) && (type == 2 || type == 1))) phy[kPhyFragmentsSent]++;
    info->fragmentsSent++;
  } else {
    s->counters.totals[kFragmentsFailed]++;
  }
  if (rtsUsed) {
    // One exchange can count on both sides. With 2 failures, a limit of 7 and a delivered frame,
    // success and failure each rise by 1; the failure counter notes that there were failures, not
    // how many.
    if (rtsFailures < rtsLimit || delivered) phy[kPhyRtsSuccess]++;
    if (rtsFailures != 0) phy[kPhyRtsFailure]++;
  }
  if (retries >= 255) BREADCRUMB();
  info->retries = static_cast<UCHAR>(info->retries + retries);
  phy[kPhyAckFailures] += retries;
}

// Counts one finished MSDU: first the outcome, then for a success the bytes, the rate and the
// error percentage. The service lock must be held, since the counters and the cached rate ordinals
// are changed in place.
void prvmTxUpdateStatOrdinals(MtxService* s, const TxPacketInfo* info, bool hadResult, const UCHAR* header,
                              ULONG phyIndex, ULONG frameLength, ULONG queueId, ULONG rateWord, ULONG rxonFlags) {
  // Aborted packets and those without a transmit result say nothing about the link, so they count
  // neither as success nor as failure.
  if (info->completionStatus == static_cast<ULONG>(NDIS_STATUS_REQUEST_ABORTED) || !hadResult) return;
  ULONG64* phy = s->counters.perPhy[phyIndex < kMtxPhyBlocks ? phyIndex : 0];
  const bool multicast = isGroup(header);
  // When attempts was not filled in, it is derived from the retries: 2 retries make 3 attempts, so
  // both retried and retriedMore are true.
  const ULONG attempts = info->attempts ? info->attempts : info->retries + 1u;
  const bool retried = attempts > 1, retriedMore = attempts > 2;
  const ULONG q = queueId < kPerQueueOrdinals ? queueId : 0;
  MibOrdinalTable* t = s->ordTable;
  volatile LONG* block = mibOrdTblCounterBlock(t);
  // A failure ends here, so the byte, rate and percentage steps below see successful MSDUs only.
  if (info->completionStatus != NDIS_STATUS_SUCCESS) {
    mibOrdTblCounterUnlockedAdd(t, block, MIB_TX_FAILED_COUNT, 1);
    mibOrdTblCounterUnlockedAdd(t, block, MIB_TX_MSDU_FAILED_TID0 + q, 1);
    s->counters.unicastMulticast[multicast ? kMulticastFailed : kUnicastFailed]++;
    // One failure each, whatever the firmware's reason; its lifetime status counts too.
    phy[kPhyFailed]++;
    if (info->transmitResult == kTxFwLifetime) phy[kPhyLifetimeExceeded]++;
    return;
  }
  mibOrdTblCounterUnlockedAdd(t, block, MIB_TX_SUCCESS_COUNT, 1);
  mibOrdTblCounterUnlockedAdd(t, block, MIB_TX_MSDU_OK_TID0 + q, 1);
  addCounter(t, block, MIB_TX_RETRY_TOTAL, info->bytesSent);
  addCounter(t, block, MIB_TX_OK_BYTES_TID0 + q, info->bytesSent);
  s->counters.totals[kMsdusSent]++;
  s->counters.unicastMulticast[multicast ? kMulticastSent : kUnicastSent]++;
  phy[kPhyFramesSent]++;
  if (multicast) phy[kPhyMulticastSent]++;
  // The PHY counters go by info->retries, whereas the rate ordinals further down go by attempts,
  // which can come from its own member.
  if (info->retries > 0) phy[kPhyRetried]++;
  if (info->retries > 1) phy[kPhyMultipleRetried]++;
  addCounter(t, block, MIB_TX_BYTES, frameLength);
  const USHORT fc = frameControlOf(header);
  const ULONG type = (fc >> 2) & 3, subtype = (fc >> 4) & 0xF;
  if (type == 2) {
    s->counters.totals[kDataBytesSent] += frameLength;
    // Subtypes 0 to 3 and 8 to 11 carry data. The null frames, 4 to 7 and 12 to 15, are left out:
    // 0x0088 is subtype 8 and counts as traffic, 0x0048 is subtype 4 and does not.
    if (subtype <= 3 || (subtype >= 8 && subtype <= 11)) addCounter(t, block, MIB_DATA_TRAFFIC_BYTES, frameLength);
  }
  // Per rate, in the transmit direction (its fifth ordinal is MIB_TX_ERROR_COUNT).
  // The ordinals depend on the rate word, the flags and the preamble alone: a run of MSDUs
  // at one rate computes them once. A rate the tables refuse (it leaves a breadcrumb) is
  // not kept, so that each MSDU at that rate still leaves its own.
  const UCHAR preamble = multicast ? 1 : 0;
  RateStatOrdinals& o = s->rateOrdinals;
  if (!s->rateOrdinalsValid || s->rateOrdinalsRate != rateWord || s->rateOrdinalsRxonFlags != rxonFlags ||
      s->rateOrdinalsPreamble != preamble) {
    // Cleared first so that no ordinal of the previous rate remains where the helper sets none. A
    // 0 among the ordinals means there is nothing to count.
    o = RateStatOrdinals{};
    o.band = 1;
    o.preamble = preamble;
    // The helper's result is judged by whether the breadcrumb total rose during the call. A rise
    // for another reason does no harm: the ordinals are still used now and merely computed again
    // for the next MSDU.
    const ULONG64 crumbs = dbgLogTotalBreadcrumbs();
    utilGetRateStatOrdinals(rateWord, rxonFlags, &o);
    s->rateOrdinalsRate = rateWord;
    s->rateOrdinalsRxonFlags = rxonFlags;
    s->rateOrdinalsPreamble = preamble;
    s->rateOrdinalsValid = dbgLogTotalBreadcrumbs() == crumbs ? 1 : 0;
  }
  const ULONG* w = o.ordinal;
  if (w[0]) mibOrdTblCounterUnlockedAdd(t, block, w[0], 1);
  if (w[1]) mibOrdTblCounterUnlockedAdd(t, block, w[1], 1);
  if (w[2]) mibOrdTblCounterUnlockedAdd(t, block, w[2], 1);
  ULONG pair = 0;
  // Combines two ordinals into a third. With w[1] = 10 and w[2] = 33 the pair is 33 - 31 + 10 + 1
  // = 13, within 11 to 14 and counted. The next line does the same from 56: w[1] = 35 and w[2] =
  // 56 give 36. Other combinations leave a breadcrumb, so that no unrelated ordinal is raised.
  if (w[2] >= 31 && w[2] <= 34) pair = w[2] - 31 + w[1] + 1;
  if (w[2] >= 56 && w[2] <= 59) pair = w[2] - 56 + w[1] + 1;
  if (pair) {
    if ((pair >= 11 && pair <= 14) || (pair >= 36 && pair <= 39))
      mibOrdTblCounterUnlockedAdd(t, block, pair, 1);
    else
      BREADCRUMB();
  }
  // Bytes 22 and 23 are the sequence control, whose low four bits are the fragment number. Setting
  // those bits and adding 1 gives the start of the next sequence number: 0x1234 becomes 0x123F,
  // then 0x1240.
  if (w[3]) addCounter(t, block, w[3], (static_cast<ULONG>(header[22] | header[23] << 8) | 15u) + 1u);
  if (retried) {
    if (w[4]) mibOrdTblCounterUnlockedAdd(t, block, w[4], 1);
    if (w[5]) mibOrdTblCounterUnlockedAdd(t, block, w[5], 1);
    if (w[6]) mibOrdTblCounterUnlockedAdd(t, block, w[6], 1);
  }
  if (retriedMore) mibOrdTblCounterUnlockedAdd(t, block, MIB_TX_MULTIPLE_RETRY_COUNT, 1);
  // With no errors the percentage is 0 (or kept, with no successes either): the
  // successes are summed only when it could change.
  const ULONG64 errors = mibOrdTblGet(t, MIB_TX_ERROR_COUNT);
  // Also entered with no errors while an old percentage remains, so that it can return to 0. For 5
  // errors and 95 successes the result is 5; fractions are cut off, so 1 error in 300 gives 0.
  if (errors != 0 || mibOrdTblGet(t, MIB_TX_ERROR_PERCENT) != 0) {
    const ULONG64 sum = errors + mibOrdTblGet(t, MIB_TX_SUCCESS_COUNT);
    if (sum) mibOrdTblSet(t, MIB_TX_ERROR_PERCENT, static_cast<ULONG>(errors * 100 / sum));
  }
  // Both flag bits have to be set, and the retries stored are those of the latest such MSDU.
  if ((info->flags & 0x4) && (info->flags & 0x40)) {
    mibOrdTblSet(t, MIB_CCX_LINK_TEST_TX_RETRIES, info->retries);
    mibOrdTblUnlockedIncrement(t, MIB_CCX_LINK_TEST_TX_COUNT, 1);
  }
}

// Adds the backoff slots looked up for this queue and retry count to a running total. A failed
// lookup is traced, adds 0 and still returns success, so that statistics do not disturb the
// completion path.
NDIS_STATUS prvmTxUpdateBackoffOrdinal(MtxService* s, ULONG retries, ULONG accessCategory) {
  // The table is indexed as one flat array, which is correct only while its size is exactly rows
  // times steps.
  static_assert(sizeof(s->backoffTable) == kMmacBackoffRows * kMmacBackoffSteps * sizeof(ULONG), "one backoff table");
  ULONG backoff = 0;
  const bool table = mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_BACKOFF_TABLE, sizeof(s->backoffTable),
                                                  s->backoffTable, &s->backoffTableCopy) == NDIS_STATUS_SUCCESS;
  const bool map = mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_AC_QUEUE_MAP, sizeof(s->acQueueMap), s->acQueueMap,
                                                &s->acQueueMapCopy) == NDIS_STATUS_SUCCESS;
  // The table has one row per queue 0-3; anything else would read past it.
  if (!table || !map || accessCategory > 3 || s->acQueueMap[accessCategory] >= kMmacBackoffRows) {
    BREADCRUMB();
  } else {
    // Retry counts beyond the last column use the last column.
    const ULONG step = retries < kMmacBackoffSteps ? retries : kMmacBackoffSteps - 1;
    // Rows are hardware queues, not access categories, so the category is mapped first. If it maps
    // to queue 2, 3 retries read element 2 * kMmacBackoffSteps + 3.
    backoff = s->backoffTable[s->acQueueMap[accessCategory] * kMmacBackoffSteps + step];
  }
  addCounter(s->ordTable, mibOrdTblCounterBlock(s->ordTable), MIB_TX_BACKOFF_TOTAL, backoff);
  return NDIS_STATUS_SUCCESS;
}

// Refreshes in place the same s->acQueueMap that prvmTxUpdateBackoffOrdinal uses, so both need the
// same lock around them. 0xFFFFFFFF means no queue, and callers must test for it before using the
// result as an index.
ULONG prvmTxAcQueueLocked(MtxService* s, ULONG accessCategory) {
  if (accessCategory > 3 || mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_AC_QUEUE_MAP, sizeof(s->acQueueMap),
                                                         s->acQueueMap, &s->acQueueMapCopy) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return 0xFFFFFFFF;
  }
  return s->acQueueMap[accessCategory];
}

NDIS_STATUS mtxHandleDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (!isQuery(r)) return STATUS_UNSUCCESSFUL;
  constexpr ULONG head = offsetof(DOT11_STATISTICS, PhyCounters);
  // The smallest answer has room for one PHY block, and bytesNeeded names that size even when the
  // adapter has more PHYs.
  if (!r->buffer || r->bufferLength < head + sizeof(DOT11_PHY_FRAME_STATISTICS)) {
    if (r->bytesNeeded) *r->bytesNeeded = head + sizeof(DOT11_PHY_FRAME_STATISTICS);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  MtxService* s = mtxOf(service);
  MtxLock lock(s);
  const MtxCounters& c = s->counters;
  // Reads the block, replaces the two transmit members and writes it back, so the other members
  // already in the buffer survive. The copies also allow for an unaligned buffer.
  auto mac = [&](ULONG offset, ULONG64 sent, ULONG64 failed) {
    DOT11_MAC_FRAME_STATISTICS m;
    RtlCopyMemory(&m, out + offset, sizeof(m));
    m.ullTransmittedFrameCount = sent;
    m.ullTransmittedFailureFrameCount = failed;
    RtlCopyMemory(out + offset, &m, sizeof(m));
  };
  mac(offsetof(DOT11_STATISTICS, MacUcastCounters), c.unicastMulticast[kUnicastSent], c.unicastMulticast[kUnicastFailed]);
  mac(offsetof(DOT11_STATISTICS, MacMcastCounters), c.unicastMulticast[kMulticastSent],
      c.unicastMulticast[kMulticastFailed]);
  // The PHY blocks in the order of the adapter's PHY attribute array when it can be read.
  constexpr ULONG kListed = sizeof(kPhyList) / sizeof(kPhyList[0]);
  ULONG types[kMtxPhyBlocks] = {};
  ULONG count = 0;
  if (utilGetPhyTypes(service->fp, types, kMtxPhyBlocks, &count) != NDIS_STATUS_SUCCESS) {
    // Fallback when the adapter's PHY list cannot be read: 802.11a, b and g in the order of
    // kPhyList.
    for (ULONG i = 0; i < kListed; i++) types[i] = kPhyList[i];
    count = kListed;
  }
  const ULONG entries = (r->bufferLength - head) / sizeof(DOT11_PHY_FRAME_STATISTICS);
  // Bounded by the buffer as well as the PHY count: with room for two blocks and three PHYs, the
  // first two are written and the call still succeeds.
  for (ULONG i = 0; i < entries && i < count; i++) {
    // A type without a counter block keeps its place in the array, but its slot is left as it was.
    if (types[i] >= kMtxPhyBlocks) continue;
    // The transmit half of the block: its first ten counters, in order.
    RtlCopyMemory(out + head + i * sizeof(DOT11_PHY_FRAME_STATISTICS), c.perPhy[types[i]], sizeof(c.perPhy[0]));
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleDot11StatisticsReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  MtxLock lock(s);
  // Clears the counters of this record alone. The totals kept as MIB ordinals go on counting.
  RtlZeroMemory(&s->counters, sizeof(s->counters));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleDot11EnumAssocInfo(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (!isQuery(r)) return STATUS_UNSUCCESSFUL;
  if (!r->buffer || r->bufferLength < sizeof(DOT11_ASSOCIATION_INFO_EX)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(DOT11_ASSOCIATION_INFO_EX);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  MtxService* s = mtxOf(service);
  MtxLock lock(s);
  // Successes are counted in MSDUs, failures in fragments. The other members of the caller's
  // structure are not touched.
  const ULONG64 sent = s->counters.totals[kMsdusSent], failed = s->counters.totals[kFragmentsFailed];
  RtlCopyMemory(out + offsetof(DOT11_ASSOCIATION_INFO_EX, ullNumOfTxPacketSuccesses), &sent, sizeof(sent));
  RtlCopyMemory(out + offsetof(DOT11_ASSOCIATION_INFO_EX, ullNumOfTxPacketFailures), &failed, sizeof(failed));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleGenStatistics(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (!isQuery(r)) return STATUS_UNSUCCESSFUL;
  if (!r->buffer || r->bufferLength < sizeof(NDIS_STATISTICS_INFO)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(NDIS_STATISTICS_INFO);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Worked on as a local copy, so members filled in earlier are preserved and the caller's buffer
  // need not be aligned.
  NDIS_STATISTICS_INFO info;
  RtlCopyMemory(&info, r->buffer, sizeof(info));
  MtxService* s = mtxOf(service);
  {
    MtxLock lock(s);
    const MtxCounters& c = s->counters;
    info.SupportedStatistics |= 0x80 | 0x200 | 0x400;
    info.ifOutErrors = info.ifHCOutUcastPkts = info.ifHCOutMulticastPkts = 0;
    // Adds up the blocks of the PHYs in kPhyList. Unicast packets come from the fragment counter,
    // so an MSDU sent in three fragments counts three times.
    for (ULONG phy : kPhyList) {
      info.ifOutErrors += c.perPhy[phy][kPhyFailed];
      info.ifHCOutUcastPkts += c.perPhy[phy][kPhyFragmentsSent];
      info.ifHCOutMulticastPkts += c.perPhy[phy][kPhyMulticastSent];
    }
    info.ifHCOutOctets = c.totals[kDataBytesSent];
  }
  RtlCopyMemory(r->buffer, &info, sizeof(info));
  return NDIS_STATUS_SUCCESS;
}

// Changes the CTS-to-self bit in the stored RXON parameters and posts an event to announce the
// change. MAC types other than 2 and 3 have nothing to do here and return success.
NDIS_STATUS mtxSetCtsToSelfInRxOnCmd(MtxService* s, FlowContext* flow, ULONG value) {
  if (s->macType != 2 && s->macType != 3) return NDIS_STATUS_SUCCESS;
  MibLockRequest request{};
  request.varLenTable = s->varLenTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  // Points into the table entry itself, not to a copy, so it may be dereferenced only while the
  // table lock is held. After the release it is merely tested for null.
  RxOnParams* staged = nullptr;
  void* slot = nullptr;
  if (mibOrdVarLenTblGet(s->varLenTable, MIB_VL_RXON, &slot) == NDIS_STATUS_SUCCESS) staged = static_cast<RxOnParams*>(slot);
  if (staged) {
    // Exactly 1 sets the bit, and every other value clears it.
    if (value == 1)
      staged->flags |= kRxonCtsToSelf;
    else
      staged->flags &= ~kRxonCtsToSelf;
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  if (!staged) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Posted after the table lock is released, so that a handler which reads the RXON entry can take
  // that lock.
  if (cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleOidCtsToSelf(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // All three pointers are written or read below on one path or another, so they are required for
  // queries and sets alike.
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MtxService* s = mtxOf(service);
  // A byte is read or written only when the buffer holds one.
  if (r->bufferLength == 0) {
    *r->bytesNeeded = 1;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (isQuery(r)) {
    *static_cast<UCHAR*>(r->buffer) = static_cast<UCHAR>(mibOrdTblGet(s->ordTable, MIB_PROTECTION_MODE));
    *r->bytesWritten = 1;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r)) return STATUS_UNSUCCESSFUL;
  *r->bytesWritten = 0;
  const UCHAR value = *static_cast<const UCHAR*>(r->buffer);
  // The ordinal takes the byte as given, while the RXON bit distinguishes only 1 from the rest: a
  // value of 2 is stored as 2 and clears the bit.
  const NDIS_STATUS status = mibOrdTblSet(s->ordTable, MIB_PROTECTION_MODE, value);
  // The returned status is that of the ordinal. A failure to update the RXON leaves a breadcrumb
  // and does not undo the stored value.
  if (mtxSetCtsToSelfInRxOnCmd(s, flow, value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}
