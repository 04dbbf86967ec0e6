// Duplicate and stale detection, forwarding through the security events, fragment
// collection per TID and the construction of the MSDU that goes up.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"

namespace {

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool isBroadcast(const UCHAR* a) { return mrxSameAddress(a, kBroadcast); }
USHORT frameControl(const MpduDesc* m) { return mrxU16(m->frame); }
bool moreFragments(const MpduDesc* m) { return (frameControl(m) & 0x0400) != 0; }

// An LLC/SNAP body whose EtherType is 0x888E.
bool isEapol(const MpduDesc* m) {
  const ULONG h = mrxMpduHeaderLength(m);
  if (!mrxHas(m->frameLength, h + 6, 2)) return false;
  return m->frame[h + 6] == 0x88 && m->frame[h + 7] == 0x8E;
}

NDIS_STATUS prvmRxForwardMpdu(MrxService* s, FlowContext* flow, MpduDesc* mpdu) {
  prvmRxUpdatePhyStats(s, mpdu, false);
  // Once posted the events own the descriptor: a failed second post leaves it to the first.
  auto* record = static_cast<MrxMpduEventRecord*>(cfAllocate(flow, sizeof(MrxMpduEventRecord)));
  if (!record) {
    BREADCRUMB();
    mrxDropMpdu(s, mpdu);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->mpdu = mpdu;
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MPDU_SECURITY, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MPDU_READY, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    record->mpdu = nullptr;  // the security listeners see no MPDU
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

ULONG centerFrequency(ULONG channel) {
  if (channel >= 1 && channel <= 13) return 2407 + 5 * channel;
  if (channel == 14) return 2484;
  if (channel >= 34 && channel <= 165) return 5000 + 5 * channel;
  return 0;
}

void fillInfo(MrxService* s, MsduDesc* msdu, const MpduDesc* first) {
  RxPacketInfo& info = msdu->info;
  const RxPhyPart& phy = first->phy;
  // The PHY part as received; up to channel 14 with the channel's noise average.
  RtlCopyMemory(info.phyInfo, &phy, sizeof(phy));
  if (phy.channel <= 14) {
    const ULONG noise = static_cast<ULONG>(mrxNoiseAverage(s, phy.channel, phy.phyFlags));
    RtlCopyMemory(info.phyInfo + offsetof(RxPhyPart, noise), &noise, sizeof(noise));
  }
  info.panFlag = first->panFrame;
  info.notAccepted = first->indicate ? 0 : 1;
  info.relay = first->forward;
  info.multicastMatch = first->multicastMatch;
  info.mpduStatus = first->status;
  info.port = msdu->port;
  MrxNativeContext native{};
  native.phyId = !(phy.phyFlags & 1) ? 4 : (phy.phyFlags & 2) ? 5 : 6;
  native.centerFrequency = centerFrequency(phy.channel & 0xFF);
  native.mpduCount = msdu->count;
  native.rssi = phy.rssi;
  const ULONG code = phy.rateCode | ((phy.rateFlags & 0x01) ? 0x100u : 0u);
  native.dataRate = phy.rateCode == 55 && !(phy.rateFlags & 0x01) ? 11 : utilUCodeRateToMbps(code) * 2;
  if (!msdu->count) BREADCRUMB();
  RtlCopyMemory(info.nativeContext, &native, sizeof(native));
  msdu->packet.info = &msdu->info;
  msdu->packet.context = msdu;
}

// Bytes of a fragment's body after header, IV gap and trailer; false when they do not fit.
bool bodyOf(const MpduDesc* m, ULONG header, ULONG* offset, ULONG* bytes) {
  const ULONG cut = header + m->ivGap + m->trailer;
  if (m->frameLength < cut) return false;
  *offset = header + m->ivGap;
  *bytes = m->frameLength - cut;
  return true;
}

// Builds the MSDU's data from its fragments. Every length is bounded: a protected
// fragment shorter than its IV gap and trailer, or an MSDU too long for its length
// field, fails and the caller drops it.
NDIS_STATUS prvmRxConstructMsduFromFragments(MrxService* s, MsduDesc* msdu) {
  MpduDesc* first = msdu->fragments[0];
  const ULONG header = mrxMpduHeaderLength(first);
  ULONG offset = 0, bytes = 0;
  if (first->frameLength < header + first->ivGap + first->trailer) return STATUS_UNSUCCESSFUL;
  msdu->securityWord = first->securityWord;
  if (msdu->count == 1) {
    // The MSDU takes over the MPDU's buffer.
    msdu->memory = first->memory;
    first->memory = MemoryDescriptor{};
    UCHAR* data = first->frame;
    ULONG length = first->frameLength;
    if (first->ivGap) {
      RtlMoveMemory(data + first->ivGap, data, header);
      data += first->ivGap;
    }
    length -= first->ivGap + first->trailer;
    msdu->data = data;
    msdu->length = static_cast<USHORT>(length);
    mrxDropMpdu(s, first);
    msdu->fragments[0] = nullptr;
  } else {
    ULONG64 total = first->frameLength - first->ivGap - first->trailer;
    for (ULONG i = 1; i < msdu->count; i++) {
      if (!bodyOf(msdu->fragments[i], header, &offset, &bytes)) return STATUS_UNSUCCESSFUL;
      total += bytes;
    }
    if (total > 0xFFFF) return STATUS_UNSUCCESSFUL;
    ULONG pages = 0;
    UCHAR* block = prvmRxAllocateMemoryDescriptor(static_cast<ULONG>(total), &pages);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    msdu->memory.block = block;
    msdu->memory.pages = pages;
    UCHAR* data = block + kMrxBlockHeader;
    RtlCopyMemory(data, first->frame, header);
    // The rebuilt MSDU is no fragment: More Fragments and the fragment number go.
    data[1] &= static_cast<UCHAR>(~0x04);
    if (header >= 24) data[22] &= 0xF0;
    ULONG length = header;
    const ULONG firstBody = first->frameLength - first->ivGap - first->trailer - header;
    RtlCopyMemory(data + length, first->frame + header + first->ivGap, firstBody);
    length += firstBody;
    for (ULONG i = 1; i < msdu->count; i++) {
      MpduDesc* m = msdu->fragments[i];
      bodyOf(m, header, &offset, &bytes);
      RtlCopyMemory(data + length, m->frame + offset, bytes);
      length += bytes;
    }
    msdu->data = data;
    msdu->length = static_cast<USHORT>(length);
    for (ULONG i = 0; i < msdu->count; i++) {
      mrxDropMpdu(s, msdu->fragments[i]);
      msdu->fragments[i] = nullptr;
    }
    msdu->copied = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

// Fills the MSDU's RxPacketInfo from its first MPDU, then builds its data.
NDIS_STATUS prvmRxConstructMsdu(MrxService* s, MsduDesc* msdu, const MpduDesc* first) {
  fillInfo(s, msdu, first);
  return prvmRxConstructMsduFromFragments(s, msdu);
}

NDIS_STATUS prvmRxPrepareMsduIndicateEvData(MrxService* s, FlowContext* flow, MsduDesc* msdu, bool security,
                                            bool ready) {
  auto* record = static_cast<MrxMsduEventRecord*>(cfAllocate(flow, sizeof(MrxMsduEventRecord)));
  if (!record) {
    BREADCRUMB();
    mrxFreeMsdu(s, msdu);
    return STATUS_UNSUCCESSFUL;
  }
  record->msdu = msdu;
  if ((security && cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_SECURITY, 0, record, sizeof(*record)) !=
                       NDIS_STATUS_SUCCESS) ||
      (ready && cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_READY, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) ||
      cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_INDICATE, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    // Listeners posted before the failure may still look at it: they find no MSDU.
    BREADCRUMB();
    record->msdu = nullptr;
    mrxFreeMsdu(s, msdu);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// An MSDU of one MPDU, or null with the MPDU dropped when none can be had.
MsduDesc* oneMpduMsdu(MrxService* s, MpduDesc* mpdu) {
  MsduDesc* msdu = mrxAllocateMsdu(s);
  if (!msdu) {
    BREADCRUMB();
    mrxDropMpdu(s, mpdu);
    return nullptr;
  }
  msdu->fragments[0] = mpdu;
  msdu->bitmap = 1;
  msdu->count = 1;
  msdu->copied = mpdu->copied;
  msdu->port = mpdu->panFrame;
  return msdu;
}

// A one-MPDU MSDU without per-station state.
NDIS_STATUS buildStationless(MrxService* s, FlowContext* flow, MpduDesc* mpdu, bool security, bool ready) {
  MsduDesc* msdu = oneMpduMsdu(s, mpdu);
  if (!msdu) return STATUS_UNSUCCESSFUL;
  if (prvmRxConstructMsdu(s, msdu, mpdu) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mrxFreeMsdu(s, msdu);
    return STATUS_UNSUCCESSFUL;
  }
  return prvmRxPrepareMsduIndicateEvData(s, flow, msdu, security, ready);
}

// Builds the data of an MSDU that holds its fragments and posts it; frees it on failure.
NDIS_STATUS buildAndPost(MrxService* s, FlowContext* flow, MsduDesc* msdu);

NDIS_STATUS prvmRxChkMsduDesc(MrxService* s, FlowContext* flow, MrxMsduSlot* slot) {
  if (slot->bitmap != static_cast<USHORT>((1u << slot->count) - 1)) {
    BREADCRUMB();
    prvmRxClearMsduDesc(s, slot);
    return STATUS_UNSUCCESSFUL;
  }
  MsduDesc* msdu = mrxAllocateMsdu(s);
  if (!msdu) {
    BREADCRUMB();
    prvmRxClearMsduDesc(s, slot);
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG i = 0; i < kMrxMaxFragments; i++) msdu->fragments[i] = slot->fragments[i];
  msdu->bitmap = slot->bitmap;
  msdu->count = slot->count;
  msdu->copied = slot->copied;
  msdu->port = slot->port;
  msdu->time = slot->time;
  msdu->performanceStamp = slot->performanceStamp;
  RtlZeroMemory(slot, sizeof(*slot));
  return buildAndPost(s, flow, msdu);
}

// An MPDU that is a whole MSDU, while its TID's slot collects nothing: the MSDU the slot
// would build, without passing through the slot (which stays empty).
NDIS_STATUS buildWhole(MrxService* s, FlowContext* flow, MpduDesc* mpdu) {
  MsduDesc* msdu = oneMpduMsdu(s, mpdu);
  if (!msdu) return STATUS_UNSUCCESSFUL;
  msdu->time = mpdu->rxTime;
  msdu->performanceStamp = mpdu->performanceStamp;
  return buildAndPost(s, flow, msdu);
}

NDIS_STATUS buildAndPost(MrxService* s, FlowContext* flow, MsduDesc* msdu) {
  MpduDesc* first = msdu->fragments[0];
  ULONG raw = 0;
  for (ULONG i = 0; i < msdu->count; i++) raw += msdu->fragments[i]->frameLength;
  const UCHAR multicastMatch = first->multicastMatch;
  const bool unicast = !(first->frame[4] & 1);
  if (prvmRxConstructMsdu(s, msdu, first) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mrxFreeMsdu(s, msdu);
    return STATUS_UNSUCCESSFUL;
  }
  mibOrdTblCounterUnlockedAdd(s->head.ordTable, MIB_RX_DEFRAG_COUNT, static_cast<LONG>(raw));
  if (multicastMatch)
    s->stats.multicastMsdus++;
  else if (unicast)
    s->stats.unicastMsdus++;
  return prvmRxPrepareMsduIndicateEvData(s, flow, msdu, true, true);
}

// The last MPDU of an MSDU: a QoS data MPDU with the A-MSDU bit is counted.
void countMpdu(MrxService* s, const MpduDesc* mpdu) {
  const ULONG h = mrxMpduHeaderLength(mpdu);
  if (h == 26 && mrxHas(mpdu->frameLength, 24, 2) && (mpdu->frame[24] & 0x80))
    mibOrdTblCounterUnlockedAdd(s->head.ordTable, MIB_RX_MPDU_COUNT, 1);
}

}  // namespace

NDIS_STATUS prvmRxProcessMpdu(MrxService* s, FlowContext* flow, StationRxPart* part, MpduDesc* mpdu) {
  if (!mpdu->frame) {
    BREADCRUMB();
    mrxDropMpdu(s, mpdu);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const UCHAR* a1 = mpdu->frame + 4;
  // Group receivers: the broadcast address, or any group address not led by 0xFF.
  if ((a1[0] & 1) && (a1[0] != 0xFF || isBroadcast(a1))) return prvmRxForwardMpdu(s, flow, mpdu);
  RxTidRecord& r = part->tids[mpdu->tid < kMrxTidSlots ? mpdu->tid : 0];
  const USHORT fc = frameControl(mpdu);
  NDIS_STATUS agreementStatus = NDIS_STATUS_SUCCESS;
  if (mrxBaProcessMpdu(s, flow, &r, mpdu, &agreementStatus)) return agreementStatus;
  if (!r.sequenceKnown) {
    r.sequenceKnown = 1;
    r.lastRawSequence = mpdu->rawSequence;
    return prvmRxForwardMpdu(s, flow, mpdu);
  }
  if (mpdu->rawSequence == r.lastRawSequence && (fc & 0x0800)) {
    RxOnParams sent{};
    const bool haveFlags =
        mibOrdVarLenTblGetLocked(s->head.mib, MIB_VL_RXON_SENT, sizeof(sent), &sent) == NDIS_STATUS_SUCCESS;
    prvmRxUpdateDuplicateOrdinals(s, flow, mpdu, haveFlags, sent.flags);
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  if (mpdu->rawSequence < r.lastRawSequence && r.lastRawSequence - mpdu->rawSequence <= 95 && !mpdu->panFrame &&
      !isEapol(mpdu)) {
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  if ((fc & 0xC8) != 0xC8) r.lastRawSequence = mpdu->rawSequence;
  return prvmRxForwardMpdu(s, flow, mpdu);
}

NDIS_STATUS prvmRxIsValidMpduDesc(MrxService* s, FlowContext* flow, MpduDesc* mpdu) {
  return prvmRxForwardMpdu(s, flow, mpdu);
}

NDIS_STATUS prvmRxProcessMpduAux(MrxService* s, FlowContext* flow, MpduDesc* mpdu, bool postReady) {
  prvmRxUpdatePhyStats(s, mpdu, false);
  if (!postReady) return buildStationless(s, flow, mpdu, false, false);
  // Station-less data and management frames meet the security events as every other.
  mpdu->stationless = 1;
  mpdu->postReady = 1;
  auto* record = static_cast<MrxMpduEventRecord*>(cfAllocate(flow, sizeof(MrxMpduEventRecord)));
  if (!record) {
    BREADCRUMB();
    mrxDropMpdu(s, mpdu);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->mpdu = mpdu;
  if (cfCreateAndPostEvent(flow, MMAC_EV_RX_MPDU_SECURITY, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS ||
      cfCreateAndPostEvent(flow, MMAC_EV_RX_MPDU_READY, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    record->mpdu = nullptr;
    mrxDropMpdu(s, mpdu);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleMpduReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  if (!event->data || event->length < sizeof(MrxMpduEventRecord)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* record = static_cast<MrxMpduEventRecord*>(event->data);
  MpduDesc* mpdu = record->mpdu;
  if (!mpdu) return WDRV_STATUS_BAD_ARGUMENT;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (record->drop) {
    mrxDropMpdu(s, mpdu);
  } else if (mpdu->stationless) {
    status = buildStationless(s, flow, mpdu, true, mpdu->postReady != 0);
  } else {
    Mib* mib = s->head.mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "mrxHandleMpduReady");
    // The CRC road's look-up holds while the record it found is still the same record.
    void* station = mpdu->stationGeneration ? mpdu->station : nullptr;
    void* field = nullptr;
    if (station && (mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, station, &field) != NDIS_STATUS_SUCCESS || !field ||
                    static_cast<StationRxPart*>(field)->generation != mpdu->stationGeneration)) {
      station = nullptr;
      field = nullptr;
    }
    if (!field && (mibStaTblGetExact(mib->staTable, mpdu->frame + 10, mpdu->panFrame ? 1 : 0, &station) !=
                       NDIS_STATUS_SUCCESS ||
                   mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, station, &field) != NDIS_STATUS_SUCCESS || !field)) {
      BREADCRUMB();
      mrxDropMpdu(s, mpdu);
      status = STATUS_UNSUCCESSFUL;
    } else {
      auto* part = static_cast<StationRxPart*>(field);
      part->owner = s;
      MrxMsduSlot* slot = &part->slots[mpdu->tid < kMrxTidSlots ? mpdu->tid : 0];
      const bool abandons = slot->inProgress && slot->sequence != mpdu->sequence;
      prvmRxUpdateDot11StatsOnMpduReady(s, mpdu, station, abandons);
      const bool whole = mibOrdTblGet(s->head.ordTable, MIB_SW_CRYPTO_ENABLED) == 1 && !mpdu->panFrame;
      const ULONG fragment = whole ? 0 : (mpdu->fragment & 0xF);
      if (!slot->inProgress && fragment == 0 && (!moreFragments(mpdu) || whole)) {
        countMpdu(s, mpdu);
        status = buildWhole(s, flow, mpdu);
      } else {
        if (!slot->inProgress || slot->sequence != mpdu->sequence) {
          prvmRxClearMsduDesc(s, slot);
          slot->inProgress = 1;
          slot->sequence = mpdu->sequence;
          slot->time = mpdu->rxTime;
        }
        slot->port = mpdu->panFrame;
        if (slot->bitmap & (1u << fragment)) {
          // A repeated fragment: the first copy stays, the repeat goes back.
          mrxDropMpdu(s, mpdu);
          status = STATUS_UNSUCCESSFUL;
        } else {
          slot->fragments[fragment] = mpdu;
          slot->bitmap |= static_cast<USHORT>(1u << fragment);
          slot->count++;
          slot->copied |= mpdu->copied;
          if (!moreFragments(mpdu) || whole) {
            countMpdu(s, mpdu);
            slot->performanceStamp = mpdu->performanceStamp;
            status = prvmRxChkMsduDesc(s, flow, slot);
          }
        }
      }
    }
    imibReleaseTblLock(mib, &request, 1, "mrxHandleMpduReady");
  }
  KeReleaseSpinLock(&s->lock, irql);
  return status;
}
