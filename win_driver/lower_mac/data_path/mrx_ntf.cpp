// The microcode's receive notifications (0x1B, 0xC3, 0xC0, 0xC1) into MPDU descriptors.
// Every length and offset the device wrote is checked against the packet's own length.
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

namespace {

constexpr ULONG kPacketHead = 4;  // id, flags, sequence word
constexpr ULONG kPhyResult = 60;

AlonRxIndication* bufferOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(AlonRxIndication*)) return nullptr;
  AlonRxIndication* b = *static_cast<AlonRxIndication**>(event->data);
  if (!b || !b->packet || b->packetLength < kPacketHead) return nullptr;
  return b;
}

// A frame too short for the fields the road reads: 10 bytes for control frames (the
// receiver), the header-length rule for the others. `header` receives the header length
// of a frame that is not a control frame (0 for one that is).
bool frameTooShort(const UCHAR* frame, ULONG length, UCHAR* header) {
  *header = 0;
  if (length < 10) return true;
  const USHORT fc = mrxU16(frame);
  if ((fc & 0xC) == 0x4) return false;
  const ULONG h = mrxHeaderLength(frame, length);
  *header = static_cast<UCHAR>(h);
  return length < h;
}

// The last frame's ordinals, each with its value, in the order they are written.
template <typename Write>
inline void forEachLastFrameOrdinal(const RxPhyPart& phy, Write write) {
  write(MIB_LAST_RX_RATE, phy.chain[0]);
  write(MIB_LAST_RX_CHAIN_RAW_A, phy.chainRaw[0]);
  write(MIB_LAST_RX_CHAIN_SIGNAL_A, phy.chainSignal[0]);
  write(MIB_LAST_RX_MODULATION, phy.chain[1]);
  write(MIB_LAST_RX_CHAIN_RAW_B, phy.chainRaw[1]);
  write(MIB_LAST_RX_CHAIN_SIGNAL_B, phy.chainSignal[1]);
  write(MIB_LAST_RX_FLAGS, phy.chain[2]);
  write(MIB_LAST_RX_CHAIN_RAW_C, phy.chainRaw[2]);
  write(MIB_LAST_RX_CHAIN_SIGNAL_C, phy.chainSignal[2]);
  write(MIB_LAST_RX_AGC_WORD, phy.agcWord);
  write(MIB_LAST_RX_AGC, phy.agc);
  write(MIB_LAST_RX_ANTENNA, phy.antenna);
}

void writeLastFrameOrdinals(MrxService* s, const RxPhyPart& phy) {
  MibOrdinalTable* t = s->head.ordTable;
  // The twelve ordinals lie between the antenna (lowest) and the last chain signal
  // (highest): one bounds check for all. A table too short takes the checked writes,
  // which leave their breadcrumbs.
  static_assert(MIB_LAST_RX_ANTENNA < MIB_LAST_RX_RATE && MIB_LAST_RX_RATE < MIB_LAST_RX_MODULATION &&
                MIB_LAST_RX_MODULATION < MIB_LAST_RX_FLAGS && MIB_LAST_RX_FLAGS < MIB_LAST_RX_AGC_WORD &&
                MIB_LAST_RX_AGC_WORD < MIB_LAST_RX_AGC && MIB_LAST_RX_AGC < MIB_LAST_RX_CHAIN_RAW_A &&
                MIB_LAST_RX_CHAIN_RAW_A < MIB_LAST_RX_CHAIN_RAW_B &&
                MIB_LAST_RX_CHAIN_RAW_B < MIB_LAST_RX_CHAIN_RAW_C &&
                MIB_LAST_RX_CHAIN_RAW_C < MIB_LAST_RX_CHAIN_SIGNAL_A &&
                MIB_LAST_RX_CHAIN_SIGNAL_A < MIB_LAST_RX_CHAIN_SIGNAL_B &&
                MIB_LAST_RX_CHAIN_SIGNAL_B < MIB_LAST_RX_CHAIN_SIGNAL_C);
  if (t && t->values && MIB_LAST_RX_CHAIN_SIGNAL_C <= t->highestOrdinal) [[likely]] {
    volatile LONG* v = t->values;
    forEachLastFrameOrdinal(phy, [v](ULONG ordinal, ULONG value) {
      WriteLongRelease(&v[ordinal], static_cast<LONG>(value));
    });
    return;
  }
  forEachLastFrameOrdinal(phy, [t](ULONG ordinal, ULONG value) { mibOrdTblSet(t, ordinal, value); });
}

// Completes a descriptor whose frame lies in the packet and sends it down the road.
NDIS_STATUS finish(MrxService* s, FlowContext* flow, MpduDesc* mpdu, AlonRxIndication* buffer, UCHAR* frame,
                   ULONG length, const UCHAR* phyResult = nullptr) {
  mpdu->frame = frame;
  mpdu->frameLength = static_cast<USHORT>(length);
  mrxTakeBuffer(buffer, mpdu);
  return prvmRxProcessRcvdFrame(s, flow, mpdu, buffer, phyResult);
}

ULONG macTypeOf(MrxService* s) { return mibOrdTblGet(s->head.ordTable, MIB_MAC_TYPE); }

}  // namespace

void mrxTranslatePhy(ULONG macType, const UCHAR* r, RxPhyPart* phy) {
  phy->timestamp = mrxU64(r + 4);
  phy->beaconTimestamp = mrxU32(r + 12);
  phy->phyFlags = mrxU16(r + 16);
  phy->channel = mrxU16(r + 18);
  phy->rateCode = r[52];
  phy->rateFlags = r[53];
  phy->signalAverage = 0;
  phy->noiseDifference = 0;
  LONG strongest = 0;
  if (macType == 1) {
    phy->agc = static_cast<UCHAR>((mrxU16(r + 22) >> 7) & 0x7F);
    phy->agcWord = r[22] & 0x7F;
    phy->antenna = mrxU16(r + 20);
    for (ULONG i = 0; i < 3; i++) {
      phy->chain[i] = r[24 + 2 * i];
      phy->chainRaw[i] = r[25 + 2 * i];
      const bool enabled = (phy->phyFlags >> (4 + i)) & 1;
      phy->chainSignal[i] = enabled ? static_cast<ULONG>(phy->agc - static_cast<LONG>(phy->chain[i]) + 44) : 0;
      if (enabled && static_cast<LONG>(phy->chain[i]) > strongest) strongest = static_cast<LONG>(phy->chain[i]);
    }
  } else {
    const ULONG agc = mrxU32(r + 24);
    phy->agc = static_cast<UCHAR>((agc >> 9) & 0x7F);
    phy->agcWord = agc & 0x1FF;
    phy->antenna = (mrxU32(r + 20) >> 13) & 7;
    for (ULONG i = 0; i < 3; i++) {
      phy->chain[i] = r[28 + 2 * i];
      phy->chainRaw[i] = r[29 + 2 * i];
      phy->chainSignal[i] = static_cast<ULONG>(phy->agc - static_cast<LONG>(phy->chainRaw[i]) + 44);
      if (static_cast<LONG>(phy->chain[i]) > strongest) strongest = static_cast<LONG>(phy->chain[i]);
    }
  }
  phy->rssi = static_cast<UCHAR>(strongest - phy->agc + 51);
}

ULONG mrxTranslateMpduStatus(ULONG s, UCHAR* panFrame) {
  ULONG f = s & ~0x18E4u;
  if (s & 0x4) f |= 0xC0;
  *panFrame = (s & 0xC00000) == 0x800000 ? 1 : 0;
  const ULONG t = s & 0x700;
  if (t == 0 || t == 0x700 || !(s & 0x800)) return f;
  if (t == 0x200)
    f |= (s & 0x40) ? 0x1800 : 0x800;
  else if (t == 0x300 && !(s & 0x80))
    f |= 0x1000;
  else
    f |= (s & 0x20) ? 0x1800 : 0x800;
  return f;
}

NDIS_STATUS mrxHandleSXLNotifyRcvFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  AlonRxIndication* buffer = bufferOf(event);
  if (!buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->notificationCounter));
  UCHAR* p = buffer->packet + kPacketHead;
  const ULONG n = buffer->packetLength - kPacketHead;
  if (!mrxHas(n, 0, 8)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG phyLength = p[0];
  if (!mrxHas(n, 8 + phyLength, 8)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG frameLength = mrxU16(p + 14 + phyLength);
  const ULONG frameAt = 16 + phyLength;
  // The frame, then status, timestamp and beacon timestamp: 16 bytes.
  UCHAR header = 0;
  if (!mrxHas(n, frameAt, frameLength) || !mrxHas(n, frameAt + frameLength, 16) ||
      frameTooShort(p + frameAt, frameLength, &header)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpduDesc* mpdu = mrxAllocateMpdu(s);
  if (!mpdu) {
    BREADCRUMB();  // the buffer was not taken: the hardware layer recycles it
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  mpdu->headerLength = header;
  mpdu->phyDataLength = static_cast<UCHAR>(phyLength);
  mpdu->phyData = phyLength ? p + 8 : nullptr;
  mpdu->statisticsId = p[1];
  mpdu->phy.rssi = p[2];
  mpdu->phy.agc = p[3];
  mpdu->phy.signalAverage = static_cast<SHORT>(mrxU16(p + 4));
  mpdu->phy.noiseDifference = static_cast<SHORT>(mrxU16(p + 6));
  mpdu->phy.channel = mrxU16(p + 8 + phyLength);
  mpdu->phy.phyFlags = mrxU16(p + 10 + phyLength);
  mpdu->reserved = p[12 + phyLength];
  mpdu->phy.rateCode = p[13 + phyLength];
  const UCHAR* tail = p + frameAt + frameLength;
  mpdu->status = mrxU32(tail);
  mpdu->phy.timestamp = mrxU64(tail + 4);
  mpdu->phy.beaconTimestamp = mrxU32(tail + 12);
  mpdu->notificationCounter = s->notificationCounter;
  return finish(s, flow, mpdu, buffer, p + frameAt, frameLength);
}

NDIS_STATUS mrxHandleNotifyRcvFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  AlonRxIndication* buffer = bufferOf(event);
  if (!buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->notificationCounter));
  UCHAR* p = buffer->packet + kPacketHead;
  const ULONG n = buffer->packetLength - kPacketHead;
  if (s->sniffer) return prvmRxVokraWiFiSnifferNotifyRcvFrame(s, flow, p, n);  // special receive
  if (!mrxHas(n, 0, kPhyResult)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG phyLength = p[1];
  // The device computes the frame offset in 8 bits; one that wrapped into the result lies.
  const ULONG frameAt = (kPhyResult + phyLength) & 0xFF;
  const ULONG frameLength = mrxU16(p + 56);
  UCHAR header = 0;
  if (frameAt < kPhyResult + phyLength || !mrxHas(n, frameAt, frameLength) ||
      !mrxHas(n, frameAt + frameLength, 4) || frameTooShort(p + frameAt, frameLength, &header)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpduDesc* mpdu = mrxAllocateMpdu(s);
  if (!mpdu) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  mpdu->headerLength = header;
  mpdu->phyDataLength = static_cast<UCHAR>(phyLength);
  mpdu->phyData = phyLength ? p + kPhyResult : nullptr;
  mpdu->statisticsId = p[2];
  mpdu->reserved = p[3];
  mrxTranslatePhy(macTypeOf(s), p, &mpdu->phy);
  mpdu->status = mrxU32(p + frameAt + frameLength);
  mpdu->notificationCounter = s->notificationCounter;
  writeLastFrameOrdinals(s, mpdu->phy);
  return finish(s, flow, mpdu, buffer, p + frameAt, frameLength, p);
}

NDIS_STATUS mrxHandleNotifyRcvPhyFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  AlonRxIndication* buffer = bufferOf(event);
  if (!buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The buffer is not taken: a PHY notification carries no frame, so the ring has it back
  // at once.
  const UCHAR* p = buffer->packet + kPacketHead;
  const ULONG n = buffer->packetLength - kPacketHead;
  if (!mrxHas(n, 0, kPhyResult)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->notificationCounter++;
  MrxPhyRecord& r = s->lastPhy;
  r = MrxPhyRecord{};
  r.valid = 1;
  RtlCopyMemory(r.result, p, kPhyResult);
  r.statisticsId = p[2];
  ULONG count = p[0] < sizeof(r.trailing) ? p[0] : sizeof(r.trailing);
  if (count > n - kPhyResult) count = n - kPhyResult;
  r.trailingCount = static_cast<UCHAR>(count);
  RtlCopyMemory(r.trailing, p + kPhyResult, count);
  mrxTranslatePhy(macTypeOf(s), p, &r.phy);
  writeLastFrameOrdinals(s, r.phy);
  const bool sniffer = s->sniffer != 0;
  KeReleaseSpinLock(&s->lock, irql);
  if (sniffer) return prvmRxVokraWiFiSnifferNotifyRcvPhy(s, flow, p, n);  // special receive
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleNotifyRcvMpduFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  AlonRxIndication* buffer = bufferOf(event);
  if (!buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR* p = buffer->packet + kPacketHead;
  const ULONG n = buffer->packetLength - kPacketHead;
  if (s->sniffer) return prvmRxVokraWiFiSnifferNotifyRcvMpdu(s, flow, p, n);  // special receive
  if (!mrxHas(n, 0, 4)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG frameLength = mrxU16(p);
  UCHAR header = 0;
  if (!mrxHas(n, 4, frameLength) || !mrxHas(n, 4 + frameLength, 4) || frameTooShort(p + 4, frameLength, &header)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MpduDesc* mpdu = mrxAllocateMpdu(s);
  if (!mpdu) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  mpdu->headerLength = header;
  mpdu->status = mrxTranslateMpduStatus(mrxU32(p + 4 + frameLength), &mpdu->panFrame);
  mpdu->frame = p + 4;
  mpdu->frameLength = static_cast<USHORT>(frameLength);
  // The PHY record and the frame road under one hold of the service lock.
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  const MrxPhyRecord& r = s->lastPhy;
  mpdu->statisticsId = r.statisticsId;
  mpdu->phy = r.phy;
  mpdu->aggregated = (r.phy.phyFlags & 0x80) ? 1 : 0;
  mpdu->notificationCounter = s->notificationCounter;
  // The record's trailing PHY bytes change with the next PHY notification, which another
  // processor may take before this MPDU's road is over, and the descriptor has no room
  // for them: an MPDU they belong to takes its own copy of them, ahead of its frame and
  // the status word behind it, in a block of its own (the ring buffer is not taken).
  // Without a block it goes on without them.
  if (!r.trailingCount || !prvmRxCopyMpdu(mpdu, r.trailing, r.trailingCount, 4)) {
    if (r.trailingCount) BREADCRUMB();
    mrxTakeBuffer(buffer, mpdu);
  }
  const NDIS_STATUS status = prvmRxProcessRcvdFrameLocked(s, flow, mpdu, buffer);
  KeReleaseSpinLock(&s->lock, irql);
  return status;
}
