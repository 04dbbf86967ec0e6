// The IBSS connection manager's rates and matching, beacon and probe-response contents,
// beacon completion and status, probe answers, merges, record changes and the preamble
// OID.
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hibss_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr UCHAR kOfdmDefaultBasic = 0x15;  // 6, 12, 24
constexpr UCHAR kCckDefaultBasic = 0x03;   // 1, 2
// The bit this code owns in a record's noMatch. hICnctEvAttemptMerge turns down a record with a
// bit set there, so it must be set and cleared together with criterion[MATCHING_CONNECTION].
constexpr ULONG kNoMatchConnection = 1u << MATCHING_CONNECTION;

// The low 32 bits of a mask hold four bytes: 0 basic OFDM, 1 basic CCK, 2 other OFDM, 3 other CCK.
// The functions below index by these numbers, and legacy() packs in the same order.
UCHAR byteOf(RateMask m, ULONG i) { return static_cast<UCHAR>(m >> (8 * i)); }
RateMask withByte(RateMask m, ULONG i, UCHAR v) {
  return (m & ~(RateMask{0xFF} << (8 * i))) | (RateMask{v} << (8 * i));
}
RateMask legacy(UCHAR ofdmBasic, UCHAR cckBasic, UCHAR ofdmOther, UCHAR cckOther) {
  return RateMask{ofdmBasic} | RateMask{cckBasic} << 8 | RateMask{ofdmOther} << 16 | RateMask{cckOther} << 24;
}

// Writes into the table's record, so the caller holds the table lock. It posts nothing: a caller
// that wants the policy to know posts the priority change itself.
void loses(BssDescription* d) {
  d->criterion[MATCHING_CONNECTION] = 0;
  d->noMatch |= kNoMatchConnection;
  d->priority = -1;
}

// The lengths are compared first and capped at 32, so the compare stays inside both SSID arrays.
// Two empty SSIDs count as equal.
bool sameSsid(const BssDescription* a, const BssDescription* b) {
  return a->key.ssidLength == b->key.ssidLength && a->key.ssidLength <= 32 &&
         RtlCompareMemory(a->key.ssid, b->key.ssid, a->key.ssidLength) == a->key.ssidLength;
}

bool validDescriptor(MacEvent* event) { return event->data && event->length >= sizeof(MgmtFrameDescriptor); }

// The element's first byte, its id, picks the list it is filed under. The write position is passed
// by address together with the end of the body, which bounds the write.
NDIS_STATUS addElement(FlowContext* flow, MgmtFrameDescriptor* f, const UCHAR* element) {
  return utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, element, &f->ie.lists[IeKindTable[element[0]]]);
}

// Copies the finished frame's elements into the record's beacon body, skipping what the
// body or a 25-entry list cannot hold. The caller holds the BSS table's locker.
void storeBeacon(HicnctService* s, BssDescription* d, const MgmtFrameDescriptor* f) {
  // The old lists go first, because the body they describe is overwritten next. They are rebuilt
  // below from the copies in the body, since the frame's own elements belong to the frame.
  utilClearIeDesc(&d->ie);
  UCHAR* body = d->beacon.body;
  RtlCopyMemory(body, f->fixedFields, kBssFixedFieldsLength);
  ULONG used = kBssFixedFieldsLength;
  for (ULONG l = 0; l < kIeListCount; l++) {
    for (const IeListNode* n = f->ie.lists[l].first; n; n = n->next) {
      if (!n->element) continue;
      const ULONG length = kIeHeaderLength + n->element[1];
      // Both limits are tested before the copy. An element that does not fit is skipped on its
      // own, so a shorter one after it can still be stored.
      if (used + length > kBssBodyMaxLength || d->ie.lists[l].count >= kBssIeListLimit) {
        BREADCRUMB();
        continue;
      }
      RtlCopyMemory(body + used, n->element, length);
      // On a failed append the used length stays where it was, so the next element overwrites
      // these bytes and the body keeps no element that is missing from the lists.
      if (bssIeAppend(&d->ie.lists[l], body + used) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        continue;
      }
      used += length;
    }
  }
  d->beacon.length = used;
  d->totalBeaconBodyLength = used;
  // Reads the fixed fields back out of the stored body: timestamp in bytes 0 to 7, beacon interval
  // in 8 and 9, capability in 10 and 11. The record thus takes over the capability bits the fill
  // adjusted.
  RtlCopyMemory(&d->timestamp, body, 8);
  RtlCopyMemory(&d->beaconInterval, body + 8, 2);
  RtlCopyMemory(&d->capability, body + 10, 2);
  if (f->fixedFieldsLength != kBssFixedFieldsLength) BREADCRUMB();
  RtlCopyMemory(d->secondAddress, s->ownAddress, 6);
  RtlCopyMemory(d->key.bssid, s->key.bssid, 6);
}

// A fill that cannot carry rates: the frame service drops a descriptor without fixed
// fields, and the beacon completion skips it.
void dropFrame(MgmtFrameDescriptor* f) {
  utilResetIeDescLists(&f->ie);
  f->fixedFields = nullptr;
}

}  // namespace

// Promotes some of the mask's own rates to basic when it has no basic ones, so the result can stay
// empty if none of the defaults is supported. With band 1, basic OFDM 0 and other OFDM 0xFF, basic
// becomes 0x15 and other 0xEA. Bits above the low 32 pass through unchanged.
void prvhICnctSetDefaultBasicRates(ULONG band, ULONG modulation, RateMask* mask) {
  UCHAR ob = byteOf(*mask, 0), cb = byteOf(*mask, 1), oo = byteOf(*mask, 2), co = byteOf(*mask, 3);
  if (band == 1) {
    if (!ob) ob = (ob | oo) & kOfdmDefaultBasic;
  } else if (modulation == 1) {
    // Here either family's basic rates are enough to leave the mask alone. With both empty, other
    // OFDM 0xFF and other CCK 0x0F, the basics become 0x15 and 0x0F: every CCK rate is promoted,
    // not just the two defaults.
    if (!ob && !cb) {
      ob = (ob | oo) & kOfdmDefaultBasic;
      cb = cb | co;
    }
  } else if (modulation == 2) {
    if (!cb) cb = (cb | co) & kCckDefaultBasic;
  } else if (modulation == 0) {
    if (!cb) cb = (cb | co) & 0x0F;
  }
  // A rate that became basic leaves the other group, so no rate stands in both.
  oo &= static_cast<UCHAR>(~ob);
  co &= static_cast<UCHAR>(~cb);
  *mask = (*mask & ~RateMask{0xFFFFFFFF}) | legacy(ob, cb, oo, co);
}

// Works out the rates to use with this record. It starts from our own rates, trims them to band
// and modulation and, for a record with a timestamp, reconciles them with the rates in its
// elements. Success needs at least one basic rate in the result. The caller holds the table lock,
// as the record and its lists are read in place.
NDIS_STATUS prvhICnctGetSupportedRates(HicnctService* s, ULONG band, ULONG modulation, const BssDescription* d,
                                       IcnctRates* out) {
  *out = IcnctRates{};
  RateMask own;
  // Once associated, the operational rates are the ones the last fill wrote, with basic rates
  // already agreed. Before that, the supported rates are the start and get default basics.
  if (s->state == HMAC_ICNCT_STATE_ASSOCIATED) {
    own = icnctLowerOrd(s, MIB_OPERATIONAL_RATES);
  } else {
    own = icnctLowerOrd(s, MIB_SUPPORTED_RATES);
    prvhICnctSetDefaultBasicRates(band, modulation, &own);
  }
  // Band 1 has no CCK, so both CCK bytes are cleared. Other bands keep the four CCK bits, and
  // modulation 0 also drops OFDM.
  if (band == 1) {
    own = withByte(withByte(own, 1, 0), 3, 0);
  } else {
    own = withByte(withByte(own, 1, byteOf(own, 1) & 0x0F), 3, byteOf(own, 3) & 0x0F);
    if (modulation == 0) own = withByte(withByte(own, 0, 0), 2, 0);
  }
  own &= 0xFFFFFFFF;
  RateMask mask = own;
  // A zero timestamp means there is nothing to reconcile with yet: our own rates stand as they
  // are, and the band comparison below is skipped as well.
  if (d->timestamp != 0) {
    RateMask peer = 0;
    ULONG foreign = 0;
    // Elements that cannot be read count as foreign rates, which rejects the record below.
    if (utilGetRatesFromIeDesc(&d->ie, d->key.band, &peer, &foreign) != NDIS_STATUS_SUCCESS) foreign = 1;
    UCHAR pob = byteOf(peer, 0), pcb = byteOf(peer, 1), poo = byteOf(peer, 2), pco = byteOf(peer, 3);
    // A peer that marks no rate as basic is given the default ones, first out of the rates it
    // lists and, if none of those fits, the whole default set. Outside band 1 with only 0x0C
    // listed, 0x0C & 0x03 is 0, so basic CCK becomes 0x03.
    if (!pob && !pcb) {
      if (d->key.band == 1)
        pob = kOfdmDefaultBasic & static_cast<UCHAR>(pob | poo);
      else
        pcb = kCckDefaultBasic & static_cast<UCHAR>(pcb | pco);
      if (!pob && !pcb) {
        if (d->key.band == 1) pob = kOfdmDefaultBasic; else pcb = kCckDefaultBasic;
      }
      poo &= static_cast<UCHAR>(~pob);
      pco &= static_cast<UCHAR>(~pcb);
    }
    if (foreign || band != d->key.band) {
      out->mask = 0;
      return STATUS_UNSUCCESSFUL;
    }
    out->noOfdmPeer = (pob | poo) == 0;
    const UCHAR ob = byteOf(own, 0), cb = byteOf(own, 1);
    const UCHAR ofdmAll = ob | byteOf(own, 2), cckAll = cb | byteOf(own, 3);
    const UCHAR peerOfdm = pob | poo, peerCck = pcb | pco;
    // The first test asks whether we support every basic rate of the peer, the second whether the
    // peer supports every basic rate of ours.
    const bool a = (pob & ~ofdmAll) == 0 && (pcb & ~cckAll) == 0;
    const bool b = (ob & ~peerOfdm) == 0 && (cb & ~peerCck) == 0;
    const bool peerHasBasic = (pob | pcb) != 0;
    // The peer's basic rates that we support become basic, and the rest of our rates become other.
    // With own 0x0CEA0315 and a peer that lists just basic CCK 0x0F, the result is 0x00FF0F00:
    // basic CCK 0x0F, other OFDM 0xFF.
    const UCHAR nob = pob & ofdmAll, ncb = pcb & cckAll;
    const RateMask reconciled =
        legacy(nob, ncb, ofdmAll & static_cast<UCHAR>(~nob), cckAll & static_cast<UCHAR>(~ncb));
    // The active network is not dropped over a mismatch: it moves to the peer's basic rates and
    // reports the change, so that its beacon is rebuilt. Another network must agree in both
    // directions, or its mask becomes 0 and the match fails.
    if (mibBssTblIsActiveKey(s->head.bssTable, &d->key)) {
      if (!(a && b) && peerHasBasic) {
        mask = reconciled;
        out->changed = mask != own;
      }
    } else {
      mask = (a && b) ? reconciled : 0;
    }
  }
  out->mask = mask;
  return (byteOf(mask, 0) | byteOf(mask, 1)) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Rates one record and writes the verdict into it. The return value does not carry the verdict:
// read the record or priorityChanged. A match reports a change just when the criterion was not
// positive before, while a failed match reports one each time, except for the merge case below.
// The caller holds the table lock.
NDIS_STATUS prvhICnctUpdateMatchingPriority(HicnctService* s, BssDescription* d, IcnctRates* rates,
                                            bool* priorityChanged) {
  *rates = IcnctRates{};
  *priorityChanged = false;
  bool match = (d->capability & kCapNeverMatches) == 0;
  if (match) {
    ULONG band;
    // With a timestamp, the configured band applies, and the value 2 accepts the record's own
    // band, which makes the later band comparison pass. Without one, the recommended band is used.
    if (d->timestamp != 0) {
      band = mibOrdTblGet(s->head.ordTable, MIB_BAND_TYPE);
      if (band == 2) band = d->key.band;
    } else {
      band = mibOrdTblGet(s->head.ordTable, MIB_RECOMMENDED_BAND_ACTIVE);
    }
    const ULONG modulation = s->state == HMAC_ICNCT_STATE_ASSOCIATED
                                 ? s->modulation
                                 : mibOrdTblGet(s->head.ordTable, MIB_MODULATION_TYPE);
    match = prvhICnctGetSupportedRates(s, band, modulation, d, rates) == NDIS_STATUS_SUCCESS;
  }
  // The active network that lost a merge stays lost until the policy has moved to the
  // winner: a changed beacon of one of its own peers clears its no-match bits, and a
  // match here would undo the merge. Nothing new to report: it lost already.
  if (match && mibOrdTblGet(s->head.ordTable, MIB_CONNECTION_STATE) == kIcnctConnectionStateMerge &&
      mibBssTblIsActiveKey(s->head.bssTable, &d->key)) {
    loses(d);
    return NDIS_STATUS_SUCCESS;
  }
  if (match) {
    if (d->criterion[MATCHING_CONNECTION] <= 0) {
      d->criterion[MATCHING_CONNECTION] = 1;
      d->noMatch &= ~kNoMatchConnection;
      *priorityChanged = true;
    }
  } else {
    loses(d);
    *priorityChanged = true;
  }
  return NDIS_STATUS_SUCCESS;
}

// Rates the independent networks in the table and posts a priority event for each one whose rating
// changed. The caller holds the table lock, since the records are changed in place.
NDIS_STATUS prvhICnctUpdateMatchingPriorityForAll(HicnctService* s, FlowContext* flow) {
  MibRecordIterator* it = nullptr;
  // An empty table has no snapshot: nothing to rate.
  if (mibBssTblGetAllRecords(s->head.bssTable, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it)
    return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    BssDescription* d = icnctDescription(s->head.bssTable, record);
    if (!d || d->infrastructureType != kBssInfraIndependent) continue;
    IcnctRates rates;
    bool changed = false;
    if (prvhICnctUpdateMatchingPriority(s, d, &rates, &changed) != NDIS_STATUS_SUCCESS) {
      status = STATUS_UNSUCCESSFUL;
      // Leaves the loop instead of returning, so that the iterator is still freed.
      break;
    }
    if (changed) icnctPostPriority(flow, &d->key);
  }
  mibRecordIteratorFree(it);
  return status;
}

NDIS_STATUS hICnctEvPolicyUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  // The service lock comes first and the table lock second. The other handlers here that take both
  // keep this order, and reversing it in one of them could deadlock.
  IcnctLock lock(s);
  IcnctTableLock tables(s->head.mib, true);
  if (!tables.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return prvhICnctUpdateMatchingPriorityForAll(s, flow);
}

// Fills our beacon or probe response from the record of the current network: SSID, IBSS
// parameters, rates, ERP where it applies, channel and, at the end, the fixed fields. It also
// writes the agreed rates to the lower MAC. In states other than joining or associated the frame
// is left untouched.
NDIS_STATUS hICnctEvBeaconProbeFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_BEACON_FILL && event->id != HMAC_EV_PROBE_RESP_FILL) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!validDescriptor(event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  if (s->state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && s->state != HMAC_ICNCT_STATE_ASSOCIATED)
    return NDIS_STATUS_SUCCESS;
  // The elements must start behind the fixed fields, which are written last through fixedFields. A
  // write position inside that area would let them overwrite elements.
  if (!f->fixedFields || f->writePosition < f->fixedFields + kBssFixedFieldsLength || f->writePosition > f->bodyEnd)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const ULONG atim = icnctLowerOrd(s, MIB_ATIM_WINDOW);
  const bool beacon = event->id == HMAC_EV_BEACON_FILL;
  if (beacon) {
    for (UCHAR& b : f->header.address1) b = 0xFF;
    RtlCopyMemory(f->header.address2, s->ownAddress, 6);
    RtlCopyMemory(f->header.address3, s->key.bssid, 6);
  }
  f->fixedFieldsLength = kBssFixedFieldsLength;
  IcnctTableLock table(s->head.mib, false);
  BssDescription* d = table.held() ? icnctFind(s, &s->key) : nullptr;
  if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  USHORT capability = static_cast<USHORT>((d->capability & ~kCapShortSlot) | kCapIbss);
  IcnctRates rates;
  // Without usable rates the record loses its match and the frame is dropped. While joining, this
  // ends the attempt with a failure event and the handler still succeeds; once associated, the
  // policy gets a priority event and the fill fails.
  if (prvhICnctGetSupportedRates(s, d->key.band, s->modulation, d, &rates) != NDIS_STATUS_SUCCESS) {
    loses(d);
    dropFrame(f);
    // The key is copied because the record must not be touched after the table lock is released,
    // and the event is posted after that.
    MibBssKey key = d->key;
    table.release();
    if (s->state == HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) {
      icnctPostFailure(flow, kIcnctFailCandidate);
      s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
      return NDIS_STATUS_SUCCESS;
    }
    icnctPostPriority(flow, &key);
    return STATUS_UNSUCCESSFUL;
  }
  RateMask mask = rates.mask;
  if (s->modulation == 0) mask = withByte(withByte(mask, 0, 0), 2, 0);
  // When associated, prvhICnctGetSupportedRates reads this value back as our own rates. After
  // 0x00FF0F00 is stored, the same peer with basic CCK 0x0F agrees in both directions, so no
  // further change is reported and the beacon rebuilds come to an end.
  if (icnctLowerSetOrd(s, MIB_OPERATIONAL_RATES, static_cast<ULONG>(mask)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // SSID and IBSS Parameter Set go in only with the rates: no frame goes out without them.
  UCHAR ssid[kIeHeaderLength + 32] = {kIeIdSsid, 0};
  const IeList* ssidList = icnctList(&d->ie, kIeIdSsid);
  // The SSID element in the record is preferred, and the key's SSID is the fallback. If both are
  // longer than 32 bytes, the element goes out with length 0.
  if (ssidList->first && ssidList->first->element && ssidList->first->element[1] <= 32) {
    RtlCopyMemory(ssid, ssidList->first->element, kIeHeaderLength + ssidList->first->element[1]);
  } else if (d->key.ssidLength <= 32) {
    ssid[1] = static_cast<UCHAR>(d->key.ssidLength);
    RtlCopyMemory(ssid + 2, d->key.ssid, d->key.ssidLength);
  }
  if (addElement(flow, f, ssid) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  const UCHAR ibss[4] = {kIeIdIbssParams, 2, static_cast<UCHAR>(atim), 0};
  if (addElement(flow, f, ibss) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Short preamble is offered unless mode 1 forbids it or, once associated, the record's
  // capability lacks it. While joining, that capability is not consulted here, but the record's
  // ERP element can still withdraw the offer below.
  if (icnctLowerOrd(s, MIB_PREAMBLE_MODE) == 1 ||
      (s->state == HMAC_ICNCT_STATE_ASSOCIATED && !(d->capability & kCapShortPreamble)))
    capability &= ~kCapShortPreamble;
  else
    capability |= kCapShortPreamble;
  if (utilAddRatesIe(flow, f, mask, s->modulation == 2 ? 1 : 0) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The ERP element belongs to OFDM rates outside band 1, so band 1 and modulation 0 go without
  // it. A record with no timestamp yet gets the value 0.
  if (d->key.band != 1 && s->modulation != 0) {
    UCHAR erp = 0;
    if (d->timestamp != 0) {
      if (icnctErp(d, &erp)) {
        if (erp & 0x04) capability &= ~kCapShortPreamble;
      } else {
        // With no ERP element recorded, the cautious value is assumed: non-ERP station present and
        // protection on (3), plus the long preamble bit (4) when the record lacks short preamble.
        // That gives 7 without short preamble and 3 with it.
        erp = static_cast<UCHAR>(3 + ((d->capability & kCapShortPreamble) ? 0 : 4));
      }
      if (rates.noOfdmPeer) erp |= 0x03;
    }
    const UCHAR element[3] = {kIeIdErp, 1, erp};
    if (addElement(flow, f, element) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  const UCHAR ds[3] = {kIeIdDs, 1, d->channel};
  if (addElement(flow, f, ds) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Written last because the preamble and ERP steps above still change the capability.
  RtlCopyMemory(f->fixedFields, &d->timestamp, 8);
  RtlCopyMemory(f->fixedFields + 8, &d->beaconInterval, 2);
  RtlCopyMemory(f->fixedFields + 10, &capability, 2);
  return NDIS_STATUS_SUCCESS;
}

// Sets the addresses of a management frame inside the IBSS: the peer as receiver, ourselves as
// sender and the network's BSSID third. Frames of variant 1 keep the addresses they have.
NDIS_STATUS hICnctEvAddressFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_MGMT_ADDRESS_FILL) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!validDescriptor(event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (f->variant == 1) return NDIS_STATUS_SUCCESS;
  HicnctService* s = hicnctOf(service);
  RtlCopyMemory(f->header.address1, f->peer, 6);
  RtlCopyMemory(f->header.address2, s->ownAddress, 6);
  RtlCopyMemory(f->header.address3, s->key.bssid, 6);
  return NDIS_STATUS_SUCCESS;
}

// Gives the finished beacon to the lower MAC and stores it in the record. When associated, that is
// all. While joining, it also completes the prepared join request from the record and sends it, so
// the beacon is in place before the join.
NDIS_STATUS hICnctEvBeaconFillComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_BEACON_FILL_COMPLETE) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!validDescriptor(event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  if (s->state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP && s->state != HMAC_ICNCT_STATE_ASSOCIATED)
    return NDIS_STATUS_SUCCESS;
  // A beacon without rates (its fill failed) is neither sent nor stored.
  if (!f->fixedFields || !f->ie.lists[kIeListSupportedRates].first) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  if (icnctLowerCommand(s, MMAC_CMD_IBSS_BEACON, f, sizeof(*f)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  LONG signal = 0;
  {
    IcnctTableLock table(s->head.mib, false);
    BssDescription* d = table.held() ? icnctFind(s, &s->key) : nullptr;
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    storeBeacon(s, d, f);
    // Leaves here when already associated, since just the beacon was being renewed.
    if (s->state != HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP) return NDIS_STATUS_SUCCESS;
    UCHAR* j = s->joinRequest;
    const USHORT channel = d->channel;
    const ULONG kind = d->infrastructureType == kBssInfraIndependent ? 2 : 0;
    const USHORT band = static_cast<USHORT>(d->key.band);
    // Band 1 is joined with modulation 1 whatever the service's setting; other bands use that
    // setting.
    const USHORT modulation = static_cast<USHORT>(d->key.band == 1 ? 1 : s->modulation);
    const ULONG interval = d->beaconInterval;
    RtlCopyMemory(j + kJoinChannelOffset, &channel, sizeof(channel));
    RtlCopyMemory(j + kJoinBssidOffset, s->key.bssid, 6);
    RtlCopyMemory(j + kJoinKindOffset, &kind, sizeof(kind));
    RtlCopyMemory(j + kJoinBandOffset, &band, sizeof(band));
    RtlCopyMemory(j + kJoinPhyModeOffset, &modulation, sizeof(modulation));
    RtlCopyMemory(j + kJoinBeaconIntervalOffset, &interval, sizeof(interval));
    // Signed arithmetic, since the result is usually negative: an average of 60 gives -35. It is
    // kept in a local so that the lower MAC is called after the table lock is released.
    signal = static_cast<LONG>(d->signal.averaged) - 95;
  }
  if (icnctLowerSetOrd(s, MIB_CURRENT_BAND_MODULATION, static_cast<ULONG>(signal)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (icnctLowerCommand(s, MMAC_CMD_JOIN, s->joinRequest, kJoinRequestLength) != NDIS_STATUS_SUCCESS) {
    // A refused join is never answered: the attempt ends as an unassociated answer ends it.
    BREADCRUMB();
    s->state = HMAC_ICNCT_STATE_UNASSOCIATED;
    {
      IcnctTableLock table(s->head.mib, false);
      mibBssTblUnSetActive(s->head.bssTable);
    }
    icnctPostFailure(flow, kIcnctFailUnassociatedAnswer);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Records whether the last beacon was ours, which decides if probe requests are answered, and
// refreshes the active record's timestamp, which merges compare. The sender flag is updated even
// when no active record is found.
NDIS_STATUS hICnctEvBeaconStatusNotification(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_BEACON_TX_STATUS) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  // A short status changes nothing.
  if (!record->data || record->length < sizeof(IbssBeaconTxStatus)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  IbssBeaconTxStatus status;
  RtlCopyMemory(&status, record->data, sizeof(status));
  HicnctService* s = hicnctOf(service);
  s->lastBeaconSender = status.beaconState == 1 ? 1 : 0;
  IcnctTableLock table(s->head.mib, false);
  BssDescription* d = table.held() ? icnctActive(s) : nullptr;
  if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  d->timestamp = status.timestamp;
  return NDIS_STATUS_SUCCESS;
}

// Rewrites the header of an outgoing data frame to the IBSS form, in place in the header copy.
// Other frame types and internal frames pass unchanged.
NDIS_STATUS hICnctEvTxPacketHeader(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_TX_PACKET_HEADER) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(TxHeaderRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* h = static_cast<const TxHeaderRecord*>(event->data);
  if (!h->headerCopy || h->capacity < sizeof(Dot11MgmtHeader)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  USHORT fc;
  RtlCopyMemory(&fc, h->headerCopy, sizeof(fc));
  if ((fc & 0x000C) != 0x0008 || h->internal) return NDIS_STATUS_SUCCESS;  // data frames of the stack only
  HicnctService* s = hicnctOf(service);
  // Clears the To DS and From DS bits, as there is no access point in an IBSS: 0x0108 becomes
  // 0x0008. Address 1 is then the destination, put together from its 4-byte and 2-byte parts, and
  // address 3 the BSSID.
  fc &= 0xFCFF;
  RtlCopyMemory(h->headerCopy, &fc, sizeof(fc));
  RtlCopyMemory(h->headerCopy + 4, &h->destinationLow, 4);
  RtlCopyMemory(h->headerCopy + 8, &h->destinationHigh, 2);
  RtlCopyMemory(h->headerCopy + 16, s->key.bssid, 6);
  return NDIS_STATUS_SUCCESS;
}

// Answers a probe request if we are associated and sent the last beacon, the SSID fits and the
// request came in on our channel. A request that fails one of these is ignored with success, as it
// is not an error.
NDIS_STATUS hICnctEvProbeRequestReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_RX_PROBE_REQ) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(RxMgmtFrameElements)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const RxMgmtFrameElements*>(event->data);
  if (!r->frame || !r->info) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  if (s->state != HMAC_ICNCT_STATE_ASSOCIATED || !s->lastBeaconSender) return NDIS_STATUS_SUCCESS;
  {
    IcnctTableLock table(s->head.mib, false);
    const BssDescription* d = table.held() ? icnctActive(s) : nullptr;
    if (!d) return NDIS_STATUS_SUCCESS;
    const IeList* list = icnctList(&r->ie, kIeIdSsid);
    const UCHAR* ssid = list->first ? list->first->element : nullptr;
    // A missing or empty SSID element is a wildcard and matches. Otherwise the lengths must agree
    // before the bytes are compared.
    if (ssid && ssid[1] != 0 &&
        (ssid[1] != d->key.ssidLength || RtlCompareMemory(ssid + 2, d->key.ssid, ssid[1]) != ssid[1]))
      return NDIS_STATUS_SUCCESS;
  }
  ULONG flags = 0;
  USHORT channel = 0;
  // A frame can be picked up from a neighbouring channel, so the receive channel is compared with
  // the one the radio is set to.
  if (!icnctRxon(s, &flags, &channel) || channel != r->info->channel) return NDIS_STATUS_SUCCESS;
  MgmtFrameRequest request{};
  request.frameControl = 0x50;
  // Offset 10 of the management header is the sender's address, which becomes the receiver of the
  // probe response (frame control 0x50).
  RtlCopyMemory(request.peer, r->frame + 10, 6);
  icnctPost(flow, HMAC_EV_MGMT_FRAME_CREATE, &request, sizeof(request));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hICnctEvOidPreambleMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != HMAC_EV_OID_PREAMBLE_MODE) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(OidEventRequest)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  HicnctService* s = hicnctOf(service);
  const bool query = r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery;
  const bool set = r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet;
  const bool method = r->kind == kOidKindPrivateMethod || r->kind == kOidKindPublicMethod;
  if (!query && !set && !method) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // The buffer is checked before the kind of request is acted on, so a short method request also
  // learns the needed size. Query and set each report their own length status.
  if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    if (query) return NDIS_STATUS_BUFFER_OVERFLOW;
    if (set) return NDIS_STATUS_INVALID_LENGTH;
    return STATUS_UNSUCCESSFUL;
  }
  if (method) return STATUS_UNSUCCESSFUL;
  if (query) {
    const ULONG mode = icnctLowerOrd(s, MIB_PREAMBLE_MODE);
    RtlCopyMemory(r->buffer, &mode, sizeof(mode));
    if (r->bytesWritten) *r->bytesWritten = sizeof(mode);
    return NDIS_STATUS_SUCCESS;
  }
  USHORT low;
  RtlCopyMemory(&low, r->buffer, sizeof(low));
  // The comparison must come before the new mode is written, or it would find no difference. When
  // associated, a real change requests a new beacon (0x80), because the fill derives the short
  // preamble capability from this mode.
  if (s->state == HMAC_ICNCT_STATE_ASSOCIATED && low != icnctLowerOrd(s, MIB_PREAMBLE_MODE)) {
    MgmtFrameRequest request{};
    request.frameControl = 0x80;
    icnctPost(flow, HMAC_EV_MGMT_FRAME_CREATE, &request, sizeof(request));
  }
  if (icnctLowerSetOrd(s, MIB_PREAMBLE_MODE, low) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (r->bytesWritten) *r->bytesWritten = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

// Decides whether the network named in the event takes over from the active one, or from the
// candidate if none is active. It does not switch networks itself: it makes the current one lose
// its match and tells the policy.
NDIS_STATUS hICnctEvAttemptMerge(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != HMAC_EV_ATTEMPT_MERGE) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MibBssKey)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssKey key;
  RtlCopyMemory(&key, event->data, sizeof(key));
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  IcnctTableLock table(s->head.mib, false);
  BssDescription* n = table.held() ? icnctFind(s, &key) : nullptr;
  if (!n || n->infrastructureType != kBssInfraIndependent) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A network that is ruled out for some reason cannot win a merge.
  if (n->noMatch != 0) return NDIS_STATUS_SUCCESS;
  BssDescription* c = icnctActive(s);
  if (!c) c = icnctDescription(s->head.bssTable, mibBssTblGetCandidate(s->head.bssTable));
  if (!c || c == n) return NDIS_STATUS_SUCCESS;
  if (c->infrastructureType != kBssInfraIndependent) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The network with the higher timestamp wins, and a tie goes to the new one. With the new one at
  // 5000 and the current one at 9000 nothing happens; the other way round, the current one loses.
  if (!sameSsid(c, n) || static_cast<LONG64>(n->timestamp) < static_cast<LONG64>(c->timestamp))
    return NDIS_STATUS_SUCCESS;
  loses(c);
  const MibBssKey loser = c->key;
  table.release();
  // This state is what keeps the loser from matching again in prvhICnctUpdateMatchingPriority. It
  // is set while the service lock is still held, so the handlers that rate records under that lock
  // cannot run between the loss and this line.
  mibOrdTblSet(s->head.ordTable, MIB_CONNECTION_STATE, kIcnctConnectionStateMerge);
  icnctPostPriority(flow, &loser);
  return NDIS_STATUS_SUCCESS;
}

// Rates a changed record again and, if it is the active network, checks whether our beacon or the
// whole connection still fits it. The decisions are gathered under the table lock and the events
// posted after its release.
NDIS_STATUS hICnctEvBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_BSS_ENTRY_CHANGED) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (!event->data || event->length < sizeof(MibBssKey)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  MibBssKey key;
  RtlCopyMemory(&key, event->data, sizeof(key));
  HicnctService* s = hicnctOf(service);
  IcnctLock lock(s);
  bool update = false, terminate = false, priority = false;
  {
    IcnctTableLock table(s->head.mib, false);
    BssDescription* d = table.held() ? icnctFind(s, &key) : nullptr;
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Every access point's changed beacon comes here too: nothing to rate, and the
    // flow it rides on (a receive, or an OID) keeps its status.
    if (d->infrastructureType != kBssInfraIndependent) return NDIS_STATUS_SUCCESS;
    IcnctRates rates;
    prvhICnctUpdateMatchingPriority(s, d, &rates, &priority);
    // For a network that is not active the rating is all that matters: there is no beacon of ours
    // to renew and no connection to end.
    if (!mibBssTblIsActiveKey(s->head.bssTable, &key)) {
      table.release();
      if (priority) icnctPostPriority(flow, &key);
      return NDIS_STATUS_SUCCESS;
    }
    ULONG flags = 0;
    USHORT channel = 0;
    // If the radio settings cannot be read, the flags count as clear: the preamble test then asks
    // for nothing, while the protection test treats protection as off.
    if (!icnctRxon(s, &flags, &channel)) flags = 0;
    UCHAR erp = 0;
    const bool erpNonZero = icnctErp(d, &erp) && erp != 0;
    update = rates.changed;
    // A new beacon is needed when we use short preamble and the record does not allow it, or when
    // protection is off although the record's ERP value or its lack of OFDM rates calls for it.
    if ((flags & kRxonShortPreamble) && !(d->capability & kCapShortPreamble)) update = true;
    if (d->key.band == 0 && s->modulation != 0 && !(flags & kRxonProtection) && (erpNonZero || rates.noOfdmPeer))
      update = true;
    // The ATIM window has to be the same across an IBSS, so a differing value heard in the record
    // ends the connection instead of adapting it.
    terminate = icnctLowerOrd(s, MIB_ATIM_WINDOW) != icnctHeardAtim(d);
  }
  if (priority) icnctPostPriority(flow, &key);
  if (terminate) {
    TerminationRequest request{};
    request.reason = kIcnctTerminateAtimChanged;
    icnctPost(flow, HMAC_EV_IBSS_TERMINATE_CONNECTION, &request, sizeof(request));
    mibOrdTblSet(s->head.ordTable, MIB_CONNECTION_STATE, 1);
  }
  if (update) {
    MgmtFrameRequest request{};
    request.frameControl = 0x80;
    // The new beacon passes through hICnctEvBeaconProbeFill, which works the rates out again and
    // stores them in the lower MAC.
    icnctPost(flow, HMAC_EV_MGMT_FRAME_CREATE, &request, sizeof(request));
  }
  return NDIS_STATUS_SUCCESS;
}
