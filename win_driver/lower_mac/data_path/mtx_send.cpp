// The send road of the transmit service: packet arrays into TID contexts, MSDUs into
// fragment descriptors, and each fragment's completion back into its MSDU.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx_amsdu.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

// The broadcast entries are found by counting down from this ordinal's value: index = value - port
// - 1. A value of 16 would give 15 for port 0 and 14 for port 1.
constexpr ULONG MIB_BCAST_STATION_ID = MIB_STATION_SLOTS;
constexpr UCHAR kCckBasicRate = 10;   // 1 Mbit/s
constexpr UCHAR kOfdmBasicRate = 13;  // 6 Mbit/s
// Shares the failureMarks byte with the bits 1 and 2 set on failures, so it must stay clear of
// them. The last fragment's completion reads it to tell the statistics whether there was a
// firmware result.
constexpr UCHAR kFailureMarkResult = 0x80;  // a fragment of the MSDU brought a firmware result

// Unlike MtxLock, the release here does not republish filterWord. Code that changes txState,
// panGate or mainGate therefore needs MtxLock, or the transmit filter goes on seeing the old
// state.
class ServiceLock {
 public:
  // The saved IRQL lives in the service, not in this object, and a spin lock is not recursive. Two
  // of these must never nest on one service, nor one inside an MtxLock.
  explicit ServiceLock(MtxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  ~ServiceLock() { KeReleaseSpinLock(&s_->lock, s_->lockIrql); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  MtxService* s_;
};

// The word is little-endian in the frame: bytes 08 01 give 0x0108. Reading it by bytes needs no
// alignment, but the caller must have at least two bytes.
USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }
// The lowest bit of the first octet marks multicast, and the broadcast address has it too.
bool isGroupAddress(const UCHAR* address) { return (address[0] & 1) != 0; }
bool isManagement(USHORT fc) { return ((fc >> 2) & 3) == 0; }
// The mask keeps type and subtype and drops the version bits and the flag byte: 0x50 is type 0,
// subtype 5.
bool isProbeResponse(USHORT fc) { return (fc & 0xFC) == 0x50; }
bool isBlockAckRequest(USHORT fc) { return (fc & 0xFC) == 0x84; }

// MAC header length by the frame control word.
ULONG headerLengthOf(USHORT fc) {
  switch ((fc >> 2) & 3) {
    case 0:
      // The order bit adds the 4-byte HT control field.
      return (fc & 0x8000) ? 28 : 24;
    case 1: {
      const ULONG subtype = (fc >> 4) & 0xF;
      if (subtype < 10 || subtype == 12 || subtype == 13) return 10;
      return 16;
    }
    case 2: {
      // A plain data header is 24 bytes. The QoS bit adds 2, the order bit on a QoS frame 4 more,
      // and both DS bits together the 6 of a fourth address. Frame control 0x0388 has QoS and both
      // DS bits, so 26 + 6 = 32.
      ULONG n = 24;
      if (fc & 0x80) n = (fc & 0x8000) ? 30 : 26;
      if ((fc & 0x0300) == 0x0300) n += 6;
      return n;
    }
    default:
      return 10;
  }
}

// Under the station table's locker. Without a map to read, the scheduler's own decides.
bool prvmTxTidHasAccessCategory(MtxService* s, ULONG tid) {
  if (mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_TID_TO_AC_MAP, sizeof(s->tidToAc), s->tidToAc, &s->tidToAcCopy) !=
      NDIS_STATUS_SUCCESS)
    return true;
  // The entries are signed, and one outside 0 to 3 means no category. The TID is used as an index
  // unchecked, so the caller must bound it first.
  return s->tidToAc[tid] >= 0 && s->tidToAc[tid] <= 3;
}

// A drop that cannot be posted is ended by the scheduler: at once, or in its next handler
// when the station table's lock is held.
void drop(FlowContext* flow, MmacFragDesc* d, MacPacket* packet, bool lockHeld = false) {
  if (mmacSchedPostDropPacket(flow, d, packet, lockHeld) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// The one check of an event's payload: null when there is no data or less than a whole T. For
// events that carry a bare descriptor pointer T is the pointer type, so callers test both the slot
// and what it holds.
template <typename T>
T* recordOf(MacEvent* event) {
  auto* r = static_cast<T*>(event->data);
  if (!r || event->length < sizeof(T)) {
    BREADCRUMB();
    return nullptr;
  }
  return r;
}

// The header (and the LLC/SNAP bytes the upper MAC moved behind it) behind the TxCommand.
bool prvmTxCopyHeader(MmacFragDesc* d, const TxPacketInfo* info) {
  // The frame control word takes the first two bytes, so a shorter copy cannot even be measured.
  if (info->headerCopyLength < 2 || info->headerCopyLength > kTxHeaderCopyBytes) return false;
  const ULONG header = headerLengthOf(frameControl(info->headerCopy));
  if (header > info->headerCopyLength) return false;
  ULONG at = d->commandLength;
  // A 26-byte QoS header gets two bytes behind it so that what follows starts at a multiple of
  // four from the header's start. With a 34-byte copy that means 26 header, 2 pad and 8 LLC bytes,
  // 36 in all, with the LLC at offset 28 from the header.
  const ULONG pad = header == 26 ? 2 : 0;
  const ULONG llc = info->headerCopyLength - header;
  // Every refusal comes before the first write, so a false return leaves the descriptor untouched.
  if (at + header + pad + llc > kFragCommandBytes) return false;
  RtlCopyMemory(d->command + at, info->headerCopy, header);
  at += header;
  // The header length excludes the padding, which is kept apart in padBytes.
  d->macHeaderLength = header;
  if (pad) {
    RtlZeroMemory(d->command + at, pad);
    at += pad;
    d->padBytes = pad;
    d->params.txFlags |= kTxFlagPadded;
  }
  if (llc) {
    d->llcStart = static_cast<USHORT>(at);
    RtlCopyMemory(d->command + at, info->headerCopy + header, llc);
    at += llc;
  }
  d->commandLength = static_cast<USHORT>(at);
  return true;
}

// A fragment's result into a total and its queue's ordinal (queue ids 0-16 have one).
// Completions of one service arrive in one DPC at a time: unlocked increments.
void countPerTid(MtxService* s, volatile LONG* block, ULONG total, ULONG tid0, ULONG queueId, ULONG value) {
  // The total counts every fragment, also one whose queue id has no ordinal of its own.
  mibOrdTblCounterUnlockedAdd(s->ordTable, block, total, static_cast<LONG>(value));
  if (queueId < kMibTxTidOrdinals)
    mibOrdTblCounterUnlockedAdd(s->ordTable, block, tid0 + queueId, static_cast<LONG>(value));
}

// MMAC_EV_INITIATOR_DELBA for the TID's session with the frame's receiver: parameter set
// with the initiator bit, reason 37, peer address.
void postInitiatorDelba(FlowContext* flow, ULONG tid, const UCHAR* header) {
  constexpr USHORT kDelbaInitiator = 0x0800;
  constexpr USHORT kReasonBarFailed = 37;
  auto* d = static_cast<UCHAR*>(cfAllocate(flow, kDelbaRecordBytes));
  if (!d) {
    BREADCRUMB();
    return;
  }
  // The TID sits in bits 12 to 15 and the initiator bit is bit 11: TID 5 gives 0x5800.
  const auto parameterSet = static_cast<USHORT>((tid & 0xF) << 12 | kDelbaInitiator);
  RtlCopyMemory(d, &parameterSet, 2);
  RtlCopyMemory(d + 2, &kReasonBarFailed, 2);
  // Offset 4 of the failed frame is its receiver address, which is the session's peer. The record
  // is thus two bytes of parameters, two of reason and six of address.
  RtlCopyMemory(d + 4, header + 4, 6);
  if (cfCreateAndPostEvent(flow, MMAC_EV_INITIATOR_DELBA, 0, d, kDelbaRecordBytes) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// An A-MSDU completes through its own event and its own completion call, and the fallback below
// makes the same choice. The status is the one passed in, not the one stored in the packet's info.
void postIndication(FlowContext* flow, MacPacket* packet, const TxPacketInfo* info, ULONG status) {
  const ULONG id = (info->flags & kTxPktFlagAmsdu) ? MMAC_EV_TX_STATUS_224 : MMAC_EV_INDICATE_SEND_COMPLETE;
  auto* r = static_cast<MtxIndicationRecord*>(cfAllocate(flow, sizeof(MtxIndicationRecord)));
  if (r) {
    r->packet = packet;
    r->status = status;
    if (cfCreateAndPostEvent(flow, id, 0, r, sizeof(*r)) == NDIS_STATUS_SUCCESS) return;
  }
  // No arena left for the record: the packet goes up now rather than never.
  BREADCRUMB();
  if (id == MMAC_EV_INDICATE_SEND_COMPLETE)
    hmacAlPtSendComplete(mmacAlUpperFlowProcessor(flow->fp), packet, status);
  else
    mtxAmsduComplete(flow->fp, packet, status);
}

void postRelease(FlowContext* flow, MacPacket* packet) {
  auto* r = static_cast<MmacPacketReleaseRecord*>(cfAllocate(flow, sizeof(MmacPacketReleaseRecord)));
  if (!r || cfCreateAndPostEvent(flow, MMAC_EV_PACKET_RELEASE, 0, r, sizeof(*r)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return;
  }
  r->packet = packet;
}

// The descriptor may be freed inside this call, so a caller must be finished with it before
// calling.
void postFree(FlowContext* flow, MmacFragDesc* d) {
  auto** slot = static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*)));
  if (!slot || cfCreateAndPostEvent(flow, MMAC_EV_FREE_FRAG_DESC, 0, slot, sizeof(*slot)) != NDIS_STATUS_SUCCESS) {
    // A descriptor that cannot wait for the end of the flow goes back now.
    BREADCRUMB();
    mtxFreeFragDesc(d);
    return;
  }
  *slot = d;
}

}  // namespace

void prvmTxDefaultResponseRate(MmacFragDesc* d) {
  // Without a rate selection the control frames answer at the basic rate of the PHY.
  if (d->responseRateCode != 0) return;
  const ULONG code = d->rateWordCopy & 0xFF;
  // Bit 0x100 rules CCK out whatever the low byte holds. Without it, the code must also have a row
  // in the CCK table; anything else answers at the OFDM basic rate.
  const bool cck = !(d->rateWordCopy & 0x100) && mTxUtilCckRow(code) >= 0;
  d->responseRateCode = cck ? kCckBasicRate : kOfdmBasicRate;
  // A protection rate that is already set stays. This line is reached only when the response rate
  // was unset as well.
  if (d->protectionRateWord == 0) d->protectionRateWord = d->responseRateCode;
}

// Takes each packet off the array and either drops it or inserts it into the TID context of its
// station. One hold of the station table's lock spans the whole loop, since station entries and
// their TID contexts are used throughout. Hence each drop in the loop passes true for the held
// lock.
NDIS_STATUS mtxHandlePacketArrayEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<MmacSendRecord>(event);
  // An empty array is no error: there is simply nothing to move.
  if (!r || !r->queue || !r->queue->first) return NDIS_STATUS_SUCCESS;
  MtxService* s = mtxOf(service);
  MibLockRequest request{};
  request.staTable = s->staTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  // The mask is gathered in a local over the whole array and written back once, after the lock is
  // released.
  ULONG mask = mibOrdTblGet(s->ordTable, MIB_IBSS_PS_STATE);
  bool maskChanged = false;
  MacPacketLinks* link = r->queue->first;
  while (link) {
    auto* packet = reinterpret_cast<MacPacket*>(link);
    // The next link is read before the packet leaves the queue, because the removal works on the
    // packet's own links.
    link = link->next;
    TxPacketInfo* info = macPacketTxInfo(packet);
    if (info && (info->flags & kTxPktFlagLeftInArray)) continue;
    packetQueueRemove(r->queue, packet);
    packet->owningQueue = nullptr;
    mibOrdTblCounterUnlockedAdd(s->ordTable, MIB_TX_PACKET_COUNT, 1);
    if (!info) {
      // Nothing to count a drop in: the packet goes back at once.
      BREADCRUMB();
      hmacAlPtSendComplete(mmacAlUpperFlowProcessor(flow->fp), packet, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
      continue;
    }
    // Set before any drop: a drop completes the MSDU only while it is outstanding.
    info->outstandingFragments = 1;
    info->queued = 0;
    info->lastOfArray = link ? 0 : 1;  // its insertion into a session triggers the block-ack scheduler
    // The station lookup and the filter read the addresses and the frame control, so a copy
    // shorter than a basic 24-byte header is dropped before either runs.
    if (info->headerCopyLength < 24) {
      drop(flow, nullptr, packet, true);
      continue;
    }
    const ULONG port = info->port;
    UCHAR broadcast = 0;
    utilGetBCastByInterface(port, s->ordTable, &broadcast);
    void* record = nullptr;
    UCHAR index = 0;
    ULONG normal = 0;
    const UCHAR* header = info->headerCopy;
    const USHORT fc = frameControl(header);
    if (mUtilGetStaEntryForFrame(s->staTable, s->ordTable, header, port, &record, &index, &normal) !=
            NDIS_STATUS_SUCCESS ||
        !record) {
      drop(flow, nullptr, packet, true);
      continue;
    }
    // On port 0 a frame to a single receiver that resolved to the broadcast entry has no station
    // of its own and is dropped. Probe responses are let through, as they may go to a receiver not
    // in the table.
    if (!isGroupAddress(header + 4) && !isProbeResponse(fc) && index == broadcast && port == 0) {
      drop(flow, nullptr, packet, true);
      continue;
    }
    if (prvmTxFilterPackets(s, fc, port == 1)) {
      drop(flow, nullptr, packet, true);
      continue;
    }
    void* fieldPtr = nullptr;
    if (mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &fieldPtr) != NDIS_STATUS_SUCCESS || !fieldPtr) {
      drop(flow, nullptr, packet, true);
      continue;
    }
    auto* field = static_cast<StationTxField*>(fieldPtr);
    // A mask of all ones has no bit left to add, so it is left alone.
    if (port == 0 && mask != 0xFFFFFFFF) {
      // The mask has 32 bits, so the index is folded into that range: station 33 uses bit 1.
      const ULONG bit = 1u << (index & 31);
      if (index != broadcast && (mask & bit) == 0) {
        mask |= bit;
        maskChanged = true;
      } else if (index == broadcast && !isManagement(fc)) {
        mask |= bit;
        maskChanged = true;
      }
    }
    const ULONG tid = mTxUtilGetTidFromHeader(info->headerCopy, info->headerCopyLength, port);
    // A TID without an access category (8-15, the traffic-stream TIDs) would never be
    // scheduled: it fails now rather than waiting for ever.
    if (tid >= kTidQueueCount || !prvmTxTidHasAccessCategory(s, tid) ||
        mmacTidContextPacketInsert(&field->tid[tid], flow, packet) != NDIS_STATUS_SUCCESS) {
      drop(flow, nullptr, packet, true);
      continue;
    }
    field->edcaIdle = 0;
    // The visit masks are 64 bits wide, so only smaller indices have a bit. Station 5 sets 0x20 in
    // each of the words.
    if (index < 64)
      for (ULONG64& visit : s->staTable->txVisit) visit |= 1ull << index;
    // Set only after the insertion succeeded. The drop handler posts a packet release just for
    // queued packets, so one refused earlier in this loop gets its indication without a release.
    info->queued = 1;
    // Stamps the packet with the station entry's generation at the time of insertion.
    info->stationGeneration = field->generation;
    // Only a LEGACY context hands packets to the access-category road; a session's
    // insertion triggers its block-ack scheduler, the other states keep their packets.
    if (field->tid[tid].state != kTidStateLegacy) continue;
    auto* trigger = static_cast<MschedTriggerRecord*>(cfAllocate(flow, sizeof(MschedTriggerRecord)));
    if (trigger) {
      trigger->value = tid;
      trigger->secondContext = port;
      if (cfCreateAndPostEvent(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, 0, trigger, sizeof(*trigger)) !=
          NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  // However many packets added a bit, the ordinal is written once and one event announces it.
  if (maskChanged) {
    mibOrdTblSet(s->ordTable, MIB_IBSS_PS_STATE, mask);
    if (cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

// Prepares the descriptor of one scheduled MSDU: hardware queue, filter, header copy and rate. It
// then posts the events that set the acknowledgement, settle the threshold and split the MSDU. A
// refusal on the way posts a drop and still returns success, since the drop now carries the
// outcome.
NDIS_STATUS mtxHandleTxPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<TidTxPacketRecord>(event);
  if (!r || !r->descriptor || !r->descriptor->packet) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  MmacFragDesc* d = r->descriptor;
  MacPacket* packet = d->packet;
  TxPacketInfo* info = macPacketTxInfo(packet);
  // Stays at this value when the access category is outside 0 to 3, which the test below treats
  // like a category without a queue.
  ULONG queue = 0xFFFFFFFF;
  if (d->accessCategory >= 0 && d->accessCategory < 4) {
    // The queue lookup requires the service lock. The scope ends before any drop is posted.
    ServiceLock lock(s);
    queue = prvmTxAcQueueLocked(s, static_cast<ULONG>(d->accessCategory));
  }
  if (!info || queue == 0xFFFFFFFF || queue == 4) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  d->hardwareQueue = queue;
  d->timestamp = info->arrivalTime;
  // Filtered a second time, because the transmit state may have changed while the packet waited in
  // its TID context.
  if (prvmTxFilterPackets(s, frameControl(info->headerCopy), info->port == 1)) {
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  d->noAckClass = (info->flags & 0x902) ? 1 : 0;
  d->endOfBatch = r->endOfBatch;
  d->sessionMark = 0;
  d->packetFlags = info->flags;
  // An aggregate, a copy and a driver-built frame have no scatter-gather list: their
  // bytes are copied into the slot buffer.
  if ((info->flags & kTxPktFlagAmsdu) || !packet->sgRecord || !packet->sgRecord->list) d->mode = 1;
  d->payloadOffset = static_cast<USHORT>(info->payloadOffset);
  d->payloadLength = static_cast<USHORT>(info->payloadLength);
  // Appending starts directly behind the TxCommand. Later handlers look for the MAC header at
  // command + txCommandLength and depend on this.
  d->commandLength = d->txCommandLength;
  d->port = info->port;
  d->queueId = r->queueId;
  if (!prvmTxCopyHeader(d, info)) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  // The records and their events first: a drop for want of them is ended before any
  // event names the descriptor, and once all exist the posts cannot fail.
  auto** single = static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*)));
  auto* threshold = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  auto* first = static_cast<MtxFragThresholdRecord*>(cfAllocate(flow, sizeof(MtxFragThresholdRecord)));
  auto* second = static_cast<MtxFragThresholdRecord*>(cfAllocate(flow, sizeof(MtxFragThresholdRecord)));
  MacEvent* msduParams = single ? cfCreateEvent(flow, MMAC_EV_TX_MSDU_PARAMS, 0, single, sizeof(*single)) : nullptr;
  MacEvent* thresholdEvent =
      first ? cfCreateEvent(flow, MMAC_EV_FRAGMENTATION_THRESHOLD, 0, first, sizeof(*first)) : nullptr;
  MacEvent* complete =
      second ? cfCreateEvent(flow, MMAC_EV_FRAGMENTATION_COMPLETE, 0, second, sizeof(*second)) : nullptr;
  if (!threshold || !msduParams || !thresholdEvent || !complete) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  // MAC type 0 leaves the rate to an event, posted here ahead of the three below. The other types
  // select it in this call, and response and protection rates still unset are then filled with
  // basic rates.
  if (s->macType == 0) {
    auto** slot = static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*)));
    if (slot) {
      *slot = d;
      if (cfCreateAndPostEvent(flow, MMAC_EV_TX_RATE_SELECTION, 0, slot, sizeof(*slot)) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
  } else if (prvmTxFlagsSelection(s, flow, d) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
  }
  if (s->macType != 0) prvmTxDefaultResponseRate(d);
  *single = d;
  *threshold = 0xFFFFFFFF;
  *first = {d, threshold, r->queueId};
  *second = *first;
  // The posting order matters: the threshold handler must have lowered the shared word before the
  // completion handler splits the MSDU by it.
  cfPostEvent(flow, msduParams);
  cfPostEvent(flow, thresholdEvent);
  cfPostEvent(flow, complete);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleMsduParams(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto** slot = recordOf<MmacFragDesc*>(event);
  if (!slot || !*slot) return WDRV_STATUS_BAD_ARGUMENT;
  MmacFragDesc* d = *slot;
  // Offset 4 behind the TxCommand is the receiver address. Group frames are not acknowledged, so
  // they never ask for it.
  if (!isGroupAddress(d->command + d->txCommandLength + 4)) d->params.txFlags |= kTxFlagAck;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleFragmentationThreshold(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<MtxFragThresholdRecord>(event);
  if (!r || !r->descriptor || !r->threshold) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  // The stored threshold leaves out the security header and 4 further bytes, so both are added for
  // this frame. A stored 2304 and a security header of 8 give 2316.
  const ULONG candidate = mibOrdTblGet(s->ordTable, MIB_FRAGMENTATION_THRESHOLD) + r->descriptor->secHeaderLength + 4;
  if (candidate < *r->threshold) *r->threshold = candidate;
  return NDIS_STATUS_SUCCESS;
}

// Assigns the sequence number, splits the MSDU and sets up the accounts by which its fragments'
// completions are gathered again. Station and filter are looked up afresh under the table's lock,
// since either may have changed since the packet was inserted.
NDIS_STATUS mtxHandleCompleteFragmentationEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<MtxFragThresholdRecord>(event);
  if (!r || !r->descriptor || !r->threshold || !r->descriptor->packet) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  MmacFragDesc* d = r->descriptor;
  MacPacket* packet = d->packet;
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR* header = d->command + d->txCommandLength;
  const USHORT fc = frameControl(header);
  MibLockRequest request{};
  request.staTable = s->staTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  const ULONG broadcast = mibOrdTblGet(s->ordTable, MIB_BCAST_STATION_ID) - d->port - 1;
  void* record = nullptr;
  // Group frames and probe responses belong to the port's broadcast entry without any lookup by
  // address.
  if (isGroupAddress(header + 4) || isProbeResponse(fc)) {
    record = mibStaTblGetByIdx(s->staTable, broadcast);
  } else if (mibStaTblGet(s->staTable, header + 4, d->port, &record) != NDIS_STATUS_SUCCESS || !record) {
    // An unknown receiver falls back to the broadcast entry only for frame classes below 3; other
    // frames get no record and are dropped below.
    record = UtilGetNoDataClassType(header) < 3 ? mibStaTblGetByIdx(s->staTable, broadcast) : nullptr;
  }
  void* fieldPtr = nullptr;
  if (!record || mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &fieldPtr) != NDIS_STATUS_SUCCESS ||
      !fieldPtr || prvmTxFilterPackets(s, fc, d->port == 1)) {
    // The lock goes before the drop here, so the drop is posted without the held-lock argument.
    imibReleaseTblLock(s->mib, &request, 1, __func__);
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  USHORT sequence = 0;
  // Management frames and queue ids without a TID context keep sequence 0 and advance no counter.
  if (!isManagement(fc) && r->queueId < kTidQueueCount) {
    TidContext* tid = &static_cast<StationTxField*>(fieldPtr)->tid[r->queueId];
    sequence = tid->sequenceControl;
    // The sequence number occupies the upper 12 bits and the fragment number the lower four, so
    // one step is 16. After 0xFFF0 the cast wraps it to 0.
    tid->sequenceControl = static_cast<USHORT>(tid->sequenceControl + 16);
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  // The list and its events first: a drop for want of them is ended before any fragment
  // exists or any event names the descriptor.
  auto* list = static_cast<FragmentList*>(cfAllocate(flow, sizeof(FragmentList)));
  MacEvent* mpduParams = list ? cfCreateEvent(flow, MMAC_EV_TX_MPDU_PARAMS, 0, list, sizeof(*list)) : nullptr;
  MacEvent* ready = list ? cfCreateEvent(flow, MMAC_EV_MPDU_READY, 0, list, sizeof(*list)) : nullptr;
  if (!mpduParams || !ready) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  if (prvmTxGenerateFragments(s, flow, d, header, d->macHeaderLength, list, *r->threshold) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    drop(flow, d, packet);
    return NDIS_STATUS_SUCCESS;
  }
  for (ULONG i = 0; i < list->count; i++) {
    MmacFragDesc* f = list->fragments[i];
    UCHAR* h = f->command + f->txCommandLength;
    // All fragments share the sequence number and differ in the low four bits. Sequence 0x1230 and
    // fragment 2 give 0x1232, stored low byte first as 32 12.
    const USHORT sc = static_cast<USHORT>((sequence & 0xFFF0) | i);
    h[22] = static_cast<UCHAR>(sc);
    h[23] = static_cast<UCHAR>(sc >> 8);
    // Further fragments come from the lookaside list, so the scheduling fields are carried over
    // from the first descriptor.
    f->accessCategory = d->accessCategory;
    f->queueId = r->queueId;
    f->edcaObject = d->edcaObject;
    f->hardwareQueue = d->hardwareQueue;
    if (i + 1 == list->count) {
      // Bit 0x04 of the second header byte is More Fragments: clear on the last fragment, set on
      // those before it.
      h[1] = static_cast<UCHAR>(h[1] & ~0x04);
      f->lastFragment = 1;
    } else {
      h[1] = static_cast<UCHAR>(h[1] | 0x04);
      f->lastFragment = 0;
    }
  }
  if (list->count == 0) BREADCRUMB();
  // Replaces the single part counted at queueing with the real number. The accounts must be
  // complete before the events below are posted, because completions and drops count down from
  // them.
  info->outstandingFragments = static_cast<USHORT>(list->count);
  info->fragmentsSent = 0;
  info->fragmentsFailed = 0;
  info->retries = 0;
  info->failureMarks = 0;
  info->bytesSent = 0;
  info->completionStatus = 0;
  // One bit for each fragment, limited to the byte's eight: three fragments give 0x07, eight or
  // more give 0xFF.
  info->outstandingMask = static_cast<UCHAR>(list->count >= 8 ? 0xFF : (1u << list->count) - 1);
  list->port = info->port;
  // The parameters go first, so that the fragments are fully described when they are announced as
  // ready.
  cfPostEvent(flow, mpduParams);
  cfPostEvent(flow, ready);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleMpduParams(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* list = recordOf<FragmentList>(event);
  // The count is checked against the array's size before it bounds the loop.
  if (!list || list->count > kMaxFragments) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  for (ULONG i = 0; i < list->count; i++)
    if (list->fragments[i]) prvmTxFragMpduParams(s, flow, list->fragments[i], list->port);
  return NDIS_STATUS_SUCCESS;
}

// Books one finished fragment. Control frames are settled at once; for other packets the
// fragment's result goes into the statistics and the MSDU's accounts. When no part is outstanding
// the packet is released and its completion indicated.
NDIS_STATUS mtxHandleTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<MmacTxCompleteRecord>(event);
  if (!r || !r->descriptor || !r->descriptor->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MtxService* s = mtxOf(service);
  MmacFragDesc* d = r->descriptor;
  MacPacket* packet = d->packet;
  if (packet->kind == kMacPacketKindControlFrame) {
    const UCHAR* header = d->command + d->txCommandLength;
    if (r->status == STATUS_UNSUCCESSFUL && isBlockAckRequest(frameControl(header))) {
      // The recipient's window did not move: the session is torn down rather than left
      // waiting for MPDUs that will never come.
      postInitiatorDelba(flow, d->params.tid, header);
      mibOrdTblCounterAdd(s->ordTable, MIB_TX_BAR_FAILED_COUNT, 1);
    }
    mibOrdTblCounterUnlockedAdd(s->ordTable, MIB_TX_CTRL_FRAME_COUNT, 1);
    // Makes the free handler return this descriptor with OsFreeMemory, so it must be set before
    // the free is posted.
    d->selfAllocated = 1;
    postFree(flow, d);
    return NDIS_STATUS_SUCCESS;
  }
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Without a firmware result both values are 0, and the tests of r->result keep those zeros out
  // of the statistics.
  const UCHAR code = r->result ? static_cast<UCHAR>(r->result->firstStatus & 0xFF) : 0;
  const UCHAR retries = r->result ? static_cast<UCHAR>(r->result->retryWord & 0xFF) : 0;
  if (r->result) {
    const bool failed = code == kTxFwRetriesShort || code == kTxFwRetriesLong || code == kTxFwLifetime;
    volatile LONG* block = mibOrdTblCounterBlock(s->ordTable);
    if (failed)
      countPerTid(s, block, MIB_TX_FAILED_STATUS_BYTES, MIB_TX_FAILED_STATUS_BYTES_TID0, d->queueId,
                  d->nominalLength);
    countPerTid(s, block, MIB_TX_AIR_TIME, MIB_TX_AIR_TIME_TID0, d->queueId, r->result->mediaWord);
    // The first try counts as well: three retries are four attempts.
    countPerTid(s, block, MIB_TX_ATTEMPT_COUNT, MIB_TX_ATTEMPT_COUNT_TID0, d->queueId, retries + 1u);
  }
  const ULONG phyIndex = prvmTxGetPhyParams(s);
  const UCHAR* header = d->command + d->txCommandLength;
  bool done = false;
  bool ibss = false;
  {
    // The MSDU's counts, mask and status change under the service lock: a drop of a
    // further fragment may run on another processor at the same time.
    ServiceLock lock(s);
    if (info->outstandingFragments == 0) {
      BREADCRUMB();
    } else {
      info->outstandingFragments--;
    }
    // The fragment number is read back from the sequence control written at the split. Fragment 2
    // clears bit 0x04, turning 0x07 into 0x03; numbers from 8 up have no bit.
    const ULONG fragment = header[22] & 0xF;
    if (fragment < 8) info->outstandingMask = static_cast<UCHAR>(info->outstandingMask & ~(1u << fragment));
    info->completionSeen = 1;
    info->bytesSent += d->nominalLength;
    if (r->status != NDIS_STATUS_SUCCESS) {
      // Written only on failure, so a fragment that succeeds later does not hide an earlier loss.
      // The MSDU reports its latest failed status.
      info->completionStatus = static_cast<ULONG>(r->status);
      info->fragmentsFailed++;
      s->fragmentFailures++;
    }
    if (r->result) {
      info->transmitResult = code;
      // Exhausted retries end up with both bits, 3, and an expired lifetime with only 2. The bits
      // gather over all fragments of the MSDU.
      if (code == kTxFwRetriesShort || code == kTxFwRetriesLong || code == kTxFwLifetime) info->failureMarks |= 2;
      if (code == kTxFwRetriesShort || code == kTxFwRetriesLong) info->failureMarks |= 1;
      // Each failure counts once, by its own kind.
      if (code == kTxFwLifetime) mibOrdTblCounterUnlockedAdd(s->ordTable, MIB_TX_LIFETIME_EXPIRED, 1);
      prvmTxUpdatePerFragStats(s, info, header, phyIndex, retries, r->status == NDIS_STATUS_SUCCESS,
                               (d->params.txFlags & kTxFlagRts) != 0, r->result->responseByte,
                               d->params.firstRetryLimit);
      info->failureMarks |= kFailureMarkResult;
    } else if (r->status == NDIS_STATUS_SUCCESS) {
      // Counted here only when there is no result; with one, prvmTxUpdatePerFragStats keeps the
      // fragment counts.
      info->fragmentsSent++;
    }
    done = info->outstandingFragments == 0;
    if (done) {
      // The RXON copy lives in the service and is shared, so it is refreshed and read under the
      // service lock. Without it the frame is not treated as IBSS and the statistics get flags of
      // 0.
      const bool haveRxon = mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_RXON_SENT, sizeof(s->completionRxon),
                                                         &s->completionRxon,
                                                         &s->completionRxonCopy) == NDIS_STATUS_SUCCESS;
      ibss = haveRxon && s->completionRxon.deviceType == kRxOnDeviceIbss;
      // The rate the firmware reports is preferred; the commanded rate stands in when there is no
      // result or its rate word is 0.
      const ULONG rateWord = r->result && r->result->rateWord ? r->result->rateWord : d->params.rateWord;
      prvmTxUpdateStatOrdinals(s, info, (info->failureMarks & kFailureMarkResult) != 0, header, phyIndex,
                               d->params.frameLength, d->queueId, rateWord, haveRxon ? s->completionRxon.flags : 0);
    }
    // Runs for each fragment that brought a result, not just the last. A negative access category
    // is booked as category 0.
    if (r->result &&
        prvmTxUpdateBackoffOrdinal(s, retries, d->accessCategory >= 0 ? static_cast<ULONG>(d->accessCategory) : 0) !=
            NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  if (done) {
    postRelease(flow, packet);
    if (ibss) {
      auto* copy = static_cast<MmacTxCompleteRecord*>(cfAllocate(flow, sizeof(MmacTxCompleteRecord)));
      if (copy) {
        *copy = *r;
        if (cfCreateAndPostEvent(flow, MMAC_EV_ATIM_TX_COMPLETE, 0, copy, sizeof(*copy)) != NDIS_STATUS_SUCCESS)
          BREADCRUMB();
      }
    }
    postIndication(flow, packet, info, info->completionStatus);
  }
  postFree(flow, d);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// One outstanding part of a dropped MSDU less, under the service's lock; true when it was
// the last.
bool dropPart(MtxService* s, TxPacketInfo* info, NDIS_STATUS status) {
  ServiceLock lock(s);
  if (info->outstandingFragments == 0) {
    // Already completed: a second drop must not indicate it again.
    BREADCRUMB();
    return false;
  }
  info->outstandingFragments--;
  info->completionSeen = 1;
  // A drop with a success status leaves an earlier fragment's failure in place.
  if (status != NDIS_STATUS_SUCCESS) info->completionStatus = static_cast<ULONG>(status);
  return info->outstandingFragments == 0;
}

}  // namespace

// Takes one part off a dropped MSDU without an event flow. True means that was the last part;
// releasing and indicating the packet are then left to the caller, since nothing is posted here.
bool mtxDropPacketPart(FlowProcessor* fp, MacPacket* packet, NDIS_STATUS status) {
  if (!fp || !fp->services || fp->services->count < kMtxServiceId || !packet) {
    BREADCRUMB();
    return false;
  }
  // Service ids count from 1 and slots from 0. The id is compared again below before the service
  // is used as the transmit service.
  MacService* service = fp->services->slots[kMtxServiceId - 1];
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!service || service->serviceId != kMtxServiceId || packet->kind == kMacPacketKindControlFrame || !info)
    return false;
  if (!dropPart(mtxOf(service), info, status)) return false;
  mibOrdTblCounterAdd(mtxOf(service)->ordTable, MIB_TX_DROPPED_COUNT, 1);
  return true;
}

NDIS_STATUS mtxHandleDropPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<MmacDropPacketRecord>(event);
  if (!r || !r->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MtxService* s = mtxOf(service);
  MacPacket* packet = r->packet;
  if (packet->kind == kMacPacketKindControlFrame) {
    // A control frame has no MSDU accounts, so only its descriptor is given back.
    if (r->descriptor) postFree(flow, r->descriptor);
    return NDIS_STATUS_SUCCESS;
  }
  TxPacketInfo* info = macPacketTxInfo(packet);
  if (!info) {
    BREADCRUMB();
    if (r->descriptor) postFree(flow, r->descriptor);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Only the drop that takes the last outstanding part ends the MSDU. Earlier ones just lower the
  // count and free their own descriptor.
  if (dropPart(s, info, r->status)) {
    mibOrdTblCounterAdd(s->ordTable, MIB_TX_DROPPED_COUNT, 1);
    // A packet refused before it entered a TID context was never queued and gets no release.
    if (info->queued) postRelease(flow, packet);
    postIndication(flow, packet, info, static_cast<ULONG>(r->status));
  }
  if (r->descriptor) postFree(flow, r->descriptor);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleIndicateSendCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = recordOf<MtxIndicationRecord>(event);
  if (!r || !r->packet) return WDRV_STATUS_BAD_ARGUMENT;
  hmacAlPtSendComplete(mmacAlUpperFlowProcessor(service->fp), r->packet, r->status);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleFreeMmacFragDescEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto** slot = recordOf<MmacFragDesc*>(event);
  if (!slot || !*slot) return WDRV_STATUS_BAD_ARGUMENT;
  MmacFragDesc* d = *slot;
  // Descriptors come from two places and must go back to the right one: those marked selfAllocated
  // to the system pool, the others through mtxFreeFragDesc.
  if (d->selfAllocated)
    OsFreeMemory(d);
  else
    mtxFreeFragDesc(d);
  return NDIS_STATUS_SUCCESS;
}

// ---- Shared with the block-ack road (mtx_ba.cpp) ------------------------------------------
bool mtxCopyHeader(MmacFragDesc* d, const TxPacketInfo* info) { return prvmTxCopyHeader(d, info); }

// The free comes last because it may release the descriptor within the call.
void mtxPostMsduDone(FlowContext* flow, MacPacket* packet, const TxPacketInfo* info, ULONG status, MmacFragDesc* d) {
  postRelease(flow, packet);
  postIndication(flow, packet, info, status);
  postFree(flow, d);
}

void mtxPostFreeFragDesc(FlowContext* flow, MmacFragDesc* d) { postFree(flow, d); }
