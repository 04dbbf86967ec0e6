// Promiscuous-mode switch, sniffer records and the receive-header diagnostic record.
#include "win_driver/lower_mac/data_path/mrx_special.h"

#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

// Switches promiscuous, sniffer and loop-back modes, turns received frames and PHY results into
// MSDUs, and follows the power state of PAN stations. The builders check lengths and write a
// record into a buffer; the indicating functions allocate block, descriptor and event record, fill
// them and post MMAC_EV_RX_MSDU_INDICATE, undoing their allocations when a step fails. A raw copy
// can instead use the immediate kept descriptor, which a mode change must have allocated first and
// which stays taken until mrxReleaseKept. The mode change publishes flags and kept pointers under
// the service lock.
constexpr ULONG kPhyResultFrameLength = 56;  // u16 byte count of the frame in the result
constexpr ULONG kPhyResultConfigured = 1;    // byte: configured PHY bytes behind the result
constexpr ULONG kMpduHead = 4;               // 0xC1: u16 MPDU length, 2 bytes, then the MPDU
constexpr USHORT kFcOrder = 0x8000;
constexpr USHORT kFcToDs = 0x0100, kFcFromDs = 0x0200;

// Stores byte by byte, low byte first, so p needs no alignment: 0x1234 becomes 34 12.
void put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Despite the name, success means that the record fits; needed equal to room still fits.
NDIS_STATUS tooLong(ULONG needed, ULONG room) {
  if (needed <= room) return NDIS_STATUS_SUCCESS;
  BREADCRUMB();
  return NDIS_STATUS_INVALID_LENGTH;
}

// A kept descriptor (flag 0x20) over a one-page block of its own, each allocated once with
// up to 7 tries; the descriptor points at the block's data without owning it.
NDIS_STATUS allocateKept(MsduDesc** msdu, UCHAR** block) {
  // Both parameters go in and out: a pointer that is already set is reused, so a repeated mode
  // change allocates nothing new.
  MsduDesc* m = *msdu;
  for (int attempt = 0; attempt < 7 && !m; attempt++)
    m = static_cast<MsduDesc*>(OsAllocateZeroedMemory(sizeof(MsduDesc)));
  if (!m) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UCHAR* b = *block;
  ULONG pages = 0;
  for (int attempt = 0; attempt < 7 && !b; attempt++)
    b = prvmRxAllocateMemoryDescriptor(kMrxBlockBytes - kMrxBlockHeader, &pages);
  if (!b) {
    // Frees only a descriptor made by this call. One that came in belongs to the service and may
    // be in use.
    if (m != *msdu) OsFreeMemory(m);
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A reused descriptor keeps its flags, since an indication may still be reading them.
  if (m != *msdu) m->info.flags = kRxPktFlagKeep;
  m->data = b + kMrxBlockHeader;
  *msdu = m;
  *block = b;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mRxHandleISVPmodeStateChange(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MrxPmodeChange)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MrxPmodeChange change;
  RtlCopyMemory(&change, event->data, sizeof(change));
  MrxService* s = mrxOf(service);
  if (change.next != kMrxPmodeOff) {
    // Allocated here, published under the service lock: the receive road reads them there.
    KIRQL irql;
    // The pointers are copied out and the lock dropped, so that the allocations with their retries
    // do not run while a spin lock is held.
    KeAcquireSpinLock(&s->lock, &irql);
    MsduDesc* msdu = s->immediateMsdu;
    UCHAR* block = s->immediateBlock;
    MsduDesc* loopMsdu = s->loopBackMsdu;
    UCHAR* loopBlock = s->loopBackBlock;
    KeReleaseSpinLock(&s->lock, irql);
    NDIS_STATUS status = allocateKept(&msdu, &block);
    if (status == NDIS_STATUS_SUCCESS && change.next == kMrxPmodeLoopBack) status = allocateKept(&loopMsdu, &loopBlock);
    // Published even when an allocation failed: if the immediate pair succeeded and the loop-back
    // pair did not, the service still takes over the first pair, and mrxFreeSpecial can free it
    // later.
    KeAcquireSpinLock(&s->lock, &irql);
    s->immediateMsdu = msdu;
    s->immediateBlock = block;
    s->loopBackMsdu = loopMsdu;
    s->loopBackBlock = loopBlock;
    KeReleaseSpinLock(&s->lock, irql);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  EventManager* em = service->fp->eventManager;
  // The TX-complete handler is touched only on entering or leaving loop-back. Going from loop-back
  // to loop-back changes nothing, so it is not registered twice; the previous mode comes from the
  // event, not from the service.
  if (change.next == kMrxPmodeLoopBack && change.previous != kMrxPmodeLoopBack) {
    const NDIS_STATUS status = emRegisterHandlerForEvent(em, MMAC_EV_TX_COMPLETE, service->serviceId, prvmRXHandleTxComplete);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  } else if (change.next != kMrxPmodeLoopBack && change.previous == kMrxPmodeLoopBack) {
    emDisableHandlerForEvent(em, MMAC_EV_TX_COMPLETE, service->serviceId);
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  // Rests on the order of the mode values: those up to kMrxPmodeSniffer turn the flag on, higher
  // ones turn it off. This runs after the kept buffers are published, so the receive road does not
  // see the flag before the buffers it needs.
  if (change.next <= kMrxPmodeSniffer) {
    s->rxFlags |= kMrxRxFlagPromiscuous;
    s->sniffer = change.next == kMrxPmodeSniffer ? 1 : 0;
  } else {
    s->rxFlags &= ~kMrxRxFlagPromiscuous;
    s->sniffer = 0;
  }
  KeReleaseSpinLock(&s->lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// Blocks and descriptors come from different allocators, hence the two free calls. The mode change
// never frees a pair, so it lives until here; clearing the pointers makes a second call harmless.
void mrxFreeSpecial(MrxService* s) {
  if (s->immediateBlock) OsFreeFixedBlock(s->immediateBlock);
  if (s->immediateMsdu) OsFreeMemory(s->immediateMsdu);
  if (s->loopBackBlock) OsFreeFixedBlock(s->loopBackBlock);
  if (s->loopBackMsdu) OsFreeMemory(s->loopBackMsdu);
  s->immediateBlock = nullptr;
  s->immediateMsdu = nullptr;
  s->loopBackBlock = nullptr;
  s->loopBackMsdu = nullptr;
}

// Recognises a kept descriptor by the address of the packet embedded in it. The null tests come
// first because the member address of an absent descriptor would be meaningless.
bool mrxIsKeptPacket(const MrxService* s, const MacPacket* packet) {
  return packet && ((s->immediateMsdu && packet == &s->immediateMsdu->packet) ||
                    (s->loopBackMsdu && packet == &s->loopBackMsdu->packet));
}

// The record is the tag, the MPDU length, then the MPDU and the 4 bytes that follow it; the 2
// bytes after the length in the head are dropped. With an MPDU of 100 bytes the body must hold 4 +
// 104 bytes and the record takes 108.
NDIS_STATUS mrxBuildSnifferMpduRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                      ULONG* written) {
  *written = 0;
  if (!body || !mrxHas(length, 0, kMpduHead)) return NDIS_STATUS_INVALID_DATA;
  const ULONG l = mrxU16(body);
  // The length word comes from the received data, so it is checked against the real body size
  // before anything is copied. It is 16 bits wide, so the sums cannot wrap.
  if (!mrxHas(length, kMpduHead, l + 4)) return NDIS_STATUS_INVALID_DATA;
  const ULONG total = l + 8;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  put16(out, tag);
  put16(out + 2, static_cast<USHORT>(l));
  RtlCopyMemory(out + 4, body + kMpduHead, l + 4);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

// Copies the tag, the fixed PHY result and the configured bytes behind it. How many of those
// follow is stated in the result itself, so the fixed part must be checked before that byte is
// read.
NDIS_STATUS mrxBuildSnifferPhyRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                     ULONG* written) {
  *written = 0;
  if (!body || !mrxHas(length, 0, kMrxPhyResultBytes)) return NDIS_STATUS_INVALID_DATA;
  const ULONG c = body[kPhyResultConfigured];
  if (!mrxHas(length, kMrxPhyResultBytes, c)) return NDIS_STATUS_INVALID_DATA;
  const ULONG total = 2 + kMrxPhyResultBytes + c;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  put16(out, tag);
  RtlCopyMemory(out + 2, body, kMrxPhyResultBytes + c);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxBuildSnifferFrameRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                       ULONG* written) {
  *written = 0;
  if (!body || !mrxHas(length, 0, kMrxPhyResultBytes)) return NDIS_STATUS_INVALID_DATA;
  const ULONG c = body[kPhyResultConfigured];
  const ULONG l = mrxU16(body + kPhyResultFrameLength);
  if (!mrxHas(length, kMrxPhyResultBytes, c + l + 4)) return NDIS_STATUS_INVALID_DATA;
  // The 66 stands for the 2 tag bytes, the PHY result and the 4 bytes behind the frame, which
  // agrees with the copy below only while kMrxPhyResultBytes is 60. Change them together, or the
  // room check and the copy drift apart.
  const ULONG total = c + l + 66;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  put16(out, tag);
  RtlCopyMemory(out + 2, body, kMrxPhyResultBytes + c + l + 4);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

// Works out the 802.11 header length from the frame control word alone. Returns 0 for a missing
// frame or one shorter than its own header, which the record builders turn into
// NDIS_STATUS_INVALID_DATA.
ULONG mrxDiagHeaderLength(const UCHAR* frame, ULONG length) {
  if (!frame || length < 2) return 0;
  const USHORT fc = mrxU16(frame);
  const UCHAR type = static_cast<UCHAR>(fc & 0x0C);
  const UCHAR subtype = static_cast<UCHAR>(fc & 0xF0);
  ULONG h;
  if (type == 0x00) {
    h = (fc & kFcOrder) ? 28 : 24;
  } else if (type == 0x04) {
    h = (subtype == 0xA0 || subtype == 0xB0 || subtype == 0xE0 || subtype == 0xF0) ? 16 : 10;
  } else {
    // Takes every type that is neither management nor control. A QoS frame with the order bit and
    // both DS bits gives 30 + 6 = 36; a plain one with a single DS bit gives 24.
    const bool qos = (fc & 0x80) != 0;
    h = qos ? ((fc & kFcOrder) ? 30 : 26) : 24;
    // With both DS bits set the header carries a fourth address of 6 bytes.
    if ((fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs)) h += 6;
  }
  return h <= length ? h : 0;
}

// Keeps a running value across frames and writes into the frame itself. With running at 5, a frame
// whose field is 0 is given 6, while a frame that carries 0x30 stays unchanged and moves running
// to 0x30. The count covers the whole 16-bit field and wraps after 0xFFFF.
bool mrxStampSequence(UCHAR* frame, ULONG length, USHORT* running) {
  if (!frame || length < 24) return false;
  const UCHAR type = static_cast<UCHAR>(mrxU16(frame) & 0x0C);
  // Control frames have no sequence field at offset 22, so they are left alone and do not advance
  // the count.
  if (type != 0x00 && type != 0x08) return false;
  const USHORT sequence = mrxU16(frame + 22);
  if (sequence != 0) {
    *running = sequence;
  } else {
    *running = static_cast<USHORT>(*running + 1);
    put16(frame + 22, *running);
  }
  return true;
}

NDIS_STATUS mrxBuildPhyHdrRecord(const UCHAR* phyResult, const UCHAR* frame, ULONG frameLength, ULONG statusFlags,
                                 UCHAR* out, ULONG room, ULONG* written) {
  *written = 0;
  const ULONG h = mrxDiagHeaderLength(frame, frameLength);
  if (!phyResult || h == 0) return NDIS_STATUS_INVALID_DATA;
  // The stored count n covers the PHY result, the header and the flags word, but not the 36 bytes
  // in front of them; total adds those.
  const ULONG n = kMrxPhyResultBytes + h + 4;
  const ULONG total = n + 36;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  put32(out + kMrxPhyHdrReserved, n);
  RtlCopyMemory(out + 36, phyResult, kMrxPhyResultBytes);
  RtlCopyMemory(out + 36 + kMrxPhyResultBytes, frame, h);
  put32(out + 36 + kMrxPhyResultBytes + h, statusFlags);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

namespace {

constexpr USHORT kFcPowerManagement = 0x1000;
constexpr UCHAR kSubtypeAction = 0xD0;
constexpr ULONG kPanStationType = 1;
constexpr ULONG kStaFlagPowerSave = 0x100;
constexpr UCHAR kAddStaModify = 1;
constexpr ULONG kPanTriggerTids[] = {0, 1, 4, 6};  // one per access category

// A failed post does not stop the loop, so the remaining TIDs still get their trigger, and the
// last failure is returned. A failed allocation ends the loop at once.
NDIS_STATUS mrxPanTriggerSchedulingForEachAC(FlowContext* flow) {
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG tid : kPanTriggerTids) {
    auto* trigger = static_cast<MschedTriggerRecord*>(cfAllocate(flow, sizeof(MschedTriggerRecord)));
    if (!trigger) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    *trigger = MschedTriggerRecord{tid, 1};
    const NDIS_STATUS status = cfCreateAndPostEvent(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, 0, trigger, sizeof(*trigger));
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      result = status;
    }
  }
  return result;
}

}  // namespace

// Compares the frame's power-management bit with the station's bit in the awake mask. Dozing while
// marked awake clears the bit; agreement changes nothing; awake while marked dozing sets the bit,
// takes the station out of power save and triggers scheduling. The station table stays locked from
// the lookup to the decision, so every return in between has to release it.
NDIS_STATUS mrxParsePanFrame(MrxService* s, FlowContext* flow, const UCHAR* frame, ULONG length) {
  if (!s || !frame || !mrxHas(length, 0, 16)) return WDRV_STATUS_BAD_ARGUMENT;
  const USHORT fc = mrxU16(frame);
  Mib* mib = s->head.mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  if (imibAquireTblLock(mib, &request) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  UCHAR index = 0;
  // The transmitter address starts at offset 10 and ends at 16, which is why 16 bytes are demanded
  // above. A sender that is not in the table as a PAN station is reported as a failure.
  if (mibStaTblGetExact(mib->staTable, frame + 10, kPanStationType, &record, &index) != NDIS_STATUS_SUCCESS ||
      !record) {
    imibReleaseTblLock(mib, &request);
    return STATUS_UNSUCCESSFUL;
  }
  void* field = nullptr;
  if (mibStaTblGetFld(mib->staTable, 0, record, &field) != NDIS_STATUS_SUCCESS || !field) {
    imibReleaseTblLock(mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  const bool management = (fc & 0x0C) == 0;
  const bool dozing = (fc & kFcPowerManagement) != 0;
  // Among management frames only action frames may put a station to doze; for the others a set bit
  // is ignored. With the bit clear, any management frame can still mark the station awake.
  if (management && (fc & 0xF0) != kSubtypeAction && dozing) {
    imibReleaseTblLock(mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  // One bit per table index within 32, so index 3 uses 0x8.
  const ULONG bit = 1u << (index % 32);
  const bool awake = (mibOrdTblGet(s->head.ordTable, MIB_PAN_STA_AWAKE_MASK) & bit) != 0;
  if (dozing && awake) {
    mibOrdTblInterlockedBitClear(s->head.ordTable, MIB_PAN_STA_AWAKE_MASK, bit);
    imibReleaseTblLock(mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  if (dozing || awake) {
    imibReleaseTblLock(mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  mibOrdTblInterlockedBitSet(s->head.ordTable, MIB_PAN_STA_AWAKE_MASK, bit);
  // The station parameters are copied while the table is locked, because field points into the
  // record; the command can then be sent from the copy after the lock is released.
  auto* body = flow ? static_cast<AddStaParams*>(cfAllocate(flow, sizeof(AddStaParams))) : nullptr;
  if (body) {
    RtlCopyMemory(body, field, sizeof(AddStaParams));
    body->mode = kAddStaModify;
    // The flag is cleared in the value and set in the mask, so the modify command changes this bit
    // and turns it off.
    body->stationFlags &= ~kStaFlagPowerSave;
    body->flagsMask |= kStaFlagPowerSave;
  }
  imibReleaseTblLock(mib, &request);
  if (!flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!body) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  HostCommand command{AddStaCommand, 0, body, nullptr, flow};
  // Goes out before the triggers, so that scheduling is asked for only after the request to end
  // power save. A failure of either leaves a breadcrumb, and the frame still counts as handled.
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (mrxPanTriggerSchedulingForEachAC(flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Channel 6 gives 2407 + 30 = 2437 MHz and channel 36 gives 5180. Channel 14 lies off the 5 MHz
// grid and has its own case; a channel outside the ranges gives 0.
ULONG centerFrequencyOf(ULONG channel) {
  if (channel >= 1 && channel <= 13) return 2407 + 5 * channel;
  if (channel == 14) return 2484;
  if (channel >= 34 && channel <= 165) return 5000 + 5 * channel;
  return 0;
}

}  // namespace

// Indicates a copy of the whole MPDU at once, in the kept descriptor when preallocated holds and
// that one is free, otherwise in a new descriptor and block. It takes no lock of its own around
// the kept fields, which are published and released under the service lock, so keeping other users
// out is up to the caller.
NDIS_STATUS prvmRxHandleImmediateFrames(MrxService* s, FlowContext* flow, MpduDesc* mpdu, bool preallocated,
                                        bool promiscuous) {
  if (!s || !flow || !mpdu || !mpdu->frame) return WDRV_STATUS_BAD_ARGUMENT;
  MsduDesc* msdu = nullptr;
  UCHAR* block = nullptr;
  ULONG pages = 0;
  // A raw copy takes at most the kept block, whichever block it then goes up in.
  if (preallocated && mpdu->frameLength > kMrxBlockBytes - kMrxBlockHeader) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The kept descriptor serves one flow at a time: a raw copy that finds another flow's
  // copy in it (still being indicated) goes up in an MSDU and block of its own.
  if (preallocated && s->immediateTaken) preallocated = false;
  if (preallocated) {
    msdu = s->immediateMsdu;
    if (!msdu || !s->immediateBlock) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  } else {
    msdu = static_cast<MsduDesc*>(OsAllocateFixedBlock(kMsduDescBytes));
    if (!msdu) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Sized by the frame, so this path is not bound to one block as the kept one is.
    block = prvmRxAllocateMemoryDescriptor(mpdu->frameLength, &pages);
    if (!block) {
      BREADCRUMB();
      OsFreeFixedBlock(msdu);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // Allocated before the descriptor is touched, so a failure here leaves the kept descriptor free
  // and needs no rollback of immediateTaken.
  auto* record = static_cast<MrxMsduEventRecord*>(cfAllocate(flow, sizeof(MrxMsduEventRecord)));
  if (!record) {
    BREADCRUMB();
    if (!preallocated) {
      OsFreeFixedBlock(block);
      OsFreeFixedBlock(msdu);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The kept descriptor is the service's: it is never freed, and its block is overwritten
  // by the next raw copy once this one's indication returned (the upper MAC copies what
  // it keeps during the indication).
  RtlZeroMemory(msdu, preallocated ? sizeof(MsduDesc) : kMsduDescBytes);
  if (preallocated) {
    // Taken before the event is posted, because the indication may end and call for mrxReleaseKept
    // as soon as the event is out. The memory fields stay zero here: the descriptor does not own
    // the kept block.
    s->immediateTaken = 1;
    msdu->data = s->immediateBlock + kMrxBlockHeader;
  } else {
    msdu->memory.block = block;
    msdu->memory.pages = pages;
    msdu->data = block + kMrxBlockHeader;
  }
  RtlCopyMemory(msdu->data, mpdu->frame, mpdu->frameLength);
  msdu->length = mpdu->frameLength;
  msdu->count = 1;
  msdu->copied = 1;
  msdu->port = mpdu->panFrame;
  RxPacketInfo& info = msdu->info;
  RtlCopyMemory(info.phyInfo, &mpdu->phy, sizeof(mpdu->phy));
  info.flags = kRxPktFlagImmediate | (promiscuous ? kRxPktFlagPromiscuous : 0) | (preallocated ? kRxPktFlagKeep : 0);
  info.notAccepted = 0;
  info.relay = 0;
  info.port = mpdu->panFrame;
  info.panFlag = mpdu->panFrame;
  info.mpduStatus = mpdu->status;
  MrxNativeContext native{};
  // Depends on the two low PHY flags: 0 gives 4, 3 gives 5 and 1 gives 6. The second bit counts
  // only when the first is set.
  native.phyId = !(mpdu->phy.phyFlags & 1) ? 4 : (mpdu->phy.phyFlags & 2) ? 5 : 6;
  native.centerFrequency = centerFrequencyOf(mpdu->phy.channel & 0xFF);
  native.mpduCount = 1;
  native.rssi = mpdu->phy.rssi;
  RtlCopyMemory(info.nativeContext, &native, sizeof(native));
  // Ties the packet to the descriptor it sits in, so that whoever gets the packet back can find
  // the descriptor through context.
  msdu->packet.info = &msdu->info;
  msdu->packet.context = msdu;
  *record = MrxMsduEventRecord{msdu, 0};
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_INDICATE, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The kept descriptor is only marked free again; a new one goes to mrxFreeMsdu, which can
    // release the block too because memory names it.
    if (preallocated)
      s->immediateTaken = 0;
    else
      mrxFreeMsdu(s, msdu);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// Ends the use of a kept descriptor so that the next raw copy can take it. A descriptor that is
// neither of the two kept ones changes nothing.
void mrxReleaseKept(MrxService* s, const MsduDesc* msdu) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  if (msdu == s->immediateMsdu) s->immediateTaken = 0;
  if (msdu == s->loopBackMsdu) s->loopBackTaken = 0;
  KeReleaseSpinLock(&s->lock, irql);
}

// Wraps one raw notification in a sniffer record and indicates it as an MSDU. The kind picks the
// tag ordinal, the size to allocate and the builder; an unknown kind is refused before anything is
// allocated.
NDIS_STATUS mrxSnifferIndicate(MrxService* s, FlowContext* flow, UCHAR kind, const UCHAR* body, ULONG length) {
  if (!s || !flow || !body) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG ordinal, bytes;
  switch (kind) {
    case RxPhyNotification:
      ordinal = MIB_SNIFFER_PHY_TAG;
      // The PHY record gets a full block's payload whatever the length; its builder still checks
      // the true size against room. The other two kinds add what their record needs beyond the
      // body: 8 bytes or the 2-byte tag.
      bytes = kMrxBlockBytes - kMrxBlockHeader;
      break;
    case HOST_NTF_RX_MPDU:
      ordinal = MIB_SNIFFER_MPDU_TAG;
      bytes = length + 8;
      break;
    case RxFrameNotification:
      ordinal = MIB_SNIFFER_FRAME_TAG;
      bytes = length + 2;
      break;
    default:
      return WDRV_STATUS_BAD_ARGUMENT;
  }
  const USHORT tag = static_cast<USHORT>(mibOrdTblGet(s->head.ordTable, ordinal));
  ULONG pages = 0;
  UCHAR* block = prvmRxAllocateMemoryDescriptor(kMrxSnifferDataOffset + bytes, &pages);
  if (!block) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UCHAR* data = block + kMrxBlockHeader + kMrxSnifferDataOffset;
  // Computed from the pages really obtained, less the block header and the gap before the data, so
  // the builders' room check matches the memory behind data.
  const ULONG room = pages * kMrxBlockBytes - kMrxBlockHeader - kMrxSnifferDataOffset;
  ULONG written = 0;
  NDIS_STATUS status;
  switch (kind) {
    case RxPhyNotification: status = mrxBuildSnifferPhyRecord(tag, body, length, data, room, &written); break;
    case HOST_NTF_RX_MPDU: status = mrxBuildSnifferMpduRecord(tag, body, length, data, room, &written); break;
    default: status = mrxBuildSnifferFrameRecord(tag, body, length, data, room, &written); break;
  }
  if (status == NDIS_STATUS_SUCCESS && written > 0xFFFF) status = NDIS_STATUS_INVALID_DATA;  // MSDU length field
  // Each allocation is tried only if the step before worked, so a null record stands for any
  // failure so far and one clean-up branch serves them all.
  auto* msdu = status == NDIS_STATUS_SUCCESS ? static_cast<MsduDesc*>(OsAllocateFixedBlock(kMsduDescBytes)) : nullptr;
  auto* record = msdu ? static_cast<MrxMsduEventRecord*>(cfAllocate(flow, sizeof(MrxMsduEventRecord))) : nullptr;
  if (!record) {
    BREADCRUMB();
    if (msdu) OsFreeFixedBlock(msdu);
    OsFreeFixedBlock(block);
    return status != NDIS_STATUS_SUCCESS ? status : STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(msdu, kMsduDescBytes);
  // From here the descriptor owns the block, so the failure path below frees both through
  // mrxFreeMsdu instead of one by one.
  msdu->memory.block = block;
  msdu->memory.pages = pages;
  msdu->copied = 1;
  msdu->data = data;
  msdu->length = static_cast<USHORT>(written);
  msdu->info.flags = kRxPktFlagPromiscuous;
  msdu->packet.info = &msdu->info;
  msdu->packet.context = msdu;
  *record = MrxMsduEventRecord{msdu, 0};
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_INDICATE, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mrxFreeMsdu(s, msdu);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// Builds the diagnostic record from the parsed MPDU fields instead of a raw PHY result: 16 bytes
// of fields, the header, then five 32-bit words. A 24-byte header gives n = 16 + 24 + 20 = 60 and
// a total of 96.
NDIS_STATUS mrxBuildPhyHdrRecordType0(const MpduDesc* mpdu, UCHAR* out, ULONG room, ULONG* written) {
  *written = 0;
  const ULONG h = mpdu ? mrxDiagHeaderLength(mpdu->frame, mpdu->frameLength) : 0;
  if (h == 0) return NDIS_STATUS_INVALID_DATA;
  const ULONG n = 16 + h + 20;
  const ULONG total = n + 36;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const RxPhyPart& phy = mpdu->phy;
  put32(out + kMrxPhyHdrReserved, n);
  UCHAR* p = out + 36;
  p[0] = mpdu->phyDataLength;
  p[1] = mpdu->statisticsId;
  p[2] = phy.rssi;
  p[3] = phy.agc;
  put16(p + 4, static_cast<USHORT>(phy.signalAverage));
  put16(p + 6, static_cast<USHORT>(phy.noiseDifference));
  put16(p + 8, phy.channel);
  put16(p + 10, phy.phyFlags);
  p[12] = mpdu->reserved;
  p[13] = phy.rateCode;
  put16(p + 14, mpdu->frameLength);
  RtlCopyMemory(p + 16, mpdu->frame, h);
  UCHAR* tail = p + 16 + h;
  put32(tail, mpdu->status);
  // The 64-bit timestamp is split into two words, low half first.
  put32(tail + 4, static_cast<ULONG>(phy.timestamp));
  put32(tail + 8, static_cast<ULONG>(phy.timestamp >> 32));
  put32(tail + 12, phy.beaconTimestamp);
  put32(tail + 16, 0);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

// Indicates header and PHY data of one MPDU as a diagnostic MSDU in a single block. The layout
// follows the MAC type: type 0 uses the parsed fields and ignores phyResult, the others need a raw
// result.
NDIS_STATUS prvmRxHandlePhyHdrFrames(MrxService* s, FlowContext* flow, MpduDesc* mpdu, const UCHAR* phyResult) {
  if (!s || !flow || !mpdu || !mpdu->frame) return WDRV_STATUS_BAD_ARGUMENT;
  // Done before the record is built, so the copied header shows the stamped number. The MPDU is
  // changed in place, and rxHdrSequence keeps the value for mrxHandleRxHdrSequence.
  if (s->rxHdrStamp) mrxStampSequence(mpdu->frame, mpdu->frameLength, &s->rxHdrSequence);
  ULONG pages = 0;
  UCHAR* block = prvmRxAllocateMemoryDescriptor(kMrxBlockBytes - kMrxBlockHeader, &pages);
  if (!block) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UCHAR* data = block + kMrxBlockHeader;
  const ULONG room = kMrxBlockBytes - kMrxBlockHeader;
  ULONG written = 0;
  NDIS_STATUS status;
  if (mibOrdTblGet(s->head.ordTable, MIB_MAC_TYPE) == 0) {
    status = mrxBuildPhyHdrRecordType0(mpdu, data, room, &written);
  } else {
    // An MPDU's result is that of the last PHY notification; none known reads as zeros.
    static const UCHAR kNoResult[kMrxPhyResultBytes] = {};
    // The caller's result wins, then the last one noted if it is marked valid, then the zeros.
    const UCHAR* result = phyResult ? phyResult : s->lastPhy.valid ? s->lastPhy.result : kNoResult;
    status = mrxBuildPhyHdrRecord(result, mpdu->frame, mpdu->frameLength, mpdu->status, data, room, &written);
  }
  MsduDesc* msdu = status == NDIS_STATUS_SUCCESS ? static_cast<MsduDesc*>(OsAllocateFixedBlock(kMsduDescBytes)) : nullptr;
  auto* record = msdu ? static_cast<MrxMsduEventRecord*>(cfAllocate(flow, sizeof(MrxMsduEventRecord))) : nullptr;
  if (!record) {
    BREADCRUMB();
    if (msdu) OsFreeFixedBlock(msdu);
    OsFreeFixedBlock(block);
    return status != NDIS_STATUS_SUCCESS ? status : STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(msdu, kMsduDescBytes);
  msdu->memory.block = block;
  msdu->memory.pages = pages;
  msdu->copied = 1;
  msdu->data = data;
  msdu->length = static_cast<USHORT>(written);
  msdu->info.flags = kRxPktFlagPhyDiagnostic | kRxPktFlagCopied;
  msdu->packet.info = &msdu->info;
  msdu->packet.context = msdu;
  *record = MrxMsduEventRecord{msdu, 0};
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_INDICATE, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mrxFreeMsdu(s, msdu);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// Bit 0 of the value switches the header records and bit 1 the stamping: 3 turns on both, 1 gives
// records without stamping, and 2 turns both off because bit 1 counts only with bit 0. The running
// sequence is not reset, so stamping goes on from where it stopped.
NDIS_STATUS mrxHandleRxHdrOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                      : nullptr;
  if (!r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Cleared before the buffer is checked, so a refused request reports zero counts and not what
  // the caller left there.
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  const ULONG value = mrxU32(static_cast<const UCHAR*>(r->buffer));
  MrxService* s = mrxOf(service);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  if (value & 1) {
    s->rxFlags |= kMrxRxFlagRxHdr;
    s->rxHdrStamp = (value >> 1) & 1;
  } else {
    s->rxFlags &= ~kMrxRxFlagRxHdr;
    s->rxHdrStamp = 0;
  }
  KeReleaseSpinLock(&s->lock, irql);
  // The u32 is read, never answered: a query's first count is bytes written, and stays 0.
  const bool query = r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery;
  if (r->bytesWritten && !query) *r->bytesWritten = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

// Writes the current running sequence into the notification's packet, in place, while header
// records and stamping are both on. A missing or too short packet is passed over with success,
// since there is nothing to patch.
NDIS_STATUS mrxHandleRxHdrSequence(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MmacNotificationRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  constexpr ULONG kPayload = 4;  // id, flags, sequence word
  if (!note->packet || !mrxHas(note->length, kPayload, 2)) return NDIS_STATUS_SUCCESS;
  MrxService* s = mrxOf(service);
  KIRQL irql;
  // Flags and sequence are read under one hold of the lock, so a switch by mrxHandleRxHdrOid
  // cannot fall between the test and the write.
  KeAcquireSpinLock(&s->lock, &irql);
  if ((s->rxFlags & kMrxRxFlagRxHdr) && s->rxHdrStamp) put16(note->packet + kPayload, s->rxHdrSequence);
  KeReleaseSpinLock(&s->lock, irql);
  return NDIS_STATUS_SUCCESS;
}
