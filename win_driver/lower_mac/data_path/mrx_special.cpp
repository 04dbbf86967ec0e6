// Promiscuous-mode switch, sniffer records and the receive-header diagnostic record.
#include "win_driver/lower_mac/data_path/mrx_special.h"

#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_events.h"

namespace {

constexpr ULONG kPhyResultFrameLength = 56;  // u16 byte count of the frame in the result
constexpr ULONG kPhyResultConfigured = 1;    // byte: configured PHY bytes behind the result
constexpr ULONG kMpduHead = 4;               // 0xC1: u16 MPDU length, 2 bytes, then the MPDU
constexpr USHORT kFcOrder = 0x8000;
constexpr USHORT kFcToDs = 0x0100, kFcFromDs = 0x0200;

void put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

NDIS_STATUS tooLong(ULONG needed, ULONG room) {
  if (needed <= room) return NDIS_STATUS_SUCCESS;
  BREADCRUMB();
  return WDRV_STATUS_BUFFER_TOO_SHORT;
}

// Loop-back of transmitted frames: subscribed while the mode is 1; no copy is made yet.
NDIS_STATUS prvmRXHandleTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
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
    if (!s->immediateMsdu) {
      for (int attempt = 0; attempt < 7 && !s->immediateMsdu; attempt++)
        s->immediateMsdu = static_cast<MsduDesc*>(OsAllocateZeroedMemory(sizeof(MsduDesc)));
      if (!s->immediateMsdu) {
        BREADCRUMB();
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      s->immediateMsdu->info.flags = kRxPktFlagKeep;
    }
    if (!s->immediateBlock) {
      ULONG pages = 0;
      for (int attempt = 0; attempt < 7 && !s->immediateBlock; attempt++)
        s->immediateBlock = mrxAllocateBlock(kMrxBlockBytes - kMrxBlockHeader, &pages);
      if (!s->immediateBlock) {
        OsFreeMemory(s->immediateMsdu);
        s->immediateMsdu = nullptr;
        BREADCRUMB();
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    // The service keeps the block: the descriptor points at its data without owning it.
    s->immediateMsdu->data = s->immediateBlock + kMrxBlockHeader;
  }
  EventManager* em = service->fp->eventManager;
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

void mrxFreeSpecial(MrxService* s) {
  if (s->immediateBlock) OsFreeFixedBlock(s->immediateBlock);
  if (s->immediateMsdu) OsFreeMemory(s->immediateMsdu);
  s->immediateBlock = nullptr;
  s->immediateMsdu = nullptr;
}

NDIS_STATUS mrxBuildSnifferMpduRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                      ULONG* written) {
  *written = 0;
  if (!body || !mrxHas(length, 0, kMpduHead)) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  const ULONG l = mrxU16(body);
  if (!mrxHas(length, kMpduHead, l + 4)) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  const ULONG total = l + 8;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  put16(out, tag);
  put16(out + 2, static_cast<USHORT>(l));
  RtlCopyMemory(out + 4, body + kMpduHead, l + 4);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxBuildSnifferPhyRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                     ULONG* written) {
  *written = 0;
  if (!body || !mrxHas(length, 0, kMrxPhyResultBytes)) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  const ULONG c = body[kPhyResultConfigured];
  if (!mrxHas(length, kMrxPhyResultBytes, c)) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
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
  if (!body || !mrxHas(length, 0, kMrxPhyResultBytes)) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  const ULONG c = body[kPhyResultConfigured];
  const ULONG l = mrxU16(body + kPhyResultFrameLength);
  if (!mrxHas(length, kMrxPhyResultBytes, c + l + 4)) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
  const ULONG total = c + l + 66;
  const NDIS_STATUS status = tooLong(total, room);
  if (status != NDIS_STATUS_SUCCESS) return status;
  put16(out, tag);
  RtlCopyMemory(out + 2, body, kMrxPhyResultBytes + c + l + 4);
  *written = total;
  return NDIS_STATUS_SUCCESS;
}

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
    const bool qos = (fc & 0x80) != 0;
    h = qos ? ((fc & kFcOrder) ? 30 : 26) : 24;
    if ((fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs)) h += 6;
  }
  return h <= length ? h : 0;
}

bool mrxStampSequence(UCHAR* frame, ULONG length, USHORT* running) {
  if (!frame || length < 24) return false;
  const UCHAR type = static_cast<UCHAR>(mrxU16(frame) & 0x0C);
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
  if (!phyResult || h == 0) return WDRV_STATUS_BAD_LENGTH_OR_DATA;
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
