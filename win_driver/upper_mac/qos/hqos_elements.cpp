// The QoS elements of association: the station's QoS Capability and WMM elements in
// (re)association requests and IBSS beacons, the AP's dialect and EDCA parameters from
// its association response and later beacons, their installation in the lower MAC, the
// reassociation marks, association success, the count-only probe and the QoS rating.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// Carries QoS settings between 802.11 elements, the service record and the lower MAC. While a
// request is built, the candidate BSS's description decides which elements go out. An accepted
// response is parsed into four records by ACI, and prvGetReadyForActiveQos stores them, moves
// qosState to getting-ready and sends them down. Association success then moves that state to
// active and settles the streams carried from the old AP, so the response has to be handled first.
// After that, changed beacons of the active BSS update the set when its 4-bit count differs. Table
// pointers are used under the BSS table's locker, and commands and events go out once it is
// released.
constexpr UCHAR kIeIdQbssLoad = 11, kIeIdEdcaParameterSet = 12, kIeIdQosCapability = 46;
// Bits of the 16-bit capability field, which is little-endian in the frame: 0x0200 is bit 1 of the
// second byte.
constexpr USHORT kCapabilityQos = 0x0200, kCapabilityApsd = 0x0800, kCapabilityDelayedBa = 0x4000,
                 kCapabilityImmediateBa = 0x8000;
constexpr ULONG kEdcaRecordsAt = 2 + 2;   // id, length, QoS info, reserved
// Compared with an element's length byte, which leaves out the id and length bytes, whereas
// kEdcaRecordsAt counts from the id. A length of 18 thus means a 20-byte element with its records
// at bytes 4 to 19.
constexpr ULONG kEdcaMinLength = 2 + 16;  // QoS info, reserved, four records
constexpr ULONG kQbssLoadMinLength = 5;   // station count, utilisation, available capacity
// Neither NDIS_STATUS_SUCCESS nor an error by its severity bits. Callers must compare with
// NDIS_STATUS_SUCCESS itself, since a severity test would take this for success and use records
// that were not filled in.
constexpr ULONG kQosCountOnly = 0x10002;
constexpr UCHAR kQosInfoAllUapsd = 0x0F;
constexpr ULONG kQosProtocolWmm = 0x1, kQosProtocol80211e = 0x2;
// Outgoing frames are indexed with this list number directly, while received descriptions keep
// their WMM elements under kIeKindWmm. The two indexes are not interchangeable.
constexpr ULONG kFrameVendorList = 38;  // an outgoing frame lists its vendor elements here
constexpr ULONG kBeaconCapabilityAt = 10;
constexpr USHORT kStatusCodeAt = 2;
constexpr UCHAR kSubtypeReassocResponse = 0x30;
constexpr ULONG kQosRatingQos = 0x3FFF;
constexpr ULONG kBssFlagQosRated = 0x4;
// TS Info takes bytes 8 to 10 counted from the element id. The length byte leaves out the first
// two bytes, so it must be at least 8 - 2 + 3 = 9.
constexpr ULONG kTspecTsInfoAt = 8, kTspecMinLength = kTspecTsInfoAt - 2 + 3;
constexpr USHORT kDelTsReasonNoQos = 36;
constexpr ULONG kFirstStreamTsid = 8;
constexpr UCHAR kProbeRequest = 0x40;
constexpr USHORT kProbeKindAsBuilt = 0x10;

// Reads byte by byte because element bodies may start at odd addresses. Bytes 0x12 0x7A give
// 0x7A12.
USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// The first element of a kind list whose length byte covers `minLength` body bytes.
const UCHAR* firstOf(const IeDescriptor* ie, UCHAR id, ULONG minLength) {
  // A list may hold several ids of one kind, so the id is checked again on each node. An element
  // that is too short is passed over and the search goes on, so callers may read up to minLength
  // body bytes without a further check.
  for (const IeListNode* n = ie->lists[IeKindTable[id]].first; n; n = n->next)
    if (n->element && n->element[0] == id && n->element[1] >= minLength) return n->element;
  return nullptr;
}

const IeList* wmmList(const IeDescriptor* ie) { return &ie->lists[kIeKindWmm]; }

bool hasWmmInfoOrParameter(const IeDescriptor* ie) {
  return hQosWmmHasWmmIeWithSubType(wmmList(ie), kWmmSubtypeInformation, nullptr) ||
         hQosWmmHasWmmIeWithSubType(wmmList(ie), kWmmSubtypeParameter, nullptr);
}

// The subtype-5 element whose QoS-info byte (byte 8) lies inside it.
const UCHAR* wmmSaElement(const IeDescriptor* ie) {
  // kWmmInformationLength is 7, which puts the last body byte at offset 8. Callers can therefore
  // read element[8] when the result is not null.
  return prvhqosFindWmmElement(wmmList(ie), kWmmSubtypeSa, kWmmInformationLength);
}

BssDescription* descriptionOf(MibBssTable* table, void* record) {
  void* field = nullptr;
  // A null record is accepted so that the result of a candidate or active lookup can be passed
  // straight in. The pointer returned refers to the table's entry and is used while the table's
  // locker is held.
  if (!record || mibBssTblGetFld(table, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}

ULONG registry(QosService* s, ULONG index) { return mibRegTblGet(s->regIntTable, index); }

// The station's WMM QoS info from ApsdTriggerQueues: bit 0 (best effort) → bit 3,
// bit 1 (background) → bit 2, bit 2 (video) → bit 1, bit 3 (voice) → bit 0.
UCHAR uapsdQosInfo(ULONG queues) {
  // The registry's bit order is the reverse of the element's. Queues 0x3 (best effort and
  // background) give 0x8 | 0x4 = 0x0C, and 0xC (video and voice) gives 0x2 | 0x1 = 0x03. Higher
  // registry bits are dropped.
  return static_cast<UCHAR>((queues & 1) << 3 | (queues & 2) << 1 | (queues & 4) >> 1 | (queues & 8) >> 3);
}

}  // namespace

void prvhqosBuildParametersCommand(const AcParamRecord* acParams, UCHAR qosInfo, UCHAR htInUse,
                                   QosParametersCommand* out) {
  // Clears the reserved field too, so no stale stack or arena bytes go down with the command.
  std::memset(out, 0, sizeof(*out));
  out->context = 0;
  // The lower MAC reads the sets as background, best effort, video, voice.
  out->ac[0] = acParams[kAcBackground];
  out->ac[1] = acParams[kAcBestEffort];
  out->ac[2] = acParams[kAcVideo];
  out->ac[3] = acParams[kAcVoice];
  out->qosInfo = qosInfo;
  out->htInUse = htInUse;
}

// The QoS Capability element's info byte wins over the EDCA set's when both are present. With the
// capability element alone, outParams is left as the caller had it, so callers preset it and use
// it on full success.
NDIS_STATUS prvGetCountAndAcFromEdcaIe(const IeDescriptor* ie, UCHAR* outQosInfo, AcParamRecord* outParams) {
  if (!ie || !outQosInfo || !outParams) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR* capability = firstOf(ie, kIeIdQosCapability, 1);
  const UCHAR* edca = firstOf(ie, kIeIdEdcaParameterSet, kEdcaMinLength);
  if (capability) *outQosInfo = capability[2];
  if (edca) {
    prvParseAcParamRecords(edca + kEdcaRecordsAt, outParams, false);
    if (!capability) *outQosInfo = edca[2];
    return NDIS_STATUS_SUCCESS;
  }
  return capability ? kQosCountOnly : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS prvGetCountAndAcFromBssEntry(QosService* s, void* record, MibBssTable* table, UCHAR* outQosInfo,
                                         AcParamRecord* outParams) {
  const BssDescription* d = descriptionOf(table, record);
  if (!s || !d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The style stored when the parameters were installed picks the parser. WMM-SA shares the WMM
  // path because its records also come from the WMM parameter element.
  switch (s->qosStyle) {
    case kQosStyle80211e:
      return prvGetCountAndAcFromEdcaIe(&d->ie, outQosInfo, outParams);
    case kQosStyleWmm:
    case kQosStyleWmmSa:
      return hQosWmmIsWmmType(&d->ie, outQosInfo, outParams);
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NDIS_STATUS prvhQoSFillQosCapabiliies(QosService* s, UCHAR* capabilityField) {
  const ULONG bits = registry(s, kRegTGeEnableBits);
  if (!(bits & kTGeQosOn)) return NDIS_STATUS_SUCCESS;
  // Bits are added to what the frame builder already set, and none are cleared. With registry bits
  // 0x13 (QoS, immediate block ack, U-APSD), a field of 0x0431 becomes 0x8E31.
  USHORT capability = static_cast<USHORT>(get16(capabilityField) | kCapabilityQos);
  if (bits & kTGeDelayedBlockAck) capability |= kCapabilityDelayedBa;
  if (bits & kTGeImmediateBlockAck) capability |= kCapabilityImmediateBa;
  if (bits & kTGeUapsd) capability |= kCapabilityApsd;
  put16(capabilityField, capability);
  return NDIS_STATUS_SUCCESS;
}

// Works in two phases. Under the BSS table's locker it reads the candidate and writes the
// elements; after the release it carries streams over and sets the APSD ordinal. An element that
// does not fit leaves a breadcrumb and the request goes on without it, so the result is still
// success.
NDIS_STATUS prvhqosHandleAssocReqFill(QosService* s, FlowContext* flow, MgmtFrameDescriptor* f, ULONG reassociation) {
  // Cleared first, so that a request to an AP without U-APSD does not inherit the answer of the
  // previous one.
  s->uapsdRequested = 0;
  if (!f->fixedFields || !f->bodyEnd || f->writePosition < f->fixedFields || f->writePosition > f->bodyEnd)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibLockRequest request{};
  request.bssTable = s->bssTable;
  if (imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The candidate is used rather than the active BSS, because the association this request asks
  // for has not happened yet.
  void* record = mibBssTblGetCandidate(s->bssTable);
  const BssDescription* d = descriptionOf(s->bssTable, record);
  if (!d) {
    imibReleaseTblLock(s->mib, &request);
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  const ULONG bits = registry(s, kRegTGeEnableBits);
  UCHAR qosInfo = 0;
  AcParamRecord params[4] = {};
  bool carryStreams = false;
  const NDIS_STATUS edca = prvGetCountAndAcFromEdcaIe(&d->ie, &qosInfo, params);
  // 802.11e is tried before WMM and needs the local protocol flag, the AP's capability bit and a
  // usable 802.11e element. If one of these is missing, the WMM branch gets its turn. For this
  // choice an AP that sends only the count is good enough, as no parameters are installed here.
  if ((s->enabledQosProtocolFlags & kQosProtocol80211e) && (d->capability & kCapabilityQos) &&
      (edca == NDIS_STATUS_SUCCESS || edca == kQosCountOnly)) {
    prvhQoSFillQosCapabiliies(s, f->fixedFields);
    IeList* list = &f->ie.lists[IeKindTable[kIeIdQosCapability]];
    // The element is added once; one already in the frame is kept and gets its info byte further
    // down.
    if (!list->count) {
      static constexpr UCHAR kQosCapability[3] = {kIeIdQosCapability, 1, 0};
      if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, kQosCapability, list) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
    }
    UCHAR info = 0;
    if ((d->capability & kCapabilityApsd) && (bits & kTGeUapsd)) {
      info = kQosInfoAllUapsd;
      s->uapsdRequested = 1;
    }
    // Patched through the list rather than in the template, so an element that was in the frame
    // beforehand gets the same value. The length check keeps the write inside the element.
    if (list->first && list->first->element && list->first->element[1] >= 1) list->first->element[2] = info;
  } else if ((s->enabledQosProtocolFlags & kQosProtocolWmm) && hasWmmInfoOrParameter(&d->ie)) {
    // The last byte, at offset 8, is the QoS info and starts at 0, which requests no U-APSD
    // queues.
    UCHAR element[kWmmInformationLength + 2] = {kIeIdVendor, kWmmInformationLength, 0x00, 0x50, 0xF2, 0x02,
                                                kWmmSubtypeInformation, 0x01, 0};
    UCHAR apInfo = 0;
    // Bit 7 of the AP's QoS info announces U-APSD support. The trigger queues are requested when
    // both the AP and the local registry bit allow it.
    if (prvGetWmmQosInfoFromWmmIeDesc(wmmList(&d->ie), &apInfo) == NDIS_STATUS_SUCCESS && (apInfo & 0x80) &&
        (bits & kTGeUapsd)) {
      // Maximum service period (bits 5-6) 0.
      element[8] = uapsdQosInfo(registry(s, kRegApsdTriggerQueues));
      s->uapsdRequested = 1;
    }
    IeList* vendor = &f->ie.lists[kFrameVendorList];
    if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, element, vendor) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // A WMM-SA element is answered with one of the same subtype, in addition to the information
    // element above.
    if (hQosWmmHasWmmIeWithSubType(wmmList(&d->ie), kWmmSubtypeSa, nullptr)) {
      const UCHAR sa[kWmmInformationLength + 2] = {kIeIdVendor, kWmmInformationLength, 0x00, 0x50, 0xF2, 0x02,
                                                   kWmmSubtypeSa, 0x01, 0};
      if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, sa, vendor) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    }
    if (reassociation) {
      // The parameters are copied out here because the record may be used only under the locker,
      // while prvAddTspecInReassociation must run after its release.
      if (prvGetCountAndAcFromBssEntry(s, record, s->bssTable, &qosInfo, params) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      carryStreams = true;
    }
  }
  imibReleaseTblLock(s->mib, &request);
  // The carried streams take the service lock, which comes before the BSS table's locker.
  if (carryStreams && prvAddTspecInReassociation(s, flow, params, f) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Written once the locker is released: no call down while it is held.
  if (hmacAlPtSetOrdinal(s->head.fp, MIB_APSD_ENABLED, s->uapsdRequested) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(MgmtFrameDescriptor))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  return prvhqosHandleAssocReqFill(qosOf(service), flow, static_cast<MgmtFrameDescriptor*>(event->data), 0);
}

// Differs from the association handler in the last argument. That flag matters in the WMM branch,
// where it makes the fill carry the old AP's streams over.
NDIS_STATUS hqosHandleReAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(MgmtFrameDescriptor))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  return prvhqosHandleAssocReqFill(qosOf(service), flow, static_cast<MgmtFrameDescriptor*>(event->data), 1);
}

// Stores the set under the service lock, then looks up the HT byte under the BSS locker, then
// posts the event and sends the command with neither held. A failed lookup, post or command does
// not stop the later steps; the failure shows up in the returned status.
NDIS_STATUS prvGetReadyForActiveQos(QosService* s, FlowContext* flow, const AcParamRecord* params, UCHAR qosInfo,
                                    ULONG style, const MibBssKey* key) {
  // Both buffers come from the flow's arena before the lock is taken. The second is requested only
  // when the first succeeded, so testing ready covers both.
  auto* command = static_cast<QosParametersCommand*>(cfAllocate(flow, sizeof(QosParametersCommand)));
  auto* ready = command ? static_cast<AcParamRecord*>(cfAllocate(flow, 4 * sizeof(AcParamRecord))) : nullptr;
  {
    QosLock lock(s, true, false);
    s->qosState = kQosStateGettingReady;
    // The low 4 bits are the parameter-set count that later beacons are compared with: a QoS info
    // of 0x83 stores 3.
    s->edcaParamSetCount = qosInfo & 0x0F;
    s->qosInfo = qosInfo;
    s->qosStyle = style;
    // Every category takes the AP's set, overridden ones too.
    std::memcpy(s->acParams, params, sizeof(s->acParams));
    if (!ready) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // The ordinal receives the style number (1 to 3), not just a flag.
  mibOrdTblSet(s->ordTable, MIB_QOS_ACTIVE, style);
  UCHAR htInUse = 0;  // when the BSS is not found
  NDIS_STATUS lookup = STATUS_UNSUCCESSFUL;
  {
    MibLockRequest request{};
    request.bssTable = s->bssTable;
    if (imibAquireTblLock(s->mib, &request) == NDIS_STATUS_SUCCESS) {
      void* field = nullptr;
      lookup = key ? mibBssTblGetFieldByBssKey(s->bssTable, kBssFieldDescription, key, &field) : STATUS_UNSUCCESSFUL;
      // Copied while the locker is held, since the field points into the table. Without a BSS the
      // command still goes down, with HT marked as not in use.
      if (lookup == NDIS_STATUS_SUCCESS && field) htInUse = static_cast<const BssDescription*>(field)->htInUse;
      imibReleaseTblLock(s->mib, &request);
    }
    if (lookup != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  prvhqosBuildParametersCommand(params, qosInfo, htInUse, command);
  // The event gets its own copy in ACI order, because the command's sets have been rearranged:
  // command slot 0 holds ACI 1 and slot 1 holds ACI 0.
  std::memcpy(ready, params, 4 * sizeof(AcParamRecord));
  // The access-point port takes the records in ACI order.
  const NDIS_STATUS posted = cfCreateAndPostEvent(flow, HMAC_EV_QOS_READY_FOR_ACTIVE, 0, ready, 4 * sizeof(AcParamRecord));
  if (posted != NDIS_STATUS_SUCCESS) BREADCRUMB();
  const NDIS_STATUS sent = hqosSendCommand(s, MMAC_CMD_QOS_PARAMETERS, command, sizeof(*command));
  // Success is 0, so the OR is 0 only when the three steps succeeded. With several failures the
  // bits mix, so the value tells that something failed but not reliably what.
  const NDIS_STATUS status = lookup | posted | sent;
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Goes through the TSPECs the new AP returned and marks each stream of the same access category
// and direction half. The marks outlive this call: hqosHandleAssociationSuccess uses and clears
// them. apAddress still names the old AP here, so it is that AP's streams that are marked.
NDIS_STATUS prvCheckTspecsOnReassoc(QosService* s, FlowContext* flow, const RxMgmtFrameElements* response) {
  (void)flow;
  QosStationRecord* ap = nullptr;
  UCHAR created = 0;
  {
    QosLock lock(s, true, false);
    if (prvFindOrAddSta(s, s->staTable, s->apAddress, &ap, &created) != NDIS_STATUS_SUCCESS || !ap)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // The streams are read under the table's locker: a clean may change them meanwhile.
  mibTblLockerEnterExclusive(s->staTable->locker);
  for (const IeListNode* n = wmmList(&response->ie)->first; n; n = n->next) {
    const UCHAR* e = n->element;
    // A TSPEC whose TS Info lies inside the element.
    if (!e || e[0] != kIeIdVendor || e[1] < kTspecMinLength || e[2] != 0x00 || e[3] != 0x50 || e[4] != 0xF2 ||
        e[5] != 0x02 || e[6] != kWmmSubtypeTspec)
      continue;
    // Bits 1 to 4 hold the priority in the WMM form and bits 5 to 6 the direction. A byte of 0x6C
    // gives priority 6 and direction 3 (bidirectional). Stream TIDs 8 to 15 map to kAcNone and are
    // skipped.
    const UCHAR tsInfo = e[kTspecTsInfoAt];
    const ULONG ac = upToAc[(tsInfo >> 1) & 0x0F];
    if (ac >= kAcNone) continue;
    const bool uplink = hqosTsDirectionIsUplink((tsInfo >> 5) & 3) != 0;
    for (ULONG j = 0; j < 8; j++) {
      const TrafficStreamRecord& ts = uplink ? ap->tids[j].uplinkTs : ap->tids[j].downlinkTs;
      // The match is by category, not by exact priority, so one TSPEC can mark several slots. The
      // test for a priority below 8 keeps stream TIDs out of the comparison.
      if (ts.state != TS_STATE_IDLE && ts.userPriority < 8 && upToAc[ts.userPriority] == ac) s->reAddtsPending[j] = 1;
    }
  }
  mibTblLockerLeaveExclusive(s->staTable->locker);
  return NDIS_STATUS_SUCCESS;
}

// Picks the dialect from the response, installs its parameters and, for a reassociation response,
// marks the streams it covers. When the dialect's parameters cannot be read, that status is
// returned and the service record stays as it was.
NDIS_STATUS hqosHandleActionOnAssocRespReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(ActionOnAssocRecord))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const auto* action = static_cast<const ActionOnAssocRecord*>(event->data);
  const auto* r = static_cast<const RxMgmtFrameElements*>(action->response);
  // Six bytes are the fixed part of the response: capability, status code and association ID.
  if (!r || !r->body || r->bodyLength < 6 || !r->frame) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A refused association is not an error of this handler; there is simply nothing to install.
  if (get16(r->body + kStatusCodeAt) != 0) return NDIS_STATUS_SUCCESS;
  UCHAR qosInfo = 0;
  AcParamRecord params[4] = {};
  ULONG style = 0;
  // Once the capability bit has selected 802.11e there is no fallback to WMM, even if the 802.11e
  // elements turn out to be missing.
  if ((s->enabledQosProtocolFlags & kQosProtocol80211e) && (get16(r->body) & kCapabilityQos)) {
    style = kQosStyle80211e;
    // The count alone (0x10002) installs nothing either.
    const NDIS_STATUS status = prvGetCountAndAcFromEdcaIe(&r->ie, &qosInfo, params);
    if (status != NDIS_STATUS_SUCCESS) return status;
  } else if (s->enabledQosProtocolFlags & kQosProtocolWmm) {
    const NDIS_STATUS status = hQosWmmIsWmmType(&r->ie, &qosInfo, params);
    if (status != NDIS_STATUS_SUCCESS) return status;
    style = kQosStyleWmm;
    // The records still come from the WMM parameter element, which must have been found above. The
    // subtype-5 element changes the style and supplies the QoS info.
    if (const UCHAR* sa = wmmSaElement(&r->ie)) {
      style = kQosStyleWmmSa;
      qosInfo = sa[8];
    }
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  const NDIS_STATUS status = prvGetReadyForActiveQos(s, flow, params, qosInfo, style, &action->key);
  if (status == NDIS_STATUS_SUCCESS && (r->frame[0] & 0xF0) == kSubtypeReassocResponse)
    prvCheckTspecsOnReassoc(s, flow, r);
  return status;
}

// The order matters. Until apAddress is overwritten it names the old AP, so the old station record
// is found, its streams are moved and the other records are purged before the new address is
// stored. The later steps look the new AP up by that address.
NDIS_STATUS hqosHandleAssociationSuccess(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < 1) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const bool reassociation = static_cast<const UCHAR*>(event->data)[0] != 0;
  ULONG bssType = 0;
  MibBssKey key{};
  {
    MibLockRequest request{};
    request.bssTable = s->bssTable;
    if (imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const BssDescription* d = descriptionOf(s->bssTable, mibBssTblGetActive(s->bssTable));
    // Type and key are copied out so that nothing from the table is used after the release.
    if (d) {
      bssType = d->infrastructureType;
      key = d->key;
    }
    imibReleaseTblLock(s->mib, &request);
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  void* previous = nullptr;
  {
    QosLock lock(s, false, true);
    if (lock.held() && mibStaTblGet(s->staTable, s->apAddress, 1, &previous) != NDIS_STATUS_SUCCESS) previous = nullptr;
  }
  if (bssType == kBssInfraInfrastructure && previous) {
    // A roam: the old AP's streams that the new AP's parameters allow go over to it.
    auto* old = static_cast<QosStationRecord*>(previous);
    QosStationRecord* next = nullptr;
    UCHAR created = 0;
    // When the station reassociates with the same AP, both lookups give the same record. Its
    // streams are already in place, and copying a record onto itself is avoided.
    if (prvFindOrAddSta(s, s->staTable, key.bssid, &next, &created) == NDIS_STATUS_SUCCESS && next && next != old) {
      for (ULONG tid = 0; tid < 8; tid++) {
        QosTidRecord& from = old->tids[tid];
        // The uplink half is preferred because a bidirectional stream is identified by it; the
        // downlink half is taken when the uplink is idle.
        TrafficStreamRecord* ts = from.uplinkTs.state != TS_STATE_IDLE     ? &from.uplinkTs
                                  : from.downlinkTs.state != TS_STATE_IDLE ? &from.downlinkTs
                                                                           : nullptr;
        if (!ts) continue;
        next->tids[tid].uplinkTs.metrics.avgQueueDelay = 0;
        next->tids[tid].uplinkTs.metrics.avgMediaDelay = 0;
        prvhqosHandleAcmOnReassoc(s, flow, s->apAddress, tid, ts == &from.uplinkTs, s->acParams);
        // The state is read again because prvhqosHandleAcmOnReassoc clears a stream whose category
        // the new AP does not put under admission control. Only a stream that survived is copied.
        if (ts->state != TS_STATE_IDLE) {
          prvCopyTs(s, ts, ts == &from.uplinkTs ? &next->tids[tid].uplinkTs : &next->tids[tid].downlinkTs);
          // Direction 3 in bits 5 to 6 of the TSPEC means the stream occupies both halves, so the
          // downlink half has to follow the uplink.
          if (ts == &from.uplinkTs && ((ts->tspec[0] >> 5) & 3) == 3)
            prvCopyTs(s, &from.downlinkTs, &next->tids[tid].downlinkTs);
        }
        BREADCRUMB();
      }
    }
    prvHqosResetWirelessMediaTimeData(s);
  }
  // Must come after the copy above, because it deletes the old AP's record that old points to.
  prvhqosPurgeOtherStations(s, flow, key.bssid);
  {
    // The DLS frame paths read the address under the lock.
    QosLock lock(s, true, false);
    std::memcpy(s->apAddress, key.bssid, sizeof(s->apAddress));
  }
  if (bssType == kBssInfraIndependent || bssType == kBssInfraPseudoIbss) {
    QosLock lock(s, true, false);
    // An independent network has no association response to install parameters, so the state goes
    // straight from the registry bit and the IBSS style to active or none.
    if ((registry(s, kRegTGeEnableBits) & kTGeQosOn) && s->ibssQosStyle != kIbssQosNone) {
      s->qosState = kQosStateActive;
      s->bssType = bssType;
    } else {
      s->qosState = kQosStateNone;
    }
    return NDIS_STATUS_SUCCESS;
  }
  if (bssType != kBssInfraInfrastructure) return NDIS_STATUS_SUCCESS;
  ULONG state = 0;
  {
    QosLock lock(s, true, false);
    // Getting-ready is left behind by prvGetReadyForActiveQos, so this step completes an
    // installation and starts none. Another state is kept and decides the branch below.
    if (s->qosState == kQosStateGettingReady) {
      s->qosState = kQosStateActive;
      s->bssType = kBssInfraInfrastructure;
    }
    state = s->qosState;
  }
  QosStationRecord* ap = nullptr;
  {
    QosLock lock(s, false, true);
    void* record = nullptr;
    if (lock.held() && mibStaTblGet(s->staTable, s->apAddress, 1, &record) == NDIS_STATUS_SUCCESS)
      ap = static_cast<QosStationRecord*>(record);
  }
  // Without a station record for the AP there are no streams to renegotiate or report, so this
  // counts as success.
  if (!ap) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (state == kQosStateActive) {
    // Asks the new AP for the carried streams again, which is possible only with QoS active.
    status = hqosTsRenegotiateTs(s, flow, s->apAddress);
  } else {
    // The AP gave no QoS: its streams are gone.
    for (ULONG tid = 0; tid < 8; tid++) hqosTsNotifyDelTs(s, flow, s->apAddress, tid, kDelTsReasonNoQos);
    s->admittedTsCount = 0;
    mibOrdTblSet(s->ordTable, kQosOrdAdmittedTsCount, 0);
    status = prvhqosSendPowerMgmtOid(s);
  }
  if (reassociation) {
    for (ULONG j = 0; j < 8; j++) {
      // Slot j stands for TSID 8 + j, so a mark in slot 2 admits TSID 10. The lower MAC is not
      // told (fourth argument 0), and the mark is cleared whatever the result, so it cannot act on
      // a later association.
      if (!s->reAddtsPending[j]) continue;
      if (prvtsOnAddtsStatusSuccess(s, flow, kFirstStreamTsid + j, kTsDirectionBidirectional, 0, nullptr, s->apAddress, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      s->reAddtsPending[j] = 0;
    }
    prvHqosResetWirelessMediaTimeData(s);
  }
  return status;
}

// Used when a beacon shows a new count without the records. It posts the request and does not wait
// for an answer. A failed post leaves a breadcrumb but still returns success; only missing arena
// memory is reported.
NDIS_STATUS hqosInitiateProbeRequest(QosService* s, FlowContext* flow, const UCHAR* bssid) {
  (void)s;
  auto* request = static_cast<MgmtFrameRequest*>(cfAllocate(flow, sizeof(MgmtFrameRequest)));
  if (!request) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  request->frameControl = kProbeRequest;
  request->probeKind = kProbeKindAsBuilt;
  RtlCopyMemory(request->peer, bssid, 6);
  if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// An infrastructure beacon is checked for a new parameter set, an independent one for the peer's
// dialect. Each path releases the locker before it sends, posts or adds a station.
NDIS_STATUS hqosHandleActiveBeaconChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  MibLockRequest request{};
  // The service lock is taken together with the BSS table's locker, because the handler changes
  // the stored parameters while it reads the description.
  request.ownLock = &s->lock;
  request.bssTable = s->bssTable;
  if (imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (s->qosState != kQosStateActive) {
    imibReleaseTblLock(s->mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  void* record = mibBssTblGetActive(s->bssTable);
  const BssDescription* d = descriptionOf(s->bssTable, record);
  if (!d) {
    imibReleaseTblLock(s->mib, &request);
    return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  }
  if (s->bssType == kBssInfraInfrastructure) {
    UCHAR qosInfo = 0;
    AcParamRecord params[4] = {};
    const NDIS_STATUS read = prvGetCountAndAcFromBssEntry(s, record, s->bssTable, &qosInfo, params);
    // Only the count decides whether the set is new. With 3 stored, a QoS info of 0x84 gives 4 and
    // triggers an update, while 0x83 does not, even though its upper bits may differ.
    const bool newCount = (qosInfo & 0x0F) != s->edcaParamSetCount;
    // The stored count is left alone here, so the full set still counts as new when it arrives.
    // Until then, further count-only changes send further probes.
    if (read == kQosCountOnly && newCount) {
      UCHAR bssid[6];
      std::memcpy(bssid, d->key.bssid, sizeof(bssid));
      imibReleaseTblLock(s->mib, &request);
      return hqosInitiateProbeRequest(s, flow, bssid);
    }
    if (read == NDIS_STATUS_SUCCESS && newCount) {
      s->edcaParamSetCount = qosInfo & 0x0F;
      s->qosInfo = qosInfo;
      // Categories overridden by the air-time control keep their local parameters.
      for (ULONG ac = 0; ac < 4; ac++)
        if (!s->acParamsOverridden[ac]) s->acParams[ac] = params[ac];
      QosParametersCommand command;
      // Built from the merged acParams rather than from the beacon's records, so overridden
      // categories keep their local values in the lower MAC as well.
      prvhqosBuildParametersCommand(s->acParams, qosInfo, d->htInUse, &command);
      imibReleaseTblLock(s->mib, &request);
      return hqosSendCommand(s, MMAC_CMD_QOS_PARAMETERS, &command, sizeof(command));
    }
    imibReleaseTblLock(s->mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  if (s->bssType != kBssInfraIndependent) {
    imibReleaseTblLock(s->mib, &request);
    return NDIS_STATUS_SUCCESS;
  }
  // An IBSS peer: its dialect from its beacon.
  UCHAR sender[6];
  // The address is copied because the description may not be used after the release, and
  // prvFindOrAddSta requires that no lock is held.
  std::memcpy(sender, d->secondAddress, sizeof(sender));
  // The capability bit outranks the WMM elements. WMM-SA is chosen only for a peer that also sends
  // a WMM information or parameter element; a subtype-5 element alone leaves the style at none.
  ULONG style = kPeerQosWmm;
  if (d->capability & kCapabilityQos)
    style = kPeerQos80211e;
  else if (!hasWmmInfoOrParameter(&d->ie))
    style = kPeerQosNone;
  else if (hQosWmmHasWmmIeWithSubType(wmmList(&d->ie), kWmmSubtypeSa, nullptr))
    style = kPeerQosWmmSa;
  imibReleaseTblLock(s->mib, &request);
  QosStationRecord* peer = nullptr;
  UCHAR created = 0;
  const NDIS_STATUS status = prvFindOrAddSta(s, s->staTable, sender, &peer, &created);
  if (status != NDIS_STATUS_SUCCESS || !peer) return BREADCRUMB(), status;
  // The classification reads it under the table's locker, shared.
  mibTblLockerEnterExclusive(s->staTable->locker);
  peer->peerQosStyle = style;
  mibTblLockerLeaveExclusive(s->staTable->locker);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleBeaconFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(MgmtFrameDescriptor))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (s->ibssQosStyle == kIbssQos80211e) {
    // A beacon's fixed part starts with an 8-byte timestamp and a 2-byte interval, so the
    // capability field takes bytes 10 and 11 and at least 12 bytes are needed. In an association
    // request the same field is at offset 0.
    if (!f->fixedFields || f->fixedFieldsLength < kBeaconCapabilityAt + 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    prvhQoSFillQosCapabiliies(s, f->fixedFields + kBeaconCapabilityAt);
  } else if (s->ibssQosStyle == kIbssQosWmm) {
    static constexpr UCHAR kWmmInformation[kWmmInformationLength + 2] = {
        kIeIdVendor, kWmmInformationLength, 0x00, 0x50, 0xF2, 0x02, kWmmSubtypeInformation, 0x01, 0};
    if (!f->bodyEnd || f->writePosition < f->fixedFields || f->writePosition > f->bodyEnd)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, kWmmInformation, &f->ie.lists[kFrameVendorList]) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

// Starts from 0 on each call, so repeated changes to an entry do not add up. A QoS-capable BSS
// with an available capacity of 31250 gets 16383 + 3 * 15625 = 63258. The halving comes first and
// drops an odd unit.
void hqosRateBssQos(BssDescription* d) {
  d->flags &= ~kBssFlagQosRated;
  d->qosRating = 0;
  if ((d->capability & kCapabilityQos) || hasWmmInfoOrParameter(&d->ie)) d->qosRating = kQosRatingQos;
  // Available admission capacity: bytes 3-4 of the QBSS Load body.
  if (const UCHAR* load = firstOf(&d->ie, kIeIdQbssLoad, kQbssLoadMinLength)) d->qosRating += 3 * (get16(load + 5) / 2);
}

NDIS_STATUS hqosHandleBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(MibBssKey))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  MibLockRequest request{};
  request.ownLock = &s->lock;
  request.bssTable = s->bssTable;
  if (imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* field = nullptr;
  const NDIS_STATUS found = mibBssTblGetFieldByBssKey(s->bssTable, kBssFieldDescription,
                                                      static_cast<const MibBssKey*>(event->data), &field);
  // Rated in place while the locker is held, because field points at the table's own description.
  if (found == NDIS_STATUS_SUCCESS && field) hqosRateBssQos(static_cast<BssDescription*>(field));
  imibReleaseTblLock(s->mib, &request);
  if (found != NDIS_STATUS_SUCCESS || !field) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}
