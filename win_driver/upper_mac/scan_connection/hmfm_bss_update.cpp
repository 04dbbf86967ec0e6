// BSS entries from beacons and probe responses: the frame check, both updates, change
// detection, HT data, probe rates, the signal window and the channel checks.
#include "win_driver/framework/memory.h"
#include "win_driver/hardware/hw_platform_flags.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mspctrm.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

// Element walks start at this offset, just behind the timestamp (bytes 0-7), beacon interval (8-9)
// and capability field (10-11).
constexpr ULONG kFixed = kBssFixedFieldsLength;
constexpr USHORT kCapEss = 0x0001;
constexpr USHORT kCapIbss = 0x0002;
constexpr USHORT kCapPrivacy = 0x0010;
constexpr UCHAR kIeIdDs = 3;
constexpr UCHAR kNoChannel = 255;
constexpr ULONG kChannelQueryKind = 4;
constexpr ULONG kChannelQueryLength = kSupportedChannelsOverhead + kMibChannelInfoSize;

// ProbeRespOnlyIeTable: the element kinds and body prefixes of the probe-response elements
// that survive beacon updates; one row, the 00-03-47 vendor elements of kind 40.
struct ProbeRespOnlyIeRow {
  ULONG kind;
  UCHAR prefix[3];
};
constexpr ProbeRespOnlyIeRow ProbeRespOnlyIeTable[] = {{kIeKind0347, {0x00, 0x03, 0x47}}};

// What the frame check hands back besides the key. `ds` points into the received body, so it lives
// no longer than that buffer; null means the frame had no DS Parameter Set.
struct Check {
  const UCHAR* ds = nullptr;
};

bool isProbeOnlyKind(ULONG kind) {
  for (const ProbeRespOnlyIeRow& row : ProbeRespOnlyIeTable)
    if (row.kind == kind) return true;
  return false;
}

// Whether the element's first three body bytes are a prefix of its kind's rows.
bool isProbeOnlyElement(ULONG kind, const UCHAR* e) {
  for (const ProbeRespOnlyIeRow& row : ProbeRespOnlyIeTable)
    if (row.kind == kind && hmfmEqual(e + 2, row.prefix, 3)) return true;
  return false;
}

// The lower MAC's channel record of (band, channel); false when the query fails.
bool channelFlags(FlowContext* flow, ULONG band, ULONG channel, UCHAR* flags) {
  FlowProcessor* fp = flow ? flow->fp : nullptr;
  FlowProcessor* lower = fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
  if (!lower) return false;
  auto* query = static_cast<UCHAR*>(cfAllocate(flow, kChannelQueryLength));
  if (!query) return false;
  const ULONG words[2] = {band, kChannelQueryKind};
  RtlCopyMemory(query + kSupportedChannelsBand, &words[0], 4);
  RtlCopyMemory(query + kSupportedChannelsType, &words[1], 4);
  query[kSupportedChannelsChannel] = static_cast<UCHAR>(channel);
  ULONG written = 0, needed = 0;
  if (mmacAlMpQueryInformation(lower, MMAC_CMD_SUPPORTED_CHANNELS, query, kChannelQueryLength, &written, &needed) !=
      NDIS_STATUS_SUCCESS)
    return false;
  *flags = query[kSupportedChannelsData + 1];
  return true;
}

// Algorithm C: the frame check, the key's band and SSID, and the DS Parameter Set.
bool prvHmfmVerifyBcnIEsAndExtractBasicData(FlowContext* flow, const UCHAR* body, ULONG length, const HmfmRxInfo* info,
                                            MibBssKey* key, Check* out) {
  const UCHAR bandFromDs = hwBandFromDsFlag();
  // With this hardware flag set, the DS element decides the band and not the receive flags: band 1
  // is assumed here and turned into band 0 once a DS element is found.
  if (bandFromDs) key->band = 1;
  if (length < kFixed || length - kFixed < 2) return BREADCRUMB(), false;
  bool ssid = false;
  for (ULONG offset = kFixed; offset + 2 <= length;) {
    const UCHAR* e = body + offset;
    const ULONG size = kIeHeaderLength + e[1];
    // An element that claims more bytes than are left rejects the whole frame. Later walks over
    // the same body, such as sameLayout, depend on this check for their bounds.
    if (offset + size > length) return BREADCRUMB(), false;
    if (e[0] == kIeIdDs) {
      if (e[1] != 1) return BREADCRUMB(), false;
      out->ds = e;
      if (bandFromDs) key->band = 0;
    } else if (e[0] == kIeIdSsid) {
      if (e[1] > sizeof(key->ssid)) return BREADCRUMB(), false;
      // The key is cleared before the copy so that a shorter SSID leaves no tail of an earlier
      // one. If the element is repeated, the last one wins.
      key->ssidLength = 0;
      RtlZeroMemory(key->ssid, sizeof(key->ssid));
      if (e[1] >= 1) {
        key->ssidLength = e[1];
        RtlCopyMemory(key->ssid, e + 2, e[1]);
      }
      // A zero-length SSID still counts as present, so networks that hide their name pass with
      // ssidLength 0; only a frame with no SSID element at all is refused.
      ssid = true;
    }
    offset += size;
  }
  if (!ssid) return BREADCRUMB(), false;
  // With bit 0 of phyFlags clear, a DS channel other than the receive channel must be valid in
  // band 1. With the bit set, the difference is accepted here and update() handles it as a channel
  // mismatch.
  if (!(info->phyFlags & 1) && out->ds && out->ds[2] != info->channel &&
      prvHmfmIsChannelValid(flow, 1, out->ds[2]) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), false;
  return true;
}

bool sameElement(const UCHAR* a, const UCHAR* b) { return a[1] == b[1] && hmfmEqual(a, b, kIeHeaderLength + a[1]); }

// Algorithm F's element comparison: true when the received elements differ.
bool elementsDiffer(const BssDescription* d, const UCHAR* body, ULONG length, bool leaveOutSwitch) {
  ULONG offset = kFixed;
  while (offset + 2 <= length) {
    const UCHAR* e = body + offset;
    const ULONG size = kIeHeaderLength + e[1];
    if (offset + size > length) break;
    ULONG kind = 0;
    // Unknown kinds, empty elements and Quiet elements do not count as a change. Channel switch
    // elements are left out as well when the caller asks for it, which update() does for beacons.
    if (prvHmfmKind(e, size, &kind) && e[1] != 0 && kind != kIeKindQuiet &&
        !(leaveOutSwitch && kind == kIeKindChannelSwitch)) {
      const IeList& list = d->ie.lists[kind];
      if (list.count == 0 || !list.first) return true;
      if (kind == kIeKindTim) {
        // The DTIM period is the second body byte; a shorter TIM is compared whole.
        const UCHAR* stored = list.first->element;
        if (e[1] >= 2 && stored[1] >= 2) {
          // Only the period is compared because the DTIM count and the traffic bitmap vary from
          // beacon to beacon; comparing them would report a change almost every time.
          if (e[3] != stored[3]) return true;
        } else if (!sameElement(e, stored)) {
          return true;
        }
      } else {
        bool found = false;
        for (const IeListNode* n = list.first; n && !found; n = n->next) found = sameElement(e, n->element);
        if (!found) return true;
      }
    }
    offset += size;
  }
  // The walk ends exactly at `length` when the elements fill the body. A single leftover byte
  // stops it one short, and that counts as a difference.
  return offset != length;
}

// True when `body` has the stored body's length and its elements the same ids and
// lengths at the same offsets.
bool sameLayout(const BssStoredBody& stored, const UCHAR* body, ULONG length) {
  if (stored.length != length) return false;
  for (ULONG offset = kFixed; offset + 2 <= length; offset += kIeHeaderLength + body[offset + 1])
    if (stored.body[offset] != body[offset] || stored.body[offset + 1] != body[offset + 1]) return false;
  return true;
}

// Half-open range over the bytes in use, so the answer depends on the current `length`. Ask before
// a new length is stored.
bool inside(const UCHAR* p, const BssStoredBody& body) { return p >= body.body && p < body.body + body.length; }

// Algorithm J, kept to the elements that lie in the stored probe-response body: the
// beacon body is rewritten by this update.
void prvHmfmSaveProbeRespOnlyIes(const BssDescription* d, IeDescriptor* scratch) {
  for (ULONG k = 1; k < kIeKindCount; k++) {
    if (!isProbeOnlyKind(k)) continue;
    for (const IeListNode* n = d->ie.lists[k].first; n; n = n->next) {
      const UCHAR* e = n->element;
      if (e[1] < 3) break;
      // Nodes pointing into the beacon body are passed over, as that body is about to be
      // overwritten. The probe-response body is not touched by a beacon update, so the saved
      // pointers stay good.
      if (!inside(e, d->probeResponse) || !isProbeOnlyElement(k, e)) continue;
      if (scratch->lists[k].count >= kBssIeListLimit) continue;
      if (bssIeAppend(&scratch->lists[k], const_cast<UCHAR*>(e)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    }
  }
}

// The nodes a beacon update takes off the entry's lists, handed out again while the
// lists are rebuilt so that a steady beacon does not go back to the lookaside list.
struct SpareNodes {
  IeListNode* first = nullptr;
  // Empties every list of the entry. Lookaside nodes are kept for reuse, nodes with arenaFlag 0
  // are freed at once, and nodes with another flag value are only unlinked.
  void take(IeDescriptor* ie) {
    for (IeList& list : ie->lists) {
      IeListNode* n = list.first;
      while (n) {
        IeListNode* next = n->next;
        if (n->arenaFlag == kIeNodeLookaside) {
          n->next = first;
          first = n;
        } else if (n->arenaFlag == 0) {
          OsFreeMemory(n);  // a pool node another service listed
        }
        n = next;
      }
      list = IeList{};
    }
  }
  // Reuses a spare node while there is one and falls back to bssIeAppend after that. Only
  // lookaside nodes get onto the spare chain, so a reused node keeps the right arenaFlag for its
  // later release.
  NDIS_STATUS append(IeList* list, UCHAR* e) {
    if (!first) return bssIeAppend(list, e);
    IeListNode* n = first;
    first = n->next;
    n->element = e;
    n->next = nullptr;
    if (list->last)
      list->last->next = n;
    else
      list->first = n;
    list->last = n;
    ++list->count;
    return NDIS_STATUS_SUCCESS;
  }
  // Returns the nodes that were not reused. As a destructor it also covers the early returns of
  // update().
  ~SpareNodes() {
    while (first) {
      IeListNode* next = first->next;
      OsFreeFixedBlock(first);
      first = next;
    }
  }
};

// Adds one stored element to its list under the one-element rule of kinds 56 and 57.
NDIS_STATUS addStored(SpareNodes& spare, IeList* list, ULONG kind, UCHAR* e) {
  if ((kind == kIeKindHtCapabilities || kind == kIeKindHtInformation) && list->count != 0) {
    // A standard element replaces the listed one, while a vendor element never does. Vendor first
    // and standard second ends with the standard one; in the reverse order the standard one stays.
    if (e[0] != kIeIdVendor) list->first->element = e;
    return NDIS_STATUS_SUCCESS;
  }
  return spare.append(list, e);
}

void removeInside(IeDescriptor* ie, const BssStoredBody& body) {
  for (IeList& list : ie->lists) {
    for (ULONG i = 0; i < list.count;) {
      // Each pass walks again from the head, since the node found last may have been removed. `i`
      // advances only when nothing was removed, because a removal moves the next node into the
      // same position.
      IeListNode* n = list.first;
      for (ULONG j = 0; j < i && n; j++) n = n->next;
      if (n && inside(n->element, body))
        utilRemoveAnIePtrAtIeDescOffset(&list, i);
      else
        i++;
    }
  }
}

// Algorithm H.
void hmfmUpdateprobeRatesFromBeacon(const BssDescription* d, UCHAR* rates) {
  const IeList& sup = d->ie.lists[kIeKindRates];
  const IeList& ext = d->ie.lists[kIeKindExtendedRates];
  for (ULONG i = 0; i < rates[1]; i++) {
    UCHAR& r = rates[2 + i];
    bool done = false;
    for (const IeList* l : {&sup, &ext}) {
      if (done || !l->first) continue;
      const UCHAR* b = l->first->element;
      for (ULONG j = 0; j < b[1] && !done; j++) {
        if ((b[2 + j] & 0x7F) == (r & 0x7F)) {
          r = b[2 + j];
          done = true;
        }
      }
    }
  }
}

// Algorithm I.
void prvHmfmUpdateSignalWindow(HmfmService* s, BssDescription* d, UCHAR sample, UCHAR channel, bool mismatch,
                               bool isNew, ULONG64 now) {
  BssSignalWindow& w = d->signal;
  auto reset = [&] {
    w.samples[0] = sample;
    for (ULONG i = 1; i < kBssSignalWindowLength; i++) w.samples[i] = kBssSignalEmpty;
    w.next = 1;
    w.strongest = sample;
  };
  if (isNew) return reset();
  if (mismatch) return;
  if (now - d->hostTimestamp < s->rssiAgeTime && d->channel == channel) {
    w.samples[w.next % kBssSignalWindowLength] = sample;
    w.next = static_cast<UCHAR>((w.next + 1) % kBssSignalWindowLength);
    UCHAR strongest = 0;
    // Samples are signed levels held in unsigned bytes. Among negative values the unsigned order
    // is the same: -60 is 0xC4 and -80 is 0xB0, so 0xC4 wins as the stronger.
    for (UCHAR v : w.samples)
      if (v != kBssSignalEmpty && v > strongest) strongest = v;
    w.strongest = strongest;
    return;
  }
  reset();
}

// Algorithm G. Fields of an element too short to hold them read as absent (0).
NDIS_STATUS prvHmfmUpdateHtInBssEntry(FlowContext* flow, BssDescription* d) {
  const UCHAR* cap = nullptr;
  const UCHAR* inf = nullptr;
  ULONG capLength = 0, infLength = 0;
  if (!prvHmfmHtBody(d->ie.lists[kIeKindHtCapabilities].first->element, &cap, &capLength)) capLength = 0;
  if (!prvHmfmHtBody(d->ie.lists[kIeKindHtInformation].first->element, &inf, &infLength)) infLength = 0;
  BssApHtData& ht = d->apHt;
  ht = BssApHtData{};
  d->htPresent = 1;
  if (capLength >= 2) {
    // Example: 0x006E has bits 1, 2, 3, 5 and 6 set, which gives fortyMhzCapable 1, smPowerSave 3,
    // greenfield 0 and shortGuardInterval 1. The guard interval flag is set if either the 20 MHz
    // or the 40 MHz bit is.
    const USHORT info = rd16(cap);
    ht.fortyMhzCapable = (info >> 1) & 1;
    ht.smPowerSave = (info >> 2) & 3;
    ht.greenfield = (info >> 4) & 1;
    ht.shortGuardInterval = (info & 0x60) ? 1 : 0;
    ht.maxAmsdu = (info >> 11) & 1;
    ht.dsssCck40 = (info >> 12) & 1;
  }
  if (capLength >= 3) {
    ht.ampduExponent = cap[2] & 3;
    ht.mpduSpacing = (cap[2] >> 2) & 7;
  }
  if (capLength >= 6) {
    RtlCopyMemory(ht.mcs, cap + 3, 3);
    // The second MCS byte covers MCS 8 to 15, the two-stream rates, so any bit in it means two
    // streams.
    ht.twoStreams = cap[4] != 0;
  }
  if (infLength >= 1) ht.primaryChannel = inf[0];
  if (infLength >= 2) {
    ht.secondaryOffset = inf[1] & 3;
    // Example: inf[1] of 0x05 gives secondaryOffset 1 and, for an access point that is 40 MHz
    // capable, channelWidth 1. Without that capability the width stays 0 whatever this byte says.
    ht.channelWidth = ht.fortyMhzCapable ? (inf[1] >> 2) & 1 : 0;
  }
  if (infLength >= 3) ht.protection = inf[2] & 3;
  // The HT primary channel overrides the channel chosen earlier. If it lies in the other band, as
  // with channel 6 on a band 1 entry, the channel must be valid there before the key's band
  // changes. update() copies d->key to the caller afterwards, so the caller sees the corrected
  // band.
  if (infLength >= 1 && ht.primaryChannel != d->channel) {
    const UCHAR channel = ht.primaryChannel;
    const ULONG band = channel >= 1 && channel <= 14 ? 0 : 1;
    if (d->key.band != 2 && band != d->key.band) {
      if (prvHmfmIsChannelValid(flow, band, channel) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      d->key.band = band;
    }
    d->channel = channel;
    d->channel16 = channel;
  }
  return NDIS_STATUS_SUCCESS;
}

// The infrastructure type of a capability field: ESS gives infrastructure, else IBSS gives
// independent; false for neither.
bool hmfmGetInfraStructureFromCapability(USHORT capability, ULONG* infra) {
  if (capability & kCapEss)
    *infra = kBssInfraInfrastructure;
  else if (capability & kCapIbss)
    *infra = kBssInfraIndependent;
  else
    return false;
  return true;
}

NDIS_STATUS update(MacService* service, FlowContext* flow, UCHAR* body, ULONG length, const HmfmRxInfo* info,
                   const UCHAR* frame, MibBssKey* outKey, UCHAR* outChanged, UCHAR* outActive, bool probe) {
  HmfmService* s = hmfmOf(service);
  Mib* mib = service ? service->mib : nullptr;
  if (!s || !flow || !body || !info || !frame || !outKey || !outChanged || !outActive || !mib || !mib->bssTable)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The lower bound leaves room for at least one element header, and the upper bound keeps the
  // later copy within the stored body.
  if (length < kFixed + 2 || length > kBssBodyMaxLength) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // 1. Infrastructure type and addresses.
  USHORT capability = rd16(body + 10);
  ULONG infra;
  if (!hmfmGetInfraStructureFromCapability(capability, &infra)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR* address2 = frame + 10;
  const UCHAR* address3 = frame + 16;
  MibBssKey key{};
  // In an infrastructure network the sender's address (address 2) is the BSSID. In an ad hoc
  // network address 2 is just the sending station and address 3 holds the BSSID. The address not
  // used goes into secondAddress and takes part in change detection.
  RtlCopyMemory(key.bssid, infra == kBssInfraInfrastructure ? address2 : address3, 6);
  const UCHAR* second = infra == kBssInfraInfrastructure ? address3 : address2;
  // 2. Band, then the frame check.
  key.band = (info->phyFlags & 1) ? 0 : 1;
  Check check;
  if (!prvHmfmVerifyBcnIEsAndExtractBasicData(flow, body, length, info, &key, &check)) return STATUS_UNSUCCESSFUL;
  // 3. Ad hoc channels.
  if (infra == kBssInfraIndependent && check.ds) {
    // A failed channel query leaves this at 1, so the frame is refused only when the query
    // succeeds and bit 1 of the flags is clear.
    UCHAR allowed = 1;
    hmfmIsAllowedIBSSChan(s, flow, check.ds[2], key.band, &allowed);
    if (!allowed) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // 4-5. The entry.
  HmfmTableLock lock(mib, true);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssTable* table = mib->bssTable;
  UCHAR isNew = 0;
  void* record = nullptr;
  if (mibBssTblAdd(table, &key, info->channel, kMibTypeStationPort, &isNew, &record) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  BssDescription* d = prvHmfmDescription(table, record);
  if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // 6. Channel and mismatch.
  UCHAR channel;
  bool mismatch = false;
  if (check.ds) {
    channel = check.ds[2];
    if (channel == info->channel) {
      d->noMatch &= ~kBssMatchingWrongChannel;
    } else {
      // The frame was heard off its own channel. The DS channel is still stored, but the sample
      // stays out of a known entry's signal window. Only a new entry gets the wrong-channel mark,
      // and a later frame heard on the right channel clears it.
      mismatch = true;
      if (isNew) d->noMatch |= kBssMatchingWrongChannel;
    }
  } else {
    channel = static_cast<UCHAR>(info->channel);
    // Without a DS element, a much weaker frame on another channel is taken as leakage from a
    // neighbouring one. With strongest 0xCE (-50) and signal 0xBA (-70) the fall is 20; at a
    // threshold of 20 or less the entry keeps its old channel.
    const LONG fall = static_cast<LONG>(static_cast<signed char>(d->signal.strongest)) - static_cast<signed char>(info->signal);
    if (!isNew && d->channel != info->channel && fall >= s->fluctuationThreshold) {
      channel = d->channel;
      mismatch = true;
    } else {
      d->noMatch &= ~kBssMatchingWrongChannel;
    }
  }
  // 7. Change detection.
  bool changed = false;
  if (isNew) {
    changed = true;
    utilUpdateBssCountOrdinal(table, mib->ordTable);
  } else {
    USHORT compared = capability;
    if (!probe && d->probeResponse.length >= kFixed) compared |= rd16(d->probeResponse.body + 10) & kCapPrivacy;
    // These comparisons use the entry as the previous update left it, so they must come before the
    // body, the lists and the fixed fields are rewritten.
    changed = rd16(body + 8) != d->beaconInterval || compared != d->capability ||
              !hmfmEqual(second, d->secondAddress, 6) || key.band != d->key.band ||
              infra != d->infrastructureType || elementsDiffer(d, body, length, !probe);
  }
  // An unchanged beacon after a beacon whose elements lie at the same offsets with the same
  // ids and lengths: the lists would be rebuilt as they are, so only the bytes are stored.
  const bool sameLists = !probe && !isNew && !changed && d->probeResponseTime != d->hostTimestamp &&
                         sameLayout(d->beacon, body, length);
  // 8. Scratch copies (kept in the service; the table's locker serialises updates).
  // Of the entry's lists before the update only their emptiness is used (step 19): the
  // counts stand for the copy.
  IeDescriptor* saved = &s->scratchProbeOnly;
  ULONG* before = s->countsBefore;
  const bool rebuild = !sameLists;
  // Both the saved elements and the counts must be taken before spare.take() empties the lists.
  if (!probe && rebuild) prvHmfmSaveProbeRespOnlyIes(d, saved);
  if (rebuild)
    for (ULONG k = 0; k < kIeKindCount; k++) before[k] = d->ie.lists[k].count;
  // The scratch lists belong to the service and outlast this call, so every return from here on
  // must run this; otherwise saved nodes would turn up in the next update. Probe responses and
  // unchanged layouts put nothing there.
  auto freeScratch = [&] {
    if (!rebuild || probe) return;
    for (IeList& list : saved->lists)
      if (list.first) utilRemoveAnIePtrFromIeDescList(&list);
  };
  // 9-10. The stored body and the rebuilt lists.
  BssStoredBody& stored = probe ? d->probeResponse : d->beacon;
  SpareNodes spare;
  if (sameLists) {
    RtlCopyMemory(stored.body, body, length);
  } else {
    if (probe) {
      // A probe response drops only the nodes of the previous response and keeps the beacon's.
      // This has to happen while probeResponse.length is still the old one, since inside() uses it
      // as its limit.
      removeInside(&d->ie, d->probeResponse);
    } else {
      spare.take(&d->ie);
    }
    // Clearing the old length first leaves no tail behind when the new body is shorter.
    RtlZeroMemory(stored.body, stored.length <= kBssBodyMaxLength ? stored.length : kBssBodyMaxLength);
    RtlCopyMemory(stored.body, body, length);
    stored.length = length;
    if (probe) utilRemoveAnIePtrFromIeDescList(&d->ie.lists[kIeKindProbeOnly150]);
    for (ULONG offset = kFixed; offset + 2 <= length;) {
      UCHAR* e = stored.body + offset;
      const ULONG size = kIeHeaderLength + e[1];
      if (offset + size > length) break;
      offset += size;
      ULONG kind = 0;
      if (!prvHmfmKind(e, size, &kind)) continue;
      IeList& list = d->ie.lists[kind];
      if (probe && (kind == kIeKindRates || kind == kIeKindExtendedRates) && list.count != 0) {
        // The listed rates element stays in place. The response's own rates are adjusted only in
        // its stored copy and get no node.
        hmfmUpdateprobeRatesFromBeacon(d, e);
        continue;
      }
      if (list.count >= kBssIeListLimit) {
        BREADCRUMB();
        BREADCRUMB();
        freeScratch();
        return STATUS_UNSUCCESSFUL;
      }
      // The first element of a kind in a probe response pushes out the beacon's elements of that
      // kind; `spare` marks the list as already cleared. With two elements of one kind, the first
      // clears the list and the second is appended.
      if (probe && !list.spare) {
        utilRemoveAnIePtrFromIeDescList(&list);
        list.spare = 1;
      }
      if (addStored(spare, &list, kind, e) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        freeScratch();
        return STATUS_UNSUCCESSFUL;
      }
    }
    if (probe)
      for (IeList& list : d->ie.lists) list.spare = 0;
  }
  // 11. OFDM class (the same rates elements keep it).
  ULONG ofdmClass = d->ofdmClass;
  if (!sameLists) {
    RateMask rates = 0;
    ULONG foreign = 0;
    utilGetRatesFromIeDesc(&d->ie, key.band, &rates, &foreign);
    const bool ofdmBasic = (rates & 0xFF) != 0, cckBasic = (rates & 0xFF00) != 0, ofdmOther = (rates & 0xFF0000) != 0;
    // Example: in band 0 a mask of 0x010000 has no basic rates and one other OFDM rate, which
    // gives kBssOfdmSupported. In band 1 a mask without CCK basic rates gives kBssOfdmBasic, even
    // when it is 0.
    ofdmClass = ofdmBasic || (!cckBasic && key.band == 1) ? kBssOfdmBasic
                : ofdmOther                              ? kBssOfdmSupported
                                                         : kBssOfdmNone;
  }
  // 12. Fixed fields and the key.
  d->timestamp = rd64(stored.body);
  d->beaconInterval = rd16(stored.body + 8);
  d->capability = rd16(stored.body + 10);
  d->key = key;
  d->ofdmClass = ofdmClass;
  d->infrastructureType = infra;
  RtlCopyMemory(d->secondAddress, second, 6);
  d->rxByteAfterSignal = info->afterSignal;
  if (!probe) d->rxCcxByte = info->ccxByte;
  // 13. Signal window, then the channel.
  const ULONG64 now = prvHmfmNow();
  prvHmfmUpdateSignalWindow(s, d, info->signal, channel, mismatch, isNew, now);
  d->channel = channel;
  d->channel16 = channel;
  // 14. The scan service's channel-map copy.
  if (!mib->varLenTable || !mibOrdVarLenTblGet(mib->varLenTable, kHmfmVarChannelMap)) {
    BREADCRUMB();
    freeScratch();
    return STATUS_UNSUCCESSFUL;
  }
  // 15. Times and receive copies.
  d->hostTimestamp = now;
  if (probe) d->probeResponseTime = now;
  d->rxTimestamp = info->timestamp;
  d->rxBeaconTimeWord = info->beaconTime;
  d->rxPhyFlags = info->phyFlags;
  if (!probe) d->rxBeaconTimestamp = info->timestamp;
  d->totalBeaconBodyLength = d->beacon.length;
  // 16. HT.
  if (d->ie.lists[kIeKindHtCapabilities].count && d->ie.lists[kIeKindHtInformation].count &&
      d->ie.lists[kIeKindWmm].count) {
    if (prvHmfmUpdateHtInBssEntry(flow, d) != NDIS_STATUS_SUCCESS) {
      freeScratch();
      return STATUS_UNSUCCESSFUL;
    }
  } else {
    d->htPresent = 0;
    d->htInUse = 0;
  }
  // 17-18.
  *outKey = d->key;
  // Puts the saved probe-response elements back behind the beacon's own, using new nodes; the
  // scratch nodes are released separately. This must come before step 19, or a kind that exists
  // only in probe responses would look as if it had vanished.
  if (!probe && !sameLists) {
    for (ULONG k = 1; k < kIeKindCount; k++)
      for (const IeListNode* n = saved->lists[k].first; n; n = n->next)
        if (d->ie.lists[k].count < kBssIeListLimit && spare.append(&d->ie.lists[k], n->element) != NDIS_STATUS_SUCCESS)
          BREADCRUMB();
  }
  // 19. An element kind that disappeared.
  if (!changed && rebuild) {
    for (ULONG k = 1; k < kIeKindCount && !changed; k++) {
      // Example: a kind with one element before the update and none after it marks the entry as
      // changed, which elementsDiffer cannot notice.
      if (before[k] != 0 && d->ie.lists[k].count == 0) {
        BREADCRUMB();
        changed = true;
      }
    }
  }
  freeScratch();
  // 20-22.
  *outChanged = changed ? 1 : 0;
  d->changed = changed ? 1 : 0;
  // A change drops every recorded mismatch reason except the wrong channel, which step 6 has just
  // settled from this frame.
  if (changed) d->noMatch &= kBssMatchingWrongChannel;
  d->noMatch &= ~(kBssMatchingMissedBeacons | kBssMatchingScanFailure);
  *outActive = mibBssTblGetActive(table) == record ? 1 : 0;
  d->missCount = 0;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Bit 0 of the channel flags decides. A failed query counts as invalid, unlike in
// hmfmIsAllowedIBSSChan, where `*allowed` stays 1. Channel 255 is refused without a query.
NDIS_STATUS prvHmfmIsChannelValid(FlowContext* flow, ULONG band, ULONG channel) {
  if (channel == kNoChannel) return STATUS_UNSUCCESSFUL;
  UCHAR flags = 0;
  return channelFlags(flow, band, channel, &flags) && (flags & 1) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Bit 1 of the channel flags decides. `*allowed` is set before the query, so on a failed query the
// caller gets an error status together with `*allowed` 1 and must choose which one to follow.
NDIS_STATUS hmfmIsAllowedIBSSChan(HmfmService*, FlowContext* flow, ULONG channel, ULONG band, UCHAR* allowed) {
  if (!allowed) return STATUS_UNSUCCESSFUL;
  *allowed = 1;
  UCHAR flags = 0;
  if (!channelFlags(flow, band, channel, &flags)) return STATUS_UNSUCCESSFUL;
  if (!(flags & 2)) *allowed = 0;
  return NDIS_STATUS_SUCCESS;
}

// Runs the shared update in beacon mode: the lists are rebuilt from the beacon, apart from the
// saved probe-response elements, or left as they are when the layout is the same.
NDIS_STATUS hmfmBcnUpdateBssEntry(MacService* service, FlowContext* flow, UCHAR* body, ULONG bodyLength,
                                  const HmfmRxInfo* info, const UCHAR* frame, MibBssKey* outKey, UCHAR* outChanged,
                                  UCHAR* outActive) {
  return update(service, flow, body, bodyLength, info, frame, outKey, outChanged, outActive, false);
}

// Runs the shared update in probe mode: beacon elements stay listed unless the response brings the
// same kind, and the beacon-only fields rxCcxByte and rxBeaconTimestamp are left alone.
NDIS_STATUS hmfmProbResUpdateBssEntry(MacService* service, FlowContext* flow, UCHAR* body, ULONG bodyLength,
                                      const HmfmRxInfo* info, const UCHAR* frame, MibBssKey* outKey,
                                      UCHAR* outChanged, UCHAR* outActive) {
  return update(service, flow, body, bodyLength, info, frame, outKey, outChanged, outActive, true);
}
