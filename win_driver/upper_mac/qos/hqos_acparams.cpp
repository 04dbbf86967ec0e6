// The access categories' parameters: the WMM element finder and parameter reader, the
// EDCA parameter records, the medium time of a TSPEC, and the air-time control that lends
// an over-used admission-controlled category the parameters of the one below it.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// Converts WMM elements into per-category EDCA records, computes the medium time of a traffic
// stream, and demotes a category that uses more air time than it was admitted. The statistics
// event drives the last part: a time gate, then the sum of the admitted times, then a sample of
// the lower MAC's per-TID air-time counters, which is compared with earlier samples in a ring.
// That comparison changes acParams and acParamsOverridden with the service's lock held, and a
// changed set is sent down after the release.
constexpr UCHAR kWmmOuiType[4] = {0x00, 0x50, 0xF2, 0x02};
// Offsets count from the element ID byte, so the byte at offset k is present when the length byte
// is at least k - 1. The length checks below use that form: the version at 7 needs a length of 6.
constexpr ULONG kWmmSubtypeAt = 6, kWmmVersionAt = 7, kWmmQosInfoAt = 8, kWmmRecordsAt = 10;
constexpr UCHAR kWmmVersion = 1;
// Default AIFSN of a record by its position in the element, first to fourth.
constexpr UCHAR kDefaultAifsn[4] = {3, 7, 2, 2};
constexpr ULONG kAnalysisPeriodMs = 500;
// Offsets into the TSPEC body; the medium time takes bytes 53 and 54, the last two of the 55.
constexpr ULONG kTspecNominalMsduSize = 3, kTspecMeanDataRate = 31, kTspecMediumTime = 53;
constexpr ULONG kQosStateActiveInfra = 2;

USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
// The top byte is widened before the shift, since 0x80 or more shifted by 24 does not fit a signed
// int.
ULONG get32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

// A WMM element of the subtype whose length byte covers `minLength` body bytes: a shorter
// one is not read and counts as absent.
const UCHAR* findWmm(const IeList* list, UCHAR subtype, ULONG minLength) {
  if (!list) {
    dbgLogBreadcrumb("hQosWmmIsWmmType", __LINE__);
    return nullptr;
  }
  for (const IeListNode* n = list->first; n; n = n->next) {
    const UCHAR* e = n->element;
    if (!e) {
      dbgLogBreadcrumb("hQosWmmIsWmmType", __LINE__);
      continue;
    }
    // The length test must come first: 6 body bytes cover the OUI, subtype and version read after
    // it.
    if (e[0] != kIeIdVendor || e[1] < kWmmVersionAt - 1 || std::memcmp(e + 2, kWmmOuiType, 4) != 0) continue;
    if (e[kWmmSubtypeAt] != subtype || e[kWmmVersionAt] != kWmmVersion) continue;
    // A short element is passed over rather than ending the search, so a complete one later in the
    // list is still found.
    if (e[1] < minLength) continue;
    return e;
  }
  return nullptr;
}

}  // namespace

// Reads 16 bytes without a length of its own, so the caller must have checked the element. Records
// are filed by their ACI bits, not by position: with a repeated ACI the later record wins, and an
// ACI that does not occur leaves its entry of out untouched.
void prvParseAcParamRecords(const UCHAR* records, AcParamRecord* out, bool keepEcw) {
  for (ULONG position = 0; position < 4; position++) {
    const UCHAR* r = records + 4 * position;
    AcParamRecord& p = out[(r[0] >> 5) & 3];
    const UCHAR ecwMin = r[1] & 0x0F, ecwMax = r[1] >> 4;
    // An exponent of 4 gives 15; the largest, 15, gives 32767 and still fits a USHORT.
    p.cwMin = static_cast<USHORT>((1u << ecwMin) - 1);
    p.cwMax = static_cast<USHORT>((1u << ecwMax) - 1);
    if (p.cwMax < p.cwMin) p.cwMax = p.cwMin;
    // AIFSN 0 is replaced by the default for the position while the upper four bits stay: 0x20 in
    // the second record becomes 0x27.
    p.aciAifsn = (r[0] & 0x0F) ? r[0] : static_cast<UCHAR>((r[0] & 0xF0) | kDefaultAifsn[position]);
    if (!keepEcw) p.ecw = r[1];
    p.txopUs = static_cast<USHORT>(get16(r + 2) * 32u);
  }
}

// outElement is optional and keeps its old value when nothing is found.
bool hQosWmmHasWmmIeWithSubType(const IeList* list, UCHAR subtype, const UCHAR** outElement) {
  const UCHAR* e = findWmm(list, subtype, kWmmVersionAt - 1);
  if (e && outElement) *outElement = e;
  return e != nullptr;
}

const UCHAR* prvhqosFindWmmElement(const IeList* list, UCHAR subtype, ULONG minLength) {
  return findWmm(list, subtype, minLength);
}

NDIS_STATUS hQosWmmIsWmmType(const IeDescriptor* ie, UCHAR* outQosInfo, AcParamRecord* outParams) {
  if (!ie || !outQosInfo || !outParams) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const IeList* list = &ie->lists[kIeKindWmm];
  if (!list->count) return STATUS_UNSUCCESSFUL;
  // The minimum length asked for here is the bound that the record parser relies on.
  const UCHAR* e = findWmm(list, kWmmSubtypeParameter, kWmmParameterLength);
  if (!e) return STATUS_UNSUCCESSFUL;
  // The reader leaves each record's ecw byte as the caller had it.
  prvParseAcParamRecords(e + kWmmRecordsAt, outParams, true);
  *outQosInfo = e[kWmmQosInfoAt] & 0x0F;
  return NDIS_STATUS_SUCCESS;
}

// Accepts either subtype and hands out the whole QoS info byte, whereas hQosWmmIsWmmType keeps the
// low four bits.
NDIS_STATUS prvGetWmmQosInfoFromWmmIeDesc(const IeList* list, UCHAR* outQosInfo) {
  if (!list) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The first information or parameter element long enough to hold the byte.
  for (const IeListNode* n = list->first; n; n = n->next) {
    const UCHAR* e = n->element;
    if (!e || e[0] != kIeIdVendor || e[1] < kWmmQosInfoAt - 1 || std::memcmp(e + 2, kWmmOuiType, 4) != 0) continue;
    if (e[kWmmVersionAt] != kWmmVersion) continue;
    if (e[kWmmSubtypeAt] != kWmmSubtypeInformation && e[kWmmSubtypeAt] != kWmmSubtypeParameter) continue;
    if (outQosInfo) *outQosInfo = e[kWmmQosInfoAt];
    return NDIS_STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// Cost of one packet times packets per second, divided by 32 because the result counts 32 µs
// units. With AIFSN 2, a window of 3 to 7, 153 µs of air time, 200-byte packets and 80000 bit/s:
// (2 + 153 + 5) × 50 >> 5 = 250, that is 8000 µs per second.
USHORT prvhqosMediumTime(const AcParamRecord* p, ULONG airTimeUs, ULONG nominal, ULONG meanDataRate) {
  if (!nominal) return 0;
  // AIFSN and the contention window are added as slot counts to the air time in µs.
  const ULONG64 perPacket = ULONG64{p->aciAifsn & 0x0Fu} + airTimeUs + (ULONG{p->cwMin} + p->cwMax) / 2;
  const ULONG perSecond = meanDataRate / (nominal * 8);
  return static_cast<USHORT>((perPacket * perSecond) >> 5);
}

NDIS_STATUS prvHqosCalculateMediumTime(QosService* s, ULONG up, UCHAR* tspec) {
  if (!s || !tspec || up > 7) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Bit 15 is the TSPEC's fixed-size flag, not part of the size.
  const ULONG nominal = get16(tspec + kTspecNominalMsduSize) & 0x7FFF;
  // A nominal size of 0 gives no packet rate: refused, the TSPEC left as it is.
  if (nominal == 0) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!s->head.fp) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Word 0 carries the frame size down; word 1 comes back as the air time.
  ULONG duration[2] = {nominal, 0};
  const NDIS_STATUS status = hmacAlPtQueryInformation(s->head.fp, OID_ZWLAN_CALC_FRAME_DURATION, duration, sizeof(duration));
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  AcParamRecord p;
  {
    // Held just long enough to copy one consistent set; the query above runs before the lock is
    // taken.
    QosLock lock(s, true, false);
    p = s->acParams[upToAc[up]];
  }
  const USHORT medium = prvhqosMediumTime(&p, duration[1], nominal, get32(tspec + kTspecMeanDataRate));
  // Written as the last step, so a failure on the way leaves the caller's TSPEC unchanged.
  tspec[kTspecMediumTime] = static_cast<UCHAR>(medium);
  tspec[kTspecMediumTime + 1] = static_cast<UCHAR>(medium >> 8);
  return NDIS_STATUS_SUCCESS;
}

void prvHqosResetWirelessMediaTimeData(QosService* s) {
  if (!s) {
    BREADCRUMB();
    return;
  }
  if (s->mediumTimeRing) {
    s->mediumTimeRing->writeIndex = 0;
    s->mediumTimeRing->readIndex = 0;
    s->mediumTimeRing->count = 0;
  }
  // The old samples stay in memory; a count of 0 makes the analysis refill the ring before it
  // compares again.
  s->mediumTimeSampleCount = 0;
  s->lastMediumTimeAnalysis = hqosSystemTime();
  std::memset(s->acParamsOverridden, 0, sizeof(s->acParamsOverridden));
}

NDIS_STATUS prvHqosCalculateAdmittedTimePerAc(QosService* s, ULONG* admitted) {
  for (ULONG ac = 0; ac < 4; ac++) admitted[ac] = 0;
  QosLock lock(s, false, true);
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  if (mibStaTblGet(s->staTable, s->apAddress, 1, &record) != NDIS_STATUS_SUCCESS || !record) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* sta = static_cast<const QosStationRecord*>(record);
  for (const QosTidRecord& t : sta->tids) {
    // One stream counts per TID: the uplink one, or the downlink one when the uplink is idle.
    const TrafficStreamRecord& ts = t.uplinkTs.state != TS_STATE_IDLE ? t.uplinkTs : t.downlinkTs;
    if (ts.state == TS_STATE_IDLE) continue;
    const ULONG ac = ts.userPriority < 8 ? upToAc[ts.userPriority] : kAcNone;
    if (ac >= kAcNone) {
      BREADCRUMB();
      continue;
    }
    // Streams still being negotiated add nothing. A medium time of 250 adds 8000 µs.
    if (ts.state == TS_STATE_ACTIVE) admitted[ac] += ULONG{get16(ts.tspec + kTspecMediumTime)} * 32;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHqosCalculateWirelessMediaTimePerAc(QosService* s, ULONG* sample) {
  for (ULONG i = 0; i < kMediumTimeCounters; i++) sample[i] = 0;
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG tid = 0; tid < kQosTidRecords; tid++) {
    ULONG airTime = 0;
    last = hmacAlPtGetOrdinal(s->head.fp, static_cast<USHORT>(MIB_TID_AIR_TIME + tid), &airTime);
    if (last != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      airTime = 0;
    }
    // sample needs a slot at kAcNone too, since the air time of a TID without a category is still
    // added there.
    const ULONG ac = upToAc[tid];
    if (ac == kAcNone) BREADCRUMB();
    sample[ac] += airTime;
  }
  return last;
}

NDIS_STATUS prvHqosAnalyzeAcMediumTime(QosService* s, const ULONG* admitted, const AcParamRecord* apParams,
                                       const ULONG* sample, NDIS_STATUS sampleStatus, ULONG* outChanged) {
  *outChanged = 0;
  // Video is tested first so that, when both categories are admission-controlled, the comparison
  // below starts low enough to include it.
  ULONG lowest = kAcNone;
  if (s->acParams[kAcVideo].aciAifsn & kAcParamAcm)
    lowest = kAcVideo;
  else if (s->acParams[kAcVoice].aciAifsn & kAcParamAcm)
    lowest = kAcVoice;
  if (lowest == kAcNone) {
    // No admission-controlled video or voice: the history goes (overridden parameters
    // stay until the AP's next update).
    if (s->mediumTimeSampleCount) prvHqosResetWirelessMediaTimeData(s);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG i = lowest - 1;
  RingIndex* ring = s->mediumTimeRing;
  if (!ring) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // cur is the slot to fill, prev the sample before it and oldest, once the ring is full, the slot
  // to be overwritten next. So used1 spans one interval and used2 the whole ring.
  const ULONG cur = ring->writeIndex % kMediumTimeSlots;
  const ULONG prev = (cur + kMediumTimeSlots - 1) % kMediumTimeSlots;
  const ULONG oldest = (cur + 1) % kMediumTimeSlots;
  std::memcpy(s->mediumTimeSamples[cur], sample, sizeof(s->mediumTimeSamples[cur]));
  // The index has not advanced yet, so the next sample overwrites a failed one.
  if (sampleStatus != NDIS_STATUS_SUCCESS) return sampleStatus;
  ring->writeIndex = (cur + 1) % kMediumTimeSlots;
  s->mediumTimeSampleCount++;
  if (s->mediumTimeSampleCount < kMediumTimeSlots) return NDIS_STATUS_SUCCESS;
  for (ULONG j = i; j < 4; j++) {
    // Unsigned differences survive one wrap of a counter: 0x10 - 0xFFFFFFF0 = 0x20.
    const ULONG used1 = s->mediumTimeSamples[cur][j] - s->mediumTimeSamples[prev][j];
    const ULONG used2 = s->mediumTimeSamples[cur][j] - s->mediumTimeSamples[oldest][j];
    const ULONG a = admitted[j];
    // Lending and giving back use different spans. With 8000 µs admitted, more than 4000 µs in the
    // last interval lends the lower set, and the AP's set returns once use across the ring is at
    // most 8000 µs. A category with nothing admitted is not demoted.
    if (s->acParamsOverridden[j]) {
      if (used2 <= a) {
        s->acParams[j] = apParams[j];
        s->acParamsOverridden[j] = 0;
        *outChanged = 1;
      }
    } else if ((s->acParams[j].aciAifsn & kAcParamAcm) && a && used1 > a / 2) {
      s->acParamsOverridden[j] = 1;
      *outChanged = 1;
      // The lower category's set, under this category's own ACI and ACM bits: with the
      // lender's (clear) ACM bit the next analysis would find no admission-controlled
      // category, drop the history and the mark, and never give the AP's set back.
      AcParamRecord lent = s->acParams[i];
      // For example, own 0x72 and lender 0x27 give 0x77: ACI 3 and ACM stay, and the AIFSN is
      // borrowed.
      lent.aciAifsn = static_cast<UCHAR>((s->acParams[j].aciAifsn & 0xF0) | (lent.aciAifsn & 0x0F));
      s->acParams[j] = lent;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHqosAnalyzeAndUpdateQueuePriority(QosService* s, FlowContext* flow, const ULONG* admitted) {
  (void)flow;
  // The lower MAC's counters are read before the locks are taken: no call down while
  // they are held.
  ULONG sample[kMediumTimeCounters];
  const NDIS_STATUS sampleStatus = prvHqosCalculateWirelessMediaTimePerAc(s, sample);
  MibLockRequest request{};
  // One request covers the service's lock and the BSS table, because the active entry is read and
  // acParams changed in one step; the exits after a successful acquire must release it.
  request.ownLock = &s->lock;
  request.bssTable = s->bssTable;
  if (imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* record = mibBssTblGetActive(s->bssTable);
  void* field = nullptr;
  if (!record || mibBssTblGetFld(s->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS || !field) {
    BREADCRUMB();
    imibReleaseTblLock(s->mib, &request);
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR qosInfo = 0;
  AcParamRecord ap[4] = {};
  // These are the AP's own parameters, which the analysis puts back when an override ends.
  NDIS_STATUS status = prvGetCountAndAcFromBssEntry(s, record, s->bssTable, &qosInfo, ap);
  if (status != NDIS_STATUS_SUCCESS) {
    imibReleaseTblLock(s->mib, &request);
    return status;
  }
  ULONG changed = 0;
  status = prvHqosAnalyzeAcMediumTime(s, admitted, ap, sample, sampleStatus, &changed);
  if (!changed) {
    imibReleaseTblLock(s->mib, &request);
    return status;
  }
  QosParametersCommand command;
  // Built before the release because it reads acParams and the BSS entry; the command is a local
  // copy and can be sent afterwards.
  prvhqosBuildParametersCommand(s->acParams, qosInfo, static_cast<const BssDescription*>(field)->htInUse, &command);
  imibReleaseTblLock(s->mib, &request);
  status = hqosSendCommand(s, MMAC_CMD_QOS_PARAMETERS, &command, sizeof(command));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvHqosAnalyzeWirelessMediaTime(QosService* s, FlowContext* flow) {
  static constexpr UCHAR kNoAddress[6] = {};
  {
    QosLock lock(s, true, false);
    const ULONG64 now = hqosSystemTime();
    if (s->bssType != kBssInfraInfrastructure || s->qosState != kQosStateActiveInfra) return NDIS_STATUS_SUCCESS;
    // System time counts 100 ns units, so dividing by 10000 gives ms. The analysis compares one
    // interval with half the per-second admitted time, which matches this 500 ms spacing.
    if ((now - s->lastMediumTimeAnalysis) / 10000 < kAnalysisPeriodMs) return NDIS_STATUS_SUCCESS;
    if (std::memcmp(s->apAddress, kNoAddress, sizeof(kNoAddress)) == 0 || s->admittedTsCount == 0)
      return NDIS_STATUS_SUCCESS;
    // Stamped before the work, so a failed analysis also waits for the next period. The lock's
    // scope ends here because the calls below take locks themselves.
    s->lastMediumTimeAnalysis = now;
  }
  ULONG admitted[4];
  const NDIS_STATUS status = prvHqosCalculateAdmittedTimePerAc(s, admitted);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return prvHqosAnalyzeAndUpdateQueuePriority(s, flow, admitted);
}

// Events that come within 500 ms of the last analysis stop at the time gate, so the spacing of
// samples depends on when the next event arrives.
NDIS_STATUS hqosHandleEvUcodeStatistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // The statistics themselves are not read: the event is the analysis's clock.
  if (!event) BREADCRUMB();
  return prvHqosAnalyzeWirelessMediaTime(qosOf(service), flow);
}
