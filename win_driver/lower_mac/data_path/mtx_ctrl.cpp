// Control frames the lower MAC builds itself (raw control frames and the block-ack
// request), the queue statistics, the IBSS announcement bits kept on completions and on
// the who-is-awake notification, and the PAN port's data gate.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

constexpr ULONG kControlHeaderBytes = 16;
constexpr ULONG kBarPayloadBytes = 4;
constexpr ULONG kAllocationTries = 7;
// The cap also keeps the 16-bit length fields in range: 2304 plus the 16-byte header is 2320,
// which fits a USHORT.
constexpr ULONG kMaxControlPayload = 2304;
constexpr ULONG kCtrlFrameTxFlags = 0x28;  // acknowledgement, control frame
constexpr ULONG kBarTxFlags = kTxFlagAck | kTxFlagStationRate | kTxFlagBlockAckAnswer;
constexpr ULONG kStationRateExtraFlag = 0x10;
constexpr UCHAR kBarRateIndex = 15;
constexpr UCHAR kBarRetryLimit = 60;
constexpr UCHAR kCtrlFrameRetryLimit = 4;
constexpr ULONG kBarHardwareQueue = 3;
// Nine packet counts followed by nine byte counts, covering TIDs 0 to 7 and the management queue.
constexpr ULONG kQueueStatsWords = 18;
constexpr ULONG kStaFieldInfo = 0;
constexpr ULONG kStationFlagPowerSave = 0x100;
constexpr UCHAR kAddStaModify = 1;

// Holds the station table's lock from construction until Release or the end of the scope,
// whichever comes first. Early returns lean on the destructor. Copying is barred because two
// holders would each release the same request.
class StationTableLock {
 public:
  explicit StationTableLock(MtxService* s) : s_(s) {
    request_.staTable = s->staTable;
    imibAquireTblLock(s->mib, &request_, 1, __func__);
  }
  ~StationTableLock() { Release(); }
  void Release() {
    // held_ turns a second call into a no-op, so the destructor can follow an explicit Release
    // without releasing twice.
    if (held_) imibReleaseTblLock(s_->mib, &request_, 1, __func__);
    held_ = false;
  }
  StationTableLock(const StationTableLock&) = delete;
  StationTableLock& operator=(const StationTableLock&) = delete;

 private:
  MtxService* s_;
  MibLockRequest request_{};
  bool held_ = true;
};

ULONG64 systemTime() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr ULONG align8(ULONG n) { return (n + 7) & ~7u; }

// One pool block: the descriptor, the embedded packet head and the payload behind them.
MmacFragDesc* allocControlFrame(MtxService* s, ULONG payloadLength) {
  // Both offsets are rounded up so that the packet head and the payload start at multiples of 8
  // within the block.
  const ULONG headAt = align8(sizeof(MmacFragDesc));
  const ULONG payloadAt = align8(headAt + sizeof(MacPacket));
  UCHAR* block = nullptr;
  // Up to seven tries in a row with no wait between them; the first block obtained ends the loop.
  // The memory comes zeroed, and fields left unset below, such as the port, rely on that.
  for (ULONG i = 0; i < kAllocationTries && !block; i++)
    block = static_cast<UCHAR*>(OsAllocateZeroedMemory(payloadAt + payloadLength));
  if (!block) {
    BREADCRUMB();
    return nullptr;
  }
  // The descriptor sits at the very start of the block, so one OsFreeMemory on it releases the
  // packet head and the payload as well.
  auto* d = reinterpret_cast<MmacFragDesc*>(block);
  auto* head = reinterpret_cast<MacPacket*>(block + headAt);
  head->kind = kMacPacketKindControlFrame;
  head->frameCarrier = block + payloadAt;
  head->carrierLength = payloadLength;
  USHORT txLength = 0;
  if (mhiffGetCmdLen(s->mib, TxCommand, 0, &txLength) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  d->selfAllocated = 1;
  d->mode = 1;  // the payload lives in the block: copied into the slot
  d->packet = head;
  d->txCommandLength = txLength;
  // Counts what sits in the command buffer, the TxCommand image and the MAC header; the payload is
  // counted apart. frameLength below leaves out the image instead: a block-ack request gives 16 +
  // 4 = 20.
  d->commandLength = static_cast<USHORT>(txLength + kControlHeaderBytes);
  d->macHeaderLength = kControlHeaderBytes;
  d->noAckClass = 1;
  d->endOfBatch = 1;
  d->lastFragment = 1;
  d->accessCategory = 3;
  d->timestamp = systemTime();
  d->controlMark = 0xFFFFFFFF;
  d->payloadLength = static_cast<USHORT>(payloadLength);
  d->params.firmwareRateWord = 0xFFFFFFFF;
  d->params.frameLength = static_cast<USHORT>(payloadLength + kControlHeaderBytes);
  d->params.timeLimit = 0xFFFFFFFF;
  d->params.extraWord = 0xFFFFFFFF;  // no lifetime of its own
  return d;
}

UCHAR* payloadOf(MmacFragDesc* d) { return static_cast<UCHAR*>(d->packet->frameCarrier); }
// The MAC header directly follows the TxCommand image, so txCommandLength has to be set before
// this is used.
UCHAR* headerOf(MmacFragDesc* d) { return d->command + d->txCommandLength; }

// Passes on the descriptor's address, not its content: the event data is a flow-allocated slot
// holding one pointer, so the descriptor must outlive this call. On failure it still belongs to
// the caller.
NDIS_STATUS postRawFrame(FlowContext* flow, MmacFragDesc* d) {
  auto** slot = static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*)));
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *slot = d;
  if (cfCreateAndPostEvent(flow, MMAC_EV_RAW_FRAME_READY, 0, slot, sizeof(*slot)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Gives a typed view of the event's data, or null when an argument is missing or the data is
// absent or shorter than T. A longer record is accepted. Nothing is copied, so the result points
// into the event.
template <typename T>
T* recordOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return nullptr;
  auto* r = static_cast<T*>(event->data);
  if (!r || event->length < sizeof(T)) {
    BREADCRUMB();
    return nullptr;
  }
  return r;
}

// The event carries no data, so the new mask must already be stored in MIB_IBSS_PS_STATE when it
// is posted. A failed post is traced and the stored mask stands.
void postAtimUpdated(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

}  // namespace

// Wraps the caller's finished 16-byte header and optional payload in a descriptor and posts it as
// a raw frame. The receiver must have a record in the station table; there is no fallback to the
// broadcast station here.
NDIS_STATUS mtxHandleTxCtrlFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  auto* r = recordOf<MtxCtrlFrameRecord>(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if ((r->payloadLength && !r->payload) || r->payloadLength > kMaxControlPayload) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MtxService* s = mtxOf(service);
  UCHAR index = 0;
  {
    // The lock covers just the lookup. The index is copied out, and prvmTxFlagsSelection takes the
    // station table's lock itself further down, after this scope has let go of it.
    StationTableLock lock(s);
    void* record = nullptr;
    if (mibStaTblGet(s->staTable, r->header + 4, r->port, &record, &index) != NDIS_STATUS_SUCCESS || !record) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  MmacFragDesc* d = allocControlFrame(s, r->payloadLength);
  if (!d) return STATUS_UNSUCCESSFUL;
  RtlCopyMemory(headerOf(d), r->header, kControlHeaderBytes);
  if (r->payloadLength) RtlCopyMemory(payloadOf(d), r->payload, r->payloadLength);
  d->port = r->port;
  d->hardwareQueue = mTxUtilGetAcQueue(s->mib, 3);
  d->params.txFlags = kCtrlFrameTxFlags;
  // prvmTxFlagsSelection, used below when macType is not 0, starts from this preset only for a
  // block-ack request (header byte 0 of 0x84). Other control frames start from its own default of
  // 15.
  d->params.secondRetryLimit = kCtrlFrameRetryLimit;
  d->params.stationIndex = index;
  d->params.tid = 0;
  // The queue is the TID in the top four bits of the first payload word, which is little-endian:
  // bytes 04 50 give 0x5004, and the shift leaves 5. A payload too short to hold that word selects
  // queue 0.
  d->queueId = r->payloadLength >= 2 ? static_cast<ULONG>(r->payload[0] | r->payload[1] << 8) >> 12 : 0;
  // With macType 0 the flags are not chosen here; the descriptor first goes out in a
  // rate-selection event. Otherwise they are chosen in place, and a failure there is traced while
  // the frame still goes out with its presets.
  if (s->macType == 0) {
    auto** slot = static_cast<MmacFragDesc**>(cfAllocate(flow, sizeof(MmacFragDesc*)));
    if (slot) {
      *slot = d;
      if (cfCreateAndPostEvent(flow, MMAC_EV_TX_RATE_SELECTION, 0, slot, sizeof(*slot)) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
  } else {
    if (prvmTxFlagsSelection(s, flow, d) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    prvmTxDefaultResponseRate(d);
  }
  if (postRawFrame(flow, d) != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(d);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Builds a 20-byte block-ack request for one TID of a peer and posts it as a raw frame. The TID
// may not exceed 15 because it has to fit the four top bits of the control word. No port is set,
// so the descriptor stays on port 0.
NDIS_STATUS prvmTxGenerateBackReq(MtxService* s, FlowContext* flow, const UCHAR* peer, USHORT startSequence,
                                  ULONG tid, UCHAR stationIndex) {
  if (!s || !flow || !peer || tid > 15) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacFragDesc* d = allocControlFrame(s, kBarPayloadBytes);
  if (!d) return STATUS_UNSUCCESSFUL;
  d->params.txFlags = kBarTxFlags;
  d->params.extraFlags |= kStationRateExtraFlag;
  // prvmTxFlagsSelection later cuts this 60 down to its cap of 16, or uses 7 in low power. It also
  // replaces the rate index below with the station's management rate once it finds the rate
  // record, so that preset matters when the selection fails early.
  d->params.secondRetryLimit = kBarRetryLimit;
  d->params.rateIndex = kBarRateIndex;
  d->params.stationValue = 0;
  d->params.tid = static_cast<UCHAR>(tid);
  d->params.stationIndex = stationIndex;
  d->hardwareQueue = kBarHardwareQueue;
  d->queueId = tid;
  UCHAR* h = headerOf(d);
  h[0] = 0x84;  // control, block-ack request
  // The receiver address sits at offset 4 and the adapter's own address at offset 10, which
  // together complete the 16-byte header.
  RtlCopyMemory(h + 4, peer, 6);
  if (utilGetNetAddr(s->mib, h + 10) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // The start goes out as the caller chose it: callers that mean "after this MPDU" add
  // the sequence step themselves.
  const USHORT control = static_cast<USHORT>((tid << 12) | 0x0004);
  // Both words go out low byte first. TID 5 makes the control word 0x5004, sent as 04 50.
  UCHAR* p = payloadOf(d);
  p[0] = static_cast<UCHAR>(control);
  p[1] = static_cast<UCHAR>(control >> 8);
  p[2] = static_cast<UCHAR>(startSequence);
  p[3] = static_cast<UCHAR>(startSequence >> 8);
  // Needs the header in place, since it reads the frame type and receiver from it. A failure is
  // traced and the request is still sent with the presets above.
  if (prvmTxFlagsSelection(s, flow, d) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  prvmTxDefaultResponseRate(d);
  if (postRawFrame(flow, d) != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(d);
    return STATUS_UNSUCCESSFUL;
  }
  // Counts requests that were posted; the failure paths return before this.
  mibOrdTblCounterAdd(s->ordTable, MIB_TX_BAR_COUNT, 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTxSendBar(MacService* service, FlowContext* flow, MacEvent* event) {
  auto* r = recordOf<MmacSendBarRecord>(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  // The peer address arrives in two pieces: four bytes from peerLow, then two from peerHigh,
  // joined in memory order.
  RtlCopyMemory(peer, &r->peerLow, 4);
  RtlCopyMemory(peer + 4, &r->peerHigh, 2);
  const NDIS_STATUS status =
      prvmTxGenerateBackReq(mtxOf(service), flow, peer, r->startSequence, r->tid, r->stationIndex);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Sums the packet and byte totals of the station table by queue and posts them as one statistics
// event. An event with another id is accepted and ignored.
NDIS_STATUS mtxQueuesStats(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != MMAC_EV_TX_QUEUES_STATS) return NDIS_STATUS_SUCCESS;
  auto* words = static_cast<ULONG*>(cfAllocate(flow, kQueueStatsWords * sizeof(ULONG)));
  if (!words) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The loop below adds into these words, so they have to start at zero.
  RtlZeroMemory(words, kQueueStatsWords * sizeof(ULONG));
  MtxService* s = mtxOf(service);
  {
    StationTableLock lock(s);
    const ULONG stations = mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS);
    for (ULONG i = 0; i < stations; i++) {
      void* record = mibStaTblGetByIdx(s->staTable, i);
      void* field = nullptr;
      // Empty slots and records without a transmit field add nothing to the sums.
      if (!record || mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
        continue;
      const auto* tx = static_cast<const StationTxField*>(field);
      // Index 8 stands for the management queue. TID 3 adds its packets to words[3] and its bytes
      // to words[12]; the management queue uses words[8] and words[17].
      for (ULONG t = 0; t < 9; t++) {
        const TidContext& c = tx->tid[t < 8 ? t : kTidQueueManagement];
        words[t] += c.totalPackets;
        words[9 + t] += c.totalBytes;
      }
    }
  }
  if (cfCreateAndPostEvent(flow, MMAC_EV_INDICATE_STATISTICS, 0, words, kQueueStatsWords * sizeof(ULONG)) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Finds the station a finished frame was meant for and clears its announcement bit once nothing is
// queued for it. For certain failure statuses it then sends a station command that clears the
// power-save flag. A frame that maps to no station counts as success.
NDIS_STATUS prvmTxAtimTxComplete(MtxService* s, FlowContext* flow, MmacFragDesc* d, const TxResSpecifics* result) {
  const UCHAR* header = headerOf(d);
  const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
  const ULONG type = (fc >> 2) & 3;
  StationTableLock lock(s);
  // The broadcast station occupies the last slot: with 16 slots it is index 15.
  const ULONG broadcast = mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS) - 1;
  void* record = nullptr;
  UCHAR index = 0;
  // Group frames and probe responses (0x50 with the version bits masked off) are booked on the
  // broadcast station.
  if ((header[4] & 1) || (fc & 0xFC) == 0x50) {
    record = mibStaTblGetByIdx(s->staTable, broadcast);
    index = static_cast<UCHAR>(broadcast);
  } else if (mibStaTblGet(s->staTable, header + 4, d->port, &record, &index) != NDIS_STATUS_SUCCESS || !record) {
    record = nullptr;
    // An unknown receiver falls back to the broadcast station, except for data frames and for
    // control frames with 0x80 or 0x20 set in byte 0. A block-ack request, 0x84, is one of those
    // and ends without a record.
    if (type != 2 && !(type == 1 && (fc & 0xA0))) {
      record = mibStaTblGetByIdx(s->staTable, broadcast);
      index = static_cast<UCHAR>(broadcast);
    }
  }
  void* field = nullptr;
  if (!record || mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
    return NDIS_STATUS_SUCCESS;
  const ULONG bit = 1u << (index & 31);
  const ULONG mask = mibOrdTblGet(s->ordTable, MIB_IBSS_PS_STATE);
  // An all-ones mask is left alone, as in mtxWhoIsAwake. Otherwise, with mask 0x28 and station 3
  // drained, bit 0x08 goes and 0x20 is stored. The event is posted only when a bit was cleared.
  if (mibOrdTblGet(s->ordTable, MIB_QOS_POWER_SAVE_STATE) == 0 &&
      mTxUtilGetTotalPacketCount(static_cast<StationTxField*>(field)) == 0 && (mask & bit) && mask != 0xFFFFFFFF) {
    mibOrdTblSet(s->ordTable, MIB_IBSS_PS_STATE, mask & ~bit);
    postAtimUpdated(flow);
  }
  const UCHAR status = result ? static_cast<UCHAR>(result->firstStatus & 0xFF) : 0;
  // A missing result counts as status 0 and ends here, as does any status with neither bit of 0x88
  // set, such as 0x01.
  if (!(status & 0x88) || status == kTxFwReceiverDozes) return NDIS_STATUS_SUCCESS;
  void* infoField = nullptr;
  if (mibStaTblGetFld(s->staTable, kStaFieldInfo, record, &infoField) != NDIS_STATUS_SUCCESS || !infoField) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* body = static_cast<AddStaParams*>(infoField);
  // The table's own copy is changed under the lock: the flag becomes 0 and its mask bit 1, so the
  // modify command carries both the bit and its new value.
  body->stationFlags &= ~kStationFlagPowerSave;
  body->flagsMask |= kStationFlagPowerSave;
  body->mode = kAddStaModify;
  // The command gets a private copy so that it can be sent after the lock is gone, when the
  // table's body may change again.
  auto* copy = static_cast<AddStaParams*>(cfAllocate(flow, sizeof(AddStaParams)));
  if (copy) *copy = *body;
  lock.Release();
  if (!copy) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  HostCommand command{AddStaCommand, 0, copy, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

NDIS_STATUS mtxHandleAtimTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  auto* r = recordOf<MmacTxCompleteRecord>(service, flow, event);
  if (!r || !r->descriptor) return WDRV_STATUS_BAD_ARGUMENT;
  return prvmTxAtimTxComplete(mtxOf(service), flow, r->descriptor, r->result);
}

// Drops the announcement bits of stations that have nothing queued. With mask 0x0E, stations 1 and
// 3 drained and station 2 still busy, 0x04 remains. Slots without a usable record keep their bits.
NDIS_STATUS mtxWhoIsAwake(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  ULONG mask = 0;
  bool changed = false;
  {
    StationTableLock lock(s);
    mask = mibOrdTblGet(s->ordTable, MIB_IBSS_PS_STATE);
    if (mask == 0xFFFFFFFF || mibOrdTblGet(s->ordTable, MIB_QOS_POWER_SAVE_STATE) != 0) return NDIS_STATUS_SUCCESS;
    const ULONG stations = mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS);
    for (ULONG i = 0; i < stations; i++) {
      void* record = mibStaTblGetByIdx(s->staTable, i);
      void* field = nullptr;
      if (!record || mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
        continue;
      const auto* tx = static_cast<const StationTxField*>(field);
      // Stations whose TID 0 context has a non-zero interface number are passed over and keep
      // their bits.
      if (tx->tid[0].interfaceNumber != 0) continue;
      const ULONG bit = 1u << (i & 31);
      if ((mask & bit) && mTxUtilGetTotalPacketCount(tx) == 0) {
        mask &= ~bit;
        changed = true;
      }
    }
    if (changed) mibOrdTblSet(s->ordTable, MIB_IBSS_PS_STATE, mask);
  }
  // One event covers all bits cleared in the pass, and it is posted after the lock has been
  // released.
  if (changed) postAtimUpdated(flow);
  return NDIS_STATUS_SUCCESS;
}

// Opens or closes the PAN data gate from a set request whose buffer starts with a ULONG; any
// non-zero value opens it. Other request kinds are refused without touching the state.
NDIS_STATUS mTxPanClientAssociation(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
    // Tells the requester the size to come back with; the pointer is optional.
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (r->kind != kOidKindPrivateSet && r->kind != kOidKindPublicSet) return STATUS_UNSUCCESSFUL;
  ULONG value = 0;
  RtlCopyMemory(&value, r->buffer, sizeof(value));
  MtxService* s = mtxOf(service);
  {
    // The gate and the state derived from it change under one lock, so another holder of it cannot
    // see one without the other.
    MtxLock lock(s);
    s->panGate = value != 0 ? 1 : 0;
    // Either gate is enough for the associated state: closing the PAN gate while mainGate is set
    // leaves it associated.
    s->txState = (s->panGate || s->mainGate) ? TX_STATE_ASSOCIATED : TX_STATE_MGMT_ONLY;
  }
  if (r->bytesWritten) *r->bytesWritten = 0;
  return NDIS_STATUS_SUCCESS;
}
