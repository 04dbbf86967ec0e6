// Fragment generation and the per-MPDU parameters and flags of a fragment descriptor.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/link_quality/tlc.h"

namespace {

constexpr ULONG kFcs = 4;
// The 24-byte header plus the two-byte QoS control field, whose low four bits are the TID.
constexpr ULONG kQosHeaderLength = 26;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kRetryDefaultA = 60, kRetryDefaultB = 15, kRetryProbeResponse = 3, kRetryLowPower = 7;
constexpr ULONG kRetryCapB = 16;
// All ones in an override setting means the computed value stands.
constexpr ULONG kNoOverride = 0xFFFFFFFF;

// Frame-control byte 0 of the frames the parameters tell apart.
constexpr UCHAR kFcAssocRequest = 0x00, kFcReassocRequest = 0x20, kFcProbeResponse = 0x50;
constexpr UCHAR kFcAuthentication = 0xB0, kFcDeauthentication = 0xC0, kFcBlockAckRequest = 0x84;

// Bits 2 and 3 of byte 0: 0 is management, 1 control, 2 data. For example, 0x84 gives 1 and 0xB0
// gives 0.
ULONG frameType(const UCHAR* header) { return (header[0] >> 2) & 3; }
bool isManagement(const UCHAR* header) { return frameType(header) == 0; }
// The lowest bit of the first address byte marks multicast, and broadcast with it.
bool isGroup(const UCHAR* receiver) { return (receiver[0] & 1) != 0; }
bool moreFragments(const UCHAR* header) { return (header[1] & 0x04) != 0; }

// The MAC header of a descriptor (behind its TxCommand image), or none when the command
// buffer cannot hold the header length it claims.
UCHAR* headerOf(MmacFragDesc* d) {
  // Control frames the lower MAC builds carry a 16-byte header; every other frame 24 or more.
  const bool control = d->txCommandLength < kFragCommandBytes && frameType(d->command + d->txCommandLength) == 1;
  // A 16-byte header passes for control frames alone. The 24-byte minimum for the rest lets
  // callers read up to the sequence control at offset 22 of a management frame.
  if (d->txCommandLength + d->macHeaderLength > kFragCommandBytes || d->macHeaderLength < (control ? 16u : 24u))
    return nullptr;
  return d->command + d->txCommandLength;
}

// The station record of an address on a port, with the station table's locker held.
// `direct`: a data frame sent straight to a station of the BSS, which goes on that
// station's own record when it has one (a link station) rather than the AP's.
bool lookup(MtxService* s, const UCHAR* address, ULONG port, void** record, UCHAR* index, bool direct = false) {
  // A direct frame without a link station of its own falls through to the ordinary lookup below.
  if (direct && port == 0 && !isGroup(address) &&
      mibStaTblGetExact(s->staTable, address, kMibTypeStationPort, record, index) == NDIS_STATUS_SUCCESS && *record)
    return true;
  // Port 1 and group addresses need an exact match on the port; other addresses use the general
  // lookup on port 0.
  NDIS_STATUS status = port == 1 || isGroup(address) ? mibStaTblGetExact(s->staTable, address, port, record, index)
                                                      : mibStaTblGet(s->staTable, address, 0, record, index);
  return status == NDIS_STATUS_SUCCESS && *record;
}

// Keeps the station table locked for the enclosing scope. It has no early release, so whatever
// must run unlocked belongs after the closing brace.
class StationTableLock {
 public:
  explicit StationTableLock(MtxService* s) : s_(s) {
    request_.staTable = s->staTable;
    imibAquireTblLock(s_->mib, &request_, 1, "mtx");
  }
  ~StationTableLock() { imibReleaseTblLock(s_->mib, &request_, 1, "mtx"); }
  StationTableLock(const StationTableLock&) = delete;
  StationTableLock& operator=(const StationTableLock&) = delete;

 private:
  MtxService* s_;
  MibLockRequest request_{};
};

// Starts at 1 because entry 0 is the caller's own descriptor, which stays in the list.
void freeAdded(FragmentList* list) {
  for (ULONG i = 1; i < list->count; i++) mtxFreeFragDesc(list->fragments[i]);
  list->count = 1;
}

}  // namespace

// Takes a fixed block and clears the descriptor in it; returns null when none is available.
// Release goes through mtxFreeFragDesc, not through the OsFreeMemory used for blocks that carry a
// control frame.
MmacFragDesc* mtxAllocFragDesc() {
  auto* d = static_cast<MmacFragDesc*>(OsAllocateFixedBlock(kFragDescBlockBytes));
  if (d) RtlZeroMemory(d, sizeof(*d));
  return d;
}

void mtxFreeFragDesc(MmacFragDesc* d) {
  if (d) OsFreeFixedBlock(d);
}

// Splits one MSDU into descriptors that each stay within the threshold. The given descriptor
// becomes the first fragment and is shortened in place; the others are copies that read the same
// packet at growing offsets. The caller gets them all in the list, in order.
NDIS_STATUS prvmTxGenerateFragments(MtxService* s, FlowContext* flow, MmacFragDesc* d, const UCHAR* header,
                                    ULONG headerLength, FragmentList* list, ULONG threshold) {
  if (!s || !flow || !d || !header || !list || headerLength < 24) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  list->fragments[0] = d;
  list->count = 1;
  d->lastFragment = 1;
  // Group frames are not fragmented in 802.11, so the list stays at one entry whatever the
  // threshold.
  if (isGroup(header + 4)) return NDIS_STATUS_SUCCESS;

  const ULONG trailer = moreFragments(header) ? 0 : d->secTrailerLength;
  // Beyond the MAC header, the first fragment also carries whatever else the command buffer holds,
  // so its overhead can exceed that of later ones. Padding does not go on the air and is taken
  // off.
  const ULONG firstOverhead =
      static_cast<ULONG>(d->commandLength) - d->txCommandLength - d->padBytes + d->secHeaderLength + kFcs;
  const ULONG total = firstOverhead + d->payloadLength + trailer;
  const UCHAR endOfBatch = d->endOfBatch;
  const USHORT wholePayload = d->payloadLength;
  // Held back here and given to the final fragment, so that copies made in between do not end the
  // batch.
  d->endOfBatch = 0;
  if (threshold >= total || isManagement(header)) {
    d->nominalLength = total;
    d->endOfBatch = endOfBatch;
    return NDIS_STATUS_SUCCESS;
  }

  // 802.11 wants every fragment but the last to have an even length: a threshold of 501 works as
  // 500.
  const ULONG even = threshold & ~1u;
  const ULONG laterOverhead = d->macHeaderLength + d->secHeaderLength + kFcs;
  // A threshold that leaves no payload room would never end the list.
  if (even <= firstOverhead || even <= laterOverhead) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG room = even - firstOverhead;
  ULONG overhead = firstOverhead;
  ULONG payloadLeft = d->payloadLength;
  if (room < payloadLeft) {
    d->payloadLength = static_cast<USHORT>(room);
  } else if (trailer && trailer <= room - payloadLeft) {
    overhead += trailer;
  }
  d->nominalLength = overhead + d->payloadLength;
  d->lastFragment = 0;
  // Counts payload and trailer still to be placed. With limit 500, overheads 46 and 38, trailer 8
  // and payload 1000, the total is 1054. The first fragment takes 454 bytes of payload, leaving
  // 554; the next takes 462, leaving 92; the last takes 84 plus the trailer.
  ULONG remaining = total - d->nominalLength;
  ULONG offset = static_cast<ULONG>(d->payloadOffset) + d->payloadLength;
  payloadLeft -= d->payloadLength;

  while (remaining > 0) {
    if (remaining >= 4096) BREADCRUMB();
    if (list->count >= kMaxFragments) {
      // The rest of the MSDU would be cut: it goes nowhere rather than out truncated.
      BREADCRUMB();
      // Frees the copies and gives the descriptor back its full payload length and batch mark,
      // undoing the shortening above.
      freeAdded(list);
      d->payloadLength = wholePayload;
      d->endOfBatch = endOfBatch;
      return STATUS_UNSUCCESSFUL;
    }
    MmacFragDesc* f = mtxAllocFragDesc();
    if (!f) {
      BREADCRUMB();
      freeAdded(list);
      d->payloadLength = wholePayload;
      d->endOfBatch = endOfBatch;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy brings the TxCommand image and the MAC header along. commandLength is then cut to
    // image, padding and header, which drops the extra bytes that belong to the first fragment
    // alone.
    RtlCopyMemory(f, d, sizeof(*f));
    f->commandLength = static_cast<USHORT>(f->txCommandLength + f->padBytes + f->macHeaderLength);
    f->llcStart = 0;
    overhead = laterOverhead;
    room = even - overhead;
    f->payloadLength = static_cast<USHORT>(room < payloadLeft ? room : payloadLeft);
    ULONG used = f->payloadLength;
    // The trailer joins the last payload bytes only if it fits as a whole. Otherwise it stays in
    // remaining, and another round makes a fragment with no payload that carries just the trailer.
    if (f->payloadLength == payloadLeft && trailer && remaining > payloadLeft && trailer <= room - payloadLeft) {
      overhead += trailer;
      used += trailer;
    }
    f->nominalLength = overhead + f->payloadLength;
    f->payloadOffset = static_cast<USHORT>(offset);
    f->lastFragment = 0;
    list->fragments[list->count++] = f;
    offset += f->payloadLength;
    payloadLeft -= f->payloadLength;
    remaining -= used;
  }
  // Only now is it known which fragment is last, so both end marks are set after the loop.
  list->fragments[list->count - 1]->lastFragment = 1;
  list->fragments[list->count - 1]->endOfBatch = endOfBatch;
  return NDIS_STATUS_SUCCESS;
}

// Sets the flags, station index, TID and frame class of a single fragment. It needs the fragment's
// lengths and lastFragment to be settled, as they decide the size compared with the RTS threshold.
// RTS or CTS-to-self flags already present count as an earlier choice.
NDIS_STATUS prvmTxFragMpduParams(MtxService* s, FlowContext* flow, MmacFragDesc* d, ULONG port) {
  UCHAR* header = d ? headerOf(d) : nullptr;
  if (!s || !flow || !header) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TxCommandParams& p = d->params;
  // Length on the air, with FCS and security header but without padding or the TxCommand image.
  // The security trailer counts on the last fragment alone.
  const ULONG mpdu = static_cast<ULONG>(d->commandLength) - d->padBytes - d->txCommandLength + d->payloadLength +
                     d->secHeaderLength + kFcs + (d->lastFragment ? d->secTrailerLength : 0);
  const UCHAR* receiver = header + 4;
  const bool group = isGroup(receiver);
  const ULONG protectionMode = mibOrdTblGet(s->ordTable, MIB_PROTECTION_MODE);
  UCHAR station = 0;
  {
    StationTableLock lock(s);
    // Each port has its own broadcast station, counted from the end of the table: with 16 slots,
    // port 0 uses 15 and port 1 uses 14.
    const UCHAR broadcast = static_cast<UCHAR>(mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS) - port - 1);
    if (group) {
      p.txFlags = (p.txFlags & ~kTxFlagAck) | kTxFlagNoQosAck;
      station = broadcast;
    } else {
      p.txFlags |= kTxFlagAck;
      if (isManagement(header)) p.txFlags |= kTxFlagNoQosAck;
      if (header[0] == kFcProbeResponse) {
        station = broadcast;
        // The low four bits at offset 22 are the fragment number, so the flag goes on fragment 0
        // only.
        if ((header[22] & 0x0F) == 0) p.txFlags |= kTxFlagProbeResponseFirst;
      } else {
        void* record = nullptr;
        UCHAR index = 0;
        // An unknown receiver is sent through the broadcast station rather than refused.
        station = lookup(s, receiver, port, &record, &index, mUtilIsDirectDataFrame(header)) ? index : broadcast;
      }
      const bool chosen = (p.txFlags & (kTxFlagRts | kTxFlagCtsToSelf)) != 0;
      // Size comes first: at or above the threshold RTS replaces CTS-to-self, whatever was chosen
      // before. Below it, the fixed-protection setting acts only if nothing was chosen, and
      // protection mode 1 turns an earlier RTS into CTS-to-self.
      if (mpdu >= mibOrdTblGet(s->ordTable, MIB_RTS_THRESHOLD)) {
        p.txFlags = (p.txFlags | kTxFlagRtsThreshold | kTxFlagRts) & ~kTxFlagCtsToSelf;
        if (chosen) p.txFlags |= kTxFlagProtectionBefore;
      } else if (mibRegTblGet(s->regTable, kMmacRegFixedProtection) == 1 && !chosen) {
        p.txFlags |= protectionMode == 0 ? kTxFlagRts : kTxFlagCtsToSelf;
      } else if (chosen) {
        p.txFlags |= kTxFlagProtectionBefore;
        if (protectionMode == 1 && (p.txFlags & kTxFlagRts)) p.txFlags = (p.txFlags & ~kTxFlagRts) | kTxFlagCtsToSelf;
      }
    }
  }
  p.stationIndex = station;
  if (moreFragments(header)) p.txFlags |= kTxFlagMoreFragments;
  ULONG tid = 0;
  if (d->macHeaderLength == kQosHeaderLength) {
    tid = header[24] & 0x0F;
    p.tid = static_cast<UCHAR>(tid);
    // Bits 5 and 6 are the acknowledgement policy. Group frames get the no-acknowledgement value:
    // 0x43 becomes 0x23, with the TID kept.
    if (group) header[24] = static_cast<UCHAR>((header[24] & ~0x40) | 0x20);
  } else {
    p.txFlags |= kTxFlagNoQosAck;
  }
  p.txFlags &= ~kTxFlagReservedMask;
  p.nextFragmentLength = 0;
  if (mibRegTblGet(s->regTable, kMmacRegBtIgnoreAll) == 1) p.txFlags |= kTxFlagBtIgnore;
  // Association and reassociation requests are class 3, other management frames 2 and the rest 0;
  // the power-save step below can still change it to 1.
  if (isManagement(header))
    p.frameClass = header[0] == kFcAssocRequest || header[0] == kFcReassocRequest ? 3 : 2;
  else
    p.frameClass = 0;
  p.furtherWord = 0;

  if (mibOrdTblGet(s->ordTable, MIB_APSD_ENABLED) != 0) {
    ULONG map[16] = {};
    // Asks for just enough entries to reach this TID. It is at most 15, so 16 entries are enough;
    // frames without a QoS header use entry 0.
    if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_TID_TO_AC_MAP, (tid + 1) * sizeof(ULONG), map) == NDIS_STATUS_SUCCESS) {
      const ULONG category = map[tid];
      // Checked before the category is used as a shift count in the queue mask, where category 2
      // tests bit 0x4.
      if (category > 3) {
        BREADCRUMB();
      } else if (mibRegTblGet(s->regTable, kMmacRegApsdTriggerMode) == 3) {
        if (mibRegTblGet(s->regTable, kMmacRegApsdTriggerQueues) & (1u << category)) p.triggerMark = 1;
      } else if (category == 2 || category == 3) {
        p.frameClass = 1;
      }
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Fills in rate, retry limits and protection from the station's rate record. The rate comes first
// because protection depends on it, and the override settings come last so that they win. A
// failure before the rate step leaves the caller's presets in place.
NDIS_STATUS prvmTxFlagsSelection(MtxService* s, FlowContext* flow, MmacFragDesc* d) {
  UCHAR* header = d ? headerOf(d) : nullptr;
  if (!s || !flow || !header) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TxCommandParams& p = d->params;
  // Stays 0 when the refresh fails, which turns off the protection step that tests bit 0x8.
  ULONG rxOnFlags = 0;
  const UCHAR* receiver = header + 4;
  const bool group = isGroup(receiver);
  const bool probeResponse = header[0] == kFcProbeResponse;
  ULONG rateWord = 0;
  {
    StationTableLock lock(s);
    if (mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_RXON_SENT, sizeof(s->flagsRxon), &s->flagsRxon,
                                     &s->flagsRxonCopy) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    else
      rxOnFlags = s->flagsRxon.flags;
    void* record = nullptr;
    UCHAR index = 0;
    // Group frames and probe responses use the broadcast station's rates. Other receivers without
    // a record fall back to it too, and the call fails only if that record is missing as well.
    if (!lookup(s, group || probeResponse ? kBroadcast : receiver, d->port, &record, &index,
                !group && mUtilIsDirectDataFrame(header))) {
      BREADCRUMB();
      if (!lookup(s, kBroadcast, d->port, &record, &index)) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    }
    void* field = nullptr;
    if (mibStaTblGetFld(s->staTable, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS || !field) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const StationRateRecord* rate = mLinkQualCommitRecord(field);
    const ULONG type = frameType(header);
    // Control frames share the management rate; only data frames use the data rate.
    if (type == 0 || type == 1) {
      p.rateIndex = rate->mgmtRateIndex;
      rateWord = rate->mgmtRateWord;
    } else if (type == 2) {
      p.rateIndex = rate->dataRateIndex;
      rateWord = rate->dataRateWord;
    } else {
      BREADCRUMB();
    }
    p.rateWord = rateWord;
    d->rateWordCopy = rateWord;
    p.txFlags |= kTxFlagStationRate;
    p.extraFlags |= 0x10;
    p.stationValue = index;
  }

  // The caller's second limit survives this step for block-ack requests alone; probe responses use
  // 3 and other frames 15. Low power then sets both limits to 7, whatever the frame.
  ULONG retryA = kRetryDefaultA, retryB = p.secondRetryLimit;
  if (probeResponse) {
    retryA = retryB = kRetryProbeResponse;
  } else if (header[0] != kFcBlockAckRequest) {
    retryB = kRetryDefaultB;
  }
  if (s->lowPower) retryA = retryB = kRetryLowPower;

  const bool cck = !(rateWord & 0x100) && mTxUtilCckRow(rateWord & 0xFF) >= 0;
  // Protection is added to unicast frames at non-CCK rates while RXON flag 0x8 is set, unless RTS
  // or CTS-to-self has already been chosen.
  if (!group && (rxOnFlags & 0x8) && !cck && !(p.txFlags & (kTxFlagRts | kTxFlagCtsToSelf)))
    p.txFlags |= mibOrdTblGet(s->ordTable, MIB_PROTECTION_MODE) ? kTxFlagCtsToSelf : kTxFlagRts;
  const UCHAR fc = header[0];
  // These four management frames go out with CTS-to-self where RTS was picked.
  if ((fc == kFcAssocRequest || fc == kFcReassocRequest || fc == kFcAuthentication || fc == kFcDeauthentication) &&
      (p.txFlags & kTxFlagRts))
    p.txFlags = (p.txFlags & ~kTxFlagRts) | kTxFlagCtsToSelf;

  // Both limits are stored ahead of the switch, so they are in place even when an unknown override
  // value makes it return early.
  p.firstRetryLimit = static_cast<UCHAR>(retryA);
  p.secondRetryLimit = static_cast<UCHAR>(retryB);
  // 0 removes protection, 1 forces RTS, 2 forces CTS-to-self and all ones keeps the choice made
  // above. The override applies to group frames as well.
  switch (const ULONG override = mibOrdTblGet(s->ordTable, MIB_SV_TX_FLAGS)) {
    case 0:
      p.txFlags &= ~(kTxFlagRts | kTxFlagCtsToSelf);
      break;
    case 1:
      p.txFlags = (p.txFlags & ~kTxFlagCtsToSelf) | kTxFlagRts;
      break;
    case 2:
      p.txFlags = (p.txFlags & ~kTxFlagRts) | kTxFlagCtsToSelf;
      break;
    case kNoOverride:
      break;
    default:
      (void)override;
      BREADCRUMB();
      return NDIS_STATUS_INVALID_DATA;
  }
  const ULONG antenna = mibOrdTblGet(s->ordTable, MIB_SV_TX_ANTENNA_FLAGS);
  // This setting replaces the second retry limit, and the cap then applies to either source: the
  // 60 preset for block-ack requests ends up as 16.
  if (antenna != kNoOverride) retryB = antenna;
  if (retryB > kRetryCapB) retryB = kRetryCapB;
  p.secondRetryLimit = static_cast<UCHAR>(retryB);
  return NDIS_STATUS_SUCCESS;
}

// Runs the common selection and then resets the fields that do not apply here. The station value
// and extra flags just written are dropped, while the rate word, rate index and retry limits stay.
// On failure nothing is reset.
NDIS_STATUS prvmTxHTFlagsSelection(MtxService* s, FlowContext* flow, MmacFragDesc* d) {
  const NDIS_STATUS status = prvmTxFlagsSelection(s, flow, d);
  if (status != NDIS_STATUS_SUCCESS) return status;
  TxCommandParams& p = d->params;
  p.txFlags &= ~kTxFlagHtClear;
  p.extraFlags = 0;
  p.extraWord = 0;
  p.nextFragmentLength = 0;
  p.stationValue = 0;
  p.nextFragmentControl = 0;
  p.firmwareRateWord = 0xFFFFFFFF;
  return NDIS_STATUS_SUCCESS;
}
